#include "link_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cephfs/libcephfs.h>

#include "velto_host.h"

namespace velto::fuse {

namespace {

// The CephFS mount of the chain's ceph back end: its handle's data, which
// the module's connect set.
ceph_mount_info *ceph_mount_of(connection_struct *conn)
{
	const vfs_fn_pointers *ceph = find_backend("ceph");
	for (vfs_handle_struct *h = conn->vfs_handles; h != nullptr; h = h->next) {
		if (ceph != nullptr && h->fns == ceph) {
			return static_cast<ceph_mount_info *>(h->data);
		}
	}
	return nullptr;
}

} // namespace

int set_link_times(connection_struct *conn, const char *path, const timespec &atime,
		   const timespec &mtime)
{
	ceph_mount_info *mount = ceph_mount_of(conn);
	if (mount == nullptr) {
		return -ENOSYS;
	}
	struct ceph_statx stx = {};
	int mask = 0;
	if (atime.tv_nsec != UTIME_OMIT) {
		stx.stx_atime = atime;
		mask |= CEPH_SETATTR_ATIME;
	}
	if (mtime.tv_nsec != UTIME_OMIT) {
		stx.stx_mtime = mtime;
		mask |= CEPH_SETATTR_MTIME;
	}
	if (mask == 0) {
		return 0;
	}
	// A call beside the chain: the host's check of the name is made here.
	smb_filename name{};
	name.base_name = const_cast<char *>(path);
	if (confine_name(conn, nullptr, &name, false) != 0) {
		return -errno;
	}
	return ceph_setattrx(mount, path, &stx, mask, AT_SYMLINK_NOFOLLOW);
}

} // namespace velto::fuse
