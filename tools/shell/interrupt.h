// Ctrl-C while a command runs: the first asks the command to stop at its
// next safe point (between chunks of a transfer, entries of a walk), the
// second also ends the shell once the command has stopped, and a third
// ends the process at once.
#pragma once

#include <csignal>
#include <stdexcept>

namespace velto::shell {

// A command stopped by Ctrl-C.
class Interrupted : public std::runtime_error {
public:
	Interrupted() : std::runtime_error("interrupted") {}
};

// Installs the handler of SIGINT for running commands.
void catch_interrupts();
// Forgets earlier Ctrl-Cs; called before each command.
void clear_interrupts();
// How many Ctrl-Cs came since clear_interrupts.
int interrupts();
// Throws Interrupted after a Ctrl-C.
void stop_if_interrupted();

// Ignores a signal while it lives; then what was there before is back.
class IgnoredSignal {
public:
	explicit IgnoredSignal(int signal) : signal_(signal)
	{
		struct sigaction ignore {};
		ignore.sa_handler = SIG_IGN;
		sigaction(signal_, &ignore, &saved_);
	}
	~IgnoredSignal() { sigaction(signal_, &saved_, nullptr); }
	IgnoredSignal(const IgnoredSignal &) = delete;
	IgnoredSignal &operator=(const IgnoredSignal &) = delete;

private:
	int signal_;
	struct sigaction saved_ {};
};

} // namespace velto::shell
