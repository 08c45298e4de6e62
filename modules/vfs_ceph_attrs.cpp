/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Stat and attributes: stat, fstat, lstat, chmod, fchmod, fchown, lchown,
 * ntimes.
 *
 * Extended attributes: getxattr, fgetxattr, listxattr, flistxattr, removexattr,
 * fremovexattr, setxattr, fsetxattr.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Stat and attributes                                                */
/* ------------------------------------------------------------------ */

/* stat, fstat and lstat set errno only on failure.  Their ceph_statx
 * record is not cleared first: libcephfs writes all of it on success (a
 * probe of the integration tests checks this), and on failure it is not
 * read. */
int cephwrap_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
	// The debug level is read once, and the messages below and init_stat_ex_from_ceph_statx all
	// use that copy, so one call logs at one level throughout.
	const int dbglvl = DBG_LEVEL();
	struct ceph_statx stx;
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] stat(%p, %s)\n", handle, smb_fname_str_dbg(smb_fname));

	// This return comes before any libcephfs call, so there is no result code to translate; the
	// errno the caller sees is the one names_a_stream leaves.
	if (names_a_stream(smb_fname)) {
		return -1;
	}

	// With flags 0 a symbolic link is followed, so the record describes the link's target;
	// cephwrap_lstat differs in this argument.
	result = ceph_statx(handle_mount(handle), smb_fname->base_name, &stx, WANTED_STATX_MASK, 0);
	DBG_DEBUG_AT(dbglvl, "[CEPH] statx(...) = %d\n", result);
	// libcephfs reports failure as a negative errno value, such as -2 for ENOENT. Leaving here
	// keeps the unfilled stx from being read, and smb_fname->st is not written.
	if (result < 0) {
		return failure_result<int>(result);
	}

	init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
	// The mode is printed in hexadecimal with its file type bits: a regular file with permissions
	// 0644 has mode 0100644 and shows as 0x81a4.
	DBG_DEBUG_AT(dbglvl, "[CEPH] mode = 0x%x\n", smb_fname->st.st_ex_mode);
	return result;
}

// Works from the open descriptor, so no name is looked up and the stream test of the other two is
// not needed. The answer goes into the caller's sbuf, which is written only on success.
int cephwrap_fstat(struct vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf)
{
	const int dbglvl = DBG_LEVEL();
	struct ceph_statx stx;
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] fstat(%p, %d)\n", handle, fsp_get_io_fd(fsp));

	// The descriptor is a libcephfs number, not one of the kernel's, and has meaning only in the
	// mount that opened it, so it must be paired with this handle's mount.
	result = ceph_fstatx(handle_mount(handle), fsp_get_io_fd(fsp), &stx, WANTED_STATX_MASK, 0);
	DBG_DEBUG_AT(dbglvl, "[CEPH] fstat(...) = %d\n", result);
	if (result < 0) {
		return failure_result<int>(result);
	}

	init_stat_ex_from_ceph_statx(sbuf, &stx, dbglvl);
	DBG_DEBUG_AT(dbglvl, "[CEPH] mode = 0x%x\n", sbuf->st_ex_mode);
	return result;
}

int cephwrap_lstat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
	const int dbglvl = DBG_LEVEL();
	struct ceph_statx stx;
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] lstat(%p, %s)\n", handle, smb_fname_str_dbg(smb_fname));

	if (names_a_stream(smb_fname)) {
		return -1;
	}

	// AT_SYMLINK_NOFOLLOW makes the record describe the link itself, so a link whose target is
	// missing still gives an answer.
	result = ceph_statx(handle_mount(handle), smb_fname->base_name, &stx, WANTED_STATX_MASK,
			    AT_SYMLINK_NOFOLLOW);
	DBG_DEBUG_AT(dbglvl, "[CEPH] lstat(...) = %d\n", result);
	if (result < 0) {
		return failure_result<int>(result);
	}

	init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
	return result;
}

int cephwrap_chmod(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		   mode_t mode)
{
	int result;

	// The mode is logged in decimal here, so 0644 appears as 420.
	DBG_DEBUG("[CEPH] chmod(%p, %s, %d)\n", handle, smb_fname->base_name, mode);
	result = ceph_chmod(handle_mount(handle), smb_fname->base_name, mode);
	DBG_DEBUG("[CEPH] chmod(...) = %d\n", result);
	// The raw libcephfs code is logged first and mapped afterwards, so the log keeps the negative
	// errno value itself.
	return cephwrap_map_result(result);
}

