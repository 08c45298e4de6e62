/*
 * The module's CephFS mounts: one per identity.
 *
 * A share's identity is what decides who the client is and what it may
 * reach: its "ceph:config_file" (and so the keyring and the
 * client_mountpoint that file names) and its "ceph:user_id".  The first
 * connect of an identity creates, configures and mounts a libcephfs client
 * for it; later connects of the same identity count up and reuse it, and
 * the last disconnect of its connections unmounts it.  A client that was
 * shut down (evicted) is set aside by the next connect, and the next
 * connect of its identity mounts a new one; the old one goes with the last
 * connection that holds it.
 *
 * Every operation takes the mount from its module handle's data field,
 * never from here.
 */

#define DBGC_CLASS DBGC_VFS

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cluster_locks.h"
#include "vfs_ceph_internal.h"

namespace {

/* One mount and the connections that hold it. */
struct mount_entry {
	/* The identity: each option as the share has it, unset apart from
	 * any value. */
	std::optional<std::string> config_file;
	std::optional<std::string> user_id;
	struct ceph_mount_info *mount = nullptr;
	uint32_t cnt = 0;
	/* Shut down (evicted): no connect shares it any more. */
	bool retired = false;
};

} // namespace

/*
 * The mounts of the process, live and retired.  Only connect and disconnect
 * read or change them, and the host calls those one at a time, from the
 * thread that sets up and tears down its connections: a plain global, no
 * lock.
 */
static std::vector<mount_entry> mounts;

static bool same_option(const std::optional<std::string> &held, const char *value)
{
	return value == nullptr ? !held.has_value() : held.has_value() && *held == value;
}

/* The live mount of the identity, or nullptr. */
static struct mount_entry *live_mount(const char *conf_file, const char *user_id)
{
	for (mount_entry &m : mounts) {
		if (!m.retired && same_option(m.config_file, conf_file) &&
		    same_option(m.user_id, user_id)) {
			return &m;
		}
	}
	return nullptr;
}

/* The mount that handle holds, or end(). */
static std::vector<mount_entry>::iterator held_mount(const struct vfs_handle_struct *handle)
{
	auto m = mounts.begin();
	while (m != mounts.end() && m->mount != handle->data) {
		++m;
	}
	return m;
}

/*
 * If the live client m answers ESHUTDOWN itself, sets it aside for its
 * connections, so that the next connect of its identity mounts a new one.
 */
static void retire_dead_mount(struct mount_entry *m)
{
	struct ceph_statx stx;
	int ret = ceph_statx(m->mount, "/", &stx, WANTED_STATX_MASK, 0);
	if (ret != -ESHUTDOWN) {
		return;
	}
	DBG_ERR("[CEPH] client was shut down (evicted); mounting a new one\n");
	m->retired = true;
}

/*
 * After some call answered ESHUTDOWN: checks every live client (the call
 * may have come through an older, retired one, or through a client of
 * another identity).  Nothing is checked while no client is live; the
 * next connect that finds one checks it.
 */
static void retire_dead_mounts()
{
	bool live = false;
	for (const mount_entry &m : mounts) {
		live = live || !m.retired;
	}
	if (!live || !shutdown_seen.exchange(false)) {
		return;
	}
	for (mount_entry &m : mounts) {
		if (!m.retired) {
			retire_dead_mount(&m);
		}
	}
}

/*
 * Fills entry with the identity and makes room for it among the mounts, so
 * that adding it once mounted cannot fail.  0, or -ENOMEM.
 */
