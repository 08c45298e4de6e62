/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Open, close and positional I/O: openat, close, pread, pwrite, lseek.
 *
 * Size and allocation: ftruncate, fallocate.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Open, close and positional I/O                                     */
/* ------------------------------------------------------------------ */

int cephwrap_openat(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
		    const struct smb_filename *smb_fname, struct files_struct *fsp, int flags,
		    mode_t mode)
{
	const int dbglvl = DBG_LEVEL();
	int result = -ENOENT;

	/* Names resolve against the mount's working directory, so the only
	 * directory handle that means anything here is the current one. */
	SMB_ASSERT(fsp_get_pathref_fd(dirfsp) == AT_FDCWD);

	DBG_DEBUG_AT(dbglvl, "[CEPH] openat(%p, %s, %p, %d, %d)\n", handle,
		     smb_fname_str_dbg(smb_fname), fsp, flags, mode);

	if (smb_fname->stream_name == nullptr) {
		int open_flags = flags;
		if (fsp->fsp_flags.is_pathref) {
			open_flags |= O_PATH;
		}
		result = ceph_open(handle_mount(handle), smb_fname->base_name, open_flags, mode);
		if ((flags & O_CREAT) != 0) {
			result = full_answer(handle_mount(handle), result);
		}
	}

	fsp->fsp_flags.have_proc_fds = false;

	DBG_DEBUG_AT(dbglvl, "[CEPH] open(...) = %d\n", result);
	return cephwrap_map_result(result);
}

int cephwrap_close(struct vfs_handle_struct *handle, struct files_struct *fsp)
{
	const int dbglvl = DBG_LEVEL();
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] close(%p, %p)\n", handle, fsp);
	result = ceph_close(handle_mount(handle), fsp_get_io_fd(fsp));
	DBG_DEBUG_AT(dbglvl, "[CEPH] close(...) = %d\n", result);
	drop_lock_handle(fsp);

	return cephwrap_map_result(result);
}

/*
 * libcephfs 16.2 never returns from ceph_read on a descriptor of a
 * directory, so such a read answers EISDIR, as Linux does, without asking.
 * The file record tells what the descriptor is: the host marks directories
 * and keeps the stat of what it opened.  Only a record that was never
 * stat'ed costs a look at the client's cached inode (no MDS request).
 */
bool fsp_is_directory(struct vfs_handle_struct *handle, const struct files_struct *fsp)
{
	struct ceph_statx stx;

	if (fsp->fsp_flags.is_directory) {
		return true;
	}
	if (fsp->fsp_name != nullptr && (fsp->fsp_name->st.st_ex_mode & S_IFMT) != 0) {
		return S_ISDIR(fsp->fsp_name->st.st_ex_mode);
	}
	return ceph_fstatx(handle_mount(handle), fsp_get_io_fd(fsp), &stx, 0, AT_STATX_DONT_SYNC) ==
		   0 &&
	       S_ISDIR(stx.stx_mode);
}

static int read_at(struct vfs_handle_struct *handle, struct files_struct *fsp, void *data, size_t n,
		   off_t offset)
{
	if (fsp_is_directory(handle, fsp)) {
		return -EISDIR;
	}
	return ceph_read(handle_mount(handle), fsp_get_io_fd(fsp), static_cast<char *>(data),
			 static_cast<int64_t>(n), offset);
}

ssize_t cephwrap_pread(struct vfs_handle_struct *handle, struct files_struct *fsp, void *data,
		       size_t n, off_t offset)
{
	ssize_t result;

	DBG_DEBUG("[CEPH] pread(%p, %p, %p, %llu, %llu)\n", handle, fsp, data,
		  static_cast<unsigned long long>(n), static_cast<unsigned long long>(offset));

	result = read_at(handle, fsp, data, n, offset);

	DBG_DEBUG("[CEPH] pread(...) = %llu\n", static_cast<unsigned long long>(result));
	return cephwrap_map_result(result);
}

ssize_t cephwrap_pwrite(struct vfs_handle_struct *handle, struct files_struct *fsp,
			const void *data, size_t n, off_t offset)
{
	ssize_t result;

	DBG_DEBUG("[CEPH] pwrite(%p, %p, %p, %llu, %llu)\n", handle, fsp, data,
		  static_cast<unsigned long long>(n), static_cast<unsigned long long>(offset));

	result = write_at(handle_mount(handle), fsp_get_io_fd(fsp), data, n, offset);

	DBG_DEBUG("[CEPH] pwrite(...) = %llu\n", static_cast<unsigned long long>(result));
	return cephwrap_map_result(result);
}

