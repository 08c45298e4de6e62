/*
 * Hooks of the host layer for tests: what a test needs to see inside the
 * host (the messages written, the depth of the talloc stack) or to change
 * (the registry, what a panic does).  Hosting programs do without them.
 */
#ifndef VELTO_TEST_HOOKS_H
#define VELTO_TEST_HOOKS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velto_host.h"

namespace velto {

/* ------------------------------------------------------------------ */
/* Modules (registry.cpp)                                              */
/* ------------------------------------------------------------------ */

/* Forgets every registration (loaded objects stay mapped). */
void clear_vfs_registry();

/* ------------------------------------------------------------------ */
/* Scratch memory (talloc_stack.cpp)                                   */
/* ------------------------------------------------------------------ */

/* Number of frames on this thread's talloc stack (the bottom frame that
 * talloc_tos() creates included); lets tests see a frame left behind. */
std::size_t talloc_stack_depth();

/* ------------------------------------------------------------------ */
/* Debug facility and panics (debug.cpp)                               */
/* ------------------------------------------------------------------ */

/* One message: its header's fields and the text of the dbgtext() calls
 * that followed it. */
struct DebugRecord {
	int level;
	int cls;
	std::string location;
	std::string function;
	std::string text;
};

/* While alive, every message of every thread is collected here instead of
 * being written (the innermost capture wins). */
class DebugCapture {
public:
	DebugCapture();
	~DebugCapture();
	DebugCapture(const DebugCapture &) = delete;
	DebugCapture &operator=(const DebugCapture &) = delete;

	std::vector<DebugRecord> records() const;
	/* Texts of all records joined, for quick "contains" checks. */
	std::string text() const;
	void clear();

	struct State;

private:
	State *state_;
};

/* Runs inside smb_panic() after its message is written and before the
 * process aborts; if the hook returns, the process aborts all the same.
 * Unit tests catch panics by installing a hook that throws (the code is
 * built with exceptions).  An empty function removes the hook. */
void set_panic_hook(std::function<void(const char *why)> hook);

} // namespace velto

#endif
