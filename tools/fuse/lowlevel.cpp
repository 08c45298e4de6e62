/*
 * Turns FUSE low-level requests into calls on one Bridge and runs the session that delivers them.
 * A handler fetches the bridge from the request's user data, calls it, and turns the result (0 or
 * a count, or -errno) into the libfuse reply. Open files and directories travel as pointers in
 * fi->fh, from the open reply to the release. Where the kernel may not take a reply that handed it
 * a lookup or a handle, the handler gives that back to the bridge. serve_mount builds the table,
 * mounts, loops on several threads and tears down in order.
 */
#include "lowlevel.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

namespace velto::fuse {

namespace {

// The pointer given to fuse_session_new as user data comes back here, so that argument must stay a
// Bridge.
Bridge *of(fuse_req_t req)
{
	return static_cast<Bridge *>(fuse_req_userdata(req));
}

Caller caller_of(fuse_req_t req)
{
	const fuse_ctx *ctx = fuse_req_ctx(req);
	return {ctx->uid, ctx->gid, ctx->umask};
}

// Null when the kernel names no open file, as getattr and setattr may; the bridge then has only
// the node to go by. Handlers that dereference the result rely on the kernel sending the handle.
OpenFile *file_of(const fuse_file_info *fi)
{
	return fi == nullptr ? nullptr
			     : reinterpret_cast<OpenFile *>(static_cast<uintptr_t>(fi->fh));
}

// Unlike file_of, this needs a non-null fi: directory reads and releases come with the handle that
// op_opendir stored.
OpenDir *dir_of(const fuse_file_info *fi)
{
	return reinterpret_cast<OpenDir *>(static_cast<uintptr_t>(fi->fh));
}

// A successful entry reply counts as one lookup of e.ino, which the kernel later returns through
// forget. The entry is taken by reference, so callers can make the bridge call that fills it in
// the same argument list.
void reply_entry(fuse_req_t req, int r, const fuse_entry_param &e)
{
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else if (fuse_reply_entry(req, &e) != 0) {
		/* The kernel did not take the lookup, so it never forgets it. */
		of(req)->forget(e.ino, 1);
	}
}

void reply_status(fuse_req_t req, int r)
{
	// Error 0 is how libfuse spells plain success, so -EACCES is sent as EACCES and 0 as success.
	fuse_reply_err(req, r < 0 ? -r : 0);
}

void reply_attr(fuse_req_t req, int r, const struct stat &st)
{
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else {
		// The kernel may reuse these attributes for cache_seconds without asking again; with 0 it
		// asks each time.
		fuse_reply_attr(req, &st, of(req)->cache_seconds());
	}
}

/* A getxattr or listxattr answer: the size asked for with size 0, else
 * the bytes. */
void reply_sized(fuse_req_t req, int r, size_t size, const std::vector<char> &buf)
{
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else if (size == 0) {
		// With size 0 the caller is probing: r is the length it must allocate, and no bytes are
		// sent.
		fuse_reply_xattr(req, static_cast<size_t>(r));
	} else {
		fuse_reply_buf(req, buf.data(), static_cast<size_t>(r));
	}
}

/* ------------------------------------------------------------------ */
/* Operations, in the order of struct fuse_lowlevel_ops                */
/* ------------------------------------------------------------------ */

void op_init(void *userdata, fuse_conn_info *conn)
{
	(void)userdata;
	/* ACLs and the umask are the file system's business. */
	if ((conn->capable & FUSE_CAP_POSIX_ACL) != 0) {
		conn->want |= FUSE_CAP_POSIX_ACL | FUSE_CAP_DONT_MASK;
	}
	/* Writes of up to 1 MiB in one request (the kernel's default is
	 * 128 KiB): each request is a call of the module. */
	conn->max_write = 1 << 20;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	fuse_entry_param e{};
	int r = of(req)->lookup(parent, name, &e);
	if (r == -ENOENT) {
		/* The kernel keeps a missing name as long as it keeps names
		 * (--cache): a name this mount makes replaces it at once, and
		 * one another client makes shows within that time, as other
		 * clients' changes of known names do.  A program that looks
		 * for a name and then makes it asks once, not twice. */
		e = {};
		// The node number stays 0, which tells the kernel that the name does not exist, so no
		// lookup is counted and there is nothing to forget.
		e.entry_timeout = of(req)->cache_seconds();
		fuse_reply_entry(req, &e);
		return;
	}
	reply_entry(req, r, e);
}

void op_forget(fuse_req_t req, fuse_ino_t node, uint64_t nlookup)
{
	of(req)->forget(node, nlookup);
	// A forget has no answer in the protocol; this call only lets libfuse free the request.
	fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info *fi)
{
	struct stat st {};
	reply_attr(req, of(req)->getattr(node, file_of(fi), &st), st);
}

void op_setattr(fuse_req_t req, fuse_ino_t node, struct stat *attr, int to_set, fuse_file_info *fi)
{
	// The same st is filled by the bridge and read by reply_attr through a reference, so the reply
	// carries the attributes after the change.
	struct stat st {};
	reply_attr(req, of(req)->setattr(node, *attr, to_set, file_of(fi), &st), st);
}

void op_readlink(fuse_req_t req, fuse_ino_t node)
{
	std::string text;
	int r = of(req)->readlink(node, &text);
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else {
		fuse_reply_readlink(req, text.c_str());
	}
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	fuse_entry_param e{};
	reply_entry(req, of(req)->mknod(parent, name, mode, rdev, caller_of(req), &e), e);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	fuse_entry_param e{};
	reply_entry(req, of(req)->mkdir(parent, name, mode, caller_of(req), &e), e);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	reply_status(req, of(req)->unlink(parent, name));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	reply_status(req, of(req)->rmdir(parent, name));
}

void op_symlink(fuse_req_t req, const char *text, fuse_ino_t parent, const char *name)
{
	fuse_entry_param e{};
	reply_entry(req, of(req)->symlink(text, parent, name, caller_of(req), &e), e);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t to_parent,
	       const char *to_name, unsigned int flags)
{
	reply_status(req, of(req)->rename(parent, name, to_parent, to_name, flags));
}

void op_link(fuse_req_t req, fuse_ino_t node, fuse_ino_t to_parent, const char *to_name)
{
	fuse_entry_param e{};
	reply_entry(req, of(req)->link(node, to_parent, to_name, &e), e);
}

void op_open(fuse_req_t req, fuse_ino_t node, fuse_file_info *fi)
{
	OpenFile *file = nullptr;
	int r = of(req)->open(node, fi->flags, &file);
	if (r < 0) {
		fuse_reply_err(req, -r);
		return;
	}
	// From here the kernel holds the pointer and passes it back with reads, writes and the
	// release, so the OpenFile must live until op_release.
	fi->fh = reinterpret_cast<uintptr_t>(file);
	fi->keep_cache = of(req)->keep_cache() ? 1 : 0;
	// A failed reply means the open never reached the caller, so no release will follow and the
	// file is closed here.
	if (fuse_reply_open(req, fi) != 0) {
		of(req)->release(file);
	}
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *fi)
{
	/* Not cleared first: only what the read placed is sent. */
	std::unique_ptr<char[]> buf(new char[size]);
	int r = of(req)->read(*file_of(fi), buf.get(), size, offset);
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else {
		// A count below size is sent as a short read, so a read of 4096 bytes that placed 100
		// sends just those 100.
		fuse_reply_buf(req, buf.get(), static_cast<size_t>(r));
	}
}

void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t offset,
	      fuse_file_info *fi)
{
	int r = of(req)->write(*file_of(fi), buf, size, offset);
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else {
		// The kernel is told the count the bridge reports, not the size asked for.
		fuse_reply_write(req, static_cast<size_t>(r));
	}
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	reply_status(req, of(req)->release(file_of(fi)));
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *fi)
{
	// The kernel's data-only flag is left unnamed and not passed on: fdatasync and fsync make the
	// same bridge call.
	reply_status(req, of(req)->fsync(*file_of(fi)));
}

void op_opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info *fi)
{
	OpenDir *dir = nullptr;
	int r = of(req)->opendir(node, &dir);
	if (r < 0) {
		fuse_reply_err(req, -r);
		return;
	}
	fi->fh = reinterpret_cast<uintptr_t>(dir);
	// As with a file, an undelivered directory handle gets no releasedir from the kernel and is
	// given back here.
	if (fuse_reply_open(req, fi) != 0) {
		of(req)->releasedir(dir);
	}
}

