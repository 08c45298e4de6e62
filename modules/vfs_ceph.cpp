/*
 * CephFS back end.
 *
 * Serves every file-system operation of a share from CephFS through
 * libcephfs.  The connections of one host process share one CephFS mount
 * per identity (vfs_ceph_mounts.cpp: connect and disconnect, the shut-down
 * clients set aside).
 *
 * Every operation takes the mount from its module handle's data field and
 * follows the same shape: a trace line, one libcephfs call, the result
 * rule.  The operations are grouped by family, each under its banner:
 *
 *   Shared rules                  result rules, handle access, stat conversion,
 *                                 the empty write
 *   Worker pool                   the mount's threads for the asynchronous
 *                                 requests with "ceph:async io = threads"
 *   Volume                        disk_free, statvfs, fs_capabilities, quotas
 *   DFS links                     create_dfs_pathat, read_dfs_pathat
 *   Directory streams             fdopendir, readdir, seekdir, telldir,
 *                                 rewind_dir, closedir
 *   Open, close and positional I/O
 *                                 openat, close, pread, pwrite, lseek
 *   Asynchronous requests         pread, pwrite and fsync send/recv, aio_force
 *   Names                         mkdirat, renameat, unlinkat, symlinkat,
 *                                 readlinkat, linkat, mknodat
 *   Stat and attributes           stat, fstat, lstat, chmod, fchmod, fchown,
 *                                 lchown, ntimes
 *   Size and allocation           ftruncate, fallocate
 *   Working directory and paths   chdir, getwd, realpath, connectpath
 *   Fixed answers                 sendfile, recvfile, lock, kernel_flock, fcntl,
 *                                 linux_setlease, getlock, chflags,
 *                                 get_real_filename (lock, kernel_flock and
 *                                 getlock: without "ceph:cluster locks")
 *   Cluster locks                 lock, getlock, kernel_flock held by CephFS
 *   Extended attributes           getxattr, fgetxattr, listxattr, flistxattr,
 *                                 removexattr, fremovexattr, setxattr,
 *                                 fsetxattr
 *
 * The operation table, in slot order, and the module's entry close the file.
 */

#define DBGC_CLASS DBGC_VFS

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cephfs/libcephfs.h>

#include "cluster_locks.h"
#include "posixacl_xattr.h"
#include "vfs.h"
#include "vfs_ceph_mounts.h"

/* ------------------------------------------------------------------ */
/* Shared rules                                                       */
/* ------------------------------------------------------------------ */

/* What it means: vfs_ceph_mounts.h; the mounts' connect reads it. */
std::atomic<bool> shutdown_seen{false};

template <typename T>
static void note_shutdown(T result)
{
	if (result == -ESHUTDOWN) {
		shutdown_seen = true;
	}
}

/*
 * The result rule: libcephfs reports failure as a negative errno value.
 * errno is cleared, then a negative result becomes -1 with errno set to
 * its negation; anything else is returned unchanged.
 */
template <typename T>
static T cephwrap_map_result(T result)
{
	errno = 0;
	note_shutdown(result);
	if (result < 0) {
		errno = static_cast<int>(-result);
		return static_cast<T>(-1);
	}
	return result;
}

/* The result rule for the mounts' file, which has no templates of its
 * own. */
int ceph_result(int result)
{
	return cephwrap_map_result(result);
}

/*
 * A full cluster: the MDS refuses creates, symbolic links, renames, links
 * and attribute changes, and libcephfs 16.2 hands that refusal on as
 * EACCES.  Such a refusal is ENOSPC when the file system has blocks and
 * none of them is available (statfs answers no blocks at all when the
 * cluster has no manager, which tells nothing).  Only a failure pays the
 * statfs.
 */
static int full_answer(struct ceph_mount_info *mount, int result)
{
	struct statvfs st;

	if (result != -EACCES || ceph_statfs(mount, "/", &st) != 0) {
		return result;
	}
	return st.f_blocks > 0 && st.f_bavail == 0 ? -ENOSPC : result;
}

/*
 * The failure-only form: a negative libcephfs result becomes -1 with errno
 * set to its negation; a success is returned as it is and errno keeps
 * whatever it held.
 */
template <typename R>
static R failure_result(int result)
{
	note_shutdown(result);
	if (result < 0) {
		errno = -result;
		return static_cast<R>(-1);
	}
	return static_cast<R>(result);
}

/* Streams are not supported: a name of one does not exist (ENOENT). */
static bool names_a_stream(const struct smb_filename *smb_fname)
{
	if (smb_fname->stream_name == nullptr) {
		return false;
	}
	errno = ENOENT;
	return true;
}

int handle_snum(const struct vfs_handle_struct *handle)
{
	return handle->conn != nullptr ? handle->conn->params->service : -1;
}

static struct ceph_mount_info *handle_mount(const struct vfs_handle_struct *handle)
{
	return static_cast<struct ceph_mount_info *>(handle->data);
}

/*
 * Turns a libcephfs extended stat record into the host's.  The file id and
 * the itime are derived from the inode number and the birth time; the
 * host's st_ex_flags are kept as they were.  dbglvl is the class's level as
 * the caller read it for its own traces.
 */
static void init_stat_ex_from_ceph_statx(struct stat_ex *dst, const struct ceph_statx *stx,
					 int dbglvl)
{
	DBG_DEBUG_AT(dbglvl,
		     "[CEPH]\tstx = {dev = %llx, ino = %llu, mode = 0x%x, nlink = %llu, "
		     "uid = %d, gid = %d, rdev = %llx, size = %llu, blksize = %llu, "
		     "blocks = %llu, atime = %llu, mtime = %llu, ctime = %llu, btime = %llu}\n",
		     static_cast<unsigned long long>(stx->stx_dev),
		     static_cast<unsigned long long>(stx->stx_ino), stx->stx_mode,
		     static_cast<unsigned long long>(stx->stx_nlink), stx->stx_uid, stx->stx_gid,
		     static_cast<unsigned long long>(stx->stx_rdev),
		     static_cast<unsigned long long>(stx->stx_size),
		     static_cast<unsigned long long>(stx->stx_blksize),
		     static_cast<unsigned long long>(stx->stx_blocks),
		     static_cast<unsigned long long>(stx->stx_atime.tv_sec),
		     static_cast<unsigned long long>(stx->stx_mtime.tv_sec),
		     static_cast<unsigned long long>(stx->stx_ctime.tv_sec),
		     static_cast<unsigned long long>(stx->stx_btime.tv_sec));

	if ((stx->stx_mask & WANTED_STATX_MASK) != WANTED_STATX_MASK) {
		DBG_WARNING_AT(dbglvl, "%s: stx->stx_mask is incorrect (wanted %x, got %x)",
			       __func__, WANTED_STATX_MASK, stx->stx_mask);
	}

	dst->st_ex_dev = stx->stx_dev;
	dst->st_ex_ino = stx->stx_ino;
	dst->st_ex_file_id = stx->stx_ino;
	dst->st_ex_mode = stx->stx_mode;
	dst->st_ex_nlink = stx->stx_nlink;
	dst->st_ex_uid = stx->stx_uid;
	dst->st_ex_gid = stx->stx_gid;
	dst->st_ex_rdev = stx->stx_rdev;
	dst->st_ex_size = static_cast<off_t>(stx->stx_size);
	dst->st_ex_atime = stx->stx_atime;
	dst->st_ex_mtime = stx->stx_mtime;
	dst->st_ex_ctime = stx->stx_ctime;
	dst->st_ex_btime = stx->stx_btime;
	dst->st_ex_itime = stx->stx_btime;
	dst->st_ex_blksize = stx->stx_blksize;
	dst->st_ex_blocks = static_cast<blkcnt_t>(stx->stx_blocks);
	/* The birth time is CephFS's own; the itime and the file id are
	 * derived from it and from the inode number. */
	dst->st_ex_iflags = ST_EX_IFLAG_DERIVED_ITIME | ST_EX_IFLAG_DERIVED_FILE_ID;
}

/*
 * libcephfs aborts the whole process when asked to write no bytes, and a
 * client may well send an empty write: that writes nothing and succeeds.
 */
static int write_at(struct ceph_mount_info *mount, int fd, const void *data, size_t n, off_t offset)
{
	if (n == 0) {
		return 0;
	}
	return ceph_write(mount, fd, static_cast<const char *>(data), static_cast<int64_t>(n),
			  offset);
}

/* ------------------------------------------------------------------ */
/* Worker pool                                                        */
/* ------------------------------------------------------------------ */

/*
 * Asynchronous requests on worker threads ("ceph:async io = threads").
 *
 * By default a read, write or flush request makes its libcephfs call inside
 * send and is finished when the host gets it.  With the option, the mount
 * gets a pool of threads: send queues the call and returns the
 * request in progress; a worker makes the call and hands the result back to
 * the event context of the request through a threaded immediate, whose
 * handler finishes the request on that event loop.  The pool is created
 * with the mount and joined, after its queue has run dry, before the mount
 * goes.
 *
 * A job is the call and its way back.  It is allocated apart from the
 * request, so that it can outlive it: a request freed by its caller takes
 * back its job if no worker has it yet, waits for the call if a worker is
 * making it (so that nothing touches the caller's buffer once the free has
 * returned), and otherwise leaves the job to its handler, which drops the
 * result on the event loop's next turn.  Workers never touch talloc memory
 * other than the job's fields, and never the request.  The pool's lock
 * guards the jobs' stages and outlives the workers until the last job is
 * freed.
 *
 * As with any threaded completion in tevent, the event context has to
 * outlive the requests sent on it (tevent aborts when an event context goes
 * with a threaded context still linked to it): the host frees or receives
 * its requests first, and runs its loop once more after freeing requests
 * whose results were on the way, so that those are dropped.
 *
 * A flush waits for every earlier request on the same descriptor, so that
 * it covers the writes sent before it; other requests run in any order.
 */
enum class aio_call { read, write, fsync };

/* What a job's libcephfs call needs. */
struct aio_io {
	aio_call call;
	struct ceph_mount_info *mount;
	int fd;
	char *data;
	size_t n;
	off_t offset;
};

/* Finishes a request with the result of its libcephfs call. */
typedef void (*aio_finish_fn)(struct tevent_req *req, int result);

enum aio_stage : int {
	AIO_QUEUED,
	AIO_RUNNING,
	AIO_DROPPED,   /* made, after its request was freed */
	AIO_SCHEDULED, /* made, its immediate on the way */
};

struct aio_link;

struct aio_job {
	struct aio_pool *pool;
	struct aio_io io;
	aio_finish_fn finish;
	int result;
	/* Under the pool's lock. */
	enum aio_stage stage;
	bool dropped;
	struct aio_job *next;
	/* Event-loop side only. */
	struct tevent_req *req;
	struct aio_link *link;
	struct tevent_threaded_context *tctx;
	struct tevent_immediate *im;
};

