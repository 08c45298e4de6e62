// The bridge's calls past the module chain, on the module's own CephFS mount
// (the data of the chain's ceph handle, which the module's connect set).
// velto_fuse.cpp makes them; the bridge's operations link no libcephfs.
#pragma once

#include <ctime>
#include <string>

#include "vfs.h"

namespace velto::fuse {

// A symbolic link's own times.  The module's time operation follows a final
// link, and its table has no slot for the link itself, so they are set with
// one libcephfs call (handed to the bridge as Bridge::set_link_times).
// Sets the access and modification times of the link path (a path of the
// share, as the module is given it) without following it; a time whose
// tv_nsec is UTIME_OMIT stays.  0, or -errno: ENOSYS when the share's chain
// has no ceph back end (whose handle holds the mount), EACCES when the path
// leads outside the share (velto::confine_name).
int set_link_times(connection_struct *conn, const char *path, const timespec &atime,
		   const timespec &mtime);

// The client's in-memory log off, where nobody chose it.  libcephfs keeps
// the recent log lines of its client in memory up to the gather level of
// "debug client" (0/5 by default) for a crash report, whatever it writes to
// its log file, at a cost of tens of microseconds on every call, which the
// bridge makes several of for each request of the kernel.  When the mount's
// "debug client" is still libcephfs's default (no configuration file,
// environment, command line or monitor set it otherwise), it becomes 0/0.
// Returns the setting the client has now ("" without a ceph back end).
std::string quiet_client_log(connection_struct *conn);

} // namespace velto::fuse
