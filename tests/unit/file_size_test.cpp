// Setting the size of a file, with and without the share's strict
// allocation, and allocating ranges, against the recording double.  The
// strict path refreshes the file's stat record through the host, which
// reaches the module's fstat and so the double's ceph_fstatx.

#include "unit_fixture.h"

namespace {

using namespace velto::test;

constexpr int kFd = 31;

class SizeTest : public ModuleTest {
protected:
	// The file that ceph_fstatx describes.
	void file_is(mode_t mode, std::uint64_t size)
	{
		cephfs_double::overrides().ceph_fstatx = [mode, size](ceph_mount_info *, int,
								      struct ceph_statx *stx,
								      unsigned, unsigned) {
			stx->stx_mask = 0xfff;
			stx->stx_mode = static_cast<uint16_t>(mode);
			stx->stx_size = size;
			return 0;
		};
	}
	int ftruncate(files_struct *f, off_t len) { return fns().ftruncate_fn(handle(), f, len); }
	std::vector<Call> size_calls() const
	{
		std::vector<Call> out;
		for (const Call &c : calls()) {
			if (c.name != "ceph_fstatx") {
				out.push_back(c);
			}
		}
		return out;
	}
};

class StrictSizeTest : public SizeTest {
protected:
	std::string share_lines() const override { return "strict allocate = yes"; }
};

// The size goes to ceph_ftruncate, which refuses descriptors not open for
// writing.  A modification time that is not the time of the change (what
// libcephfs's own growth leaves in the client's inode) is set again, to the
// time of the change; one that is, costs no second call.
TEST_F(SizeTest, WithoutStrictAllocationBothDirectionsTruncateWithTheTimeOfTheChange)
{
	const auto ns = [](const struct timespec &t) {
		return t.tv_sec * 1000000000LL + t.tv_nsec;
	};
	struct timespec given = {};
	for (bool time_left_wrong : {true, false}) {
		for (off_t len : {off_t{0}, off_t{4096}, off_t{1} << 40}) {
			SCOPED_TRACE(std::to_string(len) +
				     (time_left_wrong ? ", time 0" : ", time right"));
			CaseScope scope;
			cephfs_double::overrides().ceph_fstatx =
			    [time_left_wrong](ceph_mount_info *, int, struct ceph_statx *stx,
					      unsigned, unsigned) {
				    *stx = {};
				    if (!time_left_wrong) {
					    clock_gettime(CLOCK_REALTIME, &stx->stx_mtime);
				    }
				    return 0;
			    };
			cephfs_double::overrides().ceph_fsetattrx =
			    [&given](ceph_mount_info *, int, struct ceph_statx *stx, int) {
				    given = stx->stx_mtime;
				    return 0;
			    };
			files_struct *f = fsp("file", kFd);
			struct timespec before, after;
			clock_gettime(CLOCK_REALTIME, &before);
			EXPECT_EQ(ftruncate(f, len), 0);
			EXPECT_EQ(errno, 0);
			clock_gettime(CLOCK_REALTIME, &after);
			StringList expected{"ceph_ftruncate", "ceph_fstatx"};
			if (time_left_wrong) {
				expected.push_back("ceph_fsetattrx");
			}
			ASSERT_EQ(names(), expected);
			EXPECT_EQ(calls()[0].args, (Args{fake_mount(), kFd, std::int64_t{len}}));
			EXPECT_EQ(calls()[1].args[3],
				  cephfs_double::Arg(unsigned{CEPH_STATX_MTIME}));
			EXPECT_EQ(calls()[1].args[4],
				  cephfs_double::Arg(static_cast<unsigned>(AT_STATX_DONT_SYNC)))
			    << "the client's own inode, no MDS request";
			if (time_left_wrong) {
				EXPECT_EQ(calls()[2].args[1], cephfs_double::Arg(kFd));
				EXPECT_EQ(calls()[2].args[3],
					  cephfs_double::Arg(CEPH_SETATTR_MTIME));
				EXPECT_GE(ns(given), ns(before));
				EXPECT_LE(ns(given), ns(after));
			}
		}
	}
	// A refused size sets no time; a refused time is the call's failure.
	CaseScope scope({{"ceph_ftruncate", {-EBADF}}});
	EXPECT_EQ(ftruncate(fsp("file", kFd), 1), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(names(), StringList{"ceph_ftruncate"});
	cephfs_double::script("ceph_fsetattrx", {-EIO});
	EXPECT_EQ(ftruncate(fsp("file", kFd), 1), -1);
	EXPECT_EQ(errno, EIO);
}

struct StrictCase {
	const char *what;
	mode_t mode;
	std::uint64_t size;
	off_t len;
	std::vector<std::int64_t> script; // for the one size call, if any
	std::vector<Call> size_calls;
	int result;
	int error; // -1: errno left as it was
};

TEST_F(StrictSizeTest, GrowAllocatesShrinkTruncatesAndNoChangeIsLeftAlone)
{
	const mode_t reg = S_IFREG | 0644;
	const StrictCase cases[] = {
	    {"grow allocates exactly the added range",
	     reg,
	     4096,
	     1 << 20,
	     {},
	     {{"ceph_fallocate",
	       Args{fake_mount(), kFd, 0, std::int64_t{4096}, std::int64_t{(1 << 20) - 4096}}}},
	     0,
	     0},
	    {"grow from empty",
	     reg,
	     0,
	     10,
	     {},
	     {{"ceph_fallocate", Args{fake_mount(), kFd, 0, std::int64_t{0}, std::int64_t{10}}}},
	     0,
	     0},
	    {"failed allocation",
	     reg,
	     4096,
	     8192,
	     {-ENOSPC},
	     {{"ceph_fallocate",
	       Args{fake_mount(), kFd, 0, std::int64_t{4096}, std::int64_t{4096}}}},
	     -1,
	     ENOSPC},
	    {"shrink truncates",
	     reg,
	     1 << 20,
	     4096,
	     {},
	     {{"ceph_ftruncate", Args{fake_mount(), kFd, std::int64_t{4096}}}},
	     0,
	     0},
	    {"shrink to zero",
	     reg,
	     5,
	     0,
	     {},
	     {{"ceph_ftruncate", Args{fake_mount(), kFd, std::int64_t{0}}}},
	     0,
	     0},
	    {"failed truncation",
	     reg,
	     8192,
	     4096,
	     {-EROFS},
	     {{"ceph_ftruncate", Args{fake_mount(), kFd, std::int64_t{4096}}}},
	     -1,
	     EROFS},
	    {"same size", reg, 4096, 4096, {}, {}, 0, -1},
	    {"FIFO, growing", S_IFIFO | 0600, 0, 4096, {}, {}, 0, -1},
	    {"FIFO, shrinking", S_IFIFO | 0600, 100, 0, {}, {}, 0, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		CaseScope scope({}, "12:10");
		file_is(c.mode, c.size);
		if (!c.script.empty()) {
			cephfs_double::script(c.size_calls[0].name, c.script);
		}
		files_struct *f = fsp("file", kFd);
		EXPECT_EQ(ftruncate(f, c.len), c.result);
		EXPECT_EQ(errno, c.error == -1 ? kErrnoSentinel : c.error);
		EXPECT_EQ(cephfs_double::calls_named("ceph_fstatx").size(), 1u);
		EXPECT_EQ(size_calls(), c.size_calls);
		EXPECT_EQ(f->fsp_name->st.st_ex_size, static_cast<off_t>(c.size))
		    << "the file record's stat was refreshed";

		int own_lines = 0;
		for (const auto &r : scope.capture().records()) {
			if (r.function == "cephwrap_ftruncate") {
				own_lines++;
			} else {
				EXPECT_NE(r.function, "strict_allocate_ftruncate") << r.text;
			}
		}
		EXPECT_EQ(own_lines, 1);
	}
}

TEST_F(StrictSizeTest, FailedStatEndsWithItsErrno)
{
	CaseScope scope({{"ceph_fstatx", {-EACCES}}});
	EXPECT_EQ(ftruncate(fsp("file", kFd), 4096), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(names(), StringList{"ceph_fstatx"});
}

// The option is the share's: a file record without a connection asks for
// share -1, which here has no strict allocation.
TEST_F(StrictSizeTest, RecordWithoutConnectionAsksShareMinusOne)
{
	file_is(S_IFREG | 0644, 4096);
	files_struct *f = fsp("file", kFd);
	f->conn = nullptr;
	EXPECT_EQ(ftruncate(f, 1 << 20), 0);
	EXPECT_EQ(names().front(), "ceph_ftruncate");
	EXPECT_FALSE(lp_strict_allocate(-1));
	EXPECT_TRUE(lp_strict_allocate(conn()->params->service));
}

TEST_F(SizeTest, FallocatePassesAnyModeUnchangedAndMapsTheResult)
{
	struct {
		uint32_t mode;
		std::int64_t ceph;
		int result;
		int error;
	} const cases[] = {
	    {0, 0, 0, 0},
	    {1, 0, 0, 0},                        // keep size
	    {3, -EOPNOTSUPP, -1, EOPNOTSUPP},    // punch hole, keep size
	    {0x40, -EOPNOTSUPP, -1, EOPNOTSUPP}, // not a mode libcephfs knows
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		CaseScope scope({{"ceph_fallocate", {c.ceph}}});
		files_struct *f = fsp("file", kFd);
		EXPECT_EQ(fns().fallocate_fn(handle(), f, c.mode, 1LL << 33, 4096), c.result);
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(calls(),
			  (std::vector<Call>{{"ceph_fallocate",
					      Args{fake_mount(), kFd, static_cast<int>(c.mode),
						   std::int64_t{1LL << 33}, std::int64_t{4096}}}}));
	}
}

} // namespace
