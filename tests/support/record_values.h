// Small helpers for comparing what the module wrote with what a test
// expects.
#pragma once

#include <cstdio>
#include <string>

namespace velto::test {

// A pointer as the debug facility's "%p" prints it.
inline std::string pointer_text(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

} // namespace velto::test
