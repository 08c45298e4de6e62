// Directory streams, name changes and DFS referral links against the
// recording double: exact calls, results, errno, injected failures, assertions.
#include <cstring>
#include <functional>

#include <sys/sysmacros.h>

#include "panic_hook.h"
#include "unit_fixture.h"

namespace {

using namespace velto::test;

// A scratch frame of the test's own, so that what an operation leaves on
// talloc_tos() can be counted and is freed afterwards.
class Frame : public velto::StackFrame {
public:
	TALLOC_CTX *get() const { return ctx(); }
	// The count includes the context itself, so an empty frame has 1 block; tests compare it
	// before and after a call rather than with zero.
	size_t blocks() const { return talloc_total_blocks(ctx()); }
};

// A call's text holds its name and arguments, so one comparison of the list checks the calls,
// their arguments, their order and that there are no others.
StringList call_texts()
{
	StringList out;
	for (const auto &c : cephfs_double::calls()) {
		out.push_back(c.to_string());
	}
	return out;
}

// A symbolic link whose text is text: ceph_readlink gives at most the size
// asked for, ceph_statx describes the link (its size is the text's length).
void link_content(const std::string &text, uint64_t ino = 0)
{
	// The text is captured by value because the override runs long after this function has
	// returned.
	cephfs_double::overrides().ceph_readlink = [text](ceph_mount_info *, const char *,
							  char *buf, int64_t size) {
		// Like readlink, this cuts the text at the buffer's size, adds no NUL and reports the
		// bytes copied.
		size_t n = std::min(text.size(), static_cast<size_t>(size));
		memcpy(buf, text.data(), n);
		return static_cast<int>(n);
	};
	// The size is fixed here, apart from the text above. A test that later replaces only
	// ceph_readlink therefore gets a link whose text no longer matches its stat.
	cephfs_double::overrides().ceph_statx =
	    [ino, size = text.size()](ceph_mount_info *, const char *, struct ceph_statx *stx,
				      unsigned int, unsigned int) {
		    memset(stx, 0, sizeof(*stx));
		    stx->stx_mask = 0xfff;
		    stx->stx_ino = ino;
		    stx->stx_mode = S_IFLNK | 0777;
		    stx->stx_nlink = 1;
		    stx->stx_size = size;
		    return 0;
	    };
}

// What a case needs to call the module: the table, the handle, directory
// handles and name records.
struct Env {
	const vfs_fn_pointers &fns;
	vfs_handle_struct *handle;
	files_struct *cwd;   // the connection's current directory
	files_struct *other; // a directory handle that is not the current one
	TALLOC_CTX *mem;

