// Locks, kernel share modes, leases, fcntl, the zero-copy transfers and
// forced asynchronous I/O: fixed answers with their errno, and never a
// libcephfs call.
#include <functional>

#include "unit_fixture.h"

namespace {

using namespace velto::test;

constexpr int kUnchanged = -1;

struct Answer {
	const char *what;
	std::function<long(const vfs_fn_pointers &, vfs_handle_struct *, files_struct *)> call;
	long result;
	int error; // kUnchanged: errno as it was before the call
};

// fcntl, then the next int of the caller's list as the caller reads it.
int fcntl_then_read(const vfs_fn_pointers &fns, vfs_handle_struct *h, files_struct *f,
		    int *read_after, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	int r = fns.fcntl_fn(h, f, cmd, ap);
	*read_after = va_arg(ap, int);
	va_end(ap);
	return r;
}

class FixedAnswerTest : public ModuleTest {
protected:
	static std::vector<Answer> answers()
	{
		return {
		    {"lock",
		     [](auto &fns, auto h, auto f) {
			     return long{fns.lock_fn(h, f, 1 /* set */, 0, 100, F_WRLCK)};
		     },
		     1, kUnchanged},
		    {"unlock",
		     [](auto &fns, auto h, auto f) {
			     return long{fns.lock_fn(h, f, 2 /* unlock */, 1LL << 40, 1, F_UNLCK)};
		     },
		     1, kUnchanged},
		    {"kernel_flock",
		     [](auto &fns, auto h, auto f) {
			     return long{fns.kernel_flock_fn(h, f, 0x7, 0x1f01ff)};
		     },
		     -1, ENOSYS},
		    {"linux_setlease",
		     [](auto &fns, auto h, auto f) {
			     return long{fns.linux_setlease_fn(h, f, F_WRLCK)};
		     },
		     -1, ENOSYS},
		    {"sendfile",
		     [](auto &fns, auto h, auto f) {
			     const DATA_BLOB hdr{nullptr, 0};
			     return long{fns.sendfile_fn(h, 1, f, &hdr, 0, 65536)};
		     },
		     -1, ENOTSUP},
		    {"recvfile",
		     [](auto &fns, auto h, auto f) {
			     return long{fns.recvfile_fn(h, 0, f, 4096, 65536)};
		     },
		     -1, ENOTSUP},
		    {"aio_force",
		     [](auto &fns, auto h, auto f) { return long{fns.aio_force_fn(h, f)}; }, 0,
		     ENOTSUP},
		    {"fcntl F_SETFL O_NONBLOCK",
		     [](auto &fns, auto h, auto f) {
			     return long{fcntl_call(fns, h, f, F_SETFL, O_NONBLOCK)};
		     },
		     -1, EINVAL},
		    {"fcntl F_SETFL -1",
		     [](auto &fns, auto h, auto f) {
			     return long{fcntl_call(fns, h, f, F_SETFL, -1)};
		     },
		     -1, EINVAL},
		    {"fcntl F_GETFD",
		     [](auto &fns, auto h, auto f) { return long{fcntl_call(fns, h, f, F_GETFD)}; },
		     -1, EINVAL},
		    {"fcntl F_SETLK",
		     [](auto &fns, auto h, auto f) {
			     return long{fcntl_call(fns, h, f, F_SETLK, nullptr)};
		     },
		     -1, EINVAL},
		};
	}
};

// Every answer at a debug level that shows all messages, and at the lowest
// level: the answer is the same.
TEST_F(FixedAnswerTest, EachAnswerWithItsResultAndErrno)
{
	files_struct *f = fsp("file", 41);
	for (const Answer &a : answers()) {
		for (const char *levels_text : {"12:10", "12:0"}) {
			SCOPED_TRACE(std::string(a.what) + " at " + levels_text);
			CaseScope scope({}, levels_text);
			EXPECT_EQ(a.call(fns(), handle(), f), a.result);
			EXPECT_EQ(errno, a.error == kUnchanged ? kErrnoSentinel : a.error);
			EXPECT_TRUE(calls().empty());
		}
	}
}

TEST_F(FixedAnswerTest, GetlockAnswersFalseWithErrnoZeroAndLeavesItsOutputs)
{
	off_t offset = 11, count = 22;
	int type = 33;
	pid_t pid = 44;
	errno = EAGAIN;
	EXPECT_FALSE(fns().getlock_fn(handle(), fsp("file", 41), &offset, &count, &type, &pid));
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(offset, 11);
	EXPECT_EQ(count, 22);
	EXPECT_EQ(type, 33);
	EXPECT_EQ(pid, 44);
	EXPECT_TRUE(calls().empty());
}

// Reading the flags and clearing them are accepted silently.
TEST_F(FixedAnswerTest, FcntlAcceptsGettingAndClearingFlags)
{
	CaseScope scope({}, "12:10");
	files_struct *f = fsp("file", 41);
	EXPECT_EQ(fcntl_call(fns(), handle(), f, F_GETFL), 0);
	EXPECT_EQ(fcntl_call(fns(), handle(), f, F_SETFL, 0), 0);
	EXPECT_EQ(errno, kErrnoSentinel);
	EXPECT_TRUE(scope.capture().records().empty());
	EXPECT_TRUE(calls().empty());
}

// F_SETFL reads its argument from a copy: the caller's list still yields
// that same argument afterwards.
TEST_F(FixedAnswerTest, FcntlLeavesTheCallersArgumentListUnread)
{
	files_struct *f = fsp("file", 41);
	for (int flags : {0, O_NONBLOCK}) {
		SCOPED_TRACE(flags);
		int read_after = -7;
		fcntl_then_read(fns(), handle(), f, &read_after, F_SETFL, flags, 0x5eed);
		EXPECT_EQ(read_after, flags);
	}
}

} // namespace
