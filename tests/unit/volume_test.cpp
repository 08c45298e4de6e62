// Volume queries and refused volume operations against the recording
// double.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "unit_fixture.h"

namespace {

using cephfs_double::Args;
using cephfs_double::calls;
using cephfs_double::fake_mount;
using velto::DebugCapture;
using velto::ScopedDebugLevels;

class VolumeTest : public velto::test::ModuleTest {
protected:
	// Makes the double's ceph_statfs answer with these figures.
	void answer_with(const struct statvfs &figures)
	{
		cephfs_double::overrides().ceph_statfs = [figures](ceph_mount_info *, const char *,
								   struct statvfs *out) {
			*out = figures;
			return 0;
		};
	}

	static struct statvfs sample_figures()
	{
		struct statvfs f = {};
		f.f_bsize = 0x100004000ull; // above 32 bits
		f.f_frsize = 0x200001000ull; // above 32 bits
		f.f_blocks = 1000000;
		f.f_bfree = 600000;
		f.f_bavail = 500000;
		f.f_files = 7000;
		f.f_ffree = 3000;
		f.f_favail = 2999;
		f.f_fsid = 0x123456789ull;
		f.f_namemax = 255;
		return f;
	}
};

TEST_F(VolumeTest, DiskFreeGivesTheUsersFreeBlocksInUnitsOfBsize)
{
	answer_with(sample_figures());
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	errno = EBADF;

	EXPECT_EQ(fns().disk_free_fn(handle(), fname("dir", ":s"), &bsize, &dfree, &dsize), 500000u);

	EXPECT_EQ(bsize, 0x100004000ull);
	EXPECT_EQ(dfree, 500000u) << "f_bavail, not f_bfree";
	EXPECT_EQ(dsize, 1000000u);
	EXPECT_EQ(errno, EBADF);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "ceph_statfs");
	ASSERT_EQ(calls()[0].args.size(), 3u);
	EXPECT_EQ(calls()[0].args[0], cephfs_double::Arg(fake_mount()));
	EXPECT_EQ(calls()[0].args[1], cephfs_double::Arg("dir"));
}

TEST_F(VolumeTest, DiskFreeFailureGivesAllOnesAndLeavesTheOutputs)
{
	cephfs_double::script("ceph_statfs", {-2});
	uint64_t bsize = 11, dfree = 22, dsize = 33;

	EXPECT_EQ(fns().disk_free_fn(handle(), fname("missing"), &bsize, &dfree, &dsize),
		  UINT64_MAX);

	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(bsize, 11u);
	EXPECT_EQ(dfree, 22u);
	EXPECT_EQ(dsize, 33u);
}

TEST_F(VolumeTest, StatvfsFillsTheHostsRecordAndKeepsItsCapabilities)
{
	answer_with(sample_figures());
	vfs_statvfs_struct st;
	memset(&st, 0x5a, sizeof(st));
	st.FsCapabilities = 0x77;
	errno = EBADF;

	EXPECT_EQ(fns().statvfs_fn(handle(), fname("dir"), &st), 0);

	EXPECT_EQ(st.OptimalTransferSize, 0x1000u) << "f_frsize cut to 32 bits";
	EXPECT_EQ(st.BlockSize, 0x4000u) << "f_bsize cut to 32 bits";
	EXPECT_EQ(st.TotalBlocks, 1000000u);
	EXPECT_EQ(st.BlocksAvail, 600000u);
	EXPECT_EQ(st.UserBlocksAvail, 500000u);
	EXPECT_EQ(st.TotalFileNodes, 7000u);
	EXPECT_EQ(st.FreeFileNodes, 3000u);
	EXPECT_EQ(st.FsIdentifier, 0x123456789ull);
	EXPECT_EQ(st.FsCapabilities, 0x77);
	EXPECT_EQ(errno, EBADF) << "success leaves an earlier errno";
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].args[1], cephfs_double::Arg("dir"));
}

