/* Scratch frames, status codes, DFS link text, tevent errors, ACL init. */
#include "talloc_test.h"
#include "test_hooks.h"
#include "velto_host.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace {

int note_freed(bool **flag)
{
	**flag = true;
	// Zero lets talloc go on with the free; -1 from a destructor would refuse it.
	return 0;
}

/* A child of ctx that sets *freed when ctx goes. */
void watch(TALLOC_CTX *ctx, bool *freed)
{
	// The chunk holds only the address of the caller's flag, so the flag must outlive ctx.
	bool **child = talloc(ctx, bool *);
	*child = freed;
	talloc_set_destructor(child, note_freed);
}

TEST(TallocStack, FramesPushAndFreeingOnePopsItAndThoseAbove)
{
	TALLOC_CTX *bottom = talloc_tos();
	ASSERT_NE(bottom, nullptr);
	// Depths are compared with this starting value, since earlier code on the same thread may have
	// left frames behind.
	std::size_t depth = velto::talloc_stack_depth();
	EXPECT_GE(depth, 1u);
	EXPECT_EQ(talloc_tos(), bottom);

	// The three frames bring the depth to +3. Freeing f3 gives +2, f4 brings it back to +3, and
	// freeing f1 takes f2 and f4 along and returns to the start.
	TALLOC_CTX *f1 = talloc_stackframe();
	TALLOC_CTX *f2 = talloc_stackframe();
	TALLOC_CTX *f3 = talloc_stackframe();
	EXPECT_EQ(talloc_tos(), f3);
	EXPECT_EQ(velto::talloc_stack_depth(), depth + 3);
	bool f2_freed = false, f3_freed = false;
	watch(f2, &f2_freed);
	watch(f3, &f3_freed);

	talloc_free(f3);
	EXPECT_TRUE(f3_freed);
	EXPECT_EQ(talloc_tos(), f2);

	TALLOC_CTX *f4 = talloc_stackframe();
	bool f4_freed = false;
	watch(f4, &f4_freed);
	// Freed from below on purpose: f2 and f4 are never freed by name, and their watchers must
	// still fire.
	talloc_free(f1);
	EXPECT_TRUE(f2_freed);
	EXPECT_TRUE(f4_freed);
	EXPECT_EQ(velto::talloc_stack_depth(), depth);
	EXPECT_EQ(talloc_tos(), bottom);
}

TEST(TallocStack, EachThreadHasItsOwnStack)
{
	TALLOC_CTX *mine = talloc_stackframe();
	std::size_t depth = velto::talloc_stack_depth();
	std::thread([&] {
		// A new thread starts with no frame at all. talloc_tos then makes a bottom frame, and the
		// explicit frame on top of it brings the depth to 2.
		EXPECT_EQ(velto::talloc_stack_depth(), 0u);
		TALLOC_CTX *theirs = talloc_tos();
		EXPECT_NE(theirs, mine);
		talloc_stackframe();
		EXPECT_EQ(velto::talloc_stack_depth(), 2u);
	}).join();
	// The other thread has been joined by now, and its frames have changed nothing on this stack.
	EXPECT_EQ(velto::talloc_stack_depth(), depth);
	EXPECT_EQ(talloc_tos(), mine);
	talloc_free(mine);
}

TEST(Status, UnixErrorsMapToStatusCodes)
{
	struct Case {
		int error;
		NTSTATUS status;
	} cases[] = {
	    {0, NT_STATUS_OK},
	    {ENOENT, NT_STATUS_OBJECT_NAME_NOT_FOUND},
	    {EACCES, NT_STATUS_ACCESS_DENIED},
	    {EPERM, NT_STATUS_ACCESS_DENIED},
	    {EEXIST, NT_STATUS_OBJECT_NAME_COLLISION},
	    {ENOTDIR, NT_STATUS_NOT_A_DIRECTORY},
	    {EISDIR, NT_STATUS_FILE_IS_A_DIRECTORY},
	    {ENOTEMPTY, NT_STATUS_DIRECTORY_NOT_EMPTY},
	    {ENOMEM, NT_STATUS_NO_MEMORY},
	    {ENOSPC, NT_STATUS_DISK_FULL},
	    {EROFS, NT_STATUS_MEDIA_WRITE_PROTECTED},
	    {EINVAL, NT_STATUS_INVALID_PARAMETER},
	    {ENAMETOOLONG, NT_STATUS_NAME_TOO_LONG},
	    {EMLINK, NT_STATUS_TOO_MANY_LINKS},
	    {EXDEV, NT_STATUS_NOT_SAME_DEVICE},
	    {ELOOP, NT_STATUS_STOPPED_ON_SYMLINK},
	    {EBADF, NT_STATUS_INVALID_HANDLE},
	    {ETIMEDOUT, NT_STATUS_IO_TIMEOUT},
	    {EIO, NT_STATUS_IO_DEVICE_ERROR},
	    {ENOTSUP, NT_STATUS_NOT_SUPPORTED},
	    {EOPNOTSUPP, NT_STATUS_NOT_SUPPORTED},
	    {ENOSYS, NT_STATUS_NOT_IMPLEMENTED},
	    {EDQUOT, NT_STATUS_QUOTA_EXCEEDED},
	    {ENODATA, NT_STATUS_NOT_FOUND},
	    {EAGAIN, NT_STATUS_RETRY},
	    {EBUSY, NT_STATUS_SHARING_VIOLATION},
	    {9999, NT_STATUS_UNSUCCESSFUL},
	};
	for (const Case &c : cases) {
		// Comparing the names instead of the numbers makes a failure readable. EACCES and EPERM
		// share one status, and the unknown 9999 falls back to the general failure code.
		EXPECT_STREQ(nt_errstr(map_nt_error_from_unix(c.error)), nt_errstr(c.status))
		    << "errno " << c.error;
	}
}

