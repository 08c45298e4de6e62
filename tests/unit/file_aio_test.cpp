// The asynchronous read, write and flush requests against the recording
// double, on a real tevent event context, in both modes of "ceph:async io":
// inline, the request is finished inside send and reported later; with
// threads, a worker makes the call and the event loop finishes and reports
// the request.  Receive reads the result out of it either way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit_fixture.h"

namespace {

using namespace velto::test;
using namespace std::chrono_literals;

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

// Send of a transfer slot: kBufSize bytes of buf at kOffset.
template <auto slot>
tevent_req *send_transfer(const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *mem,
			  tevent_context *ev, files_struct *f, char *buf)
{
	return (fns.*slot)(h, mem, ev, f, buf, kBufSize, kOffset);
}

tevent_req *send_flush(const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *mem,
		       tevent_context *ev, files_struct *f, char *)
{
	return fns.fsync_send_fn(h, mem, ev, f);
}

template <auto slot>
ssize_t receive(const vfs_fn_pointers &fns, tevent_req *req, vfs_aio_state *st)
{
	return (fns.*slot)(req, st);
}

const Kind kinds[] = {
    {"read", "ceph_read", send_transfer<&vfs_fn_pointers::pread_send_fn>,
     receive<&vfs_fn_pointers::pread_recv_fn>, "struct cephwrap_pread_state"},
    {"write", "ceph_write", send_transfer<&vfs_fn_pointers::pwrite_send_fn>,
     receive<&vfs_fn_pointers::pwrite_recv_fn>, "struct cephwrap_pwrite_state"},
    {"flush", "ceph_fsync", send_flush, receive<&vfs_fn_pointers::fsync_recv_fn>,
     "struct vfs_aio_state"},
};

struct Reported {
	int count = 0;
};

void on_done(tevent_req *req)
{
	auto *r = static_cast<Reported *>(tevent_req_callback_data_void(req));
	r->count++;
}

// The fixture in one mode: the parameter is the share's "ceph:async io"
// lines, empty for the default.
class AioFixture : public ModuleTest {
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
		return {k.ceph_call,
			Args{fake_mount(), 21, data, static_cast<std::int64_t>(kBufSize),
			     static_cast<std::int64_t>(kOffset)}};
	}

	// Runs the event loop until the count of reports reaches n.
	void run_until(const Reported &r, int n)
	{
		while (r.count < n) {
			ASSERT_EQ(tevent_loop_once(ev_), 0);
		}
	}

	// Runs the event loop until the request is no longer in progress.
	void settle(tevent_req *req) { ASSERT_TRUE(tevent_req_poll(req, ev_)); }

	tevent_context *ev_ = nullptr;
};

class FileAioTest : public AioFixture, public ::testing::WithParamInterface<const char *> {
protected:
	std::string share_lines() const override { return GetParam(); }
	bool threaded() const { return *GetParam() != '\0'; }
};

INSTANTIATE_TEST_SUITE_P(Modes, FileAioTest, async_modes, async_mode_name);

