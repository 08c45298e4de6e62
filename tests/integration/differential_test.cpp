// Differential testing against the kernel's own file system: a seeded random
// sequence of operations is applied through the module (the shipped ceph.so
// loaded by the host layer, on the real cluster) and through POSIX calls to a
// local temporary directory.  After every step the two results (value and
// errno, and what the operation read) must agree, and at the end the two
// trees must be equal: names, types, modes, sizes, contents, link texts,
// hard-link groups and user attributes.  Differences that CephFS has by
// design are listed in one table below; any other difference fails the run
// with the seed and the shortest prefix of operations that shows it.
//
// Environment: VELTO_DIFF_SEEDS (number of seeds, default 20),
// VELTO_DIFF_FIRST_SEED (default 1), VELTO_DIFF_STEPS (operations per seed,
// default 150), VELTO_DIFF_TRACE=1 (print each step before it is made).
// tests/integration/differential_long.sh runs many seeds.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

using velto::test::CephTest;
using velto::test::make_fname;
using velto::vfs_call;

/* ------------------------------------------------------------------ */
/* Operations                                                          */
/* ------------------------------------------------------------------ */

enum class Kind {
	create,
	write,
	read,
	truncate,
	fallocate,
	rename,
	link,
	symlink,
	mkdir,
	rmdir,
	unlink,
	chmod,
	utimes,
	setxattr,
	removexattr,
	readdir,
	lstat,
	readlink,
};

const char *kind_name(Kind k)
{
	static const char *const names[] = {
	    "create", "write",    "read",        "truncate", "fallocate", "rename",
	    "link",   "symlink",  "mkdir",       "rmdir",    "unlink",    "chmod",
	    "utimes", "setxattr", "removexattr", "readdir",  "lstat",     "readlink",
	};
	return names[static_cast<int>(k)];
}

// One step.  a and b are paths relative to the tree's root (b: the second
// name, or the link text of a symlink); x, y, flags and mode as the kind
// needs them.
struct Op {
	Kind kind;
	std::string a;
	std::string b{};
	int64_t x = 0;
	int64_t y = 0;
	int flags = 0;
	mode_t mode = 0;
};

std::string describe(const Op &op)
{
	std::ostringstream s;
	s << kind_name(op.kind) << ' ' << op.a;
	if (!op.b.empty()) {
		s << ' ' << op.b;
	}
	switch (op.kind) {
	case Kind::create:
		s << " flags=0x" << std::hex << op.flags << " mode=0" << std::oct << op.mode;
		break;
	case Kind::write:
		s << " offset=" << op.x << " length=" << op.y << " data-seed=" << op.flags;
		break;
	case Kind::read:
		s << " offset=" << op.x << " length=" << op.y;
		break;
	case Kind::fallocate:
		s << " mode=" << op.flags << " offset=" << op.x << " length=" << op.y;
		break;
	case Kind::truncate:
		s << " length=" << op.x;
		break;
	case Kind::mkdir:
	case Kind::chmod:
		s << " mode=0" << std::oct << op.mode;
		break;
	case Kind::utimes:
		s << " atime=" << op.x << " mtime=" << op.y;
		break;
	case Kind::setxattr:
		s << " value-length=" << op.x << " flags=" << op.flags;
		break;
	default:
		break;
	}
	return s.str();
}

// What an operation gave: its result, errno when it failed, and what it
// read (data, names, attributes) as text.
struct Outcome {
	long result = 0;
	int err = 0;
	std::string detail;

	bool operator==(const Outcome &o) const
	{
		return result == o.result && err == o.err && detail == o.detail;
	}
	std::string str() const
	{
		std::string s = std::to_string(result);
		if (result < 0) {
			s += std::string(" (") + strerrorname_np(err) + ")";
		}
		if (!detail.empty()) {
			s += " [" + detail + "]";
		}
		return s;
	}
};

Outcome failed(int err)
{
	return Outcome{-1, err, {}};
}

Outcome done(long result, std::string detail = {})
{
	return Outcome{result, 0, std::move(detail)};
}

// The bytes a write puts down: a function of its offset and a seed, so
// that both trees get the same data.
std::string payload(int64_t seed, size_t length)
{
	std::mt19937_64 gen(static_cast<uint64_t>(seed));
	std::string s(length, '\0');
	for (char &c : s) {
		c = static_cast<char>(gen());
	}
	return s;
}

std::string stat_text(mode_t mode, off_t size, nlink_t nlink)
{
	std::ostringstream s;
	s << "type=0" << std::oct << (mode & S_IFMT) << " perm=0" << (mode & 07777) << std::dec;
	// A directory's size and link count are the file system's own.
	if (!S_ISDIR(mode)) {
		s << " size=" << size << " nlink=" << nlink;
	}
	return s.str();
}