	smb_filename *name(const char *path, const char *stream = nullptr) const
	{
		// Allocated on mem and not on the scratch context, so a name never counts in a Frame's
		// blocks.
		return make_fname(mem, path, stream);
	}
};

// How a DFS read is called: check-only (both out-pointers NULL) or a parse
// call (either one given).
enum class Want { check, both, list_only, count_only };

struct DfsOut {
	referral *list = nullptr;
	// A start value that no test expects, so a count the module did not write is told from a real
	// one.
	size_t count = 99;
};

NTSTATUS read_dfs(const Env &e, TALLOC_CTX *mem, files_struct *dir, smb_filename *name, Want want,
		  DfsOut &out)
{
	// list_only and count_only are parse calls as well: the module gets one pointer and NULL for
	// the other, and must manage without it.
	bool list = want == Want::both || want == Want::list_only;
	bool count = want == Want::both || want == Want::count_only;
	return e.fns.read_dfs_pathat_fn(e.handle, mem, dir, name, list ? &out.list : nullptr,
					count ? &out.count : nullptr);
}

class NamespaceTest : public ModuleTest {
protected:
	Env env() const
	{
		// The second directory handle is never the connection's cwd_fsp, so an operation that
		// asserts on its directory must panic when given it.
		return Env{fns(), handle(), conn()->cwd_fsp, fsp("/elsewhere", -1), mem_};
	}
	files_struct *cwd() const { return conn()->cwd_fsp; }
};

/* Name changes */

struct NameChangeCase {
	const char *label;
	std::function<int(const Env &)> run;
	// The expected call as the double prints it. The failure test also takes the function's name
	// from this text, so it must begin with that name and a parenthesis.
	const char *call;
};

class NameChange : public NamespaceTest, public ::testing::WithParamInterface<NameChangeCase> {
protected:
	int run() const { return GetParam().run(env()); }
};

// One row for each operation with the single call it must make. Numbers appear in decimal in the
// recorded text: the mode 0750 is 488.
const NameChangeCase name_changes[] = {
    {"mkdirat", [](const Env &e) { return e.fns.mkdirat_fn(e.handle, e.cwd, e.name("d"), 0750); },
     R"(ceph_mkdir(mount, "d", 488U))"},
    {"renameat",
     [](const Env &e) {
	     return e.fns.renameat_fn(e.handle, e.cwd, e.name("a"), e.cwd, e.name("b"));
     },
     R"(ceph_rename(mount, "a", "b"))"},
    {"unlinkat of a file",
     [](const Env &e) { return e.fns.unlinkat_fn(e.handle, e.cwd, e.name("f"), 0); },
     R"(ceph_unlink(mount, "f"))"},
    {"unlinkat with AT_REMOVEDIR among other bits",
     [](const Env &e) {
	     // The flag comes with other bits set, so the module has to test the bit; comparing the
	     // whole value would send this to ceph_unlink.
	     return e.fns.unlinkat_fn(e.handle, e.cwd, e.name("d"),
				      AT_REMOVEDIR | AT_SYMLINK_NOFOLLOW | 0x4000);
     },
     R"(ceph_rmdir(mount, "d"))"},
    {"symlinkat keeps a relative target",
     [](const Env &e) {
	     // The target is text to be stored, so it must arrive as given and not be joined to a
	     // directory.
	     return e.fns.symlinkat_fn(e.handle, e.name("../target"), e.cwd, e.name("l"));
     },
     R"(ceph_symlink(mount, "../target", "l"))"},
    {"linkat with AT_SYMLINK_FOLLOW links where the name leads",
     [](const Env &e) {
	     // With the flag set no ceph_statx comes first, which keeps this a one-call operation.
	     // Without the flag the Linkat tests below apply.
	     return e.fns.linkat_fn(e.handle, e.cwd, e.name("old"), e.cwd, e.name("new"),
				    AT_SYMLINK_FOLLOW);
     },
     R"(ceph_link(mount, "old", "new"))"},
    {"mknodat passes mode and device unchecked",
     [](const Env &e) {
	     // 0xf1ed is 61933 and makedev(8, 1) is 0x801, or 2049. Neither value may be masked or
	     // refused on the way.
	     return e.fns.mknodat_fn(e.handle, e.cwd, e.name("n"), 0xf1ed, makedev(8, 1));
     },
     R"(ceph_mknod(mount, "n", 61933U, 2049UL))"},
};

TEST_P(NameChange, MakesOneCallAndMapsItsFailure)
{
	const std::string call = GetParam().call;
	// The text up to the parenthesis names the function to fail: for mkdirat that is ceph_mkdir,
	// which then answers -EROFS.
	CaseScope scope({{call.substr(0, call.find('(')), {-EROFS}}});
	EXPECT_EQ(run(), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(call_texts(), StringList{call});
}

TEST_P(NameChange, SuccessReturnsZeroAndClearsErrnoAndFreesTheFullPath)
{
	// This frame becomes talloc_tos(), where the full path is built, so a path that is not freed
	// shows as an extra block.
	Frame frame;
	size_t before = frame.blocks();
	CaseScope scope;
	EXPECT_EQ(run(), 0);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(call_texts(), StringList{GetParam().call});
	EXPECT_EQ(frame.blocks(), before) << "nothing is left on the scratch context";
}

std::string test_name(const char *label)
{
	// GoogleTest allows only letters, digits and underscores here, so "unlinkat of a file" becomes
	// unlinkat_of_a_file. Names must be unique in a suite, so two labels may not differ in
	// punctuation alone.
	std::string name;
	for (const char *p = label; *p != '\0'; p++) {
		// The cast matters because isalnum is undefined for negative values, which a plain char
		// can hold.
		name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	}
	return name;
}

INSTANTIATE_TEST_SUITE_P(Ops, NameChange, ::testing::ValuesIn(name_changes),
			 [](const auto &info) { return test_name(info.param.label); });

// linkat without AT_SYMLINK_FOLLOW, as link(2): the old name is looked at
// without following it; a symbolic link is linked itself through the
// low-level calls, any other name (or one that cannot be looked at) goes to
// ceph_link as it is.
class Linkat : public NamespaceTest {
protected:
	// The old name's type as ceph_statx gives it, fake inodes for the
	// link and the new name's directory, and fake credentials.
	void old_name_is(mode_t type)
	{
		cephfs_double::overrides().ceph_statx = [type](ceph_mount_info *, const char *,
							       struct ceph_statx *stx, unsigned,
							       unsigned) {
			*stx = {};
			stx->stx_mask = CEPH_STATX_MODE;
			stx->stx_mode = type | 0777;
			return 0;
		};
		cephfs_double::overrides().ceph_mount_perms = [this](ceph_mount_info *) {
			return perms();
		};
		// One override serves both walks and tells them apart by the flag: the old name is walked
		// without following and gets link(), the new name's directory is followed and gets dir().
		cephfs_double::overrides().ceph_ll_walk =
		    [this](ceph_mount_info *, const char *, Inode **in, struct ceph_statx *,
			   unsigned, unsigned flags, const UserPerm *) {
			    *in = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? link() : dir();
			    return 0;
		    };
	}
	int linkat(const char *from, const char *to, int flags = 0)
	{
		return fns().linkat_fn(handle(), cwd(), fname(from), cwd(), fname(to), flags);
	}
	// These three pointers are tokens to compare: they point into storage_ so that they differ,
	// and the double passes them around without reading through them.
	Inode *link() { return reinterpret_cast<Inode *>(&storage_[0]); }
	Inode *dir() { return reinterpret_cast<Inode *>(&storage_[1]); }
	UserPerm *perms() { return reinterpret_cast<UserPerm *>(&storage_[2]); }

private:
	int storage_[3] = {};
};

// The full sequence for a symbolic link: look at the old name, take the credentials, walk to the
// link, walk to the directory, link, and put both inodes. The failure test uses the beginning of
// this list, so the order of its elements matters.
const StringList link_symlink_calls = {"ceph_statx",   "ceph_mount_perms", "ceph_ll_walk",
				       "ceph_ll_walk", "ceph_ll_link",     "ceph_ll_put",
				       "ceph_ll_put"};

TEST_F(Linkat, SymbolicLinkIsLinkedItselfIntoTheNewNamesDirectory)
{
	const struct {
		const char *to, *dir, *name;
	} cases[] = {{"d/e/new", "d/e", "new"}, {"new", ".", "new"}, {"/new", "/", "new"}};
	// The new name is split at its last slash: d/e/new gives d/e and new, a name without a slash
	// gives the directory ".", and /new keeps "/" instead of an empty directory.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.to);
		Frame frame;
		const size_t before = frame.blocks();
		CaseScope scope;
		old_name_is(S_IFLNK);
		EXPECT_EQ(linkat("d/old", c.to), 0);
		EXPECT_EQ(errno, 0);
		EXPECT_EQ(frame.blocks(), before) << "nothing is left on the scratch context";
		ASSERT_EQ(names(), link_symlink_calls);
		const auto &calls = cephfs_double::calls();
		EXPECT_EQ(calls[0].args[1], Arg("d/old"));
		EXPECT_EQ(calls[0].args[3], Arg(unsigned{CEPH_STATX_MODE}));
		EXPECT_EQ(calls[0].args[4], Arg(unsigned{AT_SYMLINK_NOFOLLOW}));
		EXPECT_EQ(calls[2].args[1], Arg("d/old"));
		EXPECT_EQ(calls[2].args[6], Arg(perms()));
		EXPECT_EQ(calls[3].args[1], Arg(c.dir));
		EXPECT_EQ(calls[3].args[5], Arg(0u)) << "the directory is followed";
		EXPECT_EQ(calls[4].args, (Args{fake_mount(), link(), dir(), c.name, perms()}));
		// The inodes are put in the reverse of the order they were taken: the directory first,
		// then the link.
		EXPECT_EQ(calls[5].args, (Args{fake_mount(), dir()}));
		EXPECT_EQ(calls[6].args, (Args{fake_mount(), link()}));
	}
}

TEST_F(Linkat, FailedLowLevelStepReturnsItsErrnoAndPutsWhatWasTaken)
{
	const struct {
		const char *function;
		// Answers for successive calls: {0, -ENOTDIR} lets the walk to the link succeed and fails
		// the walk to the directory. That makes four calls and one put, for the link alone.
		std::vector<std::int64_t> script;
		int error;
		size_t calls; // of link_symlink_calls, before the puts
		StringList puts;
	} cases[] = {
	    {"ceph_ll_walk", {-ENOENT}, ENOENT, 3, {}},
	    {"ceph_ll_walk", {0, -ENOTDIR}, ENOTDIR, 4, {"ceph_ll_put"}},
	    {"ceph_ll_link", {-EEXIST}, EEXIST, 5, {"ceph_ll_put", "ceph_ll_put"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.error));
		CaseScope scope({{c.function, c.script}});
		old_name_is(S_IFLNK);
		EXPECT_EQ(linkat("old", "new"), -1);
		EXPECT_EQ(errno, c.error);
		// The calls up to and including the failed one, then one put for each inode that had been
		// taken by then.
		StringList expected(link_symlink_calls.begin(),
				    link_symlink_calls.begin() + c.calls);
		expected.insert(expected.end(), c.puts.begin(), c.puts.end());
		EXPECT_EQ(names(), expected);
	}
}

TEST_F(Linkat, AnyOtherNameGoesToCephLink)
{
	const struct {
		const char *what;
		mode_t type;
		std::int64_t statx, link;
	} cases[] = {
	    {"a regular file", S_IFREG, 0, 0},
	    {"a directory", S_IFDIR, 0, -EPERM},
	    {"a name that cannot be looked at", S_IFLNK, -ENOENT, -ENOENT},
	};
	// In the last case the look itself fails, so the type in the row plays no part. The link is
	// still tried, and its error is the one returned.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		CaseScope scope({{"ceph_statx", {c.statx}}, {"ceph_link", {c.link}}});
		old_name_is(c.type);
		EXPECT_EQ(linkat("old", "new"), c.link == 0 ? 0 : -1);
		// Negating the scripted result covers both outcomes: 0 stays 0, the errno after a success,
		// and -EPERM becomes EPERM.
		EXPECT_EQ(errno, static_cast<int>(-c.link));
		EXPECT_EQ(names(), (StringList{"ceph_statx", "ceph_link"}));
		EXPECT_EQ(calls_named("ceph_link")[0].args, (Args{fake_mount(), "old", "new"}));
	}
}

