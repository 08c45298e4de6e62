// One host process of the network benchmark (bench/network.sh): one
// operation in a loop for a fixed time, on its own connection, in a
// directory of its own, and one line of figures on standard output.
//
//   net_host --config FILE --share NAME  --op OP --name NAME --seconds S [--start-at T]
//   net_host --dir DIR                   --op OP --name NAME --seconds S [--start-at T]
//
// With --config the share is served by the module, loaded by the host
// layer as a host loads it; with --dir the same operations are POSIX calls
// in DIR (a ceph-fuse mount's directory).  Either way the process works in
// NAME (below the share's root or DIR), made by op "prep":
//   prep    NAME/read.dat of 64 MiB, written and flushed; no figures
//   create  a new file NAME/c.I created, closed and removed
//   stat    NAME/read.dat's attributes
//   write   1 MiB written at the next of 64 offsets of NAME/write.dat, then
//           the file flushed (through the asynchronous flush request)
//   read    1 MiB read from NAME/read.dat at the next offset: one pass
//           over the file at most, so that every read reaches the cluster
// The loop starts at T (seconds since the epoch, default now), once the
// connection stands and the file is open, so that several processes start
// together.  Prints "op=OP ops=N seconds=S errors=E late=L" (L: seconds
// the loop started after T).  Exit status 0 when
// every call succeeded, 1 otherwise, 2 on a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velto_host.h"

namespace {

using velto::vfs_call;
using Fns = vfs_fn_pointers;
using Clock = std::chrono::steady_clock;

constexpr std::size_t io_size = 1 << 20;
constexpr int io_slots = 64; // the files' size, in io_size units

bool failed(const char *what, const std::string &path, int error)
{
	std::fprintf(stderr, "net_host: %s %s: %s\n", what, path.c_str(), std::strerror(error));
	return false;
}

// The operations one side offers, on paths below its working directory.
class Side {
public:
	virtual ~Side() = default;
	virtual bool make_dir(const std::string &path) = 0;
	// Opens path (flags as open(2)) as the one open file of the side.
	virtual bool open(const std::string &path, int flags) = 0;
	virtual bool close() = 0;
	virtual bool pwrite(const void *data, off_t offset) = 0;
	virtual bool pread(void *data, off_t offset) = 0;
	virtual bool fsync() = 0;
	virtual bool stat(const std::string &path) = 0;
	virtual bool unlink(const std::string &path) = 0;

protected:
	std::string full(const std::string &path) const { return root_ + "/" + path; }
	// The rule for a read or write of io_size bytes on the open file.
	bool complete(const char *what, ssize_t r) const
	{
		if (r < 0) {
			return failed(what, path_, errno);
		}
		return static_cast<std::size_t>(r) == io_size || failed(what, path_, EIO);
	}

	std::string root_; // the working directory
	std::string path_; // the open file
};

class ModuleSide final : public Side {
public:
	ModuleSide(const char *config, const char *share)
	{
		std::string error;
		if (!velto::load_config(config, &error)) {
			throw std::runtime_error(error);
		}
		mem_ = talloc_new(nullptr);
		conn_ = velto::connect_share(mem_, share, &error);
		if (conn_ == nullptr) {
			talloc_free(mem_);
			throw std::runtime_error(error);
		}
		root_ = conn_->connectpath;
	}
	~ModuleSide() override
	{
		if (fsp_ != nullptr) {
			close();
		}
		velto::disconnect_share(conn_);
		talloc_free(mem_);
	}
	ModuleSide(const ModuleSide &) = delete;
	ModuleSide &operator=(const ModuleSide &) = delete;

