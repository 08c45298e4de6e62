// A share whose configuration names a monitor address where nothing
// listens, with a short client_mount_timeout: its connect fails with -1 and
// errno once that timeout has passed, leaves no client behind (no thread,
// no descriptor), and a connect of the good share works afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fault_test.h"

namespace velto::faults {
namespace {

constexpr int mount_timeout_s = 3;

class UnreachableMonitors : public FaultTest {
protected:
	void SetUp() override
	{
		if (test::cluster() == nullptr) {
			GTEST_SKIP() << "no cluster";
		}
		// A port bound but never listened on: connections to it are
		// refused, and no other process can take it while the test runs.
		silent_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(silent_, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof addr;
		ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
		ASSERT_EQ(getsockname(silent_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
		const std::string port = std::to_string(ntohs(addr.sin_port));
		port_ = port;
		set_connect_notice([this](const std::string &line) {
			std::lock_guard<std::mutex> lock(notices_mutex_);
			notices_.push_back(line);
		});

		conf_ = ::testing::TempDir() + "no_monitor." + std::to_string(getpid()) + ".conf";
		std::ofstream(conf_)
		    << "[global]\n"
		    << "mon host = [v2:127.0.0.1:" << port << ",v1:127.0.0.1:" << port << "]\n"
		    << "keyring = " << test::cluster()->dir << "/client.keyring\n"
		    << "admin socket =\n"
		    << "log file = " << test::cluster()->dir << "/log/no_monitor.log\n"
		    << "client mount timeout = " << mount_timeout_s << "\n";
		extra_config_ =
		    "[nomon]\npath = /\nvfs objects = ceph\nceph:config_file = " + conf_ +
		    "\nceph:user_id = " + test::cluster()->client + "\n";
		FaultTest::SetUp();
	}

	void TearDown() override
	{
		set_connect_notice(nullptr);
		if (silent_ >= 0) {
			close(silent_);
		}
		if (!conf_.empty()) {
			std::remove(conf_.c_str());
		}
	}

	int silent_ = -1;
	std::string conf_;
	std::string port_;
	std::mutex notices_mutex_;
	std::vector<std::string> notices_;
};

TEST_F(UnreachableMonitors, ConnectFailsAfterTheMountTimeoutAndLeavesNoClient)
{
	// A first mount and unmount, so that what libcephfs sets up once per
	// process is not taken for a client left behind.
	{
		test::Connection warm;
		ASSERT_NO_FATAL_FAILURE(connect(warm));
	}
	const std::size_t threads_before = threads();
	const std::size_t fds_before = descriptors();

	Figures figures;
	for (int attempt = 0; attempt < 2; ++attempt) {
		test::Connection bad;
		std::string error;
		errno = 0;
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(bad.open("nomon", &error), nullptr);
		const int err = errno;
		const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		// The refused connects count as operations, not as errors: they
		// are the outcome this test wants.
		figures.operations++;
		figures.worst_stall = std::max(figures.worst_stall, took);
		EXPECT_EQ(err, ETIMEDOUT) << error;
		// One line on what it waited for, while it waited, and why it
		// gave up, both naming the monitors' address.
		const std::string monitors = "127.0.0.1:" + port_;
		EXPECT_NE(error.find("no answer from the monitors at"), std::string::npos) << error;
		EXPECT_NE(error.find(monitors), std::string::npos) << error;
		{
			std::lock_guard<std::mutex> lock(notices_mutex_);
			ASSERT_EQ(notices_.size(), 1u);
			EXPECT_NE(notices_[0].find("waiting for the monitors at"),
				  std::string::npos)
			    << notices_[0];
			EXPECT_NE(notices_[0].find(monitors), std::string::npos) << notices_[0];
			notices_.clear();
		}
		// Far below the 300 s that libcephfs waits by default: the share's
		// own timeout ended the attempt.
		EXPECT_LT(took, 60s);
		printf("connect to an unreachable monitor: %s after %.1f s (timeout %d s)\n",
		       strerror(err), took.count(), mount_timeout_s);

		// Releasing the client ends its threads; give them a moment to
		// leave /proc.
		EXPECT_TRUE(wait_until([&] { return threads() == threads_before; }, 10s))
		    << threads() << " threads, " << threads_before << " before the connect";
		EXPECT_EQ(descriptors(), fds_before);
	}

	test::Connection good;
	ASSERT_NO_FATAL_FAILURE(connect(good));
	Client client(good.conn(), figures);
	const std::string tree = root("unreachable_monitors");
	ASSERT_TRUE(client.make_dir(tree));
	const FilePlan plan = make_plan(4, 4000);
	ASSERT_TRUE(client.write_file(tree + "/after", plan));
	EXPECT_TRUE(client.verify_file(tree + "/after", plan));
	EXPECT_EQ(figures.errors, 0u);
	report("unreachable monitors", figures);
}

} // namespace
} // namespace velto::faults
