// How glibc's malloc serves the bridge: how many arenas its threads share
// and from what size a block is a mapping of its own.
//
// Under writes libcephfs's data cache is filled and emptied in blocks of a
// write's size (128 KiB from the kernel) by up to 16 FUSE threads, its own
// messenger and flusher threads and the module's worker pool.  Left to
// itself, glibc gives threads that meet on an arena's lock arenas of their
// own (up to 8 per core), each keeping what is freed into it, and after the
// first such block is freed it serves blocks of that size from the arenas
// too, where small blocks that live longer pin the freed space between
// them.  The bridge's memory then grows with the arenas and the gaps while
// what it holds stays the same (docs/faults.md, "Memory", has the figures).
// So the bridge caps the arenas and maps every block from 128 KiB on, which
// goes back to the kernel when it is freed, unless told otherwise.
#pragma once

#include <cstddef>
#include <optional>

namespace velto::fuse {

// The bridge's defaults, unless an option or the environment says else.
constexpr unsigned default_malloc_arenas = 2;
constexpr std::size_t default_mmap_threshold = 128 * 1024;

// The value to set for one of glibc's settings: the option's when one was
// given (0: none, glibc's own), else none when the environment sets it
// already (env_value, its MALLOC_..._ variable, or tunable=VALUE in
// GLIBC_TUNABLES; glibc has read those), else fallback.
std::optional<std::size_t> malloc_setting(std::optional<std::size_t> option, const char *env_value,
					  const char *tunables_env, const char *tunable,
					  std::size_t fallback);

// Parses an option's value: a decimal number from 0 to max.
std::optional<std::size_t> parse_malloc_number(const char *text, std::size_t max);

// Sets the settings the bridge's options and environment give (before the
// threads of libcephfs, the module's pool and FUSE start); false with
// *error set when the allocator refused one (glibc refuses nothing in
// range; a sanitizer's allocator refuses them all).
struct MallocOptions {
	std::optional<std::size_t> arenas;         /* --malloc-arenas */
	std::optional<std::size_t> mmap_threshold; /* --malloc-mmap-threshold */
};
bool apply_malloc_policy(const MallocOptions &options, const char **error);

} // namespace velto::fuse
