/*
 * velto-fuse: mounts a share through its back-end modules.
 *
 * The bridge reads a share configuration, loads the share's modules exactly
 * as the file server does (the host layer, "vfs objects"), connects the share
 * and serves a FUSE mount in which every operation is one call (or a few)
 * through the share's module chain.  Paths of the mount are joined to the
 * share's path; open files and directory streams live in host file records,
 * one per FUSE handle.  Errors go back to the kernel as the errno the module
 * gave.
 *
 * The module's mount runs with the bridge's own identity, so the kernel
 * checks permissions (default_permissions) and POSIX ACLs are handed to the
 * bridge, which serves them through the module's ACL operations.
 *
 * Requests are served by several threads at once.  Each request works in
 * memory of its own (a talloc stack frame of its thread, or a talloc tree of
 * its own for an open file or directory), flushes run on an event loop of
 * their thread, and the module and libcephfs take concurrent calls on the
 * one mount.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acl_xattr.h"
#include "link_times.h"
#include "minicluster.h"
#include "tool.h"
#include "velto_host.h"
#include "version.h"

namespace {

using velto::vfs_call;

/* ------------------------------------------------------------------ */
/* State of the mount                                                  */
/* ------------------------------------------------------------------ */

using acl_set_file_fn = int (*)(vfs_handle_struct *, const smb_filename *, SMB_ACL_TYPE_T,
				SMB_ACL_T);

struct Bridge {
	TALLOC_CTX *mem = nullptr;
	connection_struct *conn = nullptr;
	std::string root; /* the share's path, without a trailing '/' */
	/* Seconds for which the kernel may keep attributes and names. */
	double cache_seconds = 1.0;
	/* The ACL write by name is exported by the ceph module but has no
	 * slot; it is looked up in the loaded object. */
	acl_set_file_fn acl_set_file = nullptr;
};

Bridge bridge;

/* A directory stream of a FUSE handle and the position it stands at. */
struct DirStream {
	files_struct *fsp;
	DIR *dirp;
	long pos;
};

/* Scratch memory of one operation. */
using Frame = velto::StackFrame;

/* ------------------------------------------------------------------ */
/* Shared helpers: names, records, errors                              */
/* ------------------------------------------------------------------ */

/* The share's path of a mount path ("/" is the share's root). */
std::string share_path(const char *path)
{
	if (strcmp(path, "/") == 0) {
		return bridge.root.empty() ? "/" : bridge.root;
	}
	return bridge.root + path;
}

/* A name record of a mount path, on ctx. */
smb_filename *name_of(TALLOC_CTX *ctx, const char *path)
{
	return synthetic_smb_fname(ctx, share_path(path).c_str(), nullptr, nullptr, 0, 0);
}

/* The mount path of the directory that holds path. */
std::string parent_of(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash == nullptr || slash == path ? "/" : std::string(path, slash);
}

files_struct *cwd()
{
	return bridge.conn->cwd_fsp;
}

/* The answer of a module call for FUSE: -errno on failure. */
int result(long r)
{
	return r < 0 ? -errno : static_cast<int>(r);
}

files_struct *file_of(const fuse_file_info *fi)
{
	return reinterpret_cast<files_struct *>(static_cast<uintptr_t>(fi->fh));
}

DirStream *dir_of(const fuse_file_info *fi)
{
	return reinterpret_cast<DirStream *>(static_cast<uintptr_t>(fi->fh));
}

void to_stat(const SMB_STRUCT_STAT &sx, struct stat *st)
{
	*st = {};
	st->st_ino = sx.st_ex_ino;
	st->st_mode = sx.st_ex_mode;
	st->st_nlink = sx.st_ex_nlink;
	st->st_uid = sx.st_ex_uid;
	st->st_gid = sx.st_ex_gid;
	st->st_rdev = sx.st_ex_rdev;
	st->st_size = sx.st_ex_size;
	st->st_blksize = sx.st_ex_blksize;
	st->st_blocks = sx.st_ex_blocks;
	st->st_atim = sx.st_ex_atime;
	st->st_mtim = sx.st_ex_mtime;
	st->st_ctim = sx.st_ex_ctime;
}

/* Opens path through the module into a file record of its own (every
 * record that outlives a request has one, since requests run on several
 * threads at once); nullptr with errno on failure. */
files_struct *open_path(const char *path, int flags, mode_t mode)
{
	return velto::open_file(bridge.conn, nullptr, share_path(path).c_str(), flags, mode);
}

