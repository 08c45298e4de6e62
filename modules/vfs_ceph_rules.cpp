/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Shared rules: result rules, handle access, stat conversion, the empty write.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Shared rules                                                       */
/* ------------------------------------------------------------------ */

/* What it means: vfs_ceph_internal.h; the mounts' connect reads it. */
std::atomic<bool> shutdown_seen{false};

/* The result rule for the mounts' file, which has no templates of its
 * own. */
int ceph_result(int result)
{
	return cephwrap_map_result(result);
}

/*
 * A full cluster: the MDS refuses creates, symbolic links, renames, links
 * and attribute changes, and libcephfs 16.2 hands that refusal on as
 * EACCES.  Such a refusal is ENOSPC when the file system has blocks and
 * none of them is available (statfs answers no blocks at all when the
 * cluster has no manager, which tells nothing).  statfs's figures come
 * from the manager some seconds after the MDS saw the full flag; until
 * then the refusal stays EACCES, since nothing else in libcephfs tells it
 * from a refusal of the MDS's access rules.  Only a failure pays the
 * statfs.
 */
int full_answer(struct ceph_mount_info *mount, int result)
{
	struct statvfs st;

	if (result != -EACCES || ceph_statfs(mount, "/", &st) != 0) {
		return result;
	}
	return st.f_blocks > 0 && st.f_bavail == 0 ? -ENOSPC : result;
}

/* Streams are not supported: a name of one does not exist (ENOENT). */
bool names_a_stream(const struct smb_filename *smb_fname)
{
	if (smb_fname->stream_name == nullptr) {
		return false;
	}
	errno = ENOENT;
	return true;
}

int handle_snum(const struct vfs_handle_struct *handle)
{
	return handle->conn != nullptr ? handle->conn->params->service : -1;
}

struct ceph_mount_info *handle_mount(const struct vfs_handle_struct *handle)
{
	return static_cast<struct ceph_mount_info *>(handle->data);
}

/*
 * Turns a libcephfs extended stat record into the host's.  The file id and
 * the itime are derived from the inode number and the birth time; the
 * host's st_ex_flags are kept as they were.  dbglvl is the class's level as
 * the caller read it for its own traces.
 */
void init_stat_ex_from_ceph_statx(struct stat_ex *dst, const struct ceph_statx *stx, int dbglvl)
{
	DBG_DEBUG_AT(dbglvl,
		     "[CEPH]\tstx = {dev = %llx, ino = %llu, mode = 0x%x, nlink = %llu, "
		     "uid = %d, gid = %d, rdev = %llx, size = %llu, blksize = %llu, "
		     "blocks = %llu, atime = %llu, mtime = %llu, ctime = %llu, btime = %llu}\n",
		     static_cast<unsigned long long>(stx->stx_dev),
		     static_cast<unsigned long long>(stx->stx_ino), stx->stx_mode,
		     static_cast<unsigned long long>(stx->stx_nlink), stx->stx_uid, stx->stx_gid,
		     static_cast<unsigned long long>(stx->stx_rdev),
		     static_cast<unsigned long long>(stx->stx_size),
		     static_cast<unsigned long long>(stx->stx_blksize),
		     static_cast<unsigned long long>(stx->stx_blocks),
		     static_cast<unsigned long long>(stx->stx_atime.tv_sec),
		     static_cast<unsigned long long>(stx->stx_mtime.tv_sec),
		     static_cast<unsigned long long>(stx->stx_ctime.tv_sec),
		     static_cast<unsigned long long>(stx->stx_btime.tv_sec));

	if ((stx->stx_mask & WANTED_STATX_MASK) != WANTED_STATX_MASK) {
		DBG_WARNING_AT(dbglvl, "%s: stx->stx_mask is incorrect (wanted %x, got %x)",
			       __func__, WANTED_STATX_MASK, stx->stx_mask);
	}

	dst->st_ex_dev = stx->stx_dev;
	dst->st_ex_ino = stx->stx_ino;
	dst->st_ex_file_id = stx->stx_ino;
	dst->st_ex_mode = stx->stx_mode;
	dst->st_ex_nlink = stx->stx_nlink;
	dst->st_ex_uid = stx->stx_uid;
	dst->st_ex_gid = stx->stx_gid;
	dst->st_ex_rdev = stx->stx_rdev;
	dst->st_ex_size = static_cast<off_t>(stx->stx_size);
	dst->st_ex_atime = stx->stx_atime;
	dst->st_ex_mtime = stx->stx_mtime;
	dst->st_ex_ctime = stx->stx_ctime;
	dst->st_ex_btime = stx->stx_btime;
	dst->st_ex_itime = stx->stx_btime;
	dst->st_ex_blksize = stx->stx_blksize;
	dst->st_ex_blocks = static_cast<blkcnt_t>(stx->stx_blocks);
	/* The birth time is CephFS's own; the itime and the file id are
	 * derived from it and from the inode number. */
	dst->st_ex_iflags = ST_EX_IFLAG_DERIVED_ITIME | ST_EX_IFLAG_DERIVED_FILE_ID;
}

/*
 * libcephfs aborts the whole process when asked to write no bytes, and a
 * client may well send an empty write: that writes nothing and succeeds.
 */
int write_at(struct ceph_mount_info *mount, int fd, const void *data, size_t n, off_t offset)
{
	if (n == 0) {
		return 0;
	}
	return ceph_write(mount, fd, static_cast<const char *>(data), static_cast<int64_t>(n),
			  offset);
}
