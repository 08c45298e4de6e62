// A cephx identity whose caps name one subtree (made with "ceph fs authorize
// cephfs client.NAME /restricted rw"), through the shipped module loaded by
// the host layer: with client_mountpoint it mounts that subtree and every
// path stays inside it; without, the connect fails and says why.  What the
// module stored is read back through an independent, unrestricted mount.
#include <cephfs/libcephfs.h>
#include <fcntl.h>

#include <cstdlib>

#include "cluster_fixture.h"

namespace {

using velto::vfs_call;
using velto::test::cluster_share;
using velto::test::client_conf;
using velto::test::cluster;
using velto::test::Connection;
using velto::test::make_fname;

// Suite setup uses one unrestricted mount to prepare both directories, a secret file and two
// symbolic links, then writes two client configurations that differ in their client_mountpoint
// line. Each test loads a host configuration with a "rooted" and an "unrooted" share, opens one
// through a Connection and drives operations through vfs_call. The static mount lives for the
// whole suite, so it also serves to look at the results from outside. Names on the cluster are
// fixed, so leftovers of an earlier run are removed or tolerated.
const char *const kUser = "restricted";
const char *const kRoot = "/restricted";
const char *const kOutside = "/restricted_outside";

class RestrictedIdentityTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		const auto *c = cluster();
		if (c == nullptr) {
			return;
		}
		// The redirection writes the keyring to the file both client configurations name below,
		// and the timeout turns a hanging cluster command into a failed assertion.
		std::string cmd = "timeout 60 ceph -c " + c->dir +
				  "/ceph.conf fs authorize cephfs client." + kUser + " " + kRoot +
				  " rw >" + c->dir + "/restricted.keyring";
		ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

		ASSERT_EQ(ceph_create(&outside_, c->client.c_str()), 0);
		ASSERT_EQ(ceph_conf_read_file(outside_, c->conf.c_str()), 0);
		ASSERT_EQ(ceph_mount(outside_, "/"), 0);
		for (const char *dir : {kRoot, kOutside}) {
			// -EEXIST is accepted because the directories are not removed at the end and may
			// remain from an earlier run.
			int r = ceph_mkdir(outside_, dir, 0777);
			ASSERT_TRUE(r == 0 || r == -EEXIST) << dir << ": " << strerror(-r);
		}
		int fd =
		    ceph_open(outside_, "/restricted_outside/secret", O_CREAT | O_WRONLY, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ceph_write(outside_, fd, "secret", 6, 0), 6);
		ceph_close(outside_, fd);
		// Results are ignored since a first run has nothing to remove; a leftover link would make
		// ceph_symlink fail with -EEXIST.
		ceph_unlink(outside_, "/restricted/abs");
		ceph_unlink(outside_, "/restricted/rel");
		// On the unrestricted mount both links lead to the directory holding the secret, so a
		// failed lookup through the rooted share comes from confinement, not from a dangling link.
		ASSERT_EQ(ceph_symlink(outside_, kOutside, "/restricted/abs"), 0);
		ASSERT_EQ(ceph_symlink(outside_, "../restricted_outside", "/restricted/rel"), 0);

		const std::string keyring = c->dir + "/restricted.keyring";
		rooted_conf_ = client_conf("restricted-rooted.conf", keyring,
					   std::string("client_mountpoint = ") + kRoot + "\n");
		unrooted_conf_ = client_conf("restricted-unrooted.conf", keyring);
	}
	static void TearDownTestSuite()
	{
		// Still null when there was no cluster and the suite setup returned early.
		if (outside_ != nullptr) {
			ceph_unmount(outside_);
			ceph_release(outside_);
			outside_ = nullptr;
		}
	}

	void SetUp() override
	{
		// The suite setup only returns quietly without a cluster, so the skip happens here.
		// TearDown still runs then, and TALLOC_FREE accepts the null mem_.
		if (cluster() == nullptr) {
			GTEST_SKIP() << "no cluster: run through ctest";
		}
		velto::test::load_test_config(
		    velto::test::share_config("modules dir = " + velto::modules_dir(), "") +
		    cluster_share("rooted", rooted_conf_, kUser) +
		    cluster_share("unrooted", unrooted_conf_, kUser));
		mem_ = talloc_new(nullptr);
	}
	void TearDown() override { TALLOC_FREE(mem_); }

	int stat_through(connection_struct *conn, const char *path)
	{
		smb_filename *n = make_fname(mem_, path);
		// Cleared so that a caller checking errno sees what this call set, not an older value.
		errno = 0;
		return vfs_call<&vfs_fn_pointers::stat_fn>(conn, n);
	}

	static ceph_mount_info *outside_;
	static std::string rooted_conf_;
	static std::string unrooted_conf_;
	TALLOC_CTX *mem_ = nullptr;
};

ceph_mount_info *RestrictedIdentityTest::outside_ = nullptr;
std::string RestrictedIdentityTest::rooted_conf_;
std::string RestrictedIdentityTest::unrooted_conf_;

