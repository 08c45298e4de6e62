// Times, modes and owners against the recording double: the attribute
// mask of ntimes, the arguments of each call and the result rule.
#include <ostream>
#include <string>

#include "unit_fixture.h"

namespace {

using namespace velto::test;

const timespec zero_time = {0, 0};

class AttrsTest : public ModuleTest {
protected:
	// Keeps what ceph_setattrx is given in given_.
	void keep_setattrx_argument()
	{
		// The call is still recorded when overridden, so a test can check both its arguments and
		// the structure. The structure is copied during the call, so no pointer of the module's is
		// kept.
		cephfs_double::overrides().ceph_setattrx =
		    [this](ceph_mount_info *, const char *, struct ceph_statx *stx, int, int) {
			    given_ = *stx;
			    return 0;
		    };
	}

	// Overwritten as a whole by each call, so a zero time found here after one was put there by
	// the module.
	struct ceph_statx given_ = {};
};

// Which times of smb_file_time are given (the others are omitted).
struct TimesCase {
	const char *name;
	bool atime, mtime, ctime, create_time;
	int mask; // 0: no call at all
};

void PrintTo(const TimesCase &c, std::ostream *os)
{
	*os << c.name;
}

// The rows with a single time give the bits: 0x10 for atime, 0x8 for mtime and 0x200 for
// create_time. The other masks combine them, so "all" is 0x10 | 0x8 | 0x200 = 0x218. ctime adds no
// bit, which is why "only_ctime" expects no call, just like "none".
const TimesCase times_cases[] = {
    {"none", false, false, false, false, 0},
    {"only_ctime", false, false, true, false, 0},
    {"only_atime", true, false, false, false, 0x10},
    {"only_mtime", false, true, false, false, 0x8},
    {"only_create_time", false, false, false, true, 0x200},
    {"atime_mtime", true, true, false, false, 0x18},
    {"atime_mtime_ctime", true, true, true, false, 0x18},
    {"mtime_create_time", false, true, false, true, 0x208},
    {"atime_create_time_ctime", true, false, true, true, 0x210},
    {"all", true, true, true, true, 0x218},
};

class NtimesCases : public AttrsTest, public ::testing::WithParamInterface<TimesCase> {};

TEST_P(NtimesCases, SetsExactlyTheGivenTimesInOneCall)
{
	const TimesCase &c = GetParam();
	const timespec omit = make_omit_timespec();
	smb_file_time ft = {};
	// Each time has its own seconds and nanoseconds, so a value stored in the wrong member, or
	// with its nanoseconds lost, fails the comparison.
	ft.atime = c.atime ? timespec{1000, 1} : omit;
	ft.mtime = c.mtime ? timespec{2000, 2} : omit;
	ft.ctime = c.ctime ? timespec{3000, 3} : omit;
	ft.create_time = c.create_time ? timespec{4000, 4} : omit;
	// Level 10 turns the module's trace lines on; without it, finding no records below would prove
	// nothing.
	CaseScope scope({}, "12:10");
	keep_setattrx_argument();

	EXPECT_EQ(fns().ntimes_fn(handle(), fname("dir/file"), &ft), 0);

	if (c.mask == 0) {
		EXPECT_TRUE(calls().empty());
		EXPECT_TRUE(scope.capture().records().empty()) << "no trace line";
		EXPECT_EQ(errno, kErrnoSentinel) << "nothing to set leaves errno alone";
		return;
	}
	// A call that succeeds replaces the sentinel with 0, unlike the case above where nothing was
	// called.
	EXPECT_EQ(errno, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "ceph_setattrx");
	ASSERT_EQ(calls()[0].args.size(), 5u);
	EXPECT_EQ(calls()[0].args[0], cephfs_double::Arg(fake_mount()));
	EXPECT_EQ(calls()[0].args[1], cephfs_double::Arg("dir/file"));
	// Argument 2, the structure's address, is not compared; its contents are checked through
	// given_ below.
	EXPECT_EQ(calls()[0].args[3], cephfs_double::Arg(c.mask));
	EXPECT_EQ(calls()[0].args[4], cephfs_double::Arg(0));
	// Members not named by the mask stay cleared; ctime is never written.
	EXPECT_TRUE(same_time(given_.stx_atime, c.atime ? ft.atime : zero_time));
	EXPECT_TRUE(same_time(given_.stx_mtime, c.mtime ? ft.mtime : zero_time));
	EXPECT_TRUE(same_time(given_.stx_btime, c.create_time ? ft.create_time : zero_time));
	EXPECT_TRUE(same_time(given_.stx_ctime, zero_time));
}

INSTANTIATE_TEST_SUITE_P(Times, NtimesCases, ::testing::ValuesIn(times_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// One of the four mode and owner operations, with the call it must make.
struct AttrOp {
	const char *name;
	// Takes both a name and an open record so that all the operations fit one signature; each uses
	// just one of them.
	int (*run)(const vfs_fn_pointers &fns, vfs_handle_struct *h, const smb_filename *f,
		   files_struct *fsp);
	Call expected; // the mount filled in by the test
};

void PrintTo(const AttrOp &op, std::ostream *os)
{
	*os << op.name;
}

const AttrOp attr_ops[] = {
    {"chmod",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, const smb_filename *f, files_struct *) {
	     return fns.chmod_fn(h, f, 0755);
     },
     {"ceph_chmod", {"dir/file", 0755u}}},
    {"fchmod",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, const smb_filename *, files_struct *fsp) {
	     // 04640 has the set-user-ID bit above the permission bits, so a mode cut down to 0777
	     // would arrive as 0640 and fail.
	     return fns.fchmod_fn(h, fsp, 04640);
     },
     {"ceph_fchmod", {42, 04640u}}},
    {"fchown",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, const smb_filename *, files_struct *fsp) {
	     // An id of -1 asks chown to leave that owner as it is, so it must reach libcephfs as
	     // given. Here the user is left alone, and in the lchown row the group.
	     return fns.fchown_fn(h, fsp, static_cast<uid_t>(-1), 3000);
     },
     {"ceph_fchown", {42, -1, 3000}}},
    {"lchown",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, const smb_filename *f, files_struct *) {
	     return fns.lchown_fn(h, f, 1000, static_cast<gid_t>(-1));
     },
     {"ceph_lchown", {"dir/file", 1000, -1}}},
};

