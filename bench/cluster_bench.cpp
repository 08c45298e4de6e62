// Benchmarks on the throwaway cluster.
//
// Every operation runs three ways, registered side by side so that one
// process run measures them all (and --benchmark_enable_random_interleaving
// can alternate them):
//   <op>/module       the shipped module, loaded by the host layer as a
//                     host loads it, called through the host's module chain;
//   <op>/raw          the libcephfs calls the module makes, on the module's
//                     own mount (the connection's handle data), so the
//                     files, the client and its caches are the same;
//   <op>/posix        the same operation as POSIX calls in VELTO_POSIX_DIR,
//                     meant to be a directory of a ceph-fuse mount of the
//                     same cluster (the re-export a host could serve
//                     instead);
//   <op>/alternating  module and raw in alternating rounds, for their ratio;
//   <op>/alternating_posix  module and POSIX calls the same way.
// Each side reads and writes files and descriptors of its own (a side's
// readahead and dirty data are its own), and the writes of every round are
// flushed, untimed, before the next round starts, so that no side pays for
// data the other wrote.  The POSIX side is meant to be a ceph-fuse mount of
// a cluster of its own, so that the module's client and the FUSE client
// never recall each other's capabilities or wait on one MDS.  To show what
// these choices change, a few comparisons also run the way earlier reports
// measured them:
//   pwrite_4k_shared/alternating, read_1m_shared/alternating
//                     module and raw on the same file and descriptor, no
//                     flush between rounds;
//   <op>/alternating_posix_shared
//                     the POSIX side in VELTO_POSIX_SHARED_DIR, a ceph-fuse
//                     mount of the module's own cluster.
// Every repetition records the machine's load (machine_load.h).  Besides
// these: readdir at growing directory sizes, and the cost of the first and
// of later connections.
//
// Environment:
//   VELTO_CLUSTER_DIR  the cluster (as for the integration tests)
//   VELTO_MODULES_DIR  where ceph.so is
//   VELTO_POSIX_DIR    where the POSIX side works; unset: no POSIX side
//   VELTO_POSIX_SHARED_DIR  a ceph-fuse mount of the module's cluster, for
//                      the *_posix_shared comparisons; unset: not run
//   VELTO_BENCH_ALTERNATING_TIME  seconds per repetition of an alternating
//                      comparison (default 1)
//   VELTO_BENCH_QUICK  "1": small directories and few connections, for the
//                      smoke run of the test suite
#include <benchmark/benchmark.h>
#include <cephfs/libcephfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "acl_value.h"
#include "cluster_fixture.h"
#include "machine_load.h"

namespace {

using velto::vfs_call;
using Fns = vfs_fn_pointers;

constexpr unsigned statx_mask = CEPH_STATX_BASIC_STATS | CEPH_STATX_BTIME;
constexpr std::size_t small_io = 4096;
constexpr std::size_t big_io = 1 << 20;
constexpr off_t data_size = 16 << 20;
constexpr std::size_t acl_entries = 5;
constexpr std::size_t acl_buffer = 164;
constexpr const char *acl_name = "system.posix_acl_access";
constexpr const char *xattr_name = "user.bench";
constexpr const char xattr_value[] = "0123456789abcdef";
constexpr const char *dfs_target = "msdfs:server\\share";

bool quick()
{
	static const bool q = [] {
		const char *v = getenv("VELTO_BENCH_QUICK");
		return v != nullptr && strcmp(v, "1") == 0;
	}();
	return q;
}

/* The directory sizes readdir is measured at; the middle one is the size
 * the three sides are compared at. */
std::vector<std::int64_t> listing_sizes()
{
	if (quick()) {
		return {100};
	}
	return {100, 1000, 10000, 100000};
}
std::int64_t compared_listing()
{
	return quick() ? 100 : 10000;
}

/* ------------------------------------------------------------------ */
/* The trees the benchmarks work on                                    */
/* ------------------------------------------------------------------ */

/* File-system primitives, each answering 0 (or a count or descriptor) or
 * a negative errno value, so one tree builder serves both clients. */
struct CephFs {
	ceph_mount_info *m = nullptr;

	int mkdir(const char *p) { return ceph_mkdir(m, p, 0777); }
	int open(const char *p, int flags) { return ceph_open(m, p, flags, 0644); }
	int write(int fd, const char *buf, std::size_t n, off_t off)
	{
		return ceph_write(m, fd, buf, static_cast<int64_t>(n), off);
	}
	int fsync(int fd) { return ceph_fsync(m, fd, 0); }
	int close(int fd) { return ceph_close(m, fd); }
	int setxattr(const char *p, const char *name, const std::string &v)
	{
		return ceph_setxattr(m, p, name, v.data(), v.size(), 0);
	}
	int symlink(const char *target, const char *p) { return ceph_symlink(m, target, p); }
	int mknod(const char *p) { return ceph_mknod(m, p, S_IFREG | 0644, 0); }
	int rename(const char *from, const char *to) { return ceph_rename(m, from, to); }
	int size(const char *p, off_t *size)
	{
		struct ceph_statx stx = {};
		int r = ceph_statx(m, p, &stx, CEPH_STATX_SIZE, AT_SYMLINK_NOFOLLOW);
		*size = static_cast<off_t>(stx.stx_size);
		return r;
	}
};

int neg_errno(int r)
{
	return r < 0 ? -errno : r;
}

struct PosixFs {
	int mkdir(const char *p) { return neg_errno(::mkdir(p, 0777)); }
	int open(const char *p, int flags) { return neg_errno(::open(p, flags | O_CLOEXEC, 0644)); }
	int write(int fd, const char *buf, std::size_t n, off_t off)
	{
		return neg_errno(static_cast<int>(::pwrite(fd, buf, n, off)));
	}
	int fsync(int fd) { return neg_errno(::fsync(fd)); }
	int close(int fd) { return neg_errno(::close(fd)); }
	int setxattr(const char *p, const char *name, const std::string &v)
	{
		return neg_errno(::setxattr(p, name, v.data(), v.size(), 0));
	}
	int symlink(const char *target, const char *p) { return neg_errno(::symlink(target, p)); }
	int mknod(const char *p) { return neg_errno(::mknod(p, S_IFREG | 0644, 0)); }
	int rename(const char *from, const char *to) { return neg_errno(::rename(from, to)); }
	int size(const char *p, off_t *size)
	{
		struct stat st = {};
		int r = neg_errno(::lstat(p, &st));
		*size = st.st_size;
		return r;
	}
};

[[noreturn]] void setup_failed(const std::string &what, int r)
{
	throw std::runtime_error(what + ": " + strerror(-r));
}

/* The files of one side, made on first use and kept for the whole process
 * run (they outlive connections).  Each is checked for or made completely
 * before its path is handed out. */
template <typename Fs>
class Tree {
public:
	Tree(Fs fs, std::string root) : fs_(fs), root_(std::move(root)) {}