TEST_F(VolumeTest, StatvfsFailureLeavesTheRecordAndLogsNothing)
{
	cephfs_double::script("ceph_statfs", {-13});
	ScopedDebugLevels levels("12:10");
	DebugCapture capture;
	vfs_statvfs_struct st;
	memset(&st, 0x5a, sizeof(st));
	const vfs_statvfs_struct before = st;
	errno = 0;

	EXPECT_EQ(fns().statvfs_fn(handle(), fname("dir"), &st), -1);

	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0);
	EXPECT_TRUE(capture.records().empty());
}

TEST_F(VolumeTest, NothingIsFormattedBelowTheTraceLevel)
{
	ScopedDebugLevels levels("12:9");
	const auto before = velto::debug_counters();
	uint64_t bsize, dfree, dsize;
	vfs_statvfs_struct st = {};
	fns().disk_free_fn(handle(), fname("d"), &bsize, &dfree, &dsize);
	cephfs_double::script("ceph_statfs", {-5});
	fns().disk_free_fn(handle(), fname("d"), &bsize, &dfree, &dsize);
	fns().statvfs_fn(handle(), fname("d"), &st);
	EXPECT_EQ(velto::debug_counters().headers, before.headers);
}

TEST_F(VolumeTest, CapabilitiesAreCaseSensitiveAndCasePreservingWithFineTimes)
{
	enum timestamp_set_resolution res = TIMESTAMP_SET_SECONDS;
	ScopedDebugLevels levels("12:10");
	DebugCapture capture;
	EXPECT_EQ(fns().fs_capabilities_fn(handle(), &res), 3u);
	EXPECT_EQ(res, TIMESTAMP_SET_NT_OR_BETTER);
	EXPECT_TRUE(calls().empty());
	EXPECT_TRUE(capture.records().empty());
}

// The refused operations: each fails with its errno, calls nothing,
// writes nothing.
struct Refusal {
	const char *name;
	std::function<int(const vfs_fn_pointers &, vfs_handle_struct *, TALLOC_CTX *)> run;
	int error;
};

void PrintTo(const Refusal &r, std::ostream *os)
{
	*os << r.name;
}

SMB_DISK_QUOTA quota_sample()
{
	SMB_DISK_QUOTA qt = {};
	qt.hardlimit = 99;
	return qt;
}

char untouched_name[] = "untouched";

const Refusal refusals[] = {
    {"get_quota",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *ctx) {
	     SMB_DISK_QUOTA qt = quota_sample();
	     unid_t id = {};
	     int ret = fns.get_quota_fn(h, velto::test::make_fname(ctx, "d"), SMB_USER_QUOTA_TYPE,
					id, &qt);
	     EXPECT_EQ(qt.hardlimit, 99u);
	     return ret;
     },
     ENOSYS},
    {"set_quota",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *) {
	     SMB_DISK_QUOTA qt = quota_sample();
	     unid_t id = {};
	     return fns.set_quota_fn(h, SMB_GROUP_QUOTA_TYPE, id, &qt);
     },
     ENOSYS},
    {"chflags",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *ctx) {
	     return fns.chflags_fn(h, velto::test::make_fname(ctx, "f"), 0x2);
     },
     ENOSYS},
    {"get_real_filename",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *ctx) {
	     char *found = untouched_name;
	     int ret = fns.get_real_filename_fn(h, velto::test::make_fname(ctx, "dir"), "NAME", ctx,
						&found);
	     EXPECT_EQ(found, untouched_name);
	     return ret;
     },
     EOPNOTSUPP},
};

class Refusals : public VolumeTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, FailWithoutCallingOrLogging)
{
	ScopedDebugLevels levels("12:10");
	DebugCapture capture;
	errno = 0;
	EXPECT_EQ(GetParam().run(fns(), handle(), mem_), -1);
	EXPECT_EQ(errno, GetParam().error);
	EXPECT_TRUE(calls().empty());
	EXPECT_TRUE(capture.records().empty());
}

INSTANTIATE_TEST_SUITE_P(Slots, Refusals, ::testing::ValuesIn(refusals),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
