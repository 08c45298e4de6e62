/*
 * Small helpers of vfs.h: omitted times and case-insensitive comparison.
 */
#include "host_internal.h"

#include <strings.h>

extern "C" {

bool is_omit_timespec(const struct timespec *ts)
{
	return ts->tv_nsec == UTIME_OMIT;
}

struct timespec make_omit_timespec(void)
{
	return timespec{0, UTIME_OMIT};
}

bool strnequal(const char *s1, const char *s2, size_t n)
{
	if (s1 == s2) {
		return true;
	}
	if (s1 == nullptr || s2 == nullptr) {
		return false;
	}
	return strncasecmp(s1, s2, n) == 0;
}

} // extern "C"
