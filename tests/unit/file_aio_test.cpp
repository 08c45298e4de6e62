// The asynchronous read, write and flush requests against the recording
// double, on a real tevent event context: the request is finished inside
// send and reported later; receive reads the result out of it.

#include "unit_fixture.h"

namespace {

using cephfs_double::Args;
using cephfs_double::Call;
using cephfs_double::calls;
using cephfs_double::fake_mount;

// One of the three request kinds, as the host sees it: send on the handle,
// receive into a vfs_aio_state.
struct Kind {
	const char *name;
	const char *ceph_call;
	tevent_req *(*send)(const vfs_fn_pointers &, vfs_handle_struct *, TALLOC_CTX *,
			    tevent_context *, files_struct *, char *buf);
	ssize_t (*recv)(const vfs_fn_pointers &, tevent_req *, vfs_aio_state *);
	const char *state_type;
};

constexpr size_t kBufSize = 512;
constexpr off_t kOffset = 1LL << 35;

const Kind kinds[] = {
    {"read", "ceph_read",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *mem, tevent_context *ev,
	files_struct *f, char *buf) { return fns.pread_send_fn(h, mem, ev, f, buf, kBufSize, kOffset); },
     [](const vfs_fn_pointers &fns, tevent_req *req, vfs_aio_state *st) {
	     return fns.pread_recv_fn(req, st);
     },
     "struct cephwrap_pread_state"},
    {"write", "ceph_write",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *mem, tevent_context *ev,
	files_struct *f, char *buf) { return fns.pwrite_send_fn(h, mem, ev, f, buf, kBufSize, kOffset); },
     [](const vfs_fn_pointers &fns, tevent_req *req, vfs_aio_state *st) {
	     return fns.pwrite_recv_fn(req, st);
     },
     "struct cephwrap_pwrite_state"},
    {"flush", "ceph_fsync",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *mem, tevent_context *ev,
	files_struct *f, char *) { return fns.fsync_send_fn(h, mem, ev, f); },
     [](const vfs_fn_pointers &fns, tevent_req *req, vfs_aio_state *st) {
	     return static_cast<ssize_t>(fns.fsync_recv_fn(req, st));
     },
     "struct vfs_aio_state"},
};

class FileAioTest : public velto::test::ModuleTest {
protected:
	using Arg = cephfs_double::Arg;

	void SetUp() override
	{
		ModuleTest::SetUp();
		ev_ = tevent_context_init(mem_);
		ASSERT_NE(ev_, nullptr);
	}

	// The arguments the kind's libcephfs call must have had.
	Call expected_call(const Kind &k, char *buf) const
	{
		if (std::string(k.ceph_call) == "ceph_fsync") {
			return {"ceph_fsync", Args{fake_mount(), 21, 0}};
		}
		Arg data = std::string(k.ceph_call) == "ceph_write"
			       ? Arg(std::string(buf, kBufSize))
			       : Arg(static_cast<void *>(buf));
		return {k.ceph_call, Args{fake_mount(), 21, data, static_cast<std::int64_t>(kBufSize),
					  static_cast<std::int64_t>(kOffset)}};
	}

	tevent_context *ev_ = nullptr;
};

struct Reported {
	int count = 0;
};

void on_done(tevent_req *req)
{
	auto *r = static_cast<Reported *>(tevent_req_callback_data_void(req));
	r->count++;
}

TEST_F(FileAioTest, SendFinishesTheRequestAndTheEventContextReportsItLater)
{
	char buf[kBufSize] = {};
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		cephfs_double::reset();
		files_struct *f = fsp("file", 21);
		errno = 1234;

		tevent_req *req = k.send(fns(), handle(), mem_, ev_, f, buf);
		ASSERT_NE(req, nullptr);
		EXPECT_EQ(talloc_parent(req), mem_) << "the request belongs to the caller's context";
		EXPECT_FALSE(tevent_req_is_in_progress(req)) << "finished inside send";
		EXPECT_EQ(calls(), std::vector<Call>{expected_call(k, buf)});

		Reported reported;
		tevent_req_set_callback(req, on_done, &reported);
		EXPECT_EQ(reported.count, 0) << "not reported inside send";
		ASSERT_EQ(tevent_loop_once(ev_), 0);
		EXPECT_EQ(reported.count, 1);

		vfs_aio_state state{.error = 77, .duration = 99};
		const ssize_t expected = std::string(k.ceph_call) == "ceph_fsync" ? 0 : kBufSize;
		EXPECT_EQ(k.recv(fns(), req, &state), expected);
		EXPECT_EQ(state.error, 0);
		EXPECT_EQ(state.duration, 0u);
		EXPECT_EQ(errno, 1234) << "asynchronous results never touch errno";
		EXPECT_EQ(calls().size(), 1u) << "receive makes no call";

		TALLOC_FREE(req);
	}
}

