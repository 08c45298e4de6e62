// The shell, run as an admin runs it, against the real cluster: scripted
// sessions of each command family, checked by what the admin sees and by
// the state left on CephFS, read back through the module by this test's own
// connection.
#include <fcntl.h>
#include <spawn.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>

#include "cluster_fixture.h"

extern char **environ;

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using velto::test::CephTest;
using F = vfs_fn_pointers;

struct ShellRun {
	int status;
	std::string out;
	std::string err;
};

std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// Runs the shell with args and input as its standard input, its output
// kept in files of dir.
ShellRun run_program(std::vector<std::string> args, const std::string &dir,
		     const std::string &input)
{
	std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
	write_file(in, input);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	args.insert(args.begin(), VELTO_SHELL_PROGRAM);
	std::vector<char *> argv;
	for (std::string &arg : args) {
		argv.push_back(arg.data());
	}
	argv.push_back(nullptr);
	pid_t pid = -1;
	int status = -1;
	EXPECT_EQ(posix_spawn(&pid, VELTO_SHELL_PROGRAM, &actions, nullptr, argv.data(), environ),
		  0);
	posix_spawn_file_actions_destroy(&actions);
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return ShellRun{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
			file_text(out), file_text(err)};
}

// One entry of an ACL read back: tag, id (uid or gid, 0 otherwise), permissions.
using AclEntry = std::tuple<int, uint32_t, uint32_t>;

class ShellTest : public CephTest {
protected:
	void SetUp() override
	{
		CephTest::SetUp();
		std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
		std::replace(test.begin(), test.end(), '/', '_');
		local_ = std::filesystem::temp_directory_path() /
			 ("velto-shell-test." + std::to_string(getpid()) + "." + test);
		std::filesystem::create_directories(local_);
		config_ = local("shares.conf");
		write_file(config_, velto::test::cluster_config());
	}
	void TearDown() override
	{
		std::filesystem::remove_all(local_);
		CephTest::TearDown();
	}

	std::string local(const std::string &name) const { return (local_ / name).string(); }

	// Runs the shell with args, standard input from input; "$S" in any
	// argument or input stands for the test's scratch directory.
	ShellRun run_shell(std::vector<std::string> args, const std::string &input = "") const
	{
		for (std::string &arg : args) {
			arg = scratch_names(arg);
		}
		return run_program(args, local_.string(), scratch_names(input));
	}

	// The shell on the test share, running commands given with -c.
	ShellRun shell(const std::string &commands) const
	{
		return run_shell({"-s", config_, "-c", commands});
	}

	std::string scratch_names(std::string text) const
	{
		for (std::size_t at = text.find("$S"); at != std::string::npos;
		     at = text.find("$S", at + scratch_.size())) {
			text.replace(at, 2, scratch_);
		}
		return text;
	}

	/* Reading back through the module */

	smb_filename *name_of(const std::string &p) const { return fname(p); }

	int lstat_of(const std::string &name, stat_ex *st) const
	{
		smb_filename *n = name_of(name);
		int r = velto::vfs_call<&F::lstat_fn>(conn(), n);
		*st = n->st;
		return r;
	}
	stat_ex lstat_of(const std::string &name) const
	{
		stat_ex st{};
		EXPECT_EQ(lstat_of(name, &st), 0) << name << ": " << strerror(errno);
		return st;
	}
	bool exists(const std::string &name) const
	{
		stat_ex st;
		return lstat_of(name, &st) == 0;
	}

	files_struct *open_file(const std::string &name, int flags, mode_t mode = 0) const
	{
		files_struct *fsp = velto::make_fsp(conn(), mem_, path(name).c_str());
		fsp->fd = velto::vfs_call<&F::openat_fn>(conn(), conn()->cwd_fsp, fsp->fsp_name,
							 fsp, flags, mode);
		EXPECT_GE(fsp->fd, 0) << name << ": " << strerror(errno);
		return fsp;
	}
	void close_file(files_struct *fsp) const
	{
		EXPECT_EQ(velto::vfs_call<&F::close_fn>(conn(), fsp), 0);
	}

