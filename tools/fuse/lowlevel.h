// The FUSE session of a bridge: its low-level operations, each one call of
// the bridge and its reply, and the mount served until it ends.
#pragma once

#include <string>
#include <vector>

#include "bridge.h"

namespace velto::fuse {

// The session's operations; the session's user data is the Bridge.  With
// locks, the kernel's lock requests are the bridge's too; without, the
// kernel keeps locks itself.
fuse_lowlevel_ops lowlevel_operations(bool locks);

// Mounts bridge on mountpoint with the FUSE options args (argv[0] first)
// and serves it on up to max_threads threads until it is unmounted or a
// signal ends it; the exit status.  ready(nullptr) is called once the mount
// stands, ready(text) on a failure before that.  After a reconnect the
// kernel's cached attributes and data of every node are dropped.
int serve_mount(Bridge *bridge, std::vector<std::string> args, const std::string &mountpoint,
		unsigned max_threads, bool locks, const std::function<void(const char *)> &ready);

} // namespace velto::fuse
