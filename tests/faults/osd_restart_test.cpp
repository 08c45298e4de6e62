// One of three OSDs (bluestore, pools of two replicas) is killed while the
// workload runs and started again a few rounds later.  Every operation
// succeeds or fails with a clean error, and every file reported written
// reads back as written.
#include "fault_test.h"

namespace velto::faults {
namespace {

// The OSD that is killed and started again.
constexpr const char *victim = "osd.1";

class OsdRestart : public FaultTest {};

TEST_F(OsdRestart, OneOfThreeOsdsKilledAndRestartedDuringTheWorkload)
{
	ASSERT_NO_FATAL_FAILURE(start_workload("osd_restart", 2));
	Workload &workload = *workload_;
	bool killed = false, restarted = false;
	std::size_t rounds_down = 0;
	const std::size_t during = run_workload_through([&] {
		killed = cluster_.kill(victim);
		// The workload goes on with the OSD down for a few rounds (or
		// for as long as its writes wait for the cluster to notice).
		const std::size_t at_kill = workload.rounds();
		wait_until([&] { return workload.rounds() >= at_kill + 10; }, 60s);
		rounds_down = workload.rounds() - at_kill;
		restarted = killed && cluster_.restart(victim);
	});

	EXPECT_TRUE(killed) << victim;
	EXPECT_TRUE(restarted) << victim << " did not rejoin";
	EXPECT_GT(during, 0u);
	printf("%s down for %zu rounds; %zu rounds during the fault, %zu in all, %zu files\n",
	       victim, rounds_down, during, workload.rounds(), workload.files());
	report("OSD kill and restart", workload.figures());
}

} // namespace
} // namespace velto::faults