	std::string content_of(const std::string &name) const
	{
		files_struct *fsp = open_file(name, O_RDONLY);
		std::string content;
		char buf[65536];
		ssize_t n;
		while ((n = velto::vfs_call<&F::pread_fn>(conn(), fsp, buf, sizeof(buf),
							  static_cast<off_t>(content.size()))) >
		       0) {
			content.append(buf, static_cast<std::size_t>(n));
		}
		EXPECT_EQ(n, 0) << strerror(errno);
		close_file(fsp);
		return content;
	}
	void make_file(const std::string &name, const std::string &content) const
	{
		files_struct *fsp = open_file(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		EXPECT_EQ(velto::vfs_call<&F::pwrite_fn>(conn(), fsp, content.data(),
							 content.size(), 0),
			  static_cast<ssize_t>(content.size()));
		close_file(fsp);
	}
	void make_dir(const std::string &name) const
	{
		ASSERT_EQ(velto::vfs_call<&F::mkdirat_fn>(conn(), conn()->cwd_fsp, name_of(name),
							  0755),
			  0)
			<< strerror(errno);
	}

	// An attribute's value, or "errno N" when it cannot be read.
	std::string xattr_of(const std::string &name, const char *attr) const
	{
		char buf[4096];
		ssize_t n = velto::vfs_call<&F::getxattr_fn>(conn(), name_of(name), attr, buf,
							     sizeof(buf));
		return n < 0 ? "errno " + std::to_string(errno)
			     : std::string(buf, static_cast<std::size_t>(n));
	}
	std::string link_of(const std::string &name) const
	{
		char buf[4096];
		int n = velto::vfs_call<&F::readlinkat_fn>(conn(), conn()->cwd_fsp, name_of(name),
							   buf, sizeof(buf));
		return n < 0 ? "errno " + std::to_string(errno)
			     : std::string(buf, static_cast<std::size_t>(n));
	}
	std::vector<AclEntry> acl_of(const std::string &name, SMB_ACL_TYPE_T type) const
	{
		SMB_ACL_T acl =
			velto::vfs_call<&F::sys_acl_get_file_fn>(conn(), name_of(name), type, mem_);
		EXPECT_NE(acl, nullptr) << strerror(errno);
		std::vector<AclEntry> entries;
		for (int32_t i = 0; acl != nullptr && i < acl->count; i++) {
			const smb_acl_entry &e = acl->acl[i];
			uint32_t id = e.a_type == SMB_ACL_USER	  ? e.info.user.uid
				      : e.a_type == SMB_ACL_GROUP ? e.info.group.gid
								  : 0;
			entries.emplace_back(e.a_type, id, e.a_perm);
		}
		return entries;
	}
	std::vector<std::string> names_in(const std::string &dir) const
	{
		files_struct *fsp = velto::make_fsp(conn(), mem_, dir.c_str());
		DIR *d = velto::vfs_call<&F::fdopendir_fn>(conn(), fsp, nullptr, 0);
		if (d == nullptr) {
			ADD_FAILURE() << dir << ": " << strerror(errno);
			return {};
		}
		std::vector<std::string> names;
		while (dirent *e = velto::vfs_call<&F::readdir_fn>(conn(), fsp, d, nullptr)) {
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				names.push_back(e->d_name);
			}
		}
		velto::vfs_call<&F::closedir_fn>(conn(), d);
		std::sort(names.begin(), names.end());
		return names;
	}

	std::filesystem::path local_;
	std::string config_;
};

/* File data */

