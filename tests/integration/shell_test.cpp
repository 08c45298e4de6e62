// The shell, run as an admin runs it, against the real cluster: scripted
// sessions of each command family, checked by what the admin sees and by
// the state left on CephFS, read back through the module by this test's own
// connection.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/mount.h>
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

#include <gmock/gmock.h>

#include "acl_entries.h"
#include "cluster_fixture.h"

extern char **environ;

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using velto::test::AclEntries;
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

// Runs the shell (or another program) with args and input as its standard
// input, its output kept in files of dir.
ShellRun run_program(std::vector<std::string> args, const std::string &dir,
		     const std::string &input, const char *program = VELTO_SHELL_PROGRAM)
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
	args.insert(args.begin(), program);
	std::vector<char *> argv;
	for (std::string &arg : args) {
		argv.push_back(arg.data());
	}
	argv.push_back(nullptr);
	pid_t pid = -1;
	int status = -1;
	EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ), 0);
	posix_spawn_file_actions_destroy(&actions);
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return ShellRun{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
			file_text(out), file_text(err)};
}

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

	std::string content_of(const std::string &name)
	{
		files_struct *fsp = open_file(path(name), O_RDONLY);
		if (fsp == nullptr) {
			return "";
		}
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
	void make_file(const std::string &name, const std::string &content)
	{
		files_struct *fsp = open_file(path(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_NE(fsp, nullptr);
		EXPECT_EQ(velto::vfs_call<&F::pwrite_fn>(conn(), fsp, content.data(),
							 content.size(), 0),
			  static_cast<ssize_t>(content.size()));
		close_file(fsp);
	}
	void make_dir(const std::string &name) const
	{
		ASSERT_EQ(velto::vfs_call<&F::mkdirat_fn>(conn(), cwd(), name_of(name), 0755), 0)
		    << strerror(errno);
	}

	// An attribute's value, or "errno N" when it cannot be read.
	std::string xattr_of(const std::string &name, const char *attr) const
	{
		char buf[4096];
		ssize_t n =
		    velto::vfs_call<&F::getxattr_fn>(conn(), name_of(name), attr, buf, sizeof(buf));
		return n < 0 ? "errno " + std::to_string(errno)
			     : std::string(buf, static_cast<std::size_t>(n));
	}
	std::string link_of(const std::string &name) const
	{
		char buf[4096];
		int n = velto::vfs_call<&F::readlinkat_fn>(conn(), cwd(), name_of(name), buf,
							   sizeof(buf));
		return n < 0 ? "errno " + std::to_string(errno)
			     : std::string(buf, static_cast<std::size_t>(n));
	}
	AclEntries acl_of(const std::string &name, SMB_ACL_TYPE_T type) const
	{
		SMB_ACL_T acl =
		    velto::vfs_call<&F::sys_acl_get_file_fn>(conn(), name_of(name), type, mem_);
		EXPECT_NE(acl, nullptr) << strerror(errno);
		return velto::test::entries_of(acl);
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

TEST_F(ShellTest, PutAndGetNameCopiesAfterTheSourceAndCopyTrees)
{
	make_dir("in");
	std::filesystem::create_directories(local_ / "tree/sub");
	write_file(local("tree/a.txt"), "a");
	write_file(local("tree/sub/b.txt"), "bb");
	write_file(local("one"), "1");
	std::filesystem::create_directories(local_ / "got");
	ShellRun run = shell("lcd " + local_.string() +
			     "; cd $S; put one; put one in/; put one named; put -r tree copy; "
			     "get -r copy back; get in/one got-one; lcd got; get named; "
			     "mget copy/*.txt copy/sub/*; lcd ../tree; mput *.txt");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(content_of("one"), "1");
	EXPECT_EQ(content_of("in/one"), "1");
	EXPECT_EQ(content_of("named"), "1");
	EXPECT_EQ(content_of("copy/a.txt"), "a");
	EXPECT_EQ(content_of("copy/sub/b.txt"), "bb");
	EXPECT_EQ(content_of("a.txt"), "a");
	EXPECT_EQ(file_text(local("back/a.txt")), "a");
	EXPECT_EQ(file_text(local("back/sub/b.txt")), "bb");
	EXPECT_EQ(file_text(local("got-one")), "1");
	EXPECT_EQ(file_text(local("got/named")), "1");
	EXPECT_EQ(file_text(local("got/a.txt")), "a");
	EXPECT_EQ(file_text(local("got/b.txt")), "bb");
	EXPECT_THAT(run.out, HasSubstr("put one -> " + path("in/one") + ": 1 bytes\n"));
}

// What CephFS stored under a share path, read through a client of its own.
class StoredView {
public:
	StoredView() { EXPECT_NE(mount_.get(), nullptr); }

	std::string content(const std::string &p) const
	{
		int fd = ceph_open(mount_.get(), p.c_str(), O_RDONLY, 0);
		if (fd < 0) {
			return "errno " + std::to_string(-fd);
		}
		std::string content;
		std::vector<char> buf(4 << 20);
		int n;
		while (
		    (n = ceph_read(mount_.get(), fd, buf.data(), static_cast<int64_t>(buf.size()),
				   static_cast<int64_t>(content.size()))) > 0) {
			content.append(buf.data(), static_cast<std::size_t>(n));
		}
		EXPECT_EQ(n, 0) << p << ": " << strerror(-n);
		ceph_close(mount_.get(), fd);
		return content;
	}

	std::vector<std::string> names(const std::string &dir) const
	{
		ceph_dir_result *d = nullptr;
		std::vector<std::string> names;
		if (ceph_opendir(mount_.get(), dir.c_str(), &d) != 0) {
			ADD_FAILURE() << "opendir " << dir;
			return names;
		}
		while (dirent *e = ceph_readdir(mount_.get(), d)) {
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				names.push_back(e->d_name);
			}
		}
		ceph_closedir(mount_.get(), d);
		std::sort(names.begin(), names.end());
		return names;
	}

private:
	velto::test::IndependentMount mount_;
};

std::vector<std::string> local_names(const std::filesystem::path &dir)
{
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(dir)) {
		names.push_back(entry.path().filename().string());
	}
	std::sort(names.begin(), names.end());
	return names;
}

// Whether a name of names starts with prefix (a transfer's hidden file).
bool any_starts_with(const std::vector<std::string> &names, const std::string &prefix)
{
	return std::any_of(names.begin(), names.end(),
			   [&](const std::string &name) { return name.starts_with(prefix); });
}

// A real Ctrl-C in the middle of a transfer: an existing target keeps its
// exact content, a new name is not made, and no hidden temporary file is
// left on either side; the shell says so and ends as a script does at its
// first failure.
TEST_F(ShellTest, CtrlCInATransferLeavesTheOldFileOrNothing)
{
	// Sparse, so that no transfer can end before the Ctrl-C.
	{
		std::ofstream big(local("big"), std::ios::binary);
		big.seekp((8ll << 30) - 1);
		big.put('\0');
	}
	make_file("huge", "");
	files_struct *fsp = open_file(path("huge"), O_WRONLY);
	ASSERT_NE(fsp, nullptr);
	ASSERT_EQ(velto::vfs_call<&F::ftruncate_fn>(conn(), fsp, 8ll << 30), 0);
	close_file(fsp);
	std::string old(3 << 20, 'o');
	for (std::size_t i = 0; i < old.size(); i += 4096) {
		old[i] = static_cast<char>('a' + i / 4096 % 26);
	}
	make_file("existing", old);
	write_file(local("existing"), old);
	StoredView stored;

	struct Case {
		std::string commands;
		std::string left;
		// Whether the transfer's hidden file is there: it is once the
		// transfer began.
		std::function<bool()> writing;
		std::function<void()> check;
	} cases[] = {
	    {"put " + local("big") + " $S/existing", path("existing") + " kept as it was",
	     [&] { return any_starts_with(stored.names(scratch_), ".existing.velto-"); },
	     [&] { EXPECT_TRUE(stored.content(path("existing")) == old); }},
	    {"put " + local("big") + " $S/copy", "no file " + path("copy") + " made",
	     [&] { return any_starts_with(stored.names(scratch_), ".copy.velto-"); }, [] {}},
	    {"get $S/huge " + local("existing"),
	     "local file " + local("existing") + " kept as it was",
	     [&] { return any_starts_with(local_names(local_), ".existing.velto-"); },
	     [&] { EXPECT_TRUE(file_text(local("existing")) == old); }},
	    {"get $S/huge " + local("got"), "no local file " + local("got") + " made",
	     [&] { return any_starts_with(local_names(local_), ".got.velto-"); }, [] {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.commands);
		std::string err = local("stderr");
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC, 0600);
		std::vector<std::string> args{VELTO_SHELL_PROGRAM, "-s", config_, "-c",
					      scratch_names(c.commands)};
		std::vector<char *> argv;
		for (std::string &arg : args) {
			argv.push_back(arg.data());
		}
		argv.push_back(nullptr);
		pid_t pid = -1;
		ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
		posix_spawn_file_actions_destroy(&actions);
		while (!c.writing()) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		ASSERT_EQ(kill(pid, SIGINT), 0);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
		EXPECT_THAT(file_text(err), HasSubstr(": interrupted; " + c.left + "\n"));
		EXPECT_FALSE(c.writing());
		c.check();
	}
	EXPECT_EQ(stored.names(scratch_), (std::vector<std::string>{"existing", "huge"}));
	EXPECT_FALSE(any_starts_with(local_names(local_), "."));
	// The directory lists at once for this client: no dead session holds it.
	EXPECT_EQ(names_in(scratch_), (std::vector<std::string>{"existing", "huge"}));
}

// A replaced file keeps its owner, mode and ACL; -p takes the source's mode
// and times instead; a file that did not exist gets the usual mode.
TEST_F(ShellTest, AReplacedFileKeepsItsOwnerModeAndAcl)
{
	make_file("f", "old");
	ASSERT_EQ(shell("chmod 640 $S/f; chown 1234:2345 $S/f; "
			"setfacl $S/f u::rw-,u:1000:r--,g::r--,m::r--,o::---")
		      .status,
		  0);
	write_file(local("new"), "new content");
	write_file(local("old"), "old");
	ASSERT_EQ(chmod(local("old").c_str(), 0600), 0);
	ASSERT_EQ(chmod(local("new").c_str(), 0751), 0);
	timespec times[2] = {{1000000000, 0}, {1200000000, 5000}};
	ASSERT_EQ(utimensat(AT_FDCWD, local("new").c_str(), times, 0), 0);

	ASSERT_EQ(symlink("old", local("link").c_str()), 0);
	// put -p first: reading new moves its access time (relatime).  A
	// symbolic link's file is replaced through it, and the link stays; cp
	// replaces as put does.
	ShellRun run = shell("ln -s f $S/link; put -p " + local("new") + " $S/p; put " +
			     local("new") + " $S/link; put " + local("new") + " $S/n; get $S/f " +
			     local("link") + "; get -p $S/p " + local("got-p") + "; cp $S/n $S/f");
	ASSERT_EQ(run.status, 0) << run.err;
	stat_ex f = lstat_of("f");
	EXPECT_EQ(content_of("f"), "new content");
	EXPECT_EQ(f.st_ex_mode & 07777, 0640u);
	EXPECT_EQ(f.st_ex_uid, 1234u);
	EXPECT_EQ(f.st_ex_gid, 2345u);
	EXPECT_THAT(xattr_of("f", "system.posix_acl_access"), Not(HasSubstr("errno")));
	EXPECT_EQ(acl_of("f", SMB_ACL_TYPE_ACCESS).size(), 5u);
	stat_ex p = lstat_of("p");
	EXPECT_EQ(p.st_ex_mode & 07777, 0751u);
	EXPECT_EQ(p.st_ex_mtime.tv_sec, 1200000000);
	EXPECT_EQ(lstat_of("n").st_ex_mode & 07777, 0644u);

	struct stat st;
	ASSERT_EQ(::stat(local("old").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(file_text(local("old")), "new content");
	ASSERT_EQ(::stat(local("got-p").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0751u);
	EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
	// The access time put -p stored, as get -p read it before reading the
	// data (which moves the share file's own access time).
	EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
	EXPECT_EQ(link_of("link"), "f");
	EXPECT_TRUE(std::filesystem::is_symlink(local("link")));
	EXPECT_EQ(names_in(scratch_), (std::vector<std::string>{"f", "link", "n", "p"}));
}

// A quota too small for the new data beside the old: the transfer fails
// with the quota's error and the old file is left as it was.
TEST_F(ShellTest, ATransferOverTheQuotaLeavesTheOldFile)
{
	make_dir("q");
	std::string old(1 << 20, 'o');
	make_file("q/f", old);
	ASSERT_EQ(shell("setxattr $S/q ceph.quota.max_bytes 4194304").status, 0);
	write_file(local("big"), std::string(8 << 20, 'n'));
	StoredView stored;
	ShellRun run = shell("put " + local("big") + " $S/q/f");
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("Disk quota exceeded"));
	EXPECT_THAT(run.err, HasSubstr(path("q/f") + " kept as it was\n"));
	EXPECT_TRUE(stored.content(path("q/f")) == old);
	EXPECT_EQ(stored.names(path("q")), std::vector<std::string>{"f"});
}

// A full local file system (a 4 MiB tmpfs): get fails with ENOSPC and the
// old local file is left as it was, with no other name beside it.
TEST_F(ShellTest, AGetThatFillsTheLocalDiskLeavesTheOldFile)
{
	std::filesystem::path small = local_ / "small";
	std::filesystem::create_directories(small);
	if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
		GTEST_SKIP() << "no tmpfs mount here: " << strerror(errno);
	}
	std::string old(1 << 20, 'o');
	write_file((small / "f").string(), old);
	make_file("big", std::string(8 << 20, 'n'));
	ShellRun run = shell("get $S/big " + (small / "f").string());
	std::string left = file_text((small / "f").string());
	std::vector<std::string> names = local_names(small);
	ASSERT_EQ(::umount(small.c_str()), 0);
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("No space left on device"));
	EXPECT_THAT(run.err,
		    HasSubstr("local file " + (small / "f").string() + " kept as it was\n"));
	EXPECT_TRUE(left == old);
	EXPECT_EQ(names, std::vector<std::string>{"f"});
}

// Targets that are not regular files are written in place: /dev/null, a
// device node and a FIFO with a reader get the data and stay what they
// were; "-" is standard output.
TEST_F(ShellTest, GetWritesDevicesFifosAndStandardOutputInPlace)
{
	std::string content = "content for the special files\n";
	make_file("f", content);
	ASSERT_EQ(mknod(local("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	ASSERT_EQ(mkfifo(local("fifo").c_str(), 0600), 0);
	std::string read_back;
	std::thread reader([&] { read_back = file_text(local("fifo")); });
	ShellRun run = shell("get $S/f /dev/null; get $S/f " + local("null") + "; get $S/f " +
			     local("fifo") + "; get $S/f -");
	reader.join();
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(read_back, content);
	EXPECT_EQ(run.out, "get " + path("f") + " -> /dev/null: 30 bytes\n" + "get " + path("f") +
			       " -> " + local("null") + ": 30 bytes\n" + "get " + path("f") +
			       " -> " + local("fifo") + ": 30 bytes\n" + content);
	struct stat st;
	ASSERT_EQ(::stat("/dev/null", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
	ASSERT_EQ(::stat(local("null").c_str(), &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
	ASSERT_EQ(::stat(local("fifo").c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	EXPECT_FALSE(any_starts_with(local_names(local_), "."));
}

// reput and reget continue from the size the target has; a target larger
// than the source is refused and left alone.
TEST_F(ShellTest, ReputAndRegetContinueAPartialTransfer)
{
	std::string whole = "0123456789abcdefghij";
	write_file(local("whole"), whole);
	make_file("part", whole.substr(0, 7));
	make_file("whole", whole);
	write_file(local("part"), whole.substr(0, 12));
	write_file(local("longer"), whole + "more");
	ShellRun run = shell("reput " + local("whole") + " $S/part; reget $S/whole " +
			     local("part") + "; reput " + local("whole") + " $S/fresh");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(content_of("part"), whole);
	EXPECT_EQ(content_of("fresh"), whole);
	EXPECT_EQ(file_text(local("part")), whole);
	EXPECT_THAT(run.out,
		    HasSubstr("put " + local("whole") + " -> " + path("part") + ": 13 bytes\n"));
	EXPECT_THAT(run.out,
		    HasSubstr("get " + path("whole") + " -> " + local("part") + ": 8 bytes\n"));
	run = shell("reget $S/whole " + local("longer"));
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("resume local file " + local("longer") + ": larger than " +
				       path("whole")));
	EXPECT_EQ(file_text(local("longer")), whole + "more");
}

// The shell at a terminal of its own, typed to as an admin types.
class Terminal {
public:
	Terminal(const std::vector<std::string> &args, const std::string &home)
	{
		winsize size{24, 200, 0, 0};
		pid_ = forkpty(&fd_, nullptr, nullptr, &size);
		if (pid_ == 0) {
			setenv("HOME", home.c_str(), 1);
			unsetenv("XDG_STATE_HOME");
			setenv("PAGER", "sed s/^/paged:/", 1);
			setenv("TERM", "dumb", 1);
			std::vector<char *> argv{const_cast<char *>(VELTO_SHELL_PROGRAM)};
			for (const std::string &arg : args) {
				argv.push_back(const_cast<char *>(arg.c_str()));
			}
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
	}
	~Terminal()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		close(fd_);
	}

	void type(const std::string &keys) const
	{
		ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
	}

	// Reads the terminal until text appears after what an earlier wait
	// found; false when the shell ends first (or after two minutes).
	bool wait_for(const std::string &text)
	{
		auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
		while (std::chrono::steady_clock::now() < give_up) {
			std::size_t at = seen_.find(text, cursor_);
			if (at != std::string::npos) {
				cursor_ = at + text.size();
				return true;
			}
			pollfd ready{fd_, POLLIN, 0};
			if (poll(&ready, 1, 100) > 0) {
				char buf[4096];
				ssize_t n = read(fd_, buf, sizeof(buf));
				if (n <= 0) {
					return false;
				}
				seen_.append(buf, static_cast<std::size_t>(n));
			}
		}
		return false;
	}

	int exit_status()
	{
		int status = -1;
		EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
		pid_ = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	const std::string &seen() const { return seen_; }

private:
	int fd_ = -1;
	pid_t pid_ = -1;
	std::string seen_;
	std::size_t cursor_ = 0;
};

// At a terminal: a long transfer shows its progress, Ctrl-C stops it and
// the prompt comes back, Tab completes local names for local arguments,
// and a second Ctrl-C leaves the shell.
TEST_F(ShellTest, AtATerminalCtrlCReturnsToThePromptAndTwiceLeaves)
{
	{
		std::ofstream big(local("big"), std::ios::binary);
		big.seekp((8ll << 30) - 1);
		big.put('\0');
	}
	write_file(local("uniquely-named"), "u");
	Terminal terminal({"-s", config_}, local_.string());
	std::string prompt = "share:" + scratch_ + "> ";
	terminal.type("cd " + scratch_ + "\n");
	ASSERT_TRUE(terminal.wait_for(prompt)) << terminal.seen();

	terminal.type("put " + local("big") + " copy\n");
	ASSERT_TRUE(terminal.wait_for("put " + path("copy") + ": ")) << terminal.seen();
	ASSERT_TRUE(terminal.wait_for(" ETA ")) << terminal.seen();
	ASSERT_TRUE(terminal.wait_for(" elapsed ")) << terminal.seen();
	terminal.type("\x03");
	ASSERT_TRUE(terminal.wait_for("put: interrupted; no file " + path("copy") + " made"))
	    << terminal.seen();
	ASSERT_TRUE(terminal.wait_for(prompt)) << terminal.seen();

	terminal.type("put " + local("uniq") + "\t\n");
	ASSERT_TRUE(terminal.wait_for("put " + local("uniquely-named") + " -> " +
				      path("uniquely-named") + ": 1 bytes"))
	    << terminal.seen();

	terminal.type("put " + local("big") + " copy2\n");
	ASSERT_TRUE(terminal.wait_for(" ETA ")) << terminal.seen();
	// Whether the second comes while the command still stops or at the
	// prompt right after it, the shell disconnects and ends.
	terminal.type("\x03");
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	terminal.type("\x03");
	EXPECT_EQ(terminal.exit_status(), 1) << terminal.seen();
	EXPECT_EQ(names_in(scratch_), std::vector<std::string>{"uniquely-named"});
	EXPECT_EQ(content_of("uniquely-named"), "u");
}

// At the prompt Ctrl-C drops the line typed so far, as in any readline
// program, and the lines typed are kept for the next session, where
// history lists them.
TEST_F(ShellTest, AtThePromptCtrlCDropsTheLineAndHistoryOutlivesTheSession)
{
	std::string prompt = "share:/> ";
	// Lines an earlier version kept are carried over, and their file kept.
	write_file(local(".velto_shell_history"), "pwd\n");
	{
		Terminal terminal({"--config", config_}, local_.string());
		ASSERT_TRUE(terminal.wait_for(prompt)) << terminal.seen();
		terminal.type("mkdir " + path("never"));
		terminal.type("\x03");
		ASSERT_TRUE(terminal.wait_for(prompt)) << terminal.seen();
		terminal.type("mkdir " + path("typed") + "\n");
		ASSERT_TRUE(terminal.wait_for(prompt)) << terminal.seen();
		terminal.type("quit\n");
		EXPECT_EQ(terminal.exit_status(), 0) << terminal.seen();
	}
	EXPECT_FALSE(exists("never"));
	EXPECT_TRUE(exists("typed"));
	EXPECT_EQ(file_text(local(".local/state/velto-shell/history")),
		  "pwd\nmkdir " + path("typed") + "\nquit\n");
	EXPECT_EQ(file_text(local(".velto_shell_history")), "pwd\n");

	Terminal again({"--config", config_}, local_.string());
	ASSERT_TRUE(again.wait_for(prompt)) << again.seen();
	again.type("history\n");
	ASSERT_TRUE(again.wait_for("    1  pwd\r\n    2  mkdir " + path("typed") +
				   "\r\n    3  quit\r\n    4  history"))
	    << again.seen();
	// At a terminal more hands the file to the pager.
	make_file("paged", "one\ntwo\n");
	again.type("more " + path("paged") + "\n");
	ASSERT_TRUE(again.wait_for("paged:one\r\npaged:two\r\n")) << again.seen();
	ASSERT_TRUE(again.wait_for(prompt)) << again.seen();
	again.type("\x04");
	EXPECT_EQ(again.exit_status(), 0) << again.seen();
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
	    shell("chmod 640 $S/dir/file; ln -s file $S/dir/link; ls -l $S/dir; stat $S/dir/link; "
		  "lstat $S/dir/link; ls $S/dir");
	ASSERT_EQ(run.status, 0) << run.err;
	stat_ex st = lstat_of("dir/file");
	// Owners by their local names, as ls -l shows them.
	const passwd *user = getpwuid(st.st_ex_uid);
	const group *group = getgrgid(st.st_ex_gid);
	ASSERT_TRUE(user != nullptr && group != nullptr);
	EXPECT_THAT(run.out,
		    testing::ContainsRegex("-rw-r----- +1 +" + std::string(user->pw_name) + " +" +
					   group->gr_name +
					   " +5 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{5} file\n"));
	// Without -l, names only.
	EXPECT_THAT(run.out, testing::EndsWith("\nfile\nlink\n"));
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
	EXPECT_THAT(run.out, HasSubstr("\nnew\n"));
}

TEST_F(ShellTest, AShareBelowTheRootShowsAndKeepsPathsInsideIt)
{
	make_dir("root");
	make_dir("root/sub");
	make_file("root/inside", "x");
	make_file("outside", "secret");
	const velto::test::ClusterInfo *c = velto::test::cluster();
	write_file(config_,
		   velto::test::cluster_config() +
		       velto::test::cluster_share("below", c->conf, c->client, path("root")));
	// Every path shown is the share's; typed ones, ".." included, stay in it.
	ShellRun run =
	    run_shell({"-s", config_, "below", "-c",
		       "pwd; mkdir /made; ls /; realpath /made; cd /sub; pwd; "
		       "cd ../../..; pwd; realpath ..; ls /../..; cd sub; stat ../../inside"});
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out.substr(0, run.out.find("path:")),
		  "/\ninside\nmade\nsub\n/made\n/sub\n/\n/\ninside\nmade\nsub\n");
	EXPECT_THAT(run.out, HasSubstr("path:    /inside\n"));
	EXPECT_TRUE(S_ISDIR(lstat_of("root/made").st_ex_mode));
	EXPECT_FALSE(exists("made"));

	// A failure names the share's path too.
	run = run_shell({"-s", config_, "below", "-c", "cd /sub; cat ../outside"});
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "cat: open /outside: No such file or directory\n");

	// A symbolic link that leads out of the share is not a way out either.
	ASSERT_EQ(velto::vfs_call<&F::symlinkat_fn>(conn(),
						    velto::test::make_fname(mem_, scratch_.c_str()),
						    cwd(), name_of("root/out")),
		  0);
	run = run_shell({"-s", config_, "below", "-c", "cd /out; pwd"});
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "cd: chdir /out: leads outside the share (to " + scratch_ + ")\n");
}

/* Symbolic links that lead out of the share */

// What CephFS stored for a path, read by the independent mount: its mode
// and link count, or the negative errno of the lookup.
struct Stored {
	int result;
	unsigned mode;
	unsigned links;
	bool operator==(const Stored &) const = default;
};

Stored stored(ceph_mount_info *m, const std::string &path)
{
	struct ceph_statx stx {};
	int r = ceph_statx(m, path.c_str(), &stx, CEPH_STATX_MODE | CEPH_STATX_NLINK,
			   AT_SYMLINK_NOFOLLOW);
	return r < 0 ? Stored{r, 0, 0} : Stored{0, stx.stx_mode, stx.stx_nlink};
}

// The names and attributes a command might change below dir, as stored.
std::vector<std::string> stored_state(ceph_mount_info *m, const std::string &dir)
{
	std::vector<std::string> state;
	for (const char *name : {"", "/secret", "/planted", "/newdir", "/hard"}) {
		Stored st = stored(m, dir + name);
		char value[256];
		int acl = ceph_lgetxattr(m, (dir + name).c_str(), "system.posix_acl_access", value,
					 sizeof(value));
		int user =
		    ceph_lgetxattr(m, (dir + name).c_str(), "user.planted", value, sizeof(value));
		state.push_back(std::string(name) + " " + std::to_string(st.result) + " " +
				std::to_string(st.mode) + " " + std::to_string(st.links) + " acl " +
				std::to_string(acl) + " user " + std::to_string(user));
	}
	return state;
}

class ConfinedShell : public ShellTest {
protected:
	void SetUp() override
	{
		ShellTest::SetUp();
		if (IsSkipped()) {
			return;
		}
		make_dir("a");
		make_dir("a/d");
		make_file("a/d/g", "inside");
		make_dir("outside");
		make_file("outside/secret", "secret");
		write_file(local("src"), "planted");
		link("a/abs", path("outside"));
		link("a/rel", "../outside");
		link("a/in", "d");
		link("a/inabs", path("a/d"));
		const velto::test::ClusterInfo *c = velto::test::cluster();
		write_file(config_,
			   velto::test::cluster_config() +
			       velto::test::cluster_share("a", c->conf, c->client, path("a")));
	}

	void link(const std::string &name, const std::string &text) const
	{
		ASSERT_EQ(velto::vfs_call<&F::symlinkat_fn>(conn(),
							    velto::test::make_fname(mem_,
										    text.c_str()),
							    cwd(), name_of(name)),
			  0)
		    << strerror(errno);
	}

	ShellRun on_a(const std::string &commands) const
	{
		return run_shell({"-s", config_, "a", "-c", commands});
	}
};

// Every command refuses a name that leads out, through an absolute or a
// relative link, says so, and changes nothing there.
TEST_F(ConfinedShell, EveryCommandRefusesANameThroughALinkThatLeadsOut)
{
	const char *const commands[] = {
	    "cat /L/secret",
	    "get /L/secret $LOCAL/got",
	    "put $LOCAL/src /L/planted",
	    "mkdir /L/newdir",
	    "chmod 777 /L/secret",
	    "chmod 777 /L",
	    "setxattr /L/secret user.planted x",
	    "setfacl -m u:1234:rwx /L/secret",
	    "ln /L/secret /hard",
	    "ln /d/g /L/hard",
	    "ls /L/secret",
	    "cd /L",
	    "stat /L/secret",
	    "rm /L/secret",
	    "mv /L/secret /moved",
	};
	velto::test::IndependentMount peer;
	ASSERT_NE(peer.get(), nullptr);
	const std::vector<std::string> before = stored_state(peer.get(), path("outside"));
	for (const char *link : {"abs", "rel"}) {
		for (std::string command : commands) {
			command.replace(command.find("/L"), 2, std::string("/") + link);
			if (std::size_t at = command.find("$LOCAL"); at != std::string::npos) {
				command.replace(at, 6, local_.string());
			}
			SCOPED_TRACE(command);
			ShellRun run = on_a(command);
			EXPECT_EQ(run.status, 1);
			EXPECT_THAT(run.err,
				    HasSubstr(": leads outside the share (to " + path("outside")));
			EXPECT_EQ(stored_state(peer.get(), path("outside")), before);
		}
	}
	EXPECT_FALSE(std::filesystem::exists(local("got")));
	EXPECT_EQ(content_of("outside/secret"), "secret");
	EXPECT_FALSE(exists("a/hard"));
	EXPECT_FALSE(exists("a/moved"));
}

// Links that stay inside work as before; a link's text is data, so making,
// reading, listing and removing a link that points out stays allowed.
TEST_F(ConfinedShell, LinksInsideWorkAndLinksOutAreOnlyData)
{
	ShellRun run = on_a("cat /in/g; cat /inabs/g; ls /in; cd /in; pwd; cat ../inabs/g; "
			    "ln -s /elsewhere /d/out; readlink /abs; lstat /rel; ls -d /abs; "
			    "mv /abs /abs2; rm /abs2");
	ASSERT_EQ(run.status, 0) << run.err;
	std::size_t inside = 0;
	for (std::size_t at = run.out.find("inside"); at != std::string::npos;
	     at = run.out.find("inside", at + 1)) {
		inside++;
	}
	EXPECT_EQ(inside, 3u) << run.out;
	EXPECT_THAT(run.out, AllOf(HasSubstr("/in\n/d\n"), HasSubstr(path("outside") + "\n")));
	EXPECT_EQ(link_of("a/d/out"), "/elsewhere");
	EXPECT_FALSE(exists("a/abs"));
	EXPECT_EQ(content_of("outside/secret"), "secret");
}

// The share option lets an admin follow links that lead out.
TEST_F(ConfinedShell, TheShareOptionLetsLinksLeadOut)
{
	const velto::test::ClusterInfo *c = velto::test::cluster();
	write_file(config_, velto::test::cluster_config() +
				velto::test::cluster_share("a", c->conf, c->client, path("a")) +
				"follow outside links = yes\n");
	ShellRun run = on_a("cat /abs/secret; cat /rel/secret");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "secretsecret");
}

// An identity that may reach only a tree of shares, mounted there: a link
// in one share does not lead to a sibling share.
TEST_F(ConfinedShell, ARestrictedIdentityDoesNotReachSiblingShares)
{
	const velto::test::ClusterInfo *c = velto::test::cluster();
	std::string keyring = c->dir + "/confined.keyring";
	std::string cmd = "timeout 60 ceph -c " + c->dir + "/ceph.conf fs authorize cephfs " +
			  "client.confined " + path("shares") + " rw >" + keyring;
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
	make_dir("shares");
	make_dir("shares/projects");
	make_file("shares/projects/own", "own");
	make_dir("shares/other");
	make_file("shares/other/secret", "secret");
	link("shares/projects/abs", "/other");
	link("shares/projects/rel", "../other");
	link("shares/projects/up", "..");
	std::string conf = velto::test::client_conf("confined.conf", keyring,
						    "client_mountpoint = " + path("shares") + "\n");
	write_file(config_,
		   velto::test::cluster_config() +
		       velto::test::cluster_share("projects", conf, "confined", "/projects"));
	for (const char *command : {"cat /abs/secret", "cat /rel/secret", "cat /up/other/secret",
				    "put $LOCAL/src /abs/planted", "mkdir /rel/made"}) {
		std::string line = command;
		if (std::size_t at = line.find("$LOCAL"); at != std::string::npos) {
			line.replace(at, 6, local_.string());
		}
		SCOPED_TRACE(line);
		ShellRun run = run_shell({"-s", config_, "projects", "-c", line});
		EXPECT_EQ(run.status, 1);
		EXPECT_THAT(run.err, HasSubstr(": leads outside the share (to /other/"));
	}
	velto::test::IndependentMount peer;
	ASSERT_NE(peer.get(), nullptr);
	EXPECT_EQ(stored(peer.get(), path("shares/other/planted")).result, -ENOENT);
	EXPECT_EQ(stored(peer.get(), path("shares/other/made")).result, -ENOENT);
	ShellRun run = run_shell({"-s", config_, "projects", "-c", "cat /own"});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "own");
}

/* Names */

TEST_F(ShellTest, NameCommandsChangeTheNamespace)
{
	make_file("f", "x");
	ShellRun run =
	    shell("mkdir -m 700 $S/d; mv $S/d $S/e; ln $S/f $S/hard; ln -s ../elsewhere $S/sym; "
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

TEST_F(ShellTest, TreeCommandsWalkEverythingBelowAPath)
{
	make_dir("t");
	make_dir("t/s");
	make_file("t/a", "12");
	make_file("t/s/b", "345");
	make_file("t/.hidden", "");
	ShellRun run = shell("cd $S; find t; find -name 'b*' t; find t -type d; du t; du -s -h t; "
			     "ls -R t; ls -a t/s; cp -r t u; cp u/a u/s; cp u/a copied; rm -r t");
	ASSERT_EQ(run.status, 0) << run.err;
	std::string t = path("t");
	EXPECT_THAT(run.out, HasSubstr("t\nt/.hidden\nt/a\nt/s\nt/s/b\nt/s/b\nt\nt/s\n"));
	EXPECT_THAT(run.out, testing::ContainsRegex(" +3  " + t + "/s\n +5  " + t +
						    "\n +5 bytes  " + t + "\n"));
	EXPECT_THAT(run.out, HasSubstr(t + ":\na\ns\n\n" + t + "/s:\nb\n"));
	EXPECT_THAT(run.out, HasSubstr(".\n..\nb\n"));
	EXPECT_FALSE(exists("t"));
	EXPECT_EQ(content_of("u/a"), "12");
	EXPECT_EQ(content_of("u/s/b"), "345");
	EXPECT_EQ(content_of("u/s/a"), "12");
	EXPECT_EQ(content_of("u/.hidden"), "");
	EXPECT_EQ(content_of("copied"), "12");

	// Without -r a directory is refused; the share's root is never removed.
	run = shell("cp $S/u $S/v");
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("is a directory (use cp -r)"));
	run = shell("rm -r /");
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("refusing to remove the share's root"));
}

TEST_F(ShellTest, WildcardsMatchNamesAndQuotesKeepThemLiteral)
{
	for (const char *name : {"a.txt", "b.txt", "c.log", "*.txt", "with space", ".hidden.txt"}) {
		make_file(name, name);
	}
	ShellRun run = shell("cd $S; rm '*.txt'; ls; rm *.txt; rm with\\ space; ls -a; cat ?.log");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "a.txt\nb.txt\nc.log\nwith space\n"
			   ".\n..\n.hidden.txt\nc.log\nc.log");
	EXPECT_EQ(names_in(scratch_), (std::vector<std::string>{".hidden.txt", "c.log"}));

	run = shell("cd $S; rm *.none");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "rm: no name matches '*.none'\n");
	make_file("d.log", "");
	run = shell("cd $S; cat *.log");
	EXPECT_EQ(run.status, 1);
	EXPECT_THAT(run.err, HasSubstr("cat: '*.log' matches 2 names, this takes one"));
}

TEST_F(ShellTest, LocalCommandsRunOnTheLocalSide)
{
	// "!" takes the rest of the line.
	ShellRun run = shell("lcd " + local_.string() + "; lpwd; !echo made > marker; ls -d .");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr(local_.string() + "\n"));
	EXPECT_EQ(file_text(local("marker")), "made\n");
	run = shell("lcd " + local_.string() + "; lls");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr("marker\n"));

	run = shell("!exit 3");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "!: exit 3: exit status 3\n");
	run = shell("lcd /nonexistent");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "lcd: chdir local directory /nonexistent: No such file or directory\n");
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
		  "setxattr $S/f user.utf8 'gr\xc3\xbc\xc3\x9f e'; "
		  "getxattr $S/f user.text; getxattr $S/f user.bin; getxattr $S/f user.utf8; "
		  "listxattr $S/f");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_THAT(run.out, HasSubstr("hello world\n0x00ff10\ngr\xc3\xbc\xc3\x9f e\n"));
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
	    shell("setfacl $S/f u::rw-,u:1000:r--,g::r--,m::r--,o::---; getfacl -n $S/f; "
		  "setfacl -d $S/d user::rwx,group::r-x,group:50:rwx,mask::rwx,other::r-x; "
		  "getfacl -n -d $S/d");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "u::rw-,u:1000:r--,g::r--,m::r--,o::---\n"
			   "u::rwx,g::r-x,g:50:rwx,m::rwx,o::r-x\n");
	EXPECT_EQ(acl_of("f", SMB_ACL_TYPE_ACCESS), (AclEntries{{SMB_ACL_USER_OBJ, 6},
								{SMB_ACL_USER, 4, 1000},
								{SMB_ACL_GROUP_OBJ, 4},
								{SMB_ACL_MASK, 4},
								{SMB_ACL_OTHER, 0}}));
	EXPECT_EQ(acl_of("d", SMB_ACL_TYPE_DEFAULT), (AclEntries{{SMB_ACL_USER_OBJ, 7},
								 {SMB_ACL_GROUP_OBJ, 5},
								 {SMB_ACL_GROUP, 7, 50},
								 {SMB_ACL_MASK, 7},
								 {SMB_ACL_OTHER, 5}}));

	run = shell("setfacl -k $S/d; getfacl -d $S/d");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "(none)\n");
	EXPECT_EQ(xattr_of("d", "system.posix_acl_default"), "errno " + std::to_string(ENODATA));
}

