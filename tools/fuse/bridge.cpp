#include "bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "acl_xattr.h"
/* The bridge writes in the default class. */
#define DBGC_CLASS DBGC_ALL
#include "debug.h"

namespace velto::fuse {

namespace {

using velto::vfs_call;
using Frame = velto::StackFrame;

/* The module's connect and disconnect keep process-wide state without a
 * lock, as a server process calls them from one thread: the bridge makes
 * them one at a time. */
std::recursive_mutex &connect_mutex()
{
	static std::recursive_mutex mutex;
	return mutex;
}

/* The answer of a module call: -errno on failure. */
int result(long r)
{
	return r < 0 ? -errno : static_cast<int>(r);
}

smb_filename *name_of(TALLOC_CTX *ctx, const std::string &path)
{
	return synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, 0, 0);
}

/* The share path of the directory that holds path. */
std::string parent_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void to_stat(const SMB_STRUCT_STAT &sx, struct stat *st)
{
	*st = {};
	st->st_dev = sx.st_ex_dev;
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

int lstat_path(connection_struct *conn, const std::string &path, struct stat *st)
{
	Frame frame;
	smb_filename *name = name_of(frame.ctx(), path);
	if (vfs_call<&vfs_fn_pointers::lstat_fn>(conn, name) != 0) {
		return -errno;
	}
	to_stat(name->st, st);
	return 0;
}

int fstat_file(files_struct *fsp, struct stat *st)
{
	SMB_STRUCT_STAT sx{};
	if (vfs_call<&vfs_fn_pointers::fstat_fn>(fsp->conn, fsp, &sx) != 0) {
		return -errno;
	}
	to_stat(sx, st);
	return 0;
}

/* Refreshes the stat an open record keeps, as the server's records keep
 * the stat of what they opened: the module tells a directory from a file
 * by it, instead of asking the client on every read.  0 or -errno. */
int keep_stat(files_struct *fsp)
{
	return vfs_call<&vfs_fn_pointers::fstat_fn>(fsp->conn, fsp, &fsp->fsp_name->st) == 0
		   ? 0
		   : -errno;
}

/* The mode a new name of the caller gets: the caller's umask applies unless
 * the parent directory has a default ACL, which then decides instead (the
 * kernel leaves both to the file system when it hands over ACLs). */
mode_t creation_mode(connection_struct *conn, const std::string &path, mode_t mode,
		     const Caller &caller)
{
	/* A umask that takes nothing away gives the same mode either way:
	 * no need to ask for the parent's ACL. */
	if ((mode & ~caller.umask) == mode) {
		return mode;
	}
	Frame frame;
	SMB_ACL_T acl =
	    vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(conn,
							    name_of(frame.ctx(), parent_of(path)),
							    SMB_ACL_TYPE_DEFAULT, frame.ctx());
	if (acl != nullptr && acl->count > 0) {
		return mode;
	}
	return mode & ~caller.umask;
}

/* A new name belongs to the caller, as on a local file system, although
 * the module created it with the bridge's identity. */
int give_to_caller(connection_struct *conn, const std::string &path, const Caller &caller)
{
	if (caller.uid == geteuid() && caller.gid == getegid()) {
		return 0;
	}
	Frame frame;
	return result(vfs_call<&vfs_fn_pointers::lchown_fn>(conn, name_of(frame.ctx(), path),
							    caller.uid, caller.gid));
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

/* The time to set of setattr: now, the time given, or none (UTIME_OMIT). */
timespec time_to_set(int to_set, int given, int now, const timespec &ts)
{
	timespec t{};
	if ((to_set & now) != 0) {
		clock_gettime(CLOCK_REALTIME, &t);
	} else if ((to_set & given) != 0) {
		t = ts;
	} else {
		t.tv_nsec = UTIME_OMIT;
	}
	return t;
}

timespec host_time(const timespec &ts)
{
	return ts.tv_nsec == UTIME_OMIT ? make_omit_timespec() : ts;
}

} // namespace

Connection::~Connection()
{
	std::lock_guard lock(connect_mutex());
	velto::disconnect_share(conn_);
	talloc_free(mem_);
}

/* ------------------------------------------------------------------ */
/* The connection and its replacement                                  */
/* ------------------------------------------------------------------ */

bool Bridge::start(Connector connect, std::string *error)
{
	connect_ = std::move(connect);
	std::lock_guard lock(connect_mutex());
	TALLOC_CTX *mem = talloc_new(nullptr);
	connection_struct *conn = connect_(mem, error);
	if (conn == nullptr) {
		talloc_free(mem);
		return false;
	}
	std::string root = conn->connectpath;
	while (root.size() > 1 && root.back() == '/') {
		root.pop_back();
	}
	table_ = std::make_unique<InodeTable>(root);
	std::lock_guard conn_lock(conn_mutex_);
	conn_ = std::make_shared<Connection>(mem, conn);
	return true;
}

void Bridge::on_reconnect(Reconnected reconnected)
{
	std::lock_guard lock(connect_mutex());
	reconnected_ = std::move(reconnected);
}

ConnectionRef Bridge::connection() const
{
	std::lock_guard lock(conn_mutex_);
	return conn_;
}

void Bridge::stop()
{
	ConnectionRef last;
	std::lock_guard lock(conn_mutex_);
	last.swap(conn_);
}

/* Connects the share again unless another thread did since stale failed;
 * whether there is a connection other than stale now. */
bool Bridge::reconnect(const ConnectionRef &stale)
{
	std::lock_guard lock(connect_mutex());
	if (ConnectionRef now = connection(); now != stale) {
		return now != nullptr;
	}
	TALLOC_CTX *mem = talloc_new(nullptr);
	std::string error;
	connection_struct *conn = connect_(mem, &error);
	if (conn == nullptr) {
		talloc_free(mem);
		DBG_ERR("the cluster shut this client down (evicted); connecting the share "
			"again failed: %s\n",
			error.c_str());
		return false;
	}
	{
		std::lock_guard conn_lock(conn_mutex_);
		conn_ = std::make_shared<Connection>(mem, conn);
	}
	DBG_ERR("the cluster shut this client down (evicted); connected the share again "
		"(files open before answer EIO)\n");
	if (reconnected_) {
		reconnected_();
	}
	return true;
}

/* Runs op on the current connection; when the connection's client was
 * shut down, once more on a new one. */
template <typename Op>
int Bridge::on_connection(Op op)
{
	ConnectionRef conn = connection();
	if (conn == nullptr) {
		return -EIO;
	}
	int r = op(conn->get());
	if (r == -ESHUTDOWN && reconnect(conn)) {
		r = op(connection()->get());
	}
	return r == -ESHUTDOWN ? -EIO : r;
}

/* An operation on NAME in the directory node PARENT, on the current
 * connection: op(conn, path), or ENOENT when the table has no path for
 * PARENT. */
template <typename Op>
int Bridge::on_child(fuse_ino_t parent, const char *name, Op op)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->child_path(parent, name);
		return path ? op(conn, *path) : -ENOENT;
	});
}

