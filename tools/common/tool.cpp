/*
 * Hands over the setup that connects rely on.
 */
#include "tool.h"

#include <cstdio>
#include <string>

#include "cephfs_connect.h"
#include "layout.h"
#include "velto_host.h"

namespace velto::tools {

void start_tool(const char *program)
{
	set_default_modules_dir(own_modules_dir());
	advise_cephfs_connects();
	// Captures a copy of the name, so the callback doesn't depend on program's lifetime.
	set_connect_notice([name = std::string(program)](const std::string &line) {
		fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
	});
}

} // namespace velto::tools
