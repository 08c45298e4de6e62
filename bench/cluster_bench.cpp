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
// these: readdir at growing directory sizes, the cost of the first and
// of later connections, and stat_confined/alternating/DEPTH: stat through a
// share below the mount's root, whose names the host resolves to keep them
// inside it, against stat through the share at the root.
//
// Each operation is one row of operations(): its name and one body,
// written once against the calls that the three sides offer alike
// (ModuleFs, CephFs and PosixFs), which prepares what the operation needs
// and answers the timed operation; register_all() registers every row's
// benchmarks.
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
#include "alternating.h"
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
/* The three sides                                                     */
/* ------------------------------------------------------------------ */

/* Each side offers the same calls, each answering 0 (or a count or a
 * descriptor) or a negative errno value, so that one tree builder serves
 * raw libcephfs and POSIX calls and one body states each operation for
 * all three sides.  A side names a file by its Name and an open file by
 * its File, both made from a path before the timed part.  Besides the
 * calls a side has get() (the side, connecting the share when it needs
 * it), tree() (the files it works on), name() and file(), and own: the
 * suffix of the data files of its own, apart from the module's, when it
 * shares the module's client. */

template <typename Fs>
class Tree;

using Path = const std::string &;

/* r, or the negative errno value of a failed call that answered -1. */
template <typename R>
R neg_errno(R r)
{
	return r < 0 ? -errno : r;
}

/* Is p a DFS link?  Its type and the first bytes of its target, as the
 * module checks them. */
template <typename Fs>
int link_prefix(const Fs &fs, Path p)
{
	char buf[7];
	if (int r = fs.lstat(p); r < 0) {
		return r;
	}
	int len = fs.readlink(p, buf, sizeof(buf) - 1);
	if (len < 0) {
		return len;
	}
	return len == static_cast<int>(sizeof(buf) - 1) ? 0 : -EIO;
}

/* Raw libcephfs on the module's own mount (the connection's handle data),
 * so the files, the client and its caches are the module's.  Names are
 * paths, open files the descriptors of the module's records. */
struct CephFs {
	using Name = std::string;
	using File = int;
	static constexpr const char *own = ".raw";
	static CephFs get();
	static Tree<CephFs> &tree();
	static Name name(Path p) { return p; }
	static File file(Path p);

	ceph_mount_info *m = nullptr;

	int mkdir(Path p, mode_t mode) const { return ceph_mkdir(m, p.c_str(), mode); }
	int rmdir(Path p) const { return ceph_rmdir(m, p.c_str()); }
	int open(Path p, int flags) const { return ceph_open(m, p.c_str(), flags, 0644); }
	int close(int fd) const { return ceph_close(m, fd); }
	int open_close(Path p, int flags) const
	{
		int fd = open(p, flags);
		return fd < 0 ? fd : close(fd);
	}
	int unlink(Path p) const { return ceph_unlink(m, p.c_str()); }
	int read(int fd, char *buf, std::size_t n, off_t off) const
	{
		return ceph_read(m, fd, buf, static_cast<int64_t>(n), off);
	}
	int write(int fd, const char *buf, std::size_t n, off_t off) const
	{
		return ceph_write(m, fd, buf, static_cast<int64_t>(n), off);
	}
	int fsync(int fd) const { return ceph_fsync(m, fd, 0); }
	int ftruncate(int fd, off_t size) const { return ceph_ftruncate(m, fd, size); }
	int stat(Path p) const { return statx(p, 0); }
	int lstat(Path p) const { return statx(p, AT_SYMLINK_NOFOLLOW); }
	int fstat(int fd) const
	{
		struct ceph_statx stx;
		return ceph_fstatx(m, fd, &stx, statx_mask, 0);
	}
	int read_acl(Path p) const
	{
		char buf[acl_buffer];
		return ceph_getxattr(m, p.c_str(), acl_name, buf, sizeof(buf));
	}
	int setxattr(Path p, const char *name, const void *v, std::size_t n) const
	{
		return ceph_setxattr(m, p.c_str(), name, v, n, 0);
	}
	int readlink(Path p, char *buf, std::size_t n) const
	{
		return ceph_readlink(m, p.c_str(), buf, static_cast<int64_t>(n));
	}
	int dfs_check(Path p) const { return link_prefix(*this, p); }
	/* Opens the directory, reads every entry and closes it. */
	int list(Path p) const
	{
		ceph_dir_result *d = nullptr;
		if (int r = ceph_opendir(m, p.c_str(), &d); r < 0) {
			return r;
		}
		while (ceph_readdir(m, d) != nullptr) {
		}
		return ceph_closedir(m, d);
	}
	int symlink(const char *target, Path p) const { return ceph_symlink(m, target, p.c_str()); }
	int mknod(Path p) const { return ceph_mknod(m, p.c_str(), S_IFREG | 0644, 0); }
	int rename(Path from, Path to) const { return ceph_rename(m, from.c_str(), to.c_str()); }

private:
	int statx(Path p, unsigned flags) const
	{
		struct ceph_statx stx;
		return ceph_statx(m, p.c_str(), &stx, statx_mask, flags);
	}
};

