// The active MDS is killed while the workload runs; the standby takes over
// and the workload goes on.  Every operation succeeds or fails with a clean
// error, and every file reported written reads back as written.
#include "fault_test.h"

namespace velto::faults {
namespace {

class MdsFailover : public FaultTest {};

TEST_F(MdsFailover, StandbyTakesOverWhileTheWorkloadRuns)
{
	ASSERT_NO_FATAL_FAILURE(start_workload("mds_failover", 1));
	const std::string victim = cluster_.active_mds();
	ASSERT_FALSE(victim.empty());
	std::string successor;
	bool killed = false, took_over = false, rejoined = false;
	const std::size_t during = run_workload_through([&] {
		killed = cluster_.kill(victim);
		took_over = killed && wait_until(
					  [&] {
						  successor = cluster_.active_mds();
						  return !successor.empty() && successor != victim;
					  },
					  120s);
		// The killed daemon comes back as the new standby.
		rejoined = took_over && cluster_.restart(victim);
	});

	EXPECT_TRUE(killed) << victim;
	EXPECT_TRUE(took_over) << "no other MDS became active after " << victim << " was killed";
	EXPECT_TRUE(rejoined) << victim << " did not rejoin";
	EXPECT_GT(during, 0u);
	printf("%s killed, %s took over; %zu rounds during the failover, %zu in all, %zu files\n",
	       victim.c_str(), successor.c_str(), during, workload_->rounds(), workload_->files());
	report("MDS failover", workload_->figures());
}

} // namespace
} // namespace velto::faults
