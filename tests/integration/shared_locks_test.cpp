// Locks that CephFS holds, with "ceph:cluster locks = yes": two host
// processes (two CephFS clients, lock_peer) refuse each other's conflicting
// byte-range and whole-file locks, a blocking lock waits for the holder,
// and a ceph-fuse mount of the same file system sees the module's locks as
// the module sees its own.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "cephfs_ll.h"
#include "cluster_fixture.h"
#include "lock_peer_process.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using velto::test::CephTest;
using velto::test::LockPeer;

class ClusterLocksTest : public CephTest {
protected:
	void SetUp() override
	{
		CephTest::SetUp();
		file_ = path("f");
		ASSERT_EQ(a_.ask("open " + file_), "ok");
		ASSERT_EQ(b_.ask("open " + file_), "ok");
	}

	std::string file_;
	LockPeer a_;
	LockPeer b_;
};

TEST_F(ClusterLocksTest, TheSecondExclusiveLockOfEitherKindIsRefused)
{
	EXPECT_EQ(a_.ask("lock setlk wr 0 0"), "ok");
	EXPECT_EQ(b_.ask("lock setlk wr 0 0"), "errno 11");
	EXPECT_EQ(b_.ask("lock setlk rd 100 10"), "errno 11");
	EXPECT_EQ(b_.ask("lock getlk wr 0 0"), "held");
	EXPECT_EQ(b_.ask("getlock wr 7 1"), "wr 0 0 " + a_.ask("pid"));
	EXPECT_EQ(a_.ask("lock getlk wr 0 0"), "free") << "its own lock is no conflict";
	EXPECT_EQ(a_.ask("lock setlk un 0 0"), "ok");
	// Ranges: only an overlap conflicts; shared locks share.
	EXPECT_EQ(b_.ask("lock setlk wr 5 5"), "ok");
	EXPECT_EQ(a_.ask("lock setlk wr 0 5"), "ok");
	EXPECT_EQ(a_.ask("lock setlk wr 4 2"), "errno 11");
	EXPECT_EQ(a_.ask("getlock rd 9 1"), "wr 5 5 " + b_.ask("pid"));
	EXPECT_EQ(a_.ask("lock setlk rd 20 5"), "ok");
	EXPECT_EQ(b_.ask("lock setlk rd 20 5"), "ok");
	EXPECT_EQ(b_.ask("lock setlk wr 22 1"), "errno 11");

	EXPECT_EQ(a_.ask("flock ex"), "ok");
	EXPECT_EQ(b_.ask("flock ex"), "errno 11");
	EXPECT_EQ(b_.ask("flock sh"), "errno 11");
	EXPECT_EQ(a_.ask("flock un"), "ok");
	EXPECT_EQ(b_.ask("flock sh"), "ok");
	EXPECT_EQ(a_.ask("flock sh"), "ok");
	EXPECT_EQ(a_.ask("flock ex"), "errno 11");
}

// A blocking lock is answered once the holder unlocks, or once it closes
// the file: a close drops that record's locks.
TEST_F(ClusterLocksTest, ABlockingLockWaitsUntilTheHolderLetsGo)
{
	ASSERT_EQ(a_.ask("lock setlk wr 0 0"), "ok");
	b_.send("lock setlkw wr 0 0");
	EXPECT_EQ(b_.reply(1500ms), std::nullopt) << "granted while held";
	ASSERT_EQ(a_.ask("lock setlk un 0 0"), "ok");
	EXPECT_EQ(b_.reply(20s), "ok");

	a_.send("lock setlkw rd 10 1");
	EXPECT_EQ(a_.reply(1500ms), std::nullopt) << "granted while held";
	ASSERT_EQ(b_.ask("close"), "ok");
	EXPECT_EQ(a_.reply(20s), "ok");
}

