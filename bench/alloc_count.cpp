/*
 * Defines the process's malloc family over the C library's internal functions and passes each
 * pointer they return through one helper, which bumps the shared atomic counter that allocations()
 * reads. Nothing resets or lowers it, so measure by difference.
 */
#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

/* The C library's allocator under its internal names. */
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *p);
}

namespace {

// Constant-initialized, so allocations made before dynamic initializers run count too.
std::atomic<std::uint64_t> count{0};

void *counted(void *p)
{
	// Null results count as well; relaxed order suffices because the counter guards no other data.
	count.fetch_add(1, std::memory_order_relaxed);
	return p;
}

} // namespace

std::uint64_t velto::bench::allocations()
{
	return count.load(std::memory_order_relaxed);
}

extern "C" {

void *malloc(std::size_t size) noexcept
{
	return counted(__libc_malloc(size));
}

void *calloc(std::size_t n, std::size_t size) noexcept
{
	return counted(__libc_calloc(n, size));
}

void *realloc(void *p, std::size_t size) noexcept
{
	return counted(__libc_realloc(p, size));
}

void free(void *p) noexcept
{
	__libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
	return counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
	return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept
{
	// With 8-byte pointers, 24 passes the first test but fails the second (24 & 23 is 16): EINVAL,
	// uncounted.
	if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) {
		return EINVAL;
	}
	void *p = counted(__libc_memalign(alignment, size));
	if (p == nullptr) {
		return ENOMEM;
	}
	*out = p;
	return 0;
}

} // extern "C"
