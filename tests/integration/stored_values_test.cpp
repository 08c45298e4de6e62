// What users store comes back as they stored it, on the real cluster: every
// operation goes through the shipped module loaded by the host layer, and
// what CephFS stored is read back by a second libcephfs client of the test's
// own, which shares no cache with the module's.  Times after a size change,
// the modes of new names, long DFS links, reads of a directory and a rename
// onto itself: each is a place where libcephfs 16.2 alone gives something
// else (tests/probes shows which).
#include <cephfs/libcephfs.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

using velto::vfs_call;
using velto::test::CephTest;
using velto::test::IndependentMount;

class StoredValuesTest : public CephTest {
protected:
	// The attributes of a name itself, as the second client finds them.
	struct ceph_statx stored(const std::string &p)
	{
		struct ceph_statx stx = {};
		int ret = ceph_statx(other_.get(), p.c_str(), &stx, CEPH_STATX_BASIC_STATS,
				     AT_SYMLINK_NOFOLLOW);
		EXPECT_EQ(ret, 0) << p << ": " << strerror(-ret);
		return stx;
	}

	IndependentMount other_;
};

long long ns(const struct timespec &t)
{
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct timespec realtime()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return t;
}

// Growing, shrinking and keeping the size all leave mtime and ctime at the
// time of the change, as ftruncate(2) does; libcephfs's own growth of a
// file its client holds would store 0 or stack bytes.
TEST_F(StoredValuesTest, ASizeChangeStoresTheTimeOfTheChange)
{
	const std::string p = path("file");
	files_struct *f = open_file(p, O_CREAT | O_EXCL | O_RDWR, 0644);
	ASSERT_NE(f, nullptr);
	const struct {
		const char *what;
		off_t size;
	} steps[] = {{"grow an empty file", 1 << 20},
		     {"grow again", 5 << 20},
		     {"keep the size", 5 << 20},
		     {"shrink", 10},
		     {"grow after writing", 3 << 20}};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.size == 3 << 20) {
			ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), f, "data", 4, 0),
				  4);
		}
		/* An old time first, so that only the size change can make the
		 * stored one recent. */
		struct ceph_statx old = {};
		old.stx_mtime = {1000000000, 0};
		ASSERT_EQ(ceph_fsetattrx(mount(), f->fd, &old, CEPH_SETATTR_MTIME), 0);
		const struct timespec before = realtime();
		errno = EBADF;
		ASSERT_EQ(vfs_call<&vfs_fn_pointers::ftruncate_fn>(conn(), f, s.size), 0);
		EXPECT_EQ(errno, 0);
		const struct timespec after = realtime();

		const struct ceph_statx stx = stored(p);
		EXPECT_EQ(stx.stx_size, static_cast<uint64_t>(s.size));
		for (const struct timespec &t : {stx.stx_mtime, stx.stx_ctime}) {
			EXPECT_LT(t.tv_nsec, 1000000000) << "a time, not stack bytes";
			EXPECT_GE(ns(t), ns(before) - 1000000000LL) << t.tv_sec << "." << t.tv_nsec;
			EXPECT_LE(ns(t), ns(after) + 1000000000LL) << t.tv_sec << "." << t.tv_nsec;
		}
	}
	close_file(f);

	// A descriptor not open for writing still cannot change the size.
	files_struct *ro = open_file(p, O_RDONLY);
	ASSERT_NE(ro, nullptr);
	errno = 0;
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::ftruncate_fn>(conn(), ro, 1), -1);
	EXPECT_EQ(errno, EBADF);
	close_file(ro);
	EXPECT_EQ(stored(p).stx_size, 3u << 20);
}

// Every creation gets exactly the mode the host asks for: the host has
// applied its own policy already.  Where the parent has a default ACL, the
// ACL governs, as POSIX has it.
TEST_F(StoredValuesTest, NewNamesHaveExactlyTheModeAsked)
{
	const mode_t modes[] = {0777, 04777, 0642, 01777};
	for (mode_t mode : modes) {
		SCOPED_TRACE(mode);
		const std::string m = std::to_string(mode);
		close_file(open_file(path("file" + m), O_CREAT | O_EXCL | O_WRONLY, mode));
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), fname("dir" + m),
								 mode),
			  0);
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::mknodat_fn>(conn(), cwd(), fname("fifo" + m),
								 S_IFIFO | mode, 0),
			  0);
		EXPECT_EQ(stored(path("file" + m)).stx_mode, S_IFREG | mode);
		EXPECT_EQ(stored(path("dir" + m)).stx_mode, S_IFDIR | mode);
		EXPECT_EQ(stored(path("fifo" + m)).stx_mode, S_IFIFO | mode);
	}

	// A default ACL u::rwx,g::r-x,o::--- on a directory (Linux POSIX ACL
	// attribute format, version 2).
	const std::string acl_dir = path("acl");
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), fname("acl"), 0777), 0);
	const unsigned char acl[] = {2,    0,    0, 0, 1,    0,    7,    0,    0xff, 0xff,
				     0xff, 0xff, 4, 0, 5,    0,    0xff, 0xff, 0xff, 0xff,
				     0x20, 0,    0, 0, 0xff, 0xff, 0xff, 0xff};
	ASSERT_EQ(ceph_setxattr(mount(), acl_dir.c_str(), "system.posix_acl_default", acl,
				sizeof(acl), 0),
		  0);
	close_file(open_file(acl_dir + "/file", O_CREAT | O_EXCL | O_WRONLY, 0666));
	smb_filename *sub = velto::test::make_fname(mem_, (acl_dir + "/dir").c_str());
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), sub, 0777), 0);
	EXPECT_EQ(stored(acl_dir + "/file").stx_mode, S_IFREG | 0640);
	EXPECT_EQ(stored(acl_dir + "/dir").stx_mode, S_IFDIR | 0750);
}