/* The mode a new name of the caller gets: the caller's umask applies unless
 * the parent directory has a default ACL, which then decides instead (the
 * kernel leaves both to the file system when it hands over ACLs). */
mode_t creation_mode(const char *path, mode_t mode)
{
	Frame frame;
	smb_filename *parent = name_of(frame.ctx(), parent_of(path).c_str());
	SMB_ACL_T acl =
	    vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(bridge.conn, parent,
							    SMB_ACL_TYPE_DEFAULT, frame.ctx());
	if (acl != nullptr && acl->count > 0) {
		return mode;
	}
	return mode & ~fuse_get_context()->umask;
}

/* A new name belongs to the caller, as on a local file system, although
 * the module created it with the bridge's identity. */
int give_to_caller(const char *path)
{
	const fuse_context *ctx = fuse_get_context();
	if (ctx->uid == geteuid() && ctx->gid == getegid()) {
		return 0;
	}
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::lchown_fn>(bridge.conn, name_of(frame.ctx(), path),
							    ctx->uid, ctx->gid));
}

/* Which ACL an attribute name designates, if any. */
std::optional<SMB_ACL_TYPE_T> acl_type_of(const char *name)
{
	if (strcmp(name, "system.posix_acl_access") == 0) {
		return SMB_ACL_TYPE_ACCESS;
	}
	if (strcmp(name, "system.posix_acl_default") == 0) {
		return SMB_ACL_TYPE_DEFAULT;
	}
	return std::nullopt;
}

/* Whether path names a symbolic link.  The kernel hands the bridge a link
 * itself only for the l*xattr calls (it follows the link for the others);
 * a link has no extended attributes of its own here, and the module's
 * attribute calls would reach its target instead. */
bool is_link(const char *path)
{
	Frame frame;
	smb_filename *name = name_of(frame.ctx(), path);
	return vfs_call<&vfs_fn_pointers::lstat_fn>(bridge.conn, name) == 0 &&
	       S_ISLNK(name->st.st_ex_mode);
}

/* The current time for a UTIME_NOW, the time as given otherwise (a
 * UTIME_OMIT included, which the caller tests). */
timespec time_to_set(const timespec &ts)
{
	if (ts.tv_nsec != UTIME_NOW) {
		return ts;
	}
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	return now;
}

/* A time of utimensat as the host's record has it. */
timespec host_time(const timespec &ts)
{
	return ts.tv_nsec == UTIME_OMIT ? make_omit_timespec() : time_to_set(ts);
}

/* ------------------------------------------------------------------ */
/* FUSE operations, in the order of struct fuse_operations             */
/* ------------------------------------------------------------------ */

int op_getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
	Frame frame;
	SMB_STRUCT_STAT sx{};
	if (fi != nullptr) {
		if (vfs_call<&vfs_fn_pointers::fstat_fn>(bridge.conn, file_of(fi), &sx) != 0) {
			return -errno;
		}
	} else {
		smb_filename *name = name_of(frame.ctx(), path);
		if (vfs_call<&vfs_fn_pointers::lstat_fn>(bridge.conn, name) != 0) {
			return -errno;
		}
		sx = name->st;
	}
	to_stat(sx, st);
	return 0;
}

int op_readlink(const char *path, char *buf, size_t size)
{
	Frame frame;
	int n =
	    vfs_call<&vfs_fn_pointers::readlinkat_fn>(bridge.conn, cwd(),
						      name_of(frame.ctx(), path), buf, size - 1);
	if (n < 0) {
		return -errno;
	}
	buf[n] = '\0';
	return 0;
}

int op_mknod(const char *path, mode_t mode, dev_t rdev)
{
	Frame frame;
	int r =
	    vfs_call<&vfs_fn_pointers::mknodat_fn>(bridge.conn, cwd(), name_of(frame.ctx(), path),
						   creation_mode(path, mode), rdev);
	return r < 0 ? -errno : give_to_caller(path);
}

int op_mkdir(const char *path, mode_t mode)
{
	Frame frame;
	int r =
	    vfs_call<&vfs_fn_pointers::mkdirat_fn>(bridge.conn, cwd(), name_of(frame.ctx(), path),
						   creation_mode(path, mode));
	return r < 0 ? -errno : give_to_caller(path);
}

int op_unlink(const char *path)
{
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::unlinkat_fn>(bridge.conn, cwd(),
							      name_of(frame.ctx(), path), 0));
}

int op_rmdir(const char *path)
{
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::unlinkat_fn>(bridge.conn, cwd(),
							      name_of(frame.ctx(), path),
							      AT_REMOVEDIR));
}

