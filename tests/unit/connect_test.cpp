// The shared mount: connect and disconnect against the recording double.
#include <cstring>

#include "unit_fixture.h"

namespace {

using cephfs_double::Args;
using cephfs_double::calls_named;
using cephfs_double::fake_mount;
using cephfs_double::names;
using velto::DebugCapture;
using velto::ScopedDebugLevels;
using velto::test::Connection;
using StringList = std::vector<std::string>;

class ConnectTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		velto::test::ceph_module();
		velto::test::load_test_config(R"([share]
path = /
vfs objects = ceph
ceph:config_file = /etc/first.conf
ceph:user_id = alice
[other]
path = /other
vfs objects = ceph
ceph:config_file = /etc/second.conf
ceph:user_id = bob
[plain]
path = /
vfs objects = ceph
)");
		cephfs_double::reset();
	}
	void TearDown() override { cephfs_double::reset(); }

	static connection_struct *connect(Connection &c, const char *share)
	{
		std::string error;
		return c.open(share, &error);
	}
	static const char *dosmode_option(const char *share)
	{
		return velto::share_option(velto::share_number(share), "veltod async dosmode",
					   nullptr);
	}
};

const StringList mount_sequence = {"ceph_create",   "ceph_conf_read_file", "ceph_conf_get",
				   "ceph_conf_set", "ceph_conf_set",	   "ceph_mount",
				   "ceph_umask"};

TEST_F(ConnectTest, FirstConnectCreatesConfiguresAndMounts)
{
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
	EXPECT_EQ(c.handle()->data, fake_mount());

	const auto &calls = cephfs_double::calls();
	EXPECT_EQ(calls[0].args[1], cephfs_double::Arg("alice"));
	EXPECT_EQ(calls[1].args, (Args{fake_mount(), "/etc/first.conf"}));
	EXPECT_EQ(calls[2].args[1], cephfs_double::Arg("log file"));
	EXPECT_EQ(calls[2].args[3], cephfs_double::Arg(std::uint64_t{256}));
	EXPECT_EQ(calls[3].args, (Args{fake_mount(), "client_acl_type", "posix_acl"}));
	EXPECT_EQ(calls[4].args, (Args{fake_mount(), "fuse_default_permissions", "false"}));
	EXPECT_EQ(calls[5].args, (Args{fake_mount(), std::nullopt}));
	// Creations keep the modes the host gives.
	EXPECT_EQ(calls[6].args, (Args{fake_mount(), 0u}));

	EXPECT_STREQ(dosmode_option("share"), "false");
}

TEST_F(ConnectTest, MountingConnectLeavesErrnoAlone)
{
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	vfs_handle_struct *handle = c.handle();
	handle->fns->disconnect_fn(handle);
	cephfs_double::reset();
	errno = 1234;
	EXPECT_EQ(handle->fns->connect_fn(handle, "share", "user"), 0);
	EXPECT_EQ(errno, 1234);
	EXPECT_EQ(names(), mount_sequence);
}

TEST_F(ConnectTest, UnsetOptionsPassNull)
{
	Connection c;
	ASSERT_NE(connect(c, "plain"), nullptr);
	const auto &calls = cephfs_double::calls();
	EXPECT_EQ(calls[0].args[1], cephfs_double::Arg(std::nullopt));
	EXPECT_EQ(calls[1].args, (Args{fake_mount(), std::nullopt}));
}

TEST_F(ConnectTest, LaterConnectsShareTheMountAndReadNoOptions)
{
	ScopedDebugLevels levels("12:10");
	Connection first, second, third;
	ASSERT_NE(connect(first, "share"), nullptr);
	cephfs_double::reset();
	DebugCapture capture;
	ASSERT_NE(connect(second, "other"), nullptr);
	ASSERT_NE(connect(third, "share"), nullptr);
	EXPECT_TRUE(cephfs_double::calls().empty());
	EXPECT_TRUE(capture.records().empty());
	EXPECT_EQ(second.handle()->data, first.handle()->data);
	EXPECT_EQ(third.handle()->data, first.handle()->data);
	EXPECT_EQ(dosmode_option("other"), nullptr) << "only the mounting connect sets it";

	// Three connections: the first two disconnects keep the mount.
	third.close();
	first.close();
	EXPECT_TRUE(cephfs_double::calls().empty());
	second.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));

	// The next connect mounts afresh.
	cephfs_double::reset();
	Connection again;
	ASSERT_NE(connect(again, "other"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
	EXPECT_EQ(calls_named("ceph_conf_read_file")[0].args[1], cephfs_double::Arg("/etc/second.conf"));
}

struct Failure {
	const char *function;
	std::vector<std::int64_t> script;
	size_t calls_before_release; // calls up to and including the failing one
	bool released;
};

void PrintTo(const Failure &f, std::ostream *os)
{
	*os << f.function << " failing with " << f.script.back();
}

class ConnectFailure : public ConnectTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ConnectFailure, FailsWithErrnoAndLeavesNoClient)
{
	const Failure &f = GetParam();
	const std::int64_t error = f.script.back();
	cephfs_double::script(f.function, f.script);
	Connection c;
	errno = 0;
	EXPECT_EQ(connect(c, "share"), nullptr);
	EXPECT_EQ(errno, -error);