class AttrOps : public AttrsTest, public ::testing::WithParamInterface<AttrOp> {
protected:
	int run_op()
	{
		// The descriptor 42 is the one that the expected calls of fchmod and fchown name.
		return GetParam().run(fns(), handle(), fname("dir/file"), fsp("dir/file", 42));
	}
};

TEST_P(AttrOps, PassesArgumentsUnchanged)
{
	ASSERT_EQ(run_op(), 0);
	Args expected = GetParam().expected.args;
	// The mount is the first argument of each of these calls; the table leaves it out, so it is
	// put in front here.
	expected.insert(expected.begin(), fake_mount());
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0], (Call{GetParam().expected.name, expected}));
}

TEST_P(AttrOps, FollowsTheResultRule)
{
	const std::string call(GetParam().expected.name);
	// Starts from a nonzero errno, since a success that merely left errno alone would otherwise
	// pass.
	errno = EBADF;
	EXPECT_EQ(run_op(), 0);
	EXPECT_EQ(errno, 0) << "success clears an earlier errno";
	// libcephfs returns a negated errno. The result -1 must therefore give errno 1 and -2 errno 2,
	// while the slot itself returns -1 for both.
	for (std::int64_t result : {-1, -2}) {
		// A new scope each round forgets the previous script and puts the sentinel back, so an
		// errno left from the round before cannot pass.
		CaseScope scope({{call, {result}}});
		EXPECT_EQ(run_op(), -1);
		EXPECT_EQ(errno, -result);
	}
}

INSTANTIATE_TEST_SUITE_P(Slots, AttrOps, ::testing::ValuesIn(attr_ops),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(AttrsTest, NtimesFailureSetsErrno)
{
	CaseScope scope({{"ceph_setattrx", {-1}}});
	// One time has to be given: with all four omitted ntimes makes no call, and the scripted
	// failure would never be met.
	smb_file_time ft = {make_omit_timespec(),
			    {5, 0},
			    make_omit_timespec(),
			    make_omit_timespec()};
	EXPECT_EQ(fns().ntimes_fn(handle(), fname("file"), &ft), -1);
	EXPECT_EQ(errno, EPERM);
}

TEST_F(AttrsTest, NothingIsFormattedBelowTheTraceLevel)
{
	// One level below the trace lines, so they are switched off.
	CaseScope scope({}, "12:9");
	// The counters run on through the process, so only the difference across the three operations
	// counts.
	const auto before = velto::debug_counters();
	// All four times are given, so ntimes goes as far as its libcephfs call instead of stopping
	// early.
	smb_file_time ft = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
	EXPECT_EQ(fns().ntimes_fn(handle(), fname("file"), &ft), 0);
	EXPECT_EQ(fns().chmod_fn(handle(), fname("file"), 0600), 0);
	EXPECT_EQ(fns().lchown_fn(handle(), fname("file"), 1, 1), 0);
	const auto after = velto::debug_counters();
	// Counters show more than an empty capture would: a message that was started, or a name
	// formatted for it, and then dropped would still be counted.
	EXPECT_EQ(after.headers, before.headers);
	EXPECT_EQ(after.fname_dbg, before.fname_dbg);
}

} // namespace
