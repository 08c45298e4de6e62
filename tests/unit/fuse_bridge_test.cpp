// The FUSE bridge's inode table, and its operations over the recording
// double: the names of one file are one node, paths follow renames and
// unlinks, a rename between two names of one file asks nothing, a long link
// text is too long a name, and a client shut down is replaced while records
// of the old one answer EIO.
#include <sys/stat.h>

#include <dirent.h>

#include <cstring>
#include <map>

#include "bridge.h"
#include "inode_table.h"
#include "unit_fixture.h"

namespace {

using namespace velto::test;
using velto::fuse::Bridge;
using velto::fuse::FileId;
using velto::fuse::InodeTable;
using velto::fuse::OpenFile;
using velto::fuse::ConnectionRef;
// Tests the inode table by itself first, then the Bridge that keeps its nodes in such a table,
// with a recorded libcephfs below it. In the Bridge tests files_ stands for the file system: paths
// with the same inode number there are hard links and must become one node. The double does not
// update files_, so a test that removes a name edits the map itself. Lookups are counted per node,
// by lookup() and by a listing with attributes, and forget() takes them back; several tests depend
// on the exact count.
constexpr std::uint64_t root = InodeTable::root;

/* ------------------------------------------------------------------ */
/* The table alone                                                     */
/* ------------------------------------------------------------------ */

TEST(InodeTable, NamesOfOneFileAreOneNodeAndPathsFollowTheirChanges)
{
	InodeTable t("/share");
	// The identity is the device and then the inode number. remember() returns the node's number
	// and counts one lookup of it.
	std::uint64_t dir = t.remember(root, "d", {1, 10}, S_IFDIR);
	std::uint64_t a = t.remember(root, "a", {1, 20}, S_IFREG);
	EXPECT_EQ(t.remember(dir, "b", {1, 20}, S_IFREG), a) << "a hard link is the same node";
	EXPECT_NE(t.remember(root, "c", {2, 20}, S_IFREG), a) << "another device, another file";
	EXPECT_EQ(t.path(a), "/share/a");

	// Only this pair of directory and name goes; the node keeps its other name in d.
	t.unlinked(root, "a");
	EXPECT_EQ(t.path(a), "/share/d/b") << "the other name reaches the file";
	// Only d is renamed, yet the path of a changes: a path follows the present names of the
	// directories above the node.
	t.renamed(root, "d", root, "e");
	EXPECT_EQ(t.path(a), "/share/e/b") << "a directory's rename moves what is in it";
	EXPECT_EQ(t.child_path(dir, "x"), "/share/e/x");
	// The name c belonged to the node of {2, 20} until now, so the table has to take it from
	// there.
	t.renamed(dir, "b", root, "c");
	EXPECT_EQ(t.path(a), "/share/c") << "a rename over a name takes it";
	EXPECT_EQ(t.node_at(root, "c"), a);
	t.unlinked(root, "c");
	EXPECT_EQ(t.path(a), std::nullopt) << "no name left";
	EXPECT_EQ(t.path(root), "/share");
}

TEST(InodeTable, ANameThatNowNamesAnotherFileMovesToIt)
{
	InodeTable t("/");
	std::uint64_t old_file = t.remember(root, "f", {1, 20}, S_IFREG);
	// The same name arrives with inode 21 instead of 20, as when a file was replaced behind the
	// table's back. The name moves and the old node is left without a path.
	std::uint64_t new_file = t.remember(root, "f", {1, 21}, S_IFREG);
	EXPECT_NE(new_file, old_file);
	EXPECT_EQ(t.path(new_file), "/f");
	EXPECT_EQ(t.path(old_file), std::nullopt);
}

TEST(InodeTable, ForgettingEveryLookupDropsTheNodeAndTheNamesInIt)
{
	InodeTable t("/");
	std::uint64_t dir = t.remember(root, "d", {1, 10}, S_IFDIR);
	std::uint64_t f = t.remember(dir, "f", {1, 20}, S_IFREG);
	// Brings f to two lookups and two names, so the first forget below leaves it alive.
	EXPECT_EQ(t.remember(root, "g", {1, 20}, S_IFREG), f);
	t.forget(f, 1);
	EXPECT_EQ(t.path(f), "/d/f") << "one lookup of two forgotten";
	t.forget(dir, 1);
	EXPECT_EQ(t.type(dir), 0u);
	EXPECT_EQ(t.path(f), "/g") << "the forgotten directory took its name along";
	// One lookup is left and five are forgotten: the count must stop at zero and not wrap around,
	// which would keep the node.
	t.forget(f, 5);
	EXPECT_EQ(t.size(), 1u) << "only the root is left";
	t.forget(root, 1);
	EXPECT_EQ(t.path(root), "/") << "the root is never forgotten";
	EXPECT_NE(t.remember(root, "g", {1, 20}, S_IFREG), f) << "node numbers are not reused";
}

/* ------------------------------------------------------------------ */
/* Operations over the double                                          */
/* ------------------------------------------------------------------ */

class BridgeTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ceph_module();
		load_test_config(share_config("", ""));
		cephfs_double::reset();
		std::string error;
		ASSERT_TRUE(bridge_.start(
		    [](TALLOC_CTX *mem, std::string *why) {
			    return velto::connect_share(mem, "share", why);
		    },
		    &error))
		    << error;
		// Registered after the first connect, so reconnects_ counts later connects only; the reset
		// that follows clears the calls the start made.
		bridge_.on_reconnect([this] { reconnects_++; });
		cephfs_double::reset();
		/* Files by path: inode number and link count. */
		cephfs_double::overrides().ceph_statx = [this](ceph_mount_info *, const char *path,
							       struct ceph_statx *stx, unsigned,
							       unsigned) {
			// A path that is not in the map answers ENOENT, so an operation that uses a removed
			// name fails visibly.
			auto it = files_.find(path);
			if (it == files_.end()) {
				return -ENOENT;
			}
			*stx = {};
			stx->stx_mask = CEPH_STATX_BASIC_STATS;
			stx->stx_ino = it->second;
			stx->stx_mode = S_IFREG | 0644;
			stx->stx_nlink = 2;
			return 0;
		};
	}
	void TearDown() override
	{
		// The bridge stops while the double is still set up, and the reset then clears the calls
		// the shutdown made as well.
		bridge_.stop();
		cephfs_double::reset();
	}

	// Besides returning the entry, a call adds one lookup to the node's count, which the tests of
	// forget() have to include.
	fuse_entry_param lookup(const char *name)
	{
		fuse_entry_param e{};
		EXPECT_EQ(bridge_.lookup(root, name, &e), 0) << name;
		return e;
	}

	Bridge bridge_;
	std::map<std::string, std::uint64_t> files_{{"/a", 42}, {"/b", 42}, {"/c", 43}};
	int reconnects_ = 0;
};

