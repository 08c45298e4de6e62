// Overlapping asynchronous I/O through the module: one host process keeps
// DEPTH 1 MiB reads, then DEPTH 1 MiB writes (and a final flush) outstanding
// through pread_send/pwrite_send/fsync_send on one event loop, once with the
// share's "ceph:async io" set to inline and once to threads, in alternating
// rounds.  Each run connects afresh (so mounts anew and starts with a cold
// client cache) and reads a file written and flushed by an earlier mount.
//
//   async_io_bench --config FILE [--share NAME] [--file-mib 256] [--depth 16]
//                  [--rounds 3] [--threads N] [--json OUT]
//
// The share configuration is used as it is (for instance a host in a
// network namespace of its own, with its link delayed); only "ceph:async io"
// (and, with --threads, "ceph:async io threads") is set for each run.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "velto_host.h"

namespace {

using velto::vfs_call;
using Clock = std::chrono::steady_clock;
constexpr size_t MiB = 1 << 20;

struct Options {
	std::string config;
	std::string share;
	size_t file_mib = 256;
	size_t depth = 16;
	int rounds = 3;
	int threads = 0;
	std::string json;
};

// One connection of the share, for the length of a run; its requests run
// on this thread's event loop.
class Share {
public:
	Share(const std::string &name) : mem_(talloc_new(nullptr))
	{
		std::string error;
		conn_ = velto::connect_share(mem_, name.c_str(), &error);
		if (conn_ == nullptr) {
			talloc_free(mem_);
			throw std::runtime_error("connect " + name + ": " + error);
		}
		ev_ = velto::thread_event_loop();
		if (ev_ == nullptr) {
			disconnect();
			throw std::runtime_error("no event context");
		}
	}
	~Share() { disconnect(); }
	Share(const Share &) = delete;
	Share &operator=(const Share &) = delete;

	connection_struct *conn() const { return conn_; }
	tevent_context *ev() const { return ev_; }
	TALLOC_CTX *mem() const { return mem_; }

	files_struct *open(const std::string &path, int flags)
	{
		files_struct *f = velto::open_file(conn_, mem_, path.c_str(), flags, 0644);
		if (f == nullptr) {
			throw std::runtime_error("open " + path + ": " + strerror(errno));
		}
		return f;
	}
	void close(files_struct *f) { velto::close_file(f); }

private:
	void disconnect()
	{
		if (conn_ != nullptr) {
			velto::disconnect_share(conn_);
			conn_ = nullptr;
		}
		TALLOC_FREE(mem_);
	}

	TALLOC_CTX *mem_;
	connection_struct *conn_ = nullptr;
	tevent_context *ev_ = nullptr;
};

// Keeps up to depth requests of 1 MiB outstanding over the file's pieces
// in order until every piece has been done; the time it took.
class Stream {
public:
	enum class Kind { read, write };

	Stream(Share &share, files_struct *f, Kind kind, size_t pieces, size_t depth)
	    : share_(share), f_(f), kind_(kind), pieces_(pieces),
	      buffers_(depth, std::vector<char>(MiB, 'w'))
	{
	}

	double run()
	{
		const auto start = Clock::now();
		for (size_t slot = 0; slot < buffers_.size() && next_ < pieces_; slot++) {
			if (!send(slot)) {
				throw std::runtime_error("send failed");
			}
		}
		while (done_ < pieces_ && error_.empty()) {
			if (tevent_loop_once(share_.ev()) != 0) {
				throw std::runtime_error("event loop failed");
			}
		}
		if (!error_.empty()) {
			throw std::runtime_error(error_);
		}
		if (kind_ == Kind::write) {
			flush();
		}
		return std::chrono::duration<double>(Clock::now() - start).count();
	}

private:
	struct Slot {
		Stream *stream;
		size_t index;
	};

