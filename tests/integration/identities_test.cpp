// Shares of different cephx identities in one process, through the shipped
// module loaded by the host layer: each identity is served by a mount of its
// own, in whichever order the shares connect, and shares of one identity
// share one client session on the MDS.  Share "whole" is the cluster's
// unrestricted client at the file system's root; share "restricted" is an
// identity whose caps name /shares only, mounted there (client_mountpoint),
// with the share path /projects.  What the module stored is read back
// through an independent mount.
#include <cephfs/libcephfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cluster_fixture.h"

namespace {

using velto::vfs_call;
using velto::test::cluster;
using velto::test::cluster_share;
using velto::test::Connection;
using velto::test::IndependentMount;
using velto::test::make_fname;

const char *const kUser = "limited";

ceph_mount_info *mount_of(const Connection &c)
{
	return static_cast<ceph_mount_info *>(c.handle()->data);
}

void make_file(ceph_mount_info *m, const char *path)
{
	int fd = ceph_open(m, path, O_CREAT | O_WRONLY, 0644);
	ASSERT_GE(fd, 0) << path << ": " << strerror(-fd);
	ceph_close(m, fd);
}

class IdentitiesTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		const auto *c = cluster();
		if (c == nullptr) {
			return;
		}
		const std::string keyring = c->dir + "/limited.keyring";
		const std::string cmd = "timeout 60 ceph -c " + c->dir +
					"/ceph.conf fs authorize cephfs client." + kUser +
					" /shares rw >" + keyring;
		ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
		limited_conf_ = velto::test::client_conf("limited.conf", keyring,
							 "client_mountpoint = /shares\n");

		IndependentMount outside;
		ASSERT_NE(outside.get(), nullptr);
		for (const char *dir : {"/shares", "/shares/projects", "/projects"}) {
			int r = ceph_mkdir(outside.get(), dir, 0777);
			ASSERT_TRUE(r == 0 || r == -EEXIST) << dir << ": " << strerror(-r);
		}
		make_file(outside.get(), "/shares/projects/inside-only");
		make_file(outside.get(), "/projects/outside-only");
	}

	void SetUp() override
	{
		if (cluster() == nullptr) {
			GTEST_SKIP() << "no cluster: run through ctest";
		}
		const auto *c = cluster();
		velto::test::load_test_config(
		    velto::test::share_config("modules dir = " + velto::modules_dir(), "") +
		    cluster_share("whole", c->conf, c->client) +
		    cluster_share("whole again", c->conf, c->client, "/projects") +
		    cluster_share("restricted", limited_conf_, kUser, "/projects"));
		mem_ = talloc_new(nullptr);
	}
	void TearDown() override { TALLOC_FREE(mem_); }

	// 0, or -1 with errno: a stat of path through conn.
	int stat_through(connection_struct *conn, const char *path)
	{
		errno = 0;
		return vfs_call<&vfs_fn_pointers::stat_fn>(conn, make_fname(mem_, path));
	}

	// The cephx names (without "client.") of this process's sessions on
	// the MDS of rank 0, sorted.
	static std::vector<std::string> own_sessions()
	{
		const std::string cmd =
		    "timeout 60 ceph -c " + cluster()->dir +
		    "/ceph.conf tell mds.cephfs:0 client ls 2>/dev/null | jq -r "
		    "'.[] | select(.client_metadata.pid == \"" +
		    std::to_string(getpid()) + "\") | .client_metadata.entity_id'";
		std::vector<std::string> names;
		FILE *out = popen(cmd.c_str(), "r");
		if (out == nullptr) {
			ADD_FAILURE() << cmd;
			return names;
		}
		char line[256];
		while (fgets(line, sizeof(line), out) != nullptr) {
			names.emplace_back(line, strcspn(line, "\n"));
		}
		EXPECT_EQ(pclose(out), 0) << cmd;
		std::sort(names.begin(), names.end());
		return names;
	}

	static std::string limited_conf_;
	TALLOC_CTX *mem_ = nullptr;
};

std::string IdentitiesTest::limited_conf_;