int op_symlink(const char *target, const char *path)
{
	Frame frame;
	/* The link's text is stored as given, never joined to the share. */
	smb_filename *text = synthetic_smb_fname(frame.ctx(), target, nullptr, nullptr, 0, 0);
	int r = vfs_call<&vfs_fn_pointers::symlinkat_fn>(bridge.conn, text, cwd(),
							 name_of(frame.ctx(), path));
	return r < 0 ? -errno : give_to_caller(path);
}

int op_rename(const char *from, const char *to, unsigned int flags)
{
	/* The module renames only the plain way (no exchange, no no-replace). */
	if (flags != 0) {
		return -EINVAL;
	}
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::renameat_fn>(bridge.conn, cwd(),
							      name_of(frame.ctx(), from), cwd(),
							      name_of(frame.ctx(), to)));
}

int op_link(const char *from, const char *to)
{
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::linkat_fn>(bridge.conn, cwd(),
							    name_of(frame.ctx(), from), cwd(),
							    name_of(frame.ctx(), to), 0));
}

int op_chmod(const char *path, mode_t mode, fuse_file_info *fi)
{
	if (fi != nullptr) {
		return result(
		    vfs_call<&vfs_fn_pointers::fchmod_fn>(bridge.conn, file_of(fi), mode));
	}
	Frame frame;
	return result(
	    vfs_call<&vfs_fn_pointers::chmod_fn>(bridge.conn, name_of(frame.ctx(), path), mode));
}

int op_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi)
{
	if (fi != nullptr) {
		return result(
		    vfs_call<&vfs_fn_pointers::fchown_fn>(bridge.conn, file_of(fi), uid, gid));
	}
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::lchown_fn>(bridge.conn, name_of(frame.ctx(), path),
							    uid, gid));
}

int op_truncate(const char *path, off_t size, fuse_file_info *fi)
{
	if (fi != nullptr) {
		return result(
		    vfs_call<&vfs_fn_pointers::ftruncate_fn>(bridge.conn, file_of(fi), size));
	}
	/* The module sets sizes of open files only. */
	files_struct *fsp = open_path(path, O_WRONLY, 0);
	if (fsp == nullptr) {
		return -errno;
	}
	int r = vfs_call<&vfs_fn_pointers::ftruncate_fn>(bridge.conn, fsp, size);
	int saved = errno;
	velto::close_file(fsp);
	return r < 0 ? -saved : 0;
}

int op_open(const char *path, fuse_file_info *fi)
{
	files_struct *fsp = open_path(path, fi->flags, 0);
	if (fsp == nullptr) {
		return -errno;
	}
	fi->fh = reinterpret_cast<uintptr_t>(fsp);
	return 0;
}

int op_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
	return result(
	    vfs_call<&vfs_fn_pointers::pread_fn>(bridge.conn, file_of(fi), buf, size, offset));
}

int op_write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
	return result(
	    vfs_call<&vfs_fn_pointers::pwrite_fn>(bridge.conn, file_of(fi), buf, size, offset));
}

int op_statfs(const char *path, struct statvfs *st)
{
	Frame frame;
	vfs_statvfs_struct v{};
	if (vfs_call<&vfs_fn_pointers::statvfs_fn>(bridge.conn, name_of(frame.ctx(), path), &v) !=
	    0) {
		return -errno;
	}
	*st = {};
	st->f_bsize = v.BlockSize;
	st->f_frsize = v.OptimalTransferSize;
	st->f_blocks = v.TotalBlocks;
	st->f_bfree = v.BlocksAvail;
	st->f_bavail = v.UserBlocksAvail;
	st->f_files = v.TotalFileNodes;
	st->f_ffree = v.FreeFileNodes;
	st->f_favail = v.FreeFileNodes;
	st->f_fsid = v.FsIdentifier;
	st->f_namemax = 255;
	return 0;
}

int op_release(const char *, fuse_file_info *fi)
{
	return result(velto::close_file(file_of(fi)));
}

/* A flush through the module's asynchronous request, run on the thread's
 * event loop to its result, as the server does.  The module always
 * flushes data and metadata. */
int op_fsync(const char *, int, fuse_file_info *fi)
{
	return result(velto::run_fsync(file_of(fi)));
}