/* The answer r of a call on a record of conn: a client that was shut
 * down is replaced for later operations, and the record answers EIO. */
int Bridge::on_file(const ConnectionRef &conn, int r)
{
	if (r == -ESHUTDOWN) {
		reconnect(conn);
		return -EIO;
	}
	return r;
}

/* The current connection if it is conn: what a record opened on conn is
 * kept with.  nullptr when the share was connected again meanwhile. */
ConnectionRef Bridge::holder(connection_struct *conn) const
{
	ConnectionRef ref = connection();
	return ref != nullptr && ref->get() == conn ? ref : nullptr;
}

/* ------------------------------------------------------------------ */
/* Names                                                               */
/* ------------------------------------------------------------------ */

/* The entry of NAME in PARENT whose attributes e->attr holds: its node
 * (counted as a lookup the kernel makes) and the --cache timeouts. */
void Bridge::remember_entry(fuse_ino_t parent, const char *name, fuse_entry_param *e)
{
	e->ino = table_->remember(parent, name, {e->attr.st_dev, e->attr.st_ino}, e->attr.st_mode);
	e->attr_timeout = cache_seconds_;
	e->entry_timeout = cache_seconds_;
}

/* The entry of NAME in PARENT, at path, as lstat finds it. */
int Bridge::entry_at(connection_struct *conn, fuse_ino_t parent, const char *name,
		     const std::string &path, fuse_entry_param *e)
{
	*e = {};
	if (int r = lstat_path(conn, path, &e->attr); r != 0) {
		return r;
	}
	remember_entry(parent, name, e);
	return 0;
}

