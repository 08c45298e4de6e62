// Every text the module writes, one table per family, byte for byte.
//
// The texts are an interface: admins' log filters and scripts match them,
// so they are kept on purpose exactly as they have always been written,
// their oddities included.  Each oddity is marked once, in the row that
// shows it:
//   ODDITY(doubled name)  the stat mask warning names its function in its
//                         own text after the prefix that already did, and
//                         has no line end;
//   ODDITY(shuting)       the spelling of the disconnect trace;
//   ODDITY(no parenthesis) the ftruncate and fallocate entry traces lack
//                         their closing parenthesis.
//
// This file alone asserts the texts; the behavioural tests of each family
// assert the calls, results and errno.
#include <cstring>
#include <functional>

#include "record_values.h"
#include "unit_fixture.h"

namespace {

using namespace velto::test;

// One message: its level, its whole text, function-name prefix included, and
// the module's file that writes it when that is not the file of the family
// whose table holds it.
struct Line {
	// Compared for equality, not as a threshold, so a message that moves from level 10 to 5 fails
	// its row.
	int level;
	std::string text;
	// Empty stands for the family's own file; the default lets most rows give just a level and a
	// text.
	std::string file = {};
};

// A text of the shared rules (the stat converter), of the worker pool's
// option reader, and of the mounts' lifecycle, each written by its own file.
Line rules_text(int level, std::string text)
{
	return {level, std::move(text), "vfs_ceph_rules.cpp"};
}
Line pool_text(int level, std::string text)
{
	return {level, std::move(text), "vfs_ceph_aio.cpp"};
}

// A row is plain data: expect_texts calls run and then checks what was written, so whatever a row
// scripts or overrides must be set inside run to fall within that row's scope.
struct Row {
	// Shown by SCOPED_TRACE with each failed check, so it must tell the row apart from its
	// neighbours in the same table.
	const char *what;
	std::function<void()> run;
	// The complete list in the order of writing. A message too many fails the row just as a
	// missing one does.
	std::vector<Line> lines;
};

// Runs each row on a fresh double and compares the module's messages (class
// 12; the host's own go elsewhere) with the row's lines, each written in
// family_file unless the line names another.  A row keeps its setup's
// messages out with a capture of its own.
void expect_texts(const std::string &family_file, const std::vector<Row> &rows)
{
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		// Level 10 lets the entry and result traces through, which make up most of the tables. The
		// scope is built anew for each row, so results scripted for one row are not meant to reach
		// the next.
		CaseScope scope({}, "12:10");
		row.run();
		const auto records = scope.module_records();
		// The sizes have to agree before the loop below, which indexes row.lines by the number of
		// records. A mismatch prints the captured text and returns from the function, so the later
		// rows of the same table are not run.
		ASSERT_EQ(records.size(), row.lines.size()) << scope.capture().text();
		for (size_t i = 0; i < records.size(); i++) {
			const std::string &file =
			    row.lines[i].file.empty() ? family_file : row.lines[i].file;
			// rfind with position 0 can match at the very start or not at all, so this is a
			// "starts with" test. The colon ends the file name, and what follows it in the
			// location is left unchecked, so moving a message within its file breaks nothing.
			EXPECT_EQ(records[i].location.rfind(file + ":", 0), 0u)
			    << records[i].location;
			EXPECT_EQ(records[i].level, row.lines[i].level) << row.lines[i].text;
			// The text is compared whole, so a missing line end or an unbalanced parenthesis
			// counts as a difference.
			EXPECT_EQ(records[i].text, row.lines[i].text);
		}
	}
}

// Many of the traces print addresses, which change from run to run. The helpers here format the
// same pointers the calls receive, so that the expected texts can be put together at run time.
class TraceText : public ModuleTest {
protected:
	// The handle, an open file and a directory stream as "%p" prints them.
	std::string h() const { return pointer_text(handle()); }
	std::string p(const void *ptr) const { return pointer_text(ptr); }
	DIR *dirp() const { return reinterpret_cast<DIR *>(fake_dir()); }
	files_struct *cwd() const { return conn()->cwd_fsp; }

	// stat records with every member zero but a full mask, and the
	// converter's line for them.
	static void full_mask()
	{
		// Has to be called from within a row's run, after expect_texts has set up the double for
		// that row. stat and lstat are answered by this override, fstat by the one below.
		cephfs_double::overrides().ceph_statx = [](ceph_mount_info *, const char *,
							   struct ceph_statx *stx, unsigned int,
							   unsigned int) {
			*stx = {};
			// 0xfff is the whole mask the converter wants. With a bit missing it would add its
			// level 1 warning, and each row using this helper would have one line too many.
			stx->stx_mask = 0xfff;
			return 0;
		};
		cephfs_double::overrides().ceph_fstatx =
		    [](ceph_mount_info *, int, struct ceph_statx *stx, unsigned int, unsigned int) {
			    *stx = {};
			    stx->stx_mask = 0xfff;
			    return 0;
		    };
	}
	// The text for a record of zeros. dev and rdev are hexadecimal without a prefix and mode is
	// hexadecimal with 0x, which zeros do not show; the StatConversion test has values that do.
	const std::string conversion =
	    "init_stat_ex_from_ceph_statx: [CEPH]\tstx = {dev = 0, ino = 0, mode = 0x0, "
	    "nlink = 0, uid = 0, gid = 0, rdev = 0, size = 0, blksize = 0, blocks = 0, "
	    "atime = 0, mtime = 0, ctime = 0, btime = 0}\n";
};

/* Shared rules: the stat converter */