int op_setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
	Frame frame;
	smb_filename *fname = name_of(frame.ctx(), path);
	std::optional<SMB_ACL_TYPE_T> type = acl_type_of(name);
	if (!type) {
		/* As local file systems refuse attributes on a link. */
		if (is_link(path)) {
			return -EPERM;
		}
		return result(vfs_call<&vfs_fn_pointers::setxattr_fn>(bridge.conn, fname, name,
								      value, size, flags));
	}
	SMB_ACL_T acl = velto::fuse::acl_from_xattr(frame.ctx(), value, size);
	if (acl == nullptr) {
		return -errno;
	}
	if (bridge.acl_set_file == nullptr) {
		return -ENOTSUP;
	}
	return result(bridge.acl_set_file(bridge.conn->vfs_handles, fname, *type, acl));
}

int op_getxattr(const char *path, const char *name, char *value, size_t size)
{
	Frame frame;
	smb_filename *fname = name_of(frame.ctx(), path);
	std::optional<SMB_ACL_TYPE_T> type = acl_type_of(name);
	if (!type) {
		/* A missing attribute is the answer for a link as well, so only
		 * other answers (the kernel asks for a few names on every write)
		 * cost the test for a link. */
		int r = result(
		    vfs_call<&vfs_fn_pointers::getxattr_fn>(bridge.conn, fname, name, value, size));
		return r == -ENODATA || !is_link(path) ? r : -ENODATA;
	}
	SMB_ACL_T acl =
	    vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(bridge.conn, fname, *type, frame.ctx());
	if (acl == nullptr) {
		return -errno;
	}
	/* The module answers a file without an ACL with one made from the
	 * mode (access) or an empty one (default); for the kernel either is
	 * no ACL at all. */
	if (*type == SMB_ACL_TYPE_ACCESS ? velto::fuse::acl_is_minimal(*acl) : acl->count == 0) {
		return -ENODATA;
	}
	std::vector<char> bytes;
	if (!velto::fuse::acl_to_xattr(*acl, &bytes)) {
		return -errno;
	}
	if (size == 0) {
		return static_cast<int>(bytes.size());
	}
	if (size < bytes.size()) {
		return -ERANGE;
	}
	memcpy(value, bytes.data(), bytes.size());
	return static_cast<int>(bytes.size());
}

int op_listxattr(const char *path, char *list, size_t size)
{
	if (is_link(path)) {
		return 0;
	}
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::listxattr_fn>(bridge.conn,
							       name_of(frame.ctx(), path), list,
							       size));
}

int op_removexattr(const char *path, const char *name)
{
	Frame frame;
	smb_filename *fname = name_of(frame.ctx(), path);
	if (acl_type_of(name) == SMB_ACL_TYPE_DEFAULT) {
		return result(
		    vfs_call<&vfs_fn_pointers::sys_acl_delete_def_file_fn>(bridge.conn, fname));
	}
	if (is_link(path)) {
		return -ENODATA;
	}
	return result(vfs_call<&vfs_fn_pointers::removexattr_fn>(bridge.conn, fname, name));
}

int op_opendir(const char *path, fuse_file_info *fi)
{
	DirStream *dir = talloc_zero(nullptr, DirStream);
	if (dir == nullptr) {
		return -ENOMEM;
	}
	dir->fsp = velto::make_fsp(bridge.conn, dir, share_path(path).c_str());
	if (dir->fsp == nullptr) {
		talloc_free(dir);
		return -ENOMEM;
	}
	dir->dirp = vfs_call<&vfs_fn_pointers::fdopendir_fn>(bridge.conn, dir->fsp, nullptr, 0);
	if (dir->dirp == nullptr) {
		int saved = errno;
		talloc_free(dir);
		return -saved;
	}
	fi->fh = reinterpret_cast<uintptr_t>(dir);
	return 0;
}

/* Entries from the stream's position on; each entry's FUSE offset is the
 * stream position after it, so a later call (or a seek of the reader)
 * continues exactly there. */
