// The mounts against the real cluster, through the shipped module
// loaded by the host layer.
#include <cephfs/libcephfs.h>

#include <cstdio>
#include <fstream>

#include "cluster_fixture.h"

namespace {

using velto::test::cluster_share;
using velto::test::cluster;
using velto::test::Connection;

ceph_mount_info *mount_of(const Connection &c)
{
	return static_cast<ceph_mount_info *>(c.handle()->data);
}

class MountTest : public ::testing::Test {
protected:
	// The share "share" of the cluster, and three that CephFS refuses: one
	// whose configuration file is missing, one whose cephx user is
	// unknown, one whose key is not base64.
	void SetUp() override
	{
		if (cluster() == nullptr) {
			GTEST_SKIP() << "no cluster: run through ctest";
		}
		const auto *c = cluster();
		missing_conf_ = c->dir + "/no-such-file.conf";
		std::remove(missing_conf_.c_str());
		malformed_keyring_ = c->dir + "/malformed.keyring";
		std::ofstream(malformed_keyring_)
		    << "[client." << c->client << "]\n\tkey = not*a*key\n";
		velto::test::load_test_config(
		    velto::test::cluster_config() +
		    cluster_share("missing", missing_conf_, c->client) +
		    cluster_share("stranger", c->conf, "nobody-here") +
		    cluster_share("malformed",
				  velto::test::client_conf("malformed.conf", malformed_keyring_),
				  c->client));
	}

	std::string missing_conf_;
	std::string malformed_keyring_;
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

// A refused connect fails cleanly, with errno and a line that names what
// it is about (for a malformed key not a bare "Input/output error"), and
// a connect after it works.
TEST_F(MountTest, RefusedConnectsSayWhyAndLaterConnectsWork)
{
	const std::string client = cluster()->client;
	const struct {
		const char *share;
		int error;
		std::string says;
	} cases[] = {
	    {"missing", ENOENT, "ceph:config_file " + missing_conf_ + ": "},
	    {"stranger", EACCES, "cephx user client.nobody-here was refused"},
	    {"malformed", EIO,
	     "the key of cephx user client." + client + " in " + malformed_keyring_ +
		 " is malformed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.share);
		Connection bad, good;
		std::string error;
		errno = 0;
		EXPECT_EQ(bad.open(c.share, &error), nullptr);
		EXPECT_EQ(errno, c.error) << error;
		EXPECT_NE(error.find(c.says), std::string::npos) << error;
		ASSERT_NE(good.open("share", &error), nullptr) << error;
		EXPECT_TRUE(ceph_is_mounted(mount_of(good)));
	}
}

} // namespace