	Fs &fs() { return fs_; }
	std::string path(const std::string &name) const { return root_ + "/" + name; }

	/* A 16 MiB file of data. */
	std::string data() { return file("data", true); }
	/* Another, for a second side on the same client. */
	std::string raw_data() { return file("data.raw", true); }
	/* A file for sequential writes, and another for a second side. */
	std::string seq() { return file("seq", false); }
	std::string raw_seq() { return file("seq.raw", false); }
	/* A file with a stored access ACL. */
	std::string acl_file()
	{
		return made("aclfile", [this](const std::string &p) {
			make_file(p, false);
			check("ACL of " + p, fs_.setxattr(p.c_str(), acl_name,
							  velto::bench::acl_value(acl_entries)));
		});
	}
	/* A name for creating and removing. */
	std::string fresh()
	{
		return made("fresh", [](const std::string &) {});
	}
	/* A name for making and removing directories. */
	std::string fresh_dir()
	{
		return made("freshdir", [](const std::string &) {});
	}
	/* An empty file whose size the benchmarks change. */
	std::string sized()
	{
		return made("sized", [this](const std::string &p) { make_file(p, false); });
	}
	/* A DFS referral link. */
	std::string dfs_link()
	{
		return made("dfslink", [this](const std::string &p) {
			check("link " + p, fs_.symlink(dfs_target, p.c_str()));
		});
	}
	/* A directory of n empty files; filled under a temporary name and
	 * renamed when complete. */
	std::string listing(std::int64_t n)
	{
		return made("dir." + std::to_string(n), [this, n](const std::string &p) {
			const std::string tmp = p + ".tmp";
			check("directory " + tmp, fs_.mkdir(tmp.c_str()));
			for (std::int64_t i = 0; i < n; i++) {
				const std::string entry = tmp + "/f" + std::to_string(i);
				check("entry " + entry, fs_.mknod(entry.c_str()));
			}
			check("rename to " + p, fs_.rename(tmp.c_str(), p.c_str()));
		});
	}

private:
	void check(const std::string &what, int r)
	{
		if (r < 0) {
			setup_failed(what, r);
		}
	}

	/* The path of name, made by make on first use. */
	template <typename Make>
	std::string made(const std::string &name, Make make)
	{
		const std::string p = path(name);
		if (made_.count(name) == 0) {
			if (made_.empty()) {
				int r = fs_.mkdir(root_.c_str());
				if (r != -EEXIST) {
					check("directory " + root_, r);
				}
			}
			made_.insert("");
			make(p);
			made_.insert(name);
		}
		return p;
	}

	void make_file(const std::string &p, bool fill)
	{
		int fd = fs_.open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY);
		check("file " + p, fd);
		if (fill) {
			const std::vector<char> block(big_io, 'x');
			for (off_t off = 0; off < data_size; off += static_cast<off_t>(big_io)) {
				int w = fs_.write(fd, block.data(), block.size(), off);
				if (w != static_cast<int>(block.size())) {
					fs_.close(fd);
					setup_failed("writing " + p, w < 0 ? w : -EIO);
				}
			}
			check("fsync of " + p, fs_.fsync(fd));
		}
		check("close of " + p, fs_.close(fd));
	}

	std::string file(const std::string &name, bool fill)
	{
		return made(name, [this, fill](const std::string &p) { make_file(p, fill); });
	}

	Fs fs_;
	std::string root_;
	std::set<std::string> made_;
};

std::string run_tag()
{
	return "bench." + std::to_string(getpid());
}

Tree<CephFs> &ceph_tree()
{
	static Tree<CephFs> tree(CephFs{}, "/" + run_tag());
	return tree;
}

