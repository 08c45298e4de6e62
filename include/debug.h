/*
 * The host's debug facility.
 *
 * Messages belong to a debug class and have a level; a message is written
 * when its class is at that level or above.  A message is written in one
 * fixed sequence: the class level is tested first, then a header (level,
 * class, source location, function), then optionally the function name as
 * a prefix, then the text.  Nothing of a message, its arguments included,
 * is evaluated when it is not to be written.
 */
#ifndef VELTO_DEBUG_H
#define VELTO_DEBUG_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DBGC_ALL 0
#define DBGC_VFS 12

int debuglevel_get_class(int cls);
bool dbghdrclass(int level, int cls, const char *location, const char *func);
bool dbgtext(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#define VELTO_STRINGIFY_(x) #x
#define VELTO_STRINGIFY(x)  VELTO_STRINGIFY_(x)
/* talloc.h defines its own (full path); messages carry the file name only. */
#undef __location__
#define __location__ __FILE_NAME__ ":" VELTO_STRINGIFY(__LINE__)

/* A message in class cls without the function-name prefix, written when
 * current (the class's level as read by the caller) is at level or above. */
#define DBG_CLASS_PLAIN_AT(current, level, cls, ...)                                               \
	do {                                                                                       \
		if ((current) >= (level) && dbghdrclass((level), (cls), __location__, __func__)) { \
			dbgtext(__VA_ARGS__);                                                      \
		}                                                                                  \
	} while (0)

/* The same with the function name and ": " before the text. */
#define DBG_CLASS_PREFIX_AT(current, level, cls, ...)                                              \
	do {                                                                                       \
		if ((current) >= (level) && dbghdrclass((level), (cls), __location__, __func__) && \
		    dbgtext("%s: ", __func__)) {                                                   \
			dbgtext(__VA_ARGS__);                                                      \
		}                                                                                  \
	} while (0)

/* The two forms testing the class's level themselves. */
#define DBG_CLASS_PLAIN(level, cls, ...)                                                           \
	DBG_CLASS_PLAIN_AT(debuglevel_get_class(cls), level, cls, __VA_ARGS__)
#define DBG_CLASS_PREFIX(level, cls, ...)                                                          \
	DBG_CLASS_PREFIX_AT(debuglevel_get_class(cls), level, cls, __VA_ARGS__)

/*
 * The forms a module uses; it defines DBGC_CLASS, the class of its
 * messages, before including this header.
 */
#define DBG_ERR(...)      DBG_CLASS_PREFIX(0, DBGC_CLASS, __VA_ARGS__)
#define DBG_WARNING(...)  DBG_CLASS_PREFIX(1, DBGC_CLASS, __VA_ARGS__)
#define DBG_INFO(...)     DBG_CLASS_PREFIX(5, DBGC_CLASS, __VA_ARGS__)
#define DBG_DEBUG(...)    DBG_CLASS_PREFIX(10, DBGC_CLASS, __VA_ARGS__)
#define DEBUG(level, ...) DBG_CLASS_PLAIN(level, DBGC_CLASS, __VA_ARGS__)

/*
 * An operation on a hot path that writes several traces reads its class's
 * level once (DBG_LEVEL()) and tests that value for each of them
 * (DBG_DEBUG_AT), instead of asking the host again for every message.
 */
#define DBG_LEVEL()                  debuglevel_get_class(DBGC_CLASS)
#define DBG_WARNING_AT(current, ...) DBG_CLASS_PREFIX_AT(current, 1, DBGC_CLASS, __VA_ARGS__)
#define DBG_INFO_AT(current, ...)    DBG_CLASS_PREFIX_AT(current, 5, DBGC_CLASS, __VA_ARGS__)
#define DBG_DEBUG_AT(current, ...)   DBG_CLASS_PREFIX_AT(current, 10, DBGC_CLASS, __VA_ARGS__)

/*
 * A failed assertion writes its PANIC line when the class allows it and
 * ends the process through smb_panic() in any case.
 */
#define SMB_ASSERT(b)                                                                              \
	do {                                                                                       \
		if (!(b)) {                                                                        \
			DEBUG(0, "PANIC: assert failed at %s(%d): %s\n", __FILE_NAME__, __LINE__,  \
			      #b);                                                                 \
			smb_panic("assert failed: " #b);                                           \
		}                                                                                  \
	} while (0)

#endif
