// The lock slots with "ceph:cluster locks": the option as the connect reads
// it, the exact libcephfs calls and owners of byte-range and whole-file
// locks when it is on, and the fixed answers, without a call, when it is
// off.
#include <sys/file.h>

#include <algorithm>
#include <functional>

#include "unit_fixture.h"

namespace {

using namespace velto::test;
using cephfs_double::Call;
using cephfs_double::fake_fh;
using cephfs_double::fake_inode;
using cephfs_double::fake_mount;

uint64_t owner_of(const files_struct *f)
{
	return (UINT64_C(1) << 63) | reinterpret_cast<uintptr_t>(f);
}

// A wrong value fails every connect with EINVAL before any client call;
// the words of a boolean are accepted in any case.
TEST(ClusterLocksOptionTest, WrongValuesFailTheConnect)
{
	ceph_module();
	struct Case {
		const char *value;
		bool ok;
	};
	const Case cases[] = {
	    {"yes", true}, {"No", true},     {"TRUE", true}, {"off", true},     {"1", true},
	    {"0", true},   {"maybe", false}, {"", false},    {"yes\t#", false}, {"2", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		expect_connect_outcome(std::string("ceph:cluster locks = ") + c.value + "\n", c.ok);
	}
	cephfs_double::reset();
}

// Explicitly off: the answers of a share without the option, and no call.
class ClusterLocksOffTest : public ModuleTest {
protected:
	std::string share_lines() const override { return "ceph:cluster locks = no\n"; }
};

TEST_F(ClusterLocksOffTest, TheSlotsGiveTheFixedAnswers)
{
	CaseScope scope;
	files_struct *f = fsp("file", 41);
	EXPECT_TRUE(fns().lock_fn(handle(), f, F_SETLK, 0, 100, F_WRLCK));
	EXPECT_EQ(errno, kErrnoSentinel);
	EXPECT_EQ(fns().kernel_flock_fn(handle(), f, 0, 0), -1);
	EXPECT_EQ(errno, ENOSYS);
	off_t offset = 11, count = 22;
	int type = F_WRLCK;
	pid_t pid = 44;
	EXPECT_FALSE(fns().getlock_fn(handle(), f, &offset, &count, &type, &pid));
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(type, F_WRLCK);
	EXPECT_EQ(pid, 44);
	EXPECT_TRUE(cephfs_double::calls().empty());
}

class ClusterLocksTest : public ModuleTest {
protected:
	std::string share_lines() const override { return "ceph:cluster locks = yes\n"; }

	// The double's fstatx reports inode kIno; every ll_setlk and ll_getlk
	// request is kept in requests_.
	void record_requests()
	{
		auto &o = cephfs_double::overrides();
		o.ceph_fstatx = [](ceph_mount_info *, int, struct ceph_statx *stx, unsigned,
				   unsigned) {
			*stx = {};
			stx->stx_ino = kIno;
			return 0;
		};
		o.ceph_ll_setlk = [this](ceph_mount_info *, Fh *, struct flock *fl, uint64_t, int) {
			requests_.push_back(*fl);
			return 0;
		};
	}

	static constexpr uint64_t kIno = 0x10000000abcULL;
	std::vector<struct flock> requests_;
};

// The first lock of a record opens its handle from the descriptor's inode
// as a path reference; later locks reuse it, and the close drops it.
TEST_F(ClusterLocksTest, ARecordsLocksGoThroughItsOwnHandleUntilItCloses)
{
	CaseScope scope;
	record_requests();
	files_struct *f = fsp("file", 41);
	const uint64_t owner = owner_of(f);

	EXPECT_TRUE(fns().lock_fn(handle(), f, F_SETLK, 10, 20, F_WRLCK));
	EXPECT_TRUE(fns().lock_fn(handle(), f, F_SETLKW, 0, 0, F_RDLCK));
	EXPECT_TRUE(fns().lock_fn(handle(), f, F_OFD_SETLK, 10, 20, F_UNLCK));
	EXPECT_EQ(fns().close_fn(handle(), f), 0);

	const std::vector<Call> &calls = cephfs_double::calls();
	ASSERT_EQ(calls.size(), 10u) << ::testing::PrintToString(calls);
	EXPECT_EQ(calls[0].name, "ceph_fstatx");
	EXPECT_EQ(calls[0].args[1], cephfs_double::Arg(41));
	EXPECT_EQ(calls[1], (Call{"ceph_ll_lookup_inode", {fake_mount(), kIno, calls[1].args[2]}}));
	EXPECT_EQ(calls[2].name, "ceph_mount_perms");
	EXPECT_EQ(calls[3],
		  (Call{"ceph_ll_open",
			{fake_mount(), fake_inode(), O_PATH, calls[3].args[3], nullptr}}));
	EXPECT_EQ(calls[4], (Call{"ceph_ll_put", {fake_mount(), fake_inode()}}));
	EXPECT_EQ(calls[5],
		  (Call{"ceph_ll_setlk", {fake_mount(), fake_fh(), calls[5].args[2], owner, 0}}));
	EXPECT_EQ(calls[6],
		  (Call{"ceph_ll_setlk", {fake_mount(), fake_fh(), calls[6].args[2], owner, 1}}));
	EXPECT_EQ(calls[7].name, "ceph_ll_setlk");
	EXPECT_EQ(calls[8], (Call{"ceph_close", {fake_mount(), 41}}));
	EXPECT_EQ(calls[9], (Call{"ceph_ll_close", {fake_mount(), fake_fh()}}));

	ASSERT_EQ(requests_.size(), 3u);
	const struct {
		short type;
		off_t start, len;
	} expected[] = {{F_WRLCK, 10, 20}, {F_RDLCK, 0, 0}, {F_UNLCK, 10, 20}};
	for (std::size_t i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(requests_[i].l_type, expected[i].type);
		EXPECT_EQ(requests_[i].l_whence, SEEK_SET);
		EXPECT_EQ(requests_[i].l_start, expected[i].start);
		EXPECT_EQ(requests_[i].l_len, expected[i].len);
		EXPECT_EQ(requests_[i].l_pid, getpid());
	}
}

// Two records of one file are two owners; closing a record without locks
// closes no handle.
TEST_F(ClusterLocksTest, EachRecordIsAnOwnerOfItsOwn)
{
	CaseScope scope;
	record_requests();
	files_struct *a = fsp("file", 41);
	files_struct *b = fsp("file", 42);
	files_struct *c = fsp("file", 43);
	EXPECT_TRUE(fns().lock_fn(handle(), a, F_SETLK, 0, 1, F_WRLCK));
	EXPECT_TRUE(fns().lock_fn(handle(), b, F_SETLK, 1, 1, F_WRLCK));
	EXPECT_EQ(fns().close_fn(handle(), c), 0);
	std::vector<Call> setlks = cephfs_double::calls_named("ceph_ll_setlk");
	ASSERT_EQ(setlks.size(), 2u);
	EXPECT_EQ(setlks[0].args[3], cephfs_double::Arg(owner_of(a)));
	EXPECT_EQ(setlks[1].args[3], cephfs_double::Arg(owner_of(b)));
	EXPECT_EQ(cephfs_double::calls_named("ceph_ll_open").size(), 2u);
	EXPECT_TRUE(cephfs_double::calls_named("ceph_ll_close").empty());
	EXPECT_EQ(fns().close_fn(handle(), b), 0);
	EXPECT_EQ(cephfs_double::calls_named("ceph_ll_close").size(), 1u);
	EXPECT_EQ(fns().close_fn(handle(), a), 0);
	EXPECT_EQ(cephfs_double::calls_named("ceph_ll_close").size(), 2u);
}

// A handle kept under a record's address for another descriptor (a record
// freed without its close) is not used for the new one; a disconnect
// closes the handles of records still open before it unmounts.
TEST_F(ClusterLocksTest, StaleAndLeftoverHandlesAreClosed)
{
	CaseScope scope;
	record_requests();
	files_struct *f = fsp("file", 41);
	EXPECT_TRUE(fns().lock_fn(handle(), f, F_SETLK, 0, 1, F_WRLCK));
	f->fd = 42;
	EXPECT_TRUE(fns().lock_fn(handle(), f, F_SETLK, 0, 1, F_WRLCK));
	EXPECT_EQ(cephfs_double::calls_named("ceph_ll_open").size(), 2u);
	EXPECT_EQ(cephfs_double::calls_named("ceph_ll_close").size(), 1u);
	EXPECT_EQ(cephfs_double::calls_named("ceph_fstatx")[1].args[1], cephfs_double::Arg(42));

	disconnect();
	std::vector<std::string> names = cephfs_double::names();
	auto closed = std::find(names.begin(), names.end(), "ceph_ll_close");
	closed = std::find(closed + 1, names.end(), "ceph_ll_close");
	ASSERT_NE(closed, names.end()) << "the open record's handle was not closed";
	EXPECT_LT(closed - names.begin(),
		  std::find(names.begin(), names.end(), "ceph_unmount") - names.begin());
}

// Refusals and failures: a conflict is false with EAGAIN; a bad type or
// operation is EINVAL before any lock request; a handle that cannot be
// opened is not kept, so the next lock tries again.
TEST_F(ClusterLocksTest, ConflictsAndFailuresAnswerFalseWithTheirErrno)
{
	files_struct *f = fsp("file", 41);
	struct Case {
		const char *what;
		std::initializer_list<CaseScope::Script> scripts;
		int op;
		int type;
		int error;
		std::size_t setlks;
		// Whether the record has a handle, which its close closes.
		bool handle;
	} cases[] = {
	    {"conflict", {{"ceph_ll_setlk", {-EAGAIN}}}, F_SETLK, F_WRLCK, EAGAIN, 1, true},
	    {"bad type", {}, F_SETLK, 7, EINVAL, 0, false},
	    {"bad operation", {}, F_GETFD, F_WRLCK, EINVAL, 0, false},
	    {"evicted", {{"ceph_fstatx", {-ESHUTDOWN}}}, F_SETLK, F_WRLCK, ESHUTDOWN, 0, false},
	    {"no handle", {{"ceph_ll_open", {-EACCES}}}, F_SETLKW, F_RDLCK, EACCES, 0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		CaseScope scope(c.scripts);
		EXPECT_FALSE(fns().lock_fn(handle(), f, c.op, 0, 1, c.type));
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(cephfs_double::calls_named("ceph_ll_setlk").size(), c.setlks);
		EXPECT_EQ(fns().close_fn(handle(), f), 0);
		EXPECT_EQ(cephfs_double::calls_named("ceph_ll_close").size(),
			  c.op == F_GETFD || c.type == 7 || c.error == ESHUTDOWN ||
				  c.error == EACCES
			      ? 0u
			      : 1u);
	}
}

// The queries: lock_fn's F_GETLK is true when another owner's lock is in
// the way; getlock_fn writes that lock, or only F_UNLCK when there is none.
TEST_F(ClusterLocksTest, QueriesReportTheConflictingLock)
{
	files_struct *f = fsp("file", 41);
	for (bool held : {true, false}) {
		SCOPED_TRACE(held);
		CaseScope scope;
		std::vector<struct flock> asked;
		cephfs_double::overrides().ceph_ll_getlk = [&](ceph_mount_info *, Fh *,
							       struct flock *fl, uint64_t) {
			asked.push_back(*fl);
			if (held) {
				*fl = {};
				fl->l_type = F_RDLCK;
				fl->l_start = 100;
				fl->l_len = 5;
				fl->l_pid = 4321;
			} else {
				fl->l_type = F_UNLCK;
			}
			return 0;
		};
		EXPECT_EQ(fns().lock_fn(handle(), f, F_GETLK, 0, 200, F_WRLCK), held);
		EXPECT_EQ(errno, 0);
		off_t offset = 50, count = 60;
		int type = F_WRLCK;
		pid_t pid = 7;
		EXPECT_TRUE(fns().getlock_fn(handle(), f, &offset, &count, &type, &pid));
		EXPECT_EQ(errno, 0);
		EXPECT_EQ(type, held ? F_RDLCK : F_UNLCK);
		EXPECT_EQ(offset, held ? 100 : 50);
		EXPECT_EQ(count, held ? 5 : 60);
		EXPECT_EQ(pid, held ? 4321 : 7);
		ASSERT_EQ(asked.size(), 2u);
		EXPECT_EQ(asked[1].l_type, F_WRLCK);
		EXPECT_EQ(asked[1].l_start, 50);
		EXPECT_EQ(asked[1].l_len, 60);
		std::vector<Call> getlks = cephfs_double::calls_named("ceph_ll_getlk");
		ASSERT_EQ(getlks.size(), 2u);
		EXPECT_EQ(getlks[1].args[3], cephfs_double::Arg(owner_of(f)));
		EXPECT_EQ(fns().close_fn(handle(), f), 0);
	}
	CaseScope scope({{"ceph_ll_getlk", {-ESHUTDOWN}}});
	off_t offset = 0, count = 1;
	int type = F_WRLCK;
	pid_t pid = 7;
	EXPECT_FALSE(fns().getlock_fn(handle(), f, &offset, &count, &type, &pid));
	EXPECT_EQ(errno, ESHUTDOWN);
	EXPECT_EQ(type, F_WRLCK);
	EXPECT_EQ(fns().close_fn(handle(), f), 0);
}

// A whole-file lock from the share access, never waiting, on the record's
// descriptor with the record as owner.
TEST_F(ClusterLocksTest, KernelFlockLocksTheWholeFileByShareAccess)
{
	files_struct *f = fsp("file", 41);
	const struct {
		uint32_t share_access;
		int operation;
	} cases[] = {
	    {0, LOCK_EX},
	    {FILE_SHARE_WRITE, LOCK_EX},
	    {FILE_SHARE_DELETE, LOCK_EX},
	    {FILE_SHARE_READ, LOCK_SH},
	    {FILE_SHARE_READ | FILE_SHARE_DELETE, LOCK_SH},
	    {FILE_SHARE_READ | FILE_SHARE_WRITE, LOCK_UN},
	    {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, LOCK_UN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.share_access);
		CaseScope scope;
		EXPECT_EQ(fns().kernel_flock_fn(handle(), f, c.share_access, 0x1f01ff), 0);
		EXPECT_EQ(errno, 0);
		EXPECT_EQ(cephfs_double::calls(),
			  (std::vector<Call>{
			      {"ceph_flock",
			       {fake_mount(), 41, c.operation | LOCK_NB, owner_of(f)}}}));
	}
	CaseScope scope({{"ceph_flock", {-EWOULDBLOCK}}});
	EXPECT_EQ(fns().kernel_flock_fn(handle(), f, 0, 0), -1);
	EXPECT_EQ(errno, EWOULDBLOCK);
}

} // namespace
