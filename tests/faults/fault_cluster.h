// The cluster that CTest started for a fault test (VELTO_CLUSTER_DIR),
// changed while the test runs through the cluster script (VELTO_MINICLUSTER),
// and helpers to run child processes with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velto::faults {

// Runs program with args, its output (stdout and stderr) appended to
// output_file ("" for the test's own); returns the child's PID or -1.
pid_t spawn(const std::string &program, const std::vector<std::string> &args,
	    const std::string &output_file = "");

// Waits for the child until the deadline; its wait status, or -1 when it
// was still running (it is then SIGKILLed and reaped).
int wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Threads and open descriptors of this process.
std::size_t threads();
std::size_t descriptors();

// Polls check every interval until it holds; false at the deadline.
bool wait_until(const std::function<bool()> &check, std::chrono::steady_clock::duration limit,
		std::chrono::steady_clock::duration interval = std::chrono::milliseconds(200));

class FaultCluster {
public:
	FaultCluster();

	const std::string &dir() const { return dir_; }
	// Output and exit status of "minicluster.sh COMMAND DIR args...".
	struct Result {
		int status;
		std::string output;
	};
	Result script(const std::string &command, const std::vector<std::string> &args = {}) const;

	// The MDS that holds rank 0 ("mds.a"), or "" when none does.
	std::string active_mds() const;
	bool kill(const std::string &daemon) const;
	// Starts daemon again and waits until the cluster sees it.
	bool restart(const std::string &daemon) const;

private:
	std::string dir_;
	std::string script_;
};

} // namespace velto::faults