/* POSIX calls in VELTO_POSIX_DIR (or VELTO_POSIX_SHARED_DIR).  Names are
 * paths, open files descriptors kept for the process run. */
struct PosixFs {
	using Name = std::string;
	using File = int;
	static constexpr const char *own = "";
	static PosixFs get() { return {}; }
	static Tree<PosixFs> &tree();
	static Name name(Path p) { return p; }
	static File file(Path p);

	int mkdir(Path p, mode_t mode) const { return neg_errno(::mkdir(p.c_str(), mode)); }
	int rmdir(Path p) const { return neg_errno(::rmdir(p.c_str())); }
	int open(Path p, int flags) const
	{
		return neg_errno(::open(p.c_str(), flags | O_CLOEXEC, 0644));
	}
	int close(int fd) const { return neg_errno(::close(fd)); }
	int open_close(Path p, int flags) const
	{
		int fd = open(p, flags);
		return fd < 0 ? fd : close(fd);
	}
	int unlink(Path p) const { return neg_errno(::unlink(p.c_str())); }
	ssize_t read(int fd, char *buf, std::size_t n, off_t off) const
	{
		return neg_errno(::pread(fd, buf, n, off));
	}
	ssize_t write(int fd, const char *buf, std::size_t n, off_t off) const
	{
		return neg_errno(::pwrite(fd, buf, n, off));
	}
	int fsync(int fd) const { return neg_errno(::fsync(fd)); }
	int ftruncate(int fd, off_t size) const { return neg_errno(::ftruncate(fd, size)); }
	int stat(Path p) const
	{
		struct stat st;
		return neg_errno(::stat(p.c_str(), &st));
	}
	int lstat(Path p) const
	{
		struct stat st;
		return neg_errno(::lstat(p.c_str(), &st));
	}
	int fstat(int fd) const
	{
		struct stat st;
		return neg_errno(::fstat(fd, &st));
	}
	int read_acl(Path p) const
	{
		char buf[acl_buffer];
		return static_cast<int>(
		    neg_errno(::getxattr(p.c_str(), acl_name, buf, sizeof(buf))));
	}
	int setxattr(Path p, const char *name, const void *v, std::size_t n) const
	{
		return neg_errno(::setxattr(p.c_str(), name, v, n, 0));
	}
	int readlink(Path p, char *buf, std::size_t n) const
	{
		return static_cast<int>(neg_errno(::readlink(p.c_str(), buf, n)));
	}
	int dfs_check(Path p) const { return link_prefix(*this, p); }
	/* Drops the kernel's page cache of the range, so that the next read
	 * of it goes to the FUSE daemon. */
	int drop_cached(int fd, off_t off, std::size_t n) const
	{
		return -::posix_fadvise(fd, off, static_cast<off_t>(n), POSIX_FADV_DONTNEED);
	}
	int list(Path p) const
	{
		DIR *d = ::opendir(p.c_str());
		if (d == nullptr) {
			return -errno;
		}
		while (::readdir(d) != nullptr) {
		}
		return neg_errno(::closedir(d));
	}
	int symlink(const char *target, Path p) const
	{
		return neg_errno(::symlink(target, p.c_str()));
	}
	int mknod(Path p) const { return neg_errno(::mknod(p.c_str(), S_IFREG | 0644, 0)); }
	int rename(Path from, Path to) const
	{
		return neg_errno(::rename(from.c_str(), to.c_str()));
	}
};

/* The shipped module, called through the host's module chain of the
 * share's connection.  Names are file records without a descriptor (the
 * name is their fsp_name), open files records holding one, kept until the
 * connection goes.  It works on the raw side's tree. */