	bool make_dir(const std::string &path) override
	{
		velto::StackFrame frame;
		std::string p = full(path);
		if (vfs_call<&Fns::mkdirat_fn>(conn_, conn_->cwd_fsp, fname(frame, p), 0755) != 0 &&
		    errno != EEXIST) {
			return failed("mkdir", p, errno);
		}
		return true;
	}
	bool open(const std::string &path, int flags) override
	{
		velto::StackFrame frame;
		path_ = full(path);
		fsp_ = velto::open_file(conn_, mem_, path_.c_str(), flags, 0644);
		return fsp_ != nullptr || failed("open", path_, errno);
	}
	bool close() override
	{
		int r = velto::close_file(fsp_);
		fsp_ = nullptr;
		return r == 0 || failed("close", path_, errno);
	}
	bool pwrite(const void *data, off_t offset) override
	{
		ssize_t r = vfs_call<&Fns::pwrite_fn>(conn_, fsp_, data, io_size, offset);
		return complete("pwrite", r);
	}
	bool pread(void *data, off_t offset) override
	{
		ssize_t r = vfs_call<&Fns::pread_fn>(conn_, fsp_, data, io_size, offset);
		return complete("pread", r);
	}
	bool fsync() override
	{
		velto::StackFrame frame;
		return velto::run_fsync(fsp_) == 0 || failed("fsync", path_, errno);
	}
	bool stat(const std::string &path) override
	{
		velto::StackFrame frame;
		std::string p = full(path);
		return vfs_call<&Fns::stat_fn>(conn_, fname(frame, p)) == 0 ||
		       failed("stat", p, errno);
	}
	bool unlink(const std::string &path) override
	{
		velto::StackFrame frame;
		std::string p = full(path);
		return vfs_call<&Fns::unlinkat_fn>(conn_, conn_->cwd_fsp, fname(frame, p), 0) ==
			   0 ||
		       failed("unlink", p, errno);
	}

private:
	static smb_filename *fname(const velto::StackFrame &frame, const std::string &path)
	{
		return synthetic_smb_fname(frame.ctx(), path.c_str(), nullptr, nullptr, 0, 0);
	}

	TALLOC_CTX *mem_ = nullptr;
	connection_struct *conn_ = nullptr;
	files_struct *fsp_ = nullptr;
};

class PosixSide final : public Side {
public:
	explicit PosixSide(std::string dir) { root_ = std::move(dir); }
	~PosixSide() override
	{
		if (fd_ >= 0) {
			::close(fd_);
		}
	}
	PosixSide(const PosixSide &) = delete;
	PosixSide &operator=(const PosixSide &) = delete;

	bool make_dir(const std::string &path) override
	{
		std::string p = full(path);
		return ::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST ||
		       failed("mkdir", p, errno);
	}
	bool open(const std::string &path, int flags) override
	{
		path_ = full(path);
		fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0644);
		return fd_ >= 0 || failed("open", path_, errno);
	}
	bool close() override
	{
		int r = ::close(fd_);
		fd_ = -1;
		return r == 0 || failed("close", path_, errno);
	}
	bool pwrite(const void *data, off_t offset) override
	{
		return complete("pwrite", ::pwrite(fd_, data, io_size, offset));
	}
	bool pread(void *data, off_t offset) override
	{
		// The kernel's copy is dropped, so that the read reaches ceph-fuse.
		if (int e = ::posix_fadvise(fd_, offset, io_size, POSIX_FADV_DONTNEED); e != 0) {
			return failed("posix_fadvise", path_, e);
		}
		return complete("pread", ::pread(fd_, data, io_size, offset));
	}
	bool fsync() override { return ::fsync(fd_) == 0 || failed("fsync", path_, errno); }
	bool stat(const std::string &path) override
	{
		struct stat st;
		std::string p = full(path);
		return ::stat(p.c_str(), &st) == 0 || failed("stat", p, errno);
	}
	bool unlink(const std::string &path) override
	{
		std::string p = full(path);
		return ::unlink(p.c_str()) == 0 || failed("unlink", p, errno);
	}

private:
	int fd_ = -1;
};

struct Options {
	const char *config = nullptr;
	const char *share = nullptr;
	const char *dir = nullptr;
	std::string op;
	std::string name;
	double seconds = 0;
	double start_at = 0;
};

[[noreturn]] void usage()
{
	std::fputs("usage: net_host (--config FILE --share NAME | --dir DIR) --op "
		   "prep|create|stat|write|read --name NAME --seconds S [--start-at T]\n",
		   stderr);
	std::exit(2);
}

