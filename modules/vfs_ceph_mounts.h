/*
 * What the module's files share inside it: the mounts' lifecycle
 * (vfs_ceph_mounts.cpp) and the operations with the worker pool
 * (vfs_ceph.cpp).  Nothing here is exported from the module.
 */
#pragma once

#include <atomic>

#include <cephfs/libcephfs.h>

#include "vfs.h"

/*
 * Set when libcephfs answers ESHUTDOWN (also its "blocklisted" error): the
 * client was evicted or shut down and answers nothing any more.  The next
 * connect then checks the live mounts and sets aside those that are dead.
 */
extern std::atomic<bool> shutdown_seen;

/*
 * Every stat request asks libcephfs for the basic stats and the birth time.
 */
inline constexpr unsigned int WANTED_STATX_MASK = CEPH_STATX_BASIC_STATS | CEPH_STATX_BTIME;

/* The share number of handle's connection, or -1 without one. */
int handle_snum(const struct vfs_handle_struct *handle);

/* The result rule of the operations for an int result (vfs_ceph.cpp). */
int ceph_result(int result);

/* The worker pool of a mount (vfs_ceph.cpp). */
struct aio_pool;

/* Reads the share's "ceph:async io" options; 0 in *threads means inline.
 * 0, or -EINVAL after writing what is wrong. */
int aio_options(int snum, unsigned *threads);

/* A pool of the given number of workers, or nullptr with errno set. */
struct aio_pool *aio_pool_create(unsigned threads);

/* Joins the workers once they have made every queued call; nullptr is no
 * pool. */
void aio_pool_destroy(struct aio_pool *pool);

/* Makes pool the one of mount's requests; nullptr is no pool. */
void aio_pool_register(struct ceph_mount_info *mount, struct aio_pool *pool);

/* Takes the mount's pool off the list; nullptr when it has none. */
struct aio_pool *aio_pool_unregister(struct ceph_mount_info *mount);

/* The connect and disconnect slots (vfs_ceph_mounts.cpp). */
int cephwrap_connect(struct vfs_handle_struct *handle, const char *service, const char *user);
void cephwrap_disconnect(struct vfs_handle_struct *handle);
