/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Working directory and paths: chdir, getwd, realpath, connectpath.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Working directory and paths                                        */
/* ------------------------------------------------------------------ */

/* The working directory belongs to the mount, so every connection of the
 * process shares it. */
int cephwrap_chdir(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname)
{
	int result;

	DBG_DEBUG("[CEPH] chdir(%p, %s)\n", handle, smb_fname->base_name);
	result = ceph_chdir(handle_mount(handle), smb_fname->base_name);
	DBG_DEBUG("[CEPH] chdir(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* libcephfs keeps the text; the host's constructor copies it. */
struct smb_filename *cephwrap_getwd(struct vfs_handle_struct *handle, TALLOC_CTX *ctx)
{
	const char *cwd = ceph_getcwd(handle_mount(handle));

	DBG_DEBUG("[CEPH] getwd(%p) = %s\n", handle, cwd);
	return synthetic_smb_fname(ctx, cwd, nullptr, nullptr, 0, 0);
}

/*
 * The absolute form of a path, by text alone: a relative path is joined to
 * the host's record of the connection's current directory, with one
 * leading "./" dropped.  Nothing is looked up on CephFS.
 */
struct smb_filename *cephwrap_realpath(struct vfs_handle_struct *handle, TALLOC_CTX *ctx,
				       const struct smb_filename *smb_fname)
{
	const char *path = smb_fname->base_name;
	const char *cwd = handle->conn->cwd_fsp->fsp_name->base_name;
	size_t len = strlen(path);
	char *result = nullptr;
	int r;

	if (len > 0 && path[0] == '/') {
		r = asprintf(&result, "%s", path);
	} else if (len == 2 && path[0] == '.' && path[1] == '/') {
		r = asprintf(&result, "%s", cwd);
	} else if (len > 2 && path[0] == '.' && path[1] == '/') {
		r = asprintf(&result, "%s/%s", cwd, path + 2);
	} else {
		r = asprintf(&result, "%s/%s", cwd, path);
	}

	if (r < 0) {
		return nullptr;
	}

	DBG_DEBUG("[CEPH] realpath(%p, %s) = %s\n", handle, path, result);
	struct smb_filename *result_fname =
	    synthetic_smb_fname(ctx, result, nullptr, nullptr, 0, 0);
	free(result);
	return result_fname;
}

/* The host's own text, not a copy. */
const char *cephwrap_connectpath(struct vfs_handle_struct *handle, const struct smb_filename *)
{
	return handle->conn->connectpath;
}
