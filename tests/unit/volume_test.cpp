// Volume queries and refused volume operations against the recording
// double.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "unit_fixture.h"

namespace {

using namespace velto::test;

// The calls for "dir" under no quota: the figures, then the quota attribute
// of /dir and of / (the working directory).
const std::vector<std::string> no_quota_lookup = {"ceph_statfs", "ceph_getcwd", "ceph_getxattr",
						  "ceph_getxattr"};

// Shared by the plain tests and, through derived fixtures, by the parameterized ones below.
class VolumeTest : public ModuleTest {
protected:
	// Makes the double's ceph_statfs answer with these figures.
	void answer_with(const struct statvfs &figures)
	{
		// The lambda holds its own copy of the figures, because callers pass the temporary from
		// sample_figures(), which is gone by the time the module calls ceph_statfs.
		cephfs_double::overrides().ceph_statfs = [figures](ceph_mount_info *, const char *,
								   struct statvfs *out) {
			*out = figures;
			return 0;
		};
	}

	static struct statvfs sample_figures()
	{
		// Neighbouring counts differ on purpose: f_bfree and f_bavail are 600000 and 500000,
		// f_ffree and f_favail are 3000 and 2999. A mix-up of two fields therefore changes an
		// expected number. Fields not set here stay zero.
		struct statvfs f = {};
		f.f_bsize = 0x100004000ull;  // above 32 bits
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
	// A marker that the successful call must leave in place; it is checked after the outputs.
	errno = EBADF;

	// The function returns the same count it stores in dfree. Counts are passed on as they came,
	// without scaling by f_frsize.
	EXPECT_EQ(fns().disk_free_fn(handle(), fname("dir", ":s"), &bsize, &dfree, &dsize),
		  500000u);