TEST_F(ShellTest, PutGetAndCatMoveWholeFiles)
{
	std::string big;
	for (int i = 0; big.size() < 9 << 20; i++) {
		big += "line " + std::to_string(i) + " of a file larger than one chunk\n";
	}
	write_file(local("big"), big);
	write_file(local("small"), "small file\n");

	ShellRun run = shell("put " + local("big") + " $S/big; put " + local("small") +
			     " $S/small; get $S/big " + local("big.back") + "; cat $S/small");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr("put " + local("big") + " -> " + path("big") + ": " +
				       std::to_string(big.size()) + " bytes\n"));
	EXPECT_THAT(run.out, HasSubstr("get " + path("big") + " -> " + local("big.back")));
	EXPECT_THAT(run.out, HasSubstr("small file\n"));
	EXPECT_TRUE(content_of("big") == big);
	EXPECT_EQ(content_of("small"), "small file\n");
	EXPECT_TRUE(file_text(local("big.back")) == big);
}

// A directory has no content: cat and get refuse it at once (libcephfs
// itself never returns from a read of one), and get makes no local file.
TEST_F(ShellTest, CatAndGetRefuseADirectory)
{
	ASSERT_EQ(shell("mkdir $S/d").status, 0);
	ShellRun run = shell("cat $S/d");
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("cat: " + path("d") + ": is a directory, not a file\n"));
	run = shell("get $S/d " + local("d.copy"));
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("get: " + path("d") + ": is a directory, not a file\n"));
	EXPECT_NE(access(local("d.copy").c_str(), F_OK), 0) << "no local file made";
}

TEST_F(ShellTest, PutReplacesAnExistingFileWhole)
{
	make_file("f", "an older and longer content");
	write_file(local("new"), "new");
	ShellRun run = shell("put " + local("new") + " $S/f");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(content_of("f"), "new");
}

TEST_F(ShellTest, TruncateAndAllocateSetTheSize)
{
	make_file("f", "12345");
	ShellRun run = shell("truncate $S/f 1M; allocate -k $S/f 0 4M");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(lstat_of("f").st_ex_size, 1 << 20);
	EXPECT_EQ(content_of("f").substr(0, 6), std::string("12345\0", 6));
	run = shell("truncate $S/f 3; allocate $S/f 0 64K");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(lstat_of("f").st_ex_size, 64 << 10);
	EXPECT_EQ(content_of("f").substr(0, 4), std::string("123\0", 4));
}

/* Listings and paths */

TEST_F(ShellTest, LsAndStatShowModesSizesOwnersAndTimes)
{
	make_dir("dir");
	make_file("dir/file", "12345");
	ShellRun run =
		shell("chmod 640 $S/dir/file; ln -s file $S/dir/link; ls $S/dir; stat $S/dir/link; "
		      "lstat $S/dir/link");
	ASSERT_EQ(run.status, 0) << run.err;
	stat_ex st = lstat_of("dir/file");
	EXPECT_THAT(run.out,
		    testing::ContainsRegex("-rw-r----- +1 +" + std::to_string(st.st_ex_uid) + " +" +
					   std::to_string(st.st_ex_gid) +
					   " +5 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{5} file\n"));
	EXPECT_THAT(run.out, testing::ContainsRegex("lrwxrwxrwx .* link -> file\n"));
	// stat follows the link, lstat does not.
	EXPECT_THAT(run.out, HasSubstr("type:    regular file\nsize:    5\n"));
	EXPECT_THAT(run.out, HasSubstr("mode:    0640 (-rw-r-----)\n"));
	EXPECT_THAT(run.out, HasSubstr("type:    symbolic link\nsize:    4\n"));
	EXPECT_THAT(run.out, HasSubstr("inode:   " + std::to_string(st.st_ex_ino) + "\n"));
}

TEST_F(ShellTest, CdMovesTheCurrentDirectoryForRelativeNames)
{
	make_dir("d");
	ShellRun run = shell("cd $S/d; pwd; realpath x; touch new; mkdir sub; ls");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr(path("d") + "\n" + path("d") + "/x\n"));
	EXPECT_TRUE(exists("d/new"));
	EXPECT_TRUE(S_ISDIR(lstat_of("d/sub").st_ex_mode));
	EXPECT_THAT(run.out, testing::ContainsRegex(" new\n"));
}