/* ------------------------------------------------------------------ */
/* The two file systems                                                */
/* ------------------------------------------------------------------ */

// Attributes compared are the user namespace's; both file systems may keep
// others of their own.
constexpr const char *xattr_prefix = "user.";

// A tree: per name a description, plus one entry per hard-link group.
using Tree = std::map<std::string, std::string>;

class Fs {
public:
	virtual ~Fs() = default;
	virtual Outcome apply(const Op &op) = 0;
	// The whole tree, walked from the root.
	Tree snapshot()
	{
		Tree tree;
		std::map<uint64_t, std::vector<std::string>> inodes;
		walk("", &tree, &inodes);
		for (auto &[ino, names] : inodes) {
			if (names.size() > 1) {
				std::sort(names.begin(), names.end());
				std::string group;
				for (const std::string &n : names) {
					group += n + " ";
				}
				tree["hard links of " + names[0]] = group;
			}
		}
		return tree;
	}

protected:
	struct Entry {
		mode_t mode;
		off_t size;
		nlink_t nlink;
		uint64_t ino;
	};
	virtual bool entry(const std::string &rel, Entry *e) = 0;
	virtual std::vector<std::string> names(const std::string &rel) = 0;
	virtual std::string content(const std::string &rel) = 0;
	virtual std::string link_text(const std::string &rel) = 0;
	virtual std::string xattrs(const std::string &rel) = 0;

private:
	void walk(const std::string &dir, Tree *tree,
		  std::map<uint64_t, std::vector<std::string>> *inodes)
	{
		for (const std::string &n : names(dir)) {
			std::string rel = dir.empty() ? n : dir + "/" + n;
			Entry e{};
			if (!entry(rel, &e)) {
				(*tree)[rel] = "vanished";
				continue;
			}
			std::string d = stat_text(e.mode, e.size, e.nlink);
			if (S_ISREG(e.mode)) {
				d += " content=" +
				     std::to_string(std::hash<std::string>{}(content(rel)));
				(*inodes)[e.ino].push_back(rel);
			} else if (S_ISLNK(e.mode)) {
				d += " link=" + link_text(rel);
			}
			if (S_ISREG(e.mode) || S_ISDIR(e.mode)) {
				d += " xattrs=" + xattrs(rel);
			}
			(*tree)[rel] = d;
			if (S_ISDIR(e.mode)) {
				walk(rel, tree, inodes);
			}
		}
	}
};

// "name=value-hash ..." of the user attributes, sorted; list holds names
// separated by NULs.
std::string xattr_text(const std::string &list, const std::function<std::string(const char *)> &get)
{
	std::vector<std::string> items;
	for (size_t i = 0; i < list.size(); i += strlen(list.c_str() + i) + 1) {
		const char *n = list.c_str() + i;
		if (strncmp(n, xattr_prefix, strlen(xattr_prefix)) == 0) {
			items.push_back(std::string(n) + "=" + get(n));
		}
	}
	std::sort(items.begin(), items.end());
	std::string s;
	for (const std::string &i : items) {
		s += i + " ";
	}
	return s;
}

// POSIX calls on a local temporary directory.
class LocalFs : public Fs {
public:
	explicit LocalFs(std::string root) : root_(std::move(root)) {}
	const std::string &root() const { return root_; }