TEST_F(RestrictedIdentityTest, WithoutClientMountpointTheConnectSaysWhy)
{
	Connection c;
	std::string error;
	errno = 0;
	EXPECT_EQ(c.open("unrooted", &error), nullptr);
	EXPECT_EQ(errno, EPERM);
	// The message must name the identity, the missing setting and the configuration file to edit.
	EXPECT_NE(error.find("client.restricted"), std::string::npos) << error;
	EXPECT_NE(error.find("client_mountpoint"), std::string::npos) << error;
	EXPECT_NE(error.find(unrooted_conf_), std::string::npos) << error;
}

TEST_F(RestrictedIdentityTest, MountsItsSubtreeAndWritesLandThere)
{
	Connection c;
	std::string error;
	connection_struct *conn = c.open("rooted", &error);
	ASSERT_NE(conn, nullptr) << error;

	smb_filename *dir = make_fname(mem_, "/d");
	// The file goes before its directory, as a non-empty directory cannot be removed. Both may be
	// absent, so only the mkdirat that follows is asserted.
	vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn, conn->cwd_fsp, make_fname(mem_, "/d/f"), 0);
	vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn, conn->cwd_fsp, dir, AT_REMOVEDIR);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn, conn->cwd_fsp, dir, 0755), 0)
	    << strerror(errno);
	files_struct *f = velto::open_file(conn, mem_, "/d/f", O_CREAT | O_RDWR, 0644);
	ASSERT_NE(f, nullptr) << strerror(errno);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn, f,
							static_cast<const void *>("inside"),
							size_t{6}, off_t{0}),
		  6);
	// Eight bytes are requested but six return; the zeroed remainder terminates the string for the
	// comparison.
	char back[8] = {};
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(conn, f, static_cast<void *>(back),
						       size_t{8}, off_t{0}),
		  6);
	EXPECT_STREQ(back, "inside");
	EXPECT_EQ(velto::close_file(f), 0);
	c.close();

	// Stored under the subtree, as the unrestricted mount sees it.
	char buf[8] = {};
	int fd = ceph_open(outside_, "/restricted/d/f", O_RDONLY, 0);
	// Raw libcephfs calls return the negative error number, unlike the module calls above, which
	// set errno.
	ASSERT_GE(fd, 0) << strerror(-fd);
	EXPECT_EQ(ceph_read(outside_, fd, buf, sizeof(buf), 0), 6);
	ceph_close(outside_, fd);
	EXPECT_STREQ(buf, "inside");
}

TEST_F(RestrictedIdentityTest, NoPathReachesOutsideTheSubtree)
{
	Connection c;
	std::string error;
	connection_struct *conn = c.open("rooted", &error);
	ASSERT_NE(conn, nullptr) << error;

	// The subtree is the root: ".." of it is itself, and absolute and
	// relative symbolic links resolve inside it.
	EXPECT_EQ(stat_through(conn, "/abs"), -1);
	EXPECT_EQ(stat_through(conn, "/rel"), -1);
	// For example, both ".." in "/../../restricted_outside/secret" stay at the root, leaving a
	// name that would be /restricted/restricted_outside/secret on the cluster. Nothing is there,
	// hence ENOENT.
	for (const char *path : {"/../restricted_outside/secret", "/restricted_outside/secret",
				 "/../../restricted_outside/secret", "../restricted_outside/secret",
				 "/abs/secret", "/rel/secret"}) {
		EXPECT_EQ(stat_through(conn, path), -1) << path;
		EXPECT_EQ(errno, ENOENT) << path;
	}
	EXPECT_EQ(stat_through(conn, "/.."), 0);

	// A hard link or a DFS link named above the root is made inside it,
	// if at all; nothing appears outside.
	smb_filename *file = make_fname(mem_, "/hl-source");
	files_struct *f = velto::open_file(conn, mem_, file, O_CREAT | O_WRONLY, 0644);
	ASSERT_NE(f, nullptr) << strerror(errno);
	EXPECT_EQ(velto::close_file(f), 0);
	// The result is ignored because refusal and creation inside the subtree are both acceptable;
	// the check is made afterwards through the unrestricted mount.
	vfs_call<&vfs_fn_pointers::linkat_fn>(conn, conn->cwd_fsp, file, conn->cwd_fsp,
					      make_fname(mem_, "/../restricted_outside/hl"), 0);
	referral ref = {const_cast<char *>("server\\share"), 0, 0};
	vfs_call<&vfs_fn_pointers::create_dfs_pathat_fn>(
	    conn, conn->cwd_fsp, make_fname(mem_, "/../restricted_outside/dfs"), &ref, size_t{1});
	c.close();

	struct ceph_statx stx;
	for (const char *path : {"/restricted_outside/hl", "/restricted_outside/dfs"}) {
		// Without AT_SYMLINK_NOFOLLOW, a DFS link stored as a dangling symbolic link would also
		// answer -ENOENT and go unnoticed.
		EXPECT_EQ(ceph_statx(outside_, path, &stx, CEPH_STATX_INO, AT_SYMLINK_NOFOLLOW),
			  -ENOENT)
		    << path;
	}
	// These are the places inside the subtree where the links would land once ".." stops at the
	// root; they may not exist, so results are ignored.
	ceph_unlink(outside_, "/restricted/restricted_outside/hl");
	ceph_unlink(outside_, "/restricted/restricted_outside/dfs");
	ceph_unlink(outside_, "/restricted/hl-source");
}

} // namespace