int cephwrap_fchmod(struct vfs_handle_struct *handle, files_struct *fsp, mode_t mode)
{
	int result;

	DBG_DEBUG("[CEPH] fchmod(%p, %p, %d)\n", handle, fsp, mode);
	result = ceph_fchmod(handle_mount(handle), fsp_get_io_fd(fsp), mode);
	DBG_DEBUG("[CEPH] fchmod(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* libcephfs takes owners as int; (uid_t)-1 and (gid_t)-1 reach it as -1,
 * which leaves that owner unchanged. */
int cephwrap_fchown(struct vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid)
{
	int result;

	DBG_DEBUG("[CEPH] fchown(%p, %p, %d, %d)\n", handle, fsp, uid, gid);
	// Ids above 2147483647 turn negative in the cast but keep their 32 bits: 4294967294 is passed,
	// and logged, as -2.
	result = ceph_fchown(handle_mount(handle), fsp_get_io_fd(fsp), static_cast<int>(uid),
			     static_cast<int>(gid));
	DBG_DEBUG("[CEPH] fchown(...) = %d\n", result);
	return cephwrap_map_result(result);
}

int cephwrap_lchown(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		    uid_t uid, gid_t gid)
{
	int result;

	DBG_DEBUG("[CEPH] lchown(%p, %s, %d, %d)\n", handle, smb_fname->base_name, uid, gid);
	// Changes the owner of a symbolic link itself, not of its target. The casts treat ids as in
	// cephwrap_fchown.
	result = ceph_lchown(handle_mount(handle), smb_fname->base_name, static_cast<int>(uid),
			     static_cast<int>(gid));
	DBG_DEBUG("[CEPH] lchown(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/*
 * Only the times the host gives are set, all in one call; ctime is
 * CephFS's own.  With nothing to set, nothing is asked.
 */
int cephwrap_ntimes(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		    struct smb_file_time *ft)
{
	// Cleared because only some fields may be filled below; mask tells libcephfs which of them to
	// apply, so a zero left in the others is not taken as a time.
	struct ceph_statx stx = {};
	int mask = 0;
	int result;

	// Each time is tested on its own and its field and mask bit are set together. If the host
	// gives only mtime, mask ends as CEPH_SETATTR_MTIME and the other two times stay as they are
	// on the file.
	if (!is_omit_timespec(&ft->atime)) {
		stx.stx_atime = ft->atime;
		mask |= CEPH_SETATTR_ATIME;
	}
	if (!is_omit_timespec(&ft->mtime)) {
		stx.stx_mtime = ft->mtime;
		mask |= CEPH_SETATTR_MTIME;
	}
	// The host's creation time is what CephFS calls the birth time, hence the change of name to
	// btime.
	if (!is_omit_timespec(&ft->create_time)) {
		stx.stx_btime = ft->create_time;
		mask |= CEPH_SETATTR_BTIME;
	}

	// Success is returned without looking at the path, so even a name that does not exist gives 0
	// here, and no debug line is written.
	if (mask == 0) {
		return 0;
	}

	// Flags 0 follows a symbolic link, so the times are set on its target.
	result = ceph_setattrx(handle_mount(handle), smb_fname->base_name, &stx, mask, 0);
	// The order is mtime, atime, ctime, create_time, in whole seconds. All four are the host's
	// values, including ctime and others that were not sent.
	DBG_DEBUG("[CEPH] ntimes(%p, %s, {%ld, %ld, %ld, %ld}) = %d\n", handle,
		  smb_fname_str_dbg(smb_fname), ft->mtime.tv_sec, ft->atime.tv_sec,
		  ft->ctime.tv_sec, ft->create_time.tv_sec, result);
	return cephwrap_map_result(result);
}

/* ------------------------------------------------------------------ */
/* Extended attributes                                                */
/* ------------------------------------------------------------------ */

ssize_t cephwrap_getxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  const char *name, void *value, size_t size)
{
	const int dbglvl = DBG_LEVEL();
	int ret;

	// The cast makes the argument match %llu whatever the width of size_t.
	DBG_DEBUG_AT(dbglvl, "[CEPH] getxattr(%p, %s, %s, %p, %llu)\n", handle,
		     smb_fname->base_name, name, value, static_cast<unsigned long long>(size));
	// A size of 0 asks only for the value's length; a buffer that is too small but not empty gives
	// -ERANGE.
	ret = ceph_getxattr(handle_mount(handle), smb_fname->base_name, name, value, size);
	DBG_DEBUG_AT(dbglvl, "[CEPH] getxattr(...) = %d\n", ret);
	// On success ret is a byte count the host needs, so successes pass through failure_result here
	// too, while cephwrap_stat calls it for negative results only.
	return failure_result<ssize_t>(ret);
}

ssize_t cephwrap_fgetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			   const char *name, void *value, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] fgetxattr(%p, %p, %s, %p, %llu)\n", handle, fsp, name, value,
		  static_cast<unsigned long long>(size));
	ret = ceph_fgetxattr(handle_mount(handle), fsp_get_io_fd(fsp), name, value, size);
	DBG_DEBUG("[CEPH] fgetxattr(...) = %d\n", ret);
	return failure_result<ssize_t>(ret);
}