struct ModuleFs {
	using Name = files_struct *;
	using File = files_struct *;
	static constexpr const char *own = "";
	static ModuleFs get();
	static Tree<CephFs> &tree() { return CephFs::tree(); }
	Name name(Path p) const { return velto::make_fsp(c, mem, p.c_str()); }
	static File file(Path p);

	connection_struct *c = nullptr;
	TALLOC_CTX *mem = nullptr;

	int mkdir(Name n, mode_t mode) const
	{
		return neg_errno(vfs_call<&Fns::mkdirat_fn>(c, c->cwd_fsp, n->fsp_name, mode));
	}
	int rmdir(Name n) const { return unlinkat(n, AT_REMOVEDIR); }
	int unlink(Name n) const { return unlinkat(n, 0); }
	/* The open and close of a file through the chain, on a record made
	 * beforehand, so that the figure is the module's calls and not the
	 * making of records. */
	int open_close(Name n, int flags) const
	{
		int fd = vfs_call<&Fns::openat_fn>(c, c->cwd_fsp, n->fsp_name, n, flags, 0644);
		if (fd < 0) {
			return -errno;
		}
		n->fd = fd;
		int r = vfs_call<&Fns::close_fn>(c, n);
		n->fd = -1;
		return neg_errno(r);
	}
	ssize_t read(File f, char *buf, std::size_t n, off_t off) const
	{
		return neg_errno(vfs_call<&Fns::pread_fn>(c, f, buf, n, off));
	}
	ssize_t write(File f, const char *buf, std::size_t n, off_t off) const
	{
		return neg_errno(vfs_call<&Fns::pwrite_fn>(c, f, buf, n, off));
	}
	/* The flush a host makes: the asynchronous request, run to its
	 * result on this thread's event loop. */
	int fsync(File f) const { return neg_errno(velto::run_fsync(f)); }
	int ftruncate(File f, off_t size) const
	{
		return neg_errno(vfs_call<&Fns::ftruncate_fn>(c, f, size));
	}
	int stat(Name n) const { return neg_errno(vfs_call<&Fns::stat_fn>(c, n->fsp_name)); }
	int lstat(Name n) const { return neg_errno(vfs_call<&Fns::lstat_fn>(c, n->fsp_name)); }
	int fstat(File f) const
	{
		SMB_STRUCT_STAT sbuf;
		return neg_errno(vfs_call<&Fns::fstat_fn>(c, f, &sbuf));
	}
	/* The access ACL as a host reads it; one not read whole is a
	 * failure. */
	int read_acl(Name n) const
	{
		SMB_ACL_T acl =
		    vfs_call<&Fns::sys_acl_get_file_fn>(c, n->fsp_name, SMB_ACL_TYPE_ACCESS, mem);
		if (acl == nullptr) {
			return -errno;
		}
		bool whole = acl->count == static_cast<int32_t>(acl_entries);
		talloc_free(acl);
		return whole ? 0 : -EBADMSG;
	}
	int setxattr(Name n, const char *name, const void *v, std::size_t size) const
	{
		return neg_errno(vfs_call<&Fns::setxattr_fn>(c, n->fsp_name, name, v, size, 0));
	}
	/* A failed check answers a status that has no errno value: EIO. */
	int dfs_check(Name n) const
	{
		NTSTATUS st = vfs_call<&Fns::read_dfs_pathat_fn>(c, mem, c->cwd_fsp, n->fsp_name,
								 nullptr, nullptr);
		return NT_STATUS_IS_OK(st) ? 0 : -EIO;
	}
	int list(Name dir) const
	{
		DIR *d = vfs_call<&Fns::fdopendir_fn>(c, dir, nullptr, 0);
		if (d == nullptr) {
			return -errno;
		}
		while (vfs_call<&Fns::readdir_fn>(c, dir, d, nullptr) != nullptr) {
		}
		return neg_errno(vfs_call<&Fns::closedir_fn>(c, d));
	}

private:
	int unlinkat(Name n, int flags) const
	{
		return neg_errno(vfs_call<&Fns::unlinkat_fn>(c, c->cwd_fsp, n->fsp_name, flags));
	}
};

/* ------------------------------------------------------------------ */
/* The trees the benchmarks work on                                    */
/* ------------------------------------------------------------------ */

[[noreturn]] void setup_failed(const std::string &what, int r)
{
	throw std::runtime_error(what + ": " + strerror(-r));
}

/* The files of one side, made on first use and kept for the whole process
 * run (they outlive connections).  Each is checked for or made completely
 * before its path is handed out.  copy names a file of the same kind for a
 * second side on the same client (a side's own). */
