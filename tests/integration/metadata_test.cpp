// The stat family, attribute changes and the working directory on the real
// cluster, through the shipped module loaded by the host layer.  Files,
// links and open descriptors are made with libcephfs directly on the
// connection's own mount, so the slots under test are the only module code
// involved.
#include <cephfs/libcephfs.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

using velto::same_time;
using velto::vfs_call;

class MetadataTest : public velto::test::CephTest {
protected:
	// A file of the given content; its absolute path.
	std::string make_file(const std::string &name, const std::string &content = "")
	{
		const std::string p = path(name);
		int fd = ceph_open(mount(), p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
		EXPECT_GE(fd, 0) << p << ": " << strerror(-fd);
		if (fd < 0) {
			return p;
		}
		// libcephfs asserts on a write of no bytes.
		if (!content.empty()) {
			EXPECT_EQ(ceph_write(mount(), fd, content.data(), content.size(), 0),
				  static_cast<int>(content.size()));
		}
		EXPECT_EQ(ceph_close(mount(), fd), 0);
		return p;
	}

	std::string make_link(const std::string &name, const std::string &target)
	{
		const std::string p = path(name);
		int ret = ceph_symlink(mount(), target.c_str(), p.c_str());
		EXPECT_EQ(ret, 0) << p << ": " << strerror(-ret);
		return p;
	}

	// An open file record whose descriptor is a libcephfs descriptor.
	files_struct *open_fsp(const std::string &p)
	{
		int fd = ceph_open(mount(), p.c_str(), O_RDWR, 0);
		EXPECT_GE(fd, 0) << p << ": " << strerror(-fd);
		open_fds_.push_back(fd);
		return velto::test::make_open_fsp(conn(), mem_, p.c_str(), fd);
	}

	void TearDown() override
	{
		for (int fd : open_fds_) {
			ceph_close(mount(), fd);
		}
		CephTest::TearDown();
	}

	// stat or lstat of an absolute or relative name; fails the test if it
	// fails.
	stat_ex stat_of(const std::string &p, bool follow = true)
	{
		smb_filename *f = velto::test::make_fname(mem_, p.c_str());
		int ret = follow ? vfs_call<&vfs_fn_pointers::stat_fn>(conn(), f)
				 : vfs_call<&vfs_fn_pointers::lstat_fn>(conn(), f);
		EXPECT_EQ(ret, 0) << p << ": " << strerror(errno);
		return f->st;
	}

	std::vector<int> open_fds_;
};

void expect_derived_fields(const stat_ex &st)
{
	EXPECT_GT(st.st_ex_btime.tv_sec, 0) << "birth time filled";
	EXPECT_TRUE(same_time(st.st_ex_itime, st.st_ex_btime));
	EXPECT_EQ(st.st_ex_file_id, st.st_ex_ino);
	EXPECT_EQ(st.st_ex_iflags, ST_EX_IFLAG_DERIVED_ITIME | ST_EX_IFLAG_DERIVED_FILE_ID);
}

TEST_F(MetadataTest, StatFollowsALinkAndLstatDescribesTheLink)
{
	const std::string target = make_file("target", "hello");
	const std::string link = make_link("link", target);

	const stat_ex of_target = stat_of(target);
	const stat_ex followed = stat_of(link);
	const stat_ex of_link = stat_of(link, false);

	EXPECT_TRUE(S_ISREG(followed.st_ex_mode));
	EXPECT_EQ(followed.st_ex_size, 5);
	EXPECT_EQ(followed.st_ex_ino, of_target.st_ex_ino);
	EXPECT_TRUE(S_ISLNK(of_link.st_ex_mode));
	EXPECT_EQ(of_link.st_ex_size, static_cast<off_t>(target.size()));
	EXPECT_NE(of_link.st_ex_ino, of_target.st_ex_ino);
	for (const stat_ex &st : {of_target, followed, of_link}) {
		expect_derived_fields(st);
	}
}

// The stat slots hand libcephfs an uncleared record: it is to write every
// byte of it on success, whatever the record held before.  Probed for
// files, links, directories and descriptors by comparing the answers into
// records filled with all zero bits and with all one bits.
TEST_F(MetadataTest, ProbeStatxWritesTheWholeRecord)
{
	const std::string file = make_file("file", "abc");
	const std::string link = make_link("link", file);
	files_struct *fsp = open_fsp(file);
	constexpr unsigned mask = CEPH_STATX_BASIC_STATS | CEPH_STATX_BTIME;
	struct Case {
		const char *what;
		std::function<int(struct ceph_statx *)> call;
	};
	const std::vector<Case> cases = {
	    {"file",
	     [&](struct ceph_statx *stx) {
		     return ceph_statx(mount(), file.c_str(), stx, mask, 0);
	     }},
	    {"link",
	     [&](struct ceph_statx *stx) {
		     return ceph_statx(mount(), link.c_str(), stx, mask, AT_SYMLINK_NOFOLLOW);
	     }},
	    {"directory",
	     [&](struct ceph_statx *stx) {
		     return ceph_statx(mount(), scratch_.c_str(), stx, mask, 0);
	     }},
	    {"descriptor",
	     [&](struct ceph_statx *stx) { return ceph_fstatx(mount(), fsp->fd, stx, mask, 0); }},
	};
	for (const Case &c : cases) {
		struct ceph_statx zeros;
		struct ceph_statx ones;
		memset(&zeros, 0, sizeof(zeros));
		memset(&ones, 0xff, sizeof(ones));
		ASSERT_EQ(c.call(&zeros), 0) << c.what;
		ASSERT_EQ(c.call(&ones), 0) << c.what;
		EXPECT_EQ(memcmp(&zeros, &ones, sizeof(zeros)), 0)
		    << c.what << ": libcephfs left part of the record as it was";
	}
}

TEST_F(MetadataTest, StatOfAMissingNameFailsWithEnoent)
{
	for (bool follow : {true, false}) {
		smb_filename *f = fname("missing");
		errno = 0;
		EXPECT_EQ(follow ? vfs_call<&vfs_fn_pointers::stat_fn>(conn(), f)
				 : vfs_call<&vfs_fn_pointers::lstat_fn>(conn(), f),
			  -1);
		EXPECT_EQ(errno, ENOENT);
	}
}

TEST_F(MetadataTest, FstatOfAnOpenFileAgreesWithStatOfItsName)
{
	const std::string p = make_file("file", "abc");
	files_struct *fsp = open_fsp(p);
	stat_ex by_fd = {};
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::fstat_fn>(conn(), fsp, &by_fd), 0) << strerror(errno);
	const stat_ex by_name = stat_of(p);