TEST_F(FileAioTest, ShortAndEndOfFileCountsAreDoneRequests)
{
	char buf[kBufSize];
	for (const Kind &k : kinds) {
		if (std::string(k.ceph_call) == "ceph_fsync") {
			continue;
		}
		for (std::int64_t count : {std::int64_t{0}, std::int64_t{17}}) {
			SCOPED_TRACE(std::string(k.name) + " " + std::to_string(count));
			cephfs_double::reset();
			cephfs_double::script(k.ceph_call, {count});
			tevent_req *req = k.send(fns(), handle(), mem_, ev_, fsp("file", 21), buf);
			ASSERT_NE(req, nullptr);
			vfs_aio_state state{.error = 5, .duration = 6};
			EXPECT_EQ(k.recv(fns(), req, &state), count);
			EXPECT_EQ(state.error, 0);
			EXPECT_EQ(state.duration, 0u);
			TALLOC_FREE(req);
		}
	}
}

TEST_F(FileAioTest, FailedCallFailsTheRequestWithThePositiveErrno)
{
	char buf[kBufSize];
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		cephfs_double::reset();
		cephfs_double::script(k.ceph_call, {-EIO});
		errno = 1234;
		tevent_req *req = k.send(fns(), handle(), mem_, ev_, fsp("file", 21), buf);
		ASSERT_NE(req, nullptr);
		EXPECT_FALSE(tevent_req_is_in_progress(req));
		Reported reported;
		tevent_req_set_callback(req, on_done, &reported);
		ASSERT_EQ(tevent_loop_once(ev_), 0);
		EXPECT_EQ(reported.count, 1);

		vfs_aio_state state{.error = 0, .duration = 99};
		EXPECT_EQ(k.recv(fns(), req, &state), -1);
		EXPECT_EQ(state.error, EIO);
		EXPECT_EQ(state.duration, 99u) << "the caller's duration stays as it was";
		EXPECT_EQ(errno, 1234);
		TALLOC_FREE(req);
	}
}

// A flush fails on any non-zero result; libcephfs gives 0 or a negative
// errno, and a positive value is no success either.
TEST_F(FileAioTest, FlushFailsOnAnyNonZeroResult)
{
	cephfs_double::script("ceph_fsync", {-ENOSPC});
	tevent_req *req = fns().fsync_send_fn(handle(), mem_, ev_, fsp("file", 21));
	ASSERT_NE(req, nullptr);
	vfs_aio_state state{};
	EXPECT_EQ(fns().fsync_recv_fn(req, &state), -1);
	EXPECT_EQ(state.error, ENOSPC);
}

// When the request cannot be allocated nothing is read or written.
TEST_F(FileAioTest, RequestThatCannotBeCreatedGivesNullWithoutIo)
{
	char buf[kBufSize];
	TALLOC_CTX *tight = talloc_new(mem_);
	ASSERT_EQ(talloc_set_memlimit(tight, 1), 0);
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		cephfs_double::reset();
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(k.send(fns(), handle(), tight, ev_, fsp("file", 21), buf), nullptr);
		EXPECT_TRUE(calls().empty());
		EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'x'));
		EXPECT_EQ(talloc_total_blocks(tight), 1u) << "nothing left on the caller's context";
	}
}

// A request whose state is of another type than the receive expects ends
// the process in talloc's typed access.
struct foreign_state {
	int whatever;
};

using FileAioDeathTest = FileAioTest;

TEST_F(FileAioDeathTest, ReceiveOfAStateOfAnotherTypeAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	char buf[kBufSize];
	struct foreign_state *foreign = nullptr;
	tevent_req *stranger = tevent_req_create(mem_, &foreign, struct foreign_state);
	ASSERT_NE(stranger, nullptr);
	tevent_req_done(stranger);
	// Each receive also refuses the state of a neighbouring kind.
	for (size_t i = 0; i < std::size(kinds); i++) {
		const Kind &k = kinds[i];
		SCOPED_TRACE(k.name);
		tevent_req *neighbour =
		    kinds[(i + 1) % std::size(kinds)].send(fns(), handle(), mem_, ev_, fsp("f", 21), buf);
		ASSERT_NE(neighbour, nullptr);
		vfs_aio_state state{};
		for (tevent_req *req : {stranger, neighbour}) {
			const char *have = talloc_get_name(_tevent_req_data(req));
			EXPECT_DEATH(
			    {
				    talloc_set_log_stderr();
				    k.recv(fns(), req, &state);
			    },
			    std::string("Type mismatch: name\\[") + have + "\\] expected\\[" +
				k.state_type + "\\]");
		}
	}
}

} // namespace
