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

using namespace std::chrono_literals;

ceph_mount_info *mount_of(const test::Connection &c)
{
	return static_cast<ceph_mount_info *>(c.handle()->data);
}

class BusyDisconnect : public FaultTest {};

TEST_F(BusyDisconnect, FirstDisconnectLeavesTheMountServingTheBusySecond)
{
	test::Connection first, second;
	ASSERT_NO_FATAL_FAILURE(connect(first));
	ASSERT_NO_FATAL_FAILURE(connect(second));
	ASSERT_EQ(mount_of(first), mount_of(second));
	ceph_mount_info *mount = mount_of(second);

	Workload workload(second.conn(), root("busy_disconnect"), 3);
	ASSERT_TRUE(workload.setup());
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