// A full cluster's MDS refuses creates, links, renames and attribute
// changes, which libcephfs answers EACCES: that is ENOSPC when statfs shows
// blocks and none available, and stays EACCES otherwise (no blocks at all
// is a cluster without a manager, where statfs tells nothing).
TEST_F(NamespaceTest, ARefusalOfAFullFileSystemIsNoSpace)
{
	const Env e = env();
	const struct {
		const char *call;
		std::function<int()> run;
	} ops[] = {
	    {"ceph_rename",
	     [&] { return e.fns.renameat_fn(e.handle, e.cwd, e.name("a"), e.cwd, e.name("b")); }},
	    {"ceph_symlink",
	     [&] { return e.fns.symlinkat_fn(e.handle, e.name("t"), e.cwd, e.name("l")); }},
	    /* Following a link: the link itself, with no look at the old
	     * name's type first. */
	    {"ceph_link",
	     [&] {
		     return e.fns.linkat_fn(e.handle, e.cwd, e.name("o"), e.cwd, e.name("n"),
					    AT_SYMLINK_FOLLOW);
	     }},
	    {"ceph_open",
	     [&] {
		     // An open that may create, since creating is what a full file system refuses.
		     return e.fns.openat_fn(e.handle, e.cwd, e.name("f"), fsp("f", -1),
					    O_CREAT | O_WRONLY, 0644);
	     }},
	    {"ceph_setxattr",
	     [&] { return e.fns.setxattr_fn(e.handle, e.name("f"), "user.a", "v", 1, 0); }},
	};
	// In order: a full volume, one with a single block left, one that reports no blocks at all,
	// and a statfs that fails. Only the first may turn EACCES into ENOSPC.
	const struct {
		std::uint64_t blocks, available;
		int statfs_result;
		int expected;
	} volumes[] = {
	    {1000, 0, 0, ENOSPC},
	    {1000, 1, 0, EACCES},
	    {0, 0, 0, EACCES},
	    {1000, 0, -EIO, EACCES},
	};
	// Every operation meets every volume, 20 combinations, so an operation that skips the statfs
	// step shows up by its name in the trace.
	for (const auto &op : ops) {
		for (const auto &v : volumes) {
			SCOPED_TRACE(std::string(op.call) + " with " + std::to_string(v.blocks) +
				     " blocks, " + std::to_string(v.available) + " available");
			CaseScope scope({{op.call, {-EACCES}}});
			cephfs_double::overrides().ceph_statfs =
			    [v](ceph_mount_info *, const char *, struct statvfs *out) {
				    *out = {};
				    // The fields are filled in even when the call fails. In the failing case they
				    // look like a full volume, so the module must check the result before it
				    // believes them.
				    out->f_blocks = v.blocks;
				    out->f_bavail = v.available;
				    return v.statfs_result;
			    };
			EXPECT_EQ(op.run(), -1);
			EXPECT_EQ(errno, v.expected);
			StringList names;
			for (const std::string &text : call_texts()) {
				// Cut to the function's name, as the arguments differ from one operation to the
				// next.
				names.push_back(text.substr(0, text.find('(')));
			}
			EXPECT_EQ(names, (StringList{op.call, "ceph_statfs"}));
		}
	}
	/* Another refusal costs no statfs. */
	CaseScope scope({{"ceph_symlink", {-EPERM}}});
	// With EPERM the answer is final: the symlink call is the only one recorded.
	EXPECT_EQ(e.fns.symlinkat_fn(e.handle, e.name("t"), e.cwd, e.name("l")), -1);
	EXPECT_EQ(call_texts().size(), 1u);
}

