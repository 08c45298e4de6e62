// stat, lstat and fstat against the recording double: the libcephfs call,
// the conversion into the host's record, the failure-only result form and
// the messages.
#include <cstring>
#include <ostream>
#include <string>

#include "unit_fixture.h"

namespace {

using namespace velto::test;

// A record whose every member differs from the others, with values that
// show a sign extension or a truncation if the copy makes one.
struct ceph_statx sample_statx()
{
	struct ceph_statx stx = {};
	stx.stx_mask = 0xfff;
	stx.stx_blksize = 0x80000000u;
	stx.stx_nlink = 0xfffffffeu;
	stx.stx_uid = 1001;
	stx.stx_gid = 2002;
	stx.stx_mode = S_IFREG | 0640;
	stx.stx_ino = 0x1122334455667788ull;
	stx.stx_size = 0x8000000000000005ull;
	stx.stx_blocks = 0x8000000000000009ull;
	stx.stx_dev = 0xabcdef0123ull;
	stx.stx_rdev = 0x0102ull;
	stx.stx_atime = {101, 11};
	stx.stx_ctime = {102, 12};
	stx.stx_mtime = {103, 13};
	stx.stx_btime = {104, 14};
	return stx;
}

// A host record full of a byte pattern, to see what a call wrote.
stat_ex patterned_stat_ex()
{
	stat_ex st;
	memset(&st, 0x5a, sizeof(st));
	return st;
}

class StatTest : public ModuleTest {
protected:
	// Makes the double's ceph_statx and ceph_fstatx answer with stx.
	void answer_with(const struct ceph_statx &stx)
	{
		cephfs_double::overrides().ceph_statx = [stx](ceph_mount_info *, const char *,
							      struct ceph_statx *out, unsigned,
							      unsigned) {
			*out = stx;
			return 0;
		};
		cephfs_double::overrides().ceph_fstatx =
		    [stx](ceph_mount_info *, int, struct ceph_statx *out, unsigned, unsigned) {
			    *out = stx;
			    return 0;
		    };
	}
};

// What a stat operation is called with.
struct StatEnv {
	const vfs_fn_pointers &fns;
	vfs_handle_struct *handle;
	smb_filename *name; // "dir/file"
	files_struct *fsp;  // descriptor 42
};

// Runs a stat operation with its record pre-set to *st, copies the record
// back and gives the operation's result.
using StatRun = int (*)(const StatEnv &env, stat_ex *st);

// stat and lstat, whose record is the name's.
template <auto slot>
int run_on_name(const StatEnv &env, stat_ex *st)
{
	env.name->st = *st;
	int ret = (env.fns.*slot)(env.handle, env.name);
	*st = env.name->st;
	return ret;
}

struct StatOp {
	const char *name;
	const char *ceph_call;
	StatRun run;
	Arg target; // the path or descriptor passed to libcephfs
	unsigned int flags;
};

void PrintTo(const StatOp &op, std::ostream *os)
{
	*os << op.name;
}

const StatOp stat_ops[] = {
    {"stat", "ceph_statx", run_on_name<&vfs_fn_pointers::stat_fn>, Arg("dir/file"), 0u},
    {"lstat", "ceph_statx", run_on_name<&vfs_fn_pointers::lstat_fn>, Arg("dir/file"), 0x100u},
    {"fstat", "ceph_fstatx",
     [](const StatEnv &env, stat_ex *st) { return env.fns.fstat_fn(env.handle, env.fsp, st); },
     Arg(42), 0u},
};

class StatOps : public StatTest, public ::testing::WithParamInterface<StatOp> {
protected:
	int run_op(stat_ex *st)
	{
		const StatEnv env{fns(), handle(), fname("dir/file"), fsp("dir/file", 42)};
		return GetParam().run(env, st);
	}
	// Runs the operation on a patterned record, libcephfs answering with
	// sample_statx() under the mask given.
	int run_with_mask(uint32_t mask, stat_ex *st)
	{
		struct ceph_statx stx = sample_statx();
		stx.stx_mask = mask;
		answer_with(stx);
		*st = patterned_stat_ex();
		return run_op(st);
	}
};

TEST_P(StatOps, AsksForBasicStatsAndBirthTimeOnce)
{
	stat_ex st = patterned_stat_ex();
	ASSERT_EQ(run_op(&st), 0);
	ASSERT_EQ(calls().size(), 1u);
	const auto &call = calls()[0];
	EXPECT_EQ(call.name, GetParam().ceph_call);
	ASSERT_EQ(call.args.size(), 5u);
	EXPECT_EQ(call.args[0], Arg(fake_mount()));
	EXPECT_EQ(call.args[1], GetParam().target);
	EXPECT_EQ(call.args[3], Arg(0xfffu));
	EXPECT_EQ(call.args[4], Arg(GetParam().flags));
}

TEST_P(StatOps, ConvertsEveryMemberByName)
{
	CaseScope scope;
	const struct ceph_statx stx = sample_statx();
	answer_with(stx);
	stat_ex st = patterned_stat_ex();
	st.st_ex_flags = 0x1234;
	st.st_ex_iflags = 0xffffffff;

	ASSERT_EQ(run_op(&st), 0);
	EXPECT_EQ(errno, kErrnoSentinel) << "success leaves an earlier errno";

	EXPECT_EQ(st.st_ex_dev, stx.stx_dev);
	EXPECT_EQ(st.st_ex_ino, stx.stx_ino);
	EXPECT_EQ(st.st_ex_file_id, stx.stx_ino);
	EXPECT_EQ(st.st_ex_mode, static_cast<mode_t>(S_IFREG | 0640));
	EXPECT_EQ(st.st_ex_nlink, 0xfffffffeu);
	EXPECT_EQ(st.st_ex_uid, 1001u);
	EXPECT_EQ(st.st_ex_gid, 2002u);
	EXPECT_EQ(st.st_ex_rdev, stx.stx_rdev);
	EXPECT_EQ(static_cast<uint64_t>(st.st_ex_size), stx.stx_size);
	EXPECT_TRUE(same_time(st.st_ex_atime, stx.stx_atime));
	EXPECT_TRUE(same_time(st.st_ex_mtime, stx.stx_mtime));
	EXPECT_TRUE(same_time(st.st_ex_ctime, stx.stx_ctime));
	EXPECT_TRUE(same_time(st.st_ex_btime, stx.stx_btime));
	EXPECT_TRUE(same_time(st.st_ex_itime, stx.stx_btime));
	EXPECT_EQ(st.st_ex_blksize, 0x80000000L) << "zero-extended, not negative";
	EXPECT_EQ(static_cast<uint64_t>(st.st_ex_blocks), stx.stx_blocks);
	EXPECT_EQ(st.st_ex_flags, 0x1234u);
	EXPECT_EQ(st.st_ex_iflags, ST_EX_IFLAG_DERIVED_ITIME | ST_EX_IFLAG_DERIVED_FILE_ID);
}

TEST_P(StatOps, FailureSetsErrnoAndLeavesTheRecord)
{
	for (int result : {-2, -13}) {
		CaseScope scope({{GetParam().ceph_call, {result}}});
		stat_ex st = patterned_stat_ex();
		const stat_ex before = st;
		EXPECT_EQ(run_op(&st), -1);
		EXPECT_EQ(errno, -result);
		EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0);
	}
}