template <typename Fs>
class Tree {
public:
	Tree(Fs fs, std::string root) : fs_(fs), root_(std::move(root)) {}

	Fs &fs() { return fs_; }
	std::string path(const std::string &name) const { return root_ + "/" + name; }

	/* A 16 MiB file of data. */
	std::string data(const char *copy = "") { return file(std::string("data") + copy, true); }
	/* A file for sequential writes. */
	std::string seq(const char *copy = "") { return file(std::string("seq") + copy, false); }
	/* A file with a stored access ACL. */
	std::string acl_file()
	{
		return made("aclfile", [this](const std::string &p) {
			make_file(p, false);
			const std::string v = velto::bench::acl_value(acl_entries);
			check("ACL of " + p, fs_.setxattr(p, acl_name, v.data(), v.size()));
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
			check("link " + p, fs_.symlink(dfs_target, p));
		});
	}
	/* A directory of n empty files; filled under a temporary name and
	 * renamed when complete. */
	std::string listing(std::int64_t n)
	{
		return made("dir." + std::to_string(n), [this, n](const std::string &p) {
			const std::string tmp = p + ".tmp";
			check("directory " + tmp, fs_.mkdir(tmp, 0777));
			for (std::int64_t i = 0; i < n; i++) {
				const std::string entry = tmp + "/f" + std::to_string(i);
				check("entry " + entry, fs_.mknod(entry));
			}
			check("rename to " + p, fs_.rename(tmp, p));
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
				int r = fs_.mkdir(root_, 0777);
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
		int fd = fs_.open(p, O_CREAT | O_TRUNC | O_WRONLY);
		check("file " + p, fd);
		if (fill) {
			const std::vector<char> block(big_io, 'x');
			for (off_t off = 0; off < data_size; off += static_cast<off_t>(big_io)) {
				ssize_t w = fs_.write(fd, block.data(), block.size(), off);
				if (w != static_cast<ssize_t>(block.size())) {
					fs_.close(fd);
					setup_failed("writing " + p,
						     w < 0 ? static_cast<int>(w) : -EIO);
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

Tree<CephFs> &CephFs::tree()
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
Tree<PosixFs> &PosixFs::tree()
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
		CephFs::tree().fs().m = mount();
	}
	~Share()
	{
		for (const auto &[path, f] : open_) {
			velto::close_file(f);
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

	/* A file record of path open through the chain for reading and
	 * writing, one per path, kept until the connection goes. */
	files_struct *open_fsp(const std::string &path)
	{
		files_struct *&f = open_[path];
		if (f == nullptr) {
			f = velto::open_file(conn(), mem_, path.c_str(), O_RDWR, 0);
			if (f == nullptr) {
				open_.erase(path);
				setup_failed("opening " + path, -errno);
			}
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
	std::map<std::string, files_struct *> open_;
};

ModuleFs ModuleFs::get()
{
	Share &s = Share::get();
	return {s.conn(), s.mem()};
}

files_struct *ModuleFs::file(Path p)
{
	return Share::get().open_fsp(p);
}

CephFs CephFs::get()
{
	return {Share::get().mount()};
}

/* The descriptor of the module's record of p: on the module's own files,
 * the module's very descriptor. */
int CephFs::file(Path p)
{
	return Share::get().open_fsp(p)->fd;
}

/* A descriptor open for reading and writing, one per path, kept for the
 * process run. */
int PosixFs::file(Path p)
{
	static std::map<std::string, int> open;
	int &fd = open.try_emplace(p, -1).first->second;
	if (fd < 0) {
		fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
		if (fd < 0) {
			setup_failed("opening " + p, -errno);
		}
	}
	return fd;
}

/* ------------------------------------------------------------------ */
/* Running an operation                                                */
/* ------------------------------------------------------------------ */

/* An operation answers nullptr on success, else the text of its error. */
const char *failure(int64_t r)
{
	return r < 0 ? strerror(static_cast<int>(-r)) : nullptr;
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
 * alternating rounds (alternating.h), so that both see the same state of
 * the client and the cluster; every side's state is settled before each
 * round.  Counters: the mean time per operation of each side (module_ns,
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
	const auto rounds = velto::bench::alternate_rounds(
	    state, per_round, "other_ns", [&](bool module_first, velto::bench::Round *t) {
		    const char *e = settled(ms);
		    if (e == nullptr) {
			    e = settled(os);
		    }
		    if (e == nullptr) {
			    e = module_first ? timed(m, per_round, &t->module)
					     : timed(o, per_round, &t->other);
		    }
		    if (e == nullptr) {
			    e = module_first ? timed(o, per_round, &t->other)
					     : timed(m, per_round, &t->module);
		    }
		    if (e != nullptr) {
			    state.SkipWithError(e);
		    }
		    return e == nullptr;
	    });
	if (rounds.empty()) {
		return;
	}
	state.counters["ratio"] =
	    velto::bench::median_over(rounds, [](const velto::bench::Round &r) {
		    return r.other / r.module;
	    });
	state.counters["per_round"] = per_round;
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

/* The preparation of body on side Fs. */
template <typename Fs, typename Body>
Prepare on(Body body)
{
	return [body] { return Side(body(Fs::get())); };
}

/* An operation of one body for the three sides: body(side) prepares,
 * untimed, what the operation needs from the side's tree (it may throw)
 * and answers the timed operation (and what settles its state). */
template <typename Body>
Operation row(std::string name, Body body)
{
	return {std::move(name), on<ModuleFs>(body), on<CephFs>(body), on<PosixFs>(body)};
}

/* What an operation of one step works on: the name of a file, or a
 * descriptor of it open for reading and writing. */
enum class Target { name, file };

/* An operation of one step, call(side, target), on a target made
 * beforehand from the path pick(tree) of the side's tree (call takes it by
 * reference: a copy of a path in the timed part would cost an
 * allocation). */
template <Target target, typename Pick, typename Call>
Operation step(std::string name, Pick pick, Call call)
{
	return row(std::move(name), [pick, call](auto s) -> Side {
		const std::string p = pick(s.tree());
		auto t = [&] {
			if constexpr (target == Target::name) {
				return s.name(p);
			} else {
				return s.file(p);
			}
		}();
		return [s, t, call]() mutable { return failure(call(s, t)); };
	});
}

std::vector<Operation> operations()
{
	auto data = [](auto &tree) { return tree.data(); };
	std::vector<Operation> ops = {
	    step<Target::name>("stat", data,
			       [](const auto &s, const auto &n) { return s.stat(n); }),
	    step<Target::name>("lstat", data,
			       [](const auto &s, const auto &n) { return s.lstat(n); }),
	    step<Target::file>("fstat", data,
			       [](const auto &s, const auto &f) { return s.fstat(f); }),
	    step<Target::name>("open_close", data,
			       [](const auto &s, const auto &n) {
				       return s.open_close(n, O_RDONLY);
			       }),
	    step<Target::name>(
		"create_unlink", [](auto &tree) { return tree.fresh(); },
		[](const auto &s, const auto &n) {
			int r = s.open_close(n, O_CREAT | O_EXCL | O_WRONLY);
			return r < 0 ? r : s.unlink(n);
		}),
	    /* The size set alternately to 1 MiB and back to 0: half the calls
	     * grow the file, half shrink it. */
	    step<Target::file>(
		"ftruncate", [](auto &tree) { return tree.sized(); },
		[grow = true](const auto &s, const auto &f) mutable {
			off_t size = grow ? 1 << 20 : 0;
			grow = !grow;
			return s.ftruncate(f, size);
		}),
	    step<Target::name>(
		"mkdir_rmdir", [](auto &tree) { return tree.fresh_dir(); },
		[](const auto &s, const auto &n) {
			int r = s.mkdir(n, 0755);
			return r < 0 ? r : s.rmdir(n);
		}),
	};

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
		Operation op = row(name, [=](auto s) -> Side {
			using Fs = decltype(s);
			const char *own = shared ? "" : Fs::own;
			auto f = s.file(sync ? s.tree().seq(own) : s.tree().data(own));
			auto buf = std::make_shared<std::vector<char>>(n, 'w');
			Op settle = nullptr;
			if (flush) {
				settle = [s, f] { return failure(s.fsync(f)); };
			}
			return {[=, offs = Offsets{}]() mutable -> const char * {
					off_t off = offs.next();
					if constexpr (std::is_same_v<Fs, PosixFs>) {
						if (int r = cold ? s.drop_cached(f, off, n) : 0;
						    r < 0) {
							return failure(r);
						}
					}
					ssize_t r = write ? s.write(f, buf->data(), n, off)
							  : s.read(f, buf->data(), n, off);
					if (r < 0) {
						return failure(r);
					}
					if (int e = sync ? s.fsync(f) : 0; e < 0) {
						return failure(e);
					}
					return short_count(r, n);
				},
				settle};
		});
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

	ops.push_back(step<Target::name>(
	    "acl_read", [](auto &tree) { return tree.acl_file(); },
	    [](const auto &s, const auto &n) { return s.read_acl(n); }));
	ops.push_back(step<Target::name>("setxattr", data, [](const auto &s, const auto &n) {
		return s.setxattr(n, xattr_name, xattr_value, sizeof(xattr_value) - 1);
	}));
	/* Is this name a DFS link?  Only the prefix is read. */
	ops.push_back(step<Target::name>(
	    "dfs_check", [](auto &tree) { return tree.dfs_link(); },
	    [](const auto &s, const auto &n) { return s.dfs_check(n); }));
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
	return step<Target::name>(
	    "readdir", [n](auto &tree) { return tree.listing(n); },
	    [](const auto &s, const auto &d) { return s.list(d); });
}

/* ------------------------------------------------------------------ */
/* Names kept inside their share                                       */
/* ------------------------------------------------------------------ */

/* The share "confined", whose path is the tree's directory. */
const char *const confined_share = "confined";

/* The cost of keeping names inside their share, on the stat path: stat
 * through the share "confined", where the host resolves every name through
 * the chain (one lstat per component below the share's path), against
 * stat through the share at the mount's root, where nothing lies outside
 * and nothing is looked up.  depth: directories between the share's path
 * and the file.  module_ns: the confined share; other_ns: the root's. */
void stat_confined(benchmark::State &state, int depth)
{
	ModuleFs root = ModuleFs::get();
	std::string dir = root.tree().path("deep");
	for (int i = 0; i < depth; i++) {
		dir += "/" + std::to_string(i);
	}
	std::string file = dir + "/file";
	ceph_mount_info *m = CephFs::get().m;
	int fd = ceph_mkdirs(m, dir.c_str(), 0755);
	if (fd == 0 || fd == -EEXIST) {
		fd = ceph_open(m, file.c_str(), O_CREAT | O_WRONLY, 0644);
	}
	if (fd < 0) {
		state.SkipWithError(("making " + file + ": " + strerror(-fd)).c_str());
		return;
	}
	ceph_close(m, fd);
	std::string error;
	connection_struct *confined = velto::connect_share(root.mem, confined_share, &error);
	if (confined == nullptr) {
		state.SkipWithError(error.c_str());
		return;
	}
	auto stat_on = [file](ModuleFs s) {
		return [file, s] {
			return Side([s, n = s.name(file)] { return failure(s.stat(n)); });
		};
	};
	alternate(state, stat_on(ModuleFs{confined, root.mem}), stat_on(root));
	velto::disconnect_share(confined);
}

/* ------------------------------------------------------------------ */
/* Connections                                                         */
/* ------------------------------------------------------------------ */

/* Connects the share, the connect timed as the iteration's time; nullptr
 * when it failed (the benchmark is skipped with the error). */
connection_struct *timed_connect(benchmark::State &state, TALLOC_CTX *mem)
{
	std::string error;
	auto start = std::chrono::steady_clock::now();
	connection_struct *c = velto::connect_share(mem, "share", &error);
	auto end = std::chrono::steady_clock::now();
	if (c == nullptr) {
		state.SkipWithError(error.c_str());
	} else {
		state.SetIterationTime(seconds_of(end - start));
	}
	return c;
}

/* The connect that mounts: every iteration connects the share in a
 * process without a mount and disconnects (unmounts) again, untimed. */
void connect_first(benchmark::State &state)
{
	Share::close();
	TALLOC_CTX *mem = talloc_new(nullptr);
	for (auto _ : state) {
		connection_struct *c = timed_connect(state, mem);
		if (c == nullptr) {
			break;
		}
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
		connection_struct *c = timed_connect(state, mem);
		if (c == nullptr) {
			break;
		}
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
	for (int depth : {0, 4}) {
		benchmark::RegisterBenchmark(
		    ("stat_confined/alternating/" + std::to_string(depth)).c_str(),
		    [depth](benchmark::State &state) { stat_confined(state, depth); })
		    ->UseRealTime()
		    ->MinTime(alternating_time());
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
	const velto::test::ClusterInfo *c = velto::test::cluster();
	const std::string config =
	    velto::test::cluster_config() +
	    velto::test::cluster_share(confined_share, c->conf, c->client, "/" + run_tag());
	if (!velto::load_config_text(config, "benchmark configuration", &error)) {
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
