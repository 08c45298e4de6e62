/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Names: mkdirat, renameat, unlinkat, symlinkat, readlinkat, linkat, mknodat.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Names                                                              */
/* ------------------------------------------------------------------ */

int cephwrap_mkdirat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
		     const struct smb_filename *smb_fname, mode_t mode)
{
	int result;
	struct smb_filename *full_fname = nullptr;

	full_fname = full_path_from_dirfsp_atname(talloc_tos(), dirfsp, smb_fname);
	if (full_fname == nullptr) {
		return -1;
	}

	DBG_DEBUG("[CEPH] mkdir(%p, %s)\n", handle, smb_fname_str_dbg(full_fname));

	result = ceph_mkdir(handle_mount(handle), full_fname->base_name, mode);

	TALLOC_FREE(full_fname);

	return cephwrap_map_result(result);
}

int cephwrap_renameat(struct vfs_handle_struct *handle, struct files_struct *srcfsp,
		      const struct smb_filename *smb_fname_src, struct files_struct *dstfsp,
		      const struct smb_filename *smb_fname_dst)
{
	int result;

	DBG_DEBUG("[CEPH] cephwrap_renameat\n");
	if (names_a_stream(smb_fname_src) || names_a_stream(smb_fname_dst)) {
		return -1;
	}

	SMB_ASSERT(srcfsp == srcfsp->conn->cwd_fsp);
	SMB_ASSERT(dstfsp == dstfsp->conn->cwd_fsp);

	/* A name renamed onto itself stays as it is, if it exists; the walk
	 * to it gives the error otherwise.  libcephfs 16 answers such a
	 * rename with success and loses the name for this client. */
	if (strcmp(smb_fname_src->base_name, smb_fname_dst->base_name) == 0) {
		struct ceph_statx stx;
		result = ceph_statx(handle_mount(handle), smb_fname_src->base_name, &stx, 0,
				    AT_SYMLINK_NOFOLLOW);
		return cephwrap_map_result(result);
	}

	result =
	    ceph_rename(handle_mount(handle), smb_fname_src->base_name, smb_fname_dst->base_name);
	return cephwrap_map_result(full_answer(handle_mount(handle), result));
}

int cephwrap_unlinkat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
		      const struct smb_filename *smb_fname, int flags)
{
	int result;

	DBG_DEBUG("[CEPH] unlink(%p, %s)\n", handle, smb_fname_str_dbg(smb_fname));
	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);
	if (names_a_stream(smb_fname)) {
		return -1;
	}
	if ((flags & AT_REMOVEDIR) != 0) {
		result = ceph_rmdir(handle_mount(handle), smb_fname->base_name);
	} else {
		result = ceph_unlink(handle_mount(handle), smb_fname->base_name);
	}
	DBG_DEBUG("[CEPH] unlink(...) = %d\n", result);
	return cephwrap_map_result(result);
}

int cephwrap_symlinkat(struct vfs_handle_struct *handle, const struct smb_filename *link_target,
		       struct files_struct *dirfsp, const struct smb_filename *new_smb_fname)
{
	int result;
	struct smb_filename *full_fname = nullptr;

	full_fname = full_path_from_dirfsp_atname(talloc_tos(), dirfsp, new_smb_fname);
	if (full_fname == nullptr) {
		return -1;
	}

	DBG_DEBUG("[CEPH] symlink(%p, %s, %s)\n", handle, link_target->base_name,
		  full_fname->base_name);

	/* The target is stored as given, relative or not. */
	result = ceph_symlink(handle_mount(handle), link_target->base_name, full_fname->base_name);
	result = full_answer(handle_mount(handle), result);
	TALLOC_FREE(full_fname);
	DBG_DEBUG("[CEPH] symlink(...) = %d\n", result);
	return cephwrap_map_result(result);
}

