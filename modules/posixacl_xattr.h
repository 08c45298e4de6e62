/*
 * POSIX ACLs stored in extended attributes.
 *
 * A file's access ACL lives in "system.posix_acl_access", a directory's
 * default ACL in "system.posix_acl_default", both in the Linux POSIX ACL
 * attribute format (version 2, little-endian, 4-byte header, 8 bytes per
 * entry).  The ACL operations read and write those attributes through the
 * connection's module chain and never call libcephfs themselves; a file
 * without an access ACL is answered from its permission bits.
 */
#ifndef VELTO_POSIXACL_XATTR_H
#define VELTO_POSIXACL_XATTR_H

#include <cstddef>

#include "vfs.h"

#define POSIXACL_XATTR_ACCESS  "system.posix_acl_access"
#define POSIXACL_XATTR_DEFAULT "system.posix_acl_default"

/* The ACL operations of the module's table, exported for other modules. */
extern "C" {

__attribute__((visibility("default"))) SMB_ACL_T
posixacl_xattr_acl_get_file(vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			    SMB_ACL_TYPE_T type, TALLOC_CTX *mem_ctx);

__attribute__((visibility("default"))) SMB_ACL_T
posixacl_xattr_acl_get_fd(vfs_handle_struct *handle, files_struct *fsp, TALLOC_CTX *mem_ctx);

__attribute__((visibility("default"))) int posixacl_xattr_acl_set_fd(vfs_handle_struct *handle,
								     files_struct *fsp,
								     SMB_ACL_TYPE_T type,
								     SMB_ACL_T theacl);

__attribute__((visibility("default"))) int
posixacl_xattr_acl_set_file(vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			    SMB_ACL_TYPE_T type, SMB_ACL_T theacl);

__attribute__((visibility("default"))) int
posixacl_xattr_acl_delete_def_file(vfs_handle_struct *handle, const struct smb_filename *smb_fname);
}

/*
 * The pure conversions behind them.  They are internal to the module's
 * objects (hidden, never exported from the shipped module) and declared
 * here so that the module's own tests and fuzz target can reach them.
 */

/* An attribute value of xattr_size bytes as a new ACL on mem_ctx, entries
 * in attribute order; NULL with errno (EINVAL for a malformed value). */
__attribute__((visibility("hidden"))) SMB_ACL_T
posixacl_xattr_to_smb_acl(const char *buf, size_t xattr_size, TALLOC_CTX *mem_ctx);

/* theacl as an attribute value in buf (len bytes), entries in canonical
 * order; the length written, or -ERANGE (buffer too small) or -EINVAL (an
 * entry of unknown type, or a count that no attribute can hold).  errno is
 * not touched. */
__attribute__((visibility("hidden"))) int smb_acl_to_posixacl_xattr(SMB_ACL_T theacl, char *buf,
								    size_t len);

/* The three-entry ACL (owning user, owning group, other) of mode's
 * permission bits, on mem_ctx; NULL with errno. */
__attribute__((visibility("hidden"))) SMB_ACL_T mode_to_smb_acl(mode_t mode, TALLOC_CTX *mem_ctx);

/* qsort order of two 8-byte attribute entries: by tag, then by id, both
 * unsigned. */
__attribute__((visibility("hidden"))) int posixacl_xattr_entry_compare(const void *left,
								       const void *right);

#endif