TEST_P(StatOps, IncompleteMaskWarnsAtLevelOneAndConvertsAnyway)
{
	CaseScope scope({}, "12:1");
	const auto before = velto::debug_counters();
	stat_ex st;
	ASSERT_EQ(run_with_mask(0x7ff, &st), 0);
	EXPECT_TRUE(same_time(st.st_ex_btime, sample_statx().stx_btime));
	EXPECT_EQ(st.st_ex_ino, sample_statx().stx_ino);

	const auto records = scope.capture().records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].level, 1);
	EXPECT_EQ(records[0].cls, DBGC_VFS);
	EXPECT_EQ(records[0].function, "init_stat_ex_from_ceph_statx");
	EXPECT_EQ(velto::debug_counters().fname_dbg, before.fname_dbg)
	    << "no trace argument is formatted at level 1";
}

TEST_P(StatOps, WritesNothingBelowLevelOne)
{
	CaseScope scope({}, "12:0");
	const auto before = velto::debug_counters();
	stat_ex st;
	ASSERT_EQ(run_with_mask(0, &st), 0);
	const auto after = velto::debug_counters();
	EXPECT_EQ(after.headers, before.headers);
	EXPECT_EQ(after.fname_dbg, before.fname_dbg);
}

INSTANTIATE_TEST_SUITE_P(Slots, StatOps, ::testing::ValuesIn(stat_ops),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(StatTest, StreamNameIsRefusedBeforeAnyCall)
{
	for (bool follow : {true, false}) {
		CaseScope scope({}, "12:10");
		smb_filename *f = fname("file", ":stream:$DATA");
		EXPECT_EQ(follow ? fns().stat_fn(handle(), f) : fns().lstat_fn(handle(), f), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_TRUE(calls().empty());
		EXPECT_EQ(scope.capture().records().size(), 1u) << "only the entry trace";
	}
}

} // namespace