// Inline, the request is finished inside send; with threads it is in
// progress until the event loop has finished it.  Either way the caller's
// callback runs only from the event loop, and results and errno are the
// same.
TEST_P(FileAioTest, SendStartsTheRequestAndTheEventContextReportsItLater)
{
	char buf[kBufSize] = {};
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		CaseScope scope;
		files_struct *f = fsp("file", 21);

		tevent_req *req = k.send(fns(), handle(), mem_, ev_, f, buf);
		ASSERT_NE(req, nullptr);
		EXPECT_EQ(talloc_parent(req), mem_)
		    << "the request belongs to the caller's context";
		EXPECT_EQ(tevent_req_is_in_progress(req), threaded());

		Reported reported;
		tevent_req_set_callback(req, on_done, &reported);
		EXPECT_EQ(reported.count, 0) << "not reported inside send";
		if (threaded()) {
			run_until(reported, 1);
		} else {
			EXPECT_EQ(calls(), std::vector<Call>{expected_call(k, buf)});
			ASSERT_EQ(tevent_loop_once(ev_), 0);
		}
		EXPECT_EQ(reported.count, 1);
		EXPECT_EQ(calls(), std::vector<Call>{expected_call(k, buf)});

		vfs_aio_state state{.error = 77, .duration = 99};
		const ssize_t expected = std::string(k.ceph_call) == "ceph_fsync" ? 0 : kBufSize;
		EXPECT_EQ(k.recv(fns(), req, &state), expected);
		EXPECT_EQ(state.error, 0);
		EXPECT_EQ(state.duration, 0u);
		EXPECT_EQ(errno, kErrnoSentinel) << "asynchronous results never touch errno";
		EXPECT_EQ(calls().size(), 1u) << "receive makes no call";
		TALLOC_FREE(req);
	}
}

TEST_P(FileAioTest, ShortAndEndOfFileCountsAreDoneRequests)
{
	char buf[kBufSize];
	for (const Kind &k : kinds) {
		if (std::string(k.ceph_call) == "ceph_fsync") {
			continue;
		}
		for (std::int64_t count : {std::int64_t{0}, std::int64_t{17}}) {
			SCOPED_TRACE(std::string(k.name) + " " + std::to_string(count));
			CaseScope scope({{k.ceph_call, {count}}});
			tevent_req *req = k.send(fns(), handle(), mem_, ev_, fsp("file", 21), buf);
			ASSERT_NE(req, nullptr);
			settle(req);
			vfs_aio_state state{.error = 5, .duration = 6};
			EXPECT_EQ(k.recv(fns(), req, &state), count);
			EXPECT_EQ(state.error, 0);
			EXPECT_EQ(state.duration, 0u);
			TALLOC_FREE(req);
		}
	}
}

TEST_P(FileAioTest, FailedCallFailsTheRequestWithThePositiveErrno)
{
	char buf[kBufSize];
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		CaseScope scope({{k.ceph_call, {-EIO}}});
		tevent_req *req = k.send(fns(), handle(), mem_, ev_, fsp("file", 21), buf);
		ASSERT_NE(req, nullptr);
		EXPECT_EQ(tevent_req_is_in_progress(req), threaded());
		Reported reported;
		tevent_req_set_callback(req, on_done, &reported);
		run_until(reported, 1);

		vfs_aio_state state{.error = 0, .duration = 99};
		EXPECT_EQ(k.recv(fns(), req, &state), -1);
		EXPECT_EQ(state.error, EIO);
		EXPECT_EQ(state.duration, 99u) << "the caller's duration stays as it was";
		EXPECT_EQ(errno, kErrnoSentinel);
		TALLOC_FREE(req);
	}
}

// A flush fails on a non-zero result.
TEST_P(FileAioTest, FlushFailsOnAnyNonZeroResult)
{
	cephfs_double::script("ceph_fsync", {-ENOSPC});
	tevent_req *req = fns().fsync_send_fn(handle(), mem_, ev_, fsp("file", 21));
	ASSERT_NE(req, nullptr);
	settle(req);
	vfs_aio_state state{};
	EXPECT_EQ(fns().fsync_recv_fn(req, &state), -1);
	EXPECT_EQ(state.error, ENOSPC);
}

