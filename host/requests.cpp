/*
 * Asynchronous requests: a hosting program's event loop and data requests
 * run to their result, the unix error of a failed tevent request, and the
 * getxattrat request pair for back ends that do not implement it.
 */
#include "host_internal.h"

#include <mutex>

namespace {

struct getxattrat_state {
	struct vfs_aio_state aio_state;
};

using F = vfs_fn_pointers;

/* A request pair of a file record, through its connection's chain. */
template <auto Send, auto Recv, typename... Args>
auto run_pair(files_struct *fsp, tevent_context *ev, vfs_aio_state *state, Args... args)
{
	return velto::run_request(
	    ev,
	    [&](TALLOC_CTX *mem_ctx, tevent_context *loop) {
		    return velto::vfs_call<Send>(fsp->conn, mem_ctx, loop, fsp, args...);
	    },
	    [&](tevent_req *req, vfs_aio_state *st) {
		    return velto::vfs_call<Recv>(fsp->conn, req, st);
	    },
	    state);
}

} // namespace

namespace velto {

tevent_context *thread_event_loop()
{
	/* tevent registers its back ends on the first context a process makes,
	 * and not safely for threads: of threads making their first contexts
	 * at once, some get none (and the requests they run, ENOMEM).  The
	 * first context is made, and dropped, by one thread alone. */
	static std::once_flag backends;
	std::call_once(backends, [] { talloc_free(tevent_context_init(nullptr)); });
	struct Loop {
		TALLOC_CTX *mem = talloc_new(nullptr);
		tevent_context *ev = mem != nullptr ? tevent_context_init(mem) : nullptr;
		~Loop() { talloc_free(mem); }
	};
	thread_local Loop loop;
	if (loop.ev == nullptr) {
		errno = ENOMEM;
	}
	return loop.ev;
}

ssize_t run_pread(files_struct *fsp, void *data, size_t n, off_t offset, tevent_context *ev,
		  vfs_aio_state *state)
{
	return run_pair<&F::pread_send_fn, &F::pread_recv_fn>(fsp, ev, state, data, n, offset);
}

ssize_t run_pwrite(files_struct *fsp, const void *data, size_t n, off_t offset, tevent_context *ev,
		   vfs_aio_state *state)
{
	return run_pair<&F::pwrite_send_fn, &F::pwrite_recv_fn>(fsp, ev, state, data, n, offset);
}

int run_fsync(files_struct *fsp, tevent_context *ev, vfs_aio_state *state)
{
	return run_pair<&F::fsync_send_fn, &F::fsync_recv_fn>(fsp, ev, state);
}

} // namespace velto

extern "C" {

bool tevent_req_is_unix_error(struct tevent_req *req, int *perrno)
{
	enum tevent_req_state state;
	uint64_t error;
	if (!tevent_req_is_error(req, &state, &error)) {
		return false;
	}
	switch (state) {
	case TEVENT_REQ_USER_ERROR:
		*perrno = static_cast<int>(error);
		break;
	case TEVENT_REQ_NO_MEMORY:
		*perrno = ENOMEM;
		break;
	case TEVENT_REQ_TIMED_OUT:
		*perrno = ETIMEDOUT;
		break;
	default:
		*perrno = EINVAL;
		break;
	}
	return true;
}

struct tevent_req *vfs_not_implemented_getxattrat_send(TALLOC_CTX *mem_ctx,
						       struct tevent_context *ev,
						       struct vfs_handle_struct *, files_struct *,
						       const struct smb_filename *, const char *,
						       size_t)
{
	struct getxattrat_state *state = nullptr;
	struct tevent_req *req = tevent_req_create(mem_ctx, &state, struct getxattrat_state);
	if (req == nullptr) {
		return nullptr;
	}
	tevent_req_error(req, ENOSYS);
	return tevent_req_post(req, ev);
}

ssize_t vfs_not_implemented_getxattrat_recv(struct tevent_req *req, struct vfs_aio_state *aio_state,
					    TALLOC_CTX *, uint8_t **)
{
	int error = ENOSYS;
	tevent_req_is_unix_error(req, &error);
	aio_state->error = error;
	tevent_req_received(req);
	return -1;
}

} // extern "C"