TEST_F(TraceText, StatConversion)
{
	// Each member gets a value of its own, so that two members swapped in the trace would show.
	// The large ones are chosen to print differently if they were taken as signed or cut to 32
	// bits.
	struct ceph_statx stx = {};
	// 0x7ff is 0xfff without the bit 0x800, which is enough to bring out the warning. The
	// conversion line is still expected before it, with btime = 104 in it.
	stx.stx_mask = 0x7ff;
	// Printed in hexadecimal without 0x, as abcdef0123, while the inode below is printed in
	// decimal.
	stx.stx_dev = 0xabcdef0123ull;
	stx.stx_ino = 0x1122334455667788ull;
	// S_IFREG is 0x8000 and 0640 is 0x1a0, which together give the 0x81a0 of the expected text.
	stx.stx_mode = S_IFREG | 0640;
	// Prints as 4294967294; a signed conversion would give -2.
	stx.stx_nlink = 0xfffffffeu;
	stx.stx_uid = 1001;
	stx.stx_gid = 2002;
	stx.stx_rdev = 0x102;
	// This is 2^63 + 5 and prints as 9223372036854775813. As a signed 64-bit number it would come
	// out negative; the block count below, 2^63 + 9, tests the same.
	stx.stx_size = 0x8000000000000005ull;
	stx.stx_blksize = 0x80000000u;
	stx.stx_blocks = 0x8000000000000009ull;
	// The trace lists atime, mtime, ctime, btime, which is not the order of these assignments, so
	// the expected text reads 101, 103, 102, 104. It shows whole seconds.
	stx.stx_atime.tv_sec = 101;
	stx.stx_ctime.tv_sec = 102;
	stx.stx_mtime.tv_sec = 103;
	stx.stx_btime.tv_sec = 104;
	expect_texts(
	    "vfs_ceph_attrs.cpp",
	    {
		{"a record without the birth time",
		 [&] {
			 // The record is captured by value, so the double answers with a copy of its own.
			 cephfs_double::overrides().ceph_statx =
			     [stx](ceph_mount_info *, const char *, struct ceph_statx *out,
				   unsigned int, unsigned int) {
				     *out = stx;
				     return 0;
			     };
			 // lstat is the shorter choice here: stat would add a "mode =" line after the
			 // conversion. The result line comes before the conversion because the record is
			 // converted once the call has succeeded.
			 fns().lstat_fn(handle(), fname("f"));
		 },
		 {{10, "cephwrap_lstat: [CEPH] lstat(" + h() + ", f)\n"},
		  {10, "cephwrap_lstat: [CEPH] lstat(...) = 0\n"},
		  rules_text(
		      10,
		      "init_stat_ex_from_ceph_statx: [CEPH]\tstx = {dev = abcdef0123, "
		      "ino = 1234605616436508552, mode = 0x81a0, nlink = 4294967294, uid = 1001, "
		      "gid = 2002, rdev = 102, size = 9223372036854775813, blksize = 2147483648, "
		      "blocks = 9223372036854775817, atime = 101, mtime = 103, ctime = 102, "
		      "btime = 104}\n"),
		  // ODDITY(doubled name)
		  rules_text(1, "init_stat_ex_from_ceph_statx: init_stat_ex_from_ceph_statx: "
				"stx->stx_mask is incorrect (wanted fff, got 7ff)")}},
	    });
}

/* Shared mount and connect */

class ConnectTraceText : public ConfiguredTest {
protected:
	// A text of the mounts' lifecycle, written by their own file.
	static Line mounts_text(int level, std::string text)
	{
		return {level, std::move(text), "vfs_ceph_mounts.cpp"};
	}
	// One share for each kind of connect the rows need. The last two carry a value that the option
	// reader refuses: "thread" is neither of the two modes, and 0 lies below the range of 1 to 64.
	std::string config() const override
	{
		return ceph_share("share", "ceph:config_file = /etc/first.conf\n") +
		       ceph_share("plain") + ceph_share("threads", "ceph:async io = threads\n") +
		       ceph_share("bad mode", "ceph:async io = thread\n") +
		       ceph_share("bad threads",
				  "ceph:async io = threads\nceph:async io threads = 0\n");
	}
};

