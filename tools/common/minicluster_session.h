// A throwaway cluster for a tool started with --minicluster: the project's
// tools/minicluster.sh run in a new temporary directory, a share
// configuration written beside it, and the cluster stopped and removed when
// the session ends.
//
// Environment: VELTO_MINICLUSTER names the script (default: the one of the
// source tree this was built from), VELTO_MODULES_DIR the modules directory
// written into the configuration (default: this build's).
#pragma once

#include <string>

namespace velto::tools {

class MiniclusterSession {
public:
	MiniclusterSession() = default;
	~MiniclusterSession();
	MiniclusterSession(const MiniclusterSession &) = delete;
	MiniclusterSession &operator=(const MiniclusterSession &) = delete;

	// Starts the cluster and writes config_path(), a configuration with one
	// share of that name at the file system's root.  The script's progress
	// goes to standard error.  False with *error set on failure (nothing
	// is left running then).
	bool start(const std::string &share, std::string *error);
	// Stops the cluster and removes its directory; nothing when not started.
	void stop();

	const std::string &dir() const { return dir_; }
	const std::string &config_path() const { return config_; }

private:
	std::string dir_;
	std::string config_;
};

} // namespace velto::tools
