// The shell in-process on a back end that offers nothing but connect and
// disconnect: every command reports the operation the back end lacks
// cleanly, and a session reports and stops as a script expects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "session.h"
#include "share_fixture.h"

namespace {

using ::testing::HasSubstr;

// Reports success, so that a share can be connected and each test gets as far as the command under
// test.
int connect_only(vfs_handle_struct *, const char *, const char *)
{
	return 0;
}

void disconnect_only(vfs_handle_struct *)
{
}

// The empty braces leave the operations not assigned here null. Registration takes the address of
// this table, so it lives at namespace scope.
const vfs_fn_pointers bare_fns = [] {
	vfs_fn_pointers fns{};
	fns.connect_fn = connect_only;
	fns.disconnect_fn = disconnect_only;
	return fns;
}();

class BareBackEnd : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Runs once for this fixture's own suite and again for MissingOperation, which inherits
		// it; the lookup keeps the name from being registered twice.
		if (velto::find_backend("bare") == nullptr) {
			ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "bare", &bare_fns),
				  NT_STATUS_OK);
		}
	}
	void SetUp() override
	{
		velto::test::load_test_config("[bare]\npath = /\nvfs objects = bare\n");
		share_ = velto::shell::Share::connect("bare");
	}

	// Runs a line; what the session wrote to err.
	std::string errors_of(const std::string &line)
	{
		std::ostringstream out, err;
		velto::shell::Session session(*share_, out, err);
		EXPECT_FALSE(session.run_line(line)) << line;
		return err.str();
	}

	std::unique_ptr<velto::shell::Share> share_;
};

// The message is the text up to the reason; the test appends the reason, which is the same for
// each command.
struct Missing {
	const char *line;
	const char *message;
};

class MissingOperation : public BareBackEnd, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingOperation, IsReportedAsNotSupported)
{
	EXPECT_EQ(errors_of(GetParam().line),
		  std::string(GetParam().message) + ": not supported by this back end\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MissingOperation,
    ::testing::Values(
	Missing{"ls /d", "ls: lstat /d"}, Missing{"stat /f", "stat: stat /f"},
	Missing{"cd /d", "cd: chdir /d"}, Missing{"pwd", "pwd: getwd"},
	Missing{"mkdir /d", "mkdir: mkdir /d"}, Missing{"mv /a /b", "mv: rename /a -> /b"},
	Missing{"ln -s t /l", "ln: symlink /l -> t"}, Missing{"cat /f", "cat: open /f"},
	Missing{"touch -m now /f", "touch: lstat /f"}, Missing{"chmod 644 /f", "chmod: chmod /f"},
	Missing{"listxattr /f", "listxattr: listxattr /f"},
	Missing{"getfacl -d /d", "getfacl: acl_get_file /d"},
	Missing{"setfacl -k /d", "setfacl: acl_delete_def_file /d"},
	Missing{"mkdfs /l a\\b", "mkdfs: create_dfs_pathat /l"},
	Missing{"readdfs /l", "readdfs: read_dfs_pathat /l"}, Missing{"df", "df: disk_free /"},
	Missing{"statvfs", "statvfs: statvfs /"}));

TEST_F(BareBackEnd, CheckShowsEveryFailedFamilyInItsTable)
{
	std::ostringstream out, err;
	velto::shell::Session session(*share_, out, err);
	// The failed scratch directory counts as the single check, 1 of 1. The table goes to out and
	// the summary to err.
	EXPECT_FALSE(session.run_line("check"));
	EXPECT_THAT(out.str(), HasSubstr("scratch directory    FAILED"));
	EXPECT_THAT(out.str(), HasSubstr("not supported by this back end"));
	EXPECT_EQ(err.str(), "check: 1 of 1 checks failed\n");
}

TEST_F(BareBackEnd, AFailingCommandEndsItsLine)
{
	std::ostringstream out, err;
	velto::shell::SessionOptions echo;
	echo.echo = true;
	velto::shell::Session session(*share_, out, err, echo);
	// The echo shows how far the line got: "> help ls" is missing from out, so the failing pwd
	// stopped what followed.
	EXPECT_FALSE(session.run_line("help pwd; pwd; help ls"));
	EXPECT_EQ(out.str(), "> help pwd\nusage: pwd\n  show the current directory\n> pwd\n");
	EXPECT_EQ(err.str(), "pwd: getwd: not supported by this back end\n");
	// The same session still takes lines after a failure. A true result shows that pwd after quit
	// did not run, as it fails on this back end.
	EXPECT_TRUE(session.run_line("help quit; quit; pwd"));
	EXPECT_TRUE(session.quit_requested());
}

} // namespace
