/*
 * Runs an external script to bring up a temporary cluster and writes a configuration with one
 * share on it. start() makes the directory, runs the script and then writes the file; stop(),
 * which the destructor also calls, has the script undo this. A non-empty dir_ marks a session as
 * started, so a second stop() does nothing.
 */
#include "minicluster_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace velto::tools {

namespace {

std::string env_or(const char *name, const char *fallback)
{
	const char *v = getenv(name);
	return v != nullptr && *v != '\0' ? v : fallback;
}

// Runs the cluster script with args; its exit status, or -1 when it could not
// be run.
int run_script(const std::vector<std::string> &args)
{
	std::string script = env_or("VELTO_MINICLUSTER", VELTO_MINICLUSTER_SCRIPT);
	std::vector<char *> argv{script.data()};
	// argv points into script and these copies, so neither may change before execv.
	std::vector<std::string> copies = args;
	for (std::string &a : copies) {
		argv.push_back(a.data());
	}
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		return -1;
	}
	if (pid == 0) {
		// The script's progress is for the admin; keep standard output
		// free for the tool itself.
		dup2(STDERR_FILENO, STDOUT_FILENO);
		execv(script.c_str(), argv.data());
		// _exit keeps the child from flushing stdio buffers copied from the parent; the caller
		// sees 127 as the script's status.
		_exit(127);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) {
			return -1;
		}
	}
	// A script killed by a signal gives -1, which start() reports as a failure.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

MiniclusterSession::~MiniclusterSession()
{
	stop();
}

bool MiniclusterSession::start(const std::string &share, std::string *error)
{
	std::string tmpl = env_or("TMPDIR", "/tmp") + "/velto-minicluster.XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr) {
		*error = "temporary directory " + tmpl + ": " + strerror(errno);
		return false;
	}
	dir_ = tmpl;
	int status = run_script({"start", dir_});
	if (status != 0) {
		*error = "minicluster start failed (exit " + std::to_string(status) + "), logs in " +
			 dir_ + "/log";
		// With dir_ empty, the destructor runs no stop, and the logs just named are not removed
		// here.
		dir_.clear();
		return false;
	}
	config_ = dir_ + "/share.conf";
	std::ofstream out(config_);
	out << "[global]\n"
	    << "modules dir = " << env_or("VELTO_MODULES_DIR", VELTO_BUILD_MODULES_DIR) << "\n\n"
	    << "[" << share << "]\n"
	    << "path = /\n"
	    << "vfs objects = ceph\n"
	    << "ceph:config_file = " << dir_ << "/client.conf\n"
	    << "ceph:user_id = velto\n";
	// Closing first flushes the buffer, so the check below also catches a failed final write.
	out.close();
	if (!out) {
		*error = "cannot write " + config_;
		stop();
		return false;
	}
	return true;
}

void MiniclusterSession::stop()
{
	if (!dir_.empty()) {
		run_script({"stop", dir_, "--clean"});
		dir_.clear();
		config_.clear();
	}
}

} // namespace velto::tools