TEST_F(ShellTest, SetfaclModifiesAndRemovesEntriesByNameOrId)
{
	make_file("f", "x");
	// root is uid and gid 0 on every system.
	ShellRun run = shell("setfacl $S/f u::rw-,g::r--,o::---; "
			     "setfacl -m u:root:rwx,g:0:r-- $S/f; getfacl $S/f; getfacl -n $S/f; "
			     "setfacl -x user:0 $S/f; getfacl $S/f");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "u::rw-,u:root:rwx,g::r--,g:root:r--,m::rwx,o::---\n"
			   "u::rw-,u:0:rwx,g::r--,g:0:r--,m::rwx,o::---\n"
			   "u::rw-,g::r--,g:root:r--,m::r--,o::---\n");
	EXPECT_EQ(acl_of("f", SMB_ACL_TYPE_ACCESS), (AclEntries{{SMB_ACL_USER_OBJ, 6},
								{SMB_ACL_GROUP_OBJ, 4},
								{SMB_ACL_GROUP, 4, 0},
								{SMB_ACL_MASK, 4},
								{SMB_ACL_OTHER, 0}}));
}

/* DFS links */

TEST_F(ShellTest, MkdfsAndReaddfsKeepTheTargetsInOrder)
{
	// Backslashes are quoted as in sh: inside '...', or doubled.
	ShellRun run = shell("mkdfs $S/link '\\\\server\\share' other\\\\share2; readdfs $S/link");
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
	EXPECT_THAT(run.out, HasSubstr("usage: ls [-ladRh] [PATH...]\n"));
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
	EXPECT_EQ(std::count_if(after.begin(), after.end(),
				[](const std::string &n) {
					return n.starts_with(".velto-check.");
				}),
		  std::count_if(before.begin(), before.end(), [](const std::string &n) {
			  return n.starts_with(".velto-check.");
		  }));
}

