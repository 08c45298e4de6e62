// The lock tests' second host process: lock_peer (VELTO_LOCK_PEER_PROGRAM,
// a compile definition) run with pipes to its stdin and stdout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// Starts the helper program as a child with pipes on its stdin and stdout, and exchanges one-line
// commands and answers with it. The constructor waits up to 60 seconds for "ready", so commands go
// to a connected peer. ask is send followed by reply; a test calls the two apart when a command
// may block and something else has to happen meanwhile.
extern char **environ;

namespace velto::test {

class LockPeer {
public:
	LockPeer()
	{
		int in[2], out[2];
		// Close-on-exec keeps the parent's pipe ends out of the child, where a leaked write end
		// would hide the end of input; the dup2 copies on 0 and 1 stay open.
		EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, in[0], 0);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		char *argv[] = {const_cast<char *>(VELTO_LOCK_PEER_PROGRAM), nullptr};
		EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
		posix_spawn_file_actions_destroy(&actions);
		close(in[0]);
		close(out[1]);
		to_ = in[1];
		from_ = out[0];
		EXPECT_EQ(reply(std::chrono::seconds(60)), "ready");
	}
	~LockPeer()
	{
		// Must come before waitpid: the child leaves its loop at end of input, and waiting first
		// would hang.
		close(to_);
		int status = 0;
		waitpid(pid_, &status, 0);
		EXPECT_TRUE(killed_ || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
		    << "lock_peer status " << status;
		close(from_);
	}
	LockPeer(const LockPeer &) = delete;
	LockPeer &operator=(const LockPeer &) = delete;

	void send(const std::string &line)
	{
		std::string text = line + "\n";
		EXPECT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	}

	// The next answer line, or nullopt when none came within timeout.
	std::optional<std::string> reply(std::chrono::milliseconds timeout)
	{
		auto give_up = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			std::size_t end = buffer_.find('\n');
			if (end != std::string::npos) {
				std::string line = buffer_.substr(0, end);
				buffer_.erase(0, end + 1);
				return line;
			}
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			    give_up - std::chrono::steady_clock::now());
			pollfd ready{from_, POLLIN, 0};
			if (left.count() <= 0 ||
			    poll(&ready, 1, static_cast<int>(left.count())) != 1) {
				return std::nullopt;
			}
			char buf[256];
			ssize_t n = read(from_, buf, sizeof(buf));
			if (n <= 0) {
				return std::nullopt;
			}
			// A read may bring part of a line or several lines; what follows the first newline
			// stays here for the next reply.
			buffer_.append(buf, static_cast<std::size_t>(n));
		}
	}

	std::string ask(const std::string &line)
	{
		send(line);
		return reply(std::chrono::seconds(60)).value_or("no answer to " + line);
	}

	// Ends the process at once, as a crash would.
	void kill_now()
	{
		::kill(pid_, SIGKILL);
		killed_ = true;
	}

private:
	pid_t pid_ = -1;
	int to_ = -1;
	int from_ = -1;
	std::string buffer_;
	bool killed_ = false;
};

} // namespace velto::test
