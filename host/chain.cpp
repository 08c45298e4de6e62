/*
 * The module-chain calls of vfs.h: each starts at the handle given and goes
 * to the first module that fills the slot (velto::vfs_call_from).
 */
#include "host_internal.h"

using velto::vfs_call_from;

extern "C" {

// The module's result comes back unaltered, signed so that a negative failure stays distinct from
// a length. Nothing here checks value against size, so the buffer must really hold size bytes.
ssize_t smb_vfs_call_getxattr(struct vfs_handle_struct *handle,
			      const struct smb_filename *smb_fname, const char *name, void *value,
			      size_t size)
{
	return vfs_call_from<&vfs_fn_pointers::getxattr_fn>(handle, smb_fname, name, value, size);
}

ssize_t smb_vfs_call_fgetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			       const char *name, void *value, size_t size)
{
	return vfs_call_from<&vfs_fn_pointers::fgetxattr_fn>(handle, fsp, name, value, size);
}

int smb_vfs_call_setxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  const char *name, const void *value, size_t size, int flags)
{
	// flags go down untouched; accepting or refusing them is left to the module that answers.
	return vfs_call_from<&vfs_fn_pointers::setxattr_fn>(handle, smb_fname, name, value, size,
							    flags);
}

int smb_vfs_call_fsetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			   const char *name, const void *value, size_t size, int flags)
{
	return vfs_call_from<&vfs_fn_pointers::fsetxattr_fn>(handle, fsp, name, value, size, flags);
}

int smb_vfs_call_removexattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			     const char *name)
{
	return vfs_call_from<&vfs_fn_pointers::removexattr_fn>(handle, smb_fname, name);
}

// The record comes back in smb_fname->st, so the name cannot be const; posix_sys_acl_blob_get_file
// stats a copy of its const name for this reason.
int smb_vfs_call_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
	return vfs_call_from<&vfs_fn_pointers::stat_fn>(handle, smb_fname);
}

// The record goes to the caller's psbuf. posix_sys_acl_blob_get_fd passes it uninitialised, so it
// reads the mode only after a 0 return.
int smb_vfs_call_fstat(struct vfs_handle_struct *handle, struct files_struct *fsp,
		       SMB_STRUCT_STAT *psbuf)
{
	return vfs_call_from<&vfs_fn_pointers::fstat_fn>(handle, fsp, psbuf);
}

} // extern "C"
