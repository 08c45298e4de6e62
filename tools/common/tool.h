// What both tools do the same way around a share: where their own files
// are, which texts explain a connect, and how their messages look.
#pragma once

namespace velto::tools {

// The start of a tool's main(): its own modules become the host layer's
// default "modules dir" (own_modules_dir), a connect of a share served by
// the "ceph" module is explained in CephFS's terms (advise_cephfs_connects),
// and what a slow connect waits for goes to standard error as
// "PROGRAM: line", the form of every message of the tools.
void start_tool(const char *program);

} // namespace velto::tools