int op_readdir(const char *, void *buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info *fi,
	       fuse_readdir_flags)
{
	DirStream *dir = dir_of(fi);
	if (offset != dir->pos) {
		if (offset == 0) {
			vfs_call<&vfs_fn_pointers::rewind_dir_fn>(bridge.conn, dir->dirp);
		} else {
			vfs_call<&vfs_fn_pointers::seekdir_fn>(bridge.conn, dir->dirp, offset);
		}
		dir->pos = offset;
	}
	for (;;) {
		errno = 0;
		struct dirent *de = vfs_call<&vfs_fn_pointers::readdir_fn>(bridge.conn, dir->fsp,
									   dir->dirp, nullptr);
		if (de == nullptr) {
			return -errno;
		}
		long next = vfs_call<&vfs_fn_pointers::telldir_fn>(bridge.conn, dir->dirp);
		if (next < 0) {
			return -errno;
		}
		struct stat st {};
		st.st_ino = de->d_ino;
		st.st_mode = DTTOIF(de->d_type);
		if (filler(buf, de->d_name, &st, next, static_cast<fuse_fill_dir_flags>(0)) != 0) {
			/* The buffer is full: this entry comes first next time. */
			vfs_call<&vfs_fn_pointers::seekdir_fn>(bridge.conn, dir->dirp, dir->pos);
			return 0;
		}
		dir->pos = next;
	}
}

int op_releasedir(const char *, fuse_file_info *fi)
{
	DirStream *dir = dir_of(fi);
	int r = vfs_call<&vfs_fn_pointers::closedir_fn>(bridge.conn, dir->dirp);
	int saved = errno;
	talloc_free(dir);
	return r < 0 ? -saved : 0;
}

void *op_init(fuse_conn_info *conn, fuse_config *cfg)
{
	/* Inode numbers are CephFS's.  A file removed while open is renamed
	 * to a hidden name until its last close (FUSE's own way), so that the
	 * kernel can still stat and change it by name. */
	cfg->use_ino = 1;
	/* The kernel keeps attributes and names for --cache seconds.  Each
	 * name of a hard-linked file is an inode of its own to the kernel
	 * here, and changes made by other clients of the file system reach
	 * the kernel only when it asks again, so within that time they may
	 * be seen late; a name found missing is asked for afresh each time. */
	cfg->attr_timeout = bridge.cache_seconds;
	cfg->entry_timeout = bridge.cache_seconds;
	cfg->negative_timeout = 0;
	/* ACLs and the umask are the file system's business. */
	if ((conn->capable & FUSE_CAP_POSIX_ACL) != 0) {
		conn->want |= FUSE_CAP_POSIX_ACL | FUSE_CAP_DONT_MASK;
	}
	return nullptr;
}

int op_utimens(const char *path, const struct timespec tv[2], fuse_file_info *)
{
	/* Times are set by name only; FUSE gives none for a handle whose
	 * name it has lost. */
	if (path == nullptr) {
		return -ESTALE;
	}
	Frame frame;
	smb_filename *fname = name_of(frame.ctx(), path);
	/* The module sets times through a final symbolic link, so a link's
	 * own times are set on the module's mount directly; its target must
	 * not get them. */
	if (vfs_call<&vfs_fn_pointers::lstat_fn>(bridge.conn, fname) != 0) {
		return -errno;
	}
	if (S_ISLNK(fname->st.st_ex_mode)) {
		return velto::fuse::set_link_times(bridge.conn, fname->base_name,
						   time_to_set(tv[0]), time_to_set(tv[1]));
	}
	smb_file_time ft{};
	ft.atime = host_time(tv[0]);
	ft.mtime = host_time(tv[1]);
	ft.ctime = make_omit_timespec();
	ft.create_time = make_omit_timespec();
	return result(vfs_call<&vfs_fn_pointers::ntimes_fn>(bridge.conn, fname, &ft));
}

int op_create(const char *path, mode_t mode, fuse_file_info *fi)
{
	files_struct *fsp = open_path(path, fi->flags | O_CREAT, creation_mode(path, mode));
	if (fsp == nullptr) {
		return -errno;
	}
	int r = give_to_caller(path);
	if (r != 0) {
		velto::close_file(fsp);
		return r;
	}
	fi->fh = reinterpret_cast<uintptr_t>(fsp);
	return 0;
}

int op_fallocate(const char *, int mode, off_t offset, off_t length, fuse_file_info *fi)
{
	return result(vfs_call<&vfs_fn_pointers::fallocate_fn>(bridge.conn, file_of(fi),
							       static_cast<uint32_t>(mode), offset,
							       length));
}

