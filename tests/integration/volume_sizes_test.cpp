// Free space and volume statistics on a cluster with a manager, which is
// what makes CephFS report its real capacity, through the shipped module
// loaded by the host layer.
#include <cephfs/libcephfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

using velto::vfs_call;

class VolumeTest : public velto::test::CephTest {};

TEST_F(VolumeTest, DiskFreeAndStatvfsGiveTheClustersFigures)
{
	struct statvfs direct = {};
	ASSERT_EQ(ceph_statfs(mount(), "/", &direct), 0);
	ASSERT_GT(direct.f_blocks, 0u) << "the cluster reports no capacity";

	smb_filename *root = velto::test::make_fname(mem_, "/");
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	errno = 0;
	const uint64_t free_blocks =
	    vfs_call<&vfs_fn_pointers::disk_free_fn>(conn(), root, &bsize, &dfree, &dsize);
	ASSERT_NE(free_blocks, UINT64_MAX) << strerror(errno);
	EXPECT_EQ(free_blocks, dfree);
	EXPECT_EQ(bsize, direct.f_bsize);
	EXPECT_EQ(dsize, direct.f_blocks);
	EXPECT_GT(dfree, 0u);
	EXPECT_LE(dfree, dsize);

	vfs_statvfs_struct st = {};
	st.FsCapabilities = 0x55;
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::statvfs_fn>(conn(), root, &st), 0) << strerror(errno);
	EXPECT_EQ(st.BlockSize, direct.f_bsize);
	EXPECT_EQ(st.OptimalTransferSize, direct.f_frsize);
	EXPECT_EQ(st.TotalBlocks, direct.f_blocks);
	EXPECT_GT(st.UserBlocksAvail, 0u);
	EXPECT_LE(st.UserBlocksAvail, st.BlocksAvail);
	EXPECT_LE(st.BlocksAvail, st.TotalBlocks);
	EXPECT_EQ(st.FsIdentifier, direct.f_fsid);
	EXPECT_EQ(st.FsCapabilities, 0x55);

	RecordProperty("bsize", std::to_string(bsize));
	RecordProperty("total_blocks", std::to_string(dsize));
	RecordProperty("user_free_blocks", std::to_string(dfree));
	RecordProperty("total_file_nodes", std::to_string(st.TotalFileNodes));
}

// Under a CephFS quota the module reports what CephFS's own client reports
// for a mount rooted at the quota's directory: the quota as the size, the
// quota less the bytes stored under it as free.  The quota root's figures
// hold for the directory itself and for any path below it; a path under no
// quota gets the file system's figures.
class QuotaTest : public VolumeTest {
protected:
	struct Figures {
		uint64_t size, free;
		bool operator==(const Figures &) const = default;
	};
	Figures module_figures(const std::string &name)
	{
		uint64_t bsize = 0, dfree = 0, dsize = 0;
		EXPECT_NE(vfs_call<&vfs_fn_pointers::disk_free_fn>(conn(), fname(name), &bsize,
								   &dfree, &dsize),
			  UINT64_MAX)
		    << strerror(errno);
		vfs_statvfs_struct st = {};
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::statvfs_fn>(conn(), fname(name), &st), 0);
		EXPECT_EQ(st.TotalBlocks, dsize);
		EXPECT_EQ(st.UserBlocksAvail, dfree);
		return {dsize * bsize, dfree * bsize};
	}
	// A mount of its own rooted at path, as a client of only that subtree.
	static Figures rooted_figures(const std::string &path)
	{
		const auto *c = velto::test::cluster();
		ceph_mount_info *m = nullptr;
		EXPECT_EQ(ceph_create(&m, c->client.c_str()), 0);
		EXPECT_EQ(ceph_conf_read_file(m, c->conf.c_str()), 0);
		EXPECT_EQ(ceph_mount(m, path.c_str()), 0);
		struct statvfs st = {};
		EXPECT_EQ(ceph_statfs(m, "/", &st), 0);
		ceph_unmount(m);
		ceph_release(m);
		return {st.f_blocks * st.f_bsize, st.f_bavail * st.f_bsize};
	}
};

TEST_F(QuotaTest, FreeSpaceFollowsTheNearestQuota)
{
	constexpr uint64_t quota = 100 << 20;
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), fname("q"), 0755), 0);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), fname("q/sub"), 0755), 0);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), fname("plain"), 0755), 0);
	const std::string value = std::to_string(quota);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::setxattr_fn>(conn(), fname("q"),
							  "ceph.quota.max_bytes", value.data(),
							  value.size(), 0),
		  0)
	    << strerror(errno);

	// 12 MiB stored under the quota, flushed.
	std::vector<char> data(12 << 20, 'x');
	int fd = ceph_open(mount(), path("q/sub/data").c_str(), O_CREAT | O_WRONLY, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ceph_write(mount(), fd, data.data(), static_cast<int64_t>(data.size()), 0),
		  static_cast<int>(data.size()));
	ASSERT_EQ(ceph_fsync(mount(), fd, 0), 0);
	ceph_close(mount(), fd);

	// The MDS propagates the bytes under a directory lazily: wait until the
	// quota root's own client sees them, then compare.
	Figures expected{};
	for (int i = 0; i < 100; ++i) {
		expected = rooted_figures(path("q"));
		if (expected.free < quota) {
			break;
		}
		usleep(200000);
	}
	ASSERT_EQ(expected.size, quota);
	ASSERT_LT(expected.free, quota - (8 << 20)) << "the data never counted";
	EXPECT_EQ(module_figures("q"), expected) << "the quota's own directory";
	EXPECT_EQ(module_figures("q/sub"), expected) << "below the quota's directory";
	EXPECT_EQ(module_figures("q/sub/data"), expected) << "a file below it";

	struct statvfs direct = {};
	ASSERT_EQ(ceph_statfs(mount(), "/", &direct), 0);
	const Figures whole{direct.f_blocks * direct.f_bsize, direct.f_bavail * direct.f_bsize};
	EXPECT_GT(whole.size, quota);
	EXPECT_EQ(module_figures("plain").size, whole.size)
	    << "no quota: the file system's figures";
	RecordProperty("quota_free_bytes", std::to_string(expected.free));
}

} // namespace