ssize_t cephwrap_listxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			   char *list, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] listxattr(%p, %s, %p, %llu)\n", handle, smb_fname->base_name, list,
		  static_cast<unsigned long long>(size));
	// The names are written one after another, each with its terminating null, and ret counts
	// bytes, not names: "user.a" and "user.b" give 14.
	ret = ceph_listxattr(handle_mount(handle), smb_fname->base_name, list, size);
	DBG_DEBUG("[CEPH] listxattr(...) = %d\n", ret);
	return failure_result<ssize_t>(ret);
}

ssize_t cephwrap_flistxattr(struct vfs_handle_struct *handle, struct files_struct *fsp, char *list,
			    size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] flistxattr(%p, %p, %p, %llu)\n", handle, fsp, list,
		  static_cast<unsigned long long>(size));
	// The descriptor stays bound to the open file, so this still reaches it after a rename.
	ret = ceph_flistxattr(handle_mount(handle), fsp_get_io_fd(fsp), list, size);
	DBG_DEBUG("[CEPH] flistxattr(...) = %d\n", ret);
	return failure_result<ssize_t>(ret);
}

int cephwrap_removexattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			 const char *name)
{
	int ret;

	DBG_DEBUG("[CEPH] removexattr(%p, %s, %s)\n", handle, smb_fname->base_name, name);
	ret = ceph_removexattr(handle_mount(handle), smb_fname->base_name, name);
	DBG_DEBUG("[CEPH] removexattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

int cephwrap_fremovexattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			  const char *name)
{
	int ret;

	DBG_DEBUG("[CEPH] fremovexattr(%p, %p, %s)\n", handle, fsp, name);
	ret = ceph_fremovexattr(handle_mount(handle), fsp_get_io_fd(fsp), name);
	DBG_DEBUG("[CEPH] fremovexattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

int cephwrap_setxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		      const char *name, const void *value, size_t size, int flags)
{
	int ret;

	DBG_DEBUG("[CEPH] setxattr(%p, %s, %s, %p, %llu, %d)\n", handle, smb_fname->base_name, name,
		  value, static_cast<unsigned long long>(size), flags);
	// The flags go through unchanged: 0 creates or replaces, XATTR_CREATE fails if the name
	// exists, and XATTR_REPLACE fails if it does not.
	ret = ceph_setxattr(handle_mount(handle), smb_fname->base_name, name, value, size, flags);
	// This must run before the mapping, which needs the final code; the debug line therefore shows
	// the result after full_answer, not the one ceph_setxattr gave.
	ret = full_answer(handle_mount(handle), ret);
	DBG_DEBUG("[CEPH] setxattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

int cephwrap_fsetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp, const char *name,
		       const void *value, size_t size, int flags)
{
	int ret;

	DBG_DEBUG("[CEPH] fsetxattr(%p, %p, %s, %p, %llu, %d)\n", handle, fsp, name, value,
		  static_cast<unsigned long long>(size), flags);
	ret = ceph_fsetxattr(handle_mount(handle), fsp_get_io_fd(fsp), name, value, size, flags);
	// The same step as in cephwrap_setxattr, so that setting by descriptor and by path report
	// results alike.
	ret = full_answer(handle_mount(handle), ret);
	DBG_DEBUG("[CEPH] fsetxattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}