fuse_operations make_operations()
{
	fuse_operations ops{};
	ops.getattr = op_getattr;
	ops.readlink = op_readlink;
	ops.mknod = op_mknod;
	ops.mkdir = op_mkdir;
	ops.unlink = op_unlink;
	ops.rmdir = op_rmdir;
	ops.symlink = op_symlink;
	ops.rename = op_rename;
	ops.link = op_link;
	ops.chmod = op_chmod;
	ops.chown = op_chown;
	ops.truncate = op_truncate;
	ops.open = op_open;
	ops.read = op_read;
	ops.write = op_write;
	ops.statfs = op_statfs;
	ops.release = op_release;
	ops.fsync = op_fsync;
	ops.setxattr = op_setxattr;
	ops.getxattr = op_getxattr;
	ops.listxattr = op_listxattr;
	ops.removexattr = op_removexattr;
	ops.opendir = op_opendir;
	ops.readdir = op_readdir;
	ops.releasedir = op_releasedir;
	ops.init = op_init;
	ops.utimens = op_utimens;
	ops.create = op_create;
	ops.fallocate = op_fallocate;
	return ops;
}

/* ------------------------------------------------------------------ */
/* Start-up and shut-down                                              */
/* ------------------------------------------------------------------ */

struct Options {
	const char *config = nullptr;
	std::string share;
	std::string mountpoint; /* absolute, so that it stays right after chdir */
	bool foreground = false;
	bool minicluster = false;
	const char *debug_levels = nullptr;
	double cache_seconds = 1.0;
	std::vector<std::string> fuse_options;
};

void usage(FILE *out, const char *prog)
{
	fprintf(
	    out,
	    "Usage: %s [options] MOUNTPOINT\n"
	    "Mounts a share through its back-end modules, as the file server serves it.\n"
	    "\n"
	    "  -c, --config FILE      share configuration (default: $VELTO_CONFIG)\n"
	    "  -s, --share NAME       the share to mount (default: the only share)\n"
	    "  -f, --foreground       stay in the foreground\n"
	    "  -d, --debug LEVELS     debug levels, e.g. 10 or \"vfs:10 all:1\"\n"
	    "      --cache SECONDS    how long the kernel keeps attributes and names\n"
	    "                         (default 1; 0: it asks for every access)\n"
	    "  -o OPTIONS             further FUSE mount options (allow_other is the\n"
	    "                         default when run as root)\n"
	    "      --minicluster      start a throwaway cluster, mount its share \"cluster\"\n"
	    "                         and stop the cluster again when the bridge ends\n"
	    "  -h, --help             this text\n"
	    "      --version          the package version and its git commit\n"
	    "\n"
	    "velto-fuse and velto-shell share the long options --config FILE, --share NAME,\n"
	    "--debug LEVELS and --minicluster. Their short options differ: here -c is\n"
	    "--config and -s is --share, while velto-shell's -c is --command (as in sh -c)\n"
	    "and -s is --config; scripts meant for both use the long forms.\n"
	    "\n"
	    "Unmount with fusermount3 -u MOUNTPOINT, or end the bridge with SIGINT or SIGTERM.\n",
	    prog);
}

bool parse_options(int argc, char **argv, Options *o)
{
	enum { opt_minicluster = 1000, opt_cache, opt_version };
	static const option longopts[] = {
	    {"config", required_argument, nullptr, 'c'},
	    {"share", required_argument, nullptr, 's'},
	    {"foreground", no_argument, nullptr, 'f'},
	    {"debug", required_argument, nullptr, 'd'},
	    {"cache", required_argument, nullptr, opt_cache},
	    {"minicluster", no_argument, nullptr, opt_minicluster},
	    {"help", no_argument, nullptr, 'h'},
	    {"version", no_argument, nullptr, opt_version},
	    {nullptr, 0, nullptr, 0},
	};
	int c;
	while ((c = getopt_long(argc, argv, "c:s:fd:o:h", longopts, nullptr)) != -1) {
		switch (c) {
		case 'c':
			o->config = optarg;
			break;
		case 's':
			o->share = optarg;
			break;
		case 'f':
			o->foreground = true;
			break;
		case 'd':
			o->debug_levels = optarg;
			break;
		case opt_cache: {
			char *end = nullptr;
			errno = 0;
			o->cache_seconds = strtod(optarg, &end);
			if (errno != 0 || end == optarg || *end != '\0' ||
			    !(o->cache_seconds >= 0) || o->cache_seconds > 86400) {
				fprintf(stderr,
					"%s: --cache wants seconds from 0 to 86400, not '%s'\n",
					argv[0], optarg);
				return false;
			}
			break;
		}
		case 'o':
			o->fuse_options.emplace_back(optarg);
			break;
		case opt_minicluster:
			o->minicluster = true;
			break;
		case 'h':
			usage(stdout, program_invocation_short_name);
			exit(0);
		case opt_version:
			printf("velto-fuse " VELTO_VERSION " (commit " VELTO_COMMIT ")\n");
			exit(0);
		default:
			return false;
		}
	}
	if (optind != argc - 1) {
		return false;
	}
	o->mountpoint = argv[optind];
	return true;
}

