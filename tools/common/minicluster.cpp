#include "minicluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "layout.h"

namespace velto::tools {

namespace {

std::string from_env(const char *name, const std::string &fallback)
{
	const char *value = getenv(name);
	return value != nullptr && *value != '\0' ? value : fallback;
}

// The cluster script: $VELTO_MINICLUSTER, else the program's own.
std::string cluster_script()
{
	return from_env("VELTO_MINICLUSTER", own_minicluster_script());
}

// Forks a process that waits until the read end of pipe_fds reaches its end
// (this process has ended or closed the write end), then stops the cluster
// in dir/cluster and removes dir.  It runs in a session of its own and
// ignores the terminal's signals, so Ctrl-C reaches only the shell, and
// holds none of the shell's standard streams open.
pid_t start_watchdog(const std::string &dir, int pipe_fds[2])
{
	std::string stop =
	    "'" + cluster_script() + "' stop \"$1/cluster\" --clean >/dev/null 2>&1; rm -rf \"$1\"";
	pid_t pid = fork();
	if (pid == 0) {
		close(pipe_fds[1]);
		setsid();
		signal(SIGINT, SIG_IGN);
		signal(SIGTERM, SIG_IGN);
		signal(SIGHUP, SIG_IGN);
		int null = open("/dev/null", O_RDWR);
		for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
			dup2(null, fd);
		}
		char byte;
		ssize_t got;
		do {
			got = read(pipe_fds[0], &byte, 1);
		} while (got < 0 && errno == EINTR);
		execl("/bin/sh", "sh", "-c", stop.c_str(), "sh", dir.c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	close(pipe_fds[0]);
	return pid;
}

// Set by SIGINT, SIGTERM or SIGHUP while the cluster starts.
volatile sig_atomic_t start_stopped = 0;

void stop_start(int signal)
{
	start_stopped = signal;
}

// Runs the cluster script's start in a session of its own, its output on
// our standard error; true when it succeeded.  The cluster has a manager,
// so that df and statvfs show real sizes.  Ctrl-C (or SIGTERM, SIGHUP)
// meanwhile sends SIGTERM to the script's whole process group, its probe
// and ceph calls included, waits until the script has cleaned up and
// throws.
bool start_cluster(const std::string &cluster_dir)
{
	std::string script = cluster_script();
	struct sigaction on_signal {};
	on_signal.sa_handler = stop_start;
	sigemptyset(&on_signal.sa_mask);
	struct sigaction saved[3];
	const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
	start_stopped = 0;
	for (int i = 0; i < 3; i++) {
		sigaction(signals[i], &on_signal, &saved[i]);
	}
	pid_t pid = fork();
	if (pid == 0) {
		for (int i = 0; i < 3; i++) {
			sigaction(signals[i], &saved[i], nullptr);
		}
		setsid();
		dup2(STDERR_FILENO, STDOUT_FILENO);
		execl(script.c_str(), script.c_str(), "start", cluster_dir.c_str(), "--mgr",
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	int status = 0;
	bool signalled = false;
	pid_t waited = -1;
	while (pid > 0) {
		if (start_stopped != 0 && !signalled) {
			kill(-pid, SIGTERM);
			signalled = true;
		}
		waited = waitpid(pid, &status, 0);
		if (waited >= 0 || errno != EINTR) {
			break;
		}
	}
	int stopped_by = start_stopped;
	for (int i = 0; i < 3; i++) {
		sigaction(signals[i], &saved[i], nullptr);
	}
	if (stopped_by != 0) {
		throw std::runtime_error(
		    std::string("the throwaway cluster's start was stopped (") +
		    strsignal(stopped_by) + "); it is being removed");
	}
	return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

Minicluster::Minicluster()
{
	// In $TMPDIR when it is set, as mktemp(1) does.
	std::string tmpl = (std::filesystem::temp_directory_path() / "velto-shell.XXXXXX").string();
	if (mkdtemp(tmpl.data()) == nullptr) {
		throw std::runtime_error(std::string("cannot make a temporary directory: ") +
					 strerror(errno));
	}
	dir_ = tmpl;
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
		throw std::runtime_error(std::string("cannot make a pipe: ") + strerror(errno));
	}
	watchdog_ = start_watchdog(dir_, pipe_fds);
	watchdog_pipe_ = pipe_fds[1];

	std::string cluster_dir = dir_ + "/cluster";
	std::cerr << "starting a throwaway cluster in " << cluster_dir << "\n";
	if (!start_cluster(cluster_dir)) {
		throw std::runtime_error("the throwaway cluster did not start (" +
					 cluster_script() + " start " + cluster_dir + ")");
	}
	config_ = dir_ + "/shares.conf";
	std::ofstream(config_) << "[global]\n"
			       << "modules dir = "
			       << from_env("VELTO_MODULES_DIR", own_modules_dir()) << "\n"
			       << "[cluster]\n"
			       << "path = /\n"
			       << "vfs objects = ceph\n"
			       << "ceph:config_file = " << cluster_dir << "/client.conf\n"
			       << "ceph:user_id = velto\n";
}

Minicluster::~Minicluster()
{
	std::cerr << "stopping the throwaway cluster\n";
	close(watchdog_pipe_);
	waitpid(watchdog_, nullptr, 0);
}

} // namespace velto::tools