/* A directory's entries, plain or with their attributes. */
void reply_entries(fuse_req_t req, size_t size, off_t offset, fuse_file_info *fi, bool plus)
{
	std::vector<char> buf(size);
	size_t used = 0;
	// The bridge calls the lambda with an entry and the offset at which a later read resumes after
	// it; returning false refuses that entry because the buffer is full.
	int r = of(req)->readdir(*dir_of(fi), offset, plus,
				 [&](const char *name, const fuse_entry_param &e, off_t next) {
					 char *at = buf.data() + used;
					 size_t room = size - used;
					 size_t n = plus ? fuse_add_direntry_plus(req, at, room,
										  name, &e, next)
							 : fuse_add_direntry(req, at, room, name,
									     &e.attr, next);
					 // libfuse returns the space an entry needs even when it does not fit and was
					 // not written. With size 4096 and used 4080, room is 16; a plain entry named
					 // "a" needs 32, so it is refused and used stays 4080.
					 if (n > room) {
						 return false;
					 }
					 used += n;
					 return true;
				 });
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else {
		// Only the filled part is sent; an empty reply tells the kernel that the directory has
		// ended.
		fuse_reply_buf(req, buf.data(), used);
	}
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *fi)
{
	reply_entries(req, size, offset, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *fi)
{
	reply_entries(req, size, offset, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	reply_status(req, of(req)->releasedir(dir_of(fi)));
}

void op_statfs(fuse_req_t req, fuse_ino_t node)
{
	struct statvfs st {};
	int r = of(req)->statfs(node, &st);
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else {
		fuse_reply_statfs(req, &st);
	}
}

void op_setxattr(fuse_req_t req, fuse_ino_t node, const char *name, const char *value, size_t size,
		 int flags)
{
	reply_status(req, of(req)->setxattr(node, name, value, size, flags));
}

void op_getxattr(fuse_req_t req, fuse_ino_t node, const char *name, size_t size)
{
	// A size of 0 gives an empty buffer, and the bridge is still called so that it can report the
	// length.
	std::vector<char> buf(size);
	reply_sized(req, of(req)->getxattr(node, name, buf.data(), size), size, buf);
}

void op_listxattr(fuse_req_t req, fuse_ino_t node, size_t size)
{
	std::vector<char> buf(size);
	reply_sized(req, of(req)->listxattr(node, buf.data(), size), size, buf);
}

void op_removexattr(fuse_req_t req, fuse_ino_t node, const char *name)
{
	reply_status(req, of(req)->removexattr(node, name));
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
	OpenFile *file = nullptr;
	fuse_entry_param e{};
	int r = of(req)->create(parent, name, mode, fi->flags, caller_of(req), &file, &e);
	if (r < 0) {
		fuse_reply_err(req, -r);
		return;
	}
	fi->fh = reinterpret_cast<uintptr_t>(file);
	fi->keep_cache = of(req)->keep_cache() ? 1 : 0;
	// Create hands out two things at once, an open file and a lookup of the new node; if the reply
	// fails, both must be given back.
	if (fuse_reply_create(req, &e, fi) != 0) {
		of(req)->release(file);
		of(req)->forget(e.ino, 1);
	}
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
	// Each item carries its own node and count, but the batch is one request and is finished once,
	// after the loop.
	for (size_t i = 0; i < count; i++) {
		of(req)->forget(forgets[i].ino, forgets[i].nlookup);
	}
	fuse_reply_none(req);
}

void op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
		  fuse_file_info *fi)
{
	reply_status(req, of(req)->fallocate(*file_of(fi), mode, offset, length));
}

void op_getlk(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, struct flock *lock)
{
	int r = of(req)->getlk(*file_of(fi), lock);
	if (r < 0) {
		fuse_reply_err(req, -r);
	} else {
		// The bridge writes its answer into the same lock structure that came with the request.
		fuse_reply_lock(req, lock);
	}
}

void op_setlk(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, struct flock *lock, int sleep)
{
	reply_status(req, of(req)->setlk(*file_of(fi), *lock, sleep != 0));
}

void op_flock(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, int op)
{
	// The callback lets the bridge ask, while the call is under way, whether the kernel has
	// interrupted this request.
	reply_status(req, of(req)->flock(*file_of(fi), op,
					 [req] { return fuse_req_interrupted(req) != 0; }));
}

} // namespace