TEST_F(IdentitiesTest, EachIdentityIsServedByItsOwnMountInEitherOrder)
{
	for (bool whole_first : {true, false}) {
		SCOPED_TRACE(whole_first ? "whole first" : "restricted first");
		Connection whole, restricted;
		std::string error;
		for (bool first : {true, false}) {
			Connection &c = first == whole_first ? whole : restricted;
			const char *name = first == whole_first ? "whole" : "restricted";
			ASSERT_NE(c.open(name, &error), nullptr) << name << ": " << error;
		}
		EXPECT_NE(mount_of(whole), mount_of(restricted));

		// The restricted identity sees /shares as its root and nothing
		// above it; the whole one sees the file system's root.
		EXPECT_EQ(stat_through(restricted.conn(), "/projects/inside-only"), 0)
		    << strerror(errno);
		EXPECT_EQ(stat_through(restricted.conn(), "/projects/outside-only"), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(stat_through(whole.conn(), "/projects/outside-only"), 0)
		    << strerror(errno);
		EXPECT_EQ(stat_through(whole.conn(), "/projects/inside-only"), -1);
		EXPECT_EQ(errno, ENOENT);

		// A file made through each lands under its own root.
		const std::string name =
		    std::string("/projects/made-") + (whole_first ? "second" : "first");
		for (Connection *c : {&whole, &restricted}) {
			files_struct *f = velto::open_file(c->conn(), mem_, name.c_str(),
							   O_CREAT | O_WRONLY, 0644);
			ASSERT_NE(f, nullptr) << strerror(errno);
			EXPECT_EQ(velto::close_file(f), 0);
		}
		whole.close();
		restricted.close();

		IndependentMount outside;
		ASSERT_NE(outside.get(), nullptr);
		struct ceph_statx stx;
		for (const std::string &path : {name, "/shares" + name}) {
			EXPECT_EQ(ceph_statx(outside.get(), path.c_str(), &stx, CEPH_STATX_INO, 0),
				  0)
			    << path;
			ceph_unlink(outside.get(), path.c_str());
		}
	}
}

// Three shares, two of one identity: two mounts, so two client sessions on
// the MDS, and none left once every share has disconnected.
TEST_F(IdentitiesTest, SharesOfOneIdentityShareOneSession)
{
	ASSERT_TRUE(own_sessions().empty()) << "no session of this process before";
	Connection whole, again, restricted;
	std::string error;
	ASSERT_NE(whole.open("whole", &error), nullptr) << error;
	ASSERT_NE(again.open("whole again", &error), nullptr) << error;
	ASSERT_NE(restricted.open("restricted", &error), nullptr) << error;
	EXPECT_EQ(mount_of(whole), mount_of(again));
	EXPECT_NE(mount_of(whole), mount_of(restricted));
	EXPECT_EQ(own_sessions(), (std::vector<std::string>{kUser, cluster()->client}));

	EXPECT_EQ(stat_through(again.conn(), "/projects/outside-only"), 0) << strerror(errno);

	whole.close();
	restricted.close();
	EXPECT_EQ(own_sessions(), std::vector<std::string>{cluster()->client});
	again.close();
	std::vector<std::string> left = own_sessions();
	for (int i = 0; i < 50 && !left.empty(); i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		left = own_sessions();
	}
	EXPECT_TRUE(left.empty()) << left.size() << " sessions left";
}

// The MDS evicts the restricted identity's client: calls through it fail,
// the whole identity's client goes on serving and is still shared, and the
// next connect of the restricted identity gets a new client of its own.
TEST_F(IdentitiesTest, EvictionOfOneIdentityLeavesTheOther)
{
	Connection whole, restricted;
	std::string error;
	ASSERT_NE(whole.open("whole", &error), nullptr) << error;
	ASSERT_NE(restricted.open("restricted", &error), nullptr) << error;
	ceph_mount_info *evicted = mount_of(restricted);
	const std::string cmd = "timeout 60 ceph -c " + cluster()->dir +
				"/ceph.conf tell mds.cephfs:0 client evict id=" +
				std::to_string(ceph_get_instance_id(evicted)) + " >/dev/null 2>&1";
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

	int seen = 0;
	for (int i = 0; i < 100 && seen != ESHUTDOWN; i++) {
		seen = stat_through(restricted.conn(), "/projects/inside-only") == 0 ? 0 : errno;
		if (seen != ESHUTDOWN) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
	}
	ASSERT_EQ(seen, ESHUTDOWN) << "the evicted client still answers";
	EXPECT_EQ(stat_through(whole.conn(), "/projects/outside-only"), 0) << strerror(errno);

	Connection again, renewed;
	ASSERT_NE(again.open("whole again", &error), nullptr) << error;
	EXPECT_EQ(mount_of(again), mount_of(whole));
	ASSERT_NE(renewed.open("restricted", &error), nullptr) << error;
	EXPECT_NE(mount_of(renewed), evicted);
	EXPECT_NE(mount_of(renewed), mount_of(whole));
	EXPECT_EQ(mount_of(restricted), evicted) << "the old connection keeps its client";
	EXPECT_EQ(stat_through(renewed.conn(), "/projects/inside-only"), 0) << strerror(errno);
	EXPECT_EQ(stat_through(renewed.conn(), "/projects/outside-only"), -1);
	EXPECT_EQ(errno, ENOENT);

	restricted.close();
	EXPECT_EQ(stat_through(renewed.conn(), "/projects/inside-only"), 0) << strerror(errno);
	EXPECT_EQ(own_sessions(), (std::vector<std::string>{kUser, cluster()->client}));
}

} // namespace