TEST_F(ConnectTraceText, ConnectAndDisconnect)
{
	// These three lines recur in the rows below. Each is written before its libcephfs call, so it
	// appears even when that call fails, as in the row of the failed mount.
	const Line create = mounts_text(10, "cephwrap_connect: [CEPH] calling: ceph_create\n");
	const Line conf_get = mounts_text(10, "cephwrap_connect: [CEPH] calling: ceph_conf_get\n");
	const Line mount = mounts_text(10, "cephwrap_connect: [CEPH] calling: ceph_mount\n");
	expect_texts(
	    "vfs_ceph_mounts.cpp",
	    {
		{"a connect that mounts, then its disconnect",
		 [] {
			 // The connection goes out of scope when run returns, before the messages are read.
			 // The expected lines end with the mount, so a disconnect that succeeds writes nothing
			 // at this level.
			 Connection c;
			 connect(c, "share");
		 },
		 {create,
		  mounts_text(10, "cephwrap_connect: [CEPH] calling: ceph_conf_read_file with "
				  "/etc/first.conf\n"),
		  conf_get, mount}},
		{"a connect without a configuration file",
		 [] {
			 Connection c;
			 connect(c, "plain");
		 },
		 {create,
		  mounts_text(
		      10,
		      "cephwrap_connect: [CEPH] calling: ceph_conf_read_file with default path\n"),
		  conf_get, mount}},
		{"a connect that mounts with a pool of threads",
		 [] {
			 // The same lines as without a pool: starting and stopping the threads leaves no
			 // message of its own.
			 Connection c;
			 connect(c, "threads");
		 },
		 {create,
		  mounts_text(
		      10,
		      "cephwrap_connect: [CEPH] calling: ceph_conf_read_file with default path\n"),
		  conf_get, mount}},
		{"a wrong ceph:async io",
		 [] {
			 // No ceph_create line is expected, so the options are read before a client is
			 // created. The reader's message at level 0 names the bad value, and the connect's own
			 // line at level 10 gives the error.
			 Connection c;
			 connect(c, "bad mode");
		 },
		 {pool_text(0, "aio_options: [CEPH] ceph:async io is \"thread\", not \"inline\" or "
			       "\"threads\"\n"),
		  mounts_text(10, std::string("cephwrap_connect: [CEPH] Error return: ") +
				      strerror(EINVAL) + "\n")}},
		{"a wrong ceph:async io threads",
		 [] {
			 // 0 is a number but out of range, and the one message covers both cases. Here too the
			 // connect ends before ceph_create.
			 Connection c;
			 connect(c, "bad threads");
		 },
		 {pool_text(0, "aio_options: [CEPH] ceph:async io threads is \"0\", not a number "
			       "from 1 to 64\n"),
		  mounts_text(10, std::string("cephwrap_connect: [CEPH] Error return: ") +
				      strerror(EINVAL) + "\n")}},
		{"a failed mount",
		 [] {
			 // The double returns a negative errno, while the expected text uses
			 // strerror(ETIMEDOUT), so the sign is turned before the message is written.
			 cephfs_double::script("ceph_mount", {-ETIMEDOUT});
			 Connection c;
			 connect(c, "plain");
		 },
		 {create,
		  mounts_text(
		      10,
		      "cephwrap_connect: [CEPH] calling: ceph_conf_read_file with default path\n"),
		  conf_get, mount,
		  mounts_text(10, std::string("cephwrap_connect: [CEPH] Error return: ") +
				      strerror(ETIMEDOUT) + "\n")}},
		{"a disconnect that leaves the mount to another connection",
		 [] {
			 Connection first, second;
			 {
				 // Takes the messages of the setup away from the row's scope. The inner block ends
				 // it before the close under test, whose message would otherwise be lost as well.
				 DebugCapture setup;
				 connect(first, "plain");
				 connect(second, "plain");
			 }
			 // The order of the two closes matters little, but their number does: the first close
			 // finds the other connection still using the mount and says so, and the second takes
			 // the mount down without a message. Hence a single line.
			 second.close();
			 first.close();
		 },
		 // ODDITY(shuting)
		 {mounts_text(
		     10, "cephwrap_disconnect: [CEPH] Not shuting down CEPH because still more "
			 "connections\n")}},
		{"a last disconnect whose unmount and release fail",
		 [] {
			 Connection c;
			 {
				 DebugCapture setup;
				 connect(c, "plain");
			 }
			 // Scripted after the connect, just before the close that uses them. Both failures are
			 // expected in the output, so a failed unmount does not keep the release from being
			 // tried.
			 cephfs_double::script("ceph_unmount", {-EIO});
			 cephfs_double::script("ceph_release", {-EBUSY});
			 c.close();
		 },
		 {mounts_text(0, std::string("cephwrap_disconnect: [CEPH] failed to unmount: ") +
				     strerror(EIO) + "\n"),
		  mounts_text(0, std::string("cephwrap_disconnect: [CEPH] failed to release: ") +
				     strerror(EBUSY) + "\n")}},
		{"a disconnect with nothing mounted",
		 [] {
			 Connection c;
			 {
				 DebugCapture setup;
				 connect(c, "plain");
				 // The first disconnect takes the mount down inside the setup capture, so that the
				 // one after the block finds nothing mounted and writes the line under test.
				 c.handle()->fns->disconnect_fn(c.handle());
			 }
			 c.handle()->fns->disconnect_fn(c.handle());
			 DebugCapture teardown; // the host's own disconnect: one error more
			 c.close();
		 },
		 {mounts_text(0, "cephwrap_disconnect: [CEPH] Error, ceph not mounted\n")}},
		{"a connect that sets a shut-down client aside",
		 [] {
			 // Its address serves as the second client's mount pointer and is not meant to be read
			 // as a mount. Being static, it can be used in the lambda below without a capture and
			 // outlives both connections.
			 static int fresh;
			 Connection old, renewed;
			 {
				 DebugCapture setup;
				 connect(old, "plain");
				 // The stat makes the module see ESHUTDOWN on the old client. Without it, the next
				 // connect to the same share would have no reason to set that client aside.
				 cephfs_double::script("ceph_statx", {-ESHUTDOWN, -ESHUTDOWN});
				 old.handle()->fns->stat_fn(old.handle(),
							    make_fname(old.conn(), "f"));
			 }
			 // Gives the new client an address different from the old one's, so that the two
			 // mounts can be told apart while both connections are open.
			 cephfs_double::overrides().ceph_create = [](ceph_mount_info **m,
								     const char *) {
				 *m = reinterpret_cast<ceph_mount_info *>(&fresh);
				 return 0;
			 };
			 // A full round of create, configuration and mount is expected after the retirement
			 // message, although the old connection to the same share is still open.
			 connect(renewed, "plain");
		 },
		 {mounts_text(
		      0, "retire_dead_mount: [CEPH] client was shut down (evicted); mounting a "
			 "new one\n"),
		  create,
		  mounts_text(
		      10,
		      "cephwrap_connect: [CEPH] calling: ceph_conf_read_file with default path\n"),
		  conf_get, mount}},
	    });
}

/* Volume */

TEST_F(TraceText, Volume)
{
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	vfs_statvfs_struct st = {};
	expect_texts(
	    "vfs_ceph_volume.cpp",
	    {
		{"disk_free",
		 [&] {
			 // Both calls of this row are answered by this one override, so the two lines show the
			 // same figures under different names.
			 cephfs_double::overrides().ceph_statfs =
			     [](ceph_mount_info *, const char *, struct statvfs *f) {
				     *f = {};
				     // 0x100004000 is 2^32 + 16384 and prints as 4294983680. Cut to 32 bits, it
				     // would print as 16384.
				     f->f_bsize = 0x100004000ull;
				     f->f_blocks = 1000000;
				     // The free and the available blocks differ so that the source of dfree shows:
				     // the expected 500000 is f_bavail, not the 600000 of f_bfree.
				     f->f_bfree = 600000;
				     f->f_bavail = 500000;
				     return 0;
			     };
			 fns().disk_free_fn(handle(), fname("d"), &bsize, &dfree, &dsize);
			 fns().statvfs_fn(handle(), fname("d"), &st);
		 },
		 {{10,
		   "cephwrap_disk_free: [CEPH] bsize: 4294983680, dfree: 500000, dsize: 1000000\n"},
		  {10, "cephwrap_statvfs: [CEPH] f_bsize: 4294983680, f_blocks: 1000000, "
		       "f_bfree: 600000, f_bavail: 500000\n"}}},
		{"a failed disk_free",
		 [&] {
			 // The failure line takes the place of the line with the sizes and gives the raw
			 // result, -2 for ENOENT.
			 cephfs_double::script("ceph_statfs", {-ENOENT});
			 fns().disk_free_fn(handle(), fname("d"), &bsize, &dfree, &dsize);
		 },
		 {{10, "cephwrap_disk_free: [CEPH] ceph_statfs returned -2\n"}}},
	    });
}

/* DFS links */