const char *posix_dir()
{
	const char *dir = getenv("VELTO_POSIX_DIR");
	return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

const char *posix_shared_dir()
{
	const char *dir = getenv("VELTO_POSIX_SHARED_DIR");
	return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

/* Set while a *_posix_shared comparison prepares its POSIX side. */
bool posix_on_shared = false;

/* The POSIX side's tree: in VELTO_POSIX_DIR, or in VELTO_POSIX_SHARED_DIR
 * while posix_on_shared is set. */
Tree<PosixFs> &posix_tree()
{
	/* A name of its own: the POSIX side's directory may be a directory of
	 * the module's file system. */
	static Tree<PosixFs> own(PosixFs{}, std::string(posix_dir()) + "/" + run_tag() + ".posix");
	static Tree<PosixFs> shared(PosixFs{},
				    std::string(posix_shared_dir() != nullptr ? posix_shared_dir()
									      : "") +
					"/" + run_tag() + ".posix");
	return posix_on_shared ? shared : own;
}

/* ------------------------------------------------------------------ */
/* The connection                                                      */
/* ------------------------------------------------------------------ */

/* The share's connection and what the benchmarks keep open on it.  Made
 * on first use; the connection benchmarks close it, since they need a
 * process without a mount. */
class Share {
public:
	static Share &get()
	{
		if (!current()) {
			current() = std::make_unique<Share>();
		}
		return *current();
	}
	static void close() { current().reset(); }

	Share()
	{
		std::string error;
		if (connection_.open("share", &error) == nullptr) {
			throw std::runtime_error("connecting the share: " + error);
		}
		mem_ = talloc_new(nullptr);
		ev_ = tevent_context_init(mem_);
		ceph_tree().fs().m = mount();
	}
	~Share()
	{
		for (const auto &[path, f] : open_) {
			ceph_close(mount(), f->fd);
		}
		TALLOC_FREE(mem_);
		connection_.close();
	}
	Share(const Share &) = delete;
	Share &operator=(const Share &) = delete;

	connection_struct *conn() const { return connection_.conn(); }
	ceph_mount_info *mount() const
	{
		return static_cast<ceph_mount_info *>(connection_.handle()->data);
	}
	TALLOC_CTX *mem() const { return mem_; }
	tevent_context *ev() const { return ev_; }

	smb_filename *fname(const std::string &path) const
	{
		return velto::test::make_fname(mem_, path.c_str());
	}
	/* A file record of path without a descriptor. */
	files_struct *fsp(const std::string &path) const
	{
		return velto::make_fsp(conn(), mem_, path.c_str());
	}
	/* A file record of path holding a libcephfs descriptor open for
	 * reading and writing, one per path, kept until the connection goes. */
	files_struct *open_fsp(const std::string &path)
	{
		files_struct *&f = open_[path];
		if (f == nullptr) {
			int fd = ceph_open(mount(), path.c_str(), O_RDWR, 0);
			if (fd < 0) {
				setup_failed("opening " + path, fd);
			}
			f = fsp(path);
			f->fd = fd;
			/* A host's record of an open file carries its stat. */
			if (vfs_call<&Fns::fstat_fn>(conn(), f, &f->fsp_name->st) != 0) {
				setup_failed("stat of " + path, -errno);
			}
		}
		return f;
	}

private:
	static std::unique_ptr<Share> &current()
	{
		static std::unique_ptr<Share> share;
		return share;
	}

	velto::test::Connection connection_;
	TALLOC_CTX *mem_ = nullptr;
	tevent_context *ev_ = nullptr;
	std::map<std::string, files_struct *> open_;
};

/* A descriptor of the POSIX side open for reading and writing, one per
 * path, kept for the process run. */
int posix_open(const std::string &path)
{
	static std::map<std::string, int> open;
	int &fd = open.try_emplace(path, -1).first->second;
	if (fd < 0) {
		fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
		if (fd < 0) {
			setup_failed("opening " + path, -errno);
		}
	}
	return fd;
}

/* ------------------------------------------------------------------ */
/* Running an operation                                                */
/* ------------------------------------------------------------------ */

/* An operation answers nullptr on success, else the text of its error. */
const char *errno_text(int e)
{
	return strerror(e);
}
const char *module_error(bool failed)
{
	return failed ? errno_text(errno) : nullptr;
}
const char *ceph_error(int64_t r)
{
	return r < 0 ? errno_text(static_cast<int>(-r)) : nullptr;
}
const char *posix_error(int64_t r)
{
	return r < 0 ? errno_text(errno) : nullptr;
}
const char *short_count(int64_t r, std::size_t want)
{
	return r == static_cast<int64_t>(want) ? nullptr : "short transfer";
}

/* An operation, and its preparation: the preparation makes or opens what
 * the operation needs (it may throw) and answers the side: the operation
 * and, for writes, what settles their state (a flush), run untimed between
 * rounds. */
using Op = std::function<const char *()>;
struct Side {
	Op op;
	Op settle;

	template <typename F>
	requires std::is_invocable_r_v<const char *, F &> Side(F f) : op(std::move(f)) {}
	Side(Op o, Op s) : op(std::move(o)), settle(std::move(s)) {}
};
using Prepare = std::function<Side()>;

/* Prepares; a failure skips the benchmark with its text. */
bool prepared(benchmark::State &state, const Prepare &prepare, Side *side)
{
	try {
		*side = prepare();
		return true;
	} catch (const std::exception &e) {
		state.SkipWithError(e.what());
		return false;
	}
}

/* Settles side's state; the error's text, or nullptr. */
const char *settled(const Side &side)
{
	return side.settle ? side.settle() : nullptr;
}

/* Times the operation until done. */
void run(benchmark::State &state, const Prepare &prepare)
{
	Side side{nullptr, nullptr};
	if (!prepared(state, prepare, &side)) {
		return;
	}
	velto::bench::MachineLoad load;
	for (auto _ : state) {
		if (const char *error = side.op(); error != nullptr) {
			state.SkipWithError(error);
			break;
		}
	}
	load.report(state);
	if (const char *error = settled(side); error != nullptr) {
		state.SkipWithError(error);
	}
}

double seconds_of(std::chrono::steady_clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

/* Times n calls of op in *seconds (unless nullptr); the first error's
 * text, or nullptr. */
const char *timed(const Op &op, int n, double *seconds)
{
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < n; i++) {
		if (const char *error = op(); error != nullptr) {
			return error;
		}
	}
	if (seconds != nullptr) {
		*seconds = seconds_of(std::chrono::steady_clock::now() - start);
	}
	return nullptr;
}

/* Calls op until it has run for the given seconds or most times; *count
 * is the number of calls.  The first error's text, or nullptr. */
const char *counted(const Op &op, double seconds, int most, int *count)
{
	auto start = std::chrono::steady_clock::now();
	*count = 0;
	do {
		if (const char *error = op(); error != nullptr) {
			return error;
		}
		++*count;
	} while (*count < most && seconds_of(std::chrono::steady_clock::now() - start) < seconds);
	return nullptr;
}

/* The module and another side (raw libcephfs or POSIX calls) in
 * alternating rounds: every iteration is one round of the same number of
 * operations on each side, the side that goes first changing from round to
 * round, so that both see the same state of the client and the cluster.
 * Counters: the mean time per operation of each side (module_ns,
 * other_ns) and the median over the rounds of the other side's time / the
 * module's (ratio, = module ops/s / other ops/s). */
void alternate(benchmark::State &state, const Prepare &module, const Prepare &other)
{
	Side ms{nullptr, nullptr};
	Side os{nullptr, nullptr};
	if (!prepared(state, module, &ms) || !prepared(state, other, &os)) {
		return;
	}
	const Op &m = ms.op;
	const Op &o = os.op;
	/* Rounds of about a millisecond of module operations: half the
	 * operations the module side does in 2 ms (at most 1,000), after one
	 * untimed operation, so that one slow first call does not make every
	 * round a single operation. */
	int per_round = 0;
	const char *error = timed(m, 1, nullptr);
	if (error == nullptr) {
		error = settled(ms);
	}
	if (error == nullptr) {
		error = counted(m, 2e-3, 2000, &per_round);
	}
	if (error != nullptr) {
		state.SkipWithError(error);
		return;
	}
	per_round = std::clamp(per_round / 2, 1, 1000);
	std::vector<double> ratios;
	double module_total = 0;
	double other_total = 0;
	bool module_first = true;
	velto::bench::MachineLoad load;
	for (auto _ : state) {
		double tm = 0;
		double to = 0;
		error = settled(ms);
		if (error == nullptr) {
			error = settled(os);
		}
		if (error == nullptr) {
			error = module_first ? timed(m, per_round, &tm) : timed(o, per_round, &to);
		}
		if (error == nullptr) {
			error = module_first ? timed(o, per_round, &to) : timed(m, per_round, &tm);
		}
		if (error != nullptr) {
			state.SkipWithError(error);
			return;
		}
		module_first = !module_first;
		ratios.push_back(to / tm);
		module_total += tm;
		other_total += to;
	}
	const double ops = static_cast<double>(ratios.size()) * per_round;
	auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
	std::nth_element(ratios.begin(), mid, ratios.end());
	state.counters["ratio"] = *mid;
	state.counters["module_ns"] = module_total / ops * 1e9;
	state.counters["other_ns"] = other_total / ops * 1e9;
	state.counters["per_round"] = per_round;
	load.report(state);
}

/* Random aligned 4 KiB offsets in the data file, the same sequence on
 * every side. */
struct RandomOffsets {
	std::minstd_rand rng{42};
	off_t next()
	{
		return static_cast<off_t>(rng() % (data_size / small_io)) *
		       static_cast<off_t>(small_io);
	}
};

/* Consecutive 1 MiB offsets through the data file, wrapping at its end. */
struct SequentialOffsets {
	off_t off = 0;
	off_t next()
	{
		off_t o = off;
		off = (off + static_cast<off_t>(big_io)) % data_size;
		return o;
	}
};

/* One operation on the three sides. */
struct Operation {
	std::string name;
	Prepare module;
	Prepare raw;
	Prepare posix;
	/* A POSIX-side variant of another operation: the module and raw
	 * sides are that operation's and are measured there. */
	bool posix_variant = false;
	/* Only the alternating comparison with raw runs (a variant showing
	 * what a measuring choice changes). */
	bool raw_only = false;
	/* The comparison with POSIX calls also runs on the module's own
	 * cluster (VELTO_POSIX_SHARED_DIR). */
	bool posix_shared = false;
};

std::vector<Operation> operations()
{
	std::vector<Operation> ops;

	auto stat_like = [&ops](const char *name, unsigned flags,
				int (*posix_fn)(const char *, struct stat *), auto module_slot) {
		ops.push_back({
		    name,
		    [module_slot] {
			    Share &s = Share::get();
			    smb_filename *f = s.fname(ceph_tree().data());
			    connection_struct *c = s.conn();
			    return [c, f, module_slot] {
				    return module_error(
					vfs_call<decltype(module_slot)::value>(c, f) != 0);
			    };
		    },
		    [flags] {
			    ceph_mount_info *m = Share::get().mount();
			    std::string p = ceph_tree().data();
			    return [m, p, flags] {
				    struct ceph_statx stx;
				    return ceph_error(
					ceph_statx(m, p.c_str(), &stx, statx_mask, flags));
			    };
		    },
		    [posix_fn] {
			    std::string p = posix_tree().data();
			    return [p, posix_fn] {
				    struct stat st;
				    return posix_error(posix_fn(p.c_str(), &st));
			    };
		    },
		});
	};
	stat_like("stat", 0, ::stat,
		  std::integral_constant<decltype(&Fns::stat_fn), &Fns::stat_fn>{});
	stat_like("lstat", AT_SYMLINK_NOFOLLOW, ::lstat,
		  std::integral_constant<decltype(&Fns::lstat_fn), &Fns::lstat_fn>{});

	ops.push_back({
	    "fstat",
	    [] {
		    Share &s = Share::get();
		    files_struct *f = s.open_fsp(ceph_tree().data());
		    connection_struct *c = s.conn();
		    return [c, f] {
			    SMB_STRUCT_STAT sbuf;
			    return module_error(vfs_call<&Fns::fstat_fn>(c, f, &sbuf) != 0);
		    };
	    },
	    [] {
		    Share &s = Share::get();
		    ceph_mount_info *m = s.mount();
		    int fd = s.open_fsp(ceph_tree().data())->fd;
		    return [m, fd] {
			    struct ceph_statx stx;
			    return ceph_error(ceph_fstatx(m, fd, &stx, statx_mask, 0));
		    };
	    },
	    [] {
		    int fd = posix_open(posix_tree().data());
		    return [fd] {
			    struct stat st;
			    return posix_error(::fstat(fd, &st));
		    };
	    },
	});

	ops.push_back({
	    "open_close",
	    [] {
		    Share &s = Share::get();
		    std::string p = ceph_tree().data();
		    smb_filename *f = s.fname(p);
		    files_struct *fsp = s.fsp(p);
		    connection_struct *c = s.conn();
		    return [c, f, fsp]() -> const char * {
			    int fd = vfs_call<&Fns::openat_fn>(c, c->cwd_fsp, f, fsp, O_RDONLY, 0);
			    if (fd < 0) {
				    return errno_text(errno);
			    }
			    fsp->fd = fd;
			    int r = vfs_call<&Fns::close_fn>(c, fsp);
			    fsp->fd = -1;
			    return module_error(r != 0);
		    };
	    },
	    [] {
		    ceph_mount_info *m = Share::get().mount();
		    std::string p = ceph_tree().data();
		    return [m, p]() -> const char * {
			    int fd = ceph_open(m, p.c_str(), O_RDONLY, 0);
			    if (fd < 0) {
				    return ceph_error(fd);
			    }
			    return ceph_error(ceph_close(m, fd));
		    };
	    },
	    [] {
		    std::string p = posix_tree().data();
		    return [p]() -> const char * {
			    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
			    if (fd < 0) {
				    return posix_error(fd);
			    }
			    return posix_error(::close(fd));
		    };
	    },
	});

	ops.push_back({
	    "create_unlink",
	    [] {
		    Share &s = Share::get();
		    std::string p = ceph_tree().fresh();
		    smb_filename *f = s.fname(p);
		    files_struct *fsp = s.fsp(p);
		    connection_struct *c = s.conn();
		    return [c, f, fsp]() -> const char * {
			    int fd = vfs_call<&Fns::openat_fn>(c, c->cwd_fsp, f, fsp,
							       O_CREAT | O_EXCL | O_WRONLY, 0644);
			    if (fd < 0) {
				    return errno_text(errno);
			    }
			    fsp->fd = fd;
			    int r = vfs_call<&Fns::close_fn>(c, fsp);
			    fsp->fd = -1;
			    if (r != 0) {
				    return errno_text(errno);
			    }
			    return module_error(vfs_call<&Fns::unlinkat_fn>(c, c->cwd_fsp, f, 0) !=
						0);
		    };
	    },
	    [] {
		    ceph_mount_info *m = Share::get().mount();
		    std::string p = ceph_tree().fresh();
		    return [m, p]() -> const char * {
			    int fd = ceph_open(m, p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
			    if (fd < 0) {
				    return ceph_error(fd);
			    }
			    if (int r = ceph_close(m, fd); r < 0) {
				    return ceph_error(r);
			    }
			    return ceph_error(ceph_unlink(m, p.c_str()));
		    };
	    },
	    [] {
		    std::string p = posix_tree().fresh();
		    return [p]() -> const char * {
			    int fd =
				::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
			    if (fd < 0 || ::close(fd) != 0) {
				    return errno_text(errno);
			    }
			    return posix_error(::unlink(p.c_str()));
		    };
	    },
	});

	/* The size set alternately to 1 MiB and back to 0: half the calls
	 * grow the file, half shrink it. */
	ops.push_back({
	    "ftruncate",
	    [] {
		    Share &s = Share::get();
		    files_struct *f = s.open_fsp(ceph_tree().sized());
		    connection_struct *c = s.conn();
		    return [c, f, grow = true]() mutable -> const char * {
			    off_t size = grow ? 1 << 20 : 0;
			    grow = !grow;
			    return module_error(vfs_call<&Fns::ftruncate_fn>(c, f, size) != 0);
		    };
	    },
	    [] {
		    Share &s = Share::get();
		    ceph_mount_info *m = s.mount();
		    int fd = s.open_fsp(ceph_tree().sized())->fd;
		    return [m, fd, grow = true]() mutable -> const char * {
			    int64_t size = grow ? 1 << 20 : 0;
			    grow = !grow;
			    return ceph_error(ceph_ftruncate(m, fd, size));
		    };
	    },
	    [] {
		    int fd = posix_open(posix_tree().sized());
		    return [fd, grow = true]() mutable -> const char * {
			    off_t size = grow ? 1 << 20 : 0;
			    grow = !grow;
			    return posix_error(::ftruncate(fd, size));
		    };
	    },
	});

	ops.push_back({
	    "mkdir_rmdir",
	    [] {
		    Share &s = Share::get();
		    smb_filename *f = s.fname(ceph_tree().fresh_dir());
		    connection_struct *c = s.conn();
		    return [c, f]() -> const char * {
			    if (vfs_call<&Fns::mkdirat_fn>(c, c->cwd_fsp, f, 0755) != 0) {
				    return errno_text(errno);
			    }
			    return module_error(
				vfs_call<&Fns::unlinkat_fn>(c, c->cwd_fsp, f, AT_REMOVEDIR) != 0);
		    };
	    },
	    [] {
		    ceph_mount_info *m = Share::get().mount();
		    std::string p = ceph_tree().fresh_dir();
		    return [m, p]() -> const char * {
			    if (int r = ceph_mkdir(m, p.c_str(), 0755); r < 0) {
				    return ceph_error(r);
			    }
			    return ceph_error(ceph_rmdir(m, p.c_str()));
		    };
	    },
	    [] {
		    std::string p = posix_tree().fresh_dir();
		    return [p]() -> const char * {
			    if (::mkdir(p.c_str(), 0755) != 0) {
				    return errno_text(errno);
			    }
			    return posix_error(::rmdir(p.c_str()));
		    };
	    },
	});

	/* Reads and writes at offsets from Offsets, of n bytes each, on the
	 * data file (or, for writes with sync, on the sequential file with a
	 * flush after every write).  Each side has its own file and
	 * descriptor, and buffered writes are flushed, untimed, between rounds;
	 * with shared, the raw side works on the module's file and descriptor
	 * and nothing is flushed between rounds (for the comparison with raw
	 * only).  A cold read exists on the POSIX side only: the kernel's page
	 * cache of the range is dropped before each read, so that the read goes
	 * to the FUSE daemon. */
	auto io = [&ops](const char *name, std::size_t n, bool write, bool sync, bool cold,
			 bool shared, auto offsets) {
		using Offsets = decltype(offsets);
		const bool flush = write && !sync && !shared;
		auto module_file = [sync] { return sync ? ceph_tree().seq() : ceph_tree().data(); };
		auto raw_file = [sync, shared, module_file] {
			if (shared) {
				return module_file();
			}
			return sync ? ceph_tree().raw_seq() : ceph_tree().raw_data();
		};
		Operation op{
		    name,
		    [=]() -> Side {
			    Share &s = Share::get();
			    files_struct *f = s.open_fsp(module_file());
			    connection_struct *c = s.conn();
			    TALLOC_CTX *mem = s.mem();
			    tevent_context *ev = s.ev();
			    ceph_mount_info *mnt = s.mount();
			    auto buf = std::make_shared<std::vector<char>>(n, 'w');
			    Op settle = nullptr;
			    if (flush) {
				    settle = [mnt, f] {
					    return ceph_error(ceph_fsync(mnt, f->fd, 0));
				    };
			    }
			    return {[=, offs = Offsets{}]() mutable -> const char * {
					    off_t off = offs.next();
					    ssize_t r =
						write ? vfs_call<&Fns::pwrite_fn>(c, f, buf->data(),
										  n, off)
						      : vfs_call<&Fns::pread_fn>(c, f, buf->data(),
										 n, off);
					    if (r < 0) {
						    return errno_text(errno);
					    }
					    if (sync) {
						    tevent_req *req =
							vfs_call<&Fns::fsync_send_fn>(c, mem, ev,
										      f);
						    if (req == nullptr) {
							    return errno_text(errno);
						    }
						    vfs_aio_state aio = {};
						    int done =
							vfs_call<&Fns::fsync_recv_fn>(c, req, &aio);
						    talloc_free(req);
						    if (done != 0) {
							    return errno_text(aio.error);
						    }
					    }
					    return short_count(r, n);
				    },
				    settle};
		    },
		    [=]() -> Side {
			    Share &s = Share::get();
			    ceph_mount_info *m = s.mount();
			    int fd = s.open_fsp(raw_file())->fd;
			    auto buf = std::make_shared<std::vector<char>>(n, 'w');
			    Op settle = nullptr;
			    if (flush) {
				    settle = [m, fd] { return ceph_error(ceph_fsync(m, fd, 0)); };
			    }
			    return {[=, offs = Offsets{}]() mutable -> const char * {
					    off_t off = offs.next();
					    auto len = static_cast<int64_t>(n);
					    int r = write ? ceph_write(m, fd, buf->data(), len, off)
							  : ceph_read(m, fd, buf->data(), len, off);
					    if (r < 0) {
						    return ceph_error(r);
					    }
					    if (sync) {
						    if (int e = ceph_fsync(m, fd, 0); e < 0) {
							    return ceph_error(e);
						    }
					    }
					    return short_count(r, n);
				    },
				    settle};
		    },
		    [=]() -> Side {
			    int fd = posix_open(sync ? posix_tree().seq() : posix_tree().data());
			    auto buf = std::make_shared<std::vector<char>>(n, 'w');
			    Op settle = nullptr;
			    if (flush) {
				    settle = [fd] { return posix_error(::fsync(fd)); };
			    }
			    return {[=, offs = Offsets{}]() mutable -> const char * {
					    off_t off = offs.next();
					    if (cold) {
						    if (int e =
							    ::posix_fadvise(fd, off,
									    static_cast<off_t>(n),
									    POSIX_FADV_DONTNEED);
							e != 0) {
							    return errno_text(e);
						    }
					    }
					    ssize_t r = write ? ::pwrite(fd, buf->data(), n, off)
							      : ::pread(fd, buf->data(), n, off);
					    if (r < 0 || (sync && ::fsync(fd) != 0)) {
						    return errno_text(errno);
					    }
					    return short_count(r, n);
				    },
				    settle};
		    },
		};
		op.posix_variant = cold;
		op.raw_only = shared;
		ops.push_back(std::move(op));
	};
	io("pread_4k", small_io, false, false, false, false, RandomOffsets{});
	io("pwrite_4k", small_io, true, false, false, false, RandomOffsets{});
	io("pwrite_4k_shared", small_io, true, false, false, true, RandomOffsets{});
	io("read_1m", big_io, false, false, false, false, SequentialOffsets{});
	io("read_1m_shared", big_io, false, false, false, true, SequentialOffsets{});
	io("read_1m_cold", big_io, false, false, true, false, SequentialOffsets{});
	io("write_1m_fsync", big_io, true, true, false, false, SequentialOffsets{});

	ops.push_back({
	    "acl_read",
	    [] {
		    Share &s = Share::get();
		    smb_filename *f = s.fname(ceph_tree().acl_file());
		    connection_struct *c = s.conn();
		    TALLOC_CTX *mem = s.mem();
		    return [c, f, mem]() -> const char * {
			    SMB_ACL_T acl =
				vfs_call<&Fns::sys_acl_get_file_fn>(c, f, SMB_ACL_TYPE_ACCESS, mem);
			    if (acl == nullptr) {
				    return errno_text(errno);
			    }
			    bool complete = acl->count == static_cast<int32_t>(acl_entries);
			    talloc_free(acl);
			    return complete ? nullptr : "wrong number of ACL entries";
		    };
	    },
	    [] {
		    ceph_mount_info *m = Share::get().mount();
		    std::string p = ceph_tree().acl_file();
		    return [m, p] {
			    char buf[acl_buffer];
			    return ceph_error(
				ceph_getxattr(m, p.c_str(), acl_name, buf, sizeof(buf)));
		    };
	    },
	    [] {
		    std::string p = posix_tree().acl_file();
		    return [p] {
			    char buf[acl_buffer];
			    return posix_error(::getxattr(p.c_str(), acl_name, buf, sizeof(buf)));
		    };
	    },
	});

	ops.push_back({
	    "setxattr",
	    [] {
		    Share &s = Share::get();
		    smb_filename *f = s.fname(ceph_tree().data());
		    connection_struct *c = s.conn();
		    return [c, f] {
			    return module_error(
				vfs_call<&Fns::setxattr_fn>(c, f, xattr_name, xattr_value,
							    sizeof(xattr_value) - 1, 0) != 0);
		    };
	    },
	    [] {
		    ceph_mount_info *m = Share::get().mount();
		    std::string p = ceph_tree().data();
		    return [m, p] {
			    return ceph_error(ceph_setxattr(m, p.c_str(), xattr_name, xattr_value,
							    sizeof(xattr_value) - 1, 0));
		    };
	    },
	    [] {
		    std::string p = posix_tree().data();
		    return [p] {
			    return posix_error(::setxattr(p.c_str(), xattr_name, xattr_value,
							  sizeof(xattr_value) - 1, 0));
		    };
	    },
	});

	/* Is this name a DFS link?  Only the prefix is read. */
	ops.push_back({
	    "dfs_check",
	    [] {
		    Share &s = Share::get();
		    smb_filename *f = s.fname(ceph_tree().dfs_link());
		    connection_struct *c = s.conn();
		    TALLOC_CTX *mem = s.mem();
		    return [c, f, mem]() -> const char * {
			    NTSTATUS st = vfs_call<&Fns::read_dfs_pathat_fn>(c, mem, c->cwd_fsp, f,
									     nullptr, nullptr);
			    return NT_STATUS_IS_OK(st) ? nullptr : nt_errstr(st);
		    };
	    },
	    [] {
		    ceph_mount_info *m = Share::get().mount();
		    std::string p = ceph_tree().dfs_link();
		    return [m, p]() -> const char * {
			    struct ceph_statx stx;
			    char buf[7];
			    if (int r =
				    ceph_statx(m, p.c_str(), &stx, statx_mask, AT_SYMLINK_NOFOLLOW);
				r < 0) {
				    return ceph_error(r);
			    }
			    int len = ceph_readlink(m, p.c_str(), buf, sizeof(buf) - 1);
			    return len < 0 ? ceph_error(len) : short_count(len, sizeof(buf) - 1);
		    };
	    },
	    [] {
		    std::string p = posix_tree().dfs_link();
		    return [p]() -> const char * {
			    struct stat st;
			    char buf[7];
			    if (::lstat(p.c_str(), &st) != 0) {
				    return errno_text(errno);
			    }
			    ssize_t len = ::readlink(p.c_str(), buf, sizeof(buf) - 1);
			    return len < 0 ? posix_error(len) : short_count(len, sizeof(buf) - 1);
		    };
	    },
	});
	/* The comparisons with ceph-fuse that also run on the module's own
	 * cluster: metadata calls, where clients of one MDS may wait on each
	 * other, and buffered writes. */
	const std::set<std::string> on_shared = {"stat", "open_close", "create_unlink", "setxattr",
						 "pwrite_4k"};
	for (Operation &op : ops) {
		op.posix_shared = on_shared.count(op.name) != 0;
	}
	return ops;
}

/* Lists a directory of n entries: open, read every entry, close. */
Operation listing(std::int64_t n)
{
	return {
	    "readdir",
	    [n] {
		    Share &s = Share::get();
		    files_struct *dir = s.fsp(ceph_tree().listing(n));
		    connection_struct *c = s.conn();
		    return [c, dir]() -> const char * {
			    DIR *d = vfs_call<&Fns::fdopendir_fn>(c, dir, nullptr, 0);
			    if (d == nullptr) {
				    return errno_text(errno);
			    }
			    while (vfs_call<&Fns::readdir_fn>(c, dir, d, nullptr) != nullptr) {
			    }
			    return module_error(vfs_call<&Fns::closedir_fn>(c, d) != 0);
		    };
	    },
	    [n] {
		    ceph_mount_info *m = Share::get().mount();
		    std::string p = ceph_tree().listing(n);
		    return [m, p]() -> const char * {
			    ceph_dir_result *d = nullptr;
			    if (int r = ceph_opendir(m, p.c_str(), &d); r < 0) {
				    return ceph_error(r);
			    }
			    while (ceph_readdir(m, d) != nullptr) {
			    }
			    return ceph_error(ceph_closedir(m, d));
		    };
	    },
	    [n] {
		    std::string p = posix_tree().listing(n);
		    return [p]() -> const char * {
			    DIR *d = ::opendir(p.c_str());
			    if (d == nullptr) {
				    return errno_text(errno);
			    }
			    while (::readdir(d) != nullptr) {
			    }
			    return posix_error(::closedir(d));
		    };
	    },
	};
}

/* ------------------------------------------------------------------ */
/* Connections                                                         */
/* ------------------------------------------------------------------ */

/* The connect that mounts: every iteration connects the share in a
 * process without a mount and disconnects (unmounts) again, untimed. */
void connect_first(benchmark::State &state)
{
	Share::close();
	TALLOC_CTX *mem = talloc_new(nullptr);
	for (auto _ : state) {
		std::string error;
		auto start = std::chrono::steady_clock::now();
		connection_struct *c = velto::connect_share(mem, "share", &error);
		auto end = std::chrono::steady_clock::now();
		if (c == nullptr) {
			state.SkipWithError(error.c_str());
			break;
		}
		state.SetIterationTime(seconds_of(end - start));
		velto::disconnect_share(c);
	}
	talloc_free(mem);
}

/* Later connects: with one connection holding the mount, every iteration
 * adds one more; all are disconnected after the timed part. */
void connect_later(benchmark::State &state)
{
	Share::close();
	TALLOC_CTX *mem = talloc_new(nullptr);
	std::string error;
	connection_struct *first = velto::connect_share(mem, "share", &error);
	if (first == nullptr) {
		state.SkipWithError(error.c_str());
		talloc_free(mem);
		return;
	}
	std::vector<connection_struct *> later;
	for (auto _ : state) {
		auto start = std::chrono::steady_clock::now();
		connection_struct *c = velto::connect_share(mem, "share", &error);
		auto end = std::chrono::steady_clock::now();
		if (c == nullptr) {
			state.SkipWithError(error.c_str());
			break;
		}
		state.SetIterationTime(seconds_of(end - start));
		later.push_back(c);
	}
	for (connection_struct *c : later) {
		velto::disconnect_share(c);
	}
	velto::disconnect_share(first);
	talloc_free(mem);
}

/* Seconds per repetition of an alternating comparison. */
double alternating_time()
{
	if (quick()) {
		return 0.001;
	}
	const char *v = getenv("VELTO_BENCH_ALTERNATING_TIME");
	return v != nullptr && *v != '\0' ? std::max(0.01, atof(v)) : 1.0;
}

/* Registers the sides of op ("<name>/<side><suffix>") and the
 * alternating comparisons of the module with raw libcephfs
 * ("<name>/alternating<suffix>") and with POSIX calls
 * ("<name>/alternating_posix<suffix>"); with_posix: the POSIX side too,
 * when there is a POSIX directory. */
void register_operation(const Operation &op, const std::string &suffix, bool with_posix)
{
	auto side = [&](const char *name, const Prepare &prepare) {
		benchmark::RegisterBenchmark((op.name + "/" + name + suffix).c_str(),
					     [prepare](benchmark::State &state) {
						     run(state, prepare);
					     })
		    ->UseRealTime();
	};
	auto alternating = [&](const char *name, const Prepare &other) {
		benchmark::RegisterBenchmark((op.name + "/" + name + suffix).c_str(),
					     [module = op.module, other](benchmark::State &state) {
						     alternate(state, module, other);
					     })
		    ->UseRealTime()
		    ->MinTime(alternating_time());
	};
	if (op.raw_only) {
		alternating("alternating", op.raw);
		return;
	}
	if (!op.posix_variant) {
		side("module", op.module);
		side("raw", op.raw);
		alternating("alternating", op.raw);
	}
	if (with_posix && posix_dir() != nullptr) {
		side("posix", op.posix);
		alternating("alternating_posix", op.posix);
	}
	if (with_posix && op.posix_shared && posix_shared_dir() != nullptr) {
		alternating("alternating_posix_shared", [posix = op.posix] {
			posix_on_shared = true;
			try {
				Side side = posix();
				posix_on_shared = false;
				return side;
			} catch (...) {
				posix_on_shared = false;
				throw;
			}
		});
	}
}

void register_all()
{
	for (const Operation &op : operations()) {
		register_operation(op, "", true);
	}
	for (std::int64_t n : listing_sizes()) {
		register_operation(listing(n), "/" + std::to_string(n), n == compared_listing());
	}
	benchmark::RegisterBenchmark("connect/first", connect_first)
	    ->Iterations(quick() ? 1 : 5)
	    ->UseManualTime();
	benchmark::RegisterBenchmark("connect/later", connect_later)
	    ->Iterations(quick() ? 10 : 999)
	    ->UseManualTime();
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	if (velto::test::cluster() == nullptr) {
		fprintf(stderr, "cluster_bench: VELTO_CLUSTER_DIR is not set\n");
		return 2;
	}
	std::string error;
	if (!velto::load_config_text(velto::test::cluster_config(), "benchmark configuration",
				     &error)) {
		fprintf(stderr, "cluster_bench: %s\n", error.c_str());
		return 2;
	}
	benchmark::AddCustomContext("posix_dir", posix_dir() != nullptr ? posix_dir() : "");
	benchmark::AddCustomContext("compared_listing", std::to_string(compared_listing()));
	register_all();
	benchmark::RunSpecifiedBenchmarks();
	Share::close();
	benchmark::Shutdown();
	return 0;
}
