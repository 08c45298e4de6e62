/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Directory streams: fdopendir, readdir, seekdir, telldir, rewind_dir,
 * closedir.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Directory streams                                                  */
/* ------------------------------------------------------------------ */

/*
 * The host's directory handle is the libcephfs directory result itself;
 * the module keeps nothing of its own for a stream.
 */
static struct ceph_dir_result *ceph_dirp(DIR *dirp)
{
	return reinterpret_cast<struct ceph_dir_result *>(dirp);
}

DIR *cephwrap_fdopendir(struct vfs_handle_struct *handle, struct files_struct *fsp, const char *,
			uint32_t)
{
	int ret;
	struct ceph_dir_result *result = nullptr;

	DBG_DEBUG("[CEPH] fdopendir(%p, %p)\n", handle, fsp);
	ret = ceph_opendir(handle_mount(handle), fsp->fsp_name->base_name, &result);
	if (ret < 0) {
		result = nullptr;
		errno = -ret;
	}
	DBG_DEBUG("[CEPH] fdopendir(...) = %d\n", ret);
	return reinterpret_cast<DIR *>(result);
}

struct dirent *cephwrap_readdir(struct vfs_handle_struct *handle, struct files_struct *, DIR *dirp,
				SMB_STRUCT_STAT *sbuf)
{
	struct dirent *result;

	DBG_DEBUG("[CEPH] readdir(%p, %p)\n", handle, dirp);
	result = ceph_readdir(handle_mount(handle), ceph_dirp(dirp));
	DBG_DEBUG("[CEPH] readdir(...) = %p\n", result);

	/* Entries come without metadata; the host stats what it needs. */
	if (sbuf != nullptr) {
		sbuf->st_ex_nlink = 0;
	}
	return result;
}

void cephwrap_seekdir(struct vfs_handle_struct *handle, DIR *dirp, long offset)
{
	DBG_DEBUG("[CEPH] seekdir(%p, %p, %ld)\n", handle, dirp, offset);
	ceph_seekdir(handle_mount(handle), ceph_dirp(dirp), offset);
}

long cephwrap_telldir(struct vfs_handle_struct *handle, DIR *dirp)
{
	int64_t ret;

	DBG_DEBUG("[CEPH] telldir(%p, %p)\n", handle, dirp);
	ret = ceph_telldir(handle_mount(handle), ceph_dirp(dirp));
	DBG_DEBUG("[CEPH] telldir(...) = %ld\n", static_cast<long>(ret));
	return cephwrap_map_result(static_cast<long>(ret));
}

void cephwrap_rewinddir(struct vfs_handle_struct *handle, DIR *dirp)
{
	DBG_DEBUG("[CEPH] rewinddir(%p, %p)\n", handle, dirp);
	ceph_rewinddir(handle_mount(handle), ceph_dirp(dirp));
}

int cephwrap_closedir(struct vfs_handle_struct *handle, DIR *dirp)
{
	int result;

	DBG_DEBUG("[CEPH] closedir(%p, %p)\n", handle, dirp);
	result = ceph_closedir(handle_mount(handle), ceph_dirp(dirp));
	DBG_DEBUG("[CEPH] closedir(...) = %d\n", result);
	return cephwrap_map_result(result);
}