TEST_F(NamespaceTest, FullPathFailureMakesNoCallAndWritesNoTrace)
{
	const Env e = env();
	const std::function<int()> ops[] = {
	    [&] { return e.fns.mkdirat_fn(e.handle, e.cwd, e.name("d"), 0755); },
	    [&] { return e.fns.symlinkat_fn(e.handle, e.name("t"), e.cwd, e.name("l")); },
	    [&] { return e.fns.mknodat_fn(e.handle, e.cwd, e.name("n"), S_IFIFO | 0644, 0); },
	};
	for (const auto &op : ops) {
		// Level 10 is switched on so that the empty capture below means nothing was logged, and
		// not that logging was off.
		CaseScope scope({}, "12:10");
		Frame frame;
		// The host builds the full path on talloc_tos(): let it find no memory.
		talloc_set_memlimit(frame.get(), 1);
		// The names come from the fixture's context, which has no limit, so the first allocation
		// to fail is the one for the full path.
		EXPECT_EQ(op(), -1);
		EXPECT_EQ(errno, ENOMEM) << "the host reports why it could not build the name";
		EXPECT_TRUE(cephfs_double::calls().empty());
		EXPECT_TRUE(scope.capture().records().empty());
	}
}

// A rename of a name onto itself never reaches ceph_rename (which loses the
// name for the client): a look at the name gives the answer, as on Linux.
TEST_F(NamespaceTest, RenameOfANameOntoItselfOnlyLooksTheNameUp)
{
	const struct {
		int statx;
		int result;
		int error;
	} cases[] = {{0, 0, 0},
		     {-ENOENT, -1, ENOENT},
		     {-ENOTDIR, -1, ENOTDIR},
		     {-EACCES, -1, EACCES}};
	// The look's result is handed on: 0 gives success, a failure gives -1 with its errno.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.statx);
		CaseScope scope({{"ceph_statx", {c.statx}}});
		EXPECT_EQ(fns().renameat_fn(handle(), cwd(), fname("d/a"), cwd(), fname("d/a")),
			  c.result);
		EXPECT_EQ(errno, c.error);
		ASSERT_EQ(names(), StringList{"ceph_statx"});
		const Args statx = calls_named("ceph_statx").at(0).args;
		EXPECT_EQ(statx[1], cephfs_double::Arg("d/a"));
		EXPECT_EQ(statx[4], cephfs_double::Arg(0x100u))
		    << "the name itself, not a link's target";
	}
	// Another name for it is passed on as it comes.
	cephfs_double::reset();
	// The same file by another spelling. The names are compared as text, so d/a and d/./a count as
	// different and the rename goes through.
	EXPECT_EQ(fns().renameat_fn(handle(), cwd(), fname("d/a"), cwd(), fname("d/./a")), 0);
	EXPECT_EQ(names(), StringList{"ceph_rename"});
}