/* Ties a request to its job; freed with the request. */
struct aio_link {
	struct aio_job *job;
};

struct aio_pool {
	std::mutex lock;
	std::condition_variable work;    /* a job was queued or became runnable */
	std::condition_variable stopped; /* a job left the running stage */
	struct aio_job *queue = nullptr;
	std::vector<struct aio_job *> running; /* one slot per worker */
	bool stopping = false;
	std::vector<pthread_t> workers;
	size_t jobs = 0;       /* not yet freed */
	bool detached = false; /* the mount has let go; the last job frees it */
};

/*
 * The pools of the mounts whose share asked for one.  A mount that was set
 * aside for its connections keeps its pool until its last disconnect, so
 * there may be more than one; sends look a mount's up, so the list has a
 * lock of its own.  Its length is kept apart as well, so that a send of a
 * process without pools (every configuration without the option) takes
 * no lock.  Pools come and go only in connect and disconnect, never while
 * a send for the same mount runs.
 */
struct aio_mount_pool {
	struct ceph_mount_info *mount;
	struct aio_pool *pool;
};
static std::mutex aio_pools_lock;
static std::vector<aio_mount_pool> aio_pools;
static std::atomic<size_t> aio_pools_count{0};

static constexpr unsigned AIO_THREADS_DEFAULT = 64;
static constexpr unsigned AIO_THREADS_MAX = 64;

static bool aio_same_file(const struct aio_job *a, const struct aio_job *b)
{
	return a->io.mount == b->io.mount && a->io.fd == b->io.fd;
}

/*
 * Takes the first job that may run out of the queue: anything but a flush
 * at once, a flush once no earlier job on its descriptor is queued or
 * running.
 */
static struct aio_job *aio_take_runnable(struct aio_pool *pool)
{
	for (struct aio_job **link = &pool->queue; *link != nullptr; link = &(*link)->next) {
		struct aio_job *job = *link;
		bool runnable = true;
		if (job->io.call == aio_call::fsync) {
			for (struct aio_job *other = pool->queue; other != job;
			     other = other->next) {
				runnable = runnable && !aio_same_file(other, job);
			}
			for (struct aio_job *other : pool->running) {
				runnable =
				    runnable && (other == nullptr || !aio_same_file(other, job));
			}
		}
		if (runnable) {
			*link = job->next;
			job->next = nullptr;
			return job;
		}
	}
	return nullptr;
}

/* The one libcephfs call of a request, on any thread. */
static int aio_io_run(const struct aio_io &io)
{
	int ret = -EINVAL;

	switch (io.call) {
	case aio_call::read:
		ret = ceph_read(io.mount, io.fd, io.data, static_cast<int64_t>(io.n), io.offset);
		break;
	case aio_call::write:
		ret = write_at(io.mount, io.fd, io.data, io.n, io.offset);
		break;
	case aio_call::fsync:
		/* Flush data and metadata alike. */
		ret = ceph_fsync(io.mount, io.fd, 0);
		break;
	}
	note_shutdown(ret);
	return ret;
}

static void aio_deliver(struct tevent_context *, struct tevent_immediate *, void *private_data);

struct aio_worker_arg {
	struct aio_pool *pool;
	size_t slot;
};

static void *aio_worker(void *private_data)
{
	auto *arg = static_cast<struct aio_worker_arg *>(private_data);
	struct aio_pool *pool = arg->pool;
	const size_t slot = arg->slot;
	delete arg;

	std::unique_lock lock(pool->lock);
	for (;;) {
		struct aio_job *job = aio_take_runnable(pool);
		if (job == nullptr) {
			if (pool->stopping && pool->queue == nullptr) {
				return nullptr;
			}
			pool->work.wait(lock);
			continue;
		}
		job->stage = AIO_RUNNING;
		pool->running[slot] = job;
		lock.unlock();

		const int result = aio_io_run(job->io);

		lock.lock();
		pool->running[slot] = nullptr;
		job->result = result;
		if (job->dropped) {
			job->stage = AIO_DROPPED;
		} else {
			/* Under the lock: the job is not freed before the
			 * lock is given up. */
			job->stage = AIO_SCHEDULED;
			tevent_threaded_schedule_immediate(job->tctx, job->im, aio_deliver, job);
		}
		pool->stopped.notify_all();
		/* A flush waiting for this job may run now: this worker takes
		 * the next runnable job itself, so one more is woken for the
		 * flush, not every idle worker.  A stopping pool wakes them
		 * all, so that each sees the queue run dry. */
		if (pool->stopping) {
			pool->work.notify_all();
		} else if (pool->queue != nullptr) {
			pool->work.notify_one();
		}
	}
}

/* A job goes once no worker holds it and its immediate, if any, has run;
 * the pool goes with its last job once the mount has let go of it. */
static int aio_job_destructor(struct aio_job *job)
{
	struct aio_pool *pool = job->pool;
	bool last;
	{
		std::lock_guard lock(pool->lock);
		last = --pool->jobs == 0 && pool->detached;
	}
	if (last) {
		delete pool;
	}
	return 0;
}

void aio_pool_register(struct ceph_mount_info *mount, struct aio_pool *pool)
{
	if (pool != nullptr) {
		std::lock_guard lock(aio_pools_lock);
		aio_pools.push_back({mount, pool});
		aio_pools_count = aio_pools.size();
	}
}

/* Takes the mount's pool off the list; nullptr when it has none. */
struct aio_pool *aio_pool_unregister(struct ceph_mount_info *mount)
{
	std::lock_guard lock(aio_pools_lock);
	for (auto p = aio_pools.begin(); p != aio_pools.end(); ++p) {
		if (p->mount == mount) {
			struct aio_pool *pool = p->pool;
			aio_pools.erase(p);
			aio_pools_count = aio_pools.size();
			return pool;
		}
	}
	return nullptr;
}

/* Joins the workers once they have made every queued call. */
void aio_pool_destroy(struct aio_pool *pool)
{
	if (pool == nullptr) {
		return;
	}
	{
		std::lock_guard lock(pool->lock);
		pool->stopping = true;
	}
	pool->work.notify_all();
	for (pthread_t worker : pool->workers) {
		pthread_join(worker, nullptr);
	}
	bool last;
	{
		std::lock_guard lock(pool->lock);
		pool->detached = true;
		last = pool->jobs == 0;
	}
	if (last) {
		delete pool;
	}
}

/* A pool of the given number of workers, or nullptr with errno set.  The
 * workers block every signal: those are the host's to handle. */
struct aio_pool *aio_pool_create(unsigned threads)
{
	struct aio_pool *pool = nullptr;
	sigset_t all, old;

