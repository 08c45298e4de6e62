/*
 * Checks the recording double through the same C entry points that code under test calls. The
 * fixture resets the double's shared global state and creates a mount before each test, so every
 * record starts with one ceph_create. Tests then queue scripts or set overrides, make calls, and
 * compare return values, output buffers and the record. Replacement global allocation operators
 * count allocations, which lets the last test measure a stretch of calls with recording off.
 */
#include "cephfs_double.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace {
// Counts every allocation made through the global operator new.
std::size_t g_allocations = 0;
} // namespace

// The standard array and nothrow forms forward here by default, so they are counted too; the forms
// for over-aligned types are not.
[[gnu::noinline]] void *operator new(std::size_t size)
{
	++g_allocations;
	// malloc(0) may return null, which would look like exhausted memory, so a zero-size request
	// takes one byte.
	if (void *p = std::malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}
// None of the three is inlined, so that the compiler does not pair free() with operator new
// at the call site and report a mismatch.
[[gnu::noinline]] void operator delete(void *p) noexcept
{
	std::free(p);
}
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}

namespace {

using cephfs_double::Args;
using cephfs_double::fake_mount;

class CephfsDouble : public ::testing::Test {
protected:
	void SetUp() override
	{
		cephfs_double::reset();
		// The record holds the address of mount_, not the handle stored in it, which is why the
		// first test expects &mount_ in call 0.
		ASSERT_EQ(ceph_create(&mount_, nullptr), 0);
	}

	ceph_mount_info *mount_ = nullptr;
};

TEST_F(CephfsDouble, RecordsExactArguments)
{
	struct ceph_statx stx;
	char buf[4];
	ceph_statx(mount_, "a/b", &stx, 0xfffu, 0x100u);
	ceph_conf_read_file(mount_, nullptr);
	ceph_conf_read_file(mount_, "");
	ceph_read(mount_, 3, buf, 4, 8);
	ceph_setxattr(mount_, "f", "user.x", "a\0b", 3, XATTR_CREATE);
	// Octal 0755 is 7*64 + 5*8 + 5 = 493, the form in which the mode is printed below; the quote
	// and newline exercise the escaping.
	ceph_mkdir(mount_, "d\"\n", 0755);

	EXPECT_EQ(cephfs_double::names(),
		  (std::vector<std::string>{"ceph_create", "ceph_statx", "ceph_conf_read_file",
					    "ceph_conf_read_file", "ceph_read", "ceph_setxattr",
					    "ceph_mkdir"}));
	EXPECT_EQ(mount_, fake_mount());
	EXPECT_EQ(cephfs_double::calls()[0].args, (Args{&mount_, std::nullopt}));
	EXPECT_EQ(cephfs_double::calls_named("ceph_statx").at(0).args,
		  (Args{fake_mount(), "a/b", &stx, 0xfffu, 0x100u}));

	// calls_named() returns copies, so these stay valid whatever is called later.
	const auto conf = cephfs_double::calls_named("ceph_conf_read_file");
	ASSERT_EQ(conf.size(), 2u);
	EXPECT_EQ(conf[0].args, (Args{fake_mount(), std::nullopt}));
	EXPECT_EQ(conf[1].args, (Args{fake_mount(), ""}));
	EXPECT_NE(conf[0], conf[1]);

	// An output buffer is an address; written data is copied by its length.
	EXPECT_EQ(cephfs_double::calls_named("ceph_read").at(0).args,
		  (Args{fake_mount(), 3, buf, 4L, 8L}));
	// The explicit length matters: built from a plain literal, the expected string would end at
	// the embedded NUL and hold only "a".
	EXPECT_EQ(cephfs_double::calls_named("ceph_setxattr").at(0).args,
		  (Args{fake_mount(), "f", "user.x", std::string("a\0b", 3), 3UL, XATTR_CREATE}));
	EXPECT_EQ(cephfs_double::calls().back().to_string(), R"(ceph_mkdir(mount, "d\"\n", 493U))");
}