TEST_F(TraceText, DfsLinks)
{
	// The cast is needed because the member takes a plain char pointer. The escaped backslash is
	// one character, so the path is srv\share.
	referral refs[] = {{const_cast<char *>("srv\\share"), 0, 0}};
	const auto link_text = [](const char *text) {
		// Keeps the pointer, not a copy of the text, so it must be given strings that live on,
		// such as the literals used below.
		cephfs_double::overrides().ceph_readlink = [text](ceph_mount_info *, const char *,
								  char *buf, int64_t size) {
			// Copies as readlink does: no more than size bytes, with no terminating null, and the
			// count as the result. The caller has to end the string itself.
			size_t n = std::min(strlen(text), static_cast<size_t>(size));
			memcpy(buf, text, n);
			return static_cast<int>(n);
		};
	};
	// The link's own stat: a link whose text is size bytes long.
	const auto link_stat = [](uint64_t size) {
		cephfs_double::overrides().ceph_statx = [size](ceph_mount_info *, const char *,
							       struct ceph_statx *stx, unsigned int,
							       unsigned int) {
			*stx = {};
			stx->stx_mask = 0xfff;
			// S_IFLNK is 0xa000 and 0777 is 0x1ff, hence the mode 0xa1ff in the expected
			// conversion line.
			stx->stx_mode = S_IFLNK | 0777;
			stx->stx_size = size;
			return 0;
		};
	};
	referral *list = nullptr;
	size_t count = 0;
	expect_texts(
	    "vfs_ceph_dfs.cpp",
	    {
		{"create, stored and failed",
		 [&] {
			 // The first call takes the double's default answer and succeeds. The second is
			 // scripted to fail with EEXIST, which the trace shows as an NTSTATUS name rather than
			 // as a number.
			 fns().create_dfs_pathat_fn(handle(), cwd(), fname("l"), refs, 1);
			 cephfs_double::script("ceph_symlink", {-EEXIST});
			 fns().create_dfs_pathat_fn(handle(), cwd(), fname("l"), refs, 1);
		 },
		 {{10, "cephwrap_create_dfs_pathat: [CEPH] create_dfs_pathat(l) = NT_STATUS_OK\n"},
		  {10, "cephwrap_create_dfs_pathat: [CEPH] create_dfs_pathat(l) = "
		       "NT_STATUS_OBJECT_NAME_COLLISION\n"}}},
		{"read of a link",
		 [&] {
			 // The text is 15 characters long: 6 for "msdfs:", 3 for "srv", 1 for the backslash
			 // and 5 for "share". That equals the size given to link_stat, so the read is
			 // accepted.
			 link_text("msdfs:srv\\share");
			 link_stat(15);
			 fns().read_dfs_pathat_fn(handle(), mem_, cwd(), fname("l"), &list, &count);
		 },
		 {{5, "cephwrap_read_dfs_pathat: l -> msdfs:srv\\share\n"},
		  rules_text(
		      10,
		      "init_stat_ex_from_ceph_statx: [CEPH]\tstx = {dev = 0, ino = 0, "
		      "mode = 0xa1ff, nlink = 0, uid = 0, gid = 0, rdev = 0, size = 15, "
		      "blksize = 0, blocks = 0, atime = 0, mtime = 0, ctime = 0, btime = 0}\n")}},
		{"read of a link longer than its stat said",
		 [&] {
			 // This text has 28 characters while the stat still says 15. The mismatch is reported
			 // at level 0, and neither the "->" line nor a conversion line is expected.
			 link_text("msdfs:srv\\share,other\\share2");
			 link_stat(15);
			 fns().read_dfs_pathat_fn(handle(), mem_, cwd(), fname("l"), &list, &count);
		 },
		 {{0, "cephwrap_read_dfs_pathat: msdfs link l changed while it was read\n"}}},
		{"read of a name that is no link",
		 [&] {
			 // EINVAL is how readlink says that the name is no link. That is an ordinary answer
			 // and is logged at level 5; the EACCES of the next row is an error and is logged at
			 // level 0.
			 cephfs_double::script("ceph_readlink", {-EINVAL});
			 fns().read_dfs_pathat_fn(handle(), mem_, cwd(), fname("f"), nullptr,
						  nullptr);
		 },
		 {{5, "cephwrap_read_dfs_pathat: f is not a link.\n"}}},
		{"a failed read",
		 [&] {
			 cephfs_double::script("ceph_readlink", {-EACCES});
			 fns().read_dfs_pathat_fn(handle(), mem_, cwd(), fname("f"), nullptr,
						  nullptr);
		 },
		 {{0,
		   "cephwrap_read_dfs_pathat: Error reading msdfs link f: Permission denied\n"}}},
	    });
}

/* Directory streams */