static int prepare_entry(struct mount_entry *entry, const char *conf_file, const char *user_id)
{
	try {
		if (conf_file != nullptr) {
			entry->config_file = conf_file;
		}
		if (user_id != nullptr) {
			entry->user_id = user_id;
		}
		mounts.reserve(mounts.size() + 1);
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	return 0;
}

/* The host's asynchronous DOS-attribute reads would bypass this module's
 * synchronous libcephfs calls, for every share it serves. */
static void async_dosmode_off(int snum)
{
	lp_do_parameter(snum, "veltod async dosmode", "false");
}

/* The mount root: libcephfs's client_mountpoint setting; unset or "/"
 * mounts the file system's root. */
static const char *mount_root(const char *mountpoint)
{
	return mountpoint[0] == '\0' || strcmp(mountpoint, "/") == 0 ? nullptr : mountpoint;
}

/* libcephfs opens whatever its configuration file names and reads it to its
 * end: a fifo would block the connect for ever.  Only a regular file is
 * handed on (none named means libcephfs's own search). */
static int conf_file_check(const char *conf_file)
{
	struct stat st;
	const int saved_errno = errno;

	/* A file that is not there, libcephfs reports itself. */
	if (conf_file == nullptr || stat(conf_file, &st) != 0) {
		errno = saved_errno;
		return 0;
	}
	if (!S_ISREG(st.st_mode)) {
		DBG_ERR("[CEPH] ceph:config_file %s is not a regular file\n", conf_file);
		return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
	}
	return 0;
}

/*
 * libcephfs keeps up to 200 MiB of file data per client (100 MiB of it
 * unwritten) by default, which a busy process holds for good.  Where the
 * configuration leaves a setting at that built-in value, the mount gets a
 * smaller bound; a value of the admin's own is kept.
 */
static int bound_data_cache(struct ceph_mount_info *mount)
{
	static const struct {
		const char *name;
		const char *builtin;
		const char *bound;
	} settings[] = {
	    {"client_oc_size", "209715200", "67108864"},
	    {"client_oc_max_dirty", "104857600", "33554432"},
	};
	char value[64];

	for (const auto &setting : settings) {
		int ret = ceph_conf_get(mount, setting.name, value, sizeof(value));
		if (ret == 0 && strcmp(value, setting.builtin) == 0) {
			ret = ceph_conf_set(mount, setting.name, setting.bound);
		}
		if (ret < 0) {
			return ret;
		}
	}
	return 0;
}

int cephwrap_connect(struct vfs_handle_struct *handle, const char *, const char *)
{
	int snum = handle_snum(handle);
	int ret;
	char buf[256];
	char mountpoint[PATH_MAX];
	const char *conf_file = lp_parm_const_string(snum, "ceph", "config_file", nullptr);
	const char *user_id = lp_parm_const_string(snum, "ceph", "user_id", nullptr);
	struct mount_entry *shared = nullptr;
	struct mount_entry entry;
	struct ceph_mount_info *cmount = nullptr;
	unsigned aio_threads = 0;
	struct aio_pool *pool = nullptr;

	/* Every connect checks its own share's lock option, also one that
	 * shares a mount; the lock slots read it again when called. */
	bool cluster_locks_on = false;
	ret = cluster_locks_option(snum, &cluster_locks_on);
	if (ret < 0) {
		return ceph_result(ret);
	}

	retire_dead_mounts();
	shared = live_mount(conf_file, user_id);
	if (shared != nullptr) {
		shared->cnt++;
		handle->data = shared->mount;
		async_dosmode_off(snum);
		return 0;
	}

	ret = aio_options(snum, &aio_threads);
	if (ret < 0) {
		goto err_out;
	}
	ret = prepare_entry(&entry, conf_file, user_id);
	if (ret < 0) {
		goto err_out;
	}
	ret = conf_file_check(conf_file);
	if (ret < 0) {
		goto err_out;
	}

	DBG_DEBUG("[CEPH] calling: ceph_create\n");
	ret = ceph_create(&cmount, user_id);
	if (ret != 0) {
		/* A failed create may have left the pointer written; it is
		 * not a client. */
		goto err_out;
	}

	DBG_DEBUG("[CEPH] calling: ceph_conf_read_file with %s\n",
		  conf_file == nullptr ? "default path" : conf_file);
	ret = ceph_conf_read_file(cmount, conf_file);
	if (ret != 0) {
		goto err_cm_release;
	}

	/* Nothing reads the value: the read stays because a configuration that
	 * cannot answer it fails the connect here, and always has. */
	DBG_DEBUG("[CEPH] calling: ceph_conf_get\n");
	ret = ceph_conf_get(cmount, "log file", buf, sizeof(buf));
	if (ret < 0) {
		goto err_cm_release;
	}

	ret = ceph_conf_set(cmount, "client_acl_type", "posix_acl");
	if (ret < 0) {
		goto err_cm_release;
	}
	ret = ceph_conf_set(cmount, "fuse_default_permissions", "false");
	if (ret < 0) {
		goto err_cm_release;
	}

	ret = ceph_conf_get(cmount, "client_mountpoint", mountpoint, sizeof(mountpoint));
	if (ret < 0) {
		goto err_cm_release;
	}
	ret = bound_data_cache(cmount);
	if (ret < 0) {
		goto err_cm_release;
	}

	if (aio_threads > 0) {
		pool = aio_pool_create(aio_threads);
		if (pool == nullptr) {
			ret = -errno;
			goto err_cm_release;
		}
	}

	DBG_DEBUG("[CEPH] calling: ceph_mount\n");
	ret = ceph_mount(cmount, mount_root(mountpoint));
	if (ret < 0) {
		goto err_cm_release;
	}
	/* The host has applied its own policy to every creation mode it
	 * passes; with POSIX ACLs on, libcephfs would take bits away with a
	 * umask of its own as well.  A parent's default ACL still applies. */
	ceph_umask(cmount, 0);

	aio_pool_register(cmount, pool);
	entry.mount = cmount;
	entry.cnt = 1;
	mounts.push_back(std::move(entry));
	handle->data = cmount;
	async_dosmode_off(snum);
	return 0;

err_cm_release:
	aio_pool_destroy(pool);
	ceph_release(cmount);
err_out:
	DBG_DEBUG("[CEPH] Error return: %s\n", strerror(-ret));
	return ceph_result(ret);
}

void cephwrap_disconnect(struct vfs_handle_struct *handle)
{
	int ret;

	auto held = held_mount(handle);
	if (held == mounts.end()) {
		DBG_ERR("[CEPH] Error, ceph not mounted\n");
		return;
	}
	if (--held->cnt != 0) {
		if (!held->retired) {
			DBG_DEBUG("[CEPH] Not shuting down CEPH because still more "
				  "connections\n");
		}
		return;
	}
	struct ceph_mount_info *mount = held->mount;
	mounts.erase(held);

	/* Every call still queued is made before the mount goes. */
	aio_pool_destroy(aio_pool_unregister(mount));
	drop_lock_handles_of(mount);

	ret = ceph_unmount(mount);
	if (ret < 0) {
		DBG_ERR("[CEPH] failed to unmount: %s\n", strerror(-ret));
	}

	ret = ceph_release(mount);
	if (ret < 0) {
		DBG_ERR("[CEPH] failed to release: %s\n", strerror(-ret));
	}
}
