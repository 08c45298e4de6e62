// Directory streams, name changes and DFS referral links on the real
// cluster, through the shipped module loaded by the host layer.
#include <cephfs/libcephfs.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "cluster_fixture.h"

namespace {

using velto::test::CephTest;
using velto::test::IndependentMount;
using velto::test::make_fname;

// Calls the module's directory, name and referral functions through fns() and checks the outcome
// with libcephfs, on the module's own mount or, for hard links of symbolic links, on an
// independent one. The base fixture wraps the slots so that tests can use short names under the
// scratch path; Listing adds one big directory shared by its tests, and DfsTest a pair of
// referrals. Where errno is set to EBADF before a call that is to succeed, the 0 expected after it
// must come from the call itself.
class NamespaceTest : public CephTest {
protected:
	// The attributes of a name itself (a final link not followed), from the
	// mount the module uses; errno-style result.
	static int lstat_of(const std::string &p, struct ceph_statx *stx)
	{
		return ceph_statx(mount(), p.c_str(), stx, CEPH_STATX_BASIC_STATS,
				  AT_SYMLINK_NOFOLLOW);
	}
	bool exists(const std::string &name) const
	{
		// Any failure counts as absent, not ENOENT alone.
		struct ceph_statx stx;
		return lstat_of(path(name), &stx) == 0;
	}
	uint64_t ino(const std::string &name) const
	{
		struct ceph_statx stx;
		EXPECT_EQ(lstat_of(path(name), &stx), 0) << name;
		return stx.stx_ino;
	}

	int mkdir(const std::string &name) const
	{
		return fns().mkdirat_fn(handle(), cwd(), fname(name), 0755);
	}
	// mknod with S_IFREG makes an empty regular file without opening a descriptor that would need
	// closing.
	int make_file(const std::string &name) const
	{
		return fns().mknodat_fn(handle(), cwd(), fname(name), S_IFREG | 0644, 0);
	}
	// With flags 0 this removes a file name; a directory needs AT_REMOVEDIR.
	int unlink(const std::string &name, int flags = 0) const
	{
		return fns().unlinkat_fn(handle(), cwd(), fname(name), flags);
	}
	int rename(const std::string &from, const std::string &to) const
	{
		return fns().renameat_fn(handle(), cwd(), fname(from), cwd(), fname(to));
	}
	// The link's content as readlink gives it, in a buffer of bufsiz bytes;
	// the byte after the count is checked to be untouched.
	std::string readlink(const std::string &name, size_t bufsiz = 256) const
	{
		// One byte more than the slot is told of, so buf[n] exists even when the buffer is filled:
		// with bufsiz 3 and the target "plain", n is 3 and buf[3] must still be '#'.
		std::vector<char> buf(bufsiz + 1, '#');
		errno = EBADF;
		int n = fns().readlinkat_fn(handle(), cwd(), fname(name), buf.data(), bufsiz);
		if (n < 0) {
			// The failure is returned as text so that a caller can compare it in the same way as a
			// link's content.
			return "error " + std::to_string(errno);
		}
		EXPECT_EQ(errno, 0);
		EXPECT_EQ(buf[n], '#') << "readlink wrote past its count";
		return std::string(buf.data(), n);
	}
};

/* Directory streams */

// One directory of many entries for the whole suite: made once, read by
// every test.
class Listing : public NamespaceTest {
protected:
	// RewinddirStartsOver takes iterators 100 names into a full listing, so this must not drop
	// below 100.
	static constexpr int entries = 10000;

	static void SetUpTestSuite()
	{
		// Has to run first, as conn(), handle() and fns() are needed below; with no connection the
		// directory is not made.
		CephTest::SetUpTestSuite();
		if (conn() == nullptr) {
			return;
		}
		// The process id keeps the directories of test processes running side by side apart.
		dir_ = "/Listing." + std::to_string(getpid());
		TALLOC_CTX *mem = talloc_new(nullptr);
		ASSERT_EQ(fns().mkdirat_fn(handle(), cwd(), make_fname(mem, dir_.c_str()), 0755), 0)
		    << strerror(errno);
		for (int i = 0; i < entries; i++) {
			std::string p = dir_ + "/entry-" + std::to_string(i);
			ASSERT_EQ(fns().mknodat_fn(handle(), cwd(), make_fname(mem, p.c_str()),
						   S_IFREG | 0644, 0),
				  0)
			    << p << ": " << strerror(errno);
		}
		talloc_free(mem);
	}