/* Makes the mount point absolute (the background bridge changes to "/",
 * and unmounting must still find it) and refuses one on which a mount
 * would hide files or stack on a mount already there.  false with *error
 * set when it is refused. */
bool check_mountpoint(std::string *mountpoint, std::string *error)
{
	const std::string given = *mountpoint;
	char resolved[PATH_MAX];
	if (realpath(given.c_str(), resolved) == nullptr) {
		int saved = errno;
		*error = "mount point " + given + ": " + strerror(saved);
		if (saved == ENOTCONN) {
			*error += " (a mount whose bridge has ended: fusermount3 -u " + given + ")";
		}
		return false;
	}
	struct stat st {};
	struct stat parent {};
	std::string up = std::string(resolved) + "/..";
	if (stat(resolved, &st) != 0 || stat(up.c_str(), &parent) != 0) {
		*error = "mount point " + given + ": " + strerror(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		*error = "mount point " + given + " is not a directory";
		return false;
	}
	if (st.st_dev != parent.st_dev || st.st_ino == parent.st_ino) {
		*error = "mount point " + given +
			 " is a mount point already (unmount it first: fusermount3 -u " + given +
			 ")";
		return false;
	}
	DIR *d = opendir(resolved);
	if (d == nullptr) {
		*error = "mount point " + given + ": " + strerror(errno);
		return false;
	}
	bool empty = true;
	while (const dirent *de = readdir(d)) {
		if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
			empty = false;
			break;
		}
	}
	closedir(d);
	if (!empty) {
		*error = "mount point " + given + " is not empty";
		return false;
	}
	*mountpoint = resolved;
	return true;
}

/* Loads the configuration, settles which share to mount (the one named,
 * or the only one configured) and connects it. */
bool connect(Options *o, const char *config, std::string *error)
{
	if (!velto::load_config(config, error)) {
		return false;
	}
	if (o->debug_levels != nullptr && !velto::set_debug_levels(o->debug_levels)) {
		*error = std::string("malformed debug levels: ") + o->debug_levels;
		return false;
	}
	if (o->share.empty()) {
		std::vector<std::string> shares = velto::share_names();
		if (shares.size() != 1) {
			*error = "the configuration has " + std::to_string(shares.size()) +
				 " shares: name one with --share";
			return false;
		}
		o->share = shares[0];
	}
	bridge.mem = talloc_new(nullptr);
	bridge.conn = velto::connect_share(bridge.mem, o->share.c_str(), error);
	if (bridge.conn == nullptr) {
		return false;
	}
	bridge.root = bridge.conn->connectpath;
	while (!bridge.root.empty() && bridge.root.back() == '/') {
		bridge.root.pop_back();
	}
	/* The share's path must be a directory of the file system, or the
	 * mount would stand with nothing to serve. */
	Frame frame;
	smb_filename *top = name_of(frame.ctx(), "/");
	if (vfs_call<&vfs_fn_pointers::stat_fn>(bridge.conn, top) != 0) {
		*error =
		    "share '" + o->share + "': path " + top->base_name + ": " + strerror(errno);
		return false;
	}
	if (!S_ISDIR(top->st.st_ex_mode)) {
		*error = "share '" + o->share + "': path " + top->base_name + " is not a directory";
		return false;
	}
	bridge.cache_seconds = o->cache_seconds;
	std::string module = velto::modules_dir();
	module = (module.empty() ? "" : module + "/") + "ceph.so";
	if (void *dl = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD); dl != nullptr) {
		bridge.acl_set_file =
		    reinterpret_cast<acl_set_file_fn>(dlsym(dl, "posixacl_xattr_acl_set_file"));
		dlclose(dl);
	}
	return true;
}

void disconnect()
{
	if (bridge.conn != nullptr) {
		velto::disconnect_share(bridge.conn);
		bridge.conn = nullptr;
	}
	TALLOC_FREE(bridge.mem);
}

/* Threads serving requests at most: the kernel's default of outstanding
 * background requests is 12, and a few more serve foreground calls. */
constexpr unsigned max_threads = 16;

/* Serves the mount until it is unmounted or a signal ends it; the exit
 * status.  ready(nullptr) is called once the mount stands, ready(text) on a
 * failure before that. */