int Bridge::entry_of(connection_struct *conn, fuse_ino_t parent, const char *name,
		     fuse_entry_param *e)
{
	std::optional<std::string> path = table_->child_path(parent, name);
	return path ? entry_at(conn, parent, name, *path, e) : -ENOENT;
}

int Bridge::lookup(fuse_ino_t parent, const char *name, fuse_entry_param *e)
{
	return on_child(parent, name, [&](connection_struct *conn, const std::string &path) {
		return entry_at(conn, parent, name, path, e);
	});
}

int Bridge::getattr(fuse_ino_t node, const OpenFile *file, struct stat *st)
{
	if (file != nullptr) {
		if (file->conn != connection()) {
			return -EIO;
		}
		return on_file(file->conn, fstat_file(file->fsp, st));
	}
	if (!table_->path(node)) {
		return on_unnamed(node, [&](const OpenFile &f) { return fstat_file(f.fsp, st); });
	}
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		return path ? lstat_path(conn, *path, st) : -ENOENT;
	});
}

int Bridge::set_times(connection_struct *conn, const std::string &path, mode_t type,
		      const struct stat &attr, int to_set)
{
	timespec atime =
	    time_to_set(to_set, FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr.st_atim);
	timespec mtime =
	    time_to_set(to_set, FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr.st_mtim);
	Frame frame;
	smb_filename *fname = name_of(frame.ctx(), path);
	/* The module sets times through a final symbolic link, so a link's
	 * own times are set on the module's mount directly; its target must
	 * not get them.  The node's type is that of its file id, which never
	 * changes: only a node of unknown type is looked at first. */
	if (type == 0) {
		if (vfs_call<&vfs_fn_pointers::lstat_fn>(conn, fname) != 0) {
			return -errno;
		}
		type = fname->st.st_ex_mode;
	}
	if (S_ISLNK(type)) {
		return link_times_ == nullptr ? -ENOSYS
					      : link_times_(conn, fname->base_name, atime, mtime);
	}
	smb_file_time ft{};
	ft.atime = host_time(atime);
	ft.mtime = host_time(mtime);
	ft.ctime = make_omit_timespec();
	ft.create_time = make_omit_timespec();
	return result(vfs_call<&vfs_fn_pointers::ntimes_fn>(conn, fname, &ft));
}

int Bridge::setattr(fuse_ino_t node, const struct stat &attr, int to_set, const OpenFile *file,
		    struct stat *st)
{
	if (file != nullptr && file->conn != connection()) {
		return -EIO;
	}
	if (file == nullptr && !table_->path(node)) {
		return on_unnamed(node, [&](const OpenFile &f) {
			return setattr(node, attr, to_set, &f, st);
		});
	}
	auto apply = [&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path && file == nullptr) {
			return -ENOENT;
		}
		Frame frame;
		files_struct *fsp = file != nullptr ? file->fsp : nullptr;
		if ((to_set & FUSE_SET_ATTR_MODE) != 0) {
			int r =
			    fsp != nullptr
				? vfs_call<&vfs_fn_pointers::fchmod_fn>(conn, fsp, attr.st_mode)
				: vfs_call<&vfs_fn_pointers::chmod_fn>(conn,
								       name_of(frame.ctx(), *path),
								       attr.st_mode);
			if (r != 0) {
				return -errno;
			}
		}
		if ((to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
			uid_t uid = (to_set & FUSE_SET_ATTR_UID) != 0 ? attr.st_uid : uid_t(-1);
			gid_t gid = (to_set & FUSE_SET_ATTR_GID) != 0 ? attr.st_gid : gid_t(-1);
			int r =
			    fsp != nullptr
				? vfs_call<&vfs_fn_pointers::fchown_fn>(conn, fsp, uid, gid)
				: vfs_call<&vfs_fn_pointers::lchown_fn>(conn,
									name_of(frame.ctx(), *path),
									uid, gid);
			if (r != 0) {
				return -errno;
			}
		}
		if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
			/* The module sets sizes of open files only. */
			files_struct *own =
			    fsp != nullptr
				? nullptr
				: velto::open_file(conn, frame.ctx(), path->c_str(), O_WRONLY, 0);
			if (fsp == nullptr && own == nullptr) {
				return -errno;
			}
			int r = vfs_call<&vfs_fn_pointers::ftruncate_fn>(conn,
									 fsp != nullptr ? fsp : own,
									 attr.st_size);
			int saved = errno;
			if (own != nullptr) {
				velto::close_file(own);
			}
			if (r != 0) {
				return -saved;
			}
		}
		constexpr int times = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME |
				      FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
		if ((to_set & times) != 0) {
			/* Times are set by name; a file removed while open
			 * has none. */
			if (!path) {
				return -ESTALE;
			}
			if (int r = set_times(conn, *path, table_->type(node), attr, to_set);
			    r != 0) {
				return r;
			}
		}
		return fsp != nullptr ? fstat_file(fsp, st) : lstat_path(conn, *path, st);
	};
	if (file != nullptr) {
		return on_file(file->conn, apply(file->conn->get()));
	}
	return on_connection(apply);
}