off_t cephwrap_lseek(struct vfs_handle_struct *handle, struct files_struct *fsp, off_t offset,
		     int whence)
{
	DBG_DEBUG("[CEPH] cephwrap_lseek\n");
	return cephwrap_map_result(
	    ceph_lseek(handle_mount(handle), fsp_get_io_fd(fsp), offset, whence));
}

/* ------------------------------------------------------------------ */
/* Size and allocation                                                */
/* ------------------------------------------------------------------ */

/*
 * Sets the size of a share with strict allocation: growth allocates the
 * added range instead of leaving a hole; a FIFO, and a size that does not
 * change, are left alone.
 */
static int strict_allocate_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t len)
{
	off_t space_to_write;
	int result;
	NTSTATUS status;
	SMB_STRUCT_STAT *pst;

	status = vfs_stat_fsp(fsp);
	if (!NT_STATUS_IS_OK(status)) {
		return -1;
	}
	pst = &fsp->fsp_name->st;

	if (S_ISFIFO(pst->st_ex_mode)) {
		return 0;
	}

	if (pst->st_ex_size == len) {
		return 0;
	}

	if (pst->st_ex_size > len) {
		result = ceph_ftruncate(handle_mount(handle), fsp_get_io_fd(fsp), len);
		return cephwrap_map_result(result);
	}

	space_to_write = len - pst->st_ex_size;
	result = ceph_fallocate(handle_mount(handle), fsp_get_io_fd(fsp), 0, pst->st_ex_size,
				space_to_write);
	return cephwrap_map_result(result);
}

static bool time_before(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/*
 * Sets the size, and makes sure that the modification time is that of the
 * change.  libcephfs 16.2's ceph_ftruncate, growing a file whose
 * capabilities the client holds, keeps as mtime whatever its own size-only
 * record held (0 or stack bytes; its flag for "mtime now" stores 0 too).
 * That change is the client's own, so the client's cached inode shows the
 * time at once, and only such a time is set again, explicitly; a change
 * that went to the MDS has its time already and costs no second request.
 * ceph_ftruncate stays the call that changes the size, as it alone refuses
 * a descriptor not open for writing; the ctime is CephFS's own.
 */
static int set_size(struct vfs_handle_struct *handle, files_struct *fsp, off_t len)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	int fd = fsp_get_io_fd(fsp);
	struct ceph_statx stx = {};
	struct timespec before;
	struct timespec after;
	int result;

	clock_gettime(CLOCK_REALTIME, &before);
	result = ceph_ftruncate(mount, fd, len);
	if (result < 0) {
		return result;
	}
	result = ceph_fstatx(mount, fd, &stx, CEPH_STATX_MTIME, AT_STATX_DONT_SYNC);
	clock_gettime(CLOCK_REALTIME, &after);
	if (result == 0 && stx.stx_mtime.tv_nsec < 1000000000 &&
	    !time_before(stx.stx_mtime, before) && !time_before(after, stx.stx_mtime)) {
		return 0;
	}
	stx = {};
	stx.stx_mtime = after;
	return ceph_fsetattrx(mount, fd, &stx, CEPH_SETATTR_MTIME);
}

int cephwrap_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t len)
{
	int result;
	int snum = fsp->conn != nullptr ? fsp->conn->params->service : -1;

	DBG_DEBUG("[CEPH] ftruncate(%p, %p, %llu\n", handle, fsp,
		  static_cast<unsigned long long>(len));

	if (lp_strict_allocate(snum)) {
		return strict_allocate_ftruncate(handle, fsp, len);
	}

	result = set_size(handle, fsp, len);
	return cephwrap_map_result(result);
}

int cephwrap_fallocate(struct vfs_handle_struct *handle, struct files_struct *fsp, uint32_t mode,
		       off_t offset, off_t len)
{
	int result;

	DBG_DEBUG("[CEPH] fallocate(%p, %p, %u, %llu, %llu\n", handle, fsp, mode,
		  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len));
	result = ceph_fallocate(handle_mount(handle), fsp_get_io_fd(fsp), static_cast<int>(mode),
				offset, len);
	DBG_DEBUG("[CEPH] fallocate(...) = %d\n", result);
	return cephwrap_map_result(result);
}