	EXPECT_EQ(bsize, 0x100004000ull);
	EXPECT_EQ(dfree, 500000u) << "f_bavail, not f_bfree";
	EXPECT_EQ(dsize, 1000000u);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(cephfs_double::names(), no_quota_lookup);
	EXPECT_EQ(calls()[0].name, "ceph_statfs");
	// An assertion, not an expectation, because the lines below index into args. The third
	// argument, the output record, is not compared.
	ASSERT_EQ(calls()[0].args.size(), 3u);
	EXPECT_EQ(calls()[0].args[0], cephfs_double::Arg(fake_mount()));
	EXPECT_EQ(calls()[0].args[1], cephfs_double::Arg("dir"));
}

TEST_F(VolumeTest, DiskFreeFailureGivesAllOnesAndLeavesTheOutputs)
{
	// A negative libcephfs result carries the error number: -2 has to come out as errno ENOENT.
	cephfs_double::script("ceph_statfs", {-2});
	// Three different nonzero values, so a stray write or a swap of outputs on the failure path
	// shows.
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
	// The fill pattern makes a field that the call forgets to set differ from the expected
	// figures, which zeroed memory could hide.
	memset(&st, 0x5a, sizeof(st));
	// Preset because statvfs_fn must not clear the record as a whole: this field belongs to the
	// caller and has to come back as 0x77.
	st.FsCapabilities = 0x77;
	errno = EBADF;

	EXPECT_EQ(fns().statvfs_fn(handle(), fname("dir"), &st), 0);

	// The transfer size comes from f_frsize and the block size from f_bsize. Only the low 32 bits
	// survive: 0x200001000 becomes 0x1000 and 0x100004000 becomes 0x4000.
	EXPECT_EQ(st.OptimalTransferSize, 0x1000u) << "f_frsize cut to 32 bits";
	EXPECT_EQ(st.BlockSize, 0x4000u) << "f_bsize cut to 32 bits";
	EXPECT_EQ(st.TotalBlocks, 1000000u);
	// BlocksAvail takes f_bfree, while UserBlocksAvail takes the smaller f_bavail.
	EXPECT_EQ(st.BlocksAvail, 600000u);
	EXPECT_EQ(st.UserBlocksAvail, 500000u);
	EXPECT_EQ(st.TotalFileNodes, 7000u);
	EXPECT_EQ(st.FreeFileNodes, 3000u);
	EXPECT_EQ(st.FsIdentifier, 0x123456789ull);
	EXPECT_EQ(st.FsCapabilities, 0x77);
	EXPECT_EQ(errno, EBADF) << "success leaves an earlier errno";
	EXPECT_EQ(cephfs_double::names(), no_quota_lookup);
	EXPECT_EQ(calls()[0].args[1], cephfs_double::Arg("dir"));
}

TEST_F(VolumeTest, StatvfsFailureLeavesTheRecordAndLogsNothing)
{
	CaseScope scope({{"ceph_statfs", {-13}}}, "12:10");
	vfs_statvfs_struct st;
	memset(&st, 0x5a, sizeof(st));
	// The filled record is saved whole so that memcmp notices a write to fields not named in this
	// test.
	const vfs_statvfs_struct before = st;

	EXPECT_EQ(fns().statvfs_fn(handle(), fname("dir"), &st), -1);

	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0);
	EXPECT_TRUE(scope.capture().records().empty());
}

TEST_F(VolumeTest, NothingIsFormattedBelowTheTraceLevel)
{
	ScopedDebugLevels levels("12:9");
	// Compared with a snapshot instead of zero, so headers counted earlier do not matter.
	const auto before = velto::debug_counters();
	uint64_t bsize, dfree, dsize;
	vfs_statvfs_struct st = {};
	fns().disk_free_fn(handle(), fname("d"), &bsize, &dfree, &dsize);
	// The first call ran unscripted; this answer sends the second one down the failure path, so
	// both paths are covered.
	cephfs_double::script("ceph_statfs", {-5});
	fns().disk_free_fn(handle(), fname("d"), &bsize, &dfree, &dsize);
	fns().statvfs_fn(handle(), fname("d"), &st);
	EXPECT_EQ(velto::debug_counters().headers, before.headers);
}

TEST_F(VolumeTest, CapabilitiesAreCaseSensitiveAndCasePreservingWithFineTimes)
{
	// Starts at a value other than the expected one, which proves that the call writes it.
	enum timestamp_set_resolution res = TIMESTAMP_SET_SECONDS;
	CaseScope scope({}, "12:10");
	// 3 is the case-sensitive-search bit, 1, together with the case-preserved-names bit, 2.
	EXPECT_EQ(fns().fs_capabilities_fn(handle(), &res), 3u);
	EXPECT_EQ(res, TIMESTAMP_SET_NT_OR_BETTER);
	EXPECT_TRUE(calls().empty());
	EXPECT_TRUE(scope.capture().records().empty());
}

// The refused operations: each fails with its errno, calls nothing,
// writes nothing.
struct Refusal {
	const char *name;
	// Makes the call and returns its result. An entry with an output argument also checks inside
	// that the output is unchanged, since the variable is local to it.
	std::function<int(const vfs_fn_pointers &, vfs_handle_struct *, TALLOC_CTX *)> run;
	int error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refusal.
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

// Its address is the marker: get_real_filename must leave the caller's pointer aimed here.
char untouched_name[] = "untouched";

const Refusal refusals[] = {
    {"get_quota",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *ctx) {
	     SMB_DISK_QUOTA qt = quota_sample();
	     unid_t id = {};
	     int ret = fns.get_quota_fn(h, make_fname(ctx, "d"), SMB_USER_QUOTA_TYPE, id, &qt);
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
	     return fns.chflags_fn(h, make_fname(ctx, "f"), 0x2);
     },
     ENOSYS},
    {"get_real_filename",
     [](const vfs_fn_pointers &fns, vfs_handle_struct *h, TALLOC_CTX *ctx) {
	     char *found = untouched_name;
	     int ret = fns.get_real_filename_fn(h, make_fname(ctx, "dir"), "NAME", ctx, &found);
	     EXPECT_EQ(found, untouched_name);
	     return ret;
     },
     EOPNOTSUPP},
};

// TEST_P needs a fixture that carries the parameter; deriving from VolumeTest keeps the helpers in
// reach.
class Refusals : public VolumeTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, FailWithoutCallingOrLogging)
{
	CaseScope scope({}, "12:10");
	EXPECT_EQ(GetParam().run(fns(), handle(), mem_), -1);
	EXPECT_EQ(errno, GetParam().error);
	EXPECT_TRUE(calls().empty());
	EXPECT_TRUE(scope.capture().records().empty());
}

// The generator turns the entry's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Slots, Refusals, ::testing::ValuesIn(refusals),
			 [](const auto &info) { return std::string(info.param.name); });

// Under a CephFS quota the size is the quota and the free blocks are the
// quota less the bytes of the quota root's tree, in units of f_bsize; the
// nearest directory with a quota at or above the path counts.
struct QuotaCase {
	const char *name;
	const char *cwd;
	const char *path;
	std::map<std::string, std::string> attrs; // "path name" -> value
	uint64_t blocks, bavail;
	std::vector<std::string> looked_at;
	// Under a quota both free counts are the same, so those cases omit this. It must stay declared
	// after bavail, which its default reads.
	uint64_t bfree = bavail; // f_bfree where no quota applies
};