TEST_F(TraceText, DirectoryStreams)
{
	files_struct *dir = fsp("some/dir", 5);
	// The arguments that the stream traces have in common: the handle and the stream.
	const std::string hd = h() + ", " + p(dirp());
	expect_texts(
	    "vfs_ceph_dirs.cpp",
	    {
		{"a stream from open to close",
		 [&] {
			 // The result line prints 0, the result of the libcephfs call, and not the stream
			 // pointer that the caller gets.
			 fns().fdopendir_fn(handle(), dir, nullptr, 0);
			 fns().readdir_fn(handle(), nullptr, dirp(), nullptr);
			 // The position does not fit in 32 bits, so a truncated one would print as another
			 // number.
			 fns().seekdir_fn(handle(), dirp(), 1234567890123L);
			 cephfs_double::script("ceph_telldir", {77});
			 fns().telldir_fn(handle(), dirp());
			 fns().rewind_dir_fn(handle(), dirp());
			 fns().closedir_fn(handle(), dirp());
		 },
		 {{10, "cephwrap_fdopendir: [CEPH] fdopendir(" + h() + ", " + p(dir) + ")\n"},
		  {10, "cephwrap_fdopendir: [CEPH] fdopendir(...) = 0\n"},
		  {10, "cephwrap_readdir: [CEPH] readdir(" + hd + ")\n"},
		  {10, "cephwrap_readdir: [CEPH] readdir(...) = (nil)\n"},
		  {10, "cephwrap_seekdir: [CEPH] seekdir(" + hd + ", 1234567890123)\n"},
		  {10, "cephwrap_telldir: [CEPH] telldir(" + hd + ")\n"},
		  {10, "cephwrap_telldir: [CEPH] telldir(...) = 77\n"},
		  {10, "cephwrap_rewinddir: [CEPH] rewinddir(" + hd + ")\n"},
		  {10, "cephwrap_closedir: [CEPH] closedir(" + hd + ")\n"},
		  {10, "cephwrap_closedir: [CEPH] closedir(...) = 0\n"}}},
		{"failures",
		 [&] {
			 // Each result is scripted directly before the call that takes it. The traces show
			 // them as raw negative numbers: -20 for ENOTDIR and -9 for EBADF.
			 cephfs_double::script("ceph_opendir", {-ENOTDIR});
			 fns().fdopendir_fn(handle(), dir, nullptr, 0);
			 cephfs_double::script("ceph_telldir", {-EBADF});
			 fns().telldir_fn(handle(), dirp());
			 cephfs_double::script("ceph_closedir", {-EBADF});
			 fns().closedir_fn(handle(), dirp());
		 },
		 {{10, "cephwrap_fdopendir: [CEPH] fdopendir(" + h() + ", " + p(dir) + ")\n"},
		  {10, "cephwrap_fdopendir: [CEPH] fdopendir(...) = -20\n"},
		  {10, "cephwrap_telldir: [CEPH] telldir(" + hd + ")\n"},
		  {10, "cephwrap_telldir: [CEPH] telldir(...) = -9\n"},
		  {10, "cephwrap_closedir: [CEPH] closedir(" + hd + ")\n"},
		  {10, "cephwrap_closedir: [CEPH] closedir(...) = -9\n"}}},
	    });
}

/* Open, close and positional I/O */

TEST_F(TraceText, OpenCloseAndPositionalIo)
{
	files_struct *f = fsp("dir/file", 42);
	char buf[16] = {};
	// The handle, file and buffer, which start the argument list of both pread and pwrite.
	const std::string hfb = h() + ", " + p(f) + ", " + p(buf);
	expect_texts("vfs_ceph_files.cpp",
		     {
			 {"open, read, write, seek and close",
			  [&] {
				  cephfs_double::script("ceph_open", {42});
				  // The mode is printed in decimal: 0640 is 6 * 64 + 4 * 8 = 416. The flags are
				  // decimal too, and the expected text computes them because their values depend
				  // on the platform.
				  fns().openat_fn(handle(), cwd(), fname("dir/file"), f,
						  O_RDWR | O_CREAT, 0640);
				  // 1 << 33 is 8589934592, an offset that would turn to 0 if it were cut to 32
				  // bits.
				  fns().pread_fn(handle(), f, buf, 16, 1LL << 33);
				  fns().pwrite_fn(handle(), f, buf, 16, 1LL << 33);
				  fns().lseek_fn(handle(), f, 0, SEEK_END);
				  fns().close_fn(handle(), f);
			  },
			  {{10, "cephwrap_openat: [CEPH] openat(" + h() + ", dir/file, " + p(f) +
				    ", " + std::to_string(O_RDWR | O_CREAT) + ", 416)\n"},
			   {10, "cephwrap_openat: [CEPH] open(...) = 42\n"},
			   {10, "cephwrap_pread: [CEPH] pread(" + hfb + ", 16, 8589934592)\n"},
			   {10, "cephwrap_pread: [CEPH] pread(...) = 16\n"},
			   {10, "cephwrap_pwrite: [CEPH] pwrite(" + hfb + ", 16, 8589934592)\n"},
			   {10, "cephwrap_pwrite: [CEPH] pwrite(...) = 16\n"},
			   {10, "cephwrap_lseek: [CEPH] cephwrap_lseek\n"},
			   {10, "cephwrap_close: [CEPH] close(" + h() + ", " + p(f) + ")\n"},
			   {10, "cephwrap_close: [CEPH] close(...) = 0\n"}}},
			 {"a path reference shows the host's flags, not the added O_PATH",
			  [&] {
				  f->fsp_flags.is_pathref = true;
				  fns().openat_fn(handle(), cwd(), fname("dir/file"), f, O_RDONLY,
						  0);
				  // Cleared again because the file is shared with the next call and the next row,
				  // which open it normally.
				  f->fsp_flags.is_pathref = false;
				  // The trace joins the base name and the stream name. The result line gives -2,
				  // which is ENOENT.
				  fns().openat_fn(handle(), cwd(), fname("dir/file", ":s:$DATA"), f,
						  O_RDONLY, 0);
			  },
			  {{10, "cephwrap_openat: [CEPH] openat(" + h() + ", dir/file, " + p(f) +
				    ", 0, 0)\n"},
			   {10, "cephwrap_openat: [CEPH] open(...) = 0\n"},
			   {10, "cephwrap_openat: [CEPH] openat(" + h() + ", dir/file:s:$DATA, " +
				    p(f) + ", 0, 0)\n"},
			   {10, "cephwrap_openat: [CEPH] open(...) = -2\n"}}},
			 {"failures: the counts print as unsigned",
			  [&] {
				  cephfs_double::script("ceph_open", {-ENOENT});
				  fns().openat_fn(handle(), cwd(), fname("dir/file"), f, O_RDONLY,
						  0);
				  // EIO is 5, and -5 as an unsigned 64-bit number is 2^64 - 5 =
				  // 18446744073709551611. The open and close results are printed as signed and
				  // stay readable.
				  cephfs_double::script("ceph_read", {-EIO});
				  fns().pread_fn(handle(), f, buf, 16, 0);
				  cephfs_double::script("ceph_write", {-EIO});
				  fns().pwrite_fn(handle(), f, buf, 16, 0);
				  cephfs_double::script("ceph_close", {-EBADF});
				  fns().close_fn(handle(), f);
			  },
			  {{10, "cephwrap_openat: [CEPH] openat(" + h() + ", dir/file, " + p(f) +
				    ", 0, 0)\n"},
			   {10, "cephwrap_openat: [CEPH] open(...) = -2\n"},
			   {10, "cephwrap_pread: [CEPH] pread(" + hfb + ", 16, 0)\n"},
			   {10, "cephwrap_pread: [CEPH] pread(...) = 18446744073709551611\n"},
			   {10, "cephwrap_pwrite: [CEPH] pwrite(" + hfb + ", 16, 0)\n"},
			   {10, "cephwrap_pwrite: [CEPH] pwrite(...) = 18446744073709551611\n"},
			   {10, "cephwrap_close: [CEPH] close(" + h() + ", " + p(f) + ")\n"},
			   {10, "cephwrap_close: [CEPH] close(...) = -9\n"}}},
		     });
}

