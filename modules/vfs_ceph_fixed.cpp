/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Fixed answers: sendfile, recvfile, lock, kernel_flock, fcntl, linux_setlease,
 * getlock, chflags, get_real_filename (lock, kernel_flock and getlock: without
 * "ceph:cluster locks").
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Fixed answers                                                      */
/* ------------------------------------------------------------------ */

ssize_t cephwrap_sendfile(struct vfs_handle_struct *, int, files_struct *, const DATA_BLOB *, off_t,
			  size_t)
{
	/* No zero-copy path from CephFS: the host falls back to read and send. */
	DBG_DEBUG("[CEPH] cephwrap_sendfile\n");
	errno = ENOTSUP;
	return -1;
}

ssize_t cephwrap_recvfile(struct vfs_handle_struct *, int, files_struct *, off_t, size_t)
{
	DBG_DEBUG("[CEPH] cephwrap_recvfile\n");
	errno = ENOTSUP;
	return -1;
}

/*
 * Without "ceph:cluster locks", byte-range locks are kept by the host
 * itself and CephFS is not asked; with it, CephFS holds them (see Cluster
 * locks below).
 */
static bool cluster_locks(const struct vfs_handle_struct *handle)
{
	bool on = false;
	return cluster_locks_option(handle_snum(handle), &on) == 0 && on;
}

bool cephwrap_lock(struct vfs_handle_struct *handle, files_struct *fsp, int op, off_t offset,
		   off_t count, int type)
{
	if (cluster_locks(handle)) {
		return cluster_lock(handle, fsp, op, offset, count, type);
	}
	DBG_DEBUG("[CEPH] lock\n");
	return true;
}

int cephwrap_kernel_flock(struct vfs_handle_struct *handle, files_struct *fsp,
			  uint32_t share_access, uint32_t)
{
	if (cluster_locks(handle)) {
		return cluster_flock(handle, fsp, share_access);
	}
	DBG_ERR("[CEPH] flock unsupported! Consider setting \"kernel share modes = no\"\n");
	errno = ENOSYS;
	return -1;
}

/*
 * A CephFS descriptor has no flags: reading them gives none, and clearing
 * them is all that can be asked.
 */
int cephwrap_fcntl(vfs_handle_struct *, files_struct *, int cmd, va_list cmd_arg)
{

	if (cmd == F_GETFL) {
		return 0;
	}
	if (cmd == F_SETFL) {
		va_list dup_cmd_arg;
		int opt;

		/* Read from a copy: the caller's list stays where it was. */
		va_copy(dup_cmd_arg, cmd_arg);
		opt = va_arg(dup_cmd_arg, int);
		va_end(dup_cmd_arg);
		if (opt == 0) {
			return 0;
		}
		DBG_ERR("unexpected fcntl SETFL(%d)\n", opt);
		errno = EINVAL;
		return -1;
	}
	DBG_ERR("unexpected fcntl: %d\n", cmd);
	errno = EINVAL;
	return -1;
}

int cephwrap_linux_setlease(struct vfs_handle_struct *, files_struct *, int)
{
	DBG_DEBUG("[CEPH] linux_setlease\n");
	errno = ENOSYS;
	return -1;
}

bool cephwrap_getlock(struct vfs_handle_struct *handle, files_struct *fsp, off_t *poffset,
		      off_t *pcount, int *ptype, pid_t *ppid)
{
	if (cluster_locks(handle)) {
		return cluster_getlock(handle, fsp, poffset, pcount, ptype, ppid);
	}
	DBG_DEBUG("[CEPH] getlock returning false and errno=0\n");
	errno = 0;
	return false;
}

int cephwrap_chflags(struct vfs_handle_struct *, const struct smb_filename *, unsigned int)
{
	errno = ENOSYS;
	return -1;
}

/* No case-insensitive lookup: the host falls back to scanning the
 * directory. */
int cephwrap_get_real_filename(struct vfs_handle_struct *, const struct smb_filename *,
			       const char *, TALLOC_CTX *, char **)
{
	errno = EOPNOTSUPP;
	return -1;
}