TEST_F(NamespaceTest, ReadlinkPassesTheCallersBufferAndReturnsTheCount)
{
	link_content("target");
	char buf[16];
	memset(buf, 'X', sizeof(buf));
	// A leftover value, so that the 0 below shows that success clears errno.
	errno = EBADF;
	// Only 4 of the buffer's 16 bytes are offered: "target" is cut to "targ" and the fifth byte
	// keeps its X.
	EXPECT_EQ(fns().readlinkat_fn(handle(), cwd(), fname("l"), buf, 4), 4);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(std::string(buf, 5), "targX") << "no terminating NUL";
	EXPECT_EQ(calls_named("ceph_readlink").at(0).args,
		  (Args{fake_mount(), "l", buf, std::int64_t{4}}));
}

TEST_F(NamespaceTest, StreamNamesAreRefusedBeforeAnyCall)
{
	const Env e = env();
	const std::function<int()> ops[] = {
	    [&] {
		    return e.fns.renameat_fn(e.handle, e.cwd, e.name("a", ":s"), e.cwd,
					     e.name("b"));
	    },
	    // The stream test comes before the assertions: directory handles
	    // that are not the current one do not matter here.
	    [&] {
		    return e.fns.renameat_fn(e.handle, e.other, e.name("a"), e.other,
					     e.name("b", ":s"));
	    },
	    [&] { return e.fns.unlinkat_fn(e.handle, e.cwd, e.name("f", ":s"), 0); },
	    [&] { return e.fns.unlinkat_fn(e.handle, e.cwd, e.name("d", ":s"), AT_REMOVEDIR); },
	};
	// Should an assertion fire before the stream test, the hook makes it a Panic exception, which
	// fails this test instead of ending the program.
	PanicHook hook;
	for (const auto &op : ops) {
		CaseScope scope;
		EXPECT_EQ(op(), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_TRUE(cephfs_double::calls().empty());
	}
}

/* Assertions */

struct AssertionCase {
	const char *label;
	std::function<void(const Env &)> run;
	// The condition as SMB_ASSERT prints it, so renaming a variable in the module's assertion
	// changes the text expected here.
	const char *expression;
};

class Assertion : public NamespaceTest, public ::testing::WithParamInterface<AssertionCase> {};

// Each row passes the handle that is not the current directory in one place. Two rows add a stream
// name, which alone would be refused with an error; the panic shows that the assertion comes
// first. For rename the order is the other way round, as the stream test above shows.
const AssertionCase assertions[] = {
    {"rename source",
     [](const Env &e) { e.fns.renameat_fn(e.handle, e.other, e.name("a"), e.cwd, e.name("b")); },
     "srcfsp == srcfsp->conn->cwd_fsp"},
    {"rename destination",
     [](const Env &e) { e.fns.renameat_fn(e.handle, e.cwd, e.name("a"), e.other, e.name("b")); },
     "dstfsp == dstfsp->conn->cwd_fsp"},
    {"unlink, before the stream test",
     [](const Env &e) { e.fns.unlinkat_fn(e.handle, e.other, e.name("f", ":s"), 0); },
     "dirfsp == dirfsp->conn->cwd_fsp"},
    {"readlink",
     [](const Env &e) {
	     char buf[8];
	     e.fns.readlinkat_fn(e.handle, e.other, e.name("l"), buf, sizeof(buf));
     },
     "dirfsp == dirfsp->conn->cwd_fsp"},
    {"link source",
     [](const Env &e) { e.fns.linkat_fn(e.handle, e.other, e.name("a"), e.cwd, e.name("b"), 0); },
     "srcfsp == srcfsp->conn->cwd_fsp"},
    {"link destination",
     [](const Env &e) { e.fns.linkat_fn(e.handle, e.cwd, e.name("a"), e.other, e.name("b"), 0); },
     "dstfsp == dstfsp->conn->cwd_fsp"},
    {"create DFS link",
     [](const Env &e) {
	     referral ref = {const_cast<char *>("srv\\share"), 0, 0};
	     e.fns.create_dfs_pathat_fn(e.handle, e.other, e.name("l"), &ref, 1);
     },
     "dirfsp == dirfsp->conn->cwd_fsp"},
    {"read DFS link, before the stream test",
     [](const Env &e) {
	     DfsOut out;
	     // Both faults at once: a read that tested the stream first would return
	     // NT_STATUS_OBJECT_NAME_NOT_FOUND and there would be no panic.
	     read_dfs(e, e.mem, e.other, e.name("l", ":s"), Want::both, out);
     },
     "dirfsp == dirfsp->conn->cwd_fsp"},
};

TEST_P(Assertion, EndsInPanicWithoutCallingLibcephfs)
{
	CaseScope scope({}, "12:0");
	PanicHook hook;
	const std::string expression = GetParam().expression;
	// The panic leaves the operation as an exception, so a scratch frame opened before the
	// assertion has to be freed while the stack unwinds.
	size_t depth = velto::talloc_stack_depth();
	try {
		GetParam().run(env());
		FAIL() << "no panic";
	} catch (const Panic &p) {
		EXPECT_EQ(p.what(), "assert failed: " + expression);
	}
	// Level 0 is enabled for the class by the scope above, or there would be no assertion line to
	// find.
	expect_assertion_line(scope.module_records(), expression);
	EXPECT_TRUE(cephfs_double::calls().empty());
	EXPECT_EQ(velto::talloc_stack_depth(), depth) << "no scratch frame is left behind";
}

INSTANTIATE_TEST_SUITE_P(Ops, Assertion, ::testing::ValuesIn(assertions),
			 [](const auto &info) { return test_name(info.param.label); });

/* Directory streams */

TEST_F(NamespaceTest, DirectoryStreamCallsAndErrno)
{
	// The directory is opened by this name; the recorded ceph_opendir arguments below confirm it.
	files_struct *dir = fsp("some/dir", 5);
	DIR *dirp = reinterpret_cast<DIR *>(fake_dir());

	// A planted value: if it is still there after a call, the call left errno alone.
	errno = EBADF;
	EXPECT_EQ(fns().fdopendir_fn(handle(), dir, "*", 0x16), dirp);
	EXPECT_EQ(errno, EBADF) << "a successful open leaves errno alone";
	cephfs_double::script("ceph_opendir", {-ENOTDIR});
	EXPECT_EQ(fns().fdopendir_fn(handle(), dir, nullptr, 0), nullptr);
	EXPECT_EQ(errno, ENOTDIR);

	SMB_STRUCT_STAT st;
	// Filled with a pattern so that a write to another field shows; the expected record differs
	// from it in the link count alone.
	memset(&st, 0xab, sizeof(st));
	SMB_STRUCT_STAT expected = st;
	expected.st_ex_nlink = 0;
	errno = EBADF;
	EXPECT_EQ(fns().readdir_fn(handle(), nullptr, dirp, &st), nullptr);
	EXPECT_EQ(memcmp(&st, &expected, sizeof(st)), 0) << "only st_ex_nlink changes";
	// The caller may pass no stat record, so the module must check for NULL before it sets the
	// link count.
	EXPECT_EQ(fns().readdir_fn(handle(), nullptr, dirp, nullptr), nullptr);
	EXPECT_EQ(errno, EBADF) << "readdir neither sets nor clears errno";

	fns().seekdir_fn(handle(), dirp, 1234567890123L);
	// Answers for the two calls that follow: 77 is returned as it is, -EBADF becomes -1 with errno
	// set.
	cephfs_double::script("ceph_telldir", {77, -EBADF});
	EXPECT_EQ(fns().telldir_fn(handle(), dirp), 77);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(fns().telldir_fn(handle(), dirp), -1);
	EXPECT_EQ(errno, EBADF);
	fns().rewind_dir_fn(handle(), dirp);
	// Unlike the open and readdir above, a successful close does clear errno.
	errno = EBADF;
	EXPECT_EQ(fns().closedir_fn(handle(), dirp), 0);
	EXPECT_EQ(errno, 0);

	const auto opens = calls_named("ceph_opendir");
	ASSERT_EQ(opens.size(), 2u);
	EXPECT_EQ(opens[0].args[1], cephfs_double::Arg("some/dir"));
	EXPECT_EQ(opens[1].args[1], cephfs_double::Arg("some/dir"));
	const StringList texts = call_texts();
	// Skips the two opens, which were checked above; the ASSERT on their number also ensures that
	// there are two entries to skip.
	EXPECT_EQ(StringList(texts.begin() + 2, texts.end()),
		  (StringList{"ceph_readdir(mount, dir)", "ceph_readdir(mount, dir)",
			      "ceph_seekdir(mount, dir, 1234567890123L)",
			      "ceph_telldir(mount, dir)", "ceph_telldir(mount, dir)",
			      "ceph_rewinddir(mount, dir)", "ceph_closedir(mount, dir)"}));
}

/* DFS referral links */

TEST_F(NamespaceTest, CreateDfsLinkStoresTheHostsTextAsSymlinkContent)
{
	referral refs[] = {{const_cast<char *>("srv\\share"), 0, 0},
			   {const_cast<char *>("other\\share2"), 0, 0}};
	size_t depth = velto::talloc_stack_depth();

	// The stored text is the msdfs: prefix and the alternate paths joined by commas, as the
	// recorded call below shows.
	EXPECT_EQ(fns().create_dfs_pathat_fn(handle(), cwd(), fname("dfs/link"), refs, 2),
		  NT_STATUS_OK);
	// The errno of a failed symlink comes back as an NTSTATUS: EEXIST becomes a name collision.
	cephfs_double::script("ceph_symlink", {-EEXIST});
	EXPECT_EQ(fns().create_dfs_pathat_fn(handle(), cwd(), fname("dfs/link"), refs, 1),
		  NT_STATUS_OBJECT_NAME_COLLISION);
	// No referrals: the host gives no text, and nothing reaches libcephfs.
	EXPECT_EQ(fns().create_dfs_pathat_fn(handle(), cwd(), fname("dfs/empty"), refs, 0),
		  NT_STATUS_NO_MEMORY);

	// Three creates but two calls, because the one without referrals stops before libcephfs.
	EXPECT_EQ(
	    call_texts(),
	    (StringList{R"(ceph_symlink(mount, "msdfs:srv\\share,other\\share2", "dfs/link"))",
			R"(ceph_symlink(mount, "msdfs:srv\\share", "dfs/link"))"}));
	EXPECT_EQ(velto::talloc_stack_depth(), depth) << "the frame is freed";
}

TEST_F(NamespaceTest, DfsReadSizesTheLinkReadByWhatIsWanted)
{
	// 28 characters: 6 for the prefix, 9 for the first path, a comma and 12 for the second. A
	// parse call therefore asks for 29 bytes, while a check needs no more than the prefix.
	const std::string text = "msdfs:srv\\share,other\\share2";
	const struct {
		Want want;
		int64_t size;
	} cases[] = {
	    {Want::check, 6},
	    // The whole text, and one byte more to see a text that grew.
	    {Want::both, 29},
	    {Want::list_only, 29},
	    {Want::count_only, 29},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.want));
		CaseScope scope;
		link_content(text, 4242);
		smb_filename *name = fname("link");
		DfsOut out;
		EXPECT_EQ(read_dfs(env(), mem_, cwd(), name, c.want, out), NT_STATUS_OK);

		EXPECT_EQ(names(), (StringList{"ceph_statx", "ceph_readlink"}));
		const Args statx = calls_named("ceph_statx").at(0).args;
		EXPECT_EQ(statx[1], cephfs_double::Arg("link"));
		EXPECT_EQ(statx[3], cephfs_double::Arg(0xfffu));
		EXPECT_EQ(statx[4], cephfs_double::Arg(0x100u));
		const Args readlink = calls_named("ceph_readlink").at(0).args;
		EXPECT_EQ(readlink[1], cephfs_double::Arg("link"));
		EXPECT_EQ(readlink[3], cephfs_double::Arg(c.size));
		// The name's stat record is filled in by a check as well as by a parse; the number 4242
		// shows that it came from this ceph_statx.
		EXPECT_EQ(name->st.st_ex_ino, 4242u);
		EXPECT_TRUE(S_ISLNK(name->st.st_ex_mode));
		if (c.want == Want::both || c.want == Want::count_only) {
			EXPECT_EQ(out.count, 2u);
		}
		if (c.want == Want::both || c.want == Want::list_only) {
			ASSERT_NE(out.list, nullptr);
			EXPECT_STREQ(out.list[0].alternate_path, "srv\\share");
			EXPECT_STREQ(out.list[1].alternate_path, "other\\share2");
			// The list has to outlive the call, so it must hang on the context the caller passed
			// and not on a scratch frame.
			EXPECT_EQ(talloc_parent(out.list), mem_) << "on the caller's context";
		}
	}
}

