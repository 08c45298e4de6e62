// The bridge's operations: each FUSE request of the mount answered through
// the share's module chain, on the nodes of the bridge's inode table.
//
// Every operation returns what FUSE answers: 0 or a count on success, -errno
// on failure.  The FUSE session's glue (lowlevel.cpp) turns those into
// replies; tests call the operations directly.
//
// The share is connected through the host layer.  When the module reports
// that the connection's client was shut down (ESHUTDOWN: the cluster evicted
// it), the bridge connects the share again and repeats the operation once on
// the new connection; files and directories opened before keep their old
// connection and answer EIO from then on, so that a descriptor of the old
// client is never taken for one of the new.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "inode_table.h"
#include "velto_host.h"

namespace velto::fuse {

// Who asks: new names are theirs, and their umask applies to them.
struct Caller {
	uid_t uid;
	gid_t gid;
	mode_t umask;
};

// One connection of the share, disconnected when the last operation or open
// file holding it lets go.
class Connection {
public:
	Connection(TALLOC_CTX *mem, connection_struct *conn) : mem_(mem), conn_(conn) {}
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	connection_struct *get() const { return conn_; }

private:
	TALLOC_CTX *mem_;
	connection_struct *conn_;
};
using ConnectionRef = std::shared_ptr<Connection>;

// An open file (fh of FUSE), the connection it was opened on and its node.
struct OpenFile {
	ConnectionRef conn;
	files_struct *fsp;
	fuse_ino_t node;
};

// A directory stream (fh of FUSE), the position it stands at, its connection
// and its node.
struct OpenDir {
	ConnectionRef conn;
	files_struct *fsp;
	DIR *dirp;
	long pos;
	fuse_ino_t node;
};

class Bridge {
public:
	// connect makes a new connection of the share (on a talloc context of
	// its own), or nullptr with *error set.
	using Connector = std::function<connection_struct *(TALLOC_CTX *mem, std::string *error)>;
	// Told (from the thread that noticed) after the share was connected
	// again, to drop what the kernel caches.
	using Reconnected = std::function<void()>;

	// Connects the share once; false with *error set when that fails.
	bool start(Connector connect, std::string *error);
	void set_cache_seconds(double seconds) { cache_seconds_ = seconds; }
	// How a symbolic link's own times are set (the module's time operation
	// follows a final link): past_chain.h's set_link_times in the bridge;
	// unset, such a setattr answers ENOSYS.
	using LinkTimes = int (*)(connection_struct *conn, const char *path, const timespec &atime,
				  const timespec &mtime);
	void set_link_times(LinkTimes link_times) { link_times_ = link_times; }
	double cache_seconds() const { return cache_seconds_; }
	void on_reconnect(Reconnected reconnected);
	// The connection that new operations use.
	ConnectionRef connection() const;
	// Drops the connection (open files keep theirs until released).
	void stop();
	const InodeTable &table() const { return *table_; }

	/* Names */
	int lookup(fuse_ino_t parent, const char *name, fuse_entry_param *e);
	void forget(fuse_ino_t node, std::uint64_t n) { table_->forget(node, n); }
	int getattr(fuse_ino_t node, const OpenFile *file, struct stat *st);
	int setattr(fuse_ino_t node, const struct stat &attr, int to_set, const OpenFile *file,
		    struct stat *st);
	int readlink(fuse_ino_t node, std::string *text);
	int mknod(fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev,
		  const Caller &caller, fuse_entry_param *e);
	int mkdir(fuse_ino_t parent, const char *name, mode_t mode, const Caller &caller,
		  fuse_entry_param *e);
	int symlink(const char *text, fuse_ino_t parent, const char *name, const Caller &caller,
		    fuse_entry_param *e);
	int unlink(fuse_ino_t parent, const char *name);
	int rmdir(fuse_ino_t parent, const char *name);
	int rename(fuse_ino_t parent, const char *name, fuse_ino_t to_parent, const char *to_name,
		   unsigned int flags);
	int link(fuse_ino_t node, fuse_ino_t to_parent, const char *to_name, fuse_entry_param *e);
	int statfs(fuse_ino_t node, struct statvfs *st);

