// A symbolic link's own times.  The module's time operation follows a final
// link, and its table has no slot for the link itself, so the bridge sets
// them with one libcephfs call on the module's own CephFS mount.  This is the
// bridge's one call past the module chain: velto_fuse.cpp hands it to the
// bridge's operations (Bridge::set_link_times), which link no libcephfs.
#pragma once

#include <ctime>

#include "vfs.h"

namespace velto::fuse {

// Sets the access and modification times of the link path (a path of the
// share, as the module is given it) without following it; a time whose
// tv_nsec is UTIME_OMIT stays.  0, or -errno: ENOSYS when the share's chain
// has no ceph back end (whose handle holds the mount), EACCES when the path
// leads outside the share (velto::confine_name).
int set_link_times(connection_struct *conn, const char *path, const timespec &atime,
		   const timespec &mtime);

} // namespace velto::fuse
