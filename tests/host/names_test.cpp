/* Name records and small text helpers. */
#include "talloc_test.h"

namespace {

using Names = TallocTest;

TEST_F(Names, SyntheticCopiesTextsAndStatAndCopyDropsStream)
{
	// Writable arrays, so that changing them after the call shows whether the record holds copies
	// or the caller's pointers.
	char base[] = "dir/file";
	char stream[] = ":s:$DATA";
	SMB_STRUCT_STAT st{};
	st.st_ex_size = 99;
	smb_filename *f = synthetic_smb_fname(ctx, base, stream, &st, 5, 3);
	ASSERT_NE(f, nullptr);
	base[0] = 'X';
	stream[1] = 'X';
	EXPECT_STREQ(f->base_name, "dir/file");
	EXPECT_STREQ(f->stream_name, ":s:$DATA");
	EXPECT_EQ(f->st.st_ex_size, 99);
	EXPECT_EQ(f->twrp, 5u);
	EXPECT_EQ(f->flags, 3u);
	// The name is a talloc child of its record, so freeing the record frees the name with it.
	EXPECT_EQ(talloc_parent(f->base_name), f);

	// A null stat leaves the stat fields zero, and a null stream stays null instead of becoming an
	// empty string.
	smb_filename *plain = synthetic_smb_fname(ctx, "p", nullptr, nullptr, 0, 0);
	EXPECT_EQ(plain->stream_name, nullptr);
	EXPECT_EQ(plain->st.st_ex_size, 0);

	smb_filename *copy = cp_smb_filename_nostream(ctx, f);
	ASSERT_NE(copy, nullptr);
	EXPECT_STREQ(copy->base_name, "dir/file");
	// The copy has its own string, so it does not depend on the lifetime of the original.
	EXPECT_NE(copy->base_name, f->base_name);
	EXPECT_EQ(copy->stream_name, nullptr);
	EXPECT_EQ(copy->st.st_ex_size, 99);
	EXPECT_EQ(cp_smb_filename_nostream(ctx, nullptr), nullptr);
}

TEST_F(Names, StreamsAndDebugText)
{
	// A null stream, an empty one and "::$DATA" all mean the file's main data: none counts as
	// named, and none shows in the text. Other stream texts are appended as they are, with no
	// colon added, so "s" gives "a/b:s".
	struct Case {
		const char *stream;
		bool named;
		const char *text;
	} cases[] = {
	    {nullptr, false, "a/b"},           {"", false, "a/b"},   {"::$DATA", false, "a/b"},
	    {":s:$DATA", true, "a/b:s:$DATA"}, {"s", true, "a/b:s"},
	};
	for (const Case &c : cases) {
		smb_filename *f = synthetic_smb_fname(ctx, "a/b", c.stream, nullptr, 0, 0);
		EXPECT_EQ(is_named_stream(f), c.named) << c.text;
		EXPECT_STREQ(smb_fname_str_dbg(f), c.text);
	}
	EXPECT_FALSE(is_named_stream(nullptr));
	EXPECT_STREQ(smb_fname_str_dbg(nullptr), "(NULL)");
}

TEST_F(Names, FullPathFromDirAndAtname)
{
	connection_struct conn{};
	files_struct *cwd = velto::make_fsp(&conn, ctx, "/srv/share");
	conn.cwd_fsp = cwd;
	// An absolute atname wins over the directory, "." on either side disappears, and a trailing
	// slash is not doubled. Relative to the connection's current directory the name stays as
	// given. The last row uses another handle with the same path as cwd and still gets the full
	// path, so the handle decides, not its name.
	struct Case {
		const char *dir; /* nullptr: the connection's current directory */
		const char *atname;
		const char *expected;
	} cases[] = {
	    {nullptr, "f", "f"},
	    {nullptr, "sub/f", "sub/f"},
	    {"d", "f", "d/f"},
	    {"d/", "f", "d/f"},
	    {"/abs/d", "x/y", "/abs/d/x/y"},
	    {"d", "/abs", "/abs"},
	    {".", "f", "f"},
	    {"d", ".", "d"},
	    {"/srv/share", "f", "/srv/share/f"},
	};
	for (const Case &c : cases) {
		files_struct *dir = c.dir != nullptr ? velto::make_fsp(&conn, ctx, c.dir) : cwd;
		SMB_STRUCT_STAT st{};
		st.st_ex_ino = 7;
		// The stream and the stat belong to the last component and must reach the joined name
		// unchanged.
		smb_filename *at = synthetic_smb_fname(ctx, c.atname, ":s", &st, 0, 0);
		smb_filename *full = full_path_from_dirfsp_atname(ctx, dir, at);
		ASSERT_NE(full, nullptr);
		EXPECT_STREQ(full->base_name, c.expected)
		    << (c.dir ? c.dir : "(cwd)") << " + " << c.atname;
		EXPECT_STREQ(full->stream_name, ":s");
		EXPECT_EQ(full->st.st_ex_ino, 7u);
	}
}

TEST_F(Names, MakeFspCopiesNameAndLinksIt)
{
	connection_struct conn{};
	smb_filename *name = synthetic_smb_fname(ctx, "f", ":s", nullptr, 0, 0);
	files_struct *fsp = velto::make_fsp(&conn, ctx, name);
	ASSERT_NE(fsp, nullptr);
	EXPECT_EQ(fsp->conn, &conn);
	// No file is opened: the descriptor stays -1 until someone sets it.
	EXPECT_EQ(fsp->fd, -1);
	EXPECT_EQ(fsp_get_io_fd(fsp), -1);
	EXPECT_NE(fsp->fsp_name, name);
	EXPECT_STREQ(fsp->fsp_name->stream_name, ":s");
	// The copied name points back to its handle and is also its talloc child, so the two go
	// together.
	EXPECT_EQ(fsp->fsp_name->fsp, fsp);
	EXPECT_EQ(talloc_parent(fsp->fsp_name), fsp);
	fsp->fd = 12;
	EXPECT_EQ(fsp_get_pathref_fd(fsp), 12);
}

TEST(Misc, OmitTimespecAndStrnequal)
{
	struct timespec omit = make_omit_timespec();
	EXPECT_TRUE(is_omit_timespec(&omit));
	struct timespec now = {5, 0};
	EXPECT_FALSE(is_omit_timespec(&now));

	// The comparison ignores case and looks at no more than n characters. "msdfs" differs from
	// "msdfs:" at n = 6, because the shorter string ends first. Two nulls are equal, one null
	// equals nothing, and with n = 0 even "x" and "y" are equal.
	struct Case {
		const char *a, *b;
		size_t n;
		bool equal;
	} cases[] = {
	    {"msdfs:x", "MSDFS:", 6, true}, {"msdfs", "msdfs:", 6, false}, {"abc", "abd", 2, true},
	    {"abc", "abd", 3, false},       {nullptr, nullptr, 3, true},   {nullptr, "a", 1, false},
	    {"a", nullptr, 1, false},       {"x", "y", 0, true},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(strnequal(c.a, c.b, c.n), c.equal)
		    << (c.a ? c.a : "NULL") << " " << (c.b ? c.b : "NULL") << " " << c.n;
	}
}

} // namespace