TEST_F(ShellTest, AShareBelowTheRootSeesItsPathAsSlash)
{
	make_dir("root");
	make_file("root/inside", "x");
	write_file(config_, velto::test::cluster_config() + "[below]\npath = " + path("root") +
				    "\nvfs objects = ceph\nceph:config_file = " +
				    velto::test::cluster()->conf +
				    "\nceph:user_id = " + velto::test::cluster()->client + "\n");
	ShellRun run =
		run_shell({"-s", config_, "below", "-c", "pwd; mkdir /made; ls /; realpath /made"});
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr(path("root") + "\n"));
	EXPECT_THAT(run.out, testing::ContainsRegex(" inside\n.* made\n"));
	EXPECT_THAT(run.out, HasSubstr(path("root/made") + "\n"));
	EXPECT_TRUE(S_ISDIR(lstat_of("root/made").st_ex_mode));
	EXPECT_FALSE(exists("made"));
}

/* Names */

TEST_F(ShellTest, NameCommandsChangeTheNamespace)
{
	make_file("f", "x");
	ShellRun run = shell(
		"mkdir -m 700 $S/d; mv $S/d $S/e; ln $S/f $S/hard; ln -s ../elsewhere $S/sym; "
		"mknod $S/fifo p; mknod -m 600 $S/null c 1 3; readlink $S/sym");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "../elsewhere\n");
	EXPECT_FALSE(exists("d"));
	EXPECT_EQ(lstat_of("e").st_ex_mode & 07777, 0700u);
	EXPECT_EQ(lstat_of("f").st_ex_nlink, 2u);
	EXPECT_EQ(lstat_of("hard").st_ex_ino, lstat_of("f").st_ex_ino);
	EXPECT_EQ(link_of("sym"), "../elsewhere");
	EXPECT_TRUE(S_ISFIFO(lstat_of("fifo").st_ex_mode));
	stat_ex null = lstat_of("null");
	EXPECT_TRUE(S_ISCHR(null.st_ex_mode));
	EXPECT_EQ(null.st_ex_rdev, makedev(1, 3));

	run = shell("rm $S/hard $S/sym $S/fifo $S/null; rmdir $S/e");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(names_in(scratch_), std::vector<std::string>{"f"});
}

/* Attributes */

TEST_F(ShellTest, ChmodChownAndTouchSetModeOwnersAndTimes)
{
	make_file("f", "x");
	ShellRun run =
		shell("chmod 0751 $S/f; chown 1000:1001 $S/f; "
		      "touch -a @1600000000 -m @1700000000.5 -b 2020-01-02T03:04:05.25Z $S/f; "
		      "touch $S/created");
	ASSERT_EQ(run.status, 0) << run.err;
	stat_ex st = lstat_of("f");
	EXPECT_EQ(st.st_ex_mode & 07777, 0751u);
	EXPECT_EQ(st.st_ex_uid, 1000u);
	EXPECT_EQ(st.st_ex_gid, 1001u);
	EXPECT_TRUE(velto::same_time(st.st_ex_atime, {1600000000, 0}));
	EXPECT_TRUE(velto::same_time(st.st_ex_mtime, {1700000000, 500000000}));
	EXPECT_TRUE(velto::same_time(st.st_ex_btime, {1577934245, 250000000}));
	EXPECT_TRUE(S_ISREG(lstat_of("created").st_ex_mode));

	// chown :GROUP keeps the owner; stat shows the times in touch's form.
	run = shell("chown :1002 $S/f; stat $S/f");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(lstat_of("f").st_ex_uid, 1000u);
	EXPECT_EQ(lstat_of("f").st_ex_gid, 1002u);
	EXPECT_THAT(run.out, HasSubstr("modify:  2023-11-14T22:13:20.500000000Z\n"));
	EXPECT_THAT(run.out, HasSubstr("birth:   2020-01-02T03:04:05.250000000Z\n"));
}

