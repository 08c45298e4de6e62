#include "fault_test.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace velto::faults {

void FaultTest::SetUp()
{
	if (test::cluster() == nullptr) {
		GTEST_SKIP() << "no cluster: VELTO_CLUSTER_DIR is not set (run through ctest)";
	}
	test::load_test_config(test::cluster_config() + extra_config_);
}

void FaultTest::connect(test::Connection &connection)
{
	std::string error;
	ASSERT_NE(connection.open("share", &error), nullptr) << error;
}

std::string FaultTest::root(const std::string &name)
{
	return "/" + name + "." + std::to_string(getpid());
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
	EXPECT_GT(f.bytes_verified, 0u);
	if (f.errors != 0) {
		printf("clean errors:\n%s", notes.c_str());
	}
}

} // namespace velto::faults
