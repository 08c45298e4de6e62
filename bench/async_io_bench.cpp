// Overlapping asynchronous I/O through the module: one host process keeps
// DEPTH reads of KIB KiB, then DEPTH writes (and a final flush) outstanding
// through pread_send/pwrite_send/fsync_send on one event loop, with the
// share's "ceph:async io" set to inline and to threads (once per pool size
// given), in alternating rounds.  Each run connects afresh (so mounts anew
// and starts with a cold client cache) and reads a file written and
// flushed by an earlier mount.  The requests go in order over the file, or
// with --random to pieces drawn at random (the same ones for every mode of
// a round and depth), --requests of them (default: as many as the file has
// pieces).
//
//   async_io_bench --config FILE [--share NAME] [--file-mib 256] [--io-kib 1024]
//                  [--depth 16 ...] [--random] [--requests N] [--rounds 3]
//                  [--threads N ...] [--json OUT]
//
// The share configuration is used as it is (for instance a host in a
// network namespace of its own, with its link delayed); only "ceph:async io"
// (and, with --threads, "ceph:async io threads") is set for each run.  Each
// run also records the CPUs busy on the machine while it ran.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "machine_load.h"
#include "velto_host.h"

namespace {

using velto::vfs_call;
using Clock = std::chrono::steady_clock;
constexpr size_t MiB = 1 << 20;

struct Options {
	std::string config;
	std::string share;
	size_t file_mib = 256;
	size_t io_kib = 1024;
	std::vector<size_t> depths = {16};
	bool random = false;
	size_t requests = 0;
	int rounds = 3;
	std::vector<int> threads;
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

// Keeps up to depth requests of size bytes outstanding, one at each of
// offsets in turn, until every one has been done; the time it took.
class Stream {
public:
	enum class Kind { read, write };

	Stream(Share &share, files_struct *f, Kind kind, const std::vector<off_t> &offsets,
	       size_t size, size_t depth)
	    : share_(share), f_(f), kind_(kind), offsets_(offsets), pieces_(offsets.size()),
	      size_(size), buffers_(depth, std::vector<char>(size, 'w'))
	{
	}