int cephwrap_readlinkat(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
			const struct smb_filename *smb_fname, char *buf, size_t bufsiz)
{
	int result;

	DBG_DEBUG("[CEPH] readlink(%p, %s, %p, %llu)\n", handle, smb_fname->base_name, buf,
		  static_cast<unsigned long long>(bufsiz));

	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);

	/* Like readlink(2): the count of bytes placed, no terminating NUL. */
	result = ceph_readlink(handle_mount(handle), smb_fname->base_name, buf,
			       static_cast<int64_t>(bufsiz));
	DBG_DEBUG("[CEPH] readlink(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* Whether path names a symbolic link itself; false when it cannot be
 * told, so that ceph_link gives the answer. */
static bool names_a_symlink(struct ceph_mount_info *mount, const char *path)
{
	struct ceph_statx stx;
	return ceph_statx(mount, path, &stx, CEPH_STATX_MODE, AT_SYMLINK_NOFOLLOW) == 0 &&
	       S_ISLNK(stx.stx_mode);
}

/*
 * Makes newpath a second name of the symbolic link oldpath itself: its
 * inode, looked up without following it, is linked into the directory of
 * newpath, with the mount's own credentials as ceph_link has them.  0 or a
 * negative errno.
 */
static int link_symlink(struct ceph_mount_info *mount, const char *oldpath, const char *newpath)
{
	const UserPerm *perms = ceph_mount_perms(mount);
	const char *slash = strrchr(newpath, '/');
	const char *name = slash == nullptr ? newpath : slash + 1;
	/* The directory part: "." for a bare name, "/" for one in the root. */
	char *dirpath =
	    slash == nullptr
		? talloc_strdup(talloc_tos(), ".")
		: talloc_strndup(talloc_tos(), newpath,
				 slash == newpath ? 1 : static_cast<size_t>(slash - newpath));
	struct Inode *link = nullptr;
	struct Inode *dir = nullptr;
	struct ceph_statx stx;
	int result;

	if (dirpath == nullptr) {
		return -ENOMEM;
	}
	result = ceph_ll_walk(mount, oldpath, &link, &stx, 0, AT_SYMLINK_NOFOLLOW, perms);
	if (result == 0) {
		result = ceph_ll_walk(mount, dirpath, &dir, &stx, 0, 0, perms);
		if (result == 0) {
			result = ceph_ll_link(mount, link, dir, name, perms);
			ceph_ll_put(mount, dir);
		}
		ceph_ll_put(mount, link);
	}
	TALLOC_FREE(dirpath);
	return result;
}

/*
 * As link(2): without AT_SYMLINK_FOLLOW a final symbolic link is linked
 * itself, with it the name it leads to.  ceph_link always follows a final
 * link (a probe of the integration tests shows whether it still does), so
 * a symbolic link takes the low-level calls; every other name goes to
 * ceph_link.
 */
int cephwrap_linkat(struct vfs_handle_struct *handle, struct files_struct *srcfsp,
		    const struct smb_filename *old_smb_fname, struct files_struct *dstfsp,
		    const struct smb_filename *new_smb_fname, int flags)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	int result;

	DBG_DEBUG("[CEPH] link(%p, %s, %s)\n", handle, old_smb_fname->base_name,
		  new_smb_fname->base_name);

	SMB_ASSERT(srcfsp == srcfsp->conn->cwd_fsp);
	SMB_ASSERT(dstfsp == dstfsp->conn->cwd_fsp);

	if ((flags & AT_SYMLINK_FOLLOW) == 0 && names_a_symlink(mount, old_smb_fname->base_name)) {
		result = link_symlink(mount, old_smb_fname->base_name, new_smb_fname->base_name);
	} else {
		result = ceph_link(mount, old_smb_fname->base_name, new_smb_fname->base_name);
	}
	result = full_answer(mount, result);
	DBG_DEBUG("[CEPH] link(...) = %d\n", result);
	return cephwrap_map_result(result);
}

int cephwrap_mknodat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
		     const struct smb_filename *smb_fname, mode_t mode, dev_t dev)
{
	int result;
	struct smb_filename *full_fname = nullptr;

	full_fname = full_path_from_dirfsp_atname(talloc_tos(), dirfsp, smb_fname);
	if (full_fname == nullptr) {
		return -1;
	}

	DBG_DEBUG("[CEPH] mknodat(%p, %s)\n", handle, full_fname->base_name);
	result = ceph_mknod(handle_mount(handle), full_fname->base_name, mode, dev);
	DBG_DEBUG("[CEPH] mknodat(...) = %d\n", result);

	TALLOC_FREE(full_fname);

	return cephwrap_map_result(result);
}