// A link longer than PATH_MAX (CephFS stores any length) reads back whole:
// a referral list cut short would send clients to servers that do not
// exist.
TEST_F(NamespaceTest, DfsParseReadsTheWholeLinkHoweverLong)
{
	// Lengths just below and at 4096, where a fixed path buffer would cut the text, and one far
	// beyond it.
	for (size_t length : {4094u, 4095u, 4096u, 70000u}) {
		SCOPED_TRACE(length);
		CaseScope scope;
		// The prefix takes 6 of the length, so 4094 gives 4088 letters. There is no comma among
		// them, hence one referral.
		const std::string text = "msdfs:" + std::string(length - 6, 'a');
		link_content(text);
		DfsOut out;
		EXPECT_EQ(read_dfs(env(), mem_, cwd(), fname("link"), Want::both, out),
			  NT_STATUS_OK);
		ASSERT_EQ(out.count, 1u);
		EXPECT_EQ(strlen(out.list[0].alternate_path), length - 6);
	}
}

// A text longer than the stat said (the link was replaced in between) is
// not taken for the whole one.
TEST_F(NamespaceTest, DfsParseOfALinkThatGrewSinceItsStatFails)
{
	link_content("msdfs:srv\\share");
	// Replaces the read but not the stat, which still says 15 bytes. The module asks for 16 and
	// the longer text fills them all; a full buffer is the sign that the link grew.
	cephfs_double::overrides().ceph_readlink = [](ceph_mount_info *, const char *, char *buf,
						      int64_t size) {
		const std::string longer = "msdfs:srv\\share,other\\share2";
		size_t n = std::min(longer.size(), static_cast<size_t>(size));
		memcpy(buf, longer.data(), n);
		return static_cast<int>(n);
	};
	smb_filename *name = fname("link");
	const Env e = env();
	// Counted after the name and the handles are made, so a difference can only come from the read
	// itself.
	size_t blocks = talloc_total_blocks(mem_);
	DfsOut out;
	EXPECT_EQ(read_dfs(e, mem_, cwd(), name, Want::both, out), NT_STATUS_RETRY);
	EXPECT_EQ(out.list, nullptr);
	EXPECT_EQ(talloc_total_blocks(mem_), blocks) << "the read buffer is freed";
}