int Bridge::readlink(fuse_ino_t node, std::string *text)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path) {
			return -ENOENT;
		}
		/* The kernel takes a link's text of less than a page; a
		 * longer one (made by another client) is a name too long for
		 * it, not a text to cut. */
		char buf[PATH_MAX];
		Frame frame;
		int n = vfs_call<&vfs_fn_pointers::readlinkat_fn>(conn, conn->cwd_fsp,
								  name_of(frame.ctx(), *path), buf,
								  sizeof(buf));
		if (n < 0) {
			return -errno;
		}
		if (static_cast<size_t>(n) >= sizeof(buf)) {
			return -ENAMETOOLONG;
		}
		text->assign(buf, static_cast<size_t>(n));
		return 0;
	});
}

/* Entry of a name just created at path: given to the caller, then looked
 * up. */
int Bridge::created(connection_struct *conn, fuse_ino_t parent, const char *name,
		    const std::string &path, const Caller &caller, fuse_entry_param *e)
{
	if (int r = give_to_caller(conn, path, caller); r != 0) {
		return r;
	}
	return entry_at(conn, parent, name, path, e);
}

int Bridge::mknod(fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev,
		  const Caller &caller, fuse_entry_param *e)
{
	return on_child(parent, name, [&](connection_struct *conn, const std::string &path) {
		Frame frame;
		if (vfs_call<&vfs_fn_pointers::mknodat_fn>(conn, conn->cwd_fsp,
							   name_of(frame.ctx(), path),
							   creation_mode(conn, path, mode, caller),
							   rdev) != 0) {
			return -errno;
		}
		return created(conn, parent, name, path, caller, e);
	});
}

int Bridge::mkdir(fuse_ino_t parent, const char *name, mode_t mode, const Caller &caller,
		  fuse_entry_param *e)
{
	return on_child(parent, name, [&](connection_struct *conn, const std::string &path) {
		Frame frame;
		if (vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn, conn->cwd_fsp,
							   name_of(frame.ctx(), path),
							   creation_mode(conn, path, mode,
									 caller)) != 0) {
			return -errno;
		}
		return created(conn, parent, name, path, caller, e);
	});
}

int Bridge::symlink(const char *text, fuse_ino_t parent, const char *name, const Caller &caller,
		    fuse_entry_param *e)
{
	return on_child(parent, name, [&](connection_struct *conn, const std::string &path) {
		Frame frame;
		/* The link's text is stored as given, never joined to the
		 * share. */
		if (vfs_call<&vfs_fn_pointers::symlinkat_fn>(conn, name_of(frame.ctx(), text),
							     conn->cwd_fsp,
							     name_of(frame.ctx(), path)) != 0) {
			return -errno;
		}
		return created(conn, parent, name, path, caller, e);
	});
}

/* unlink and rmdir: the name goes, and with it the table's name. */
int Bridge::remove_name(fuse_ino_t parent, const char *name, int flags)
{
	return on_child(parent, name, [&](connection_struct *conn, const std::string &path) {
		Frame frame;
		if (vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn, conn->cwd_fsp,
							    name_of(frame.ctx(), path),
							    flags) != 0) {
			return -errno;
		}
		table_->unlinked(parent, name);
		return 0;
	});
}

int Bridge::unlink(fuse_ino_t parent, const char *name)
{
	return remove_name(parent, name, 0);
}

