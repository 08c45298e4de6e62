// Where the tools find their own files.  Run from the build tree: the module
// built there and the source tree's cluster script.  Installed: the
// directories installed beside the program, found relative to it, so that
// an installed tree also works unpacked under another root.
#pragma once

#include <string>

namespace velto::tools {

// The directory of the program's own modules (ceph.so).
std::string own_modules_dir();

// The throwaway cluster's script (minicluster.sh).
std::string own_minicluster_script();

} // namespace velto::tools