// The owner of a lock is the open file, not the process: two opens of one
// process exclude each other, and closing one drops its own locks only.
TEST_F(ClusterLocksTest, EachOpenOfAProcessIsAnOwnerOfItsOwn)
{
	ASSERT_EQ(a_.ask("lock setlk wr 0 10"), "ok");
	ASSERT_EQ(a_.ask("flock ex"), "ok");
	ASSERT_EQ(a_.ask("use 1"), "ok");
	ASSERT_EQ(a_.ask("open " + file_), "ok");
	EXPECT_EQ(a_.ask("lock setlk wr 5 1"), "errno 11");
	EXPECT_EQ(a_.ask("flock ex"), "errno 11");
	EXPECT_EQ(a_.ask("lock setlk wr 20 10"), "ok");
	ASSERT_EQ(a_.ask("use 2"), "ok");
	ASSERT_EQ(a_.ask("open " + file_), "ok");
	ASSERT_EQ(a_.ask("close"), "ok");
	EXPECT_EQ(b_.ask("lock setlk wr 0 1"), "errno 11") << "a third open's close dropped it";
	ASSERT_EQ(a_.ask("use 0"), "ok");
	ASSERT_EQ(a_.ask("close"), "ok");
	EXPECT_EQ(b_.ask("lock setlk wr 0 10"), "ok");
	EXPECT_EQ(b_.ask("flock ex"), "ok");
	EXPECT_EQ(b_.ask("lock setlk wr 25 1"), "errno 11") << "the other open keeps its lock";
}

// What the module's lock owners rest on, measured on raw libcephfs with two
// clients of their own: with the top bit set, CephFS tells owners apart by
// the value alone (one owner on two handles of one client is one holder,
// two owners conflict even in one client); closing a handle drops the locks
// its owner took on it; closing a descriptor leaves the locks of a handle
// of its own; a path-reference handle can hold a write lock.
class RawLockOwners : public CephTest {};