TEST_F(ShellTest, ExtendedAttributesRoundTripAsTextAndHex)
{
	make_file("f", "x");
	ShellRun run =
		shell("setxattr $S/f user.text 'hello world'; setxattr $S/f user.bin 0x00ff10; "
		      "getxattr $S/f user.text; getxattr $S/f user.bin; listxattr $S/f");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr("hello world\n0x00ff10\n"));
	EXPECT_THAT(run.out, AllOf(HasSubstr("user.text\n"), HasSubstr("user.bin\n")));
	EXPECT_EQ(xattr_of("f", "user.text"), "hello world");
	EXPECT_EQ(xattr_of("f", "user.bin"), std::string("\0\xff\x10", 3));

	run = shell("rmxattr $S/f user.text");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(xattr_of("f", "user.text"), "errno " + std::to_string(ENODATA));
}

/* ACLs */

TEST_F(ShellTest, SetfaclAndGetfaclRoundTripAccessAndDefaultAcls)
{
	make_file("f", "x");
	make_dir("d");
	ShellRun run =
		shell("setfacl $S/f u::rw-,u:1000:r--,g::r--,m::r--,o::---; getfacl $S/f; "
		      "setfacl -d $S/d user::rwx,group::r-x,group:50:rwx,mask::rwx,other::r-x; "
		      "getfacl -d $S/d");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "u::rw-,u:1000:r--,g::r--,m::r--,o::---\n"
			   "u::rwx,g::r-x,g:50:rwx,m::rwx,o::r-x\n");
	EXPECT_EQ(acl_of("f", SMB_ACL_TYPE_ACCESS),
		  (std::vector<AclEntry>{{SMB_ACL_USER_OBJ, 0, 6},
					 {SMB_ACL_USER, 1000, 4},
					 {SMB_ACL_GROUP_OBJ, 0, 4},
					 {SMB_ACL_MASK, 0, 4},
					 {SMB_ACL_OTHER, 0, 0}}));
	EXPECT_EQ(acl_of("d", SMB_ACL_TYPE_DEFAULT),
		  (std::vector<AclEntry>{{SMB_ACL_USER_OBJ, 0, 7},
					 {SMB_ACL_GROUP_OBJ, 0, 5},
					 {SMB_ACL_GROUP, 50, 7},
					 {SMB_ACL_MASK, 0, 7},
					 {SMB_ACL_OTHER, 0, 5}}));

	run = shell("setfacl -k $S/d; getfacl -d $S/d");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "(none)\n");
	EXPECT_EQ(xattr_of("d", "system.posix_acl_default"), "errno " + std::to_string(ENODATA));
}

/* DFS links */

TEST_F(ShellTest, MkdfsAndReaddfsKeepTheTargetsInOrder)
{
	ShellRun run = shell("mkdfs $S/link \\\\server\\share other\\share2; readdfs $S/link");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "\\\\server\\share\nother\\share2\n");
	EXPECT_EQ(link_of("link"), "msdfs:\\\\server\\share,other\\share2");
}

/* Volume, debug levels, help */

TEST_F(ShellTest, VolumeCommandsAndDebugLevels)
{
	make_file("f", "x");
	ShellRun run = shell("df; statvfs $S; help ls; set debug vfs 10; stat $S/f");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr("available  use%"));
	EXPECT_THAT(run.out, HasSubstr("case-sensitive names: yes\n"));
	EXPECT_THAT(run.out, HasSubstr("usage: ls [PATH]\n"));
	// After "set debug vfs 10" the module's traces appear; before it they do not.
	EXPECT_THAT(run.err, HasSubstr("[CEPH] stat("));
	EXPECT_THAT(run.err, Not(HasSubstr("[CEPH] statvfs")));
}

/* The self-check */