	Outcome apply(const Op &op) override
	{
		std::string a = at(op.a);
		std::string b = at(op.b);
		switch (op.kind) {
		case Kind::create:
			return with_open(op.a, op.flags, op.mode, [](int) { return done(0); });
		case Kind::write:
			return with_open(op.a, O_WRONLY, 0, [&](int fd) {
				std::string data = payload(op.flags, static_cast<size_t>(op.y));
				return check(pwrite(fd, data.data(), data.size(), op.x));
			});
		case Kind::read:
			return with_open(op.a, O_RDONLY, 0, [&](int fd) {
				std::string buf(static_cast<size_t>(op.y), '\0');
				ssize_t n = pread(fd, buf.data(), buf.size(), op.x);
				return n < 0 ? failed(errno)
					     : done(n, std::to_string(std::hash<std::string>{}(
							   buf.substr(0, static_cast<size_t>(n)))));
			});
		case Kind::truncate:
			return with_open(op.a, O_WRONLY, 0,
					 [&](int fd) { return check(ftruncate(fd, op.x)); });
		case Kind::fallocate:
			return with_open(op.a, O_WRONLY, 0, [&](int fd) {
				return check(fallocate(fd, op.flags, op.x, op.y));
			});
		case Kind::rename:
			return check(rename(a.c_str(), b.c_str()));
		case Kind::link:
			return check(::link(a.c_str(), b.c_str()));
		case Kind::symlink:
			return check(::symlink(op.b.c_str(), a.c_str()));
		case Kind::mkdir:
			return check(::mkdir(a.c_str(), op.mode));
		case Kind::rmdir:
			return check(::rmdir(a.c_str()));
		case Kind::unlink:
			return check(::unlink(a.c_str()));
		case Kind::chmod:
			return check(::chmod(a.c_str(), op.mode));
		case Kind::utimes: {
			timespec ts[2] = {{op.x, 0}, {op.y, 0}};
			return check(utimensat(AT_FDCWD, a.c_str(), ts, 0));
		}
		case Kind::setxattr: {
			std::string v = payload(op.x, static_cast<size_t>(op.x));
			return check(
			    ::setxattr(a.c_str(), op.b.c_str(), v.data(), v.size(), op.flags));
		}
		case Kind::removexattr:
			return check(::removexattr(a.c_str(), op.b.c_str()));
		case Kind::readdir: {
			std::vector<std::string> list;
			if (!read_names(op.a, &list)) {
				return failed(errno);
			}
			return done(0, join(list));
		}
		case Kind::lstat: {
			struct stat st;
			if (::lstat(a.c_str(), &st) != 0) {
				return failed(errno);
			}
			return done(0, stat_text(st.st_mode, st.st_size, st.st_nlink));
		}
		case Kind::readlink: {
			char buf[256];
			ssize_t n = ::readlink(a.c_str(), buf, sizeof(buf));
			return n < 0 ? failed(errno)
				     : done(n, std::string(buf, static_cast<size_t>(n)));
		}
		}
		return failed(EINVAL);
	}

protected:
	bool entry(const std::string &rel, Entry *e) override
	{
		struct stat st;
		if (::lstat(at(rel).c_str(), &st) != 0) {
			return false;
		}
		*e = Entry{st.st_mode, st.st_size, st.st_nlink, st.st_ino};
		return true;
	}
	std::vector<std::string> names(const std::string &rel) override
	{
		std::vector<std::string> list;
		read_names(rel, &list);
		return list;
	}
	std::string content(const std::string &rel) override
	{
		std::string data;
		with_open(rel, O_RDONLY, 0, [&](int fd) {
			char buf[65536];
			ssize_t n;
			while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
				data.append(buf, static_cast<size_t>(n));
			}
			return done(0);
		});
		return data;
	}
	std::string link_text(const std::string &rel) override
	{
		return apply(Op{Kind::readlink, rel}).detail;
	}
	std::string xattrs(const std::string &rel) override
	{
		std::string p = at(rel);
		std::string list(65536, '\0');
		ssize_t n = ::listxattr(p.c_str(), list.data(), list.size());
		list.resize(n < 0 ? 0 : static_cast<size_t>(n));
		return xattr_text(list, [&](const char *name) {
			std::string v(65536, '\0');
			ssize_t m = ::getxattr(p.c_str(), name, v.data(), v.size());
			return std::to_string(std::hash<std::string>{}(v.substr(0, m < 0 ? 0 : m)));
		});
	}

private:
	std::string at(const std::string &rel) const
	{
		return rel.empty() ? root_ : root_ + "/" + rel;
	}

	static Outcome check(long r) { return r < 0 ? failed(errno) : done(r); }
	static std::string join(std::vector<std::string> list)
	{
		std::sort(list.begin(), list.end());
		std::string s;
		for (const std::string &n : list) {
			s += n + " ";
		}
		return s;
	}

	template <typename Fn>
	Outcome with_open(const std::string &rel, int flags, mode_t mode, Fn fn)
	{
		int fd = open(at(rel).c_str(), flags, mode);
		if (fd < 0) {
			return failed(errno);
		}
		Outcome o = fn(fd);
		if (close(fd) != 0 && o.result >= 0) {
			return failed(errno);
		}
		return o;
	}

	bool read_names(const std::string &rel, std::vector<std::string> *list)
	{
		DIR *d = opendir(at(rel).c_str());
		if (d == nullptr) {
			return false;
		}
		while (struct dirent *de = ::readdir(d)) {
			if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
				list->push_back(de->d_name);
			}
		}
		closedir(d);
		return true;
	}

	std::string root_;
};

// The same operations through the module's table, as the server calls it.
class ModuleFs : public Fs {
public:
	ModuleFs(connection_struct *conn, std::string root) : conn_(conn), root_(std::move(root)) {}
	~ModuleFs() override { talloc_free(mem_); }

	Outcome apply(const Op &op) override
	{
		TALLOC_CTX *frame = talloc_new(mem_);
		Outcome o = apply_on(frame, op);
		talloc_free(frame);
		return o;
	}