TEST_F(RawLockOwners, LibcephfsTellsOwnersApartAsTheModuleExpects)
{
	velto::test::IndependentMount one, two;
	ceph_mount_info *a = one.get(), *b = two.get();
	ASSERT_TRUE(a != nullptr && b != nullptr);
	const std::string p = path("raw");
	int fd = ceph_open(a, p.c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_GE(fd, 0) << strerror(-fd);
	int fd_b = ceph_open(b, p.c_str(), O_RDWR, 0);
	ASSERT_GE(fd_b, 0) << strerror(-fd_b);
	auto handle = [](ceph_mount_info *m, int d) -> Fh * {
		struct ceph_statx stx;
		EXPECT_EQ(ceph_fstatx(m, d, &stx, CEPH_STATX_INO, 0), 0);
		Inode *in = nullptr;
		EXPECT_EQ(ceph_ll_lookup_inode(m, inodeno_t{stx.stx_ino}, &in), 0);
		Fh *fh = nullptr;
		EXPECT_EQ(ceph_ll_open(m, in, O_PATH, &fh, ceph_mount_perms(m)), 0);
		ceph_ll_put(m, in);
		return fh;
	};
	auto lock = [](ceph_mount_info *m, Fh *fh, short type, uint64_t owner) {
		struct flock fl = {};
		fl.l_type = type;
		fl.l_whence = SEEK_SET;
		fl.l_pid = getpid();
		return ceph_ll_setlk(m, fh, &fl, owner, 0);
	};
	const uint64_t top = UINT64_C(1) << 63;
	Fh *a1 = handle(a, fd), *a2 = handle(a, fd), *b1 = handle(b, fd_b);
	ASSERT_TRUE(a1 != nullptr && a2 != nullptr && b1 != nullptr);

	EXPECT_EQ(lock(a, a1, F_WRLCK, top | 1), 0) << "on a path-reference handle";
	EXPECT_EQ(lock(a, a2, F_WRLCK, top | 1), 0) << "one owner, two handles: one holder";
	EXPECT_EQ(lock(a, a1, F_WRLCK, top | 2), -EAGAIN) << "two owners of one client";
	EXPECT_EQ(lock(b, b1, F_WRLCK, top | 1), -EAGAIN) << "the same value on another client";
	EXPECT_EQ(ceph_close(a, fd), 0);
	EXPECT_EQ(lock(b, b1, F_WRLCK, top | 1), -EAGAIN) << "a descriptor's close dropped it";
	EXPECT_EQ(ceph_ll_close(a, a2), 0);
	EXPECT_EQ(lock(b, b1, F_WRLCK, top | 1), 0) << "closing a handle of the owner drops it";
	EXPECT_EQ(ceph_ll_close(a, a1), 0);
	EXPECT_EQ(ceph_ll_close(b, b1), 0);
	EXPECT_EQ(ceph_close(b, fd_b), 0);
}

// A ceph-fuse mount of the same file system, as another CephFS client.
class CephFuseMount {
public:
	CephFuseMount()
	{
		dir_ = std::filesystem::temp_directory_path() /
		       ("shared_locks_test." + std::to_string(getpid()));
		std::filesystem::create_directories(dir_);
		const velto::test::ClusterInfo *cluster = velto::test::cluster();
		std::string cmd = "ceph-fuse -c " + cluster->conf + " --id " + cluster->client +
				  " " + dir_.string() + " >/dev/null 2>&1";
		mounted_ = system(cmd.c_str()) == 0;
	}
	~CephFuseMount()
	{
		if (mounted_) {
			umount2(dir_.c_str(), MNT_DETACH);
		}
		std::filesystem::remove(dir_);
	}
	CephFuseMount(const CephFuseMount &) = delete;
	CephFuseMount &operator=(const CephFuseMount &) = delete;

	bool mounted() const { return mounted_; }
	std::string at(const std::string &p) const { return dir_.string() + p; }

private:
	std::filesystem::path dir_;
	bool mounted_ = false;
};

// Runs a shell command line; its exit status.
int run(const std::string &line)
{
	int status = system(line.c_str());
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that takes a lock through ceph-fuse and holds it until killed;
// ready once it printed its line.
class Holder {
public:
	explicit Holder(const std::string &line)
	{
		int out[2];
		EXPECT_EQ(pipe(out), 0);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		posix_spawn_file_actions_addclose(&actions, out[0]);
		// A group of its own, so that every process of the line goes.
		posix_spawnattr_t attr;
		posix_spawnattr_init(&attr);
		posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
		posix_spawnattr_setpgroup(&attr, 0);
		std::string sh_line = line;
		char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
				sh_line.data(), nullptr};
		EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", &actions, &attr, argv, environ), 0);
		posix_spawn_file_actions_destroy(&actions);
		posix_spawnattr_destroy(&attr);
		close(out[1]);
		out_ = out[0];
		// The whole line, and the pipe kept open while the holder lives:
		// a holder whose line is written in pieces must not meet a closed
		// pipe (and die, dropping its lock) after the first of them.
		pollfd ready{out_, POLLIN, 0};
		char c = 0;
		while (c != '\n' && poll(&ready, 1, 20000) == 1 && read(out_, &c, 1) == 1) {
		}
		ready_ = c == '\n';
	}
	~Holder()
	{
		kill(-pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		close(out_);
	}
	Holder(const Holder &) = delete;
	Holder &operator=(const Holder &) = delete;

	bool ready() const { return ready_; }

private:
	pid_t pid_ = -1;
	int out_ = -1;
	bool ready_ = false;
};

TEST_F(ClusterLocksTest, CephFuseAndTheModuleSeeEachOthersLocks)
{
	CephFuseMount fuse;
	ASSERT_TRUE(fuse.mounted());
	const std::string f = fuse.at(file_);
	const std::string lockf =
	    "python3 -c 'import fcntl, sys; fcntl.lockf(open(sys.argv[1], \"r+\"), "
	    "fcntl.LOCK_EX | fcntl.LOCK_NB)' " +
	    f + " 2>/dev/null";
	const std::string flock = "flock -n -x " + f + " true";

	ASSERT_EQ(a_.ask("lock setlk wr 0 0"), "ok");
	ASSERT_EQ(a_.ask("flock ex"), "ok");
	EXPECT_NE(run(lockf), 0) << "ceph-fuse got a byte-range lock the module holds";
	EXPECT_NE(run(flock), 0) << "ceph-fuse got a whole-file lock the module holds";
	ASSERT_EQ(a_.ask("lock setlk un 0 0"), "ok");
	ASSERT_EQ(a_.ask("flock un"), "ok");
	EXPECT_EQ(run(lockf), 0);
	EXPECT_EQ(run(flock), 0);

	{
		Holder holder("exec flock -x " + f + " sh -c 'echo held; exec sleep 60'");
		ASSERT_TRUE(holder.ready());
		EXPECT_EQ(b_.ask("flock ex"), "errno 11");
		EXPECT_EQ(b_.ask("lock setlk wr 0 0"), "ok") << "the two kinds are apart";
		EXPECT_EQ(b_.ask("lock setlk un 0 0"), "ok");
	}
	{
		Holder holder(
		    "exec python3 -c 'import fcntl, sys, time; f = open(sys.argv[1], \"r+\"); "
		    "fcntl.lockf(f, fcntl.LOCK_EX); print(\"held\", flush=True); "
		    "time.sleep(60)' " +
		    f);
		ASSERT_TRUE(holder.ready());
		EXPECT_EQ(b_.ask("lock setlk rd 0 1"), "errno 11");
		EXPECT_EQ(b_.ask("lock getlk wr 0 0"), "held");
	}
	EXPECT_EQ(b_.ask("lock setlkw wr 0 0"), "ok") << "the holder's end released its lock";
}

} // namespace