	int ret = 0;

	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	try {
		pool = new aio_pool;
		pool->running.assign(threads, nullptr);
		pool->workers.reserve(threads);
		for (size_t slot = 0; slot < threads && ret == 0; slot++) {
			auto *arg = new aio_worker_arg{pool, slot};
			pthread_t worker;
			ret = pthread_create(&worker, nullptr, aio_worker, arg);
			if (ret == 0) {
				pool->workers.push_back(worker);
			} else {
				delete arg;
			}
		}
	} catch (const std::bad_alloc &) {
		ret = ENOMEM;
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (ret != 0) {
		aio_pool_destroy(pool);
		errno = ret;
		return nullptr;
	}
	return pool;
}

/*
 * Reads "async io" ("inline", the default, or "threads") and "async io
 * threads" (the pool's size) of the share.  0 in *threads means inline.
 * Returns 0, or -EINVAL after writing what is wrong.
 */
int aio_options(int snum, unsigned *threads)
{
	const char *mode = lp_parm_const_string(snum, "ceph", "async io", "inline");
	const char *count = lp_parm_const_string(snum, "ceph", "async io threads", nullptr);

	*threads = 0;
	if (strcasecmp(mode, "inline") == 0) {
		return 0;
	}
	if (strcasecmp(mode, "threads") != 0) {
		DBG_ERR("[CEPH] ceph:async io is \"%s\", not \"inline\" or \"threads\"\n", mode);
		return -EINVAL;
	}
	*threads = AIO_THREADS_DEFAULT;
	if (count == nullptr) {
		return 0;
	}
	char *end = nullptr;
	errno = 0;
	const unsigned long n = strtoul(count, &end, 10);
	if (errno != 0 || end == count || *end != '\0' || count[0] == '-' || n < 1 ||
	    n > AIO_THREADS_MAX) {
		DBG_ERR("[CEPH] ceph:async io threads is \"%s\", not a number from 1 to %u\n",
			count, AIO_THREADS_MAX);
		return -EINVAL;
	}
	*threads = static_cast<unsigned>(n);
	return 0;
}

/*
 * Takes a job back from the pool before its request goes: a queued job
 * leaves the queue, a running one is waited for.  True when no worker holds
 * the job any more and no immediate of it is on its way, so the caller
 * frees it; false when its immediate is on its way.
 */
static bool aio_retract(struct aio_job *job)
{
	struct aio_pool *pool = job->pool;
	std::unique_lock lock(pool->lock);
	if (job->stage == AIO_SCHEDULED) {
		return false;
	}
	if (job->stage == AIO_QUEUED) {
		struct aio_job **link = &pool->queue;
		while (*link != job) {
			link = &(*link)->next;
		}
		*link = job->next;
		/* A flush behind it may run now. */
		pool->work.notify_all();
		return true;
	}
	job->dropped = true;
	pool->stopped.wait(lock, [job] { return job->stage != AIO_RUNNING; });
	return job->stage == AIO_DROPPED;
}

/* The request goes before its result has come back. */
static int aio_link_destructor(struct aio_link *link)
{
	struct aio_job *job = link->job;

	if (job == nullptr) {
		return 0;
	}
	job->req = nullptr;
	job->link = nullptr;
	if (aio_retract(job)) {
		talloc_free(job);
	} else {
		/* Its handler drops the result; the event context need not
		 * wait for it any more. */
		TALLOC_FREE(job->tctx);
	}
	return 0;
}

/* On the request's event loop, once its call has been made. */
static void aio_deliver(struct tevent_context *, struct tevent_immediate *, void *private_data)
{
	auto *job = static_cast<struct aio_job *>(private_data);
	struct tevent_req *req = job->req;
	const int result = job->result;
	const aio_finish_fn finish = job->finish;

	if (job->link != nullptr) {
		job->link->job = nullptr;
	}
	talloc_free(job);
	if (req != nullptr) {
		finish(req, result);
	}
}

/*
 * Carries out a request's call.  Without a pool of its mount: at once, the
 * request finished and posted, so that the event context reports it later.
 * With one: queued for a worker, the request returned in progress.  NULL,
 * with the request freed, when the job cannot be set up.  The list stays
 * locked until the job is queued, so that the pool cannot go in between.
 */
static struct tevent_req *aio_submit(struct tevent_req *req, struct tevent_context *ev,
				     const struct aio_io &io, aio_finish_fn finish)
{
	std::unique_lock pools(aio_pools_lock, std::defer_lock);
	struct aio_pool *pool = nullptr;
	if (aio_pools_count != 0) {
		pools.lock();
		for (const aio_mount_pool &p : aio_pools) {
			if (p.mount == io.mount) {
				pool = p.pool;
			}
		}
	}
	if (pool == nullptr) {
		if (pools.owns_lock()) {
			pools.unlock();
		}
		finish(req, aio_io_run(io));
		return tevent_req_post(req, ev);
	}

	/* Apart from the request, which may go first.  Once its immediate is
	 * on the way, it is the event context's to deliver: tevent keeps
	 * scheduled immediates until its loop runs them. */
	struct aio_job *job = talloc_zero(nullptr, struct aio_job);
	struct aio_link *link = talloc_zero(req, struct aio_link);
	if (job == nullptr || link == nullptr) {
		goto fail;
	}
	job->tctx = tevent_threaded_context_create(job, ev);
	job->im = tevent_create_immediate(job);
	if (job->tctx == nullptr || job->im == nullptr) {
		goto fail;
	}
	job->pool = pool;
	job->io = io;
	job->finish = finish;
	job->req = req;
	job->link = link;
	link->job = job;
	talloc_set_destructor(link, aio_link_destructor);
	{
		std::lock_guard lock(pool->lock);
		pool->jobs++;
		talloc_set_destructor(job, aio_job_destructor);
		struct aio_job **tail = &pool->queue;
		while (*tail != nullptr) {
			tail = &(*tail)->next;
		}
		*tail = job;
	}
	pools.unlock();
	pool->work.notify_one();
	return req;

fail:
	talloc_free(job);
	talloc_free(req);
	return nullptr;
}

/* ------------------------------------------------------------------ */
/* Volume                                                             */
/* ------------------------------------------------------------------ */

/* A decimal number held in a CephFS virtual attribute; false when the
 * attribute is missing, empty or not a number. */
static bool read_xattr_number(struct ceph_mount_info *mount, const char *path, const char *name,
			      uint64_t *value)
{
	char buf[32];
	int ret = ceph_getxattr(mount, path, name, buf, sizeof(buf) - 1);
	if (ret <= 0) {
		return false;
	}
	buf[ret] = '\0';
	char *end = nullptr;
	*value = strtoull(buf, &end, 10);
	return end != buf && *end == '\0';
}

/* path made absolute against the mount's working directory, without "."
 * and ".." components: the directories to look at for a quota. */
static std::string lexical_absolute(struct ceph_mount_info *mount, const char *path)
{
	std::string joined = path[0] == '/' ? path : std::string(ceph_getcwd(mount)) + "/" + path;
	std::string out;
	std::size_t pos = 0;
	while (pos < joined.size()) {
		std::size_t end = joined.find('/', pos);
		if (end == std::string::npos) {
			end = joined.size();
		}
		std::string_view part(joined.data() + pos, end - pos);
		if (part == "..") {
			std::size_t slash = out.rfind('/');
			out.erase(slash == std::string::npos ? 0 : slash);
		} else if (!part.empty() && part != ".") {
			out.append("/").append(part);
		}
		pos = end + 1;
	}
	return out.empty() ? "/" : out;
}

/*
 * A share under a CephFS quota has the quota's room, not the whole file
 * system's, as CephFS's own clients report it: the nearest directory at or
 * above path with ceph.quota.max_bytes set gives the size, and that less
 * the bytes under it (ceph.dir.rbytes) the free and available blocks.
 * Looked up on every call, so a quota set or changed later counts at once.
 */
static void apply_quota(struct ceph_mount_info *mount, const char *path, struct statvfs *st)
{
	if (st->f_bsize == 0) {
		return;
	}
	int saved_errno = errno;
	std::string dir = lexical_absolute(mount, path);
	for (;;) {
		uint64_t max_bytes = 0;
		uint64_t used = 0;
		if (read_xattr_number(mount, dir.c_str(), "ceph.quota.max_bytes", &max_bytes) &&
		    max_bytes > 0) {
			if (!read_xattr_number(mount, dir.c_str(), "ceph.dir.rbytes", &used)) {
				break;
			}
			uint64_t total = max_bytes / st->f_bsize;
			uint64_t used_blocks = used / st->f_bsize;
			st->f_blocks = total;
			st->f_bfree = st->f_bavail = total > used_blocks ? total - used_blocks : 0;
			break;
		}
		if (dir == "/") {
			break;
		}
		std::size_t slash = dir.rfind('/');
		dir.erase(slash == 0 ? 1 : slash);
	}
	errno = saved_errno;
}

/* Disk space in units of f_bsize; the user's share of the free blocks. */
static uint64_t cephwrap_disk_free(struct vfs_handle_struct *handle,
				   const struct smb_filename *smb_fname, uint64_t *bsize,
				   uint64_t *dfree, uint64_t *dsize)
{
	struct statvfs statvfs_buf = {};
	int ret = ceph_statfs(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	if (ret != 0) {
		DBG_DEBUG("[CEPH] ceph_statfs returned %d\n", ret);
		return static_cast<uint64_t>(cephwrap_map_result(ret));
	}
	apply_quota(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	*bsize = statvfs_buf.f_bsize;
	*dfree = statvfs_buf.f_bavail;
	*dsize = statvfs_buf.f_blocks;
	DBG_DEBUG("[CEPH] bsize: %llu, dfree: %llu, dsize: %llu\n",
		  static_cast<unsigned long long>(*bsize), static_cast<unsigned long long>(*dfree),
		  static_cast<unsigned long long>(*dsize));
	return *dfree;
}

/* FsCapabilities is the caller's to fill and stays as it is. */
static int cephwrap_statvfs(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			    vfs_statvfs_struct *statbuf)
{
	struct statvfs statvfs_buf = {};
	int ret = ceph_statfs(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	if (ret < 0) {
		return failure_result<int>(ret);
	}
	apply_quota(handle_mount(handle), smb_fname->base_name, &statvfs_buf);

	statbuf->OptimalTransferSize = static_cast<uint32_t>(statvfs_buf.f_frsize);
	statbuf->BlockSize = static_cast<uint32_t>(statvfs_buf.f_bsize);
	statbuf->TotalBlocks = statvfs_buf.f_blocks;
	statbuf->BlocksAvail = statvfs_buf.f_bfree;
	statbuf->UserBlocksAvail = statvfs_buf.f_bavail;
	statbuf->TotalFileNodes = statvfs_buf.f_files;
	statbuf->FreeFileNodes = statvfs_buf.f_ffree;
	statbuf->FsIdentifier = statvfs_buf.f_fsid;
	DBG_DEBUG("[CEPH] f_bsize: %ld, f_blocks: %ld, f_bfree: %ld, f_bavail: %ld\n",
		  static_cast<long>(statvfs_buf.f_bsize), static_cast<long>(statvfs_buf.f_blocks),
		  static_cast<long>(statvfs_buf.f_bfree), static_cast<long>(statvfs_buf.f_bavail));
	return ret;
}

/* CephFS names are case sensitive and keep their case; times are set to
 * the nanosecond. */
static uint32_t cephwrap_fs_capabilities(struct vfs_handle_struct *,
					 enum timestamp_set_resolution *p_ts_res)
{
	*p_ts_res = TIMESTAMP_SET_NT_OR_BETTER;
	return FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES;
}

/* CephFS has no quotas the host could read or set through this interface. */
static int cephwrap_get_quota(struct vfs_handle_struct *, const struct smb_filename *,
			      enum SMB_QUOTA_TYPE, unid_t, SMB_DISK_QUOTA *)
{
	errno = ENOSYS;
	return -1;
}

static int cephwrap_set_quota(struct vfs_handle_struct *, enum SMB_QUOTA_TYPE, unid_t,
			      SMB_DISK_QUOTA *)
{
	errno = ENOSYS;
	return -1;
}

/* ------------------------------------------------------------------ */
/* DFS links                                                          */
/* ------------------------------------------------------------------ */

/*
 * DFS referrals are kept as symbolic links whose content is the host's
 * referral text, which begins "msdfs:".
 */
static const char msdfs_prefix[] = "msdfs:";
static constexpr size_t msdfs_prefix_len = sizeof(msdfs_prefix) - 1;

static NTSTATUS cephwrap_create_dfs_pathat(struct vfs_handle_struct *handle,
					   struct files_struct *dirfsp,
					   const struct smb_filename *smb_fname,
					   const struct referral *reflist, size_t referral_count)
{
	TALLOC_CTX *frame = nullptr;
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	int ret;
	char *msdfs_link = nullptr;

	/* Before the frame, so that a panic leaves no frame behind. */
	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);

	frame = talloc_stackframe();
	msdfs_link = msdfs_link_string(frame, reflist, referral_count);
	if (msdfs_link != nullptr) {
		status = NT_STATUS_OK;
		ret = ceph_symlink(handle_mount(handle), msdfs_link, smb_fname->base_name);
		if (ret != 0) {
			status = map_nt_error_from_unix(-ret);
		}
	}

	DBG_DEBUG("[CEPH] create_dfs_pathat(%s) = %s\n", smb_fname->base_name, nt_errstr(status));

	TALLOC_FREE(frame);
	return status;
}

/*
 * Tells whether a name is a DFS link.  A caller that wants the referrals
 * gets the whole link text parsed; one that only asks reads no more than
 * the prefix, into a buffer on the stack.
 */
static NTSTATUS cephwrap_read_dfs_pathat(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					 struct files_struct *dirfsp,
					 struct smb_filename *smb_fname,
					 struct referral **ppreflist, size_t *preferral_count)
{
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	size_t bufsize;
	char *link_target = nullptr;
	int referral_len;
	bool ok;
	char link_target_buf[msdfs_prefix_len + 1];
	struct ceph_statx stx;
	int ret;
	const int dbglvl = DBG_LEVEL();

	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);

	if (is_named_stream(smb_fname)) {
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	}

	ret = ceph_statx(handle_mount(handle), smb_fname->base_name, &stx, WANTED_STATX_MASK,
			 AT_SYMLINK_NOFOLLOW);
	if (ret < 0) {
		return map_nt_error_from_unix(-ret);
	}

	if (ppreflist == nullptr && preferral_count == nullptr) {
		bufsize = sizeof(link_target_buf);
		link_target = link_target_buf;
	} else {
		/* The whole text, however long: a referral list cut short
		 * would send clients to servers that do not exist.  The
		 * link's size is its text's length; one byte more shows a
		 * text that grew since the stat. */
		bufsize = (S_ISLNK(stx.stx_mode) ? stx.stx_size : 0) + 2;
		link_target = talloc_array(mem_ctx, char, bufsize);
		if (link_target == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}

	referral_len = ceph_readlink(handle_mount(handle), smb_fname->base_name, link_target,
				     static_cast<int64_t>(bufsize - 1));
	if (referral_len < 0) {
		if (referral_len == -EINVAL) {
			DBG_INFO("%s is not a link.\n", smb_fname->base_name);
			status = NT_STATUS_OBJECT_TYPE_MISMATCH;
		} else {
			status = map_nt_error_from_unix(-referral_len);
			DBG_ERR("Error reading msdfs link %s: %s\n", smb_fname->base_name,
				strerror(-referral_len));
		}
		goto out;
	}
	if (link_target != link_target_buf && static_cast<size_t>(referral_len) > bufsize - 2) {
		DBG_ERR("msdfs link %s changed while it was read\n", smb_fname->base_name);
		status = map_nt_error_from_unix(EAGAIN);
		goto out;
	}
	link_target[referral_len] = '\0';

	DBG_INFO_AT(dbglvl, "%s -> %s\n", smb_fname->base_name, link_target);

	if (strncasecmp(link_target, msdfs_prefix, msdfs_prefix_len) != 0) {
		status = NT_STATUS_OBJECT_TYPE_MISMATCH;
		goto out;
	}

	if (ppreflist == nullptr && preferral_count == nullptr) {
		/* Only the prefix was asked for. */
		init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
		return NT_STATUS_OK;
	}

	ok = parse_msdfs_symlink(mem_ctx, lp_msdfs_shuffle_referrals(handle_snum(handle)),
				 link_target, ppreflist, preferral_count);
	if (ok) {
		init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
		status = NT_STATUS_OK;
	} else {
		status = NT_STATUS_NO_MEMORY;
	}

out:
	if (link_target != link_target_buf) {
		TALLOC_FREE(link_target);
	}
	return status;
}

/* ------------------------------------------------------------------ */
/* Directory streams                                                  */
/* ------------------------------------------------------------------ */

/*
 * The host's directory handle is the libcephfs directory result itself;
 * the module keeps nothing of its own for a stream.
 */
static struct ceph_dir_result *ceph_dirp(DIR *dirp)
{
	return reinterpret_cast<struct ceph_dir_result *>(dirp);
}

static DIR *cephwrap_fdopendir(struct vfs_handle_struct *handle, struct files_struct *fsp,
			       const char *, uint32_t)
{
	int ret;
	struct ceph_dir_result *result = nullptr;

	DBG_DEBUG("[CEPH] fdopendir(%p, %p)\n", handle, fsp);
	ret = ceph_opendir(handle_mount(handle), fsp->fsp_name->base_name, &result);
	if (ret < 0) {
		result = nullptr;
		errno = -ret;
	}
	DBG_DEBUG("[CEPH] fdopendir(...) = %d\n", ret);
	return reinterpret_cast<DIR *>(result);
}

static struct dirent *cephwrap_readdir(struct vfs_handle_struct *handle, struct files_struct *,
				       DIR *dirp, SMB_STRUCT_STAT *sbuf)
{
	struct dirent *result;

	DBG_DEBUG("[CEPH] readdir(%p, %p)\n", handle, dirp);
	result = ceph_readdir(handle_mount(handle), ceph_dirp(dirp));
	DBG_DEBUG("[CEPH] readdir(...) = %p\n", result);

	/* Entries come without metadata; the host stats what it needs. */
	if (sbuf != nullptr) {
		sbuf->st_ex_nlink = 0;
	}
	return result;
}

static void cephwrap_seekdir(struct vfs_handle_struct *handle, DIR *dirp, long offset)
{
	DBG_DEBUG("[CEPH] seekdir(%p, %p, %ld)\n", handle, dirp, offset);
	ceph_seekdir(handle_mount(handle), ceph_dirp(dirp), offset);
}

static long cephwrap_telldir(struct vfs_handle_struct *handle, DIR *dirp)
{
	int64_t ret;

	DBG_DEBUG("[CEPH] telldir(%p, %p)\n", handle, dirp);
	ret = ceph_telldir(handle_mount(handle), ceph_dirp(dirp));
	DBG_DEBUG("[CEPH] telldir(...) = %ld\n", static_cast<long>(ret));
	return cephwrap_map_result(static_cast<long>(ret));
}

static void cephwrap_rewinddir(struct vfs_handle_struct *handle, DIR *dirp)
{
	DBG_DEBUG("[CEPH] rewinddir(%p, %p)\n", handle, dirp);
	ceph_rewinddir(handle_mount(handle), ceph_dirp(dirp));
}

static int cephwrap_closedir(struct vfs_handle_struct *handle, DIR *dirp)
{
	int result;

	DBG_DEBUG("[CEPH] closedir(%p, %p)\n", handle, dirp);
	result = ceph_closedir(handle_mount(handle), ceph_dirp(dirp));
	DBG_DEBUG("[CEPH] closedir(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* ------------------------------------------------------------------ */
/* Open, close and positional I/O                                     */
/* ------------------------------------------------------------------ */

static int cephwrap_openat(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
			   const struct smb_filename *smb_fname, struct files_struct *fsp,
			   int flags, mode_t mode)
{
	const int dbglvl = DBG_LEVEL();
	int result = -ENOENT;

	/* Names resolve against the mount's working directory, so the only
	 * directory handle that means anything here is the current one. */
	SMB_ASSERT(fsp_get_pathref_fd(dirfsp) == AT_FDCWD);

	DBG_DEBUG_AT(dbglvl, "[CEPH] openat(%p, %s, %p, %d, %d)\n", handle,
		     smb_fname_str_dbg(smb_fname), fsp, flags, mode);

	if (smb_fname->stream_name == nullptr) {
		int open_flags = flags;
		if (fsp->fsp_flags.is_pathref) {
			open_flags |= O_PATH;
		}
		result = ceph_open(handle_mount(handle), smb_fname->base_name, open_flags, mode);
		if ((flags & O_CREAT) != 0) {
			result = full_answer(handle_mount(handle), result);
		}
	}

	fsp->fsp_flags.have_proc_fds = false;

	DBG_DEBUG_AT(dbglvl, "[CEPH] open(...) = %d\n", result);
	return cephwrap_map_result(result);
}

static int cephwrap_close(struct vfs_handle_struct *handle, struct files_struct *fsp)
{
	const int dbglvl = DBG_LEVEL();
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] close(%p, %p)\n", handle, fsp);
	result = ceph_close(handle_mount(handle), fsp_get_io_fd(fsp));
	DBG_DEBUG_AT(dbglvl, "[CEPH] close(...) = %d\n", result);
	drop_lock_handle(fsp);

	return cephwrap_map_result(result);
}

/*
 * libcephfs 16.2 never returns from ceph_read on a descriptor of a
 * directory, so such a read answers EISDIR, as Linux does, without asking.
 * The file record tells what the descriptor is: the host marks directories
 * and keeps the stat of what it opened.  Only a record that was never
 * stat'ed costs a look at the client's cached inode (no MDS request).
 */
static bool fsp_is_directory(struct vfs_handle_struct *handle, const struct files_struct *fsp)
{
	struct ceph_statx stx;

	if (fsp->fsp_flags.is_directory) {
		return true;
	}
	if (fsp->fsp_name != nullptr && (fsp->fsp_name->st.st_ex_mode & S_IFMT) != 0) {
		return S_ISDIR(fsp->fsp_name->st.st_ex_mode);
	}
	return ceph_fstatx(handle_mount(handle), fsp_get_io_fd(fsp), &stx, 0, AT_STATX_DONT_SYNC) ==
		   0 &&
	       S_ISDIR(stx.stx_mode);
}

static int read_at(struct vfs_handle_struct *handle, struct files_struct *fsp, void *data, size_t n,
		   off_t offset)
{
	if (fsp_is_directory(handle, fsp)) {
		return -EISDIR;
	}
	return ceph_read(handle_mount(handle), fsp_get_io_fd(fsp), static_cast<char *>(data),
			 static_cast<int64_t>(n), offset);
}

static ssize_t cephwrap_pread(struct vfs_handle_struct *handle, struct files_struct *fsp,
			      void *data, size_t n, off_t offset)
{
	ssize_t result;

	DBG_DEBUG("[CEPH] pread(%p, %p, %p, %llu, %llu)\n", handle, fsp, data,
		  static_cast<unsigned long long>(n), static_cast<unsigned long long>(offset));

	result = read_at(handle, fsp, data, n, offset);

	DBG_DEBUG("[CEPH] pread(...) = %llu\n", static_cast<unsigned long long>(result));
	return cephwrap_map_result(result);
}

static ssize_t cephwrap_pwrite(struct vfs_handle_struct *handle, struct files_struct *fsp,
			       const void *data, size_t n, off_t offset)
{
	ssize_t result;

	DBG_DEBUG("[CEPH] pwrite(%p, %p, %p, %llu, %llu)\n", handle, fsp, data,
		  static_cast<unsigned long long>(n), static_cast<unsigned long long>(offset));

	result = write_at(handle_mount(handle), fsp_get_io_fd(fsp), data, n, offset);

	DBG_DEBUG("[CEPH] pwrite(...) = %llu\n", static_cast<unsigned long long>(result));
	return cephwrap_map_result(result);
}

static off_t cephwrap_lseek(struct vfs_handle_struct *handle, struct files_struct *fsp,
			    off_t offset, int whence)
{
	DBG_DEBUG("[CEPH] cephwrap_lseek\n");
	return cephwrap_map_result(
	    ceph_lseek(handle_mount(handle), fsp_get_io_fd(fsp), offset, whence));
}

/* ------------------------------------------------------------------ */
/* Asynchronous requests                                              */
/* ------------------------------------------------------------------ */

/*
 * The asynchronous reads, writes and flushes: send makes the libcephfs call
 * (at once on the calling thread, or on the mount's workers) and the event
 * context reports the finished request to the caller's callback once it
 * next gets control.  Receive only reads the result out.
 */

/* Ends a read or write: its byte count, or the error libcephfs answered. */
static void data_request_finish(struct tevent_req *req, int ret, ssize_t *bytes)
{
	if (ret < 0) {
		tevent_req_error(req, static_cast<uint64_t>(-ret));
		return;
	}
	*bytes = ret;
	tevent_req_done(req);
}

/* What receiving a finished request answers: -1 with its error, or the
 * state it finished with and its result. */
static ssize_t request_result(struct tevent_req *req, const struct vfs_aio_state &finished,
			      ssize_t result, struct vfs_aio_state *vfs_aio_state)
{
	if (tevent_req_is_unix_error(req, &vfs_aio_state->error)) {
		return -1;
	}
	*vfs_aio_state = finished;
	return result;
}

struct cephwrap_pread_state {
	ssize_t bytes_read;
	struct vfs_aio_state vfs_aio_state;
};

static void pread_finish(struct tevent_req *req, int ret)
{
	data_request_finish(req, ret,
			    &(tevent_req_data(req, struct cephwrap_pread_state))->bytes_read);
}

static struct tevent_req *cephwrap_pread_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					      struct tevent_context *ev, struct files_struct *fsp,
					      void *data, size_t n, off_t offset)
{
	struct tevent_req *req;
	struct cephwrap_pread_state *state = nullptr;

	DBG_DEBUG("[CEPH] %s\n", __func__);
	req = tevent_req_create(mem_ctx, &state, struct cephwrap_pread_state);
	if (req == nullptr) {
		return nullptr;
	}

	/* Ahead of any thread: the answer needs no libcephfs read. */
	if (fsp_is_directory(handle, fsp)) {
		pread_finish(req, -EISDIR);
		return tevent_req_post(req, ev);
	}
	return aio_submit(req, ev,
			  {aio_call::read, handle_mount(handle), fsp_get_io_fd(fsp),
			   static_cast<char *>(data), n, offset},
			  pread_finish);
}

static ssize_t cephwrap_pread_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
{
	struct cephwrap_pread_state *state = tevent_req_data(req, struct cephwrap_pread_state);

	DBG_DEBUG("[CEPH] %s\n", __func__);
	return request_result(req, state->vfs_aio_state, state->bytes_read, vfs_aio_state);
}

struct cephwrap_pwrite_state {
	ssize_t bytes_written;
	struct vfs_aio_state vfs_aio_state;
};

static void pwrite_finish(struct tevent_req *req, int ret)
{
	data_request_finish(req, ret,
			    &(tevent_req_data(req, struct cephwrap_pwrite_state))->bytes_written);
}

static struct tevent_req *cephwrap_pwrite_send(struct vfs_handle_struct *handle,
					       TALLOC_CTX *mem_ctx, struct tevent_context *ev,
					       struct files_struct *fsp, const void *data, size_t n,
					       off_t offset)
{
	struct tevent_req *req;
	struct cephwrap_pwrite_state *state = nullptr;

	DBG_DEBUG("[CEPH] %s\n", __func__);
	req = tevent_req_create(mem_ctx, &state, struct cephwrap_pwrite_state);
	if (req == nullptr) {
		return nullptr;
	}

	/* The data is only read. */
	return aio_submit(req, ev,
			  {aio_call::write, handle_mount(handle), fsp_get_io_fd(fsp),
			   static_cast<char *>(const_cast<void *>(data)), n, offset},
			  pwrite_finish);
}

static ssize_t cephwrap_pwrite_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
{
	struct cephwrap_pwrite_state *state = tevent_req_data(req, struct cephwrap_pwrite_state);

	DBG_DEBUG("[CEPH] %s\n", __func__);
	return request_result(req, state->vfs_aio_state, state->bytes_written, vfs_aio_state);
}

/* libcephfs gives 0 or a negative errno; anything else is no success
 * either. */
static void fsync_finish(struct tevent_req *req, int ret)
{
	if (ret != 0) {
		tevent_req_error(req, static_cast<uint64_t>(-ret));
		return;
	}
	tevent_req_done(req);
}

static struct tevent_req *cephwrap_fsync_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					      struct tevent_context *ev, struct files_struct *fsp)
{
	struct tevent_req *req;
	struct vfs_aio_state *state = nullptr;

	DBG_DEBUG("[CEPH] cephwrap_fsync_send\n");
	req = tevent_req_create(mem_ctx, &state, struct vfs_aio_state);
	if (req == nullptr) {
		return nullptr;
	}

	return aio_submit(req, ev,
			  {aio_call::fsync, handle_mount(handle), fsp_get_io_fd(fsp), nullptr, 0,
			   0},
			  fsync_finish);
}

static int cephwrap_fsync_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
{
	struct vfs_aio_state *state = tevent_req_data(req, struct vfs_aio_state);

	DBG_DEBUG("[CEPH] cephwrap_fsync_recv\n");
	return static_cast<int>(request_result(req, *state, 0, vfs_aio_state));
}

static bool cephwrap_aio_force(struct vfs_handle_struct *handle, struct files_struct *fsp)
{
	/* Whether the asynchronous requests overlap is the module's own
	 * option; forcing them gains nothing. */
	DBG_DEBUG("[CEPH] cephwrap_aio_force(%p, %p) = false (errno = ENOTSUP)\n", handle, fsp);
	errno = ENOTSUP;
	return false;
}

/* ------------------------------------------------------------------ */
/* Names                                                              */
/* ------------------------------------------------------------------ */

static int cephwrap_mkdirat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
			    const struct smb_filename *smb_fname, mode_t mode)
{
	int result;
	struct smb_filename *full_fname = nullptr;

	full_fname = full_path_from_dirfsp_atname(talloc_tos(), dirfsp, smb_fname);
	if (full_fname == nullptr) {
		return -1;
	}

	DBG_DEBUG("[CEPH] mkdir(%p, %s)\n", handle, smb_fname_str_dbg(full_fname));

	result = ceph_mkdir(handle_mount(handle), full_fname->base_name, mode);

	TALLOC_FREE(full_fname);

	return cephwrap_map_result(result);
}

static int cephwrap_renameat(struct vfs_handle_struct *handle, struct files_struct *srcfsp,
			     const struct smb_filename *smb_fname_src, struct files_struct *dstfsp,
			     const struct smb_filename *smb_fname_dst)
{
	int result;

	DBG_DEBUG("[CEPH] cephwrap_renameat\n");
	if (names_a_stream(smb_fname_src) || names_a_stream(smb_fname_dst)) {
		return -1;
	}

	SMB_ASSERT(srcfsp == srcfsp->conn->cwd_fsp);
	SMB_ASSERT(dstfsp == dstfsp->conn->cwd_fsp);

	/* A name renamed onto itself stays as it is, if it exists; the walk
	 * to it gives the error otherwise.  libcephfs 16 answers such a
	 * rename with success and loses the name for this client. */
	if (strcmp(smb_fname_src->base_name, smb_fname_dst->base_name) == 0) {
		struct ceph_statx stx;
		result = ceph_statx(handle_mount(handle), smb_fname_src->base_name, &stx, 0,
				    AT_SYMLINK_NOFOLLOW);
		return cephwrap_map_result(result);
	}

	result =
	    ceph_rename(handle_mount(handle), smb_fname_src->base_name, smb_fname_dst->base_name);
	return cephwrap_map_result(full_answer(handle_mount(handle), result));
}

static int cephwrap_unlinkat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
			     const struct smb_filename *smb_fname, int flags)
{
	int result;

	DBG_DEBUG("[CEPH] unlink(%p, %s)\n", handle, smb_fname_str_dbg(smb_fname));
	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);
	if (names_a_stream(smb_fname)) {
		return -1;
	}
	if ((flags & AT_REMOVEDIR) != 0) {
		result = ceph_rmdir(handle_mount(handle), smb_fname->base_name);
	} else {
		result = ceph_unlink(handle_mount(handle), smb_fname->base_name);
	}
	DBG_DEBUG("[CEPH] unlink(...) = %d\n", result);
	return cephwrap_map_result(result);
}