TEST_F(CephfsDouble, ScriptedResultsComeInOrderThenTheDefault)
{
	cephfs_double::script("ceph_mount", {-ETIMEDOUT, -EIO});
	// A second script() appends, so the calls below see -ETIMEDOUT, -EIO, -EAGAIN, then the
	// default 0.
	cephfs_double::script("ceph_mount", {-EAGAIN});
	EXPECT_EQ(ceph_mount(mount_, "/"), -ETIMEDOUT);
	EXPECT_EQ(ceph_mount(mount_, "/"), -EIO);
	EXPECT_EQ(ceph_mount(mount_, "/"), -EAGAIN);
	EXPECT_EQ(ceph_mount(mount_, "/"), 0);
	EXPECT_EQ(cephfs_double::calls_named("ceph_mount").size(), 4u);

	// An error skips side effects; a scripted success keeps them.
	ceph_mount_info *created = nullptr;
	cephfs_double::script("ceph_create", {-ENOMEM, 0});
	EXPECT_EQ(ceph_create(&created, "x"), -ENOMEM);
	EXPECT_EQ(created, nullptr);
	EXPECT_EQ(ceph_create(&created, "x"), 0);
	EXPECT_EQ(created, fake_mount());

	char buf[4];
	// The fill makes side effects visible: the failed read leaves "xxxx", while the read scripted
	// to return 2 still zeroes all 4 requested bytes.
	std::memset(buf, 'x', sizeof buf);
	cephfs_double::script("ceph_read", {-EIO, 2});
	EXPECT_EQ(ceph_read(mount_, 3, buf, sizeof buf, 0), -EIO);
	EXPECT_EQ(std::string(buf, sizeof buf), "xxxx");
	EXPECT_EQ(ceph_read(mount_, 3, buf, sizeof buf, 0), 2);
	EXPECT_EQ(std::string(buf, sizeof buf), std::string(4, '\0'));
	EXPECT_EQ(ceph_read(mount_, 3, buf, sizeof buf, 0), 4);

	EXPECT_THROW(cephfs_double::script("ceph_nothing", {0}), std::invalid_argument);
	// ceph_readdir returns a pointer, so no integer can be scripted for it; 1L << 40 below does
	// not fit ceph_mount's int.
	EXPECT_THROW(cephfs_double::script("ceph_readdir", {0}), std::invalid_argument);
	EXPECT_THROW(cephfs_double::script("ceph_mount", {1L << 40}), std::out_of_range);
}

TEST_F(CephfsDouble, OverrideReceivesArgumentsAndIsStillRecorded)
{
	std::string seen_path;
	int64_t seen_size = 0;
	// The lambda captures locals by reference, so it must not be called after this test returns;
	// reset() below drops it.
	cephfs_double::overrides().ceph_readlink = [&](ceph_mount_info *, const char *path,
						       char *buf, int64_t size) {
		seen_path = path;
		seen_size = size;
		std::memcpy(buf, "target", 6);
		return 6;
	};
	char buf[16];
	EXPECT_EQ(ceph_readlink(mount_, "link", buf, sizeof buf), 6);
	EXPECT_EQ(std::string(buf, 6), "target");
	EXPECT_EQ(seen_path, "link");
	EXPECT_EQ(seen_size, 16);
	EXPECT_EQ(cephfs_double::calls().back().args, (Args{fake_mount(), "link", buf, 16L}));

	cephfs_double::reset();
	// mount_ still holds the fake handle after the reset, and the default answers 0 instead of the
	// override's 6.
	EXPECT_EQ(ceph_readlink(mount_, "link", buf, sizeof buf), 0);
}

TEST_F(CephfsDouble, RecordingOffRecordsAndAllocatesNothing)
{
	cephfs_double::overrides().ceph_fstatx = [](ceph_mount_info *, int, struct ceph_statx *stx,
						    unsigned, unsigned) {
		stx->stx_size = 42;
		return 0;
	};
	// Queuing a result and storing an override may allocate, so both happen before the count is
	// taken.
	cephfs_double::script("ceph_close", {-EBADF});
	cephfs_double::set_recording(false);
	struct ceph_statx by_fd;
	struct ceph_statx by_path;
	// A nonzero start value proves that the default ceph_statx cleared the struct.
	by_path.stx_size = 7;
	char buf[8];
	ceph_dir_result *dir = nullptr;

	// Only calls to the double belong between the two readings of the counter. Assertions may
	// allocate themselves, so results are kept in locals and checked afterwards.
	const std::size_t before = g_allocations;
	ceph_fstatx(mount_, 3, &by_fd, CEPH_STATX_SIZE, 0);
	ceph_statx(mount_, "a/b", &by_path, CEPH_STATX_ALL_STATS, AT_SYMLINK_NOFOLLOW);
	ceph_read(mount_, 3, buf, sizeof buf, 0);
	ceph_write(mount_, 3, buf, sizeof buf, 0);
	ceph_setxattr(mount_, "f", "user.x", buf, sizeof buf, 0);
	ceph_opendir(mount_, "d", &dir);
	ceph_readdir(mount_, dir);
	ceph_getcwd(mount_);
	const int closed = ceph_close(mount_, 3);
	const std::size_t allocated = g_allocations - before;

	EXPECT_EQ(allocated, 0u);
	EXPECT_EQ(by_fd.stx_size, 42u);
	EXPECT_EQ(by_path.stx_size, 0u);
	EXPECT_EQ(dir, cephfs_double::fake_dir());
	EXPECT_EQ(closed, -EBADF);
	// Turning recording off keeps what was already recorded.
	EXPECT_EQ(cephfs_double::calls().size(), 1u); // only SetUp's ceph_create
}

} // namespace