	/* The time of the final flush of a write run. */
	double flush_s() const { return flush_s_; }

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
			const auto flush_start = Clock::now();
			flush();
			flush_s_ =
			    std::chrono::duration<double>(Clock::now() - flush_start).count();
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
		const off_t offset = offsets_[next_++];
		void *buf = buffers_[slot].data();
		tevent_req *req =
		    kind_ == Kind::read
			? vfs_call<&vfs_fn_pointers::pread_send_fn>(share_.conn(), share_.mem(),
								    share_.ev(), f_, buf, size_,
								    offset)
			: vfs_call<&vfs_fn_pointers::pwrite_send_fn>(share_.conn(), share_.mem(),
								     share_.ev(), f_,
								     static_cast<const void *>(buf),
								     size_, offset);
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
		if (n != static_cast<ssize_t>(self->size_)) {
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
	const std::vector<off_t> &offsets_;
	size_t pieces_;
	size_t size_;
	std::vector<std::vector<char>> buffers_;
	std::map<tevent_req *, size_t> slots_;
	size_t next_ = 0;
	size_t done_ = 0;
	double flush_s_ = 0;
	std::string error_;
};

/* One way of running the requests: inline, or threads with a pool of
 * threads workers (0: the share's default). */
struct Mode {
	std::string label;
	const char *mode;
	int threads;
};

void set_mode(int snum, const Mode &m)
{
	if (!lp_do_parameter(snum, "ceph:async io", m.mode)) {
		throw std::runtime_error("cannot set ceph:async io");
	}
	if (m.threads > 0 &&
	    !lp_do_parameter(snum, "ceph:async io threads", std::to_string(m.threads).c_str())) {
		throw std::runtime_error("cannot set ceph:async io threads");
	}
}

/* One run: a mode at a depth in a round. */
struct Run {
	int round;
	size_t depth;
	size_t mode;
	double read_s;
	double write_s;
	double flush_s;
	double busy_cpus;
};

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

/* The offsets of the requests of a run: in order over the file's pieces,
 * or drawn at random from them with the given seed. */
std::vector<off_t> offsets(const Options &o, size_t size, size_t pieces, unsigned seed)
{
	const size_t n = o.requests != 0 ? o.requests : pieces;
	std::vector<off_t> v;
	v.reserve(n);
	std::mt19937_64 draw(seed);
	std::uniform_int_distribution<size_t> piece(0, pieces - 1);
	for (size_t i = 0; i < n; i++) {
		v.push_back(static_cast<off_t>((o.random ? piece(draw) : i % pieces) * size));
	}
	return v;
}

void unlink_path(Share &s, const std::string &path, int flags)
{
	smb_filename *n = velto::make_fsp(s.conn(), s.mem(), path.c_str())->fsp_name;
	vfs_call<&vfs_fn_pointers::unlinkat_fn>(s.conn(), s.conn()->cwd_fsp, n, flags);
}

void write_json(const Options &o, const std::vector<Mode> &modes, size_t requests,
		const std::vector<Run> &runs)
{
	std::ofstream out(o.json);
	out << "{\"io_kib\": " << o.io_kib << ", \"file_mib\": " << o.file_mib
	    << ", \"random\": " << (o.random ? "true" : "false") << ", \"requests\": " << requests
	    << ", \"rounds\": " << o.rounds << ", \"runs\": [";
	const char *sep = "";
	for (const Run &r : runs) {
		out << sep << "{\"round\": " << r.round << ", \"depth\": " << r.depth
		    << ", \"mode\": \"" << modes[r.mode].label
		    << "\", \"threads\": " << modes[r.mode].threads << ", \"read_s\": " << r.read_s
		    << ", \"write_s\": " << r.write_s << ", \"flush_s\": " << r.flush_s
		    << ", \"busy_cpus\": " << r.busy_cpus << "}";
		sep = ", ";
	}
	out << "]}\n";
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
	const size_t size = o.io_kib << 10;
	if ((o.file_mib * MiB) % size != 0) {
		throw std::runtime_error("--io-kib does not divide the file");
	}
	const size_t pieces = o.file_mib * MiB / size;

	std::vector<Mode> modes = {{"inline", "inline", 0}};
	if (o.threads.empty()) {
		modes.push_back({"threads", "threads", 0});
	}
	for (int t : o.threads) {
		modes.push_back({"threads/" + std::to_string(t), "threads", t});
	}

	const std::string dir = "/async-io-bench." + std::to_string(getpid());
	const std::string source = dir + "/source";
	const std::string written = dir + "/written";
	{
		set_mode(snum, modes.back());
		Share s(share);
		smb_filename *d = velto::make_fsp(s.conn(), s.mem(), dir.c_str())->fsp_name;
		if (vfs_call<&vfs_fn_pointers::mkdirat_fn>(s.conn(), s.conn()->cwd_fsp, d, 0755) !=
		    0) {
			throw std::runtime_error("mkdir " + dir + ": " + strerror(errno));
		}
		files_struct *f = s.open(source, O_RDWR | O_CREAT | O_EXCL);
		Options whole;
		const std::vector<off_t> all = offsets(whole, MiB, o.file_mib, 0);
		Stream(s, f, Stream::Kind::write, all, MiB, 16).run();
		s.close(f);
	}

	/* One piece of each object of the file (of the default 4 MiB). */
	std::vector<off_t> warm_up;
	for (size_t mib = 0; mib < o.file_mib; mib += 4) {
		warm_up.push_back(static_cast<off_t>(mib * MiB));
	}

	std::vector<Run> runs;
	size_t requests = 0;
	for (int round = 1; round <= o.rounds; round++) {
		for (size_t depth : o.depths) {
			const std::vector<off_t> at =
			    offsets(o, size, pieces, static_cast<unsigned>(round * 1000 + depth));
			requests = at.size();
			/* The mode that goes first changes from run to run. */
			const bool reverse = (runs.size() / modes.size()) % 2 == 1;
			for (size_t k = 0; k < modes.size(); k++) {
				const size_t m = reverse ? modes.size() - 1 - k : k;
				set_mode(snum, modes[m]);
				Share s(share);
				velto::bench::MachineLoad load;
				files_struct *r = s.open(source, O_RDONLY);
				/* Untimed: the fresh mount connects to the OSDs
				 * with its first requests, several round trips that
				 * a short run would count. */
				Stream(s, r, Stream::Kind::read, warm_up, size, warm_up.size())
				    .run();
				const double read_s =
				    Stream(s, r, Stream::Kind::read, at, size, depth).run();
				s.close(r);
				/* A new file each run, so that no run finds one
				 * that an earlier mount wrote. */
				files_struct *w = s.open(written, O_RDWR | O_CREAT | O_EXCL);
				Stream writes(s, w, Stream::Kind::write, at, size, depth);
				const double write_s = writes.run();
				s.close(w);
				unlink_path(s, written, 0);
				runs.push_back({round, depth, m, read_s, write_s, writes.flush_s(),
						load.busy_cpus()});
				const double n = static_cast<double>(at.size());
				printf(
				    "round %d depth %3zu %-10s read %9.1f ops/s  write+flush %9.1f "
				    "ops/s (flush %5.1f%%)  busy CPUs %5.1f\n",
				    round, depth, modes[m].label.c_str(), n / read_s, n / write_s,
				    100 * writes.flush_s() / write_s, runs.back().busy_cpus);
				fflush(stdout);
			}
		}
	}

	{
		set_mode(snum, modes.front());
		Share s(share);
		unlink_path(s, source, 0);
		unlink_path(s, dir, AT_REMOVEDIR);
	}

	printf("\nmedian of %d rounds, %zu %s requests of %zu KiB over %zu MiB, ops/s "
	       "(against inline):\n",
	       o.rounds, requests, o.random ? "random" : "sequential", o.io_kib, o.file_mib);
	for (size_t depth : o.depths) {
		double inline_read = 0;
		double inline_write = 0;
		for (size_t m = 0; m < modes.size(); m++) {
			std::vector<double> read;
			std::vector<double> write;
			for (const Run &r : runs) {
				if (r.depth == depth && r.mode == m) {
					read.push_back(static_cast<double>(requests) / r.read_s);
					write.push_back(static_cast<double>(requests) / r.write_s);
				}
			}
			const double rd = median(read);
			const double wr = median(write);
			if (m == 0) {
				inline_read = rd;
				inline_write = wr;
			}
			printf("depth %3zu %-10s read %9.1f (%5.2fx)  write+flush %9.1f (%5.2fx)\n",
			       depth, modes[m].label.c_str(), rd, rd / inline_read, wr,
			       wr / inline_write);
		}
	}
	if (!o.json.empty()) {
		write_json(o, modes, requests, runs);
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"Outstanding reads and writes through the module's asynchronous "
		     "requests, inline against threads."};
	Options o;
	app.add_option("-s,--config", o.config, "the share configuration file")->required();
	app.add_option("--share", o.share, "the share (default: the configuration's only one)");
	app.add_option("--file-mib", o.file_mib, "MiB of the file read")
	    ->check(CLI::Range(1, 1 << 20));
	app.add_option("--io-kib", o.io_kib, "KiB of each request")->check(CLI::Range(1, 1 << 14));
	app.add_option("--depth", o.depths, "requests outstanding (several: one run each)")
	    ->check(CLI::Range(1, 1024));
	app.add_flag("--random", o.random, "requests at random pieces of the file");
	app.add_option("--requests", o.requests, "requests per run (default: the file's pieces)")
	    ->check(CLI::Range(1, 1 << 24));
	app.add_option("--rounds", o.rounds, "alternating rounds of every mode")
	    ->check(CLI::Range(1, 100));
	app.add_option("--threads", o.threads,
		       "ceph:async io threads of the threads runs, one mode each (default: the "
		       "share's)")
	    ->check(CLI::Range(1, 64));
	app.add_option("--json", o.json, "also write every run to this file");
	CLI11_PARSE(app, argc, argv);
	try {
		return run(o);
	} catch (const std::exception &e) {
		fprintf(stderr, "async_io_bench: %s\n", e.what());
		return 1;
	}
}
