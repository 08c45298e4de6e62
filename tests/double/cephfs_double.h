// Recording stand-in for libcephfs, linked by unit tests instead of -lcephfs.
//
// The shared library cephfs_double defines the libcephfs C entry points listed
// in CEPHFS_DOUBLE_FUNCTIONS with the signatures of <cephfs/libcephfs.h>. Each
// call is recorded (function name and arguments), then answered by, in order:
//   1. the next scripted result of that function, if any (see script());
//   2. otherwise the function's override, if set (see overrides());
//   3. otherwise the default behaviour:
//        ceph_create    stores fake_mount() in *cmount, returns 0
//        ceph_opendir   stores fake_dir() in *dirpp, returns 0
//        ceph_readdir   returns NULL (empty directory)
//        ceph_getcwd    returns "/"
//        ceph_read      zero-fills and returns the requested count
//        ceph_write     returns the requested count
//                       (both clamp the count to [0, INT_MAX])
//        ceph_statx, ceph_fstatx, ceph_statfs
//                       zero the output struct, return 0
//        ceph_conf_get  stores "" in buf when len > 0, returns 0
//        ceph_ll_lookup_inode, ceph_ll_open
//                       store fake_inode() or fake_fh(), return 0
//        everything else returns 0 and touches nothing.
//
// A scripted negative result (an error) is returned without any side effect:
// out-pointers stay unchanged (a failed ceph_create leaves *cmount as it was),
// buffers untouched. A scripted non-negative result still runs the override or
// default for its side effects, then returns the scripted value.
//
// Arguments are recorded by type: integers keep their exact type and value,
// `const char*` is copied as std::optional<std::string> (NULL is nullopt), and
// every other pointer, including `char*` output buffers, is recorded as its
// address. The data of ceph_write, ceph_setxattr and ceph_fsetxattr is copied
// as a string of exactly `size` bytes.
//
// With set_recording(false) a call records nothing and allocates nothing.
//
// Calls may come from several threads (the module's asynchronous requests run
// on worker threads): recording and scripted results are guarded by one lock,
// while overrides and defaults run outside it, so an override may block until
// the test lets it go. calls() hands out the record itself: read it only while
// no call is running. Scripts and overrides are set while no call runs.
#pragma once

#include "cephfs_ll.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Every libcephfs function the double defines, with its parameter count. The
// types come from <cephfs/libcephfs.h>, so adding a function is one line here.
#define CEPHFS_DOUBLE_FUNCTIONS(X)                                                                 \
	X(ceph_create, 2)                                                                          \
	X(ceph_conf_read_file, 2)                                                                  \
	X(ceph_conf_get, 4)                                                                        \
	X(ceph_conf_set, 3)                                                                        \
	X(ceph_mount, 2)                                                                           \
	X(ceph_umask, 2)                                                                           \
	X(ceph_unmount, 1)                                                                         \
	X(ceph_release, 1)                                                                         \
	X(ceph_statfs, 3)                                                                          \
	X(ceph_statx, 5)                                                                           \
	X(ceph_fstatx, 5)                                                                          \
	X(ceph_setattrx, 5)                                                                        \
	X(ceph_fsetattrx, 4)                                                                       \
	X(ceph_chmod, 3)                                                                           \
	X(ceph_fchmod, 3)                                                                          \
	X(ceph_fchown, 4)                                                                          \
	X(ceph_lchown, 4)                                                                          \
	X(ceph_chdir, 2)                                                                           \
	X(ceph_getcwd, 1)                                                                          \
	X(ceph_open, 4)                                                                            \
	X(ceph_close, 2)                                                                           \
	X(ceph_read, 5)                                                                            \
	X(ceph_write, 5)                                                                           \
	X(ceph_lseek, 4)                                                                           \
	X(ceph_fsync, 3)                                                                           \
	X(ceph_ftruncate, 3)                                                                       \
	X(ceph_fallocate, 5)                                                                       \
	X(ceph_opendir, 3)                                                                         \
	X(ceph_readdir, 2)                                                                         \
	X(ceph_seekdir, 3)                                                                         \
	X(ceph_telldir, 2)                                                                         \
	X(ceph_rewinddir, 2)                                                                       \
	X(ceph_closedir, 2)                                                                        \
	X(ceph_mkdir, 3)                                                                           \
	X(ceph_rename, 3)                                                                          \
	X(ceph_unlink, 2)                                                                          \
	X(ceph_rmdir, 2)                                                                           \
	X(ceph_symlink, 3)                                                                         \
	X(ceph_readlink, 4)                                                                        \
	X(ceph_link, 3)                                                                            \
	X(ceph_mount_perms, 1)                                                                     \
	X(ceph_ll_walk, 7)                                                                         \
	X(ceph_ll_link, 5)                                                                         \
	X(ceph_ll_put, 2)                                                                          \
	X(ceph_mknod, 4)                                                                           \
	X(ceph_getxattr, 5)                                                                        \
	X(ceph_fgetxattr, 5)                                                                       \
	X(ceph_listxattr, 4)                                                                       \
	X(ceph_flistxattr, 4)                                                                      \
	X(ceph_setxattr, 6)                                                                        \
	X(ceph_fsetxattr, 6)                                                                       \
	X(ceph_removexattr, 3)                                                                     \
	X(ceph_fremovexattr, 3)                                                                    \
	X(ceph_flock, 4)                                                                           \
	X(ceph_ll_lookup_inode, 3)                                                                 \
	X(ceph_ll_open, 5)                                                                         \
	X(ceph_ll_close, 2)                                                                        \
	X(ceph_ll_getlk, 4)                                                                        \
	X(ceph_ll_setlk, 5)