TEST_F(ShellTest, CheckPassesEveryFamilyAndLeavesNothingBehind)
{
	std::vector<std::string> before = names_in("/");
	ShellRun run = shell("check");
	EXPECT_EQ(run.status, 0) << run.out << run.err;
	for (const char *family :
	     {"scratch directory", "volume", "files", "async io", "stat", "directories", "names",
	      "attributes", "size", "working directory", "extended attributes", "acls", "dfs links",
	      "cleanup"}) {
		EXPECT_THAT(run.out, testing::ContainsRegex(std::string("\n") + family +
							    " +ok +[0-9.]+ ms\n"));
	}
	std::vector<std::string> after = names_in("/");
	EXPECT_EQ(
		std::count_if(after.begin(), after.end(),
			      [](const std::string &n) { return n.starts_with(".velto-check."); }),
		std::count_if(before.begin(), before.end(),
			      [](const std::string &n) { return n.starts_with(".velto-check."); }));
}

/* Scripted mode */

TEST_F(ShellTest, CommandsFromStandardInputStopAtTheFirstFailure)
{
	ShellRun run = run_shell({"-s", config_},
				 "mkdir $S/a\n# a comment\nmkdir $S/a/b; touch $S/a/b/c\n");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_TRUE(exists("a/b/c"));

	run = run_shell({"-s", config_}, "mkdir $S/x\nrmdir $S/missing\nmkdir $S/y\n");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "rmdir: rmdir " + path("missing") + ": No such file or directory\n");
	EXPECT_TRUE(exists("x"));
	EXPECT_FALSE(exists("y"));
}

/* Bad input */

struct BadCommand {
	const char *commands;
	const char *message;
};

class BadInput : public ShellTest, public ::testing::WithParamInterface<BadCommand> {
protected:
	// What an admin can see of the scratch directory: its names, and the
	// mode, size, modification time and ACL of its file "f".
	std::string snapshot() const
	{
		stat_ex st = lstat_of("f");
		std::string text = std::to_string(st.st_ex_mode) + " " +
				   std::to_string(st.st_ex_size) + " " +
				   std::to_string(st.st_ex_mtime.tv_sec) + "." +
				   std::to_string(st.st_ex_mtime.tv_nsec) + " acl " +
				   xattr_of("f", "system.posix_acl_access") + " names";
		for (const std::string &name : names_in(scratch_)) {
			text += " " + name;
		}
		return text;
	}
};

TEST_P(BadInput, SaysWhatIsWrongFailsAndChangesNothing)
{
	make_file("f", "content");
	std::string before = snapshot();
	ShellRun run = shell(GetParam().commands);
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr(scratch_names(GetParam().message)));
	EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
	Commands, BadInput,
	::testing::Values(
		BadCommand{"frobnicate $S/f", "unknown command 'frobnicate' (try 'help')\n"},
		BadCommand{"mkdir", "mkdir: missing DIR (usage: mkdir [-m MODE] DIR...)\n"},
		BadCommand{"mv $S/f", "mv: missing TO (usage: mv FROM TO)\n"},
		BadCommand{"cat $S/f $S/g", "cat: unexpected argument '$S/g'"},
		BadCommand{"ln -x $S/f $S/g", "ln: unknown option -x"},
		BadCommand{"stat $S/missing", "stat: stat $S/missing: No such file or directory\n"},
		BadCommand{"put /nonexistent/local $S/new",
			   "put: open local file /nonexistent/local: No such file or directory\n"},
		BadCommand{"put / $S/new", "put: open local file /: not a regular file\n"},
		BadCommand{"chmod 999 $S/f", "chmod: '999' is not an octal mode"},
		BadCommand{"truncate $S/f lots", "truncate: 'lots' is not a size"},
		BadCommand{"touch -m yesterday $S/f", "touch: 'yesterday' is not a time"},
		BadCommand{"setfacl $S/f u::rw-,x:1:r--,g::r--,o::---",
			   "setfacl: ACL entry 'x:1:r--': unknown tag 'x'"},
		BadCommand{"setfacl $S/f u::rw-,u:1000:r--,g::r--,o::---",
			   "setfacl: an ACL with named users or groups needs an m:: entry"},
		BadCommand{"setfacl $S/f u::rwz,g::r--,o::---", "'z' is not a permission"},
		BadCommand{"setxattr $S/f user.x 0x0g", "is not a hex value"},
		BadCommand{"set debug vfs loud", "set: 'vfs loud' is not a debug setting"},
		BadCommand{"ls '$S/f", "unterminated ' quote"},
		// A failing command ends the line: the mkdir after it does not run.
		BadCommand{"rm $S/missing; mkdir $S/later",
			   "rm: unlink $S/missing: No such file or directory\n"}));

