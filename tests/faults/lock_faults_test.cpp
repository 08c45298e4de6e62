// Locks that CephFS holds ("ceph:cluster locks = yes") when the cluster
// misbehaves: the MDS evicts the client of the process that holds them,
// and the other processes get them; the active MDS fails over, and the
// holder keeps them.  Two host processes of their own (lock_peer), one
// CephFS client each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fault_cluster.h"
#include "lock_peer_process.h"

namespace velto::faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LockPeer;

class LockFaults : public ::testing::Test {
protected:
	void SetUp() override
	{
		file_ = "/lock_faults." + std::to_string(getpid()) + "." +
			::testing::UnitTest::GetInstance()->current_test_info()->name();
		ASSERT_EQ(holder_.ask("open " + file_), "ok");
		ASSERT_EQ(other_.ask("open " + file_), "ok");
		ASSERT_EQ(holder_.ask("lock setlk wr 0 0"), "ok");
		ASSERT_EQ(holder_.ask("flock ex"), "ok");
		ASSERT_EQ(other_.ask("lock setlk wr 0 0"), "errno 11");
		ASSERT_EQ(other_.ask("flock ex"), "errno 11");
	}

	static double seconds_since(Clock::time_point start)
	{
		return std::chrono::duration<double>(Clock::now() - start).count();
	}

	FaultCluster cluster_;
	std::string file_;
	LockPeer holder_;
	LockPeer other_;
};

TEST_F(LockFaults, EvictingTheHoldersClientReleasesItsLocks)
{
	const std::string cmd = "timeout 60 ceph -c " + cluster_.dir() + "/ceph.conf tell " +
				cluster_.active_mds() + " client evict id=" + holder_.ask("id") +
				" >/dev/null 2>&1";
	const Clock::time_point evicted = Clock::now();
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

	other_.send("lock setlkw wr 0 0");
	EXPECT_EQ(other_.reply(60s), "ok") << "the byte-range lock was not released";
	const double posix_after = seconds_since(evicted);
	EXPECT_EQ(other_.ask("flock ex"), "ok") << "the whole-file lock was not released";
	// The evicted client answers with an error, not a hang.
	const std::string refused = holder_.ask("lock setlk wr 0 0");
	EXPECT_NE(refused, "ok");
	printf("evicted holder: the other client got the byte-range lock %.1f s after the "
	       "eviction, the whole-file lock at once; the evicted client answers \"%s\"\n",
	       posix_after, refused.c_str());
	holder_.kill_now();
}

TEST_F(LockFaults, TheHolderKeepsItsLocksThroughAnMdsFailover)
{
	const std::string victim = cluster_.active_mds();
	ASSERT_TRUE(cluster_.kill(victim)) << victim;
	const Clock::time_point killed = Clock::now();
	ASSERT_TRUE(wait_until(
	    [&] {
		    const std::string now = cluster_.active_mds();
		    return !now.empty() && now != victim;
	    },
	    120s))
	    << "no other MDS became active";
	const double took_over = seconds_since(killed);

	// Once the new MDS answers, the holder's locks are there again.
	EXPECT_EQ(other_.ask("lock setlk wr 0 0"), "errno 11");
	EXPECT_EQ(other_.ask("flock ex"), "errno 11");
	const double answered = seconds_since(killed);
	EXPECT_EQ(holder_.ask("lock setlk un 0 0"), "ok");
	EXPECT_EQ(holder_.ask("flock un"), "ok");
	EXPECT_EQ(other_.ask("lock setlk wr 0 0"), "ok");
	EXPECT_EQ(other_.ask("flock ex"), "ok");
	printf("MDS failover: %s killed, the standby active after %.1f s; the locks were "
	       "still held when the other client asked, %.1f s after the kill\n",
	       victim.c_str(), took_over, answered);
	EXPECT_TRUE(cluster_.restart(victim));
}

} // namespace
} // namespace velto::faults