static int cephwrap_symlinkat(struct vfs_handle_struct *handle,
			      const struct smb_filename *link_target, struct files_struct *dirfsp,
			      const struct smb_filename *new_smb_fname)
{
	int result;
	struct smb_filename *full_fname = nullptr;

	full_fname = full_path_from_dirfsp_atname(talloc_tos(), dirfsp, new_smb_fname);
	if (full_fname == nullptr) {
		return -1;
	}

	DBG_DEBUG("[CEPH] symlink(%p, %s, %s)\n", handle, link_target->base_name,
		  full_fname->base_name);

	/* The target is stored as given, relative or not. */
	result = ceph_symlink(handle_mount(handle), link_target->base_name, full_fname->base_name);
	result = full_answer(handle_mount(handle), result);
	TALLOC_FREE(full_fname);
	DBG_DEBUG("[CEPH] symlink(...) = %d\n", result);
	return cephwrap_map_result(result);
}

static int cephwrap_readlinkat(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
			       const struct smb_filename *smb_fname, char *buf, size_t bufsiz)
{
	int result;

	DBG_DEBUG("[CEPH] readlink(%p, %s, %p, %llu)\n", handle, smb_fname->base_name, buf,
		  static_cast<unsigned long long>(bufsiz));

	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);

	/* Like readlink(2): the count of bytes placed, no terminating NUL. */
	result = ceph_readlink(handle_mount(handle), smb_fname->base_name, buf,
			       static_cast<int64_t>(bufsiz));
	DBG_DEBUG("[CEPH] readlink(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* Whether path names a symbolic link itself; false when it cannot be
 * told, so that ceph_link gives the answer. */
static bool names_a_symlink(struct ceph_mount_info *mount, const char *path)
{
	struct ceph_statx stx;
	return ceph_statx(mount, path, &stx, CEPH_STATX_MODE, AT_SYMLINK_NOFOLLOW) == 0 &&
	       S_ISLNK(stx.stx_mode);
}

/*
 * Makes newpath a second name of the symbolic link oldpath itself: its
 * inode, looked up without following it, is linked into the directory of
 * newpath, with the mount's own credentials as ceph_link has them.  0 or a
 * negative errno.
 */
static int link_symlink(struct ceph_mount_info *mount, const char *oldpath, const char *newpath)
{
	const UserPerm *perms = ceph_mount_perms(mount);
	const char *slash = strrchr(newpath, '/');
	const char *name = slash == nullptr ? newpath : slash + 1;
	/* The directory part: "." for a bare name, "/" for one in the root. */
	char *dirpath =
	    slash == nullptr
		? talloc_strdup(talloc_tos(), ".")
		: talloc_strndup(talloc_tos(), newpath,
				 slash == newpath ? 1 : static_cast<size_t>(slash - newpath));
	struct Inode *link = nullptr;
	struct Inode *dir = nullptr;
	struct ceph_statx stx;
	int result;

	if (dirpath == nullptr) {
		return -ENOMEM;
	}
	result = ceph_ll_walk(mount, oldpath, &link, &stx, 0, AT_SYMLINK_NOFOLLOW, perms);
	if (result == 0) {
		result = ceph_ll_walk(mount, dirpath, &dir, &stx, 0, 0, perms);
		if (result == 0) {
			result = ceph_ll_link(mount, link, dir, name, perms);
			ceph_ll_put(mount, dir);
		}
		ceph_ll_put(mount, link);
	}
	TALLOC_FREE(dirpath);
	return result;
}

/*
 * As link(2): without AT_SYMLINK_FOLLOW a final symbolic link is linked
 * itself, with it the name it leads to.  ceph_link always follows a final
 * link (a probe of the integration tests shows whether it still does), so
 * a symbolic link takes the low-level calls; every other name goes to
 * ceph_link.
 */
static int cephwrap_linkat(struct vfs_handle_struct *handle, struct files_struct *srcfsp,
			   const struct smb_filename *old_smb_fname, struct files_struct *dstfsp,
			   const struct smb_filename *new_smb_fname, int flags)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	int result;

	DBG_DEBUG("[CEPH] link(%p, %s, %s)\n", handle, old_smb_fname->base_name,
		  new_smb_fname->base_name);

	SMB_ASSERT(srcfsp == srcfsp->conn->cwd_fsp);
	SMB_ASSERT(dstfsp == dstfsp->conn->cwd_fsp);

	if ((flags & AT_SYMLINK_FOLLOW) == 0 && names_a_symlink(mount, old_smb_fname->base_name)) {
		result = link_symlink(mount, old_smb_fname->base_name, new_smb_fname->base_name);
	} else {
		result = ceph_link(mount, old_smb_fname->base_name, new_smb_fname->base_name);
	}
	result = full_answer(mount, result);
	DBG_DEBUG("[CEPH] link(...) = %d\n", result);
	return cephwrap_map_result(result);
}

