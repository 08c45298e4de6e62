// Free space and volume statistics on a cluster with a manager, which is
// what makes CephFS report its real capacity, through the shipped module
// loaded by the host layer.
#include <cephfs/libcephfs.h>

#include <cstring>

#include "cluster_fixture.h"

namespace {

using velto::vfs_call;

class VolumeTest : public velto::test::CephTest {
protected:
	static ceph_mount_info *mnt() { return static_cast<ceph_mount_info *>(handle()->data); }
};

TEST_F(VolumeTest, DiskFreeAndStatvfsGiveTheClustersFigures)
{
	struct statvfs direct = {};
	ASSERT_EQ(ceph_statfs(mnt(), "/", &direct), 0);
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

} // namespace