	EXPECT_EQ(by_fd.st_ex_dev, by_name.st_ex_dev);
	EXPECT_EQ(by_fd.st_ex_ino, by_name.st_ex_ino);
	EXPECT_EQ(by_fd.st_ex_mode, by_name.st_ex_mode);
	EXPECT_EQ(by_fd.st_ex_nlink, by_name.st_ex_nlink);
	EXPECT_EQ(by_fd.st_ex_uid, by_name.st_ex_uid);
	EXPECT_EQ(by_fd.st_ex_size, 3);
	EXPECT_EQ(by_name.st_ex_size, 3);
	EXPECT_TRUE(same_time(by_fd.st_ex_mtime, by_name.st_ex_mtime));
	EXPECT_TRUE(same_time(by_fd.st_ex_btime, by_name.st_ex_btime));
	expect_derived_fields(by_fd);
}

TEST_F(MetadataTest, NtimesSetsTheGivenTimesToTheNanosecond)
{
	const std::string p = make_file("file");
	smb_file_time ft = {};
	ft.mtime = {1600000000, 123456789};
	ft.atime = {1500000000, 987654321};
	ft.ctime = {1300000000, 1}; // never set
	ft.create_time = {1400000000, 5};
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::ntimes_fn>(conn(), fname("file"), &ft), 0)
	    << strerror(errno);

	stat_ex st = stat_of(p);
	EXPECT_TRUE(same_time(st.st_ex_mtime, ft.mtime));
	EXPECT_TRUE(same_time(st.st_ex_atime, ft.atime));
	EXPECT_TRUE(same_time(st.st_ex_btime, ft.create_time));
	EXPECT_TRUE(same_time(st.st_ex_itime, ft.create_time));
	EXPECT_FALSE(same_time(st.st_ex_ctime, ft.ctime));

	// Only the modification time given: the others stay.
	smb_file_time only_mtime = {{1700000000, 42},
				    make_omit_timespec(),
				    make_omit_timespec(),
				    make_omit_timespec()};
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::ntimes_fn>(conn(), fname("file"), &only_mtime), 0);
	st = stat_of(p);
	EXPECT_TRUE(same_time(st.st_ex_mtime, only_mtime.mtime));
	EXPECT_TRUE(same_time(st.st_ex_atime, ft.atime));
	EXPECT_TRUE(same_time(st.st_ex_btime, ft.create_time));
}

