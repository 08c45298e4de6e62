// The shared mount against the real cluster, through the shipped module
// loaded by the host layer.
#include <cephfs/libcephfs.h>

#include <cstdio>
#include <fstream>

#include "cluster_fixture.h"

namespace {

using velto::test::cluster;
using velto::test::Connection;

ceph_mount_info *mount_of(const Connection &c)
{
	return static_cast<ceph_mount_info *>(c.handle()->data);
}

class MountTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (cluster() == nullptr) {
			GTEST_SKIP() << "no cluster: run through ctest";
		}
		const auto *c = cluster();
		missing_conf_ = c->dir + "/no-such-file.conf";
		std::remove(missing_conf_.c_str());
		velto::test::load_test_config(
		    velto::test::cluster_config() +
		    "[missing]\npath = /\nvfs objects = ceph\nceph:config_file = " + missing_conf_ +
		    "\nceph:user_id = " + c->client + "\n" +
		    "[stranger]\npath = /\nvfs objects = ceph\nceph:config_file = " + c->conf +
		    "\nceph:user_id = nobody-here\n");
	}

	std::string missing_conf_;
};

TEST_F(MountTest, ConnectionsShareOneMountUntilTheLastDisconnect)
{
	Connection first, second;
	std::string error;
	ASSERT_NE(first.open("share", &error), nullptr) << error;
	ASSERT_NE(second.open("share", &error), nullptr) << error;
	ASSERT_NE(mount_of(first), nullptr);
	EXPECT_EQ(mount_of(first), mount_of(second));
	EXPECT_TRUE(ceph_is_mounted(mount_of(first)));

	struct statvfs st;
	EXPECT_EQ(ceph_statfs(mount_of(second), "/", &st), 0);

	// The first disconnect leaves the mount serving the second connection.
	first.close();
	EXPECT_TRUE(ceph_is_mounted(mount_of(second)));
	EXPECT_EQ(ceph_statfs(mount_of(second), "/", &st), 0);
	second.close();

	// A connect after the last disconnect mounts afresh and works.
	Connection third;
	ASSERT_NE(third.open("share", &error), nullptr) << error;
	EXPECT_TRUE(ceph_is_mounted(mount_of(third)));
	EXPECT_EQ(ceph_statfs(mount_of(third), "/", &st), 0);
}

TEST_F(MountTest, MissingConfigFileFailsCleanlyAndLaterConnectWorks)
{
	Connection bad, good;
	std::string error;
	errno = 0;
	EXPECT_EQ(bad.open("missing", &error), nullptr);
	EXPECT_EQ(errno, ENOENT) << error;
	EXPECT_NE(error.find("ceph:config_file " + missing_conf_ + ": "), std::string::npos)
	    << error;
	ASSERT_NE(good.open("share", &error), nullptr) << error;
	EXPECT_TRUE(ceph_is_mounted(mount_of(good)));
}

TEST_F(MountTest, UserIdSelectsTheCephxIdentity)
{
	Connection stranger, good;
	std::string error;
	errno = 0;
	EXPECT_EQ(stranger.open("stranger", &error), nullptr);
	EXPECT_EQ(errno, EACCES) << error;
	EXPECT_NE(error.find("cephx user client.nobody-here was refused"), std::string::npos)
	    << error;
	ASSERT_NE(good.open("share", &error), nullptr) << error;
	EXPECT_TRUE(ceph_is_mounted(mount_of(good)));
}

// A key that is not base64 fails the connect with a line that says so, not
// with a bare "Input/output error".
TEST_F(MountTest, MalformedKeySaysSo)
{
	const auto *c = cluster();
	const std::string keyring = c->dir + "/malformed.keyring";
	const std::string conf = c->dir + "/malformed.conf";
	std::ofstream(keyring) << "[client." << c->client << "]\n\tkey = not*a*key\n";
	std::ifstream in(c->conf);
	std::ofstream out(conf);
	for (std::string line; std::getline(in, line);) {
		out << (line.rfind("keyring", 0) == 0 ? "keyring = " + keyring : line) << "\n";
	}
	out.close();
	velto::test::load_test_config(velto::test::cluster_config() +
				      "[malformed]\npath = /\nvfs objects = ceph\n"
				      "ceph:config_file = " +
				      conf + "\nceph:user_id = " + c->client + "\n");
	Connection bad, good;
	std::string error;
	EXPECT_EQ(bad.open("malformed", &error), nullptr);
	EXPECT_NE(error.find("the key of cephx user client." + c->client + " in " + keyring +
			     " is malformed"),
		  std::string::npos)
	    << error;
	ASSERT_NE(good.open("share", &error), nullptr) << error;
}

} // namespace