	// Removes the tree through the module.
	void remove_all(const std::string &rel = "")
	{
		for (const std::string &n : names(rel)) {
			std::string child = rel.empty() ? n : rel + "/" + n;
			Entry e{};
			if (entry(child, &e) && S_ISDIR(e.mode)) {
				remove_all(child);
			} else {
				apply(Op{Kind::unlink, child});
			}
		}
		apply(Op{Kind::rmdir, rel});
	}

protected:
	bool entry(const std::string &rel, Entry *e) override
	{
		smb_filename *name = fname(mem_, rel);
		bool ok = vfs_call<&vfs_fn_pointers::lstat_fn>(conn_, name) == 0;
		if (ok) {
			*e = Entry{name->st.st_ex_mode, name->st.st_ex_size,
				   static_cast<nlink_t>(name->st.st_ex_nlink), name->st.st_ex_ino};
		}
		talloc_free(name);
		return ok;
	}
	std::vector<std::string> names(const std::string &rel) override
	{
		std::vector<std::string> list;
		read_names(mem_, rel, &list);
		return list;
	}
	std::string content(const std::string &rel) override
	{
		std::string data;
		TALLOC_CTX *frame = talloc_new(mem_);
		with_open(frame, rel, O_RDONLY, 0, [&](files_struct *fsp) {
			char buf[65536];
			ssize_t n;
			while ((n = vfs_call<&vfs_fn_pointers::pread_fn>(
				    conn_, fsp, buf, sizeof(buf),
				    static_cast<off_t>(data.size()))) > 0) {
				data.append(buf, static_cast<size_t>(n));
			}
			return done(0);
		});
		talloc_free(frame);
		return data;
	}
	std::string link_text(const std::string &rel) override
	{
		return apply(Op{Kind::readlink, rel}).detail;
	}
	std::string xattrs(const std::string &rel) override
	{
		smb_filename *name = fname(mem_, rel);
		std::string list(65536, '\0');
		ssize_t n =
		    vfs_call<&vfs_fn_pointers::listxattr_fn>(conn_, name, list.data(), list.size());
		list.resize(n < 0 ? 0 : static_cast<size_t>(n));
		std::string text = xattr_text(list, [&](const char *xname) {
			std::string v(65536, '\0');
			ssize_t m = vfs_call<&vfs_fn_pointers::getxattr_fn>(conn_, name, xname,
									    v.data(), v.size());
			return std::to_string(std::hash<std::string>{}(v.substr(0, m < 0 ? 0 : m)));
		});
		talloc_free(name);
		return text;
	}

private:
	files_struct *cwd() const { return conn_->cwd_fsp; }
	std::string at(const std::string &rel) const
	{
		return rel.empty() ? root_ : root_ + "/" + rel;
	}
	smb_filename *fname(TALLOC_CTX *ctx, const std::string &rel) const
	{
		return make_fname(ctx, at(rel).c_str());
	}
	static Outcome check(long r) { return r < 0 ? failed(errno) : done(r); }