int Bridge::rmdir(fuse_ino_t parent, const char *name)
{
	return remove_name(parent, name, AT_REMOVEDIR);
}

int Bridge::rename(fuse_ino_t parent, const char *name, fuse_ino_t to_parent, const char *to_name,
		   unsigned int flags)
{
	/* The module renames only the plain way (no exchange, no no-replace). */
	if (flags != 0) {
		return -EINVAL;
	}
	/* Two names of one file: a rename changes nothing (CephFS would
	 * remove the name it came from).  The kernel has looked both up. */
	std::optional<std::uint64_t> from = table_->node_at(parent, name);
	if (from && from == table_->node_at(to_parent, to_name)) {
		return 0;
	}
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->child_path(parent, name);
		std::optional<std::string> to = table_->child_path(to_parent, to_name);
		if (!path || !to) {
			return -ENOENT;
		}
		Frame frame;
		if (vfs_call<&vfs_fn_pointers::renameat_fn>(conn, conn->cwd_fsp,
							    name_of(frame.ctx(), *path),
							    conn->cwd_fsp,
							    name_of(frame.ctx(), *to)) != 0) {
			return -errno;
		}
		table_->renamed(parent, name, to_parent, to_name);
		return 0;
	});
}

int Bridge::link(fuse_ino_t node, fuse_ino_t to_parent, const char *to_name, fuse_entry_param *e)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		std::optional<std::string> to = table_->child_path(to_parent, to_name);
		if (!path || !to) {
			return -ENOENT;
		}
		Frame frame;
		if (vfs_call<&vfs_fn_pointers::linkat_fn>(conn, conn->cwd_fsp,
							  name_of(frame.ctx(), *path),
							  conn->cwd_fsp, name_of(frame.ctx(), *to),
							  0) != 0) {
			return -errno;
		}
		return entry_of(conn, to_parent, to_name, e);
	});
}

int Bridge::statfs(fuse_ino_t node, struct statvfs *st)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		Frame frame;
		vfs_statvfs_struct v{};
		if (vfs_call<&vfs_fn_pointers::statvfs_fn>(
			conn,
			name_of(frame.ctx(), path.value_or(table_->path(InodeTable::root).value())),
			&v) != 0) {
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
	});
}

/* ------------------------------------------------------------------ */
/* File data                                                           */
/* ------------------------------------------------------------------ */

/* An open record of node kept as a FUSE handle with its connection; EIO
 * (the record closed) when the share was connected again meanwhile. */
int Bridge::keep_open(connection_struct *conn, files_struct *fsp, fuse_ino_t node, OpenFile **file)
{
	ConnectionRef ref = holder(conn);
	if (ref == nullptr) {
		velto::close_file(fsp);
		return -EIO;
	}
	*file = new OpenFile{ref, fsp, node};
	std::lock_guard lock(open_mutex_);
	open_.emplace(node, *file);
	return 0;
}

/* op on an open file of node, for a node without a name; ENOENT when it
 * has none open either. */
int Bridge::on_unnamed(fuse_ino_t node, const std::function<int(const OpenFile &)> &op)
{
	std::lock_guard lock(open_mutex_);
	auto it = open_.find(node);
	if (it == open_.end()) {
		return -ENOENT;
	}
	if (it->second->conn != connection()) {
		return -EIO;
	}
	return on_file(it->second->conn, op(*it->second));
}

int Bridge::open(fuse_ino_t node, int flags, OpenFile **file)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path) {
			return -ENOENT;
		}
		/* Every record that outlives a request has a talloc tree of
		 * its own, since requests run on several threads at once. */
		files_struct *fsp = velto::open_file(conn, nullptr, path->c_str(), flags, 0);
		if (fsp == nullptr) {
			return -errno;
		}
		if (int r = keep_stat(fsp); r != 0) {
			velto::close_file(fsp);
			return r;
		}
		return keep_open(conn, fsp, node, file);
	});
}