TEST(Status, Names)
{
	EXPECT_STREQ(nt_errstr(NT_STATUS_OK), "NT_STATUS_OK");
	EXPECT_STREQ(nt_errstr(NT_STATUS_OBJECT_NAME_NOT_FOUND), "NT_STATUS_OBJECT_NAME_NOT_FOUND");
	EXPECT_STREQ(nt_errstr(NT_STATUS_NOT_FOUND), "NT_STATUS_NOT_FOUND");
	// A code without a name is printed as eight lower-case hex digits padded with zeros, so 0x1
	// becomes 0x00000001.
	EXPECT_STREQ(nt_errstr(0xdeadbeef), "NT_STATUS_0xdeadbeef");
	EXPECT_STREQ(nt_errstr(0x1), "NT_STATUS_0x00000001");
}

using Msdfs = TallocTest;

TEST_F(Msdfs, LinkTextRoundTrip)
{
	// The second entry has a nonzero proximity and ttl to show that the link text does not carry
	// them: after parsing, every entry has proximity 0 and ttl 600.
	referral in[] = {{const_cast<char *>("server\\share"), 0, 0},
			 {const_cast<char *>("other\\share2"), 1, 1}};
	char *text = msdfs_link_string(ctx, in, 2);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "msdfs:server\\share,other\\share2");
	// With no referrals there is no valid text to write, so the result is null and not a bare
	// prefix, which the parser would refuse.
	EXPECT_EQ(msdfs_link_string(ctx, in, 0), nullptr);

	referral *out = nullptr;
	size_t count = 0;
	ASSERT_TRUE(parse_msdfs_symlink(ctx, false, text, &out, &count));
	ASSERT_EQ(count, 2u);
	EXPECT_STREQ(out[0].alternate_path, "server\\share");
	EXPECT_STREQ(out[1].alternate_path, "other\\share2");
	for (size_t i = 0; i < count; i++) {
		EXPECT_EQ(out[i].proximity, 0u);
		EXPECT_EQ(out[i].ttl, 600u);
	}
	// The caller's context owns the array, so freeing that context is enough to release it.
	EXPECT_EQ(talloc_parent(out), ctx);
}