// DFS links of any length the module creates read back whole, through the
// module and as the second client reads the link.
TEST_F(StoredValuesTest, DfsLinksReadBackWholeAtEveryLength)
{
	for (size_t length : {4094u, 4095u, 4096u, 5000u, 20000u}) {
		SCOPED_TRACE(length);
		/* Targets of 19 characters and a comma each, the last one
		 * padded to make the text exactly length bytes. */
		std::vector<std::string> targets;
		size_t text_length = 6;
		for (size_t i = 0; text_length + 20 + 20 <= length; i++) {
			char t[32];
			snprintf(t, sizeof(t), "\\\\host%05zu\\share%02zu", i, i % 100);
			targets.push_back(t);
			text_length += (i == 0 ? 0 : 1) + targets.back().size();
		}
		targets.push_back("\\\\last\\" + std::string(length - text_length - 1 - 7, 'z'));
		std::vector<referral> refs;
		for (std::string &t : targets) {
			refs.push_back(referral{t.data(), 0, 0});
		}
		const std::string name = "dfs" + std::to_string(length);
		ASSERT_EQ(fns().create_dfs_pathat_fn(handle(), cwd(), fname(name), refs.data(),
						     refs.size()),
			  NT_STATUS_OK);

		std::vector<char> buf(length + 100);
		int n = ceph_readlink(other_.get(), path(name).c_str(), buf.data(),
				      static_cast<int64_t>(buf.size()));
		ASSERT_EQ(n, static_cast<int>(length)) << "the stored text";

		referral *list = nullptr;
		size_t count = 0;
		ASSERT_EQ(fns().read_dfs_pathat_fn(handle(), mem_, cwd(), fname(name), &list,
						   &count),
			  NT_STATUS_OK);
		ASSERT_EQ(count, targets.size());
		for (size_t i = 0; i < count; i++) {
			EXPECT_EQ(list[i].alternate_path, targets[i]) << i;
		}
	}
}

// A read of a directory answers EISDIR at once (libcephfs would never
// return), for a record never stat'ed as for one the host marked; a file
// read through the same kind of record reads.
TEST_F(StoredValuesTest, AReadOfADirectoryAnswersEisdir)
{
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), fname("d"), 0755), 0);
	close_file(open_file(path("f"), O_CREAT | O_EXCL | O_WRONLY, 0644));
	char buf[64];
	for (bool marked : {false, true}) {
		SCOPED_TRACE(marked ? "marked as a directory" : "never stat'ed");
		files_struct *d = open_file(path("d"), O_RDONLY);
		ASSERT_NE(d, nullptr);
		d->fsp_flags.is_directory = marked;
		errno = 0;
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(conn(), d, buf, sizeof(buf), 0), -1);
		EXPECT_EQ(errno, EISDIR);
		vfs_aio_state state{};
		errno = 0;
		EXPECT_EQ(velto::run_pread(d, buf, sizeof(buf), 0, nullptr, &state), -1);
		EXPECT_EQ(state.error, EISDIR);
		EXPECT_EQ(errno, EISDIR);
		close_file(d);
	}
	files_struct *f = open_file(path("f"), O_RDWR);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), f, "abc", 3, 0), 3);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(conn(), f, buf, sizeof(buf), 0), 3);
	close_file(f);
}

// A rename of a name onto itself gives what Linux gives: success for a name
// that exists (which stays, for both clients), the walk's error otherwise.
TEST_F(StoredValuesTest, ARenameOntoItselfAnswersAsLinuxDoes)
{
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), cwd(), fname("d"), 0755), 0);
	close_file(open_file(path("d/f"), O_CREAT | O_EXCL | O_WRONLY, 0755));
	const uint64_t ino = stored(path("d/f")).stx_ino;
	const struct {
		const char *name;
		int result;
		int error;
	} cases[] = {
	    {"d/f", 0, 0},             // exists
	    {"d", 0, 0},               // a directory
	    {"d/missing", -1, ENOENT}, // missing
	    {"gone/f", -1, ENOENT},    // under a missing directory
	    {"d/f/x", -1, ENOTDIR},    // under a file
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		errno = EBADF;
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::renameat_fn>(conn(), cwd(), fname(c.name),
								  cwd(), fname(c.name)),
			  c.result);
		EXPECT_EQ(errno, c.error);
	}
	EXPECT_EQ(stored(path("d/f")).stx_ino, ino);
	struct ceph_statx stx;
	EXPECT_EQ(ceph_statx(mount(), path("d/f").c_str(), &stx, CEPH_STATX_INO, 0), 0)
	    << "the module's own client still finds the name";
	EXPECT_EQ(stx.stx_ino, ino);
}

} // namespace