int Bridge::create(fuse_ino_t parent, const char *name, mode_t mode, int flags,
		   const Caller &caller, OpenFile **file, fuse_entry_param *e)
{
	return on_child(parent, name, [&](connection_struct *conn, const std::string &path) {
		files_struct *fsp = velto::open_file(conn, nullptr, path.c_str(), flags | O_CREAT,
						     creation_mode(conn, path, mode, caller));
		if (fsp == nullptr) {
			return -errno;
		}
		/* The entry is what the new record holds, read through it
		 * (no second walk of the path), and the record keeps it. */
		int r = give_to_caller(conn, path, caller);
		if (r == 0) {
			r = keep_stat(fsp);
		}
		if (r != 0) {
			velto::close_file(fsp);
			return r;
		}
		*e = {};
		to_stat(fsp->fsp_name->st, &e->attr);
		remember_entry(parent, name, e);
		return keep_open(conn, fsp, e->ino, file);
	});
}

int Bridge::read(const OpenFile &file, char *buf, size_t size, off_t offset)
{
	if (file.conn != connection()) {
		return -EIO;
	}
	return on_file(file.conn,
		       result(vfs_call<&vfs_fn_pointers::pread_fn>(file.fsp->conn, file.fsp, buf,
								   size, offset)));
}

int Bridge::write(const OpenFile &file, const char *buf, size_t size, off_t offset)
{
	if (file.conn != connection()) {
		return -EIO;
	}
	return on_file(file.conn,
		       result(vfs_call<&vfs_fn_pointers::pwrite_fn>(file.fsp->conn, file.fsp, buf,
								    size, offset)));
}

/* A flush through the module's asynchronous request, run on the thread's
 * event loop to its result, as the server does.  The module always
 * flushes data and metadata. */
int Bridge::fsync(const OpenFile &file)
{
	if (file.conn != connection()) {
		return -EIO;
	}
	return on_file(file.conn, result(velto::run_fsync(file.fsp)));
}

int Bridge::fallocate(const OpenFile &file, int mode, off_t offset, off_t length)
{
	if (file.conn != connection()) {
		return -EIO;
	}
	return on_file(file.conn,
		       result(vfs_call<&vfs_fn_pointers::fallocate_fn>(file.fsp->conn, file.fsp,
								       static_cast<uint32_t>(mode),
								       offset, length)));
}

int Bridge::release(OpenFile *file)
{
	{
		std::lock_guard lock(open_mutex_);
		auto [first, last] = open_.equal_range(file->node);
		for (auto it = first; it != last; ++it) {
			if (it->second == file) {
				open_.erase(it);
				break;
			}
		}
	}
	bool current = file->conn == connection();
	int r = result(velto::close_file(file->fsp));
	delete file;
	/* What the old client could not flush is lost; its close said so
	 * already, or says EIO now. */
	return current ? r : (r < 0 ? -EIO : 0);
}

/* ------------------------------------------------------------------ */
/* Locks                                                               */
/* ------------------------------------------------------------------ */

int Bridge::getlk(const OpenFile &file, struct flock *lock)
{
	if (file.conn != connection()) {
		return -EIO;
	}
	off_t offset = lock->l_start;
	off_t count = lock->l_len;
	int type = lock->l_type;
	pid_t pid = 0;
	errno = 0;
	if (!vfs_call<&vfs_fn_pointers::getlock_fn>(file.fsp->conn, file.fsp, &offset, &count,
						    &type, &pid)) {
		return on_file(file.conn, errno == 0 ? -ENOLCK : -errno);
	}
	lock->l_type = static_cast<short>(type);
	if (type != F_UNLCK) {
		lock->l_start = offset;
		lock->l_len = count;
		lock->l_pid = pid;
	}
	return 0;
}

int Bridge::setlk(const OpenFile &file, const struct flock &lock, bool wait)
{
	if (file.conn != connection()) {
		return -EIO;
	}
	errno = 0;
	if (vfs_call<&vfs_fn_pointers::lock_fn>(file.fsp->conn, file.fsp, wait ? F_SETLKW : F_SETLK,
						lock.l_start, lock.l_len, lock.l_type)) {
		return 0;
	}
	return on_file(file.conn, errno == 0 ? -ENOLCK : -errno);
}

