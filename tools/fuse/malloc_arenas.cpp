/*
 * Decides whether to cap glibc's malloc arenas and at what number, parses the option's text, and
 * hands the cap to mallopt.
 */
#include "malloc_arenas.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace velto::fuse {

std::optional<unsigned> malloc_arena_cap(std::optional<unsigned> option, const char *arena_max_env,
					 const char *tunables_env)
{
	if (option) {
		return *option == 0 ? std::nullopt : option;
	}
	if (arena_max_env != nullptr && *arena_max_env != '\0') {
		return std::nullopt;
	}
	/* GLIBC_TUNABLES is name=value pairs separated by ':'. */
	if (tunables_env != nullptr) {
		std::string_view rest(tunables_env);
		while (!rest.empty()) {
			std::string_view pair = rest.substr(0, rest.find(':'));
			// The extra 1 skips the ':', and min guards the last pair, which has none: "a=1:b=2"
			// drops 4 characters, then 3.
			rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
			if (pair.starts_with("glibc.malloc.arena_max=")) {
				return std::nullopt;
			}
		}
	}
	return default_malloc_arenas;
}

std::optional<unsigned> parse_malloc_arenas(const char *text)
{
	// strtol would accept leading blanks and a sign; asking for a digit first refuses " 4", "+4"
	// and the empty string.
	if (*text < '0' || *text > '9') {
		return std::nullopt;
	}
	char *end = nullptr;
	errno = 0;
	long n = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || n < 0 || n > 1024) {
		return std::nullopt;
	}
	return static_cast<unsigned>(n);
}

bool cap_malloc_arenas(unsigned arenas)
{
	return mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1;
}

} // namespace velto::fuse