// The path of the last ceph_statx call.
std::optional<std::string> last_statx_path()
{
	// args[0] is the mount and args[1] the path. No recorded call gives nullopt, which compares
	// unequal to any expected path.
	std::vector<Call> statx = calls_named("ceph_statx");
	if (statx.empty()) {
		return std::nullopt;
	}
	return std::get<std::optional<std::string>>(statx.back().args[1].value);
}

TEST_F(BridgeTest, TwoNamesOfOneInodeAreOneNodeReachedThroughTheNameLeft)
{
	fuse_entry_param a = lookup("a");
	fuse_entry_param b = lookup("b");
	EXPECT_EQ(a.ino, b.ino);
	EXPECT_NE(lookup("c").ino, a.ino);
	EXPECT_EQ(a.attr.st_ino, 42u);
	EXPECT_EQ(a.attr_timeout, 1.0);
	EXPECT_EQ(a.entry_timeout, 1.0);

	ASSERT_EQ(bridge_.unlink(root, "a"), 0);
	EXPECT_EQ(calls_named("ceph_unlink").back().args, (Args{fake_mount(), "/a"}));
	// Without this the double would still answer for /a, and a getattr through the removed name
	// would go unnoticed.
	files_.erase("/a");
	struct stat st {};
	ASSERT_EQ(bridge_.getattr(a.ino, nullptr, &st), 0);
	EXPECT_EQ(last_statx_path(), "/b");
	EXPECT_EQ(st.st_ino, 42u);
}