TEST_F(MetadataTest, NtimesOfALinkChangesTheTargetsTimes)
{
	const std::string target = make_file("target");
	make_link("link", target);
	const stat_ex link_before = stat_of(path("link"), false);
	smb_file_time ft = {{1234567890, 777},
			    make_omit_timespec(),
			    make_omit_timespec(),
			    make_omit_timespec()};
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::ntimes_fn>(conn(), fname("link"), &ft), 0);

	EXPECT_TRUE(same_time(stat_of(target).st_ex_mtime, ft.mtime));
	EXPECT_TRUE(same_time(stat_of(path("link"), false).st_ex_mtime, link_before.st_ex_mtime));
}

TEST_F(MetadataTest, ModeChangesShowInAFreshStat)
{
	const std::string p = make_file("file");
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::chmod_fn>(conn(), fname("file"), 0600), 0);
	EXPECT_EQ(stat_of(p).st_ex_mode, static_cast<mode_t>(S_IFREG | 0600));

	ASSERT_EQ(vfs_call<&vfs_fn_pointers::fchmod_fn>(conn(), open_fsp(p), 0751), 0);
	EXPECT_EQ(stat_of(p).st_ex_mode, static_cast<mode_t>(S_IFREG | 0751));

	errno = 0;
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::chmod_fn>(conn(), fname("missing"), 0600), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(MetadataTest, OwnerChangesShowInAFreshStat)
{
	const std::string target = make_file("target");
	make_link("link", target);
	const stat_ex before = stat_of(target);

	// -1 keeps the group.
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::fchown_fn>(conn(), open_fsp(target), 1234,
							static_cast<gid_t>(-1)),
		  0)
	    << strerror(errno);
	stat_ex st = stat_of(target);
	EXPECT_EQ(st.st_ex_uid, 1234u);
	EXPECT_EQ(st.st_ex_gid, before.st_ex_gid);

	// lchown changes the link, not its target.
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::lchown_fn>(conn(), fname("link"), 4321, 8765), 0)
	    << strerror(errno);
	const stat_ex of_link = stat_of(path("link"), false);
	EXPECT_EQ(of_link.st_ex_uid, 4321u);
	EXPECT_EQ(of_link.st_ex_gid, 8765u);
	st = stat_of(target);
	EXPECT_EQ(st.st_ex_uid, 1234u);
	EXPECT_EQ(st.st_ex_gid, before.st_ex_gid);
}

TEST_F(MetadataTest, ChdirMovesTheMountsDirectoryButNotRealpaths)
{
	const std::string p = make_file("file", "xy");
	smb_filename *start = vfs_call<&vfs_fn_pointers::getwd_fn>(conn(), mem_);
	ASSERT_NE(start, nullptr);

	ASSERT_EQ(vfs_call<&vfs_fn_pointers::chdir_fn>(conn(),
						       velto::test::make_fname(mem_,
									       scratch_.c_str())),
		  0)
	    << strerror(errno);
	smb_filename *wd = vfs_call<&vfs_fn_pointers::getwd_fn>(conn(), mem_);
	ASSERT_NE(wd, nullptr);
	EXPECT_EQ(std::string(wd->base_name), scratch_);

	// A relative name now resolves in the scratch directory.
	const stat_ex relative = stat_of("file");
	EXPECT_EQ(relative.st_ex_ino, stat_of(p).st_ex_ino);
	EXPECT_EQ(relative.st_ex_size, 2);

	// realpath joins to the host's record of its directory all the same.
	const std::string host_cwd = conn()->cwd_fsp->fsp_name->base_name;
	ASSERT_NE(host_cwd, scratch_);
	smb_filename *rp =
	    vfs_call<&vfs_fn_pointers::realpath_fn>(conn(), mem_,
						    velto::test::make_fname(mem_, "file"));
	ASSERT_NE(rp, nullptr);
	EXPECT_EQ(std::string(rp->base_name), host_cwd + "/file");

	// A failed chdir leaves the directory where it was.
	errno = 0;
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::chdir_fn>(conn(), fname("missing")), -1);
	EXPECT_EQ(errno, ENOENT);
	wd = vfs_call<&vfs_fn_pointers::getwd_fn>(conn(), mem_);
	ASSERT_NE(wd, nullptr);
	EXPECT_EQ(std::string(wd->base_name), scratch_);

	ASSERT_EQ(vfs_call<&vfs_fn_pointers::chdir_fn>(conn(), start), 0);
}

} // namespace
