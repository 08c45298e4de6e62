/* Names confined to their share, over a fake back end "tree" whose file
 * system is a table of paths: which calls reach the back end and which the
 * host refuses, and why. */
#include "test_hooks.h"
#include "velto_host.h"

#include <fcntl.h>

#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace {

using F = vfs_fn_pointers;

/* A directory, a file, or a symbolic link with its text. */
struct Node {
	char type;
	std::string link;
};

/* The mount's view; the shares tried are /a, /, and /via (a link to /a). */
const std::map<std::string, Node> tree = {
    {"/", {'d', ""}},
    {"/a", {'d', ""}},
    {"/a/d", {'d', ""}},
    {"/a/f", {'f', ""}},
    {"/a/abs", {'l', "/outside"}},
    {"/a/rel", {'l', "../outside"}},
    {"/a/up", {'l', ".."}},
    {"/a/pre", {'l', "/ab"}},
    {"/a/in", {'l', "d"}},
    {"/a/inabs", {'l', "/a/d"}},
    {"/a/d/back", {'l', "../f"}},
    {"/a/chainin", {'l', "in"}},
    {"/a/chain1", {'l', "chain2"}},
    {"/a/chain2", {'l', "/a/d/../rel"}},
    {"/a/loop1", {'l', "loop2"}},
    {"/a/loop2", {'l', "loop1"}},
    {"/a/dangling", {'l', "/outside/new"}},
    {"/a/dangin", {'l', "new"}},
    {"/a/empty", {'l', ""}},
    {"/ab", {'d', ""}},
    {"/outside", {'d', ""}},
    {"/outside/secret", {'f', ""}},
    {"/via", {'l', "a"}},
};

/* The calls that reached the back end, but for the lookups. */
std::vector<std::string> ops;

int reached(const char *op, const smb_filename *name)
{
	ops.push_back(std::string(op) + " " + name->base_name);
	return 0;
}

int tree_connect(vfs_handle_struct *, const char *, const char *)
{
	return 0;
}

void tree_disconnect(vfs_handle_struct *)
{
}

int tree_lstat(vfs_handle_struct *, smb_filename *name)
{
	std::string path = name->base_name;
	auto it = tree.find(path);
	if (it == tree.end()) {
		std::string parent = path.substr(0, path.rfind('/'));
		auto up = tree.find(parent.empty() ? "/" : parent);
		errno = up != tree.end() && up->second.type != 'd' ? ENOTDIR : ENOENT;
		return -1;
	}
	char type = it->second.type;
	name->st.st_ex_mode = type == 'd' ? S_IFDIR : type == 'l' ? S_IFLNK : S_IFREG;
	return 0;
}

int tree_readlinkat(vfs_handle_struct *, const files_struct *, const smb_filename *name, char *buf,
		    size_t size)
{
	const std::string &text = tree.at(name->base_name).link;
	std::size_t n = std::min(size, text.size());
	memcpy(buf, text.data(), n);
	return static_cast<int>(n);
}

int tree_stat(vfs_handle_struct *, smb_filename *name)
{
	return reached("stat", name);
}

int tree_unlinkat(vfs_handle_struct *, files_struct *, const smb_filename *name, int)
{
	return reached("unlinkat", name);
}

int tree_symlinkat(vfs_handle_struct *, const smb_filename *, files_struct *,
		   const smb_filename *name)
{
	return reached("symlinkat", name);
}

int tree_openat(vfs_handle_struct *, const files_struct *, const smb_filename *name, files_struct *,
		int, mode_t)
{
	reached("openat", name);
	return 7;
}

int tree_close(vfs_handle_struct *, files_struct *)
{
	return 0;
}

int tree_linkat(vfs_handle_struct *, files_struct *, const smb_filename *old, files_struct *,
		const smb_filename *, int)
{
	return reached("linkat", old);
}

