// What the fault tests share: a connection to the cluster CTest started for
// the test, a scratch root of its own, and the report of a run's figures.
#pragma once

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

	FaultCluster cluster_;
	std::string extra_config_;
};

} // namespace velto::faults