	// A failed open is reported but the null is still returned, since EXPECT does not end the
	// test; callers assert on the stream before reading it.
	DIR *open() const
	{
		files_struct *dir = velto::make_fsp(conn(), mem_, dir_.c_str());
		errno = 0;
		DIR *d = fns().fdopendir_fn(handle(), dir, nullptr, 0);
		EXPECT_NE(d, nullptr) << strerror(errno);
		return d;
	}
	// The next name other than "." and "..", or "" at the end.
	std::string next(DIR *d) const
	{
		for (;;) {
			SMB_STRUCT_STAT st;
			// A marker the slot has to replace: every readdir call must leave the link count 0,
			// the one that finds the end included, as the check comes before the null test.
			st.st_ex_nlink = 7;
			struct dirent *e = fns().readdir_fn(handle(), nullptr, d, &st);
			EXPECT_EQ(st.st_ex_nlink, 0u);
			if (e == nullptr) {
				return "";
			}
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				return e->d_name;
			}
		}
	}
	std::vector<std::string> rest(DIR *d) const
	{
		std::vector<std::string> names;
		// No directory entry has an empty name, so "" can serve as the end mark.
		for (std::string n = next(d); !n.empty(); n = next(d)) {
			names.push_back(n);
		}
		return names;
	}
	void close(DIR *d) const
	{
		errno = EBADF;
		EXPECT_EQ(fns().closedir_fn(handle(), d), 0);
		EXPECT_EQ(errno, 0);
	}
	// Every entry exactly once.
	static void expect_complete(const std::vector<std::string> &names)
	{
		// Both sizes are needed: one entry lost and another given twice still makes 10000 names,
		// but 9999 different ones.
		std::map<std::string, int> seen;
		for (const auto &n : names) {
			seen[n]++;
		}
		EXPECT_EQ(names.size(), static_cast<size_t>(entries));
		EXPECT_EQ(seen.size(), static_cast<size_t>(entries));
		for (int i = 0; i < entries; i++) {
			std::string n = "entry-" + std::to_string(i);
			// Indexing adds an absent name with count 0, which is why the sizes are compared
			// before this loop. The first wrong name ends it, to spare thousands of reports.
			if (seen[n] != 1) {
				ADD_FAILURE() << n << " seen " << seen[n] << " times";
				return;
			}
		}
	}

	// Static because the suite's set-up fills it once, while each test runs on a fixture object of
	// its own.
	static std::string dir_;
};

std::string Listing::dir_;

TEST_F(Listing, EveryEntryOnce)
{
	DIR *d = open();
	ASSERT_NE(d, nullptr);
	expect_complete(rest(d));
	// rest has already met the end once, so this reads past it a second time.
	EXPECT_EQ(next(d), "") << "the end stays the end";
	close(d);
}

TEST_F(Listing, SeekdirResumesWhereTelldirWas)
{
	DIR *d = open();
	ASSERT_NE(d, nullptr);
	std::vector<std::string> before;
	// Positions early, in the middle and late in the listing.
	std::map<int, long> positions;
	std::map<int, std::vector<std::string>> following;
	for (int i = 0; i < entries; i++) {
		// With 10000 entries these are 1, 5000 and 9997. The position is taken before the read, so
		// position i leads to before[i].
		if (i == 1 || i == entries / 2 || i == entries - 3) {
			errno = EBADF;
			positions[i] = fns().telldir_fn(handle(), d);
			EXPECT_GE(positions[i], 0);
			EXPECT_EQ(errno, 0);
		}
		before.push_back(next(d));
	}
	expect_complete(before);
	// The stream stands at its end, so the seek to 1 goes backwards; those to 5000 and 9997 then
	// jump forwards from where the last check stopped.
	for (const auto &[i, pos] : positions) {
		fns().seekdir_fn(handle(), d, pos);
		// At most 50 names are compared; from 9997 the limit is the end of the listing, which
		// leaves three.
		for (int k = i; k < std::min(i + 50, entries); k++) {
			ASSERT_EQ(next(d), before[k]) << "resumed at " << i << ", entry " << k;
		}
	}
	close(d);
}