/* Start-up errors */

TEST_F(ShellTest, BadConfigurationsAndOptionsStopTheShellBeforeAnyCommand)
{
	write_file(local("broken.conf"),
		   "[global]\nmodules dir = /nowhere\nthis line has no equals sign\n");
	ShellRun run = run_shell({"-s", local("broken.conf"), "-c", "mkdir $S/made"});
	EXPECT_EQ(run.status, 2);
	EXPECT_THAT(run.err,
		    HasSubstr("velto-shell: configuration: " + local("broken.conf") + ":3"));

	run = run_shell({"-s", local("missing.conf"), "-c", "mkdir $S/made"});
	EXPECT_EQ(run.status, 2);
	EXPECT_THAT(run.err, HasSubstr("cannot read " + local("missing.conf")));

	run = run_shell({"-s", config_, "nosuchshare", "-c", "mkdir $S/made"});
	EXPECT_EQ(run.status, 2);
	EXPECT_THAT(run.err, HasSubstr("share 'nosuchshare' is not defined"));

	run = run_shell({"-s", config_, "--no-such-option"});
	EXPECT_EQ(run.status, 2);
	EXPECT_THAT(run.err, HasSubstr("--no-such-option"));

	EXPECT_FALSE(exists("made"));
}

/* --minicluster */

// A local directory of a test's own, removed afterwards.
class LocalDir {
public:
	LocalDir()
	{
		std::string tmpl =
			(std::filesystem::temp_directory_path() / "velto-shell-test.XXXXXX")
				.string();
		path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
	}
	~LocalDir() { std::filesystem::remove_all(path_); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// The directory of the cluster that the shell announced on stderr.
std::string announced_dir(const std::string &err)
{
	std::smatch found;
	static const std::regex announcement("starting a throwaway cluster in (\\S+)/cluster");
	return std::regex_search(err, found, announcement) ? found[1].str() : "";
}

TEST(Minicluster, RunsOnItsOwnClusterAndRemovesItOnExit)
{
	LocalDir local;
	ShellRun run = run_program({"--minicluster", "-c", "mkdir /made; ls /; statvfs"},
				   local.path(), "");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr(" made\n"));
	// Its cluster has a manager, so the volume has a real size.
	EXPECT_THAT(run.out, Not(HasSubstr("total blocks:         0\n")));
	std::string dir = announced_dir(run.err);
	ASSERT_FALSE(dir.empty()) << run.err;
	EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Minicluster, SigtermStopsTheClusterToo)
{
	LocalDir local;
	std::string commands = local.path() + "/commands", err = local.path() + "/stderr";
	ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
	// Held open for writing, so that the shell waits for more commands.
	int feed = open(commands.c_str(), O_RDWR);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, commands.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	char program[] = VELTO_SHELL_PROGRAM, option[] = "--minicluster";
	char *argv[] = {program, option, nullptr};
	pid_t pid = -1;
	ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);

	// Once pwd has answered, the shell is connected to its cluster.
	ASSERT_EQ(write(feed, "pwd\n", 4), 4);
	std::string answer;
	char c;
	while (answer != "/\n" && read(out[0], &c, 1) == 1) {
		answer += c;
	}
	ASSERT_EQ(answer, "/\n") << file_text(err);
	std::string dir = announced_dir(file_text(err));
	ASSERT_TRUE(std::filesystem::exists(dir)) << file_text(err);

	ASSERT_EQ(kill(pid, SIGTERM), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
	close(feed);
	close(out[0]);
	// The watchdog stops the cluster after the shell is gone; wait for it.
	auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
	while (std::filesystem::exists(dir) && std::chrono::steady_clock::now() < give_up) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_FALSE(std::filesystem::exists(dir));
}

} // namespace