static int cephwrap_mknodat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
			    const struct smb_filename *smb_fname, mode_t mode, dev_t dev)
{
	int result;
	struct smb_filename *full_fname = nullptr;

	full_fname = full_path_from_dirfsp_atname(talloc_tos(), dirfsp, smb_fname);
	if (full_fname == nullptr) {
		return -1;
	}

	DBG_DEBUG("[CEPH] mknodat(%p, %s)\n", handle, full_fname->base_name);
	result = ceph_mknod(handle_mount(handle), full_fname->base_name, mode, dev);
	DBG_DEBUG("[CEPH] mknodat(...) = %d\n", result);

	TALLOC_FREE(full_fname);

	return cephwrap_map_result(result);
}

/* ------------------------------------------------------------------ */
/* Stat and attributes                                                */
/* ------------------------------------------------------------------ */

/* stat, fstat and lstat set errno only on failure.  Their ceph_statx
 * record is not cleared first: libcephfs writes all of it on success (a
 * probe of the integration tests checks this), and on failure it is not
 * read. */
static int cephwrap_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
	const int dbglvl = DBG_LEVEL();
	struct ceph_statx stx;
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] stat(%p, %s)\n", handle, smb_fname_str_dbg(smb_fname));

	if (names_a_stream(smb_fname)) {
		return -1;
	}

	result = ceph_statx(handle_mount(handle), smb_fname->base_name, &stx, WANTED_STATX_MASK, 0);
	DBG_DEBUG_AT(dbglvl, "[CEPH] statx(...) = %d\n", result);
	if (result < 0) {
		return failure_result<int>(result);
	}

	init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
	DBG_DEBUG_AT(dbglvl, "[CEPH] mode = 0x%x\n", smb_fname->st.st_ex_mode);
	return result;
}