	Outcome apply_on(TALLOC_CTX *ctx, const Op &op)
	{
		smb_filename *a = fname(ctx, op.a);
		smb_filename *b = fname(ctx, op.b);
		switch (op.kind) {
		case Kind::create:
			return with_open(ctx, op.a, op.flags, op.mode,
					 [](files_struct *) { return done(0); });
		case Kind::write:
			return with_open(ctx, op.a, O_WRONLY, 0, [&](files_struct *fsp) {
				std::string data = payload(op.flags, static_cast<size_t>(op.y));
				return check(
				    vfs_call<&vfs_fn_pointers::pwrite_fn>(conn_, fsp, data.data(),
									  data.size(), op.x));
			});
		case Kind::read:
			return with_open(ctx, op.a, O_RDONLY, 0, [&](files_struct *fsp) {
				std::string buf(static_cast<size_t>(op.y), '\0');
				ssize_t n =
				    vfs_call<&vfs_fn_pointers::pread_fn>(conn_, fsp, buf.data(),
									 buf.size(), op.x);
				return n < 0 ? failed(errno)
					     : done(n, std::to_string(std::hash<std::string>{}(
							   buf.substr(0, static_cast<size_t>(n)))));
			});
		case Kind::truncate:
			return with_open(ctx, op.a, O_WRONLY, 0, [&](files_struct *fsp) {
				return check(
				    vfs_call<&vfs_fn_pointers::ftruncate_fn>(conn_, fsp, op.x));
			});
		case Kind::fallocate:
			return with_open(ctx, op.a, O_WRONLY, 0, [&](files_struct *fsp) {
				return check(vfs_call<&vfs_fn_pointers::fallocate_fn>(
				    conn_, fsp, static_cast<uint32_t>(op.flags), op.x, op.y));
			});
		case Kind::rename:
			return check(
			    vfs_call<&vfs_fn_pointers::renameat_fn>(conn_, cwd(), a, cwd(), b));
		case Kind::link:
			return check(
			    vfs_call<&vfs_fn_pointers::linkat_fn>(conn_, cwd(), a, cwd(), b, 0));
		case Kind::symlink: {
			smb_filename *text = make_fname(ctx, op.b.c_str());
			return check(
			    vfs_call<&vfs_fn_pointers::symlinkat_fn>(conn_, text, cwd(), a));
		}
		case Kind::mkdir:
			return check(
			    vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn_, cwd(), a, op.mode));
		case Kind::rmdir:
			return check(
			    vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn_, cwd(), a, AT_REMOVEDIR));
		case Kind::unlink:
			return check(vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn_, cwd(), a, 0));
		case Kind::chmod:
			return check(vfs_call<&vfs_fn_pointers::chmod_fn>(conn_, a, op.mode));
		case Kind::utimes: {
			smb_file_time ft{};
			ft.atime = {op.x, 0};
			ft.mtime = {op.y, 0};
			ft.ctime = make_omit_timespec();
			ft.create_time = make_omit_timespec();
			return check(vfs_call<&vfs_fn_pointers::ntimes_fn>(conn_, a, &ft));
		}
		case Kind::setxattr: {
			std::string v = payload(op.x, static_cast<size_t>(op.x));
			return check(vfs_call<&vfs_fn_pointers::setxattr_fn>(conn_, a, op.b.c_str(),
									     v.data(), v.size(),
									     op.flags));
		}
		case Kind::removexattr:
			return check(
			    vfs_call<&vfs_fn_pointers::removexattr_fn>(conn_, a, op.b.c_str()));
		case Kind::readdir: {
			std::vector<std::string> list;
			if (!read_names(ctx, op.a, &list)) {
				return failed(errno);
			}
			std::sort(list.begin(), list.end());
			std::string s;
			for (const std::string &n : list) {
				s += n + " ";
			}
			return done(0, s);
		}
		case Kind::lstat:
			if (vfs_call<&vfs_fn_pointers::lstat_fn>(conn_, a) != 0) {
				return failed(errno);
			}
			return done(0, stat_text(a->st.st_ex_mode, a->st.st_ex_size,
						 static_cast<nlink_t>(a->st.st_ex_nlink)));
		case Kind::readlink: {
			char buf[256];
			int n = vfs_call<&vfs_fn_pointers::readlinkat_fn>(conn_, cwd(), a, buf,
									  sizeof(buf));
			return n < 0 ? failed(errno)
				     : done(n, std::string(buf, static_cast<size_t>(n)));
		}
		}
		return failed(EINVAL);
	}

	template <typename Fn>
	Outcome with_open(TALLOC_CTX *ctx, const std::string &rel, int flags, mode_t mode, Fn fn)
	{
		files_struct *fsp = velto::open_file(conn_, ctx, at(rel).c_str(), flags, mode);
		if (fsp == nullptr) {
			return failed(errno);
		}
		Outcome o = fn(fsp);
		if (velto::close_file(fsp) != 0 && o.result >= 0) {
			return failed(errno);
		}
		return o;
	}

	bool read_names(TALLOC_CTX *ctx, const std::string &rel, std::vector<std::string> *list)
	{
		files_struct *fsp = velto::make_fsp(conn_, ctx, at(rel).c_str());
		DIR *d = vfs_call<&vfs_fn_pointers::fdopendir_fn>(conn_, fsp, nullptr, 0);
		if (d == nullptr) {
			return false;
		}
		while (struct dirent *de =
			   vfs_call<&vfs_fn_pointers::readdir_fn>(conn_, fsp, d, nullptr)) {
			if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
				list->push_back(de->d_name);
			}
		}
		vfs_call<&vfs_fn_pointers::closedir_fn>(conn_, d);
		return true;
	}

	connection_struct *conn_;
	std::string root_;
	TALLOC_CTX *mem_ = talloc_new(nullptr);
};

/* ------------------------------------------------------------------ */
/* Differences CephFS has                                              */
/* ------------------------------------------------------------------ */

// What the table below may say about a step.
struct KnownDifference {
	// The operation it is about; none: every operation.
	std::optional<Kind> kind;
	// Outcomes that differ only in this errno pair (both calls failing,
	// so that the trees stay alike) count as agreeing.
	int linux_errno;
	int cephfs_errno;
	// Or: a step for which this holds (asked of the local tree before the
	// step) is made on neither side.
	bool (*avoid)(const Op &op, const std::string &local_root);
	const char *why;
};

bool local_name_missing(const Op &op, const std::string &local_root)
{
	struct stat st;
	return ::lstat((local_root + "/" + op.a).c_str(), &st) != 0;
}

