/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Cluster locks: lock, getlock, kernel_flock held by CephFS.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Cluster locks                                                      */
/* ------------------------------------------------------------------ */

/*
 * With "ceph:cluster locks = yes" CephFS holds the locks, so that every
 * client of the file system sees them.  The owner is the file record
 * (lock_owner): two records conflict even in one process, and closing a
 * record drops its locks and no others.  Byte-range locks are taken on the
 * record's lock handle, whole-file locks on its descriptor.
 */

static bool lock_type_valid(int type)
{
	return type == F_RDLCK || type == F_WRLCK || type == F_UNLCK;
}

static struct flock lock_range(off_t offset, off_t count, int type)
{
	struct flock fl = {};
	fl.l_type = static_cast<short>(type);
	fl.l_whence = SEEK_SET;
	fl.l_start = offset;
	fl.l_len = count;
	fl.l_pid = getpid();
	return fl;
}

/*
 * F_SETLK and F_SETLKW (and their open-file forms, the same here) set or
 * release a lock, F_SETLKW waiting until it is granted: true when done,
 * false with EAGAIN when another owner holds a conflicting lock.  F_GETLK
 * answers whether another owner's lock conflicts: true if one does, false
 * with errno 0 if none does.
 */
bool cluster_lock(struct vfs_handle_struct *handle, files_struct *fsp, int op, off_t offset,
		  off_t count, int type)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	struct flock fl = lock_range(offset, count, type);
	const bool query = op == F_GETLK || op == F_OFD_GETLK;
	const bool wait = op == F_SETLKW || op == F_OFD_SETLKW;
	const bool set = wait || op == F_SETLK || op == F_OFD_SETLK;
	Fh *fh = nullptr;
	int ret;

	DBG_DEBUG("[CEPH] lock(%p, %p, %d, %jd, %jd, %d)\n", handle, fsp, op,
		  static_cast<intmax_t>(offset), static_cast<intmax_t>(count), type);
	if (!lock_type_valid(type) || !(query || set)) {
		ret = -EINVAL;
	} else {
		ret = lock_handle(mount, fsp, fsp_get_io_fd(fsp), &fh);
	}
	if (ret == 0) {
		ret = query ? ceph_ll_getlk(mount, fh, &fl, lock_owner(fsp))
			    : ceph_ll_setlk(mount, fh, &fl, lock_owner(fsp), wait ? 1 : 0);
	}
	DBG_DEBUG("[CEPH] lock(...) = %d\n", ret);
	if (ret < 0) {
		failure_result<int>(ret);
		return false;
	}
	if (query) {
		errno = 0;
		return fl.l_type != F_UNLCK;
	}
	return true;
}

/*
 * The first lock of another owner that conflicts with the range and type
 * in *poffset, *pcount and *ptype: its start, length, type and process
 * written there; *ptype F_UNLCK and the rest unchanged when none does.
 * true when CephFS answered, false with errno when not.
 */
bool cluster_getlock(struct vfs_handle_struct *handle, files_struct *fsp, off_t *poffset,
		     off_t *pcount, int *ptype, pid_t *ppid)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	struct flock fl = lock_range(*poffset, *pcount, *ptype);
	Fh *fh = nullptr;
	int ret;

	DBG_DEBUG("[CEPH] getlock(%p, %p, %jd, %jd, %d)\n", handle, fsp,
		  static_cast<intmax_t>(*poffset), static_cast<intmax_t>(*pcount), *ptype);
	ret = lock_type_valid(*ptype) ? lock_handle(mount, fsp, fsp_get_io_fd(fsp), &fh) : -EINVAL;
	if (ret == 0) {
		ret = ceph_ll_getlk(mount, fh, &fl, lock_owner(fsp));
	}
	DBG_DEBUG("[CEPH] getlock(...) = %d\n", ret);
	if (ret < 0) {
		failure_result<int>(ret);
		return false;
	}
	*ptype = fl.l_type;
	if (fl.l_type != F_UNLCK) {
		*poffset = fl.l_start;
		*pcount = fl.l_len;
		*ppid = fl.l_pid;
	}
	errno = 0;
	return true;
}

/*
 * A whole-file lock for an open's share access, never waiting: an open
 * that lets others read and write holds none (LOCK_UN), one that lets
 * them only read a shared lock, one that lets them do neither an
 * exclusive lock.  The access mask is not read.  -1 with EWOULDBLOCK when
 * another owner's lock is in the way.
 */
int cluster_flock(struct vfs_handle_struct *handle, files_struct *fsp, uint32_t share_access)
{
	const uint32_t read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;
	int op = (share_access & read_write) == read_write ? LOCK_UN
		 : (share_access & FILE_SHARE_READ) != 0   ? LOCK_SH
							   : LOCK_EX;
	int ret;

	DBG_DEBUG("[CEPH] kernel_flock(%p, %p, %u)\n", handle, fsp, share_access);
	ret = ceph_flock(handle_mount(handle), fsp_get_io_fd(fsp), op | LOCK_NB, lock_owner(fsp));
	DBG_DEBUG("[CEPH] kernel_flock(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}