TEST_F(Listing, RewinddirStartsOver)
{
	DIR *d = open();
	ASSERT_NE(d, nullptr);
	std::vector<std::string> first;
	for (int i = 0; i < 100; i++) {
		first.push_back(next(d));
	}
	// This rewind comes in mid-stream, after 100 names; the second one below starts from the end
	// of the listing.
	fns().rewind_dir_fn(handle(), d);
	std::vector<std::string> again = rest(d);
	expect_complete(again);
	// The order must repeat too, not just the set of names.
	EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 100), first);
	fns().rewind_dir_fn(handle(), d);
	expect_complete(rest(d));
	close(d);
}

TEST_F(Listing, TwoStreamsOnOneDirectoryAreIndependent)
{
	DIR *a = open();
	DIR *b = open();
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// b runs ahead, a trails; rewinding or closing one leaves the other.
	std::vector<std::string> from_a, from_b;
	// After both loops b has read 4000 names and a 1000, so the streams stand at different places
	// when b is rewound.
	for (int i = 0; i < 3000; i++) {
		from_b.push_back(next(b));
	}
	for (int i = 0; i < 1000; i++) {
		from_a.push_back(next(a));
		from_b.push_back(next(b));
	}
	fns().rewind_dir_fn(handle(), b);
	// Names from before the rewind would count as duplicates in the check of b.
	from_b.clear();
	for (std::string n = next(b); !n.empty(); n = next(b)) {
		from_b.push_back(n);
		// b now yields 10000 names while a has 9000 left, so the last 1000 calls here add "" to
		// from_a; these are erased before the check.
		from_a.push_back(next(a));
	}
	close(b);
	for (std::string n = next(a); !n.empty(); n = next(a)) {
		from_a.push_back(n);
	}
	close(a);
	from_a.erase(std::remove(from_a.begin(), from_a.end(), ""), from_a.end());
	expect_complete(from_a);
	expect_complete(from_b);
}

TEST_F(NamespaceTest, OpeningWhatIsNoDirectoryFailsWithTheClustersError)
{
	ASSERT_EQ(make_file("file"), 0);
	const struct {
		const char *name;
		int error;
	} cases[] = {{"missing", ENOENT}, {"file", ENOTDIR}};
	for (const auto &c : cases) {
		files_struct *dir = velto::make_fsp(conn(), mem_, path(c.name).c_str());
		// Cleared so that the error of the case before cannot pass for this one's.
		errno = 0;
		EXPECT_EQ(fns().fdopendir_fn(handle(), dir, "*", 0), nullptr) << c.name;
		EXPECT_EQ(errno, c.error) << c.name;
	}
}

/* Name changes */