int tree_renameat(vfs_handle_struct *, files_struct *, const smb_filename *from, files_struct *,
		  const smb_filename *)
{
	return reached("renameat", from);
}

NTSTATUS tree_create_dfs(vfs_handle_struct *, files_struct *, const smb_filename *name,
			 const referral *, size_t)
{
	reached("create_dfs", name);
	return NT_STATUS_OK;
}

DIR *tree_fdopendir(vfs_handle_struct *, files_struct *fsp, const char *, uint32_t)
{
	reached("fdopendir", fsp->fsp_name);
	static int stream;
	return reinterpret_cast<DIR *>(&stream);
}

vfs_fn_pointers make_tree()
{
	vfs_fn_pointers f{};
	f.connect_fn = tree_connect;
	f.disconnect_fn = tree_disconnect;
	f.lstat_fn = tree_lstat;
	f.readlinkat_fn = tree_readlinkat;
	f.stat_fn = tree_stat;
	f.unlinkat_fn = tree_unlinkat;
	f.symlinkat_fn = tree_symlinkat;
	f.openat_fn = tree_openat;
	f.close_fn = tree_close;
	f.linkat_fn = tree_linkat;
	f.renameat_fn = tree_renameat;
	f.create_dfs_pathat_fn = tree_create_dfs;
	f.fdopendir_fn = tree_fdopendir;
	return f;
}

const vfs_fn_pointers tree_fns = make_tree();

/* One call through the host: the operation, its name(s) and flags. */
enum class Op { stat, lstat, unlink, symlink, open, link, rename, opendir, dfs };

struct Case {
	const char *share; /* path of the share */
	Op op;
	const char *name;
	int expected; /* 0: the call reaches the back end; else the errno */
	int flags = 0;
	const char *second = "/a/new"; /* rename's and link's new name */
	bool links_may_leave = false;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << "share " << c.share << ", name " << c.name << " (op " << static_cast<int>(c.op)
	    << ", flags " << c.flags << (c.links_may_leave ? ", links may leave" : "") << ")";
}

class Confine : public ::testing::TestWithParam<Case> {
protected:
	void SetUp() override
	{
		ops.clear();
		velto::clear_vfs_registry();
		ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "tree", &tree_fns),
			  NT_STATUS_OK);
		ctx = talloc_new(nullptr);
	}
	void TearDown() override
	{
		velto::disconnect_share(conn);
		talloc_free(ctx);
		velto::clear_vfs_registry();
		velto::unload_config();
	}

	void connect(const Case &c)
	{
		std::string error;
		std::string text = std::string("[s]\npath = ") + c.share +
				   "\nvfs objects = tree\nfollow outside links = " +
				   (c.links_may_leave ? "yes" : "no") + "\n";
		ASSERT_TRUE(velto::load_config_text(text, "confine.conf", &error)) << error;
		conn = velto::connect_share(ctx, "s", &error, "alice");
		ASSERT_NE(conn, nullptr) << error;
		EXPECT_TRUE(velto::unknown_options(0).empty());
	}

	smb_filename *name(const char *path)
	{
		return synthetic_smb_fname(ctx, path, nullptr, nullptr, 0, 0);
	}

	/* The call's answer: 0, or the errno it failed with. */
	int call(const Case &c)
	{
		files_struct *cwd = conn->cwd_fsp;
		int r = -1;
		switch (c.op) {
		case Op::stat:
			r = velto::vfs_call<&F::stat_fn>(conn, name(c.name));
			break;
		case Op::lstat:
			r = velto::vfs_call<&F::lstat_fn>(conn, name(c.name));
			break;
		case Op::unlink:
			r = velto::vfs_call<&F::unlinkat_fn>(conn, cwd, name(c.name), 0);
			break;
		case Op::symlink:
			r = velto::vfs_call<&F::symlinkat_fn>(conn, name("/outside"), cwd,
							      name(c.name));
			break;
		case Op::open:
			if (files_struct *fsp =
				velto::open_file(conn, ctx, c.name, c.flags, 0600)) {
				r = velto::close_file(fsp);
			}
			break;
		case Op::link:
			r = velto::vfs_call<&F::linkat_fn>(conn, cwd, name(c.name), cwd,
							   name(c.second), c.flags);
			break;
		case Op::rename:
			r = velto::vfs_call<&F::renameat_fn>(conn, cwd, name(c.name), cwd,
							     name(c.second));
			break;
		case Op::opendir:
			r = velto::vfs_call<&F::fdopendir_fn>(conn,
							      velto::make_fsp(conn, ctx, c.name),
							      nullptr, 0) != nullptr
				? 0
				: -1;
			break;
		case Op::dfs:
			NTSTATUS status =
			    velto::vfs_call<&F::create_dfs_pathat_fn>(conn, cwd, name(c.name),
								      nullptr, 0);
			if (NT_STATUS_IS_OK(status)) {
				r = 0;
			} else {
				EXPECT_EQ(status, NT_STATUS_ACCESS_DENIED);
			}
			break;
		}
		return r == 0 ? 0 : errno;
	}

	TALLOC_CTX *ctx = nullptr;
	connection_struct *conn = nullptr;
};