	bool send(size_t slot)
	{
		const off_t offset = static_cast<off_t>(next_++ * MiB);
		void *buf = buffers_[slot].data();
		tevent_req *req =
		    kind_ == Kind::read
			? vfs_call<&vfs_fn_pointers::pread_send_fn>(share_.conn(), share_.mem(),
								    share_.ev(), f_, buf, MiB,
								    offset)
			: vfs_call<&vfs_fn_pointers::pwrite_send_fn>(share_.conn(), share_.mem(),
								     share_.ev(), f_,
								     static_cast<const void *>(buf),
								     MiB, offset);
		if (req == nullptr) {
			return false;
		}
		slots_[req] = slot;
		tevent_req_set_callback(req, on_done, this);
		return true;
	}

	static void on_done(tevent_req *req)
	{
		auto *self = static_cast<Stream *>(tevent_req_callback_data_void(req));
		vfs_aio_state state{};
		const ssize_t n =
		    self->kind_ == Kind::read
			? vfs_call<&vfs_fn_pointers::pread_recv_fn>(self->share_.conn(), req,
								    &state)
			: vfs_call<&vfs_fn_pointers::pwrite_recv_fn>(self->share_.conn(), req,
								     &state);
		const size_t slot = self->slots_.at(req);
		self->slots_.erase(req);
		talloc_free(req);
		/* No exception may cross the event loop's C frames. */
		if (n != static_cast<ssize_t>(MiB)) {
			self->error_ = std::string(self->kind_ == Kind::read ? "read" : "write") +
				       " gave " + std::to_string(n) + ": " + strerror(state.error);
			return;
		}
		self->done_++;
		if (self->next_ < self->pieces_ && !self->send(slot)) {
			self->error_ = "send failed";
		}
	}

	void flush()
	{
		vfs_aio_state state{};
		if (velto::run_fsync(f_, share_.ev(), &state) != 0) {
			throw std::runtime_error(std::string("flush: ") + strerror(state.error));
		}
	}