fuse_lowlevel_ops lowlevel_operations(bool locks)
{
	fuse_lowlevel_ops ops{};
	ops.init = op_init;
	ops.lookup = op_lookup;
	ops.forget = op_forget;
	ops.getattr = op_getattr;
	ops.setattr = op_setattr;
	ops.readlink = op_readlink;
	ops.mknod = op_mknod;
	ops.mkdir = op_mkdir;
	ops.unlink = op_unlink;
	ops.rmdir = op_rmdir;
	ops.symlink = op_symlink;
	ops.rename = op_rename;
	ops.link = op_link;
	ops.open = op_open;
	ops.read = op_read;
	ops.write = op_write;
	ops.release = op_release;
	ops.fsync = op_fsync;
	ops.opendir = op_opendir;
	ops.readdir = op_readdir;
	ops.releasedir = op_releasedir;
	ops.statfs = op_statfs;
	ops.setxattr = op_setxattr;
	ops.getxattr = op_getxattr;
	ops.listxattr = op_listxattr;
	ops.removexattr = op_removexattr;
	ops.create = op_create;
	ops.forget_multi = op_forget_multi;
	ops.fallocate = op_fallocate;
	ops.readdirplus = op_readdirplus;
	// Leaving these slots null makes the kernel handle locks locally, so they are set only when
	// the bridge is to decide them.
	if (locks) {
		ops.getlk = op_getlk;
		ops.setlk = op_setlk;
		ops.flock = op_flock;
	}
	return ops;
}