TEST_P(Confine, NamesThatLeadOutsideTheShareAreRefused)
{
	const Case &c = GetParam();
	connect(c);
	int answer = call(c);
	EXPECT_EQ(answer, c.expected) << strerror(answer);
	if (c.expected != 0) {
		EXPECT_TRUE(ops.empty()) << ops.front();
	} else if (c.op != Op::lstat) {
		EXPECT_EQ(ops.size(), 1u);
	}
	EXPECT_EQ(velto::confinement_refusal().empty(), c.expected != EACCES);
}

constexpr int creat = O_CREAT | O_WRONLY;

INSTANTIATE_TEST_SUITE_P(
    Names, Confine,
    ::testing::Values(
	// Links that stay inside, from their directory or from the mount's root.
	Case{"/a", Op::stat, "/a/f", 0}, Case{"/a", Op::stat, "/a/in", 0},
	Case{"/a", Op::stat, "/a/inabs", 0}, Case{"/a", Op::stat, "/a/chainin/back", 0},
	Case{"/a", Op::stat, "/a/d/back", 0}, Case{"/a", Op::stat, "d/../f", 0},
	// Names that do not exist, or lie below a file, are the back end's to answer.
	Case{"/a", Op::stat, "/a/missing/x", 0}, Case{"/a", Op::stat, "/a/f/x", 0},
	// Links out: absolute, relative with "..", to the root, to a sibling
	// with the share's name as prefix, through a chain, from a relative name.
	Case{"/a", Op::stat, "/a/abs/secret", EACCES},
	Case{"/a", Op::stat, "/a/rel/secret", EACCES}, Case{"/a", Op::stat, "/a/abs", EACCES},
	Case{"/a", Op::stat, "/a/up", EACCES}, Case{"/a", Op::stat, "/a/pre", EACCES},
	Case{"/a", Op::stat, "/a/chain1", EACCES}, Case{"/a", Op::stat, "rel/secret", EACCES},
	// ".." by text leaves too; a name outside by text is outside.
	Case{"/a", Op::stat, "/a/..", EACCES}, Case{"/a", Op::stat, "/outside/secret", EACCES},
	Case{"/a", Op::stat, "/ab", EACCES},
	// Loops and links that lead nowhere.
	Case{"/a", Op::stat, "/a/loop1", ELOOP}, Case{"/a", Op::stat, "/a/empty/x", ENOENT},
	// A last component the operation does not follow is not resolved; a
	// trailing '/' follows it.
	Case{"/a", Op::lstat, "/a/abs", 0}, Case{"/a", Op::lstat, "/a/abs/", EACCES},
	Case{"/a", Op::unlink, "/a/abs", 0}, Case{"/a", Op::unlink, "/a/abs/secret", EACCES},
	Case{"/a", Op::symlink, "/a/new", 0}, Case{"/a", Op::symlink, "/a/abs/planted", EACCES},
	Case{"/a", Op::rename, "/a/abs", 0}, Case{"/a", Op::rename, "/a/f", EACCES, 0, "/a/rel/f"},
	Case{"/a", Op::link, "/a/abs", 0},
	Case{"/a", Op::link, "/a/abs", EACCES, AT_SYMLINK_FOLLOW},
	Case{"/a", Op::link, "/a/f", EACCES, 0, "/a/abs/f"}, Case{"/a", Op::dfs, "/a/abs", 0},
	Case{"/a", Op::dfs, "/a/abs/x", EACCES},
	// Opens follow a last link unless O_NOFOLLOW or O_CREAT|O_EXCL; a
	// dangling link is followed to where it would create.
	Case{"/a", Op::open, "/a/abs/secret", EACCES, O_RDONLY},
	Case{"/a", Op::open, "/a/dangling", EACCES, creat},
	Case{"/a", Op::open, "/a/dangling", 0, creat | O_EXCL},
	Case{"/a", Op::open, "/a/abs", 0, O_RDONLY | O_NOFOLLOW},
	Case{"/a", Op::open, "/a/dangin", 0, creat}, Case{"/a", Op::opendir, "/a/rel", EACCES},
	Case{"/a", Op::opendir, "/a/in", 0},
	// The whole mount as share has no outside.
	Case{"/", Op::stat, "/a/abs/secret", 0}, Case{"/", Op::stat, "/..", 0},
	// A share path that is itself a link is resolved once; its own name
	// stays a way in.
	Case{"/via", Op::stat, "/via/f", 0}, Case{"/via", Op::stat, "/a/f", 0},
	Case{"/via", Op::lstat, "/via", 0}, Case{"/via", Op::stat, "/via/abs/secret", EACCES},
	// The option lets links lead outside; ".." by text still cannot.
	Case{"/a", Op::stat, "/a/abs/secret", 0, 0, "", true},
	Case{"/a", Op::stat, "/a/..", EACCES, 0, "", true}));