	Share &share_;
	files_struct *f_;
	Kind kind_;
	size_t pieces_;
	std::vector<std::vector<char>> buffers_;
	std::map<tevent_req *, size_t> slots_;
	size_t next_ = 0;
	size_t done_ = 0;
	std::string error_;
};

void set_mode(int snum, const char *mode, int threads)
{
	if (!lp_do_parameter(snum, "ceph:async io", mode)) {
		throw std::runtime_error("cannot set ceph:async io");
	}
	if (threads > 0 &&
	    !lp_do_parameter(snum, "ceph:async io threads", std::to_string(threads).c_str())) {
		throw std::runtime_error("cannot set ceph:async io threads");
	}
}

struct Figures {
	std::vector<double> read_mibs;
	std::vector<double> write_mibs;
};

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

int run(const Options &o)
{
	std::string error;
	if (!velto::load_config(o.config.c_str(), &error)) {
		throw std::runtime_error("configuration: " + error);
	}
	std::string share = o.share;
	if (share.empty()) {
		const auto names = velto::share_names();
		if (names.size() != 1) {
			throw std::runtime_error(
			    "the configuration has several shares: give --share");
		}
		share = names[0];
	}
	const int snum = velto::share_number(share.c_str());
	if (snum < 0) {
		throw std::runtime_error("no share " + share);
	}

	const std::string dir = "/async-io-bench." + std::to_string(getpid());
	const std::string source = dir + "/source";
	const size_t pieces = o.file_mib;
	{
		set_mode(snum, "threads", o.threads);
		Share s(share);
		smb_filename *d = velto::make_fsp(s.conn(), s.mem(), dir.c_str())->fsp_name;
		if (vfs_call<&vfs_fn_pointers::mkdirat_fn>(s.conn(), s.conn()->cwd_fsp, d, 0755) !=
		    0) {
			throw std::runtime_error("mkdir " + dir + ": " + strerror(errno));
		}
		files_struct *f = s.open(source, O_RDWR | O_CREAT | O_EXCL);
		Stream(s, f, Stream::Kind::write, pieces, o.depth).run();
		s.close(f);
	}

	std::map<std::string, Figures> figures;
	const char *modes[] = {"inline", "threads"};
	for (int round = 0; round < o.rounds; round++) {
		for (const char *mode : modes) {
			set_mode(snum, mode, o.threads);
			Share s(share);
			files_struct *r = s.open(source, O_RDONLY);
			const double read_s =
			    Stream(s, r, Stream::Kind::read, pieces, o.depth).run();
			s.close(r);
			files_struct *w =
			    s.open(dir + "/written." + mode, O_RDWR | O_CREAT | O_TRUNC);
			const double write_s =
			    Stream(s, w, Stream::Kind::write, pieces, o.depth).run();
			s.close(w);
			figures[mode].read_mibs.push_back(static_cast<double>(pieces) / read_s);
			figures[mode].write_mibs.push_back(static_cast<double>(pieces) / write_s);
			printf("round %d %-8s read %8.1f MiB/s  write+flush %8.1f MiB/s\n",
			       round + 1, mode, figures[mode].read_mibs.back(),
			       figures[mode].write_mibs.back());
			fflush(stdout);
		}
	}

	{
		set_mode(snum, "inline", 0);
		Share s(share);
		for (const std::string name : {"source", "written.inline", "written.threads"}) {
			smb_filename *n =
			    velto::make_fsp(s.conn(), s.mem(), (dir + "/" + name).c_str())
				->fsp_name;
			vfs_call<&vfs_fn_pointers::unlinkat_fn>(s.conn(), s.conn()->cwd_fsp, n, 0);
		}
		smb_filename *d = velto::make_fsp(s.conn(), s.mem(), dir.c_str())->fsp_name;
		vfs_call<&vfs_fn_pointers::unlinkat_fn>(s.conn(), s.conn()->cwd_fsp, d,
							AT_REMOVEDIR);
	}

	const double ri = median(figures["inline"].read_mibs);
	const double rt = median(figures["threads"].read_mibs);
	const double wi = median(figures["inline"].write_mibs);
	const double wt = median(figures["threads"].write_mibs);
	printf("\nmedian of %d rounds, %zu outstanding 1 MiB requests over %zu MiB:\n", o.rounds,
	       o.depth, pieces);
	printf("%-22s %10s %10s %8s\n", "", "inline", "threads", "ratio");
	printf("%-22s %10.1f %10.1f %7.2fx\n", "read MiB/s", ri, rt, rt / ri);
	printf("%-22s %10.1f %10.1f %7.2fx\n", "write+flush MiB/s", wi, wt, wt / wi);
	if (!o.json.empty()) {
		std::ofstream out(o.json);
		out << "{\"depth\": " << o.depth << ", \"file_mib\": " << pieces
		    << ", \"rounds\": " << o.rounds << ", \"threads\": " << o.threads
		    << ", \"read_mibs\": {\"inline\": " << ri << ", \"threads\": " << rt
		    << "}, \"write_mibs\": {\"inline\": " << wi << ", \"threads\": " << wt
		    << "}}\n";
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"Outstanding 1 MiB reads and writes through the module's asynchronous "
		     "requests, inline against threads."};
	Options o;
	app.add_option("-s,--config", o.config, "the share configuration file")->required();
	app.add_option("--share", o.share, "the share (default: the configuration's only one)");
	app.add_option("--file-mib", o.file_mib, "MiB read and written per run")
	    ->check(CLI::Range(1, 1 << 20));
	app.add_option("--depth", o.depth, "requests outstanding")->check(CLI::Range(1, 1024));
	app.add_option("--rounds", o.rounds, "alternating rounds of both modes")
	    ->check(CLI::Range(1, 100));
	app.add_option("--threads", o.threads,
		       "ceph:async io threads for the threads runs (default: the share's)")
	    ->check(CLI::Range(1, 64));
	app.add_option("--json", o.json, "also write the medians to this file");
	CLI11_PARSE(app, argc, argv);
	try {
		return run(o);
	} catch (const std::exception &e) {
		fprintf(stderr, "async_io_bench: %s\n", e.what());
		return 1;
	}
}