static int cephwrap_fstat(struct vfs_handle_struct *handle, files_struct *fsp,
			  SMB_STRUCT_STAT *sbuf)
{
	const int dbglvl = DBG_LEVEL();
	struct ceph_statx stx;
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] fstat(%p, %d)\n", handle, fsp_get_io_fd(fsp));

	result = ceph_fstatx(handle_mount(handle), fsp_get_io_fd(fsp), &stx, WANTED_STATX_MASK, 0);
	DBG_DEBUG_AT(dbglvl, "[CEPH] fstat(...) = %d\n", result);
	if (result < 0) {
		return failure_result<int>(result);
	}

	init_stat_ex_from_ceph_statx(sbuf, &stx, dbglvl);
	DBG_DEBUG_AT(dbglvl, "[CEPH] mode = 0x%x\n", sbuf->st_ex_mode);
	return result;
}

static int cephwrap_lstat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
	const int dbglvl = DBG_LEVEL();
	struct ceph_statx stx;
	int result;

	DBG_DEBUG_AT(dbglvl, "[CEPH] lstat(%p, %s)\n", handle, smb_fname_str_dbg(smb_fname));

	if (names_a_stream(smb_fname)) {
		return -1;
	}

	result = ceph_statx(handle_mount(handle), smb_fname->base_name, &stx, WANTED_STATX_MASK,
			    AT_SYMLINK_NOFOLLOW);
	DBG_DEBUG_AT(dbglvl, "[CEPH] lstat(...) = %d\n", result);
	if (result < 0) {
		return failure_result<int>(result);
	}

	init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
	return result;
}

static int cephwrap_chmod(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  mode_t mode)
{
	int result;

	DBG_DEBUG("[CEPH] chmod(%p, %s, %d)\n", handle, smb_fname->base_name, mode);
	result = ceph_chmod(handle_mount(handle), smb_fname->base_name, mode);
	DBG_DEBUG("[CEPH] chmod(...) = %d\n", result);
	return cephwrap_map_result(result);
}

