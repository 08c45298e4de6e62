/*
 * The lock handles of the file records that took byte-range locks: CephFS
 * takes those only on a low-level file handle, while the module's records
 * hold descriptors.  A record's handle is opened from its descriptor's
 * inode, kept in a table under one lock, and closed with the record.
 */
#define DBGC_CLASS DBGC_VFS

#include "cluster_locks.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <strings.h>

int cluster_locks_option(int snum, bool *on)
{
	static const struct {
		const char *text;
		bool value;
	} words[] = {{"yes", true}, {"true", true},   {"on", true},   {"1", true},
		     {"no", false}, {"false", false}, {"off", false}, {"0", false}};
	const char *value = lp_parm_const_string(snum, "ceph", "cluster locks", "no");

	for (const auto &word : words) {
		if (strcasecmp(value, word.text) == 0) {
			*on = word.value;
			return 0;
		}
	}
	DBG_ERR("[CEPH] ceph:cluster locks is \"%s\", not yes or no\n", value);
	return -EINVAL;
}

uint64_t lock_owner(const struct files_struct *fsp)
{
	return (UINT64_C(1) << 63) | reinterpret_cast<uintptr_t>(fsp);
}

namespace {

struct lock_handle_entry {
	struct ceph_mount_info *mount;
	int fd;
	Fh *fh;
};

std::mutex handles_lock;
std::unordered_map<const struct files_struct *, lock_handle_entry> handles;
/* The table's size, read without the lock by every close. */
std::atomic<size_t> handle_count{0};

/* A new handle of the file behind fd. */
int open_lock_handle(struct ceph_mount_info *mount, int fd, Fh **fh)
{
	struct ceph_statx stx;
	int ret = ceph_fstatx(mount, fd, &stx, CEPH_STATX_INO, 0);
	if (ret < 0) {
		return ret;
	}
	struct Inode *in = nullptr;
	ret = ceph_ll_lookup_inode(mount, inodeno_t{stx.stx_ino}, &in);
	if (ret < 0) {
		return ret;
	}
	/* A path reference asks for no access to the data, so a lock can be
	 * taken whatever the descriptor was opened for. */
	ret = ceph_ll_open(mount, in, O_PATH, fh, ceph_mount_perms(mount));
	ceph_ll_put(mount, in);
	return ret;
}

/* Closes the handle of an entry and forgets the entry; under the lock. */
void close_entry(std::unordered_map<const struct files_struct *, lock_handle_entry>::iterator entry)
{
	int ret = ceph_ll_close(entry->second.mount, entry->second.fh);
	if (ret < 0) {
		DBG_ERR("[CEPH] closing the lock handle of %p: %s\n", entry->first, strerror(-ret));
	}
	handles.erase(entry);
	handle_count = handles.size();
}

} // namespace

int lock_handle(struct ceph_mount_info *mount, const struct files_struct *fsp, int fd, Fh **fh)
{
	std::lock_guard lock(handles_lock);
	auto found = handles.find(fsp);
	if (found != handles.end()) {
		if (found->second.mount == mount && found->second.fd == fd) {
			*fh = found->second.fh;
			return 0;
		}
		close_entry(found);
	}
	int ret = open_lock_handle(mount, fd, fh);
	if (ret < 0) {
		return ret;
	}
	handles.emplace(fsp, lock_handle_entry{mount, fd, *fh});
	handle_count = handles.size();
	return 0;
}

void drop_lock_handle(const struct files_struct *fsp)
{
	if (handle_count == 0) {
		return;
	}
	std::lock_guard lock(handles_lock);
	auto found = handles.find(fsp);
	if (found != handles.end()) {
		close_entry(found);
	}
}

void drop_lock_handles_of(struct ceph_mount_info *mount)
{
	if (handle_count == 0) {
		return;
	}
	std::lock_guard lock(handles_lock);
	for (auto entry = handles.begin(); entry != handles.end();) {
		auto next = std::next(entry);
		if (entry->second.mount == mount) {
			close_entry(entry);
		}
		entry = next;
	}
}