struct DfsFailure {
	const char *label;
	Want want;
	// 0 leaves ceph_statx to its normal answer; any other value is scripted as its failure.
	int statx_result;
	int readlink_result; // 0: answer with content
	const char *content;
	NTSTATUS status;
	StringList calls;
};

class DfsReadFailure : public NamespaceTest, public ::testing::WithParamInterface<DfsFailure> {};

const StringList stat_and_read = {"ceph_statx", "ceph_readlink"};

// Failures in the order in which a read can meet them: the stat, the readlink, the prefix test and
// the host's parser. "msdf" is shorter than the 6-byte prefix, so the count must be checked before
// the bytes. The doubled comma leaves an empty referral, which the host's parser refuses; the read
// reports that as NT_STATUS_NO_MEMORY.
const DfsFailure dfs_failures[] = {
    {"missing name fails in the attribute query",
     Want::both,
     -ENOENT,
     0,
     "",
     NT_STATUS_OBJECT_NAME_NOT_FOUND,
     {"ceph_statx"}},
    {"not a link", Want::both, 0, -EINVAL, "", NT_STATUS_OBJECT_TYPE_MISMATCH, stat_and_read},
    {"not a link, check only", Want::check, 0, -EINVAL, "", NT_STATUS_OBJECT_TYPE_MISMATCH,
     stat_and_read},
    {"other read error", Want::both, 0, -EACCES, "", NT_STATUS_ACCESS_DENIED, stat_and_read},
    {"other read error, check only", Want::check, 0, -EIO, "", NT_STATUS_IO_DEVICE_ERROR,
     stat_and_read},
    {"link without the prefix", Want::both, 0, 0, "/some/where", NT_STATUS_OBJECT_TYPE_MISMATCH,
     stat_and_read},
    {"link shorter than the prefix", Want::check, 0, 0, "msdf", NT_STATUS_OBJECT_TYPE_MISMATCH,
     stat_and_read},
    {"failing host parser", Want::both, 0, 0, "msdfs:srv\\share,,x", NT_STATUS_NO_MEMORY,
     stat_and_read},
};