static int cephwrap_fchmod(struct vfs_handle_struct *handle, files_struct *fsp, mode_t mode)
{
	int result;

	DBG_DEBUG("[CEPH] fchmod(%p, %p, %d)\n", handle, fsp, mode);
	result = ceph_fchmod(handle_mount(handle), fsp_get_io_fd(fsp), mode);
	DBG_DEBUG("[CEPH] fchmod(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* libcephfs takes owners as int; (uid_t)-1 and (gid_t)-1 reach it as -1,
 * which leaves that owner unchanged. */
static int cephwrap_fchown(struct vfs_handle_struct *handle, files_struct *fsp, uid_t uid,
			   gid_t gid)
{
	int result;

	DBG_DEBUG("[CEPH] fchown(%p, %p, %d, %d)\n", handle, fsp, uid, gid);
	result = ceph_fchown(handle_mount(handle), fsp_get_io_fd(fsp), static_cast<int>(uid),
			     static_cast<int>(gid));
	DBG_DEBUG("[CEPH] fchown(...) = %d\n", result);
	return cephwrap_map_result(result);
}

static int cephwrap_lchown(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			   uid_t uid, gid_t gid)
{
	int result;

	DBG_DEBUG("[CEPH] lchown(%p, %s, %d, %d)\n", handle, smb_fname->base_name, uid, gid);
	result = ceph_lchown(handle_mount(handle), smb_fname->base_name, static_cast<int>(uid),
			     static_cast<int>(gid));
	DBG_DEBUG("[CEPH] lchown(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/*
 * Only the times the host gives are set, all in one call; ctime is
 * CephFS's own.  With nothing to set, nothing is asked.
 */
static int cephwrap_ntimes(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			   struct smb_file_time *ft)
{
	struct ceph_statx stx = {};
	int mask = 0;
	int result;

	if (!is_omit_timespec(&ft->atime)) {
		stx.stx_atime = ft->atime;
		mask |= CEPH_SETATTR_ATIME;
	}
	if (!is_omit_timespec(&ft->mtime)) {
		stx.stx_mtime = ft->mtime;
		mask |= CEPH_SETATTR_MTIME;
	}
	if (!is_omit_timespec(&ft->create_time)) {
		stx.stx_btime = ft->create_time;
		mask |= CEPH_SETATTR_BTIME;
	}

	if (mask == 0) {
		return 0;
	}

	result = ceph_setattrx(handle_mount(handle), smb_fname->base_name, &stx, mask, 0);
	DBG_DEBUG("[CEPH] ntimes(%p, %s, {%ld, %ld, %ld, %ld}) = %d\n", handle,
		  smb_fname_str_dbg(smb_fname), ft->mtime.tv_sec, ft->atime.tv_sec,
		  ft->ctime.tv_sec, ft->create_time.tv_sec, result);
	return cephwrap_map_result(result);
}

/* ------------------------------------------------------------------ */
/* Size and allocation                                                */
/* ------------------------------------------------------------------ */

/*
 * Sets the size of a share with strict allocation: growth allocates the
 * added range instead of leaving a hole; a FIFO, and a size that does not
 * change, are left alone.
 */
static int strict_allocate_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t len)
{
	off_t space_to_write;
	int result;
	NTSTATUS status;
	SMB_STRUCT_STAT *pst;

	status = vfs_stat_fsp(fsp);
	if (!NT_STATUS_IS_OK(status)) {
		return -1;
	}
	pst = &fsp->fsp_name->st;

	if (S_ISFIFO(pst->st_ex_mode)) {
		return 0;
	}

	if (pst->st_ex_size == len) {
		return 0;
	}

	if (pst->st_ex_size > len) {
		result = ceph_ftruncate(handle_mount(handle), fsp_get_io_fd(fsp), len);
		return cephwrap_map_result(result);
	}

	space_to_write = len - pst->st_ex_size;
	result = ceph_fallocate(handle_mount(handle), fsp_get_io_fd(fsp), 0, pst->st_ex_size,
				space_to_write);
	return cephwrap_map_result(result);
}

static bool time_before(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/*
 * Sets the size, and makes sure that the modification time is that of the
 * change.  libcephfs 16.2's ceph_ftruncate, growing a file whose
 * capabilities the client holds, keeps as mtime whatever its own size-only
 * record held (0 or stack bytes; its flag for "mtime now" stores 0 too).
 * That change is the client's own, so the client's cached inode shows the
 * time at once, and only such a time is set again, explicitly; a change
 * that went to the MDS has its time already and costs no second request.
 * ceph_ftruncate stays the call that changes the size, as it alone refuses
 * a descriptor not open for writing; the ctime is CephFS's own.
 */
static int set_size(struct vfs_handle_struct *handle, files_struct *fsp, off_t len)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	int fd = fsp_get_io_fd(fsp);
	struct ceph_statx stx = {};
	struct timespec before;
	struct timespec after;
	int result;

	clock_gettime(CLOCK_REALTIME, &before);
	result = ceph_ftruncate(mount, fd, len);
	if (result < 0) {
		return result;
	}
	result = ceph_fstatx(mount, fd, &stx, CEPH_STATX_MTIME, AT_STATX_DONT_SYNC);
	clock_gettime(CLOCK_REALTIME, &after);
	if (result == 0 && stx.stx_mtime.tv_nsec < 1000000000 &&
	    !time_before(stx.stx_mtime, before) && !time_before(after, stx.stx_mtime)) {
		return 0;
	}
	stx = {};
	stx.stx_mtime = after;
	return ceph_fsetattrx(mount, fd, &stx, CEPH_SETATTR_MTIME);
}

static int cephwrap_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t len)
{
	int result;
	int snum = fsp->conn != nullptr ? fsp->conn->params->service : -1;

	DBG_DEBUG("[CEPH] ftruncate(%p, %p, %llu\n", handle, fsp,
		  static_cast<unsigned long long>(len));

	if (lp_strict_allocate(snum)) {
		return strict_allocate_ftruncate(handle, fsp, len);
	}

	result = set_size(handle, fsp, len);
	return cephwrap_map_result(result);
}

static int cephwrap_fallocate(struct vfs_handle_struct *handle, struct files_struct *fsp,
			      uint32_t mode, off_t offset, off_t len)
{
	int result;

	DBG_DEBUG("[CEPH] fallocate(%p, %p, %u, %llu, %llu\n", handle, fsp, mode,
		  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len));
	result = ceph_fallocate(handle_mount(handle), fsp_get_io_fd(fsp), static_cast<int>(mode),
				offset, len);
	DBG_DEBUG("[CEPH] fallocate(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* ------------------------------------------------------------------ */
/* Working directory and paths                                        */
/* ------------------------------------------------------------------ */

/* The working directory belongs to the mount, so every connection of the
 * process shares it. */
static int cephwrap_chdir(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname)
{
	int result;

	DBG_DEBUG("[CEPH] chdir(%p, %s)\n", handle, smb_fname->base_name);
	result = ceph_chdir(handle_mount(handle), smb_fname->base_name);
	DBG_DEBUG("[CEPH] chdir(...) = %d\n", result);
	return cephwrap_map_result(result);
}

/* libcephfs keeps the text; the host's constructor copies it. */
static struct smb_filename *cephwrap_getwd(struct vfs_handle_struct *handle, TALLOC_CTX *ctx)
{
	const char *cwd = ceph_getcwd(handle_mount(handle));

	DBG_DEBUG("[CEPH] getwd(%p) = %s\n", handle, cwd);
	return synthetic_smb_fname(ctx, cwd, nullptr, nullptr, 0, 0);
}

/*
 * The absolute form of a path, by text alone: a relative path is joined to
 * the host's record of the connection's current directory, with one
 * leading "./" dropped.  Nothing is looked up on CephFS.
 */
static struct smb_filename *cephwrap_realpath(struct vfs_handle_struct *handle, TALLOC_CTX *ctx,
					      const struct smb_filename *smb_fname)
{
	const char *path = smb_fname->base_name;
	const char *cwd = handle->conn->cwd_fsp->fsp_name->base_name;
	size_t len = strlen(path);
	char *result = nullptr;
	int r;

	if (len > 0 && path[0] == '/') {
		r = asprintf(&result, "%s", path);
	} else if (len == 2 && path[0] == '.' && path[1] == '/') {
		r = asprintf(&result, "%s", cwd);
	} else if (len > 2 && path[0] == '.' && path[1] == '/') {
		r = asprintf(&result, "%s/%s", cwd, path + 2);
	} else {
		r = asprintf(&result, "%s/%s", cwd, path);
	}

	if (r < 0) {
		return nullptr;
	}

	DBG_DEBUG("[CEPH] realpath(%p, %s) = %s\n", handle, path, result);
	struct smb_filename *result_fname =
	    synthetic_smb_fname(ctx, result, nullptr, nullptr, 0, 0);
	free(result);
	return result_fname;
}

/* The host's own text, not a copy. */
static const char *cephwrap_connectpath(struct vfs_handle_struct *handle,
					const struct smb_filename *)
{
	return handle->conn->connectpath;
}

/* ------------------------------------------------------------------ */
/* Fixed answers                                                      */
/* ------------------------------------------------------------------ */

static ssize_t cephwrap_sendfile(struct vfs_handle_struct *, int, files_struct *, const DATA_BLOB *,
				 off_t, size_t)
{
	/* No zero-copy path from CephFS: the host falls back to read and send. */
	DBG_DEBUG("[CEPH] cephwrap_sendfile\n");
	errno = ENOTSUP;
	return -1;
}

static ssize_t cephwrap_recvfile(struct vfs_handle_struct *, int, files_struct *, off_t, size_t)
{
	DBG_DEBUG("[CEPH] cephwrap_recvfile\n");
	errno = ENOTSUP;
	return -1;
}

/*
 * Without "ceph:cluster locks", byte-range locks are kept by the host
 * itself and CephFS is not asked; with it, CephFS holds them (see Cluster
 * locks below).
 */
static bool cluster_locks(const struct vfs_handle_struct *handle)
{
	bool on = false;
	return cluster_locks_option(handle_snum(handle), &on) == 0 && on;
}

static bool cluster_lock(struct vfs_handle_struct *handle, files_struct *fsp, int op, off_t offset,
			 off_t count, int type);
static int cluster_flock(struct vfs_handle_struct *handle, files_struct *fsp,
			 uint32_t share_access);
static bool cluster_getlock(struct vfs_handle_struct *handle, files_struct *fsp, off_t *poffset,
			    off_t *pcount, int *ptype, pid_t *ppid);

static bool cephwrap_lock(struct vfs_handle_struct *handle, files_struct *fsp, int op, off_t offset,
			  off_t count, int type)
{
	if (cluster_locks(handle)) {
		return cluster_lock(handle, fsp, op, offset, count, type);
	}
	DBG_DEBUG("[CEPH] lock\n");
	return true;
}

static int cephwrap_kernel_flock(struct vfs_handle_struct *handle, files_struct *fsp,
				 uint32_t share_access, uint32_t)
{
	if (cluster_locks(handle)) {
		return cluster_flock(handle, fsp, share_access);
	}
	DBG_ERR("[CEPH] flock unsupported! Consider setting \"kernel share modes = no\"\n");
	errno = ENOSYS;
	return -1;
}

/*
 * A CephFS descriptor has no flags: reading them gives none, and clearing
 * them is all that can be asked.
 */
static int cephwrap_fcntl(vfs_handle_struct *, files_struct *, int cmd, va_list cmd_arg)
{

	if (cmd == F_GETFL) {
		return 0;
	}
	if (cmd == F_SETFL) {
		va_list dup_cmd_arg;
		int opt;

		/* Read from a copy: the caller's list stays where it was. */
		va_copy(dup_cmd_arg, cmd_arg);
		opt = va_arg(dup_cmd_arg, int);
		va_end(dup_cmd_arg);
		if (opt == 0) {
			return 0;
		}
		DBG_ERR("unexpected fcntl SETFL(%d)\n", opt);
		errno = EINVAL;
		return -1;
	}
	DBG_ERR("unexpected fcntl: %d\n", cmd);
	errno = EINVAL;
	return -1;
}

static int cephwrap_linux_setlease(struct vfs_handle_struct *, files_struct *, int)
{
	DBG_DEBUG("[CEPH] linux_setlease\n");
	errno = ENOSYS;
	return -1;
}

static bool cephwrap_getlock(struct vfs_handle_struct *handle, files_struct *fsp, off_t *poffset,
			     off_t *pcount, int *ptype, pid_t *ppid)
{
	if (cluster_locks(handle)) {
		return cluster_getlock(handle, fsp, poffset, pcount, ptype, ppid);
	}
	DBG_DEBUG("[CEPH] getlock returning false and errno=0\n");
	errno = 0;
	return false;
}

static int cephwrap_chflags(struct vfs_handle_struct *, const struct smb_filename *, unsigned int)
{
	errno = ENOSYS;
	return -1;
}

/* No case-insensitive lookup: the host falls back to scanning the
 * directory. */
static int cephwrap_get_real_filename(struct vfs_handle_struct *, const struct smb_filename *,
				      const char *, TALLOC_CTX *, char **)
{
	errno = EOPNOTSUPP;
	return -1;
}

/* ------------------------------------------------------------------ */
/* Cluster locks                                                      */
/* ------------------------------------------------------------------ */

/*
 * With "ceph:cluster locks = yes" CephFS holds the locks, so that every
 * client of the file system sees them.  The owner is the file record
 * (lock_owner): two records conflict even in one process, and closing a
 * record drops its locks and no others.  Byte-range locks are taken on the
 * record's lock handle, whole-file locks on its descriptor.
 */

static bool lock_type_valid(int type)
{
	return type == F_RDLCK || type == F_WRLCK || type == F_UNLCK;
}

static struct flock lock_range(off_t offset, off_t count, int type)
{
	struct flock fl = {};
	fl.l_type = static_cast<short>(type);
	fl.l_whence = SEEK_SET;
	fl.l_start = offset;
	fl.l_len = count;
	fl.l_pid = getpid();
	return fl;
}

/*
 * F_SETLK and F_SETLKW (and their open-file forms, the same here) set or
 * release a lock, F_SETLKW waiting until it is granted: true when done,
 * false with EAGAIN when another owner holds a conflicting lock.  F_GETLK
 * answers whether another owner's lock conflicts: true if one does, false
 * with errno 0 if none does.
 */
static bool cluster_lock(struct vfs_handle_struct *handle, files_struct *fsp, int op, off_t offset,
			 off_t count, int type)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	struct flock fl = lock_range(offset, count, type);
	const bool query = op == F_GETLK || op == F_OFD_GETLK;
	const bool wait = op == F_SETLKW || op == F_OFD_SETLKW;
	const bool set = wait || op == F_SETLK || op == F_OFD_SETLK;
	Fh *fh = nullptr;
	int ret;

	DBG_DEBUG("[CEPH] lock(%p, %p, %d, %jd, %jd, %d)\n", handle, fsp, op,
		  static_cast<intmax_t>(offset), static_cast<intmax_t>(count), type);
	if (!lock_type_valid(type) || !(query || set)) {
		ret = -EINVAL;
	} else {
		ret = lock_handle(mount, fsp, fsp_get_io_fd(fsp), &fh);
	}
	if (ret == 0) {
		ret = query ? ceph_ll_getlk(mount, fh, &fl, lock_owner(fsp))
			    : ceph_ll_setlk(mount, fh, &fl, lock_owner(fsp), wait ? 1 : 0);
	}
	DBG_DEBUG("[CEPH] lock(...) = %d\n", ret);
	if (ret < 0) {
		failure_result<int>(ret);
		return false;
	}
	if (query) {
		errno = 0;
		return fl.l_type != F_UNLCK;
	}
	return true;
}

/*
 * The first lock of another owner that conflicts with the range and type
 * in *poffset, *pcount and *ptype: its start, length, type and process
 * written there; *ptype F_UNLCK and the rest unchanged when none does.
 * true when CephFS answered, false with errno when not.
 */
static bool cluster_getlock(struct vfs_handle_struct *handle, files_struct *fsp, off_t *poffset,
			    off_t *pcount, int *ptype, pid_t *ppid)
{
	struct ceph_mount_info *mount = handle_mount(handle);
	struct flock fl = lock_range(*poffset, *pcount, *ptype);
	Fh *fh = nullptr;
	int ret;

	DBG_DEBUG("[CEPH] getlock(%p, %p, %jd, %jd, %d)\n", handle, fsp,
		  static_cast<intmax_t>(*poffset), static_cast<intmax_t>(*pcount), *ptype);
	ret = lock_type_valid(*ptype) ? lock_handle(mount, fsp, fsp_get_io_fd(fsp), &fh) : -EINVAL;
	if (ret == 0) {
		ret = ceph_ll_getlk(mount, fh, &fl, lock_owner(fsp));
	}
	DBG_DEBUG("[CEPH] getlock(...) = %d\n", ret);
	if (ret < 0) {
		failure_result<int>(ret);
		return false;
	}
	*ptype = fl.l_type;
	if (fl.l_type != F_UNLCK) {
		*poffset = fl.l_start;
		*pcount = fl.l_len;
		*ppid = fl.l_pid;
	}
	errno = 0;
	return true;
}

/*
 * A whole-file lock for an open's share access, never waiting: an open
 * that lets others read and write holds none (LOCK_UN), one that lets
 * them only read a shared lock, one that lets them do neither an
 * exclusive lock.  The access mask is not read.  -1 with EWOULDBLOCK when
 * another owner's lock is in the way.
 */
static int cluster_flock(struct vfs_handle_struct *handle, files_struct *fsp, uint32_t share_access)
{
	const uint32_t read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;
	int op = (share_access & read_write) == read_write ? LOCK_UN
		 : (share_access & FILE_SHARE_READ) != 0   ? LOCK_SH
							   : LOCK_EX;
	int ret;

	DBG_DEBUG("[CEPH] kernel_flock(%p, %p, %u)\n", handle, fsp, share_access);
	ret = ceph_flock(handle_mount(handle), fsp_get_io_fd(fsp), op | LOCK_NB, lock_owner(fsp));
	DBG_DEBUG("[CEPH] kernel_flock(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

/* ------------------------------------------------------------------ */
/* Extended attributes                                                */
/* ------------------------------------------------------------------ */

static ssize_t cephwrap_getxattr(struct vfs_handle_struct *handle,
				 const struct smb_filename *smb_fname, const char *name,
				 void *value, size_t size)
{
	const int dbglvl = DBG_LEVEL();
	int ret;

	DBG_DEBUG_AT(dbglvl, "[CEPH] getxattr(%p, %s, %s, %p, %llu)\n", handle,
		     smb_fname->base_name, name, value, static_cast<unsigned long long>(size));
	ret = ceph_getxattr(handle_mount(handle), smb_fname->base_name, name, value, size);
	DBG_DEBUG_AT(dbglvl, "[CEPH] getxattr(...) = %d\n", ret);
	return failure_result<ssize_t>(ret);
}

static ssize_t cephwrap_fgetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
				  const char *name, void *value, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] fgetxattr(%p, %p, %s, %p, %llu)\n", handle, fsp, name, value,
		  static_cast<unsigned long long>(size));
	ret = ceph_fgetxattr(handle_mount(handle), fsp_get_io_fd(fsp), name, value, size);
	DBG_DEBUG("[CEPH] fgetxattr(...) = %d\n", ret);
	return failure_result<ssize_t>(ret);
}

static ssize_t cephwrap_listxattr(struct vfs_handle_struct *handle,
				  const struct smb_filename *smb_fname, char *list, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] listxattr(%p, %s, %p, %llu)\n", handle, smb_fname->base_name, list,
		  static_cast<unsigned long long>(size));
	ret = ceph_listxattr(handle_mount(handle), smb_fname->base_name, list, size);
	DBG_DEBUG("[CEPH] listxattr(...) = %d\n", ret);
	return failure_result<ssize_t>(ret);
}

