/*
 * Locks that CephFS holds, so that every client of the file system sees
 * them, for shares with "ceph:cluster locks = yes": the option, the owner
 * CephFS records for the locks of a file record, and the low-level file
 * handle its byte-range locks are taken on.
 */
#pragma once

#include <cstdint>

#include "cephfs_ll.h"

#include "vfs.h"

/*
 * Reads "ceph:cluster locks" of the share (yes/no, true/false, on/off,
 * 1/0; default no) into *on.  Returns 0, or -EINVAL after writing what is
 * wrong.
 */
int cluster_locks_option(int snum, bool *on);

/*
 * The owner of fsp's locks: one per file record, with the top bit set so
 * that CephFS tells owners apart by this value alone, not by process.
 */
uint64_t lock_owner(const struct files_struct *fsp);

/*
 * The low-level handle of fsp's file (descriptor fd on mount), opened as a
 * path reference at the record's first byte-range lock and kept until the
 * record closes.  A handle kept for another descriptor or mount under the
 * same record address (a record freed without its close) is closed and
 * opened afresh.  Returns 0 with *fh set, or a negative errno.
 */
int lock_handle(struct ceph_mount_info *mount, const struct files_struct *fsp, int fd, Fh **fh);

/*
 * Closes fsp's handle if it has one; CephFS drops the byte-range locks
 * taken on it.
 */
void drop_lock_handle(const struct files_struct *fsp);

/*
 * Closes every handle still open on mount, before it is unmounted (records
 * the host never closed).
 */
void drop_lock_handles_of(struct ceph_mount_info *mount);