Options parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i += 2) {
		if (i + 1 >= argc) {
			usage();
		}
		std::string key = argv[i];
		char *value = argv[i + 1];
		char *end = nullptr;
		if (key == "--config") {
			o.config = value;
		} else if (key == "--share") {
			o.share = value;
		} else if (key == "--dir") {
			o.dir = value;
		} else if (key == "--op") {
			o.op = value;
		} else if (key == "--name") {
			o.name = value;
		} else if (key == "--seconds" || key == "--start-at") {
			double v = std::strtod(value, &end);
			if (end == value || *end != '\0' || v < 0) {
				usage();
			}
			(key == "--seconds" ? o.seconds : o.start_at) = v;
		} else {
			usage();
		}
	}
	bool module = o.config != nullptr && o.share != nullptr && o.dir == nullptr;
	bool posix = o.config == nullptr && o.share == nullptr && o.dir != nullptr;
	bool ops = o.op == "prep" || o.op == "create" || o.op == "stat" || o.op == "write" ||
		   o.op == "read";
	if (!(module || posix) || !ops || o.name.empty() || o.name.find('/') != std::string::npos ||
	    (o.op != "prep" && o.seconds <= 0)) {
		usage();
	}
	return o;
}

// Writes the file that stat and read use.
bool prep(Side &side, const std::string &name)
{
	std::vector<char> buf(io_size, 'r');
	if (!side.make_dir(name) || !side.open(name + "/read.dat", O_CREAT | O_WRONLY | O_TRUNC)) {
		return false;
	}
	for (int i = 0; i < io_slots; ++i) {
		if (!side.pwrite(buf.data(), static_cast<off_t>(i) * io_size)) {
			return false;
		}
	}
	return side.fsync() && side.close();
}

// Sleeps until start_at; how late the process was for it, in seconds.
double wait_until(double start_at)
{
	using namespace std::chrono;
	system_clock::time_point at{
	    duration_cast<system_clock::duration>(duration<double>(start_at))};
	std::this_thread::sleep_until(at);
	return std::max(0.0, duration<double>(system_clock::now() - at).count());
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	std::unique_ptr<Side> side;
	try {
		if (o.dir != nullptr) {
			side = std::make_unique<PosixSide>(o.dir);
		} else {
			side = std::make_unique<ModuleSide>(o.config, o.share);
		}
	} catch (const std::exception &e) {
		std::fprintf(stderr, "net_host: %s\n", e.what());
		return 1;
	}
	if (o.op == "prep") {
		return prep(*side, o.name) ? 0 : 1;
	}

	// One step of the loop; false when it failed (or, for read, when the
	// pass is over: then done is set).
	std::vector<char> buf(io_size, 'w');
	std::function<bool(long)> step;
	bool done = false;
	bool opened = false;
	if (o.op == "create") {
		step = [&](long i) {
			std::string p = o.name + "/c." + std::to_string(i);
			return side->open(p, O_CREAT | O_EXCL | O_WRONLY) && side->close() &&
			       side->unlink(p);
		};
	} else if (o.op == "stat") {
		step = [&](long) { return side->stat(o.name + "/read.dat"); };
	} else if (o.op == "write") {
		opened = side->open(o.name + "/write.dat", O_CREAT | O_WRONLY);
		step = [&](long i) {
			return side->pwrite(buf.data(),
					    (i % io_slots) * static_cast<off_t>(io_size)) &&
			       side->fsync();
		};
	} else {
		opened = side->open(o.name + "/read.dat", O_RDONLY);
		step = [&](long i) {
			if (i == io_slots) {
				done = true;
				return false;
			}
			return side->pread(buf.data(), i * static_cast<off_t>(io_size));
		};
	}
	if ((o.op == "write" || o.op == "read") && !opened) {
		return 1;
	}

	double late = o.start_at > 0 ? wait_until(o.start_at) : 0.0;
	auto start = Clock::now();
	auto end = start + std::chrono::duration<double>(o.seconds);
	long ops = 0;
	long errors = 0;
	while (Clock::now() < end) {
		if (step(ops)) {
			++ops;
		} else if (done) {
			break;
		} else {
			++errors;
			break;
		}
	}
	std::chrono::duration<double> took = Clock::now() - start;
	if (opened && !side->close()) {
		++errors;
	}
	std::printf("op=%s ops=%ld seconds=%.3f errors=%ld late=%.3f\n", o.op.c_str(), ops,
		    took.count(), errors, late);
	return errors == 0 ? 0 : 1;
}
