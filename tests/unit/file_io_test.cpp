// Opening and closing files, positional reads and writes, and seeking,
// against the recording double: the exact libcephfs arguments, the early
// answers and the result rule.

#include "panic_hook.h"
#include "unit_fixture.h"

namespace {

using namespace velto::test;

// Drives the module's open, close, read, write and seek entries through its function table and
// compares what reached the recording double with what the caller got back. A typical case scripts
// a libcephfs result in a CaseScope, builds a file record with fsp(), makes the call, then checks
// result, errno and recorded calls. A negative libcephfs result -E must come back as -1 with errno
// E; anything else comes back as it is, with errno 0. Stream names, directory reads, empty writes
// and a foreign directory handle must be settled before the matching libcephfs call is made.
class FileIoTest : public ModuleTest {
protected:
	// Passes the connection's cwd_fsp as the directory, which the module's assertion accepts. The
	// test of that assertion calls openat_fn directly, because it needs another directory record.
	int openat(const smb_filename *name, files_struct *f, int flags, mode_t mode)
	{
		return fns().openat_fn(handle(), conn()->cwd_fsp, name, f, flags, mode);
	}
};

struct OpenCase {
	const char *what;
	bool pathref;
	const char *stream;
	std::vector<std::int64_t> script; // ceph_open's result; empty: the double's 0
	// Equal to the host's flags except for a path reference, where 0x200000 is added to them.
	int flags_to_ceph;
	int result;
	int error;
};

TEST_F(FileIoTest, OpenPassesNameFlagsAndModeAndClearsProcFds)
{
	const int host_flags = O_RDWR | O_CREAT;
	const OpenCase cases[] = {
	    {"ordinary open", false, nullptr, {9}, host_flags, 9, 0},
	    {"path reference adds O_PATH", true, nullptr, {9}, host_flags | 0x200000, 9, 0},
	    {"libcephfs refusal", false, nullptr, {-EACCES}, host_flags, -1, EACCES},
	    {"path reference refused", true, nullptr, {-ENOENT}, host_flags | 0x200000, -1, ENOENT},
	    {"descriptor 0 is a descriptor", false, nullptr, {}, host_flags, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		CaseScope scope({{"ceph_open", c.script}});
		smb_filename *name = fname("dir/file", c.stream);
		files_struct *f = fsp("dir/file", -1);
		f->fsp_flags.is_pathref = c.pathref;
		// Set beforehand so that the check after the call proves the open cleared it. is_directory
		// is set as well, to show that the neighbouring flag survives.
		f->fsp_flags.have_proc_fds = true;
		f->fsp_flags.is_directory = true;
		EXPECT_EQ(openat(name, f, host_flags, 0640), c.result);
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(calls_named("ceph_open"),
			  (std::vector<cephfs_double::Call>{
			      {"ceph_open",
			       Args{fake_mount(), "dir/file", c.flags_to_ceph, 0640u}}}));
		// Holds for the refused rows too: the flag is cleared whether or not libcephfs gives a
		// descriptor.
		EXPECT_FALSE(f->fsp_flags.have_proc_fds);
		EXPECT_EQ(f->fsp_flags.is_pathref, c.pathref);
		EXPECT_TRUE(f->fsp_flags.is_directory);
		EXPECT_EQ(f->fd, -1) << "the descriptor is the host's to store";
	}
}

// The refusal comes after have_proc_fds is cleared, so the flag is false even though nothing was
// opened. A failed directory assertion, by contrast, leaves it set.
TEST_F(FileIoTest, StreamNameIsRefusedWithoutCallingLibcephfs)
{
	for (bool pathref : {false, true}) {
		SCOPED_TRACE(pathref ? "path reference" : "ordinary");
		files_struct *f = fsp("file", -1);
		f->fsp_flags.is_pathref = pathref;
		f->fsp_flags.have_proc_fds = true;
		CaseScope scope;
		EXPECT_EQ(openat(fname("file", ":s:$DATA"), f, O_RDONLY, 0), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_TRUE(calls().empty());
		EXPECT_FALSE(f->fsp_flags.have_proc_fds);
	}
}

// A directory handle other than the current directory cannot be resolved
// against the mount; the open ends the process before doing anything.
TEST_F(FileIoTest, OpenAssertsTheCurrentDirectoryBeforeAnything)
{
	PanicHook hook;
	// The panic must come at both levels; what differs is the log line, expected at 10 and absent
	// at -1.
	for (const char *level : {"12:10", "12:-1"}) {
		SCOPED_TRACE(level);
		CaseScope scope({}, level);
		files_struct *dir = fsp("somewhere", 5);
		files_struct *f = fsp("file", -1);
		f->fsp_flags.have_proc_fds = true;
		// The hook turns the panic into a C++ exception, so the test outlives it and can look at
		// the state left behind.
		try {
			fns().openat_fn(handle(), dir, fname("file"), f, O_RDONLY, 0);
			ADD_FAILURE() << "no panic";
		} catch (const Panic &p) {
			EXPECT_STREQ(p.what(),
				     "assert failed: fsp_get_pathref_fd(dirfsp) == AT_FDCWD");
		}
		EXPECT_TRUE(calls().empty());
		// Still set, which shows that the assertion runs before the open touches the file record.
		EXPECT_TRUE(f->fsp_flags.have_proc_fds);
		if (std::string(level) == "12:10") {
			expect_assertion_line(scope.module_records(),
					      "fsp_get_pathref_fd(dirfsp) == AT_FDCWD");
		} else {
			EXPECT_TRUE(scope.module_records().empty());
		}
	}
}

TEST_F(FileIoTest, CloseGivesTheDescriptorAndMapsTheResult)
{
	struct {
		std::int64_t ceph;
		int result;
		int error;
	} const cases[] = {{0, 0, 0}, {-EBADF, -1, EBADF}, {-EIO, -1, EIO}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ceph);
		CaseScope scope({{"ceph_close", {c.ceph}}});
		files_struct *f = fsp("file", 11);
		EXPECT_EQ(fns().close_fn(handle(), f), c.result);
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(calls(), (std::vector<cephfs_double::Call>{
				       {"ceph_close", Args{fake_mount(), 11}}}));
		// The record keeps its descriptor number after success and failure alike; close does not
		// reset it.
		EXPECT_EQ(f->fd, 11);
	}
}

// Read and write: one call on the host's own buffer, the int result widened
// with its sign, then mapped.
struct TransferCase {
	std::uint64_t n;
	off_t offset;
	std::int64_t ceph;
	ssize_t result;
	int error;
};

// Shared by the read and write tests. The offsets 1 << 40 and 1 << 33 would both become 0 if cut
// to 32 bits. For -EIO, an int of -5 must widen to -5: widened without its sign it would be
// 4294967295 - 4, a huge byte count instead of an error.
const TransferCase transfer_cases[] = {
    {4096, 0, 4096, 4096, 0},   {4096, 1LL << 40, 100, 100, 0}, // short count as it comes
    {4096, 1LL << 33, 0, 0, 0},                                 // at or beyond the end
    {0, 77, 0, 0, 0},                                           // a count of 0 is passed on
    {4096, 8, -EIO, -1, EIO},   {4096, 8, -EBADF, -1, EBADF},
};

// The recorded pointer must be buf itself, so a read through an intermediate buffer would fail
// here even with the right count.
TEST_F(FileIoTest, PreadMakesOneCallOnTheHostBuffer)
{
	char buf[4096];
	for (const auto &c : transfer_cases) {
		SCOPED_TRACE(c.ceph);
		CaseScope scope({{"ceph_read", {c.ceph}}});
		files_struct *f = fsp("file", 12);
		EXPECT_EQ(fns().pread_fn(handle(), f, buf, c.n, c.offset), c.result);
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(calls(),
			  (std::vector<cephfs_double::Call>{
			      {"ceph_read", Args{fake_mount(), 12, static_cast<void *>(buf),
						 static_cast<std::int64_t>(c.n),
						 static_cast<std::int64_t>(c.offset)}}}));
	}
}

// libcephfs never returns from a read of a directory: the module answers
// EISDIR without calling it.  The record says what it holds (the host's
// directory mark, or its stat); only a record never stat'ed costs a look at
// the client's cached inode, which asks the MDS nothing.
TEST_F(FileIoTest, ReadOfADirectoryAnswersEisdirWithoutReading)
{
	struct Case {
		const char *what;
		bool marked;
		// 0 stands for a record never stat'ed.
		mode_t recorded;
		mode_t cached; // 0: ceph_fstatx is not asked
		bool directory;
	};
	// The first row has no recorded mode either, yet expects no ceph_fstatx: the mark alone must
	// settle it.
	const Case cases[] = {
	    {"marked as a directory", true, 0, 0, true},
	    {"stat'ed as a directory", false, S_IFDIR | 0755, 0, true},
	    {"stat'ed as a file", false, S_IFREG | 0644, 0, false},
	    {"never stat'ed, a directory", false, 0, S_IFDIR | 0755, true},
	    {"never stat'ed, a file", false, 0, S_IFREG | 0644, false},
	};
	char buf[64];
	tevent_context *ev = tevent_context_init(mem_);
	ASSERT_NE(ev, nullptr);
	for (const Case &c : cases) {
		for (bool async : {false, true}) {
			SCOPED_TRACE(std::string(c.what) + (async ? ", request" : ", pread"));
			CaseScope scope;
			cephfs_double::overrides().ceph_fstatx =
			    [mode = c.cached](ceph_mount_info *, int, struct ceph_statx *stx,
					      unsigned, unsigned) {
				    *stx = {};
				    stx->stx_mode = static_cast<uint16_t>(mode);
				    return 0;
			    };
			files_struct *f = fsp("d", 12);
			f->fsp_flags.is_directory = c.marked;
			f->fsp_name->st.st_ex_mode = c.recorded;
			ssize_t result;
			int error;
			if (async) {
				vfs_aio_state state{};
				// The request path reports its error in state.error, the plain call in errno; both
				// must give the same answer.
				result = velto::run_pread(f, buf, sizeof(buf), 0, ev, &state);
				error = state.error;
			} else {
				result = fns().pread_fn(handle(), f, buf, sizeof(buf), 0);
				error = errno;
			}
			// Built in call order: a file never stat'ed expects ceph_fstatx, then ceph_read, while
			// a marked directory expects no call at all.
			StringList expected;
			if (c.cached != 0) {
				expected.push_back("ceph_fstatx");
			}
			if (!c.directory) {
				expected.push_back("ceph_read");
			}
			EXPECT_EQ(names(), expected);
			// No read is scripted, so the double answers with the full count asked for, here 64.
			EXPECT_EQ(result, c.directory ? -1 : static_cast<ssize_t>(sizeof(buf)));
			EXPECT_EQ(error, c.directory ? EISDIR : 0);
			if (c.cached != 0) {
				const Args fstatx = calls_named("ceph_fstatx").at(0).args;
				EXPECT_EQ(fstatx[1], cephfs_double::Arg(12));
				EXPECT_EQ(fstatx[3], cephfs_double::Arg(0u))
				    << "no attribute wanted";
				EXPECT_EQ(fstatx[4], cephfs_double::Arg(static_cast<unsigned>(
							 AT_STATX_DONT_SYNC)));
			}
		}
	}
}

TEST_F(FileIoTest, PwriteMakesOneCallOnTheHostBuffer)
{
	const std::string data(4096, 'w');
	for (const auto &c : transfer_cases) {
		SCOPED_TRACE(c.ceph);
		CaseScope scope({{"ceph_write", {c.ceph}}});
		files_struct *f = fsp("file", 13);
		// For a count of 0 the result 0 and errno 0 come from the module itself, since the
		// scripted answer is not used.
		EXPECT_EQ(fns().pwrite_fn(handle(), f, data.data(), c.n, c.offset), c.result);
		EXPECT_EQ(errno, c.error);
		// An empty write never reaches libcephfs, which aborts on one.
		const std::vector<cephfs_double::Call> expected =
		    c.n == 0 ? std::vector<cephfs_double::Call>{}
			     : std::vector<cephfs_double::Call>{
				   {"ceph_write", Args{fake_mount(), 13, data.substr(0, c.n),
						       static_cast<std::int64_t>(c.n),
						       static_cast<std::int64_t>(c.offset)}}};
		EXPECT_EQ(calls(), expected);
	}
}

// 5 << 32 would become 0 if the result passed through 32 bits. The negative offset and the unknown
// whence 42 are not screened by the module: both reach libcephfs, whose -EINVAL supplies the
// error.
TEST_F(FileIoTest, LseekPassesOffsetAndWhenceAndMapsTheWideResult)
{
	struct {
		off_t offset;
		int whence;
		std::int64_t ceph;
		off_t result;
		int error;
	} const cases[] = {
	    {0, SEEK_END, 5LL << 32, 5LL << 32, 0}, // beyond 32 bits
	    {100, SEEK_SET, 100, 100, 0},
	    {-10, SEEK_CUR, -EINVAL, -1, EINVAL},
	    {0, 42, -EINVAL, -1, EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.whence);
		CaseScope scope({{"ceph_lseek", {c.ceph}}});
		files_struct *f = fsp("file", 14);
		EXPECT_EQ(fns().lseek_fn(handle(), f, c.offset, c.whence), c.result);
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(calls(), (std::vector<cephfs_double::Call>{
				       {"ceph_lseek",
					Args{fake_mount(), 14, static_cast<std::int64_t>(c.offset),
					     c.whence}}}));
	}
}

TEST_F(FileIoTest, NoTraceTextBelowLevelTen)
{
	CaseScope scope({}, "12:9");
	char buf[8];
	files_struct *f = fsp("file", 3);
	// Taken after the scope and the file record are set up, so the difference covers the five
	// calls alone.
	const auto before = velto::debug_counters();
	EXPECT_EQ(openat(fname("file"), f, O_RDONLY, 0), 0);
	EXPECT_EQ(fns().pread_fn(handle(), f, buf, sizeof(buf), 0), 8);
	EXPECT_EQ(fns().pwrite_fn(handle(), f, buf, sizeof(buf), 0), 8);
	EXPECT_EQ(fns().lseek_fn(handle(), f, 0, SEEK_SET), 0);
	EXPECT_EQ(fns().close_fn(handle(), f), 0);
	const auto after = velto::debug_counters();
	// An empty capture would not reveal text that was built and then dropped; unchanged counters
	// do.
	EXPECT_EQ(after.headers, before.headers);
	EXPECT_EQ(after.fname_dbg, before.fname_dbg) << "no name text made for the open trace";
	EXPECT_TRUE(scope.capture().records().empty());
	// Proves the five calls really went through, so the silence is not that of calls never made.
	EXPECT_EQ(names(),
		  (StringList{"ceph_open", "ceph_read", "ceph_write", "ceph_lseek", "ceph_close"}));
}

} // namespace
