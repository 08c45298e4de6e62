/*
 * Chooses and applies two glibc malloc settings, the arena cap and the mapping threshold.
 * apply_malloc_policy reads the environment and asks malloc_setting for each value; an empty
 * result means mallopt is not called for that setting.
 */
#include "malloc_policy.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velto::fuse {

std::optional<std::size_t> malloc_setting(std::optional<std::size_t> option, const char *env_value,
					  const char *tunables_env, const char *tunable,
					  std::size_t fallback)
{
	if (option) {
		return *option == 0 ? std::nullopt : option;
	}
	if (env_value != nullptr && *env_value != '\0') {
		return std::nullopt;
	}
	/* GLIBC_TUNABLES is name=value pairs separated by ':'. */
	if (tunables_env != nullptr) {
		// The '=' is part of the prefix, so a tunable whose name merely begins with this one does
		// not match.
		const std::string prefix = std::string(tunable) + "=";
		std::string_view rest(tunables_env);
		while (!rest.empty()) {
			std::string_view pair = rest.substr(0, rest.find(':'));
			rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
			if (pair.starts_with(prefix)) {
				return std::nullopt;
			}
		}
	}
	return fallback;
}

std::optional<std::size_t> parse_malloc_number(const char *text, std::size_t max)
{
	// strtoull accepts a minus sign and wraps the value, so a digit is required first.
	if (*text < '0' || *text > '9') {
		return std::nullopt;
	}
	char *end = nullptr;
	errno = 0;
	unsigned long long n = strtoull(text, &end, 10);
	// Overflow shows only in errno; "12k" stops at the 'k' and is refused.
	if (errno != 0 || *end != '\0' || n > max) {
		return std::nullopt;
	}
	return static_cast<std::size_t>(n);
}

bool apply_malloc_policy(const MallocOptions &options, const char **error)
{
	const char *tunables = getenv("GLIBC_TUNABLES");
	// The arena cap goes first; if it is refused, the threshold is not tried.
	if (auto arenas = malloc_setting(options.arenas, getenv("MALLOC_ARENA_MAX"), tunables,
					 "glibc.malloc.arena_max", default_malloc_arenas);
	    arenas && mallopt(M_ARENA_MAX, static_cast<int>(*arenas)) != 1) {
		*error = "could not cap the malloc arenas";
		return false;
	}
	/* A threshold set also stops glibc from raising it by itself. */
	if (auto threshold =
		malloc_setting(options.mmap_threshold, getenv("MALLOC_MMAP_THRESHOLD_"), tunables,
			       "glibc.malloc.mmap_threshold", default_mmap_threshold);
	    threshold && mallopt(M_MMAP_THRESHOLD, static_cast<int>(*threshold)) != 1) {
		*error = "could not set the malloc mapping threshold";
		return false;
	}
	return true;
}

} // namespace velto::fuse