/* Asynchronous requests */

// A read, a write and a flush, each sent, left to finish on the event loop
// and received: the same lines whether the requests are carried out inline
// or on the mount's threads.
class RequestTraceText : public TraceText, public ::testing::WithParamInterface<const char *> {
protected:
	// The parameter is itself the configuration text that selects the mode, so the fixture
	// connects with it in place.
	std::string share_lines() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, RequestTraceText, async_modes, async_mode_name);

TEST_P(RequestTraceText, AsynchronousRequests)
{
	files_struct *f = fsp("file", 21);
	char buf[16] = {};
	tevent_context *ev = tevent_context_init(mem_);
	ASSERT_NE(ev, nullptr);
	expect_texts("vfs_ceph_aio.cpp",
		     {
			 {"read, write and flush, each sent and received",
			  [&] {
				  // Each helper gives the request's result, so these checks make sure that the
				  // request was finished. One is received before the next is sent, which keeps the
				  // order of the lines fixed even when threads do the work.
				  EXPECT_EQ(velto::run_pread(f, buf, 16, 0, ev), 16);
				  EXPECT_EQ(velto::run_pwrite(f, buf, 16, 0, ev), 16);
				  EXPECT_EQ(velto::run_fsync(f, ev), 0);
			  },
			  {{10, "cephwrap_pread_send: [CEPH] cephwrap_pread_send\n"},
			   {10, "cephwrap_pread_recv: [CEPH] cephwrap_pread_recv\n"},
			   {10, "cephwrap_pwrite_send: [CEPH] cephwrap_pwrite_send\n"},
			   {10, "cephwrap_pwrite_recv: [CEPH] cephwrap_pwrite_recv\n"},
			   {10, "cephwrap_fsync_send: [CEPH] cephwrap_fsync_send\n"},
			   {10, "cephwrap_fsync_recv: [CEPH] cephwrap_fsync_recv\n"}}},
			 {"aio_force",
			  [&] { fns().aio_force_fn(handle(), f); },
			  {{10, "cephwrap_aio_force: [CEPH] cephwrap_aio_force(" + h() + ", " +
				    p(f) + ") = false (errno = ENOTSUP)\n"}}},
		     });
}

/* Names */

TEST_F(TraceText, Names)
{
	char buf[8];
	expect_texts(
	    "vfs_ceph_names.cpp",
	    {
		{"each name change",
		 [&] {
			 // The amount of detail differs: mkdirat writes an entry line without the mode and no
			 // result, renameat just its name, and the others an entry and a result line.
			 fns().mkdirat_fn(handle(), cwd(), fname("d"), 0750);
			 fns().renameat_fn(handle(), cwd(), fname("a"), cwd(), fname("b"));
			 fns().unlinkat_fn(handle(), cwd(), fname("f"), 0);
			 fns().symlinkat_fn(handle(), fname("../target"), cwd(), fname("l"));
			 fns().readlinkat_fn(handle(), cwd(), fname("l"), buf, sizeof(buf));
			 fns().linkat_fn(handle(), cwd(), fname("old"), cwd(), fname("new"), 0);
			 fns().mknodat_fn(handle(), cwd(), fname("n"), S_IFIFO | 0600, 0);
		 },
		 {{10, "cephwrap_mkdirat: [CEPH] mkdir(" + h() + ", d)\n"},
		  {10, "cephwrap_renameat: [CEPH] cephwrap_renameat\n"},
		  {10, "cephwrap_unlinkat: [CEPH] unlink(" + h() + ", f)\n"},
		  {10, "cephwrap_unlinkat: [CEPH] unlink(...) = 0\n"},
		  {10, "cephwrap_symlinkat: [CEPH] symlink(" + h() + ", ../target, l)\n"},
		  {10, "cephwrap_symlinkat: [CEPH] symlink(...) = 0\n"},
		  {10, "cephwrap_readlinkat: [CEPH] readlink(" + h() + ", l, " + p(buf) + ", 8)\n"},
		  {10, "cephwrap_readlinkat: [CEPH] readlink(...) = 0\n"},
		  {10, "cephwrap_linkat: [CEPH] link(" + h() + ", old, new)\n"},
		  {10, "cephwrap_linkat: [CEPH] link(...) = 0\n"},
		  {10, "cephwrap_mknodat: [CEPH] mknodat(" + h() + ", n)\n"},
		  {10, "cephwrap_mknodat: [CEPH] mknodat(...) = 0\n"}}},
		{"a failure shows in the result line",
		 [&] {
			 // The result line shows the raw -13 of EACCES, not the -1 that a failing call gives
			 // its caller.
			 cephfs_double::script("ceph_unlink", {-EACCES});
			 fns().unlinkat_fn(handle(), cwd(), fname("f"), 0);
		 },
		 {{10, "cephwrap_unlinkat: [CEPH] unlink(" + h() + ", f)\n"},
		  {10, "cephwrap_unlinkat: [CEPH] unlink(...) = -13\n"}}},
	    });
}

/* Stat and attributes */

