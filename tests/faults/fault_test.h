// What the fault tests share: a connection to the cluster CTest started for
// the test, a scratch root of its own, and the report of a run's figures.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cluster_fixture.h"
#include "fault_cluster.h"
#include "workload.h"

namespace velto::faults {

class FaultTest : public ::testing::Test {
protected:
	// Skips without a cluster; loads the configuration of the share
	// "share" on it, followed by extra_config.
	void SetUp() override;

	// Connects the share into connection; fails the test on an error.
	void connect(test::Connection &connection);

	// "/NAME.PID": a tree of this test on CephFS.
	static std::string root(const std::string &name);

	// Prints the figures as a row of the table in docs/faults.md, records
	// them as test properties, and checks that every failure was a clean
	// error and nothing read back differed from what was written.
	void report(const std::string &fault, const Figures &figures);

	// Runs workload rounds while fault runs on a thread of its own (at
	// most 240 s), then ten rounds more, and reads back every file the
	// workload recorded.  The number of rounds made while the fault ran.
	static std::size_t run_workload_through(Workload &workload,
						const std::function<void()> &fault);

	FaultCluster cluster_;
	std::string extra_config_;
};

} // namespace velto::faults
