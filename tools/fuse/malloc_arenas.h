// How many malloc arenas the bridge's threads share.
//
// glibc gives threads that meet on an arena's lock arenas of their own, up
// to 8 per core, and an arena keeps the memory freed into it for the next
// allocation there.  Under writes, libcephfs's data cache is filled and
// emptied by up to 16 FUSE threads, its own messenger and flusher threads
// and the module's worker pool, so each arena grows to its own high-water
// mark and the bridge's memory with the number of arenas, not with what it
// holds (docs/faults.md, "Memory", has the figures).  The bridge therefore
// caps the arenas unless told otherwise.
#pragma once

#include <optional>
#include <string>

namespace velto::fuse {

// The bridge's arenas unless --malloc-arenas or the environment says more.
constexpr unsigned default_malloc_arenas = 2;

// The cap to set: the option's when one was given (0: none, glibc's own),
// else none when the environment sets it already (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES; glibc has read those), else
// default_malloc_arenas.
std::optional<unsigned> malloc_arena_cap(std::optional<unsigned> option, const char *arena_max_env,
					 const char *tunables_env);

// Parses the value of --malloc-arenas: 0 to 1024.
std::optional<unsigned> parse_malloc_arenas(const char *text);

// Caps the arenas (before the threads that would make more start); false
// when glibc refused.
bool cap_malloc_arenas(unsigned arenas);

} // namespace velto::fuse
