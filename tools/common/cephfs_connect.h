// What a failed or slow connect of a share served by the "ceph" module is
// about, in the words of CephFS: the configuration file, the cephx user,
// its key, the caps on the mount's root, or the monitors.
#pragma once

#include <string>

namespace velto::tools {

// "connecting share 'S' failed: " and what the failure with error_number
// (the connect's errno) is about, read from the share's libcephfs settings.
std::string cephfs_connect_failure_text(int snum, const std::string &share, int error_number);

// What a slow connect of the share waits for: the monitors, by address.
std::string cephfs_connect_waiting_text(int snum, const std::string &share);

// Hands both texts to the host layer as the "ceph" module's connect advice
// (velto::set_connect_advice); a tool calls it before it connects a share.
void advise_cephfs_connects();

} // namespace velto::tools