static ssize_t cephwrap_flistxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
				   char *list, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] flistxattr(%p, %p, %p, %llu)\n", handle, fsp, list,
		  static_cast<unsigned long long>(size));
	ret = ceph_flistxattr(handle_mount(handle), fsp_get_io_fd(fsp), list, size);
	DBG_DEBUG("[CEPH] flistxattr(...) = %d\n", ret);
	return failure_result<ssize_t>(ret);
}

static int cephwrap_removexattr(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname, const char *name)
{
	int ret;

	DBG_DEBUG("[CEPH] removexattr(%p, %s, %s)\n", handle, smb_fname->base_name, name);
	ret = ceph_removexattr(handle_mount(handle), smb_fname->base_name, name);
	DBG_DEBUG("[CEPH] removexattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

static int cephwrap_fremovexattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
				 const char *name)
{
	int ret;

	DBG_DEBUG("[CEPH] fremovexattr(%p, %p, %s)\n", handle, fsp, name);
	ret = ceph_fremovexattr(handle_mount(handle), fsp_get_io_fd(fsp), name);
	DBG_DEBUG("[CEPH] fremovexattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

static int cephwrap_setxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			     const char *name, const void *value, size_t size, int flags)
{
	int ret;

	DBG_DEBUG("[CEPH] setxattr(%p, %s, %s, %p, %llu, %d)\n", handle, smb_fname->base_name, name,
		  value, static_cast<unsigned long long>(size), flags);
	ret = ceph_setxattr(handle_mount(handle), smb_fname->base_name, name, value, size, flags);
	ret = full_answer(handle_mount(handle), ret);
	DBG_DEBUG("[CEPH] setxattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

static int cephwrap_fsetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			      const char *name, const void *value, size_t size, int flags)
{
	int ret;

	DBG_DEBUG("[CEPH] fsetxattr(%p, %p, %s, %p, %llu, %d)\n", handle, fsp, name, value,
		  static_cast<unsigned long long>(size), flags);
	ret = ceph_fsetxattr(handle_mount(handle), fsp_get_io_fd(fsp), name, value, size, flags);
	ret = full_answer(handle_mount(handle), ret);
	DBG_DEBUG("[CEPH] fsetxattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

/* ------------------------------------------------------------------ */
/* Operation table and entry                                          */
/* ------------------------------------------------------------------ */

static const struct vfs_fn_pointers ceph_fns = {
    /* Disk operations */
    .connect_fn = cephwrap_connect,
    .disconnect_fn = cephwrap_disconnect,
    .disk_free_fn = cephwrap_disk_free,
    .get_quota_fn = cephwrap_get_quota,
    .set_quota_fn = cephwrap_set_quota,
    .statvfs_fn = cephwrap_statvfs,
    .fs_capabilities_fn = cephwrap_fs_capabilities,
    .create_dfs_pathat_fn = cephwrap_create_dfs_pathat,
    .read_dfs_pathat_fn = cephwrap_read_dfs_pathat,
    .fdopendir_fn = cephwrap_fdopendir,
    .readdir_fn = cephwrap_readdir,
    .seekdir_fn = cephwrap_seekdir,
    .telldir_fn = cephwrap_telldir,
    .rewind_dir_fn = cephwrap_rewinddir,
    .mkdirat_fn = cephwrap_mkdirat,
    .closedir_fn = cephwrap_closedir,

    /* File operations */
    .openat_fn = cephwrap_openat,
    .close_fn = cephwrap_close,
    .pread_fn = cephwrap_pread,
    .pread_send_fn = cephwrap_pread_send,
    .pread_recv_fn = cephwrap_pread_recv,
    .pwrite_fn = cephwrap_pwrite,
    .pwrite_send_fn = cephwrap_pwrite_send,
    .pwrite_recv_fn = cephwrap_pwrite_recv,
    .lseek_fn = cephwrap_lseek,
    .sendfile_fn = cephwrap_sendfile,
    .recvfile_fn = cephwrap_recvfile,
    .renameat_fn = cephwrap_renameat,
    .fsync_send_fn = cephwrap_fsync_send,
    .fsync_recv_fn = cephwrap_fsync_recv,
    .stat_fn = cephwrap_stat,
    .fstat_fn = cephwrap_fstat,
    .lstat_fn = cephwrap_lstat,
    .unlinkat_fn = cephwrap_unlinkat,
    .chmod_fn = cephwrap_chmod,
    .fchmod_fn = cephwrap_fchmod,
    .fchown_fn = cephwrap_fchown,
    .lchown_fn = cephwrap_lchown,
    .chdir_fn = cephwrap_chdir,
    .getwd_fn = cephwrap_getwd,
    .ntimes_fn = cephwrap_ntimes,
    .ftruncate_fn = cephwrap_ftruncate,
    .fallocate_fn = cephwrap_fallocate,
    .lock_fn = cephwrap_lock,
    .kernel_flock_fn = cephwrap_kernel_flock,
    .fcntl_fn = cephwrap_fcntl,
    .linux_setlease_fn = cephwrap_linux_setlease,
    .getlock_fn = cephwrap_getlock,
    .symlinkat_fn = cephwrap_symlinkat,
    .readlinkat_fn = cephwrap_readlinkat,
    .linkat_fn = cephwrap_linkat,
    .mknodat_fn = cephwrap_mknodat,
    .realpath_fn = cephwrap_realpath,
    .chflags_fn = cephwrap_chflags,
    .get_real_filename_fn = cephwrap_get_real_filename,
    .connectpath_fn = cephwrap_connectpath,

    /* POSIX ACL operations */
    .sys_acl_get_file_fn = posixacl_xattr_acl_get_file,
    .sys_acl_get_fd_fn = posixacl_xattr_acl_get_fd,
    .sys_acl_blob_get_file_fn = posix_sys_acl_blob_get_file,
    .sys_acl_blob_get_fd_fn = posix_sys_acl_blob_get_fd,
    .sys_acl_set_fd_fn = posixacl_xattr_acl_set_fd,
    .sys_acl_delete_def_file_fn = posixacl_xattr_acl_delete_def_file,

    /* Extended attribute operations */
    .getxattr_fn = cephwrap_getxattr,
    .getxattrat_send_fn = vfs_not_implemented_getxattrat_send,
    .getxattrat_recv_fn = vfs_not_implemented_getxattrat_recv,
    .fgetxattr_fn = cephwrap_fgetxattr,
    .listxattr_fn = cephwrap_listxattr,
    .flistxattr_fn = cephwrap_flistxattr,
    .removexattr_fn = cephwrap_removexattr,
    .fremovexattr_fn = cephwrap_fremovexattr,
    .setxattr_fn = cephwrap_setxattr,
    .fsetxattr_fn = cephwrap_fsetxattr,

    /* aio operations */
    .aio_force_fn = cephwrap_aio_force,
};

NTSTATUS velto_init_module(TALLOC_CTX *)
{
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "ceph", &ceph_fns);
}