// When the request cannot be allocated nothing is read or written.
TEST_P(FileAioTest, RequestThatCannotBeCreatedGivesNullWithoutIo)
{
	char buf[kBufSize];
	TALLOC_CTX *tight = talloc_new(mem_);
	ASSERT_EQ(talloc_set_memlimit(tight, 1), 0);
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		CaseScope scope;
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
INSTANTIATE_TEST_SUITE_P(Modes, FileAioDeathTest, async_modes, async_mode_name);

TEST_P(FileAioDeathTest, ReceiveOfAStateOfAnotherTypeAborts)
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
		    kinds[(i + 1) % std::size(kinds)].send(fns(), handle(), mem_, ev_, fsp("f", 21),
							   buf);
		ASSERT_NE(neighbour, nullptr);
		settle(neighbour);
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

// A libcephfs call that the test holds: each call waits until the test
// lets the calls go, and the gate counts the calls inside and done.
class Gate {
public:
	void wait_inside()
	{
		std::unique_lock lock(mutex_);
		open_cv_.wait(lock, [this] { return open_; });
	}
	int enter()
	{
		std::unique_lock lock(mutex_);
		const int was_inside = inside_++;
		changed_.notify_all();
		return was_inside;
	}
	void leave()
	{
		std::unique_lock lock(mutex_);
		inside_--;
		done_++;
		changed_.notify_all();
	}
	// Lets the held calls go, at once or after a pause on another thread.
	void open()
	{
		std::lock_guard lock(mutex_);
		open_ = true;
		open_cv_.notify_all();
	}
	std::thread open_later()
	{
		return std::thread([this] {
			std::this_thread::sleep_for(50ms);
			open();
		});
	}
	void wait_for_inside(int n)
	{
		std::unique_lock lock(mutex_);
		changed_.wait(lock, [&] { return inside_ >= n; });
	}
	int inside()
	{
		std::lock_guard lock(mutex_);
		return inside_;
	}
	int done()
	{
		std::lock_guard lock(mutex_);
		return done_;
	}

private:
	std::mutex mutex_;
	std::condition_variable open_cv_, changed_;
	bool open_ = false;
	int inside_ = 0;
	int done_ = 0;
};

// The threaded mode's own cases, on a pool of the size given.
class ThreadedAioTest : public AioFixture {
protected:
	std::string share_lines() const override
	{
		return "ceph:async io = threads\nceph:async io threads = " +
		       std::to_string(threads()) + "\n";
	}
	virtual int threads() const { return 2; }

	// ceph_read and ceph_write held by the gate; a read fills the buffer
	// with 'r' when it is let go.
	void hold_io()
	{
		cephfs_double::overrides().ceph_read = [this](ceph_mount_info *, int, char *buf,
							      std::int64_t size, std::int64_t) {
			gate_.enter();
			gate_.wait_inside();
			memset(buf, 'r', static_cast<size_t>(size));
			gate_.leave();
			return static_cast<int>(size);
		};
		cephfs_double::overrides().ceph_write = [this](ceph_mount_info *, int, const char *,
							       std::int64_t size, std::int64_t) {
			gate_.enter();
			gate_.wait_inside();
			gate_.leave();
			return static_cast<int>(size);
		};
	}
	tevent_req *read(files_struct *f, char *buf, Reported *r)
	{
		tevent_req *req = fns().pread_send_fn(handle(), mem_, ev_, f, buf, kBufSize, 0);
		EXPECT_NE(req, nullptr);
		tevent_req_set_callback(req, on_done, r);
		return req;
	}

	Gate gate_;
};

class OneWorkerTest : public ThreadedAioTest {
protected:
	int threads() const override { return 1; }
};

// A request freed before a worker took it is never carried out; one freed
// while its call runs waits for the call, so that nothing writes into the
// caller's buffer after the free, and is not reported.
TEST_F(OneWorkerTest, RequestFreedInFlightIsDroppedSafely)
{
	hold_io();
	char running_buf[kBufSize], queued_buf[kBufSize];
	memset(running_buf, 'x', sizeof(running_buf));
	memset(queued_buf, 'x', sizeof(queued_buf));
	Reported reported;
	tevent_req *running = read(fsp("a", 21), running_buf, &reported);
	tevent_req *queued = read(fsp("b", 22), queued_buf, &reported);
	gate_.wait_for_inside(1);

	TALLOC_FREE(queued);
	std::thread opener = gate_.open_later();
	TALLOC_FREE(running);
	EXPECT_EQ(gate_.done(), 1) << "the free waited for the running call";
	opener.join();
	EXPECT_EQ(std::string(running_buf, kBufSize), std::string(kBufSize, 'r'));
	EXPECT_EQ(std::string(queued_buf, kBufSize), std::string(kBufSize, 'x'));

	// A later request is carried out and reported; the freed ones never.
	char later_buf[kBufSize];
	Reported later;
	tevent_req *req = read(fsp("c", 23), later_buf, &later);
	run_until(later, 1);
	EXPECT_EQ(reported.count, 0);
	std::vector<int> fds;
	for (const Call &c : cephfs_double::calls_named("ceph_read")) {
		fds.push_back(std::get<std::int32_t>(c.args[1].value));
	}
	EXPECT_EQ(fds, (std::vector<int>{21, 23}));
	TALLOC_FREE(req);
}

// A request freed after its call was made, while its result is on the way
// to the event loop, is dropped there.
TEST_F(ThreadedAioTest, RequestFreedWithItsResultOnTheWayIsDropped)
{
	char buf[kBufSize];
	Reported reported;
	tevent_req *req = read(fsp("a", 21), buf, &reported);
	while (cephfs_double::calls_named("ceph_read").empty()) {
		std::this_thread::yield();
	}
	TALLOC_FREE(req);
	Reported later;
	tevent_req *next = read(fsp("b", 22), buf, &later);
	run_until(later, 1);
	EXPECT_EQ(reported.count, 0);
	TALLOC_FREE(next);
}

// The last disconnect makes every call still queued or running before it
// unmounts; the requests are reported afterwards on their event loop, also
// those whose connection has gone.
TEST_F(ThreadedAioTest, DisconnectWithRequestsInFlightMakesThemFirst)
{
	hold_io();
	constexpr int kRequests = 6;
	char bufs[kRequests][kBufSize];
	Reported reported;
	std::vector<tevent_req *> reqs;
	for (int i = 0; i < kRequests; i++) {
		reqs.push_back(read(fsp("f", 30 + i), bufs[i], &reported));
	}
	gate_.wait_for_inside(2);
	std::thread opener = gate_.open_later();
	disconnect();
	opener.join();
	EXPECT_EQ(gate_.done(), kRequests);
	const std::vector<std::string> names = cephfs_double::names();
	ASSERT_FALSE(names.empty());
	EXPECT_EQ(std::count(names.begin(), names.end(), "ceph_read"), kRequests);
	EXPECT_EQ(names.back(), "ceph_release");
	EXPECT_EQ(names[names.size() - 2], "ceph_unmount");

	run_until(reported, kRequests);
	for (int i = 0; i < kRequests; i++) {
		vfs_aio_state state{};
		EXPECT_EQ(kinds[0].recv(ceph_module(), reqs[i], &state),
			  static_cast<ssize_t>(kBufSize));
		EXPECT_EQ(std::string(bufs[i], kBufSize), std::string(kBufSize, 'r'));
		TALLOC_FREE(reqs[i]);
	}
}

class FourWorkersTest : public ThreadedAioTest {
protected:
	int threads() const override { return 4; }
};

// A flush waits for the requests sent before it on its descriptor, though
// workers are free; a flush of another descriptor does not wait for them.
TEST_F(FourWorkersTest, FlushIsOrderedAfterEarlierWritesOfItsDescriptor)
{
	hold_io();
	std::vector<std::pair<int, int>> flushes; // descriptor, writes inside then
	std::mutex flushes_mutex;
	cephfs_double::overrides().ceph_fsync = [&](ceph_mount_info *, int fd, int) {
		std::lock_guard lock(flushes_mutex);
		flushes.emplace_back(fd, gate_.inside());
		return 0;
	};
	char buf[kBufSize] = {};
	Reported writes, flush_other, flush_same;
	files_struct *f = fsp("f", 21);
	std::vector<tevent_req *> reqs;
	for (int i = 0; i < 3; i++) {
		reqs.push_back(
		    fns().pwrite_send_fn(handle(), mem_, ev_, f, buf, kBufSize, i * kBufSize));
		tevent_req_set_callback(reqs.back(), on_done, &writes);
	}
	reqs.push_back(fns().fsync_send_fn(handle(), mem_, ev_, f));
	tevent_req_set_callback(reqs.back(), on_done, &flush_same);
	gate_.wait_for_inside(3);
	reqs.push_back(fns().fsync_send_fn(handle(), mem_, ev_, fsp("g", 22)));
	tevent_req_set_callback(reqs.back(), on_done, &flush_other);
	run_until(flush_other, 1);
	EXPECT_EQ(writes.count, 0);
	EXPECT_EQ(flush_same.count, 0);

	std::thread opener = gate_.open_later();
	run_until(flush_same, 1);
	opener.join();
	EXPECT_EQ(writes.count, 3) << "the writes were reported before the flush";
	std::lock_guard lock(flushes_mutex);
	EXPECT_EQ(flushes, (std::vector<std::pair<int, int>>{{22, 3}, {21, 0}}));
	for (tevent_req *req : reqs) {
		talloc_free(req);
	}
}

// A disconnect while a flush waits behind a running write of its
// descriptor, the other workers idle: the write, then the flush, are made
// before the unmount, and every worker ends (the disconnect returns).
TEST_F(FourWorkersTest, DisconnectWithAFlushWaitingForAWriteEndsEveryWorker)
{
	hold_io();
	char buf[kBufSize] = {};
	Reported reported;
	files_struct *f = fsp("f", 21);
	tevent_req *write = fns().pwrite_send_fn(handle(), mem_, ev_, f, buf, kBufSize, 0);
	tevent_req_set_callback(write, on_done, &reported);
	tevent_req *flush = fns().fsync_send_fn(handle(), mem_, ev_, f);
	tevent_req_set_callback(flush, on_done, &reported);
	gate_.wait_for_inside(1);

	std::thread opener = gate_.open_later();
	disconnect();
	opener.join();
	std::vector<std::string> names = cephfs_double::names();
	names.erase(std::remove_if(names.begin(), names.end(),
				   [](const std::string &n) {
					   return n != "ceph_write" && n != "ceph_fsync" &&
						  n != "ceph_unmount";
				   }),
		    names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"ceph_write", "ceph_fsync", "ceph_unmount"}));

	run_until(reported, 2);
	vfs_aio_state state{};
	EXPECT_EQ(kinds[1].recv(ceph_module(), write, &state), static_cast<ssize_t>(kBufSize));
	EXPECT_EQ(kinds[2].recv(ceph_module(), flush, &state), 0);
	TALLOC_FREE(write);
	TALLOC_FREE(flush);
}

// The options are checked when the share mounts: a wrong value fails the
// connect with EINVAL before any client exists; the mode ignores case.
TEST(AioOptionsTest, WrongValuesFailTheConnect)
{
	ceph_module();
	struct Case {
		const char *lines;
		bool ok;
	};
	const Case cases[] = {
	    {"ceph:async io = inline\n", true},
	    {"ceph:async io = Threads\nceph:async io threads = 64\n", true},
	    {"ceph:async io = inline\nceph:async io threads = many\n", true},
	    {"ceph:async io = thread\n", false},
	    {"ceph:async io = threads\nceph:async io threads = 0\n", false},
	    {"ceph:async io = threads\nceph:async io threads = 65\n", false},
	    {"ceph:async io = threads\nceph:async io threads = 4x\n", false},
	    {"ceph:async io = threads\nceph:async io threads = -1\n", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.lines);
		expect_connect_outcome(c.lines, c.ok);
	}
	cephfs_double::reset();
}

} // namespace