TEST_F(NamespaceTest, MkdirAndRemoval)
{
	errno = EBADF;
	EXPECT_EQ(mkdir("d"), 0);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(mkdir("d"), -1);
	EXPECT_EQ(errno, EEXIST);

	// Without AT_REMOVEDIR a directory is unlinked, and CephFS refuses.
	EXPECT_EQ(unlink("d"), -1);
	EXPECT_EQ(errno, EISDIR);
	EXPECT_TRUE(exists("d"));
	// AT_REMOVEDIR among other bits removes it.
	errno = EBADF;
	EXPECT_EQ(unlink("d", AT_REMOVEDIR | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), 0);
	EXPECT_EQ(errno, 0);
	EXPECT_FALSE(exists("d"));
	EXPECT_EQ(unlink("d", AT_REMOVEDIR), -1);
	EXPECT_EQ(errno, ENOENT);

	ASSERT_EQ(make_file("f"), 0);
	EXPECT_EQ(unlink("f"), 0);
	EXPECT_FALSE(exists("f"));
	EXPECT_EQ(unlink("f"), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(NamespaceTest, RenameOverAFileAndIntoAnotherDirectory)
{
	ASSERT_EQ(make_file("a"), 0);
	ASSERT_EQ(make_file("b"), 0);
	ASSERT_EQ(mkdir("sub"), 0);
	uint64_t a = ino("a");
	// If the two inodes were equal, finding a's number under "b" after the rename would prove
	// nothing.
	ASSERT_NE(a, ino("b"));

	errno = EBADF;
	EXPECT_EQ(rename("a", "b"), 0);
	EXPECT_EQ(errno, 0);
	EXPECT_FALSE(exists("a"));
	EXPECT_EQ(ino("b"), a);

	EXPECT_EQ(rename("b", "sub/c"), 0);
	EXPECT_FALSE(exists("b"));
	EXPECT_EQ(ino("sub/c"), a);

	// A name renamed onto itself stays.
	EXPECT_EQ(rename("sub/c", "sub/c"), 0);
	EXPECT_EQ(ino("sub/c"), a);

	EXPECT_EQ(rename("missing", "x"), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(NamespaceTest, HardLinkSharesTheInode)
{
	ASSERT_EQ(make_file("f"), 0);
	errno = EBADF;
	EXPECT_EQ(fns().linkat_fn(handle(), cwd(), fname("f"), cwd(), fname("g"), 0), 0);
	EXPECT_EQ(errno, 0);
	struct ceph_statx f, g;
	ASSERT_EQ(lstat_of(path("f"), &f), 0);
	ASSERT_EQ(lstat_of(path("g"), &g), 0);
	EXPECT_EQ(f.stx_ino, g.stx_ino);
	// One for each of the names f and g.
	EXPECT_EQ(f.stx_nlink, 2u);

	EXPECT_EQ(fns().linkat_fn(handle(), cwd(), fname("f"), cwd(), fname("g"), 0), -1);
	EXPECT_EQ(errno, EEXIST);
}

// As link(2): without AT_SYMLINK_FOLLOW a hard link of a symbolic link is a
// second name of the link itself, whatever its text (a dangling one
// included), and its target keeps its link count; with the flag it is one
// of the name the link leads to.  Read back through an independent mount.
TEST_F(NamespaceTest, HardLinkOfASymbolicLinkLinksTheLink)
{
	IndependentMount other;
	ASSERT_NE(other.get(), nullptr);
	const auto stat_of = [&](const std::string &p) {
		struct ceph_statx stx = {};
		EXPECT_EQ(ceph_statx(other.get(), p.c_str(), &stx, CEPH_STATX_BASIC_STATS,
				     AT_SYMLINK_NOFOLLOW),
			  0)
		    << p;
		// A failed call is reported but does not stop the lambda, so the record starts zeroed and
		// has defined contents either way.
		return stx;
	};
	const auto text_of = [&](const std::string &p) {
		char buf[PATH_MAX];
		int n = ceph_readlink(other.get(), p.c_str(), buf, sizeof(buf));
		// ceph_readlink gives a byte count and no terminating NUL, or a negative errno, hence the
		// string built from buf and n.
		return n < 0 ? "error " + std::to_string(-n) : std::string(buf, n);
	};
	ASSERT_EQ(make_file("target"), 0);
	ASSERT_EQ(mkdir("sub"), 0);
	// A relative, an absolute and a dangling text. The new names lie in sub, where "target" leads
	// nowhere, so the checks look at the link itself and never through it.
	const std::string texts[] = {"target", path("target"), "missing"};
	int i = 0;
	for (const std::string &text : texts) {
		SCOPED_TRACE(text);
		const std::string link = "l" + std::to_string(i);
		// i is raised here, after its use for link, so that both names carry the same number: l0
		// goes with sub/h0.
		const std::string name = "sub/h" + std::to_string(i++);
		ASSERT_EQ(fns().symlinkat_fn(handle(), make_fname(mem_, text.c_str()), cwd(),
					     fname(link)),
			  0);
		errno = EBADF;
		EXPECT_EQ(fns().linkat_fn(handle(), cwd(), fname(link), cwd(), fname(name), 0), 0)
		    << strerror(errno);
		EXPECT_EQ(errno, 0);
		const struct ceph_statx made = stat_of(path(name));
		EXPECT_TRUE(S_ISLNK(made.stx_mode)) << std::oct << made.stx_mode;
		EXPECT_EQ(made.stx_ino, stat_of(path(link)).stx_ino);
		EXPECT_EQ(made.stx_nlink, 2u);
		EXPECT_EQ(text_of(path(name)), text);
		// Had the slot followed the link, the first two texts would have raised this to 2.
		EXPECT_EQ(stat_of(path("target")).stx_nlink, 1u);
	}

	// A bare new name is made in the current directory, the share's root.
	const std::string bare = "hl-" + std::to_string(getpid());
	EXPECT_EQ(fns().linkat_fn(handle(), cwd(), fname("l0"), cwd(),
				  make_fname(mem_, bare.c_str()), 0),
		  0)
	    << strerror(errno);
	EXPECT_EQ(stat_of("/" + bare).stx_ino, stat_of(path("l0")).stx_ino);
	// This name lies in the root, outside the scratch path, so it is removed by hand.
	ceph_unlink(other.get(), ("/" + bare).c_str());

	// A name that exists already is refused, and stays as it was.
	EXPECT_EQ(fns().linkat_fn(handle(), cwd(), fname("l0"), cwd(), fname("target"), 0), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_TRUE(S_ISREG(stat_of(path("target")).stx_mode));

	// With AT_SYMLINK_FOLLOW the name the link leads to gets the new name.
	EXPECT_EQ(fns().linkat_fn(handle(), cwd(), fname("l0"), cwd(), fname("followed"),
				  AT_SYMLINK_FOLLOW),
		  0);
	// l0 holds "target", read relative to l0's own directory, so the new name goes to that file
	// and its count rises from 1 to 2.
	EXPECT_EQ(stat_of(path("followed")).stx_ino, stat_of(path("target")).stx_ino);
	EXPECT_EQ(stat_of(path("target")).stx_nlink, 2u);

	// A regular file is linked as ever.
	ASSERT_EQ(make_file("plain"), 0);
	EXPECT_EQ(fns().linkat_fn(handle(), cwd(), fname("plain"), cwd(), fname("sub/plain"), 0),
		  0);
	EXPECT_EQ(stat_of(path("sub/plain")).stx_ino, stat_of(path("plain")).stx_ino);
	EXPECT_EQ(stat_of(path("plain")).stx_nlink, 2u);
}

TEST_F(NamespaceTest, SymlinkStoresItsTargetAsGiven)
{
	const char *targets[] = {"../elsewhere/not-there", "plain", "/absolute/path"};
	int i = 0;
	for (const char *target : targets) {
		std::string name = "l" + std::to_string(i++);
		errno = EBADF;
		smb_filename *target_name = make_fname(mem_, target);
		EXPECT_EQ(fns().symlinkat_fn(handle(), target_name, cwd(), fname(name)), 0);
		EXPECT_EQ(errno, 0);
		EXPECT_EQ(readlink(name), target);
		struct ceph_statx stx;
		ASSERT_EQ(lstat_of(path(name), &stx), 0);
		EXPECT_TRUE(S_ISLNK(stx.stx_mode));
	}
	// A buffer smaller than the target gets as much as fits, no NUL.
	EXPECT_EQ(readlink("l1", 3), "pla");
	// The loop above made l0, so the name is taken.
	EXPECT_EQ(fns().symlinkat_fn(handle(), make_fname(mem_, "x"), cwd(), fname("l0")), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(readlink("missing"), "error " + std::to_string(ENOENT));
}

TEST_F(NamespaceTest, MknodMakesAFifo)
{
	errno = EBADF;
	// The type bits decide what is made: S_IFIFO gives a named pipe here, where make_file passes
	// S_IFREG.
	EXPECT_EQ(fns().mknodat_fn(handle(), cwd(), fname("fifo"), S_IFIFO | 0640, 0), 0);
	EXPECT_EQ(errno, 0);
	struct ceph_statx stx;
	ASSERT_EQ(lstat_of(path("fifo"), &stx), 0);
	EXPECT_TRUE(S_ISFIFO(stx.stx_mode)) << std::oct << stx.stx_mode;
	EXPECT_EQ(fns().mknodat_fn(handle(), cwd(), fname("fifo"), S_IFIFO | 0640, 0), -1);
	EXPECT_EQ(errno, EEXIST);
}

/* DFS referral links */

class DfsTest : public NamespaceTest {
protected:
	NTSTATUS create(const std::string &name, referral *refs, size_t count) const
	{
		return fns().create_dfs_pathat_fn(handle(), cwd(), fname(name), refs, count);
	}
	// The casts are there because the path member is not const; the literals behind it must not be
	// written to.
	referral refs_[2] = {{const_cast<char *>("server\\share"), 0, 0},
			     {const_cast<char *>("other\\share2"), 0, 0}};
};

TEST_F(DfsTest, LinkIsASymlinkHoldingTheHostsReferralText)
{
	ASSERT_EQ(create("dfs", refs_, 2), NT_STATUS_OK);
	char *text = msdfs_link_string(mem_, refs_, 2);
	ASSERT_NE(text, nullptr);
	// 4096 bytes rather than the default 256 leave room for the referral text, as a cut-off text
	// would not compare equal.
	EXPECT_EQ(readlink("dfs", 4096), text);

	// One referral instead of two would give another text, so an overwritten link would show in
	// the next check.
	EXPECT_EQ(create("dfs", refs_, 1), NT_STATUS_OBJECT_NAME_COLLISION);
	EXPECT_EQ(readlink("dfs", 4096), text) << "an existing link stays";
}

TEST_F(DfsTest, CheckOnlyReadFillsStFromTheLinkItself)
{
	ASSERT_EQ(create("dfs", refs_, 2), NT_STATUS_OK);
	struct ceph_statx stx;
	ASSERT_EQ(lstat_of(path("dfs"), &stx), 0);

	smb_filename *name = fname("dfs");
	EXPECT_EQ(fns().read_dfs_pathat_fn(handle(), mem_, cwd(), name, nullptr, nullptr),
		  NT_STATUS_OK);
	EXPECT_TRUE(S_ISLNK(name->st.st_ex_mode));
	EXPECT_EQ(name->st.st_ex_ino, stx.stx_ino);
	const char *text = msdfs_link_string(mem_, refs_, 2);
	// A symbolic link's size is the length of its text, without a NUL.
	EXPECT_EQ(name->st.st_ex_size, static_cast<off_t>(strlen(text)));
}

TEST_F(DfsTest, ParseReadReturnsTheReferrals)
{
	ASSERT_EQ(create("dfs", refs_, 2), NT_STATUS_OK);
	smb_filename *name = fname("dfs");
	referral *list = nullptr;
	size_t count = 0;
	EXPECT_EQ(fns().read_dfs_pathat_fn(handle(), mem_, cwd(), name, &list, &count),
		  NT_STATUS_OK);
	ASSERT_EQ(count, 2u);
	EXPECT_STREQ(list[0].alternate_path, "server\\share");
	EXPECT_STREQ(list[1].alternate_path, "other\\share2");
	EXPECT_TRUE(S_ISLNK(name->st.st_ex_mode));
	EXPECT_EQ(name->st.st_ex_ino, ino("dfs"));
}

TEST_F(DfsTest, WhatIsNoDfsLinkIsRefused)
{
	ASSERT_EQ(make_file("file"), 0);
	ASSERT_EQ(mkdir("dir"), 0);
	ASSERT_EQ(fns().symlinkat_fn(handle(), make_fname(mem_, "plain/target"), cwd(),
				     fname("link")),
		  0);
	// "link" is a symbolic link whose text is no referral, so it shows that the file type alone
	// does not make a DFS link.
	const struct {
		const char *name;
		NTSTATUS status;
	} cases[] = {
	    {"file", NT_STATUS_OBJECT_TYPE_MISMATCH},
	    {"dir", NT_STATUS_OBJECT_TYPE_MISMATCH},
	    {"link", NT_STATUS_OBJECT_TYPE_MISMATCH},
	    {"missing", map_nt_error_from_unix(ENOENT)},
	};
	for (const auto &c : cases) {
		// Both forms of the call, with and without places for the referrals, must give the same
		// status.
		for (bool parse : {false, true}) {
			smb_filename *name = fname(c.name);
			// An arbitrary marker: a refused read must not have filled st, so it has to be found
			// unchanged below.
			name->st.st_ex_ino = 12345;
			referral *list = nullptr;
			size_t count = 0;
			EXPECT_EQ(fns().read_dfs_pathat_fn(handle(), mem_, cwd(), name,
							   parse ? &list : nullptr,
							   parse ? &count : nullptr),
				  c.status)
			    << c.name << (parse ? " (parse)" : " (check only)");
			EXPECT_EQ(name->st.st_ex_ino, 12345u) << "st is left alone";
		}
	}
}

} // namespace
