/*
 * Shared pieces of the host layer's own sources.
 */
#ifndef VELTO_HOST_INTERNAL_H
#define VELTO_HOST_INTERNAL_H

/* The host's own messages are in the general class. */
#define DBGC_CLASS DBGC_ALL

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_hooks.h"
#include "velto_host.h"

namespace velto::internal {

/* An option name in the form used for comparing: lower case, without
 * blanks and underscores; "debug level" is another name of "log level". */
std::string normalise_key(std::string_view name);

/* Parses a debug-level text into (class, level) pairs; false if malformed. */
bool parse_debug_levels(const char *text, std::vector<std::pair<int, int>> *out);

/* Applies $VELTO_DEBUG, if set; a malformed value is reported and ignored. */
void apply_env_debug_levels();

/* Number of smb_fname_str_dbg() calls so far. */
std::uint64_t fname_dbg_count();

/* Hands the text of a failed host call to its caller through *error, or,
 * for a caller that takes no text, logs it at level 0: never both, which
 * would show every failure twice. */
void report_failure(std::string *error, std::string text);

/* The name of the loaded configuration's file, for error texts. */
std::string config_origin();

/* Gives conn what confine_name checks its names against, for share snum;
 * false when out of memory. */
bool start_confinement(connection_struct *conn, int snum);

} // namespace velto::internal

#endif