int serve_mount(Bridge *bridge, std::vector<std::string> args, const std::string &mountpoint,
		unsigned max_threads, bool locks, const std::function<void(const char *)> &ready)
{
	// These pointers lead into the strings of args, which is this function's own copy and must not
	// be changed while libfuse parses them.
	std::vector<char *> argv;
	for (std::string &a : args) {
		argv.push_back(a.data());
	}
	fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
	fuse_lowlevel_ops ops = lowlevel_operations(locks);
	fuse_session *se = fuse_session_new(&fargs, &ops, sizeof(ops), bridge);
	if (se == nullptr) {
		ready("cannot set up the FUSE session (see the message above)");
		return 1;
	}
	if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
		fuse_session_destroy(se);
		ready(("cannot mount on " + mountpoint).c_str());
		return 1;
	}
	/* After a reconnect nothing the kernel cached may stand: attributes
	 * and data of every node are dropped, from a thread of their own (the
	 * kernel may wait on a request of the thread that noticed), joined
	 * when the mount ends. */
	std::vector<std::thread> dropping;
	// The callback captures se and the local vector by reference, so it must be unregistered
	// before either goes away.
	bridge->on_reconnect([&] {
		std::vector<std::uint64_t> nodes = bridge->table().nodes();
		nodes.push_back(InodeTable::root);
		dropping.emplace_back([se, nodes = std::move(nodes)] {
			for (std::uint64_t node : nodes) {
				// Offset 0 with length 0 covers the node's whole cached data as well as its
				// attributes.
				fuse_lowlevel_notify_inval_inode(se, node, 0, 0);
			}
		});
	});
	fuse_set_signal_handlers(se);
	ready(nullptr);
	/* Requests are served by up to max_threads threads at once, started
	 * as requests find every thread busy. */
	int r = -1;
	if (fuse_loop_config *loop = fuse_loop_cfg_create(); loop != nullptr) {
		fuse_loop_cfg_set_max_threads(loop, max_threads);
		r = fuse_session_loop_mt(se, loop);
		fuse_loop_cfg_destroy(loop);
	}
	// Unregistering comes first so that no new thread joins the list while it is walked; the joins
	// come before the session is destroyed because the threads still use se.
	bridge->on_reconnect(nullptr);
	for (std::thread &t : dropping) {
		t.join();
	}
	fuse_remove_signal_handlers(se);
	fuse_session_unmount(se);
	fuse_session_destroy(se);
	// The loop returns 0 after an unmount and the signal's number when a handled signal ended it;
	// both are normal ends. If no loop configuration could be made, r is still -1 and the status
	// is 1.
	return r == 0 || r == SIGINT || r == SIGTERM || r == SIGHUP ? 0 : 1;
}

} // namespace velto::fuse