TEST_F(BridgeTest, ARenameBetweenTwoNamesOfOneFileAsksNothing)
{
	lookup("a");
	lookup("b");
	// Both names lead to inode 42, and rename(2) does nothing for two links of one file. The
	// rename of c onto b below joins different files and does reach libcephfs.
	EXPECT_EQ(bridge_.rename(root, "a", root, "b", 0), 0);
	EXPECT_TRUE(calls_named("ceph_rename").empty());
	EXPECT_EQ(bridge_.rename(root, "a", root, "b", RENAME_NOREPLACE), -EINVAL);
	lookup("c");
	EXPECT_EQ(bridge_.rename(root, "c", root, "b", 0), 0);
	EXPECT_EQ(calls_named("ceph_rename").back().args, (Args{fake_mount(), "/c", "/b"}));
	EXPECT_EQ(bridge_.table().node_at(root, "c"), std::nullopt);
}

TEST_F(BridgeTest, ALinkTextLongerThanThePageIsTooLongANameAndAShorterOneIsWhole)
{
	std::string text;
	// The lengths straddle the limit: 4095 is the longest text given whole and 4096 the first one
	// refused.
	for (size_t length : {size_t{4095}, size_t{4096}, size_t{5000}}) {
		cephfs_double::overrides().ceph_readlink = [length](ceph_mount_info *, const char *,
								    char *buf, int64_t size) {
			// The count is cut to the buffer's size without an error, so the bridge has to
			// recognise a long text from the count alone.
			int n =
			    static_cast<int>(std::min<int64_t>(size, static_cast<int64_t>(length)));
			memset(buf, 'x', static_cast<size_t>(n));
			return n;
		};
		fuse_entry_param e = lookup("a");
		int r = bridge_.readlink(e.ino, &text);
		if (length < 4096) {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(text.size(), length);
		} else {
			EXPECT_EQ(r, -ENAMETOOLONG) << length;
		}
	}
}

TEST_F(BridgeTest, ReaddirplusLooksUpEveryNameAndCountsEachLookup)
{
	static dirent entries[3] = {};
	const char *names[] = {".", "a", "c"};
	for (int i = 0; i < 3; i++) {
		strcpy(entries[i].d_name, names[i]);
		entries[i].d_type = i == 0 ? DT_DIR : DT_REG;
	}
	// The stream's position, shared by the three overrides: readdir advances it, telldir reports
	// it and rewinddir sets it to 0, so a second listing from offset 0 starts over.
	int at = 0;
	cephfs_double::overrides().ceph_readdir = [&](ceph_mount_info *, ceph_dir_result *) {
		return at < 3 ? &entries[at++] : nullptr;
	};
	cephfs_double::overrides().ceph_telldir = [&](ceph_mount_info *, ceph_dir_result *) {
		return static_cast<int64_t>(at);
	};
	cephfs_double::overrides().ceph_rewinddir = [&](ceph_mount_info *, ceph_dir_result *) {
		at = 0;
	};
	velto::fuse::OpenDir *dir = nullptr;
	ASSERT_EQ(bridge_.opendir(root, &dir), 0);
	std::map<std::string, fuse_ino_t> listed;
	// Returning true says that the entry was taken; false, as used further down, says that the
	// reply had no room for it.
	auto list = [&](const char *name, const fuse_entry_param &e, off_t) {
		listed[name] = e.ino;
		return true;
	};
	ASSERT_EQ(bridge_.readdir(*dir, 0, true, list), 0);
	EXPECT_EQ(listed["."], 0u) << "no attributes for the dots";
	EXPECT_NE(listed["a"], 0u);
	EXPECT_NE(listed["c"], 0u);
	// This lookup counts too: a has one from the listing and one from here, and the second listing
	// makes the three that are forgotten below.
	EXPECT_EQ(listed["a"], lookup("a").ino) << "the same node as a lookup";

	/* Known names come with fresh attributes too, each counted as one
	 * more lookup of the same node. */
	fuse_ino_t a = listed["a"];
	size_t statx = calls_named("ceph_statx").size();
	listed.clear();
	ASSERT_EQ(bridge_.readdir(*dir, 0, true, list), 0);
	EXPECT_EQ(calls_named("ceph_statx").size(), statx + 2) << "both names looked up again";
	EXPECT_EQ(listed["a"], a);
	bridge_.forget(a, 3);
	EXPECT_EQ(bridge_.table().node_at(root, "a"), std::nullopt)
	    << "the lookup, and one per listing";

	/* An entry without room in the reply is not counted. */
	bridge_.forget(bridge_.table().node_at(root, "c").value(), 2);
	// The two listings gave c two lookups, and both were just forgotten. If the refused entry were
	// counted, c would be back in the table after this listing.
	ASSERT_EQ(bridge_.readdir(*dir, 0, true,
				  [&](const char *name, const fuse_entry_param &, off_t) {
					  return strcmp(name, "c") != 0;
				  }),
		  0);
	EXPECT_EQ(bridge_.table().node_at(root, "c"), std::nullopt);
	EXPECT_EQ(bridge_.releasedir(dir), 0);
}