int Bridge::flock(const OpenFile &file, int op, const std::function<bool()> &stop)
{
	if (file.conn != connection()) {
		return -EIO;
	}
	/* The slot's share modes: both shares unlock, a shared read is a
	 * shared lock, no sharing an exclusive one. */
	constexpr uint32_t share_read = 1;
	constexpr uint32_t share_write = 2;
	uint32_t share = (op & LOCK_UN) != 0   ? share_read | share_write
			 : (op & LOCK_SH) != 0 ? share_read
					       : 0;
	for (;;) {
		if (vfs_call<&vfs_fn_pointers::kernel_flock_fn>(file.fsp->conn, file.fsp, share,
								0) == 0) {
			return 0;
		}
		if (errno != EWOULDBLOCK || (op & LOCK_NB) != 0) {
			return on_file(file.conn, -errno);
		}
		if (stop()) {
			return -EINTR;
		}
		struct timespec pause = {0, 5 * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
}

/* ------------------------------------------------------------------ */
/* Directories                                                         */
/* ------------------------------------------------------------------ */

int Bridge::opendir(fuse_ino_t node, OpenDir **dir)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path) {
			return -ENOENT;
		}
		files_struct *fsp = velto::make_fsp(conn, nullptr, path->c_str());
		if (fsp == nullptr) {
			return -ENOMEM;
		}
		DIR *dirp = vfs_call<&vfs_fn_pointers::fdopendir_fn>(conn, fsp, nullptr, 0);
		if (dirp == nullptr) {
			int saved = errno;
			talloc_free(fsp);
			return -saved;
		}
		ConnectionRef ref = holder(conn);
		if (ref == nullptr) {
			vfs_call<&vfs_fn_pointers::closedir_fn>(conn, dirp);
			talloc_free(fsp);
			return -EIO;
		}
		*dir = new OpenDir{ref, fsp, dirp, 0, node};
		return 0;
	});
}

/* Entries from the stream's position on; each entry's FUSE offset is the
 * stream position after it, so a later call (or a seek of the reader)
 * continues exactly there. */
int Bridge::readdir(OpenDir &dir, off_t offset, bool plus, const AddEntry &add)
{
	if (dir.conn != connection()) {
		return -EIO;
	}
	connection_struct *conn = dir.fsp->conn;
	if (offset != dir.pos) {
		if (offset == 0) {
			vfs_call<&vfs_fn_pointers::rewind_dir_fn>(conn, dir.dirp);
		} else {
			vfs_call<&vfs_fn_pointers::seekdir_fn>(conn, dir.dirp, offset);
		}
		dir.pos = offset;
	}
	for (;;) {
		errno = 0;
		struct dirent *de =
		    vfs_call<&vfs_fn_pointers::readdir_fn>(conn, dir.fsp, dir.dirp, nullptr);
		if (de == nullptr) {
			return on_file(dir.conn, -errno);
		}
		long next = vfs_call<&vfs_fn_pointers::telldir_fn>(conn, dir.dirp);
		if (next < 0) {
			return on_file(dir.conn, -errno);
		}
		fuse_entry_param e{};
		e.attr.st_ino = de->d_ino;
		e.attr.st_mode = DTTOIF(de->d_type);
		bool dots = strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0;
		/* Every name is looked up, those the kernel knows too: it
		 * counts the lookup and takes the fresh attributes, where it
		 * would otherwise ask for each name whose time ran out in a
		 * request of its own.  An entry that went meanwhile is listed
		 * without its attributes. */
		if (plus && !dots && entry_of(conn, dir.node, de->d_name, &e) != 0) {
			e = {};
			e.attr.st_ino = de->d_ino;
			e.attr.st_mode = DTTOIF(de->d_type);
		}
		if (!add(de->d_name, e, next)) {
			/* The reply is full: this entry comes first next time. */
			if (e.ino != 0) {
				table_->forget(e.ino, 1);
			}
			vfs_call<&vfs_fn_pointers::seekdir_fn>(conn, dir.dirp, dir.pos);
			return 0;
		}
		dir.pos = next;
	}
}

int Bridge::releasedir(OpenDir *dir)
{
	int r = result(vfs_call<&vfs_fn_pointers::closedir_fn>(dir->fsp->conn, dir->dirp));
	talloc_free(dir->fsp);
	delete dir;
	return r < 0 ? -EIO : 0;
}

/* ------------------------------------------------------------------ */
/* Extended attributes and ACLs                                        */
/* ------------------------------------------------------------------ */

/* An ACL in the kernel's form, set through the module's ACL operation on
 * an open record of the node when it has one on conn (a copy sets the ACL
 * of the file it has open: that file itself, with no walk of its path),
 * else on a path reference of the file. */
