/*
 * Asynchronous requests: the unix error of a failed tevent request, and the
 * getxattrat request pair for back ends that do not implement it.
 */
#include "host_internal.h"

namespace {

struct getxattrat_state {
	struct vfs_aio_state aio_state;
};

} // namespace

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
