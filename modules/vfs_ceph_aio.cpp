/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * Worker pool: the mount's threads for the asynchronous requests with
 * "ceph:async io = threads".
 *
 * Asynchronous requests: pread, pwrite and fsync send/recv, aio_force.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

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

struct tevent_req *cephwrap_pread_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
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

ssize_t cephwrap_pread_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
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

struct tevent_req *cephwrap_pwrite_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					struct tevent_context *ev, struct files_struct *fsp,
					const void *data, size_t n, off_t offset)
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

ssize_t cephwrap_pwrite_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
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

struct tevent_req *cephwrap_fsync_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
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

int cephwrap_fsync_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
{
	struct vfs_aio_state *state = tevent_req_data(req, struct vfs_aio_state);

	DBG_DEBUG("[CEPH] cephwrap_fsync_recv\n");
	return static_cast<int>(request_result(req, *state, 0, vfs_aio_state));
}

bool cephwrap_aio_force(struct vfs_handle_struct *handle, struct files_struct *fsp)
{
	/* Whether the asynchronous requests overlap is the module's own
	 * option; forcing them gains nothing. */
	DBG_DEBUG("[CEPH] cephwrap_aio_force(%p, %p) = false (errno = ENOTSUP)\n", handle, fsp);
	errno = ENOTSUP;
	return false;
}