/* Scripted mode */

TEST_F(ShellTest, CommandsFromStandardInputStopAtTheFirstFailure)
{
	ShellRun run =
	    run_shell({"-s", config_}, "mkdir $S/a\n# a comment\nmkdir $S/a/b; touch $S/a/b/c\n");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_TRUE(exists("a/b/c"));

	run = run_shell({"-s", config_}, "mkdir $S/x\nrmdir $S/missing\nmkdir $S/y\n");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "rmdir: rmdir " + path("missing") + ": No such file or directory\n");
	EXPECT_TRUE(exists("x"));
	EXPECT_FALSE(exists("y"));
}

// The command lines an admin types, as coreutils and the file-transfer
// clients have them, run in order on one small tree; each line's output
// must match its pattern.
TEST_F(ShellTest, CommandLinesAsAdminsTypeThem)
{
	make_dir("d");
	make_file("d/f", "one\ntwo\nthree\n");
	make_file("g", "x");
	make_file("a", "a");
	make_file("b", "b");
	make_dir("into");
	make_file("acl", "x");
	std::string long_target(5000, 'x');
	{
		// Longer than a path: made beside the module, by a client of its own.
		velto::test::IndependentMount other;
		ASSERT_EQ(ceph_symlink(other.get(), long_target.c_str(), path("long").c_str()), 0);
	}
	std::string user = "[^ ]+ +[^ ]+";
	struct Case {
		std::string line;
		std::string out; // a regular expression of the whole output
	} cases[] = {
	    {"ls -lh d", "-rw-r--r--  +1 " + user + " +14 bytes [-0-9: ]+ f\n"},
	    {"ls -la d", "d[-rwx]{9}  .* \\.\n.* \\.\\.\n-.* f\n"},
	    {"du -sh d", " +14 bytes  " + path("d") + "\n"},
	    {"df -h", " +size +used +available +use% +block size\n.*\n"},
	    {"cd d; find .", "\\.\n\\./f\n"},
	    {"find d -type f", "d/f\n"},
	    {"head -n 2 d/f", "one\ntwo\n"},
	    {"head d/f", "one\ntwo\nthree\n"},
	    {"more d/f", "one\ntwo\nthree\n"},
	    {"md5sum d/f g", "deed54b823522e0525693b090363f9df  d/f\n"
			     "9dd4e461268c8034f5c8564e155c67a6  g\n"},
	    {"readlink long", long_target + "\n"},
	    {"chmod u+x,go-r d/f; chmod 04777 g; chmod 01777 into", ""},
	    {"mv g d; mv a b into", ""},
	    {"setfacl -m u:1000:r-- acl; ls -l acl", "-rw-r--r--\\+ .* acl\n"},
	    {"chmod -x,u+x d/f; ls -l d", "-rwx------  .* f\n-rwsrwxrwx  .* g\n"},
	    {"chmod -R go-rwx,u+w into; chown -R 1000:1001 d; chgrp -R 1002 into", ""},
	    {"setfacl -Rm g:1003:rwx d; getfacl -n d/f",
	     "u::rwx,g::---,g:1003:rwx,m::rwx,o::---\n"},
	    {"lmkdir " + local("made") + " " + local("made2"), ""},
	};
	for (const Case &c : cases) {
		ShellRun run = shell("cd $S; " + c.line);
		EXPECT_EQ(run.status, 0) << c.line << ": " << run.err;
		EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << c.line << ":\n"
									  << run.out;
	}
	EXPECT_EQ(names_in(path("into")), (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(lstat_of("into").st_ex_mode & 07777, 01700u);
	EXPECT_EQ(lstat_of("into/a").st_ex_mode & 07777, 0600u);
	EXPECT_EQ(lstat_of("into/a").st_ex_gid, 1002u);
	EXPECT_EQ(lstat_of("d/f").st_ex_uid, 1000u);
	EXPECT_EQ(lstat_of("d").st_ex_gid, 1001u);
	EXPECT_EQ(acl_of("d", SMB_ACL_TYPE_ACCESS).size(), 5u);
	EXPECT_TRUE(std::filesystem::is_directory(local("made2")));

	// mv of several names needs a directory; a link text is never cut.
	ShellRun run = shell("cd $S; mv d/f d/g nothere");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "mv: moving 2 names: " + path("nothere") + " is not a directory\n");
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
	BadCommand{"mv $S/f", "mv: missing TO (usage: mv FROM TO | mv FROM... DIR)\n"},
	BadCommand{"cat $S/f $S/g", "cat: unexpected argument '$S/g'"},
	BadCommand{"ln -x $S/f $S/g", "ln: unknown option -x"},
	BadCommand{"stat $S/missing", "stat: stat $S/missing: No such file or directory\n"},
	BadCommand{"put /nonexistent/local $S/new",
		   "put: open local file /nonexistent/local: No such file or directory\n"},
	BadCommand{"put / $S/new", "put: open local file /: not a regular file\n"},
	BadCommand{"put /etc/hostname $S/nodir/new",
		   "put: open $S/nodir/new: No such file or directory\n"},
	BadCommand{"get $S/f /nonexistent/dir/new",
		   "get: open local file /nonexistent/dir/new: No such file or directory\n"},
	BadCommand{"chmod 999 $S/f", "chmod: '999' is not a mode (octal like 755 or 04777"},
	BadCommand{"chmod u+q $S/f", "chmod: 'u+q' is not a mode"},
	BadCommand{"chmod -q $S/f", "chmod: '-q' is not a mode"},
	BadCommand{"ls -lz $S", "ls: unknown option -z"},
	// DFS failures read as the other failures do, in words.
	BadCommand{"readdfs $S/f", "readdfs: read_dfs_pathat $S/f: not a DFS link\n"},
	BadCommand{"readdfs $S/missing",
		   "readdfs: read_dfs_pathat $S/missing: No such file or directory\n"},
	BadCommand{"mkdfs $S/f '\\\\server\\share'",
		   "mkdfs: create_dfs_pathat $S/f: File exists\n"},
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

	// A client_mountpoint that is missing is named as that setting.
	std::string keyring = velto::test::cluster()->dir + "/client.keyring";
	std::string no_root = velto::test::client_conf("no_root.conf", keyring,
						       "client_mountpoint = /velto-nowhere\n");
	write_file(local("noroot.conf"),
		   velto::test::cluster_config() +
		       velto::test::cluster_share("noroot", no_root,
						  velto::test::cluster()->client));
	run = run_shell({"--config", local("noroot.conf"), "--share", "noroot", "-c", "pwd"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "velto-shell: connecting share 'noroot' failed: the client_mountpoint "
			   "/velto-nowhere of " +
			       no_root +
			       " does not exist on the file system (No such file or directory)\n");

	// A share path that is missing is named as the share's setting.
	write_file(local("nopath.conf"),
		   velto::test::cluster_config() +
		       velto::test::cluster_share("gone", velto::test::cluster()->conf,
						  velto::test::cluster()->client, path("gone")));
	run = run_shell({"--config", local("nopath.conf"), "--share", "gone", "-c", "pwd"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "velto-shell: share 'gone': path " + path("gone") +
			       ": No such file or directory\n");

	run = run_shell({"-s", config_, "--no-such-option"});
	EXPECT_EQ(run.status, 2);
	EXPECT_THAT(run.err, HasSubstr("--no-such-option"));

	EXPECT_FALSE(exists("made"));
}

// Each error is one line that names what it is about; a directory or a
// device is not read as a configuration (a read of /dev/zero never ends).
TEST_F(ShellTest, ConfigurationErrorsAreOneLineNamingTheFile)
{
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{"--config", "/tmp"},
	     "velto-shell: configuration: /tmp is a directory, not a configuration file\n"},
	    {{"--config", "/dev/zero"},
	     "velto-shell: configuration: /dev/zero is not a regular file, not a configuration "
	     "file\n"},
	    {{"--config", local("missing.conf")},
	     "velto-shell: configuration: cannot read " + local("missing.conf") +
		 ": No such file or directory\n"},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-c", "mkdir $S/made"});
		ShellRun run = run_shell(args);
		EXPECT_EQ(run.status, 2);
		EXPECT_EQ(run.err, c.err);
	}
	write_file(local("nomodule.conf"), "[global]\nmodules dir = /nowhere\n[s]\npath = /\n"
					   "vfs objects = ceph\n");
	ShellRun run = run_shell({"--config", local("nomodule.conf"), "-c", "pwd"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
	EXPECT_EQ(run.err, "velto-shell: share 's': back end 'ceph': cannot load module "
			   "/nowhere/ceph.so: cannot open shared object file: No such file or "
			   "directory\n");
	EXPECT_FALSE(exists("made"));
}

// A libcephfs configuration that is no file is named at once: a fifo
// would block the connect, /dev/zero never end, and none of them is
// "No such file or directory".
TEST_F(ShellTest, ACephConfigFileThatIsNoFileIsRefusedAtOnce)
{
	ASSERT_EQ(mkfifo(local("fifo").c_str(), 0600), 0);
	std::filesystem::create_directory(local("mnt"));
	const std::string device = ": is not a regular file, not a configuration file\n";
	struct Case {
		std::string file;
		std::string why;
	} cases[] = {
	    {"/dev/zero", device},
	    {"/dev/urandom", device},
	    {"/dev/null", device},
	    {local("fifo"), device},
	    {"/", ": is a directory, not a configuration file\n"},
	};
	for (const Case &c : cases) {
		write_file(local("bad.conf"),
			   velto::test::cluster_config() +
			       velto::test::cluster_share("bad", c.file,
							  velto::test::cluster()->client));
		const std::string text =
		    "connecting share 'bad' failed: ceph:config_file " + c.file + c.why;
		ShellRun run = run_shell({"--config", local("bad.conf"), "bad", "-c", "pwd"});
		EXPECT_EQ(run.status, 2) << c.file;
		EXPECT_THAT(run.err, HasSubstr(text));
		/* The bridge reads the share the same way before it mounts. */
		run = run_program({"-f", "-c", local("bad.conf"), "-s", "bad", local("mnt")},
				  local_.string(), "", VELTO_FUSE_PROGRAM);
		EXPECT_NE(run.status, 0) << c.file;
		EXPECT_THAT(run.err, HasSubstr(text));
	}
}

// A module is named by "vfs objects", never reached by a path.
TEST_F(ShellTest, ModuleNamesAreNotPaths)
{
	write_file(
	    local("path.conf"),
	    velto::test::cluster_config() +
		"[bad]\npath = /\nvfs objects = ../../../../../../usr/lib/x86_64-linux-gnu/libz\n");
	ShellRun run = run_shell({"--config", local("path.conf"), "bad", "-c", "pwd"});
	EXPECT_EQ(run.status, 2);
	EXPECT_THAT(run.err, HasSubstr("is not a module name"));
	EXPECT_THAT(run.err, Not(HasSubstr("velto_init_module")));
}

// The log names paths and users: not for everyone, whatever the umask.
TEST_F(ShellTest, TheLogFileIsTheOwnersAndGroupsOnly)
{
	write_file(config_, "[global]\nlog file = " + local("velto.log") + "\nlog level = 3\n" +
				velto::test::cluster_config());
	mode_t old = umask(0);
	ShellRun run = shell("pwd");
	umask(old);
	ASSERT_EQ(run.status, 0) << run.err;
	struct stat st;
	ASSERT_EQ(::stat(local("velto.log").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// No name holds a NUL byte: a word holding one is refused, never cut short
// into another name (touch would touch the directory, ls -R list the tree).
TEST_F(ShellTest, ANulByteInACommandLineIsRefused)
{
	make_dir("d");
	using namespace std::string_literals;
	for (const std::string &line :
	     {"touch $S/d/\0x\n"s, "ls -R $S/\0x\n"s, "mkdir '$S/d/\0y'\n"s}) {
		ShellRun run = run_shell({"-s", config_}, line);
		EXPECT_EQ(run.status, 1);
		EXPECT_THAT(run.err, HasSubstr("a NUL byte in a command line"));
		EXPECT_EQ(run.out, "");
	}
	EXPECT_TRUE(names_in(path("d")).empty());
}

// Control characters in names reach the terminal escaped, in every
// listing; a backslash is doubled, so that each shown name is one name.
TEST_F(ShellTest, NamesWithControlCharactersAreShownEscaped)
{
	make_dir("dir\tx");
	make_file("dir\tx/esc\033[2Jred", "12345");
	make_file("new\nline", "");
	make_file("back\\slash", "");
	ShellRun run = shell("cd $S; ls; ls -l; ls -R; find .; du .; stat 'new\nline'");
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out.find('\033'), std::string::npos);
	EXPECT_EQ(run.out.find('\t'), std::string::npos);
	EXPECT_THAT(run.out, HasSubstr("back\\\\slash\ndir\\tx\nnew\\nline\n"));
	EXPECT_THAT(run.out, HasSubstr("./dir\\tx/esc\\033[2Jred\n"));
	EXPECT_THAT(run.out, HasSubstr("5  " + scratch_ + "/dir\\tx\n"));
	EXPECT_THAT(run.out, HasSubstr("path:    " + scratch_ + "/new\\nline\n"));
	run = shell("cat '$S/no\033such'");
	EXPECT_THAT(run.err, HasSubstr("no\\033such: No such file or directory"));
}

TEST_F(ShellTest, MisspeltOptionsAreWarnedWithFileAndLine)
{
	write_file(config_, velto::test::cluster_config() + "ceph:usr_id = nobody\n"
							    "vfs objekts = ceph\n");
	int lines = 0;
	for (char c : file_text(config_)) {
		lines += c == '\n' ? 1 : 0;
	}
	ShellRun run = run_shell({"--config", config_, "--share", "share", "-c", "pwd"});
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "velto-shell: warning: " + config_ + ":" + std::to_string(lines - 1) +
			       ": unknown option 'ceph:usr_id' in [share] (ignored)\n"
			       "velto-shell: warning: " +
			       config_ + ":" + std::to_string(lines) +
			       ": unknown option 'vfs objekts' in [share] (ignored)\n");

	// When the connect fails, its reason comes first, the option after it
	// as what may be why, each once.
	std::string text = velto::test::cluster_config();
	std::size_t at = text.find("ceph:user_id");
	ASSERT_NE(at, std::string::npos) << text;
	write_file(config_, text.replace(at, 12, "ceph:usr_id"));
	run = run_shell({"--config", config_, "-c", "pwd"});
	EXPECT_EQ(run.status, 2);
	EXPECT_THAT(run.err,
		    testing::MatchesRegex("velto-shell: connecting share 'share' failed: "
					  "cephx user client.admin [^\n]*\n"
					  "velto-shell: note: [^\n]*: unknown option "
					  "'ceph:usr_id' in \\[share\\] \\(ignored\\): a "
					  "misspelt option may be why connecting failed\n"));
}

/* --minicluster */

// A local directory of a test's own, removed afterwards.
class LocalDir {
public:
	LocalDir()
	{
		std::string tmpl =
		    (std::filesystem::temp_directory_path() / "velto-shell-test.XXXXXX").string();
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
	// Its directory is made in $TMPDIR.
	const char *tmpdir = getenv("TMPDIR");
	std::string saved = tmpdir != nullptr ? tmpdir : "";
	setenv("TMPDIR", local.path().c_str(), 1);
	ShellRun run =
	    run_program({"--minicluster", "-c", "mkdir /made; ls -l /; statvfs"}, local.path(), "");
	if (tmpdir != nullptr) {
		setenv("TMPDIR", saved.c_str(), 1);
	} else {
		unsetenv("TMPDIR");
	}
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(announced_dir(run.err).rfind(local.path() + "/velto-shell.", 0), 0u) << run.err;
	EXPECT_THAT(run.out, HasSubstr(" made\n"));
	// Its cluster has a manager, so the volume has a real size.
	EXPECT_THAT(run.out, Not(HasSubstr("total blocks:         0\n")));
	std::string dir = announced_dir(run.err);
	ASSERT_FALSE(dir.empty()) << run.err;
	EXPECT_FALSE(std::filesystem::exists(dir));
}

// Whether a process of minicluster.sh's start still works on dir.
bool starting_in(const std::string &dir)
{
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		std::string cmdline = file_text(entry.path().string() + "/cmdline");
		std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
		if (cmdline.find(dir) != std::string::npos &&
		    cmdline.find(" stop ") == std::string::npos &&
		    entry.path().filename() != std::to_string(getpid())) {
			return true;
		}
	}
	return false;
}

TEST(Minicluster, CtrlCWhileItStartsStopsTheStartAtOnce)
{
	LocalDir local;
	std::string err = local.path() + "/stderr";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	char program[] = VELTO_SHELL_PROGRAM, option[] = "--minicluster", c[] = "-c", pwd[] = "pwd";
	char *argv[] = {program, option, c, pwd, nullptr};
	pid_t pid = -1;
	ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
	posix_spawn_file_actions_destroy(&actions);
	std::string dir;
	while (dir.empty()) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		dir = announced_dir(file_text(err));
	}
	// Well inside the start: the monitor runs, the file system is not made yet.
	std::this_thread::sleep_for(std::chrono::milliseconds(700));
	ASSERT_EQ(kill(pid, SIGINT), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
	EXPECT_THAT(file_text(err), HasSubstr("velto-shell: the throwaway cluster's start was "
					      "stopped (Interrupt); it is being removed\n"));
	// Once the shell has ended, nothing of the start is left running.
	EXPECT_FALSE(starting_in(dir + "/cluster"));
	auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
	while (std::filesystem::exists(dir) && std::chrono::steady_clock::now() < give_up) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_FALSE(std::filesystem::exists(dir));
}

// A cluster whose monitors answer but whose MDS does not (stopped): the
// connect's failure names the MDS, not silent monitors.  A cluster of the
// test's own, since its MDS is stopped for the mount timeout (3 s, which
// libcephfs waits for more than once: the connect takes about 40 s).
TEST(StuckMds, TheConnectFailureNamesTheMdsNotTheMonitors)
{
	if (getenv("VELTO_CLUSTER_DIR") == nullptr) {
		GTEST_SKIP() << "no cluster";
	}
	LocalDir local;
	std::string dir = local.path() + "/cluster";
	std::string script = VELTO_MINICLUSTER_SCRIPT;
	ASSERT_EQ(std::system(
		      (script + " start " + dir + " >" + local.path() + "/start.log 2>&1").c_str()),
		  0)
	    << file_text(local.path() + "/start.log");
	struct Stop {
		std::string command;
		~Stop() { EXPECT_EQ(std::system(command.c_str()), 0); }
	} stop{script + " stop " + dir + " >/dev/null 2>&1"};

	std::string conf = file_text(dir + "/client.conf");
	std::size_t at = conf.find("client mount timeout = ");
	ASSERT_NE(at, std::string::npos) << conf;
	conf.replace(at, conf.find('\n', at) - at, "client mount timeout = 3");
	write_file(local.path() + "/short.conf", conf);
	write_file(local.path() + "/shares.conf",
		   "[data]\npath = /\nvfs objects = ceph\nceph:config_file = " + local.path() +
		       "/short.conf\nceph:user_id = velto\n");
	std::istringstream pids(file_text(dir + "/pids"));
	pid_t mds = -1;
	for (std::string name, pid; pids >> name >> pid;) {
		mds = name == "mds.a" ? std::stoi(pid) : mds;
	}
	ASSERT_GT(mds, 0);
	ASSERT_EQ(kill(mds, SIGSTOP), 0);
	ShellRun run =
	    run_program({"--config", local.path() + "/shares.conf", "-c", "pwd"}, local.path(), "");
	kill(mds, SIGCONT);
	EXPECT_EQ(run.status, 2);
	// While it waits it says so, and what for.
	EXPECT_THAT(run.err, HasSubstr(" answer; waiting for the file system's MDS (cephx user "
				       "client.velto, "));
	EXPECT_THAT(run.err, HasSubstr("velto-shell: connecting share 'data' failed: the monitors "
				       "at "));
	EXPECT_THAT(run.err, HasSubstr(" answer, but the file system's MDS did not serve the mount "
				       "within the client mount timeout: is an MDS active and "
				       "responsive? (Connection timed out)\n"));
}

TEST(Minicluster, TheClientKeyIsForItsOwnerAlone)
{
	const char *dir = getenv("VELTO_CLUSTER_DIR");
	if (dir == nullptr) {
		GTEST_SKIP() << "no cluster";
	}
	struct stat st {};
	ASSERT_EQ(stat((std::string(dir) + "/client.keyring").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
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