void PrintTo(const QuotaCase &c, std::ostream *os)
{
	*os << c.name;
}

class QuotaTest : public VolumeTest, public ::testing::WithParamInterface<QuotaCase> {};

TEST_P(QuotaTest, FreeSpaceFollowsTheNearestQuota)
{
	const QuotaCase &c = GetParam();
	struct statvfs f = sample_figures();
	// A small block size keeps the quota arithmetic in whole blocks: 104857600 bytes are 25600
	// blocks.
	f.f_bsize = 4096;
	answer_with(f);
	std::string cwd = c.cwd;
	// The returned pointer refers to the lambda's own copy of the string, which lives as long as
	// the override does.
	cephfs_double::overrides().ceph_getcwd = [cwd](ceph_mount_info *) { return cwd.c_str(); };
	std::vector<std::string> looked_at;
	// looked_at is captured by reference, so this override must not be called once the test body
	// has ended.
	cephfs_double::overrides().ceph_getxattr =
	    [&c, &looked_at](ceph_mount_info *, const char *path, const char *name, void *value,
			     size_t size) {
		    looked_at.push_back(std::string(path) + " " + name);
		    auto a = c.attrs.find(std::string(path) + " " + name);
		    if (a == c.attrs.end()) {
			    return -ENODATA;
		    }
		    // Like a real xattr read, this adds no terminating NUL; the reader has to take the
		    // length from the result.
		    memcpy(value, a->second.data(), std::min(size, a->second.size()));
		    return static_cast<int>(a->second.size());
	    };

	uint64_t bsize = 0, dfree = 0, dsize = 0;
	errno = EBADF;
	EXPECT_EQ(fns().disk_free_fn(handle(), fname(c.path), &bsize, &dfree, &dsize), c.bavail);
	EXPECT_EQ(bsize, 4096u);
	EXPECT_EQ(dsize, c.blocks);
	EXPECT_EQ(errno, EBADF);
	// Checked before the statvfs call below, whose own lookups are appended to the same list.
	EXPECT_EQ(looked_at, c.looked_at);

	vfs_statvfs_struct st = {};
	EXPECT_EQ(fns().statvfs_fn(handle(), fname(c.path), &st), 0);
	EXPECT_EQ(st.TotalBlocks, c.blocks);
	EXPECT_EQ(st.BlocksAvail, c.bfree);
	EXPECT_EQ(st.UserBlocksAvail, c.bavail);
	EXPECT_EQ(st.TotalFileNodes, 7000u) << "file counts stay the file system's";
}

// In on_the_path, 4096000 used bytes are 1000 blocks, leaving 24600 of 25600. In
// used_beyond_the_quota, 20 used blocks against 10 give 0 free instead of wrapping around. The
// relative path resolves to /q/sub/y before the walk upwards begins, and a quota of "0" sends the
// walk on to the parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotaTest,
    ::testing::Values(
	QuotaCase{"none",
		  "/",
		  "/a/b",
		  {},
		  1000000,
		  500000,
		  {"/a/b ceph.quota.max_bytes", "/a ceph.quota.max_bytes",
		   "/ ceph.quota.max_bytes"},
		  600000},
	QuotaCase{"on_the_path",
		  "/",
		  "/q",
		  {{"/q ceph.quota.max_bytes", "104857600"}, {"/q ceph.dir.rbytes", "4096000"}},
		  25600,
		  25600 - 1000,
		  {"/q ceph.quota.max_bytes", "/q ceph.dir.rbytes"}},
	QuotaCase{"on_an_ancestor_of_a_relative_path",
		  "/q/sub",
		  "x/../y/.",
		  {{"/q ceph.quota.max_bytes", "104857600"}, {"/q ceph.dir.rbytes", "0"}},
		  25600,
		  25600,
		  {"/q/sub/y ceph.quota.max_bytes", "/q/sub ceph.quota.max_bytes",
		   "/q ceph.quota.max_bytes", "/q ceph.dir.rbytes"}},
	QuotaCase{"used_beyond_the_quota",
		  "/",
		  "/q",
		  {{"/q ceph.quota.max_bytes", "40960"}, {"/q ceph.dir.rbytes", "81920"}},
		  10,
		  0,
		  {"/q ceph.quota.max_bytes", "/q ceph.dir.rbytes"}},
	QuotaCase{"zero_means_no_quota",
		  "/",
		  "/q",
		  {{"/q ceph.quota.max_bytes", "0"}},
		  1000000,
		  500000,
		  {"/q ceph.quota.max_bytes", "/ ceph.quota.max_bytes"},
		  600000}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
