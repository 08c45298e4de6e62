#include "layout.h"

#include <unistd.h>

#include <climits>

namespace velto::tools {

namespace {

// The directory of the running program, "" if the system does not say.
std::string program_dir()
{
	char path[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n <= 0) {
		return "";
	}
	std::string dir(path, static_cast<std::size_t>(n));
	return dir.substr(0, dir.rfind('/'));
}

bool in_build_tree(const std::string &dir)
{
	const std::string build = VELTO_BUILD_DIR "/";
	return (dir + "/").compare(0, build.size(), build) == 0;
}

// path if the program runs from the build tree, else the installed file
// (relative to the program's directory).
std::string own_file(const char *build_path, const char *installed_relative)
{
	std::string dir = program_dir();
	return in_build_tree(dir) ? build_path : dir + "/" + installed_relative;
}

} // namespace

std::string own_modules_dir()
{
	return own_file(VELTO_BUILD_MODULES_DIR, VELTO_INSTALLED_MODULES_DIR);
}

std::string own_minicluster_script()
{
	return own_file(VELTO_SOURCE_MINICLUSTER, VELTO_INSTALLED_MINICLUSTER);
}

} // namespace velto::tools
