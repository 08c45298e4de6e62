// The working directory and path resolution against the recording double.
#include <ostream>
#include <string>

#include "unit_fixture.h"

namespace {

using namespace velto::test;

// Fixture for the directory tests. A test calls the module's slots through fns() and reads from
// calls() what reached the libcephfs double.
class PathsTest : public ModuleTest {
protected:
	// Sets the host's record of the connection's current directory.
	void set_host_cwd(const char *path)
	{
		// The host keeps its current directory as the name of cwd_fsp. The new text is a talloc
		// child of that name, so it lives as long as the name does.
		smb_filename *name = conn()->cwd_fsp->fsp_name;
		name->base_name = talloc_strdup(name, path);
	}
};

TEST_F(PathsTest, ChdirPassesThePathAndFollowsTheResultRule)
{
	// A stale errno makes it visible that success sets it to 0.
	errno = EBADF;
	EXPECT_EQ(fns().chdir_fn(handle(), fname("sub/dir", ":ignored")), 0);
	EXPECT_EQ(errno, 0);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].name, "ceph_chdir");
	// The stream part of the name, ":ignored", is not passed on.
	EXPECT_EQ(calls()[0].args, (Args{fake_mount(), "sub/dir"}));

	// libcephfs returns errors as negative errno values: -2 becomes a result of -1 with errno
	// ENOENT.
	cephfs_double::script("ceph_chdir", {-2});
	EXPECT_EQ(fns().chdir_fn(handle(), fname("missing")), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathsTest, GetwdCopiesTheMountsDirectoryIntoANewRecordOfTheCaller)
{
	// Static storage lets the lambda name cwd without capturing it.
	static char cwd[] = "/some/dir";
	cephfs_double::overrides().ceph_getcwd = [](ceph_mount_info *) { return cwd; };
	errno = EBADF;

	smb_filename *result = fns().getwd_fn(handle(), mem_);

	ASSERT_NE(result, nullptr);
	EXPECT_STREQ(result->base_name, "/some/dir");
	EXPECT_NE(result->base_name, cwd) << "the text is copied";
	EXPECT_EQ(result->stream_name, nullptr);
	EXPECT_EQ(talloc_parent(result), mem_);
	// Unlike chdir, a successful getwd leaves errno as it was.
	EXPECT_EQ(errno, EBADF);
	ASSERT_EQ(calls().size(), 1u);
	EXPECT_EQ(calls()[0].args, (Args{fake_mount()}));
}

struct RealpathCase {
	const char *path;
	const char *result;
};

void PrintTo(const RealpathCase &c, std::ostream *os)
{
	*os << '"' << c.path << "\" -> \"" << c.result << '"';
}

// With the host's current directory /srv/share/dir.
const RealpathCase realpath_cases[] = {
    {"/data/x", "/data/x"},
    {"/", "/"},
    {"", "/srv/share/dir/"},
    {"a", "/srv/share/dir/a"},
    {".", "/srv/share/dir/."},
    {"./", "/srv/share/dir"},
    {"./a/b", "/srv/share/dir/a/b"},
    {".hidden", "/srv/share/dir/.hidden"},
    {"../x", "/srv/share/dir/../x"},
    {".//x", "/srv/share/dir//x"},
    {"a/./b/../c", "/srv/share/dir/a/./b/../c"},
};

class RealpathCases : public PathsTest, public ::testing::WithParamInterface<RealpathCase> {};

// A leading slash keeps the path as it is. Otherwise the current directory, a slash and the path
// are joined, after one leading "./" is dropped: ".//x" leaves "/x" and gives "dir//x". A bare
// "./" gives the directory without a trailing slash, while "" gives it with one. Dots further in
// stay.
TEST_P(RealpathCases, JoinsByTextAlone)
{
	set_host_cwd("/srv/share/dir");

	smb_filename *result = fns().realpath_fn(handle(), mem_, fname(GetParam().path));

	ASSERT_NE(result, nullptr);
	EXPECT_STREQ(result->base_name, GetParam().result);
	EXPECT_EQ(result->stream_name, nullptr);
	EXPECT_EQ(talloc_parent(result), mem_);
	EXPECT_TRUE(calls().empty()) << "nothing is asked of CephFS";
}

INSTANTIATE_TEST_SUITE_P(Paths, RealpathCases, ::testing::ValuesIn(realpath_cases));

TEST_F(PathsTest, ConnectpathIsTheHostsOwnPointer)
{
	// The null name shows that the answer does not depend on the name.
	for (const smb_filename *name : {static_cast<const smb_filename *>(fname("x")),
					 static_cast<const smb_filename *>(nullptr)}) {
		EXPECT_EQ(fns().connectpath_fn(handle(), name), conn()->connectpath);
	}
	EXPECT_TRUE(calls().empty());
}

TEST_F(PathsTest, NothingIsFormattedBelowTheTraceLevel)
{
	ScopedDebugLevels levels("12:9");
	// The counter is compared with its value before the three calls, so headers counted earlier do
	// not matter.
	const auto before = velto::debug_counters();
	EXPECT_EQ(fns().chdir_fn(handle(), fname("d")), 0);
	smb_filename *wd = fns().getwd_fn(handle(), mem_);
	EXPECT_NE(wd, nullptr);
	smb_filename *rp = fns().realpath_fn(handle(), mem_, fname("f"));
	EXPECT_NE(rp, nullptr);
	EXPECT_EQ(velto::debug_counters().headers, before.headers);
}

} // namespace
