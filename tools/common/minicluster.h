// --minicluster: a throwaway cluster for the length of one tool run.
#pragma once

#include <sys/types.h>

#include <string>

namespace velto::tools {

// Starts the project's throwaway cluster in a new temporary directory and
// writes a share configuration with one share, "cluster", served from it.
// A watchdog process, started first, stops the cluster and removes the
// directory as soon as this process ends, however it ends (a normal exit,
// Ctrl-C, SIGTERM, a crash); on a normal end the destructor waits for it.
class Minicluster {
public:
	Minicluster();
	~Minicluster();
	Minicluster(const Minicluster &) = delete;
	Minicluster &operator=(const Minicluster &) = delete;

	const std::string &config() const { return config_; }

private:
	std::string dir_;
	std::string config_;
	int watchdog_pipe_ = -1;
	pid_t watchdog_ = -1;
};

} // namespace velto::tools