	StringList expected(mount_sequence.begin(), mount_sequence.begin() + f.calls_before_release);
	if (f.released) {
		expected.push_back("ceph_release");
	}
	EXPECT_EQ(names(), expected);
	EXPECT_EQ(dosmode_option("share"), nullptr);

	// Nothing is left mounted or counted: the next connect starts again
	// from ceph_create, and its single disconnect unmounts.
	cephfs_double::reset();
	ASSERT_NE(connect(c, "share"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
	cephfs_double::reset();
	c.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ConnectFailure,
    ::testing::Values(Failure{"ceph_create", {-12}, 1, false},
		      Failure{"ceph_conf_read_file", {-2}, 2, true},
		      Failure{"ceph_conf_get", {-36}, 3, true},
		      Failure{"ceph_conf_set", {-22}, 4, true},
		      Failure{"ceph_conf_set", {0, -95}, 5, true},
		      Failure{"ceph_mount", {-110}, 6, true}),
    [](const auto &info) {
	    return std::string(info.param.function + 5) + "_" + std::to_string(info.index);
    });

TEST_F(ConnectTest, DisconnectWithoutMountOnlyReportsIt)
{
	ScopedDebugLevels levels("12:0");
	DebugCapture capture;
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	vfs_handle_struct *handle = c.handle();
	handle->fns->disconnect_fn(handle); // the only connection goes
	cephfs_double::reset();
	handle->fns->disconnect_fn(handle); // a disconnect too many
	EXPECT_TRUE(cephfs_double::calls().empty());
	auto records = capture.records();
	ASSERT_EQ(records.size(), 1u) << "one error line";
	EXPECT_EQ(records[0].level, 0);

	// The count did not go below zero: one connect, one disconnect unmounts.
	Connection again;
	ASSERT_NE(connect(again, "share"), nullptr);
	cephfs_double::reset();
	again.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));
	c.close(); // the host's own disconnect of the first connection: one more error line
}

TEST_F(ConnectTest, UnmountAndReleaseFailuresAreReportedAndStateCleared)
{
	ScopedDebugLevels levels("12:0");
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	cephfs_double::script("ceph_unmount", {-5});
	cephfs_double::script("ceph_release", {-16});
	DebugCapture capture;
	c.close();
	EXPECT_EQ(names(), (StringList{"ceph_create", "ceph_conf_read_file", "ceph_conf_get",
				       "ceph_conf_set", "ceph_conf_set", "ceph_mount", "ceph_umask",
				       "ceph_unmount", "ceph_release"}));
	const auto records = capture.records();
	ASSERT_EQ(records.size(), 2u) << "one error line for each";
	EXPECT_EQ(records[0].level, 0);
	EXPECT_EQ(records[1].level, 0);
	cephfs_double::reset();
	ASSERT_NE(connect(c, "share"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
}

TEST_F(ConnectTest, NothingIsFormattedBelowTheTraceLevel)
{
	ScopedDebugLevels levels("12:9");
	DebugCapture capture;
	auto before = velto::debug_counters();
	Connection a, b;
	ASSERT_NE(connect(a, "share"), nullptr);
	ASSERT_NE(connect(b, "share"), nullptr);
	b.close();
	a.close();
	cephfs_double::script("ceph_mount", {-110});
	EXPECT_EQ(connect(a, "share"), nullptr);
	auto after = velto::debug_counters();
	// The host reports the failed connect in its own class; the module
	// started no message at all.
	auto records = capture.records();
	for (const auto &r : records) {
		EXPECT_NE(r.cls, DBGC_VFS) << r.text;
	}
	EXPECT_EQ(after.headers - before.headers, records.size());
}

} // namespace
