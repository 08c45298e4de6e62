/*
 * libcephfs with its low-level calls usable from C++: the header declares
 * the inode number those calls take for C only, and C++ callers complete it
 * with the same layout.
 */
#pragma once

#include <cstdint>

#include <cephfs/libcephfs.h>

struct inodeno_t {
	uint64_t val;
};