TEST_F(Msdfs, ParseOptionalOutputsPrefixCaseAndShuffle)
{
	size_t count = 0;
	// The prefix matches in any case, and the caller may pass null for the array, the count or
	// both.
	EXPECT_TRUE(parse_msdfs_symlink(ctx, false, "MsDfS:a,b,c", nullptr, &count));
	EXPECT_EQ(count, 3u);
	referral *out = nullptr;
	EXPECT_TRUE(parse_msdfs_symlink(ctx, false, "msdfs:a", &out, nullptr));
	ASSERT_NE(out, nullptr);
	EXPECT_STREQ(out[0].alternate_path, "a");
	EXPECT_TRUE(parse_msdfs_symlink(ctx, false, "msdfs:a", nullptr, nullptr));

	// The shuffled order cannot be predicted, so the results are sorted before comparing. This
	// list must itself stay in sorted order, and the check shows that no target was lost or
	// doubled.
	const char *targets[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
	ASSERT_TRUE(parse_msdfs_symlink(ctx, true, "msdfs:t0,t1,t2,t3,t4,t5,t6,t7", &out, &count));
	ASSERT_EQ(count, 8u);
	std::vector<std::string> got;
	for (size_t i = 0; i < count; i++) {
		got.emplace_back(out[i].alternate_path);
	}
	std::sort(got.begin(), got.end());
	EXPECT_TRUE(std::equal(got.begin(), got.end(), std::begin(targets)));
}

TEST_F(Msdfs, MalformedTextsFailCleanly)
{
	// An empty target is an error wherever it stands: alone, first, in the middle or last. The
	// prefix must also start the text and include its colon.
	for (const char *text :
	     {"", "msdfs:", "msdfs:a,,b", "msdfs:a,", "msdfs:,a", "msdfs", "dfs:a", "xmsdfs:a"}) {
		referral *out = nullptr;
		// An arbitrary value that must survive the call: on failure neither output is written.
		size_t count = 77;
		EXPECT_FALSE(parse_msdfs_symlink(ctx, false, text, &out, &count)) << text;
		EXPECT_EQ(out, nullptr) << text;
		EXPECT_EQ(count, 77u) << text;
	}
	EXPECT_FALSE(parse_msdfs_symlink(ctx, false, nullptr, nullptr, nullptr));
	// The total includes the context itself, so 1 means that the failed parses left no child on
	// it.
	EXPECT_EQ(talloc_total_blocks(ctx), 1u) << "nothing left behind";
}

struct empty_state {
	int unused;
};

TEST(Tevent, UnixErrorOfEachRequestState)
{
	TALLOC_CTX *ctx = talloc_new(nullptr);
	tevent_context *ev = tevent_context_init(ctx);
	ASSERT_NE(ev, nullptr);
	// A request reaches its end only once, so each case below needs a new one.
	auto make = [&] {
		empty_state *state = nullptr;
		return tevent_req_create(ctx, &state, empty_state);
	};
	int err = 0;

	tevent_req *req = make();
	// A request still in progress reports an error, EINVAL, so a result fetched too early cannot
	// pass for success.
	ASSERT_TRUE(tevent_req_is_unix_error(req, &err)) << "in progress: no result yet";
	EXPECT_EQ(err, EINVAL);
	tevent_req_done(req);
	EXPECT_FALSE(tevent_req_is_unix_error(req, &err));

	req = make();
	tevent_req_error(req, EACCES);
	ASSERT_TRUE(tevent_req_is_unix_error(req, &err));
	EXPECT_EQ(err, EACCES);

	req = make();
	// The null first argument stands for a failed allocation, and that is what marks the request
	// with ENOMEM.
	tevent_req_nomem(nullptr, req);
	ASSERT_TRUE(tevent_req_is_unix_error(req, &err));
	EXPECT_EQ(err, ENOMEM);

	req = make();
	// An end time of zero has already passed, so a single turn of the loop is enough to fire the
	// timer and time the request out.
	ASSERT_TRUE(tevent_req_set_endtime(req, ev, tevent_timeval_zero()));
	tevent_loop_once(ev);
	ASSERT_TRUE(tevent_req_is_unix_error(req, &err));
	EXPECT_EQ(err, ETIMEDOUT);
	talloc_free(ctx);
}

TEST(Tevent, NotImplementedGetxattrat)
{
	TALLOC_CTX *ctx = talloc_new(nullptr);
	tevent_context *ev = tevent_context_init(ctx);
	tevent_req *req =
	    vfs_not_implemented_getxattrat_send(ctx, ev, nullptr, nullptr, nullptr, "user.x", 64);
	ASSERT_NE(req, nullptr);
	// Polling runs the loop until the request has finished, as its receive function requires.
	ASSERT_TRUE(tevent_req_poll(req, ev));
	vfs_aio_state state{};
	uint8_t *value = nullptr;
	// The failure comes back in two parts, -1 as the result and ENOSYS in the state, and the value
	// pointer stays null.
	EXPECT_EQ(vfs_not_implemented_getxattrat_recv(req, &state, ctx, &value), -1);
	EXPECT_EQ(state.error, ENOSYS);
	EXPECT_EQ(value, nullptr);
	talloc_free(ctx);
}

TEST(Acl, InitGivesEmptyAclOnContext)
{
	TALLOC_CTX *ctx = talloc_new(nullptr);
	SMB_ACL_T acl = sys_acl_init(ctx);
	ASSERT_NE(acl, nullptr);
	// An empty list allocates no entry array, so the count must be looked at before the entries
	// are.
	EXPECT_EQ(acl->count, 0);
	EXPECT_EQ(acl->next, -1);
	EXPECT_EQ(acl->acl, nullptr);
	EXPECT_EQ(talloc_parent(acl), ctx);
	talloc_free(ctx);
}

} // namespace