TEST_P(DfsReadFailure, GivesItsStatusAndLeavesStAndMemoryAsTheyWere)
{
	const DfsFailure &p = GetParam();
	if (p.statx_result != 0) {
		cephfs_double::script("ceph_statx", {p.statx_result});
	}
	if (p.readlink_result != 0) {
		cephfs_double::script("ceph_readlink", {p.readlink_result});
	} else {
		link_content(p.content);
	}
	smb_filename *name = fname("f");
	// A pattern to compare with afterwards. In most rows ceph_statx succeeds and a later step
	// fails, so the module may store the attributes only once the whole read has worked.
	memset(&name->st, 0x5a, sizeof(name->st));
	const SMB_STRUCT_STAT before = name->st;
	const Env e = env();
	size_t blocks = talloc_total_blocks(mem_);

	DfsOut out;
	EXPECT_EQ(read_dfs(e, mem_, cwd(), name, p.want, out), p.status);
	EXPECT_EQ(names(), p.calls);
	EXPECT_EQ(memcmp(&name->st, &before, sizeof(before)), 0);
	EXPECT_EQ(talloc_total_blocks(mem_), blocks) << "the read buffer is freed";
	EXPECT_EQ(out.list, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DfsReadFailure, ::testing::ValuesIn(dfs_failures),
			 [](const auto &info) { return test_name(info.param.label); });

TEST_F(NamespaceTest, DfsReadOfAStreamMakesNoCallAndOneWithoutMemoryOnlyTheStat)
{
	// Nothing is checked about calls here; the exact list of three ceph_statx further down
	// includes this loop and shows that it made none.
	for (Want want : {Want::check, Want::both}) {
		DfsOut out;
		EXPECT_EQ(read_dfs(env(), mem_, cwd(), fname("f", ":s"), want, out),
			  NT_STATUS_OBJECT_NAME_NOT_FOUND);
	}

	// The buffer of a parse call, the link's size, comes from the caller's
	// context, after the stat.
	link_content("msdfs:" + std::string(2000, 'x'));
	TALLOC_CTX *small = talloc_new(mem_);
	// The link has 2006 bytes, so a parse needs a buffer of 2007 and goes over this limit. Being a
	// child of mem_, the context is freed along with it.
	talloc_set_memlimit(small, 1024);
	for (Want want : {Want::both, Want::list_only, Want::count_only}) {
		DfsOut out;
		EXPECT_EQ(read_dfs(env(), small, cwd(), fname("f"), want, out),
			  NT_STATUS_NO_MEMORY);
	}
	EXPECT_EQ(names(), StringList(3, "ceph_statx")) << "no stream reached libcephfs";

	// A check-only call allocates nothing, so the limit does not stop it.
	DfsOut out;
	EXPECT_EQ(read_dfs(env(), small, cwd(), fname("f"), Want::check, out), NT_STATUS_OK);
	// One block is the context itself, so neither the failed parses nor the check left anything on
	// it.
	EXPECT_EQ(talloc_total_blocks(small), 1u);
}

} // namespace