TEST_F(BridgeTest, AShutDownClientIsReplacedAndFilesOpenBeforeAnswerEio)
{
	fuse_entry_param e = lookup("a");
	OpenFile *old_file = nullptr;
	ASSERT_EQ(bridge_.open(e.ino, O_RDWR, &old_file), 0);
	// A second holder of the old connection besides old_file; it has to be dropped before the
	// release at the end can be the last.
	ConnectionRef old_conn = bridge_.connection();

	/* The lookup meets the shut-down client, and so does the connect's
	 * check of it; the lookup then runs again on the new client. */
	cephfs_double::script("ceph_statx", {-ESHUTDOWN, -ESHUTDOWN});
	// The two scripted failures are used up by the lookup and the connect's check. The lookup's
	// second run is answered from files_ with inode 42, so it finds the same node.
	DebugCapture capture;
	size_t creates = calls_named("ceph_create").size();
	fuse_entry_param again{};
	EXPECT_EQ(bridge_.lookup(root, "a", &again), 0);
	EXPECT_EQ(again.ino, e.ino) << "the kernel's nodes stay";
	EXPECT_EQ(calls_named("ceph_create").size(), creates + 1) << "a new client";
	EXPECT_EQ(reconnects_, 1);
	EXPECT_NE(bridge_.connection(), old_conn);
	std::vector<DebugRecord> lines;
	for (DebugRecord &r : capture.records()) {
		// Records of the VFS class come from the module; what is left is the bridge's own output.
		if (r.cls != DBGC_VFS) {
			lines.push_back(r);
		}
	}
	ASSERT_EQ(lines.size(), 1u) << "the bridge says it in one line";
	EXPECT_NE(lines[0].text.find("connected the share again"), std::string::npos)
	    << lines[0].text;

	size_t reads = calls_named("ceph_read").size();
	char buf[8];
	EXPECT_EQ(bridge_.read(*old_file, buf, sizeof(buf), 0), -EIO);
	EXPECT_EQ(bridge_.write(*old_file, buf, sizeof(buf), 0), -EIO);
	EXPECT_EQ(bridge_.fsync(*old_file), -EIO);
	EXPECT_EQ(calls_named("ceph_read").size(), reads) << "the old descriptor is not used";
	struct stat st {};
	// Given the old file, getattr fails as well, although a lookup of the path on the new client
	// would succeed.
	EXPECT_EQ(bridge_.getattr(e.ino, old_file, &st), -EIO);

	OpenFile *new_file = nullptr;
	ASSERT_EQ(bridge_.open(e.ino, O_RDWR, &new_file), 0);
	EXPECT_EQ(bridge_.read(*new_file, buf, sizeof(buf), 0), static_cast<int>(sizeof(buf)));
	EXPECT_EQ(bridge_.release(new_file), 0);

	// The test's own reference goes first. While it lives, releasing old_file would not unmount
	// the old client and the count below would stay the same.
	old_conn.reset();
	size_t unmounts = calls_named("ceph_unmount").size();
	EXPECT_EQ(bridge_.release(old_file), 0);
	EXPECT_EQ(calls_named("ceph_unmount").size(), unmounts + 1)
	    << "the old client goes with the last record holding it";
	// The EIO answers of the old file started no further reconnect.
	EXPECT_EQ(reconnects_, 1);
}

} // namespace
