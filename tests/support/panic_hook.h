// Catching the host's panic in unit tests: while a PanicHook lives, every
// smb_panic() throws Panic with its text instead of ending the process.
#pragma once

#include <stdexcept>

#include "test_hooks.h"

namespace velto::test {

struct Panic : std::runtime_error {
	using std::runtime_error::runtime_error;
};

class PanicHook {
public:
	PanicHook()
	{
		set_panic_hook([](const char *why) { throw Panic(why); });
	}
	~PanicHook() { set_panic_hook({}); }
	PanicHook(const PanicHook &) = delete;
	PanicHook &operator=(const PanicHook &) = delete;
};

} // namespace velto::test
