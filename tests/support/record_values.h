// Small helpers for comparing what the module wrote with what a test
// expects.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace velto::test {

// A pointer as the debug facility's "%p" prints it.
inline std::string pointer_text(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

// Both the seconds and the nanoseconds agree.
inline bool same_time(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace velto::test
