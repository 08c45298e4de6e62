// Counting heap allocations: the benchmark program that links
// alloc_count.cpp replaces malloc, calloc and realloc (and the aligned
// forms) with counting versions that hand on to the C library's own
// allocator.  C++'s operator new allocates through malloc, talloc does too,
// so every heap allocation of the process is counted.
#pragma once

#include <cstdint>

namespace velto::bench {

// Allocations made by the process so far.
std::uint64_t allocations();

} // namespace velto::bench
