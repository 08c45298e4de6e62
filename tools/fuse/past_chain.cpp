#include "past_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <cephfs/libcephfs.h>

#include "velto_host.h"

namespace velto::fuse {

namespace {

// libcephfs's own default of "debug client", and the bridge's.
constexpr const char *default_client_log = "0/5";
constexpr const char *quiet_client_log_levels = "0/0";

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

std::string quiet_client_log(connection_struct *conn)
{
	ceph_mount_info *mount = ceph_mount_of(conn);
	if (mount == nullptr) {
		return "";
	}
	char levels[64] = "";
	if (ceph_conf_get(mount, "debug_client", levels, sizeof(levels)) == 0 &&
	    strcmp(levels, default_client_log) == 0 &&
	    ceph_conf_set(mount, "debug_client", quiet_client_log_levels) == 0) {
		return quiet_client_log_levels;
	}
	return levels;
}

} // namespace velto::fuse
