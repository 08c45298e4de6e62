/*
 * Starts child processes with posix_spawn, waits for them within a bound, and turns runs of an
 * external script into an exit code and text. FaultCluster holds just a directory and a script
 * path taken from the environment; kill, restart and active_mds all go through script(), which
 * reads the child's output from a pipe before reaping it.
 */
#include "fault_cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char **environ;

namespace velto::faults {

namespace {

std::size_t entries_of(const char *dir)
{
	// The count includes "." and "..", and for /proc/self/fd the descriptor opendir holds, so
	// figures are for comparing with each other. A directory that cannot be opened gives 0.
	std::size_t n = 0;
	if (DIR *d = opendir(dir)) {
		while (readdir(d) != nullptr) {
			++n;
		}
		closedir(d);
	}
	return n;
}

std::string env_or_empty(const char *name)
{
	const char *value = getenv(name);
	return value != nullptr ? value : "";
}

// posix_spawn with the output of the child sent to out_fd (when >= 0).
pid_t spawn_fd(const std::string &program, const std::vector<std::string> &args, int out_fd,
	       int close_fd)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &arg : args) {
		argv.push_back(const_cast<char *>(arg.c_str()));
	}
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	// dup2 leaves 1 and 2 without close-on-exec, so they survive the exec while an O_CLOEXEC
	// original does not.
	if (out_fd >= 0) {
		posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
		posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
	}
	if (close_fd >= 0) {
		posix_spawn_file_actions_addclose(&actions, close_fd);
	}
	pid_t pid = -1;
	const int ret = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	return ret == 0 ? pid : -1;
}

} // namespace

pid_t spawn(const std::string &program, const std::vector<std::string> &args,
	    const std::string &output_file)
{
	int fd = -1;
	if (!output_file.empty()) {
		fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		if (fd < 0) {
			return -1;
		}
	}
	const pid_t pid = spawn_fd(program, args, fd, -1);
	if (fd >= 0) {
		::close(fd);
	}
	return pid;
}

int wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
	int status = 0;
	for (;;) {
		const pid_t got = waitpid(pid, &status, WNOHANG);
		// Tested before the deadline, so a child that has already exited still yields its status
		// when several waits share one deadline that has passed.
		if (got == pid) {
			return status;
		}
		if (got < 0 && errno != EINTR) {
			return -1;
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			::kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

std::size_t threads()
{
	return entries_of("/proc/self/task");
}

std::size_t descriptors()
{
	return entries_of("/proc/self/fd");
}

bool wait_until(const std::function<bool()> &check, std::chrono::steady_clock::duration limit,
		std::chrono::steady_clock::duration interval)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	// The check runs at least once, even with a limit of zero; the call can outlast the limit by
	// an interval and the time of a check.
	while (!check()) {
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		std::this_thread::sleep_for(interval);
	}
	return true;
}

FaultCluster::FaultCluster()
    : dir_(env_or_empty("VELTO_CLUSTER_DIR")), script_(env_or_empty("VELTO_MINICLUSTER"))
{
}

FaultCluster::Result FaultCluster::script(const std::string &command,
					  const std::vector<std::string> &args) const
{
	std::vector<std::string> all{command, dir_};
	all.insert(all.end(), args.begin(), args.end());
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		return {-1, "pipe failed"};
	}
	// The parent closes its write end right after this, since read would not return 0 while it
	// stayed open.
	const pid_t pid = spawn_fd(script_, all, fds[1], fds[0]);
	::close(fds[1]);
	std::string output;
	char buf[4096];
	for (;;) {
		const ssize_t n = read(fds[0], buf, sizeof buf);
		if (n > 0) {
			output.append(buf, static_cast<std::size_t>(n));
		} else if (n == 0 || errno != EINTR) {
			break;
		}
	}
	::close(fds[0]);
	if (pid < 0) {
		return {-1, "cannot run " + script_};
	}
	// Reaped only after the pipe is drained: a child with more output than the pipe holds would
	// block while the parent waited.
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string FaultCluster::active_mds() const
{
	Result r = script("active-mds");
	if (r.status != 0) {
		return "";
	}
	// Callers compare the name and put it into shell commands, so "mds.a\n" has to become "mds.a".
	while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) {
		r.output.pop_back();
	}
	return r.output;
}

bool FaultCluster::kill(const std::string &daemon) const
{
	return script("kill", {daemon}).status == 0;
}

bool FaultCluster::restart(const std::string &daemon) const
{
	return script("restart", {daemon}).status == 0;
}

} // namespace velto::faults