template <typename Ready>
int serve(const Options &o, Ready ready)
{
	std::vector<std::string> args{"velto-fuse", "-o",
				      "default_permissions,fsname=velto:" + o.share +
					  ",subtype=velto"};
	/* Run as root, the bridge serves every user, as a local file system
	 * does; the kernel still checks modes and ACLs (default_permissions). */
	if (geteuid() == 0) {
		args.insert(args.end(), {"-o", "allow_other"});
	}
	for (const std::string &opt : o.fuse_options) {
		args.insert(args.end(), {"-o", opt});
	}
	std::vector<char *> argv;
	for (std::string &a : args) {
		argv.push_back(a.data());
	}
	fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
	fuse_operations ops = make_operations();
	fuse *f = fuse_new(&fargs, &ops, sizeof(ops), nullptr);
	if (f == nullptr) {
		ready("cannot set up the FUSE session (see the message above)");
		return 1;
	}
	if (fuse_mount(f, o.mountpoint.c_str()) != 0) {
		fuse_destroy(f);
		ready(("cannot mount on " + o.mountpoint).c_str());
		return 1;
	}
	fuse_session *se = fuse_get_session(f);
	fuse_set_signal_handlers(se);
	ready(nullptr);
	/* Requests are served by up to max_threads threads at once, started
	 * as requests find every thread busy. */
	int r = -1;
	if (fuse_loop_config *loop = fuse_loop_cfg_create(); loop != nullptr) {
		fuse_loop_cfg_set_max_threads(loop, max_threads);
		r = fuse_loop_mt(f, loop);
		fuse_loop_cfg_destroy(loop);
	}
	fuse_remove_signal_handlers(se);
	fuse_unmount(f);
	fuse_destroy(f);
	return r == 0 || r == SIGINT || r == SIGTERM || r == SIGHUP ? 0 : 1;
}

/* Everything after the fork of a background bridge (or in the foreground
 * bridge itself): cluster, connection, mount, loop, and the way back. */
template <typename Ready>
int run(Options o, Ready ready)
{
	std::unique_ptr<velto::tools::Minicluster> cluster;
	std::string error;
	const char *config = o.config;
	if (o.minicluster) {
		try {
			cluster = std::make_unique<velto::tools::Minicluster>();
		} catch (const std::runtime_error &e) {
			ready(e.what());
			return 1;
		}
		config = cluster->config().c_str();
		fprintf(stderr, "velto-fuse: share configuration %s\n", config);
	}
	if (!connect(&o, config, &error)) {
		ready(error.c_str());
		disconnect();
		return 1;
	}
	int status = serve(o, ready);
	disconnect();
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	velto::tools::start_tool("velto-fuse");
	if (!parse_options(argc, argv, &o)) {
		usage(stderr, program_invocation_short_name);
		return 2;
	}
	if (std::string error; !check_mountpoint(&o.mountpoint, &error)) {
		fprintf(stderr, "velto-fuse: %s\n", error.c_str());
		return 1;
	}
	if (o.foreground) {
		return run(o, [](const char *failure) {
			if (failure != nullptr) {
				fprintf(stderr, "velto-fuse: %s\n", failure);
			}
		});
	}
	/* In the background the bridge forks before libcephfs starts its
	 * threads; the parent waits until the mount stands or has failed, so
	 * that its exit status and messages tell the admin which. */
	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) != 0) {
		perror("velto-fuse: pipe");
		return 1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		perror("velto-fuse: fork");
		return 1;
	}
	if (pid > 0) {
		close(pipefd[1]);
		/* One line; helpers of the child (the cluster's watchdog) may
		 * keep the pipe open, so the end of the line ends the report. */
		std::string report;
		char c;
		while (read(pipefd[0], &c, 1) == 1 && c != '\n') {
			report += c;
		}
		if (report == "ok") {
			return 0;
		}
		fprintf(stderr, "velto-fuse: %s\n",
			report.empty() ? "the bridge ended" : report.c_str());
		return 1;
	}
	close(pipefd[0]);
	setsid();
	return run(o, [fd = pipefd[1]](const char *failure) {
		std::string text = std::string(failure == nullptr ? "ok" : failure) + "\n";
		ssize_t ignored = write(fd, text.data(), text.size());
		(void)ignored;
		close(fd);
		if (failure == nullptr) {
			if (chdir("/") != 0) {
				return;
			}
			int null = open("/dev/null", O_RDWR);
			if (null >= 0) {
				dup2(null, STDIN_FILENO);
				dup2(null, STDOUT_FILENO);
				dup2(null, STDERR_FILENO);
				close(null);
			}
		}
	});
}
