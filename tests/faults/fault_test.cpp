/*
 * Connects a test to the share, runs a workload on that connection, and judges the figures it
 * collects. A test calls start_workload first, which fills workload_; run_workload_through then
 * uses it without a check, and report takes the resulting figures.
 */
#include "fault_test.h"

#include <cephfs/libcephfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

namespace velto::faults {

ceph_mount_info *mount_of(const test::Connection &c)
{
	return static_cast<ceph_mount_info *>(c.handle()->data);
}

void FaultTest::SetUp()
{
	if (test::cluster() == nullptr) {
		GTEST_SKIP() << "no cluster: VELTO_CLUSTER_DIR is not set (run through ctest)";
	}
	// extra_config_ is read here, so a derived fixture has to fill it before calling this SetUp.
	test::load_test_config(test::cluster_config() + extra_config_);
}

void FaultTest::connect(test::Connection &connection)
{
	std::string error;
	// A failed ASSERT returns from this function only; callers need ASSERT_NO_FATAL_FAILURE to
	// stop as well.
	ASSERT_NE(connection.open("share", &error), nullptr) << error;
}

std::string FaultTest::root(const std::string &name)
{
	return "/" + name + "." + std::to_string(getpid());
}

void FaultTest::start_workload(const std::string &name, std::uint64_t seed, int warm_up)
{
	if (connection_.conn() == nullptr) {
		ASSERT_NO_FATAL_FAILURE(connect(connection_));
	}
	workload_.emplace(connection_.conn(), root(name), seed);
	ASSERT_TRUE(workload_->setup());
	for (int i = 0; i < warm_up; ++i) {
		workload_->round();
	}
}

void FaultTest::report(const std::string &fault, const Figures &f)
{
	const double stall = f.worst_stall.count();
	printf("| %s | %" PRIu64 " | %" PRIu64 " | %.2f s | %" PRIu64 " |\n", fault.c_str(),
	       f.operations, f.errors, stall, f.bytes_verified);
	RecordProperty("operations", std::to_string(f.operations));
	RecordProperty("errors", std::to_string(f.errors));
	RecordProperty("worst_stall_ms", std::to_string(static_cast<long>(stall * 1000)));
	RecordProperty("bytes_verified", std::to_string(f.bytes_verified));
	std::string notes;
	for (const std::string &note : f.notes) {
		notes += "  " + note + "\n";
	}
	EXPECT_EQ(f.unclean, 0u) << "failures without errno:\n" << notes;
	EXPECT_EQ(f.missing, 0u) << "slots no module fills:\n" << notes;
	EXPECT_EQ(f.mismatches, 0u) << "read back differently:\n" << notes;
	// Without this, a run that read nothing back would pass the mismatch check. Errors that carry
	// an errno are printed, not failed.
	EXPECT_GT(f.bytes_verified, 0u);
	if (f.errors != 0) {
		printf("clean errors:\n%s", notes.c_str());
	}
}

std::size_t FaultTest::run_workload_through(const std::function<void()> &fault)
{
	Workload &workload = *workload_;
	std::atomic<bool> fault_over{false};
	std::thread thread([&] {
		fault();
		fault_over = true;
	});
	const std::size_t before = workload.rounds();
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
	// The deadline ends these rounds, not the fault: join still waits for it to return. A fault
	// that is over at once can leave the count at 0.
	while (!fault_over && std::chrono::steady_clock::now() < deadline) {
		workload.round();
	}
	thread.join();
	const std::size_t during = workload.rounds() - before;
	for (int i = 0; i < 10; ++i) {
		workload.round();
	}
	workload.verify_all();
	return during;
}

} // namespace velto::faults