	/* File data */
	int open(fuse_ino_t node, int flags, OpenFile **file);
	int create(fuse_ino_t parent, const char *name, mode_t mode, int flags,
		   const Caller &caller, OpenFile **file, fuse_entry_param *e);
	int read(const OpenFile &file, char *buf, size_t size, off_t offset);
	int write(const OpenFile &file, const char *buf, size_t size, off_t offset);
	int fsync(const OpenFile &file);
	int fallocate(const OpenFile &file, int mode, off_t offset, off_t length);
	int release(OpenFile *file);

	/* Locks, through the module's lock slots (for a share whose
	 * "ceph:cluster locks" is on; otherwise the kernel keeps them).  Each
	 * open file is one lock owner.  flock waits, unless op has LOCK_NB,
	 * by trying again every few milliseconds until stop says so. */
	int getlk(const OpenFile &file, struct flock *lock);
	int setlk(const OpenFile &file, const struct flock &lock, bool wait);
	int flock(const OpenFile &file, int op, const std::function<bool()> &stop);

	/* Directories; add returns false when the reply has no room left.
	 * Plain entries have only the inode number and type in e->attr; with
	 * plus, each entry but "." and ".." is looked up as well, known or
	 * not (its node in e->ino, counted as a lookup the kernel makes; an
	 * entry add finds no room for is forgotten again). */
	using AddEntry =
	    std::function<bool(const char *name, const fuse_entry_param &e, off_t next)>;
	int opendir(fuse_ino_t node, OpenDir **dir);
	int readdir(OpenDir &dir, off_t offset, bool plus, const AddEntry &add);
	/* Whether the kernel may keep a file's data across opens: when it
	 * keeps attributes at all, as it then drops the data once they show
	 * another size or time. */
	bool keep_cache() const { return cache_seconds_ > 0; }
	int releasedir(OpenDir *dir);

	/* Extended attributes and ACLs; getxattr and listxattr with size 0
	 * answer the size the value needs. */
	int setxattr(fuse_ino_t node, const char *name, const char *value, size_t size, int flags);
	int getxattr(fuse_ino_t node, const char *name, char *value, size_t size);
	int listxattr(fuse_ino_t node, char *list, size_t size);
	int removexattr(fuse_ino_t node, const char *name);

private:
	template <typename Op>
	int on_connection(Op op);
	template <typename Op>
	int on_child(fuse_ino_t parent, const char *name, Op op);
	int on_file(const ConnectionRef &conn, int r);
	int remove_name(fuse_ino_t parent, const char *name, int flags);
	ConnectionRef holder(connection_struct *conn) const;
	int keep_open(connection_struct *conn, files_struct *fsp, fuse_ino_t node, OpenFile **file);
	int on_unnamed(fuse_ino_t node, const std::function<int(const OpenFile &)> &op);
	bool reconnect(const ConnectionRef &stale);
	void remember_entry(fuse_ino_t parent, const char *name, fuse_entry_param *e);
	int entry_at(connection_struct *conn, fuse_ino_t parent, const char *name,
		     const std::string &path, fuse_entry_param *e);
	int entry_of(connection_struct *conn, fuse_ino_t parent, const char *name,
		     fuse_entry_param *e);
	int created(connection_struct *conn, fuse_ino_t parent, const char *name,
		    const std::string &path, const Caller &caller, fuse_entry_param *e);
	int set_times(connection_struct *conn, const std::string &path, mode_t type,
		      const struct stat &attr, int to_set);
	int set_acl(connection_struct *conn, fuse_ino_t node, const std::string &path,
		    SMB_ACL_TYPE_T type, const char *value, size_t size);

	Connector connect_;
	Reconnected reconnected_;
	LinkTimes link_times_ = nullptr;
	double cache_seconds_ = 1.0;
	std::unique_ptr<InodeTable> table_;
	/* Open files by node: a file removed while open has no name left,
	 * and the kernel still asks for its attributes by node. */
	std::mutex open_mutex_;
	std::unordered_multimap<fuse_ino_t, OpenFile *> open_;
	mutable std::mutex conn_mutex_;
	ConnectionRef conn_;
};

} // namespace velto::fuse