TEST_F(Confine, TheRefusalSaysWhereTheNameLeads)
{
	connect({"/a", Op::stat, "", 0});
	EXPECT_EQ(velto::vfs_call<&F::stat_fn>(conn, name("/a/rel/secret")), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(velto::confinement_refusal(), "leads outside the share (to /outside/secret)");
	// The next call starts afresh.
	EXPECT_EQ(velto::vfs_call<&F::stat_fn>(conn, name("/a/f")), 0);
	EXPECT_EQ(velto::confinement_refusal(), "");
	// A relative name is taken from the current-directory record.
	smb_filename *moved = synthetic_smb_fname(conn->cwd_fsp, "/a/d", nullptr, nullptr, 0, 0);
	talloc_free(conn->cwd_fsp->fsp_name);
	conn->cwd_fsp->fsp_name = moved;
	EXPECT_EQ(velto::vfs_call<&F::stat_fn>(conn, name("../../outside")), -1);
	EXPECT_EQ(velto::confinement_refusal(), "leads outside the share (to /outside)");
	EXPECT_EQ(velto::vfs_call<&F::stat_fn>(conn, name("back")), 0);
	// A name seen from another directory record starts at that record's name.
	files_struct *dir = velto::make_fsp(conn, ctx, "/a/d");
	EXPECT_EQ(velto::vfs_call<&F::unlinkat_fn>(conn, dir, name("../rel/secret"), 0), -1);
	EXPECT_EQ(velto::confinement_refusal(), "leads outside the share (to /outside/secret)");
	EXPECT_EQ(velto::vfs_call<&F::unlinkat_fn>(conn, dir, name("back"), 0), 0);
	EXPECT_EQ(ops.back(), "unlinkat back");
}

} // namespace