// Whether a name of the step (both names of a rename or link) lies under
// something that is not a directory, directly or through symbolic links.
bool name_under_a_file(const Op &op, const std::string &local_root)
{
	/* The kernel tells: a path whose walk (links included) meets a
	 * non-directory where it needs a directory gives ENOTDIR. */
	auto under_file = [&](const std::string &name) {
		struct stat st;
		return ::stat((local_root + "/" + name).c_str(), &st) != 0 && errno == ENOTDIR;
	};
	bool two_names = op.kind == Kind::link || op.kind == Kind::rename;
	return under_file(op.a) || (two_names && under_file(op.b));
}

bool local_name_is_link(const Op &op, const std::string &local_root)
{
	struct stat st;
	return ::lstat((local_root + "/" + op.a).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool onto_an_ancestor(const Op &op, const std::string &)
{
	return op.a.compare(0, op.b.size() + 1, op.b + "/") == 0;
}

bool over_a_linked_file(const Op &op, const std::string &local_root)
{
	struct stat st;
	return ::lstat((local_root + "/" + op.b).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
	       st.st_nlink > 1;
}

const KnownDifference known_differences[] = {
    // CephFS and Linux check the target of a rename in different orders
    // (its emptiness against the types of the two names), so a rename over
    // a non-empty directory that both refuse can get either answer.
    {Kind::rename, EISDIR, ENOTEMPTY, nullptr, "a file renamed over a non-empty directory"},
    {Kind::rename, ENOTEMPTY, EISDIR, nullptr, "a rename over a non-empty directory"},
    // CephFS refuses to link a directory before it looks at the new name;
    // Linux finds the new name taken first.
    {Kind::link, EEXIST, EPERM, nullptr, "a directory linked onto an existing name"},
    // Not by design but a client defect, found by this tester: after a
    // rename whose source is missing (-ENOENT) and a mkdir or rmdir that
    // fails (-EEXIST, -ENOTDIR) in the same directory, in either order,
    // libcephfs (16.2) never returns from a lookup of the rename's
    // destination.  Raw libcephfs calls show it alike, so renames of
    // missing names are left out.
    {Kind::rename, 0, 0, local_name_missing, "rename of a missing name (libcephfs hang)"},
    // Another client defect: once a step named a path under a file
    // (ceph_mkdir or ceph_unlink of "file/x"), the directory holding the
    // file cannot be removed when empty (-ENOTEMPTY) and ceph_unmount never
    // returns.  Such steps are left out.  (Their errors differ, too: the
    // path walk checks search permission before the type, so a file
    // without execute bits gives EACCES where Linux says ENOTDIR.)
    {std::nullopt, 0, 0, name_under_a_file, "a path under a file (libcephfs hang)"},
    // A rename of a name over the directory that holds it (d/a over d)
    // hangs in libcephfs too after earlier failed steps in the same tree
    // (seen in long runs; alone it is refused as on Linux).
    {Kind::rename, 0, 0, onto_an_ancestor, "a rename onto its own directory (libcephfs hang)"},
    // After a rename over one name of a hard-linked file and a creation
    // that fails with -EEXIST on another of its names (ceph_symlink or
    // ceph_mkdir), ceph_open of that name gives -ENOENT although
    // ceph_statx finds it: the name is lost to the client.  Renames over
    // files and symbolic links with more than one name are left out.
    {Kind::rename, 0, 0, over_a_linked_file, "a rename over a hard link (libcephfs loses a name)"},
    // And one more: an open with O_CREAT of a symbolic link whose target
    // is missing gives -ELOOP (Linux creates the target), and ceph_unmount
    // then never returns.  Creations through links are left out.
    {Kind::create, 0, 0, local_name_is_link, "create through a symbolic link (libcephfs hang)"},
};

const KnownDifference *known_difference(const Op &op, const Outcome &local, const Outcome &ceph)
{
	for (const KnownDifference &d : known_differences) {
		if ((!d.kind || *d.kind == op.kind) && d.avoid == nullptr && local.result == -1 &&
		    ceph.result == -1 && local.err == d.linux_errno && ceph.err == d.cephfs_errno) {
			return &d;
		}
	}
	return nullptr;
}

bool avoided(const Op &op, const std::string &local_root)
{
	return std::any_of(std::begin(known_differences), std::end(known_differences),
			   [&](const KnownDifference &d) {
				   return (!d.kind || *d.kind == op.kind) && d.avoid != nullptr &&
					  d.avoid(op, local_root);
			   });
}

/* ------------------------------------------------------------------ */
/* The random sequence                                                 */
/* ------------------------------------------------------------------ */

// A small set of names, so that operations meet each other's results:
// existing and missing names, files and directories in each other's way.
const char *const pool[] = {"a", "b", "c", "d", "d/a", "d/b", "d/e", "d/e/a", "e", "e/a"};
// Link texts: relative ones only, so that they resolve alike in both trees.
const char *const link_texts[] = {"a", "b", "../a", "d/a", "e", "nowhere", "d/e"};
const char *const xattr_names[] = {"user.one", "user.two", "user.three"};

class Generator {
public:
	explicit Generator(uint64_t seed) : gen_(seed) {}

	Op next()
	{
		static const std::pair<Kind, int> weights[] = {
		    {Kind::create, 12},  {Kind::write, 12},    {Kind::read, 6},
		    {Kind::truncate, 5}, {Kind::fallocate, 4}, {Kind::rename, 8},
		    {Kind::link, 5},     {Kind::symlink, 5},   {Kind::mkdir, 10},
		    {Kind::rmdir, 5},    {Kind::unlink, 6},    {Kind::chmod, 4},
		    {Kind::utimes, 4},   {Kind::setxattr, 5},  {Kind::removexattr, 3},
		    {Kind::readdir, 4},  {Kind::lstat, 4},     {Kind::readlink, 2},
		};
		int total = 0;
		for (const auto &w : weights) {
			total += w.second;
		}
		int r = pick(total);
		Kind kind = Kind::create;
		for (const auto &w : weights) {
			if ((r -= w.second) < 0) {
				kind = w.first;
				break;
			}
		}
		Op op{kind, name()};
		switch (kind) {
		case Kind::create: {
			static const int extra[] = {0, O_EXCL, O_TRUNC, O_EXCL | O_TRUNC};
			op.flags = O_CREAT | O_WRONLY | extra[pick(4)];
			op.mode = creation_mode();
			break;
		}
		case Kind::write:
			op.x = offset();
			op.y = pick(3) == 0 ? pick(70000) : pick(3000);
			op.flags = pick(1000000);
			break;
		case Kind::read:
			op.x = offset();
			op.y = pick(10000);
			break;
		case Kind::truncate:
			op.x = offset();
			break;
		case Kind::fallocate: {
			static const int modes[] = {0, FALLOC_FL_KEEP_SIZE,
						    FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE};
			op.flags = modes[pick(3)];
			op.x = offset();
			op.y = 1 + pick(20000);
			break;
		}
		case Kind::rename:
		case Kind::link:
			op.b = name();
			break;
		case Kind::symlink:
			op.b = link_texts[pick(std::size(link_texts))];
			break;
		case Kind::mkdir:
			/* Linux's mkdir ignores the set-ID bits of the mode (a
			 * directory's set-group-ID comes from its parent), where
			 * CephFS keeps them as asked. */
			op.mode = (creation_mode() | 0100) & ~(S_ISUID | S_ISGID);
			break;
		case Kind::chmod:
			op.mode = static_cast<mode_t>(pick(010000));
			break;
		case Kind::utimes:
			op.x = 1000000000 + pick(1000000000);
			op.y = 1000000000 + pick(1000000000);
			break;
		case Kind::setxattr: {
			static const int flags[] = {0, 0, XATTR_CREATE, XATTR_REPLACE};
			op.b = xattr_names[pick(std::size(xattr_names))];
			op.x = pick(200);
			op.flags = flags[pick(4)];
			break;
		}
		case Kind::removexattr:
			op.b = xattr_names[pick(std::size(xattr_names))];
			break;
		default:
			break;
		}
		return op;
	}

private:
	int pick(size_t n) { return static_cast<int>(gen_() % n); }
	std::string name() { return pool[pick(std::size(pool))]; }
	int64_t offset() { return pick(4) == 0 ? pick(200000) : pick(5000); }
	// Every mode, special bits included: new names get exactly the mode
	// asked for on both sides.
	mode_t creation_mode() { return static_cast<mode_t>(pick(010000)); }

	std::mt19937_64 gen_;
};

/* ------------------------------------------------------------------ */
/* Runs                                                                */
/* ------------------------------------------------------------------ */

long env_number(const char *name, long def)
{
	const char *v = getenv(name);
	return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : def;
}

std::vector<Op> sequence(uint64_t seed, long steps)
{
	Generator g(seed);
	std::vector<Op> ops;
	for (long i = 0; i < steps; i++) {
		ops.push_back(g.next());
	}
	return ops;
}

std::string tree_difference(const Tree &local, const Tree &ceph)
{
	std::ostringstream s;
	int shown = 0;
	auto show = [&](const std::string &name, const std::string &l, const std::string &c) {
		if (shown++ < 10) {
			s << "    " << name << ": linux {" << l << "} cephfs {" << c << "}\n";
		}
	};
	for (const auto &[name, d] : local) {
		auto it = ceph.find(name);
		if (it == ceph.end()) {
			show(name, d, "missing");
		} else if (it->second != d) {
			show(name, d, it->second);
		}
	}
	for (const auto &[name, d] : ceph) {
		if (local.find(name) == local.end()) {
			show(name, "missing", d);
		}
	}
	return s.str();
}

class DifferentialTest : public CephTest {
protected:
	void SetUp() override
	{
		CephTest::SetUp();
		// Local creations get exactly the modes asked for, as the
		// module's do.
		old_umask_ = umask(0);
		char tmpl[] = "/tmp/differential.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		local_base_ = tmpl;
	}
	void TearDown() override
	{
		// The scratch directory is empty again: every run removed its tree.
		smb_filename *dir = make_fname(mem_, scratch_.c_str());
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn(), cwd(), dir, AT_REMOVEDIR),
			  0);
		umask(old_umask_);
		std::string cmd = "rm -rf '" + local_base_ + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
		CephTest::TearDown();
	}

	// A pair of empty trees for one attempt.
	struct Pair {
		std::unique_ptr<LocalFs> local;
		std::unique_ptr<ModuleFs> ceph;
	};
	Pair fresh_pair()
	{
		std::string name = "run" + std::to_string(attempt_++);
		std::string local_root = local_base_ + "/" + name;
		EXPECT_EQ(mkdir(local_root.c_str(), 0755), 0);
		std::string ceph_root = path(name);
		smb_filename *dir = make_fname(mem_, ceph_root.c_str());
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), dir, 0755), 0);
		return Pair{std::make_unique<LocalFs>(local_root),
			    std::make_unique<ModuleFs>(conn(), ceph_root)};
	}

	// Applies ops; the index of the first step whose outcomes differ
	// (beyond the known differences), or ops.size().  *report says how.
	size_t first_step_difference(const std::vector<Op> &ops, bool compare_trees,
				     std::string *report)
	{
		Pair p = fresh_pair();
		skipped_.assign(ops.size(), false);
		size_t i = 0;
		for (; i < ops.size(); i++) {
			if (avoided(ops[i], p.local->root())) {
				skipped_[i] = true;
				continue;
			}
			if (trace_) {
				fprintf(stderr, "step %zu: %s\n", i, describe(ops[i]).c_str());
			}
			Outcome l = p.local->apply(ops[i]);
			Outcome c = p.ceph->apply(ops[i]);
			if (!(l == c) && known_difference(ops[i], l, c) == nullptr) {
				*report = "linux " + l.str() + ", cephfs " + c.str();
				break;
			}
			if (compare_trees) {
				std::string diff =
				    tree_difference(p.local->snapshot(), p.ceph->snapshot());
				if (!diff.empty()) {
					*report = "the trees differ:\n" + diff;
					break;
				}
			}
		}
		if (i == ops.size() && !compare_trees) {
			std::string diff = tree_difference(p.local->snapshot(), p.ceph->snapshot());
			if (!diff.empty()) {
				*report = "the trees differ at the end:\n" + diff;
			}
		}
		p.ceph->remove_all();
		return i;
	}

	// Runs one seed; on a difference, fails the test with the seed and the
	// shortest failing prefix, and returns false.
	bool run_seed(uint64_t seed, long steps)
	{
		std::vector<Op> ops = sequence(seed, steps);
		std::string report;
		size_t at = first_step_difference(ops, false, &report);
		if (report.empty()) {
			return true;
		}
		if (at == ops.size()) {
			// Only the final trees differ: find the first step after
			// which they do, comparing after every step.
			at = first_step_difference(ops, true, &report);
		}
		std::ostringstream s;
		s << "seed " << seed << ": step " << at << " differs: " << report
		  << "\n  shortest failing prefix (" << at + 1 << " operations):\n";
		for (size_t i = 0; i <= at && i < ops.size(); i++) {
			s << "    " << i << ": " << describe(ops[i])
			  << (skipped_[i] ? " (not made)" : "") << "\n";
		}
		ADD_FAILURE() << s.str();
		return false;
	}

	std::string local_base_;
	// Which steps of the last sequence run were left out by the table.
	std::vector<bool> skipped_;
	// Each step is printed before it is made: a step that never returns
	// is the last line.
	bool trace_ = env_number("VELTO_DIFF_TRACE", 0) != 0;
	mode_t old_umask_ = 0;
	int attempt_ = 0;
};

TEST_F(DifferentialTest, SeededSequencesAgreeWithTheKernelFileSystem)
{
	long seeds = env_number("VELTO_DIFF_SEEDS", 20);
	long first = env_number("VELTO_DIFF_FIRST_SEED", 1);
	long steps = env_number("VELTO_DIFF_STEPS", 150);
	int failures = 0;
	for (long s = first; s < first + seeds; s++) {
		failures += run_seed(static_cast<uint64_t>(s), steps) ? 0 : 1;
	}
	printf("differential: %ld seeds of %ld operations from seed %ld, %d with differences\n",
	       seeds, steps, first, failures);
}

} // namespace