int Bridge::set_acl(connection_struct *conn, fuse_ino_t node, const std::string &path,
		    SMB_ACL_TYPE_T type, const char *value, size_t size)
{
	Frame frame;
	SMB_ACL_T acl = acl_from_xattr(frame.ctx(), value, size);
	if (acl == nullptr) {
		return -errno;
	}
	{
		std::lock_guard lock(open_mutex_);
		auto [first, last] = open_.equal_range(node);
		for (auto it = first; it != last; ++it) {
			if (it->second->conn->get() == conn) {
				return result(vfs_call<&vfs_fn_pointers::sys_acl_set_fd_fn>(
				    conn, it->second->fsp, type, acl));
			}
		}
	}
	files_struct *fsp = velto::open_pathref(conn, frame.ctx(), path.c_str());
	if (fsp == nullptr) {
		return -errno;
	}
	int r = result(vfs_call<&vfs_fn_pointers::sys_acl_set_fd_fn>(conn, fsp, type, acl));
	int saved = errno;
	velto::close_file(fsp);
	errno = saved;
	return r;
}

/* The kernel hands the bridge a symbolic link itself only for the l*xattr
 * calls (it follows the link for the others); a link has no extended
 * attributes of its own here, and the module's attribute calls would reach
 * its target instead. */
int Bridge::setxattr(fuse_ino_t node, const char *name, const char *value, size_t size, int flags)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path) {
			return -ENOENT;
		}
		if (std::optional<SMB_ACL_TYPE_T> type = acl_type_of(name)) {
			return set_acl(conn, node, *path, *type, value, size);
		}
		/* As local file systems refuse attributes on a link. */
		if (S_ISLNK(table_->type(node))) {
			return -EPERM;
		}
		Frame frame;
		return result(vfs_call<&vfs_fn_pointers::setxattr_fn>(conn,
								      name_of(frame.ctx(), *path),
								      name, value, size, flags));
	});
}

int Bridge::getxattr(fuse_ino_t node, const char *name, char *value, size_t size)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path) {
			return -ENOENT;
		}
		Frame frame;
		smb_filename *fname = name_of(frame.ctx(), *path);
		std::optional<SMB_ACL_TYPE_T> type = acl_type_of(name);
		if (!type) {
			if (S_ISLNK(table_->type(node))) {
				return -ENODATA;
			}
			return result(vfs_call<&vfs_fn_pointers::getxattr_fn>(conn, fname, name,
									      value, size));
		}
		SMB_ACL_T acl = vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(conn, fname, *type,
										frame.ctx());
		if (acl == nullptr) {
			return -errno;
		}
		/* The module answers a file without an ACL with one made from
		 * the mode (access) or an empty one (default); for the kernel
		 * either is no ACL at all. */
		if (*type == SMB_ACL_TYPE_ACCESS ? acl_is_minimal(*acl) : acl->count == 0) {
			return -ENODATA;
		}
		std::vector<char> bytes;
		if (!acl_to_xattr(*acl, &bytes)) {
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
	});
}

int Bridge::listxattr(fuse_ino_t node, char *list, size_t size)
{
	if (S_ISLNK(table_->type(node))) {
		return 0;
	}
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path) {
			return -ENOENT;
		}
		Frame frame;
		return result(vfs_call<&vfs_fn_pointers::listxattr_fn>(conn,
								       name_of(frame.ctx(), *path),
								       list, size));
	});
}

int Bridge::removexattr(fuse_ino_t node, const char *name)
{
	return on_connection([&](connection_struct *conn) {
		std::optional<std::string> path = table_->path(node);
		if (!path) {
			return -ENOENT;
		}
		Frame frame;
		smb_filename *fname = name_of(frame.ctx(), *path);
		if (acl_type_of(name) == SMB_ACL_TYPE_DEFAULT) {
			return result(
			    vfs_call<&vfs_fn_pointers::sys_acl_delete_def_file_fn>(conn, fname));
		}
		if (S_ISLNK(table_->type(node))) {
			return -ENODATA;
		}
		return result(vfs_call<&vfs_fn_pointers::removexattr_fn>(conn, fname, name));
	});
}

} // namespace velto::fuse
