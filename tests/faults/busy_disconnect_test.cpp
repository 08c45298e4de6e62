// Two connections of one process share the mount.  While the second one is
// busy with the workload on another thread, the first disconnects (and
// connects and disconnects again, several times): the mount stays and the
// second connection's work goes on without an error.
#include <cephfs/libcephfs.h>

#include <atomic>
#include <thread>

#include "fault_test.h"

namespace velto::faults {
namespace {

class BusyDisconnect : public FaultTest {};

TEST_F(BusyDisconnect, FirstDisconnectLeavesTheMountServingTheBusySecond)
{
	// The first connection mounts; the second, the workload's, shares it.
	test::Connection first;
	ASSERT_NO_FATAL_FAILURE(connect(first));
	ASSERT_NO_FATAL_FAILURE(start_workload("busy_disconnect", 3, 0));
	ASSERT_EQ(mount_of(first), mount_of(connection_));
	ceph_mount_info *mount = mount_of(connection_);
	Workload &workload = *workload_;
	std::atomic<bool> stop{false};
	std::thread busy([&] {
		while (!stop) {
			workload.round();
		}
	});
	auto rounds_pass = [&](std::size_t n) {
		const std::size_t from = workload.rounds();
		return wait_until([&] { return workload.rounds() >= from + n; }, 60s, 10ms);
	};

	// Connects again while the second connection is busy; the busy thread
	// must be stopped before the test may end, so no fatal assertion here.
	auto reconnect = [&] {
		std::string error;
		const bool ok = first.open("share", &error) != nullptr;
		EXPECT_TRUE(ok) << error;
		return ok && mount_of(first) == mount;
	};
	bool progressed = rounds_pass(2);
	int cycles = 0;
	for (; progressed && cycles < 4; ++cycles) {
		first.close();
		EXPECT_TRUE(ceph_is_mounted(mount));
		progressed = rounds_pass(2);
		if (!reconnect()) {
			break;
		}
		progressed = progressed && rounds_pass(1);
	}
	first.close();
	progressed = progressed && rounds_pass(2);
	stop = true;
	busy.join();
	EXPECT_TRUE(progressed) << "the workload stopped making progress";
	EXPECT_EQ(cycles, 4);
	EXPECT_TRUE(ceph_is_mounted(mount));
	workload.verify_all();
	EXPECT_EQ(workload.figures().errors, 0u);
	printf("%d disconnects of the first connection during %zu rounds of the second\n",
	       cycles + 1, workload.rounds());
	report("disconnect while busy", workload.figures());
}

} // namespace
} // namespace velto::faults
