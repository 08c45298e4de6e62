// Ctrl-C while a command runs: a counter that the handler of SIGINT
// raises and the commands read (interrupt.h).
#include "interrupt.h"

#include <csignal>

namespace velto::shell {

namespace {

volatile sig_atomic_t count = 0;

void on_interrupt(int signal)
{
	if (count < 2) {
		count = count + 1;
		return;
	}
	std::signal(signal, SIG_DFL);
	std::raise(signal);
}

} // namespace

void catch_interrupts()
{
	struct sigaction action {};
	action.sa_handler = on_interrupt;
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	sigaction(SIGINT, &action, nullptr);
}

void clear_interrupts()
{
	count = 0;
}

int interrupts()
{
	return count;
}

void stop_if_interrupted()
{
	if (count > 0) {
		throw Interrupted();
	}
}

} // namespace velto::shell