TEST_F(TraceText, StatAndAttributes)
{
	files_struct *f = fsp("file", 42);
	stat_ex st = {};
	// Four different seconds, so that the order in the ntimes trace, {1, 2, 3, 4}, shows which
	// time stands where.
	smb_file_time ft = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
	expect_texts(
	    "vfs_ceph_attrs.cpp",
	    {
		{"stat, fstat and lstat",
		 [&] {
			 // Without the full mask, each of the three conversions below would be followed by a
			 // warning.
			 full_mask();
			 fns().stat_fn(handle(), fname("dir/file"));
			 // This trace prints the descriptor, 42, where fchmod and fchown print the address of
			 // the file structure.
			 fns().fstat_fn(handle(), f, &st);
			 fns().lstat_fn(handle(), fname("link"));
		 },
		 {{10, "cephwrap_stat: [CEPH] stat(" + h() + ", dir/file)\n"},
		  {10, "cephwrap_stat: [CEPH] statx(...) = 0\n"},
		  rules_text(10, conversion),
		  {10, "cephwrap_stat: [CEPH] mode = 0x0\n"},
		  {10, "cephwrap_fstat: [CEPH] fstat(" + h() + ", 42)\n"},
		  {10, "cephwrap_fstat: [CEPH] fstat(...) = 0\n"},
		  rules_text(10, conversion),
		  {10, "cephwrap_fstat: [CEPH] mode = 0x0\n"},
		  {10, "cephwrap_lstat: [CEPH] lstat(" + h() + ", link)\n"},
		  {10, "cephwrap_lstat: [CEPH] lstat(...) = 0\n"},
		  rules_text(10, conversion)}},
		{"failed stats, and a stream name",
		 [&] {
			 // The results are taken in order: stat gets ENOENT and lstat EACCES. As the calls
			 // fail, no conversion and no mode line follow.
			 cephfs_double::script("ceph_statx", {-ENOENT, -EACCES});
			 fns().stat_fn(handle(), fname("missing"));
			 fns().lstat_fn(handle(), fname("missing"));
			 cephfs_double::script("ceph_fstatx", {-EBADF});
			 fns().fstat_fn(handle(), f, &st);
			 // A stream name is refused before libcephfs is called, so there is an entry line and
			 // no result line.
			 fns().stat_fn(handle(), fname("file", ":s:$DATA"));
		 },
		 {{10, "cephwrap_stat: [CEPH] stat(" + h() + ", missing)\n"},
		  {10, "cephwrap_stat: [CEPH] statx(...) = -2\n"},
		  {10, "cephwrap_lstat: [CEPH] lstat(" + h() + ", missing)\n"},
		  {10, "cephwrap_lstat: [CEPH] lstat(...) = -13\n"},
		  {10, "cephwrap_fstat: [CEPH] fstat(" + h() + ", 42)\n"},
		  {10, "cephwrap_fstat: [CEPH] fstat(...) = -9\n"},
		  {10, "cephwrap_stat: [CEPH] stat(" + h() + ", file:s:$DATA)\n"}}},
		{"modes, owners and times",
		 [&] {
			 fns().chmod_fn(handle(), fname("file"), 0640);
			 fns().fchmod_fn(handle(), f, 0600);
			 // An id of -1 leaves that owner or group as it is. It is expected to print as -1,
			 // although the type is unsigned.
			 fns().fchown_fn(handle(), f, 1000, static_cast<gid_t>(-1));
			 fns().lchown_fn(handle(), fname("link"), static_cast<uid_t>(-1), 100);
			 // EPERM is 1, so the -1 in the ntimes line fits both the libcephfs result and the
			 // usual failure result. The line is written after the call, since it holds the
			 // outcome.
			 cephfs_double::script("ceph_setattrx", {-EPERM});
			 fns().ntimes_fn(handle(), fname("file"), &ft);
		 },
		 {{10, "cephwrap_chmod: [CEPH] chmod(" + h() + ", file, 416)\n"},
		  {10, "cephwrap_chmod: [CEPH] chmod(...) = 0\n"},
		  {10, "cephwrap_fchmod: [CEPH] fchmod(" + h() + ", " + p(f) + ", 384)\n"},
		  {10, "cephwrap_fchmod: [CEPH] fchmod(...) = 0\n"},
		  {10, "cephwrap_fchown: [CEPH] fchown(" + h() + ", " + p(f) + ", 1000, -1)\n"},
		  {10, "cephwrap_fchown: [CEPH] fchown(...) = 0\n"},
		  {10, "cephwrap_lchown: [CEPH] lchown(" + h() + ", link, -1, 100)\n"},
		  {10, "cephwrap_lchown: [CEPH] lchown(...) = 0\n"},
		  {10, "cephwrap_ntimes: [CEPH] ntimes(" + h() + ", file, {1, 2, 3, 4}) = -1\n"}}},
	    });
}

/* Size and allocation */

TEST_F(TraceText, SizeAndAllocation)
{
	files_struct *f = fsp("file", 42);
	expect_texts("vfs_ceph_files.cpp",
		     {
			 {"ftruncate and fallocate",
			  [&] {
				  // The size is above 32 bits, as for the offsets of pread and pwrite. ftruncate
				  // writes no result line, so its outcome cannot be read from the trace.
				  fns().ftruncate_fn(handle(), f, 1LL << 33);
				  cephfs_double::script("ceph_fallocate", {-EOPNOTSUPP});
				  fns().fallocate_fn(handle(), f, 1, 4096, 8192);
			  },
			  // ODDITY(no parenthesis)
			  {{10, "cephwrap_ftruncate: [CEPH] ftruncate(" + h() + ", " + p(f) +
				    ", 8589934592\n"},
			   {10, "cephwrap_fallocate: [CEPH] fallocate(" + h() + ", " + p(f) +
				    ", 1, 4096, 8192\n"},
			   {10, "cephwrap_fallocate: [CEPH] fallocate(...) = -95\n"}}},
		     });
}

/* Working directory and paths */

TEST_F(TraceText, WorkingDirectoryAndPaths)
{
	expect_texts("vfs_ceph_paths.cpp",
		     {
			 {"chdir, getwd and realpath",
			  [&] {
				  fns().chdir_fn(handle(), fname("sub/dir"));
				  // Meant for the second chdir, so it is scripted after the first one, which would
				  // otherwise take it.
				  cephfs_double::script("ceph_chdir", {-ENOENT});
				  fns().chdir_fn(handle(), fname("missing"));
				  cephfs_double::overrides().ceph_getcwd = [](ceph_mount_info *) {
					  return "/some/dir";
				  };
				  fns().getwd_fn(handle(), mem_);
				  // An absolute path comes back unchanged: the working directory /some/dir set
				  // above is not put in front of it.
				  fns().realpath_fn(handle(), mem_, fname("/abs/path"));
			  },
			  {{10, "cephwrap_chdir: [CEPH] chdir(" + h() + ", sub/dir)\n"},
			   {10, "cephwrap_chdir: [CEPH] chdir(...) = 0\n"},
			   {10, "cephwrap_chdir: [CEPH] chdir(" + h() + ", missing)\n"},
			   {10, "cephwrap_chdir: [CEPH] chdir(...) = -2\n"},
			   {10, "cephwrap_getwd: [CEPH] getwd(" + h() + ") = /some/dir\n"},
			   {10, "cephwrap_realpath: [CEPH] realpath(" + h() +
				    ", /abs/path) = /abs/path\n"}}},
		     });
}

