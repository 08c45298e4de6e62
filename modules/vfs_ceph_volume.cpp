/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Volume: disk_free, statvfs, fs_capabilities, quotas.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Volume                                                             */
/* ------------------------------------------------------------------ */

/* A decimal number held in a CephFS virtual attribute; false when the
 * attribute is missing, empty or not a number. */
static bool read_xattr_number(struct ceph_mount_info *mount, const char *path, const char *name,
			      uint64_t *value)
{
	char buf[32];
	int ret = ceph_getxattr(mount, path, name, buf, sizeof(buf) - 1);
	if (ret <= 0) {
		return false;
	}
	buf[ret] = '\0';
	char *end = nullptr;
	*value = strtoull(buf, &end, 10);
	return end != buf && *end == '\0';
}

/* path made absolute against the mount's working directory, without "."
 * and ".." components: the directories to look at for a quota. */
static std::string lexical_absolute(struct ceph_mount_info *mount, const char *path)
{
	std::string joined = path[0] == '/' ? path : std::string(ceph_getcwd(mount)) + "/" + path;
	std::string out;
	std::size_t pos = 0;
	while (pos < joined.size()) {
		std::size_t end = joined.find('/', pos);
		if (end == std::string::npos) {
			end = joined.size();
		}
		std::string_view part(joined.data() + pos, end - pos);
		if (part == "..") {
			std::size_t slash = out.rfind('/');
			out.erase(slash == std::string::npos ? 0 : slash);
		} else if (!part.empty() && part != ".") {
			out.append("/").append(part);
		}
		pos = end + 1;
	}
	return out.empty() ? "/" : out;
}

/*
 * A share under a CephFS quota has the quota's room, not the whole file
 * system's, as CephFS's own clients report it: the nearest directory at or
 * above path with ceph.quota.max_bytes set gives the size, and that less
 * the bytes under it (ceph.dir.rbytes) the free and available blocks.
 * Looked up on every call, so a quota set or changed later counts at once.
 */
static void apply_quota(struct ceph_mount_info *mount, const char *path, struct statvfs *st)
{
	if (st->f_bsize == 0) {
		return;
	}
	int saved_errno = errno;
	std::string dir = lexical_absolute(mount, path);
	for (;;) {
		uint64_t max_bytes = 0;
		uint64_t used = 0;
		if (read_xattr_number(mount, dir.c_str(), "ceph.quota.max_bytes", &max_bytes) &&
		    max_bytes > 0) {
			if (!read_xattr_number(mount, dir.c_str(), "ceph.dir.rbytes", &used)) {
				break;
			}
			uint64_t total = max_bytes / st->f_bsize;
			uint64_t used_blocks = used / st->f_bsize;
			st->f_blocks = total;
			st->f_bfree = st->f_bavail = total > used_blocks ? total - used_blocks : 0;
			break;
		}
		if (dir == "/") {
			break;
		}
		std::size_t slash = dir.rfind('/');
		dir.erase(slash == 0 ? 1 : slash);
	}
	errno = saved_errno;
}

/* Disk space in units of f_bsize; the user's share of the free blocks. */
uint64_t cephwrap_disk_free(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			    uint64_t *bsize, uint64_t *dfree, uint64_t *dsize)
{
	struct statvfs statvfs_buf = {};
	int ret = ceph_statfs(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	if (ret != 0) {
		DBG_DEBUG("[CEPH] ceph_statfs returned %d\n", ret);
		return static_cast<uint64_t>(cephwrap_map_result(ret));
	}
	apply_quota(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	*bsize = statvfs_buf.f_bsize;
	*dfree = statvfs_buf.f_bavail;
	*dsize = statvfs_buf.f_blocks;
	DBG_DEBUG("[CEPH] bsize: %llu, dfree: %llu, dsize: %llu\n",
		  static_cast<unsigned long long>(*bsize), static_cast<unsigned long long>(*dfree),
		  static_cast<unsigned long long>(*dsize));
	return *dfree;
}

/* FsCapabilities is the caller's to fill and stays as it is. */
int cephwrap_statvfs(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		     vfs_statvfs_struct *statbuf)
{
	struct statvfs statvfs_buf = {};
	int ret = ceph_statfs(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	if (ret < 0) {
		return failure_result<int>(ret);
	}
	apply_quota(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	statbuf->OptimalTransferSize = static_cast<uint32_t>(statvfs_buf.f_frsize);
	statbuf->BlockSize = static_cast<uint32_t>(statvfs_buf.f_bsize);
	statbuf->TotalBlocks = statvfs_buf.f_blocks;
	statbuf->BlocksAvail = statvfs_buf.f_bfree;
	statbuf->UserBlocksAvail = statvfs_buf.f_bavail;
	statbuf->TotalFileNodes = statvfs_buf.f_files;
	statbuf->FreeFileNodes = statvfs_buf.f_ffree;
	statbuf->FsIdentifier = statvfs_buf.f_fsid;
	DBG_DEBUG("[CEPH] f_bsize: %ld, f_blocks: %ld, f_bfree: %ld, f_bavail: %ld\n",
		  static_cast<long>(statvfs_buf.f_bsize), static_cast<long>(statvfs_buf.f_blocks),
		  static_cast<long>(statvfs_buf.f_bfree), static_cast<long>(statvfs_buf.f_bavail));
	return ret;
}

/* CephFS names are case sensitive and keep their case; times are set to
 * the nanosecond. */
uint32_t cephwrap_fs_capabilities(struct vfs_handle_struct *,
				  enum timestamp_set_resolution *p_ts_res)
{
	*p_ts_res = TIMESTAMP_SET_NT_OR_BETTER;
	return FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES;
}

/* CephFS has no quotas the host could read or set through this interface. */
int cephwrap_get_quota(struct vfs_handle_struct *, const struct smb_filename *, enum SMB_QUOTA_TYPE,
		       unid_t, SMB_DISK_QUOTA *)
{
	errno = ENOSYS;
	return -1;
}

int cephwrap_set_quota(struct vfs_handle_struct *, enum SMB_QUOTA_TYPE, unid_t, SMB_DISK_QUOTA *)
{
	errno = ENOSYS;
	return -1;
}
