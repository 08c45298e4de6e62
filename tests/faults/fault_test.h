// What the fault tests share: a connection to the cluster CTest started for
// the test, a workload in a scratch root of its own, and the report of a
// run's figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cluster_fixture.h"
#include "fault_cluster.h"
#include "workload.h"

struct ceph_mount_info;

namespace velto::faults {

// Times in the fault tests read as 60s and 10ms.
using namespace std::chrono_literals;

// The CephFS mount that serves connection c.
ceph_mount_info *mount_of(const test::Connection &c);

class FaultTest : public ::testing::Test {
protected:
	// Skips without a cluster; loads the configuration of the share
	// "share" on it, followed by extra_config.
	void SetUp() override;

	// Connects the share into connection; fails the test on an error.
	void connect(test::Connection &connection);

	// "/NAME.PID": a tree of this test on CephFS.
	static std::string root(const std::string &name);

	// Starts workload_ in the tree root(name) on connection_ (connected
	// first unless it is already): the tree made and warm_up rounds run.
	// Fails the test on an error.
	void start_workload(const std::string &name, std::uint64_t seed, int warm_up = 10);

	// Prints the figures as a row of the table in docs/faults.md, records
	// them as test properties, and checks that every failure was a clean
	// error and nothing read back differed from what was written.
	void report(const std::string &fault, const Figures &figures);

	// Runs rounds of workload_ while fault runs on a thread of its own (at
	// most 240 s), then ten rounds more, and reads back every file the
	// workload recorded.  The number of rounds made while the fault ran.
	std::size_t run_workload_through(const std::function<void()> &fault);

	FaultCluster cluster_;
	std::string extra_config_;
	test::Connection connection_;
	std::optional<Workload> workload_;
};

} // namespace velto::faults