/* Fixed answers */

TEST_F(TraceText, FixedAnswers)
{
	files_struct *f = fsp("file", 42);
	// getlock takes these by pointer. The row tests the message alone and does not look at what is
	// left in them.
	off_t offset = 0, count = 0;
	int type = 0;
	pid_t pid = 0;
	const DATA_BLOB hdr{nullptr, 0};
	expect_texts("vfs_ceph_fixed.cpp",
		     {
			 {"each fixed answer that writes",
			  [&] {
				  fns().sendfile_fn(handle(), 1, f, &hdr, 0, 4096);
				  fns().recvfile_fn(handle(), 0, f, 0, 4096);
				  fns().lock_fn(handle(), f, 1, 0, 100, F_WRLCK);
				  fns().kernel_flock_fn(handle(), f, 0x7, 0x1f01ff);
				  // The two fcntl messages differ in what they print: for F_SETFL it is the
				  // argument, and for the unknown command F_GETFD it is the number of the command.
				  fcntl_call(fns(), handle(), f, F_SETFL, O_NONBLOCK);
				  fcntl_call(fns(), handle(), f, F_GETFD);
				  fns().linux_setlease_fn(handle(), f, F_WRLCK);
				  fns().getlock_fn(handle(), f, &offset, &count, &type, &pid);
			  },
			  {{10, "cephwrap_sendfile: [CEPH] cephwrap_sendfile\n"},
			   {10, "cephwrap_recvfile: [CEPH] cephwrap_recvfile\n"},
			   {10, "cephwrap_lock: [CEPH] lock\n"},
			   {0, "cephwrap_kernel_flock: [CEPH] flock unsupported! Consider setting "
			       "\"kernel share modes = no\"\n"},
			   {0, "cephwrap_fcntl: unexpected fcntl SETFL(" +
				   std::to_string(O_NONBLOCK) + ")\n"},
			   {0,
			    "cephwrap_fcntl: unexpected fcntl: " + std::to_string(F_GETFD) + "\n"},
			   {10, "cephwrap_linux_setlease: [CEPH] linux_setlease\n"},
			   {10, "cephwrap_getlock: [CEPH] getlock returning false and errno=0\n"}}},
		     });
}

/* Extended attributes */

TEST_F(TraceText, ExtendedAttributes)
{
	files_struct *f = fsp("/d/f", 7);
	char buf[32];
	const char value[] = "v";
	const std::string hf = h() + ", " + p(f);
	expect_texts(
	    "vfs_ceph_attrs.cpp",
	    {
		{"each operation, its result line with the libcephfs result",
		 [&] {
			 cephfs_double::script("ceph_getxattr", {5});
			 fns().getxattr_fn(handle(), fname("/d/f"), "user.a", buf, 32);
			 // Scripted failures show the raw result: -61 for ENODATA here and -34 for ERANGE in
			 // the last call.
			 cephfs_double::script("ceph_fgetxattr", {-ENODATA});
			 fns().fgetxattr_fn(handle(), f, "user.a", buf, 32);
			 fns().listxattr_fn(handle(), fname("/d/f"), buf, 32);
			 // A null buffer of size 0 is the usual way to ask for the size needed. The expected
			 // text formats the null through the same helper as the other pointers, so it does not
			 // depend on how the library prints it.
			 fns().flistxattr_fn(handle(), f, nullptr, 0);
			 fns().removexattr_fn(handle(), fname("/d/f"), "user.a");
			 fns().fremovexattr_fn(handle(), f, "user.a");
			 // The value is traced as an address, followed by its size, 1, and the flags, 2. Its
			 // content does not appear in the log.
			 fns().setxattr_fn(handle(), fname("/d/f"), "user.a", value, 1, 2);
			 cephfs_double::script("ceph_fsetxattr", {-ERANGE});
			 fns().fsetxattr_fn(handle(), f, "user.a", value, 1, 0);
		 },
		 {{10, "cephwrap_getxattr: [CEPH] getxattr(" + h() + ", /d/f, user.a, " + p(buf) +
			   ", 32)\n"},
		  {10, "cephwrap_getxattr: [CEPH] getxattr(...) = 5\n"},
		  {10, "cephwrap_fgetxattr: [CEPH] fgetxattr(" + hf + ", user.a, " + p(buf) +
			   ", 32)\n"},
		  {10, "cephwrap_fgetxattr: [CEPH] fgetxattr(...) = -61\n"},
		  {10,
		   "cephwrap_listxattr: [CEPH] listxattr(" + h() + ", /d/f, " + p(buf) + ", 32)\n"},
		  {10, "cephwrap_listxattr: [CEPH] listxattr(...) = 0\n"},
		  {10,
		   "cephwrap_flistxattr: [CEPH] flistxattr(" + hf + ", " + p(nullptr) + ", 0)\n"},
		  {10, "cephwrap_flistxattr: [CEPH] flistxattr(...) = 0\n"},
		  {10, "cephwrap_removexattr: [CEPH] removexattr(" + h() + ", /d/f, user.a)\n"},
		  {10, "cephwrap_removexattr: [CEPH] removexattr(...) = 0\n"},
		  {10, "cephwrap_fremovexattr: [CEPH] fremovexattr(" + hf + ", user.a)\n"},
		  {10, "cephwrap_fremovexattr: [CEPH] fremovexattr(...) = 0\n"},
		  {10, "cephwrap_setxattr: [CEPH] setxattr(" + h() + ", /d/f, user.a, " + p(value) +
			   ", 1, 2)\n"},
		  {10, "cephwrap_setxattr: [CEPH] setxattr(...) = 0\n"},
		  {10, "cephwrap_fsetxattr: [CEPH] fsetxattr(" + hf + ", user.a, " + p(value) +
			   ", 1, 0)\n"},
		  {10, "cephwrap_fsetxattr: [CEPH] fsetxattr(...) = -34\n"}}},
	    });
}

} // namespace