namespace cephfs_double {

// One recorded argument. The constructors mirror how the double records, so an
// expected argument list can be written as a braced list:
//   Args{fake_mount(), "a/b", &stx, 0xfffu, 0x100u}
//   5 -> int32, 5u -> uint32, 5L -> int64, 5UL -> uint64 (size_t)
//   "a/b" or std::string -> string, std::nullopt -> NULL string
//   any other pointer, and nullptr -> address
struct Arg {
	using Value = std::variant<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t,
				   std::optional<std::string>, const void *>;

	Arg(std::int32_t v) : value(v) {}
	Arg(std::uint32_t v) : value(v) {}
	Arg(std::int64_t v) : value(v) {}
	Arg(std::uint64_t v) : value(v) {}
	// An inode number, as its value.
	Arg(inodeno_t ino) : value(std::uint64_t(ino.val)) {}
	Arg(const char *s) : value(s ? std::optional<std::string>(s) : std::nullopt) {}
	Arg(std::string s) : value(std::optional<std::string>(std::move(s))) {}
	Arg(std::optional<std::string> s) : value(std::move(s)) {}
	Arg(std::nullopt_t) : value(std::optional<std::string>()) {}
	template <class T>
	Arg(T *p) : value(static_cast<const void *>(p))
	{
	}
	Arg(std::nullptr_t) : value(static_cast<const void *>(nullptr)) {}

	// Integers as C++ literals of their type (-5, 5U, 5L, 5UL), strings quoted
	// and escaped, a NULL string as nullopt, pointers in hex, nullptr, or
	// "mount"/"dir" for the double's fake handles.
	std::string to_string() const;
	bool operator==(const Arg &) const = default;

	Value value;
};
using Args = std::vector<Arg>;

struct Call {
	std::string_view name; // always a string literal owned by the double
	Args args;

	// e.g. ceph_mkdir(mount, "a/b", 493U)
	std::string to_string() const;
	bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Arg &arg);
std::ostream &operator<<(std::ostream &out, const Call &call);

// Clears records, scripts and overrides, and turns recording on.
void reset();
void set_recording(bool on);

const std::vector<Call> &calls();
std::vector<Call> calls_named(std::string_view name);
std::vector<std::string> names();

// Queues results for the next calls of the function `name`, after any results
// already queued. Only functions with an integer result can be scripted.
// Throws std::invalid_argument for an unknown or non-integer function and
// std::out_of_range for a value that the function's result type cannot hold.
void script(std::string_view name, std::vector<std::int64_t> results);

// Replacement behaviour per function, each with that function's signature.
struct Overrides {
#define CEPHFS_DOUBLE_OVERRIDE(name, arity) std::function<decltype(::name)> name;
	CEPHFS_DOUBLE_FUNCTIONS(CEPHFS_DOUBLE_OVERRIDE)
#undef CEPHFS_DOUBLE_OVERRIDE
};
Overrides &overrides();

// The handles handed out by the default ceph_create, ceph_opendir,
// ceph_ll_lookup_inode and ceph_ll_open. Every call returns the same one.
ceph_mount_info *fake_mount();
ceph_dir_result *fake_dir();
Inode *fake_inode();
Fh *fake_fh();

} // namespace cephfs_double
