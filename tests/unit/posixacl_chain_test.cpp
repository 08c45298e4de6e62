// The ACL operations against a scripted module chain.  A module "aclscript"
// sits at the head of the share's chain, ahead of ceph; it answers the
// attribute and stat slots from a script and records every call.  The ACL
// operations are ceph's, so each call that reaches the script proves that
// they go back to the head of the chain instead of into their own module.
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "acl_entries.h"
#include "posixacl_xattr.h"
#include "unit_fixture.h"

namespace {

using namespace velto::test;

// The file type bits matter here: without a default ACL, a directory yields an empty ACL and a
// regular file fails with EACCES.
constexpr mode_t REG_0640 = S_IFREG | 0640;
constexpr mode_t DIR_0755 = S_IFDIR | 0755;

// One answer of the script: a result with its errno, the bytes a read
// delivers, the mode a stat delivers.
struct Answer {
	// A negative ret makes the call fail with error, and data and mode are then ignored. Otherwise
	// ret is returned as it stands, independent of the length of data, so {196} answers a size
	// query without any bytes.
	ssize_t ret;
	int error = 0;
	std::string data = {};
	mode_t mode = 0;
};

// One call that reached the script.
struct Seen {
	// The script functions fill this record by position, so the order of the fields must match
	// their initialiser lists. Calls by path leave fsp null.
	std::string slot;
	std::string name;      // attribute name
	size_t size = 0;       // buffer size given
	bool value = false;    // a buffer was given
	std::string base = {}; // base name of the record named or of the file's name
	std::optional<std::string> stream = {};
	const files_struct *fsp = nullptr;
	std::string data = {}; // value written
	int flags = 0;
};

// Shared by the script functions and the tests: answers are taken from the front, calls are
// appended in order. next_case() resets both.
std::deque<Answer> script;
std::vector<Seen> seen;

// Keeps a name without a stream (nullopt) apart from one whose stream is an empty string.
std::optional<std::string> stream_of(const smb_filename *f)
{
	return f->stream_name != nullptr ? std::optional<std::string>(f->stream_name)
					 : std::nullopt;
}

// Common body of the script functions: it records the call, takes the next answer and delivers it
// through whichever of value and st is given. Success leaves errno untouched, so a test can tell
// whether the code under test changed it.
template <typename R>
R answer(Seen call, void *value = nullptr, size_t size = 0, SMB_STRUCT_STAT *st = nullptr)
{
	// Recorded before the script is looked at, so that an unscripted call shows up in seen too and
	// can be named in the failure message.
	seen.push_back(std::move(call));
	if (script.empty()) {
		// The failure is not fatal: the code under test gets an ordinary ENOSYS error and runs on
		// to its end.
		ADD_FAILURE() << "unscripted call of " << seen.back().slot;
		errno = ENOSYS;
		return -1;
	}
	Answer a = script.front();
	script.pop_front();
	// A failed call returns before the buffer or the stat record is touched.
	if (a.ret < 0) {
		errno = a.error;
		return static_cast<R>(a.ret);
	}
	if (value != nullptr) {
		// Copies no more than the caller's buffer holds and no more than the answer has. A size
		// query passes a null buffer and skips this.
		memcpy(value, a.data.data(), std::min(size, a.data.size()));
	}
	if (st != nullptr) {
		st->st_ex_mode = a.mode;
	}
	return static_cast<R>(a.ret);
}

ssize_t script_getxattr(vfs_handle_struct *, const smb_filename *f, const char *name, void *value,
			size_t size)
{
	return answer<ssize_t>({"getxattr", name, size, value != nullptr, f->base_name,
				stream_of(f)},
			       value, size);
}

ssize_t script_fgetxattr(vfs_handle_struct *, files_struct *fsp, const char *name, void *value,
			 size_t size)
{
	return answer<ssize_t>({"fgetxattr", name, size, value != nullptr, fsp->fsp_name->base_name,
				stream_of(fsp->fsp_name), fsp},
			       value, size);
}

// The value is copied with its explicit size, because it is binary and contains zero bytes, and
// because the test looks at it after the caller's buffer may be gone.
int script_setxattr(vfs_handle_struct *, const smb_filename *f, const char *name, const void *value,
		    size_t size, int flags)
{
	return answer<int>({"setxattr", name, size, true, f->base_name, stream_of(f), nullptr,
			    std::string(static_cast<const char *>(value), size), flags});
}

int script_fsetxattr(vfs_handle_struct *, files_struct *fsp, const char *name, const void *value,
		     size_t size, int flags)
{
	return answer<int>({"fsetxattr", name, size, true, fsp->fsp_name->base_name,
			    stream_of(fsp->fsp_name), fsp,
			    std::string(static_cast<const char *>(value), size), flags});
}

int script_removexattr(vfs_handle_struct *, const smb_filename *f, const char *name)
{
	return answer<int>({"removexattr", name, 0, false, f->base_name, stream_of(f)});
}

int script_stat(vfs_handle_struct *, smb_filename *f)
{
	// The mode goes into the stat record inside the name, whereas script_fstat fills the separate
	// record it is given.
	return answer<int>({"stat", "", 0, false, f->base_name, stream_of(f)}, nullptr, 0, &f->st);
}

int script_fstat(vfs_handle_struct *, files_struct *fsp, SMB_STRUCT_STAT *st)
{
	return answer<int>({"fstat", "", 0, false, fsp->fsp_name->base_name,
			    stream_of(fsp->fsp_name), fsp},
			   nullptr, 0, st);
}

// Value-initialised, so the slots not set here, the ACL slots among them, stay null and the script
// does not answer ACL operations itself.
const vfs_fn_pointers script_fns = [] {
	vfs_fn_pointers fns{};
	fns.getxattr_fn = script_getxattr;
	fns.fgetxattr_fn = script_fgetxattr;
	fns.setxattr_fn = script_setxattr;
	fns.fsetxattr_fn = script_fsetxattr;
	fns.removexattr_fn = script_removexattr;
	fns.stat_fn = script_stat;
	fns.fstat_fn = script_fstat;
	return fns;
}();

// An attribute value of n entries: the owning user, then named users.
std::string acl_value(size_t n)
{
	// The value takes 4 bytes of header and 8 for each entry: 2 entries make 20 bytes, 5 make 44,
	// 20 make 164 and 24 make 196. The sizes expected in the tests come from this.
	std::vector<XattrEntry> entries;
	for (size_t i = 0; i < n; i++) {
		// Named users get the id 1000 + i, starting at 1001, so the last of 24 entries has uid
		// 1023.
		entries.push_back(i == 0 ? XattrEntry{0x01, 6, XATTR_NO_ID}
					 : XattrEntry{0x02, 6, static_cast<uint32_t>(1000 + i)});
	}
	return xattr_value(2, entries);
}

std::vector<std::string> slots()
{
	std::vector<std::string> out;
	for (const auto &s : seen) {
		out.push_back(s.slot);
	}
	return out;
}

// Opens a share whose chain is aclscript followed by ceph. A test loads answers with next_case(),
// runs an ACL operation and then compares seen, the result and errno.
class AclChain : public ::testing::Test {
protected:
	void SetUp() override
	{
		ceph_module();
		// SetUp runs for every test, but the static limits the registration to one per process.
		static const bool registered = [] {
			return NT_STATUS_IS_OK(
			    smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "aclscript", &script_fns));
		}();
		ASSERT_TRUE(registered);
		load_test_config("[share]\npath = /\nvfs objects = aclscript ceph\n");
		std::string error;
		ASSERT_NE(connection_.open("share", &error), nullptr) << error;
		// Confirms that the script really is the head of the chain; the tests prove nothing about
		// the route of a call otherwise.
		ASSERT_EQ(conn()->vfs_handles->fns, &script_fns);
		// Done after the share is opened, so that calls made while connecting do not count in
		// TearDown's check.
		cephfs_double::reset();
		next_case();
		mem_ = talloc_new(nullptr);
		talloc_tos(); // the bottom frame, made on first use, is no leak
		// Taken after the bottom frame exists, since TearDown expects exactly this depth again.
		depth_ = velto::talloc_stack_depth();
	}

	// The checks come before the connection is closed, so that closing it cannot add to the calls
	// being checked.
	void TearDown() override
	{
		EXPECT_TRUE(script.empty()) << script.size() << " scripted answers left";
		EXPECT_EQ(velto::talloc_stack_depth(), depth_) << "a scratch frame was left behind";
		EXPECT_TRUE(cephfs_double::calls().empty()) << "libcephfs was called directly";
		TALLOC_FREE(mem_);
		connection_.close();
	}

	// Starts a case: the script holds answers, nothing is seen yet and errno
	// is the sentinel.
	void next_case(const std::vector<Answer> &answers = {})
	{
		// Replaces whatever an earlier case left, so a test can run several cases in a row.
		script.assign(answers.begin(), answers.end());
		seen.clear();
		// Set last, so that the steps above cannot disturb it.
		errno = kErrnoSentinel;
	}

	connection_struct *conn() const { return connection_.conn(); }
	// The ceph module's handle: the one the host calls the ACL slots with.
	vfs_handle_struct *ceph_handle() const { return conn()->vfs_handles->next; }

	SMB_ACL_T get_file(const char *path, SMB_ACL_TYPE_T type, const char *stream = nullptr)
	{
		// Enters at the head of the chain as the host would. The resulting ACL is allocated on
		// mem_.
		return velto::vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(
		    conn(), make_fname(mem_, path, stream), type, mem_);
	}
	// name_mode goes into the stat record of the file's name, which lets a test tell that record
	// apart from what fstat answers.
	files_struct *fsp(const char *path, mode_t name_mode = 0)
	{
		files_struct *f = make_open_fsp(conn(), mem_, path, 9);
		f->fsp_name->st.st_ex_mode = name_mode;
		return f;
	}
	SMB_ACL_T acl_of(size_t n)
	{
		// Builds the ACL by parsing an attribute value, so it has the same entries as
		// acl_value(n).
		std::string v = acl_value(n);
		return posixacl_xattr_to_smb_acl(v.data(), v.size(), mem_);
	}
	SMB_ACL_T invalid_acl()
	{
		SMB_ACL_T acl = acl_of(1);
		// This tag has no counterpart in the attribute format, so converting the ACL fails with
		// EINVAL and logs "Unknown tag value 0".
		acl->acl[0].a_type = SMB_ACL_TAG_INVALID;
		return acl;
	}

	TALLOC_CTX *mem_ = nullptr;
	size_t depth_ = 0;
	Connection connection_;
};

TEST_F(AclChain, BadTypeIsRefusedBeforeAnyChainCall)
{
	velto::DebugCapture capture;
	next_case();
	EXPECT_EQ(get_file("/f", 2), nullptr);
	EXPECT_EQ(errno, EINVAL);

	next_case();
	// Both the type and the ACL are bad and both would give EINVAL. The empty log shows which
	// check comes first: converting the ACL would have written a message.
	EXPECT_EQ(posixacl_xattr_acl_set_fd(nullptr, fsp("/f"), -1, invalid_acl()), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(capture.text(), "") << "set_fd fails before it builds the value";

	next_case();
	// The ACL is valid here, so the refusal can only come from the type.
	EXPECT_EQ(posixacl_xattr_acl_set_file(ceph_handle(), make_fname(mem_, "/f"), 2, acl_of(3)),
		  -1);
	EXPECT_EQ(errno, EINVAL);
	// seen covers the last case alone. In the two before it the empty script does the same work,
	// as any call would be reported as unscripted.
	EXPECT_TRUE(seen.empty());
}

TEST_F(AclChain, SetFileBuildsTheValueBeforeLookingAtTheType)
{
	CaseScope scope({}, "0");
	EXPECT_EQ(posixacl_xattr_acl_set_file(ceph_handle(), make_fname(mem_, "/f"), 2,
					      invalid_acl()),
		  -1);
	EXPECT_EQ(errno, EINVAL);
	// Again both arguments are bad, but here the message appears: set_file converts the ACL first,
	// the reverse of set_fd's order.
	EXPECT_EQ(scope.capture().text(), "Unknown tag value 0\n");
	EXPECT_TRUE(seen.empty());
}

// A read of the access ACL of a regular file of mode 0640 (or a directory
// of mode 0755) with each way the attribute can be absent or unusable.
struct ReadCase {
	const char *name;
	SMB_ACL_TYPE_T type;
	std::vector<Answer> answers; // attribute reads, then the stat if any
	std::vector<std::string> slots;
	// A size of 0 stands for a size query, which must come with a null buffer.
	std::vector<size_t> sizes; // buffer sizes of the attribute reads
	int error;                 // 0: success with `count` entries
	int count;
};

// The first read offers 164 bytes, room for 20 entries. On ERANGE the size is queried and a read
// of exactly that size follows, once: a second ERANGE goes to the caller. ENODATA at any of these
// steps leads to the stat and an ACL made from the mode. The malformed value holds a 4-byte
// version and one stray byte, which is not a whole entry; its length is given explicitly because
// it contains zeros.
const std::vector<ReadCase> read_cases = {
    {"missing access ACL: from the mode",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ENODATA}, {0, 0, "", REG_0640}},
     {"getxattr", "stat"},
     {164},
     0,
     3},
    {"empty access ACL: like a missing one",
     SMB_ACL_TYPE_ACCESS,
     {{0}, {0, 0, "", REG_0640}},
     {"getxattr", "stat"},
     {164},
     0,
     3},
    {"missing default ACL of a directory: empty",
     SMB_ACL_TYPE_DEFAULT,
     {{-1, ENODATA}, {0, 0, "", DIR_0755}},
     {"getxattr", "stat"},
     {164},
     0,
     0},
    {"missing default ACL of a file: EACCES",
     SMB_ACL_TYPE_DEFAULT,
     {{-1, ENODATA}, {0, 0, "", REG_0640}},
     {"getxattr", "stat"},
     {164},
     EACCES,
     0},
    {"stored ACL of 20 entries: one read",
     SMB_ACL_TYPE_ACCESS,
     {{164, 0, acl_value(20)}},
     {"getxattr"},
     {164},
     0,
     20},
    {"24 entries: too small, sized, read again",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ERANGE}, {196}, {196, 0, acl_value(24)}},
     {"getxattr", "getxattr", "getxattr"},
     {164, 0, 196},
     0,
     24},
    {"grown again before the second read: no third read",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ERANGE}, {196}, {-1, ERANGE}},
     {"getxattr", "getxattr", "getxattr"},
     {164, 0, 196},
     ERANGE,
     0},
    {"sized as empty: the too-small error stands",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ERANGE}, {0}},
     {"getxattr", "getxattr"},
     {164, 0},
     ERANGE,
     0},
    {"removed before the size query: from the mode",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ERANGE}, {-1, ENODATA}, {0, 0, "", REG_0640}},
     {"getxattr", "getxattr", "stat"},
     {164, 0},
     0,
     3},
    {"removed before the second read: from the mode",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ERANGE}, {196}, {-1, ENODATA}, {0, 0, "", REG_0640}},
     {"getxattr", "getxattr", "getxattr", "stat"},
     {164, 0, 196},
     0,
     3},
    {"size query fails otherwise",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ERANGE}, {-1, EIO}},
     {"getxattr", "getxattr"},
     {164, 0},
     EIO,
     0},
    {"other read error: passed on, no stat",
     SMB_ACL_TYPE_ACCESS,
     {{-1, EACCES}},
     {"getxattr"},
     {164},
     EACCES,
     0},
    {"malformed value",
     SMB_ACL_TYPE_DEFAULT,
     {{5, 0, std::string("\x02\0\0\0\x01", 5)}},
     {"getxattr"},
     {164},
     EINVAL,
     0},
    {"stat of the fallback fails",
     SMB_ACL_TYPE_ACCESS,
     {{-1, ENODATA}, {-1, ENOENT}},
     {"getxattr", "stat"},
     {164},
     ENOENT,
     0},
};

TEST_F(AclChain, GetFileReadsOrFallsBackToTheMode)
{
	velto::DebugCapture quiet; // the malformed value writes its message here
	for (const auto &c : read_cases) {
		SCOPED_TRACE(c.name);
		next_case(c.answers);
		SMB_ACL_T acl = get_file("/dir/f", c.type);
		EXPECT_EQ(slots(), c.slots);
		const char *attr =
		    c.type == SMB_ACL_TYPE_ACCESS ? POSIXACL_XATTR_ACCESS : POSIXACL_XATTR_DEFAULT;
		// Attribute reads precede the stat, so index i matches in both lists. The second bound
		// keeps the loop inside seen when fewer calls arrived than expected, which the slots
		// comparison has already reported.
		for (size_t i = 0; i < c.sizes.size() && i < seen.size(); i++) {
			EXPECT_EQ(seen[i].name, attr);
			EXPECT_EQ(seen[i].size, c.sizes[i]) << "read " << i;
			EXPECT_EQ(seen[i].value, c.sizes[i] != 0) << "read " << i;
		}
		if (c.error != 0) {
			EXPECT_EQ(acl, nullptr);
			EXPECT_EQ(errno, c.error);
			continue;
		}
		ASSERT_NE(acl, nullptr);
		EXPECT_EQ(talloc_parent(acl), mem_);
		EXPECT_EQ(acl->count, c.count);
		// Three entries occur only in the cases answered from the mode. 0640 splits into 6 for the
		// owner, 4 for the group and 0 for others.
		if (c.count == 3) {
			EXPECT_EQ(acl->acl[0].a_type, SMB_ACL_USER_OBJ);
			EXPECT_EQ(acl->acl[0].a_perm, 6u);
			EXPECT_EQ(acl->acl[1].a_type, SMB_ACL_GROUP_OBJ);
			EXPECT_EQ(acl->acl[1].a_perm, 4u);
			EXPECT_EQ(acl->acl[2].a_type, SMB_ACL_OTHER);
			EXPECT_EQ(acl->acl[2].a_perm, 0u);
		}
		// Stored ACLs are checked at their last entry, which shows that the value was read to its
		// end: uid 1019 for 20 entries, 1023 for 24.
		if (c.count > 3) {
			EXPECT_EQ(acl->acl[c.count - 1].a_type, SMB_ACL_USER);
			EXPECT_EQ(acl->acl[c.count - 1].info.user.uid,
				  static_cast<uid_t>(1000 + c.count - 1));
		}
	}
}

TEST_F(AclChain, StreamNameIsReadAsGivenAndStattedWithoutTheStream)
{
	// The missing attribute forces the fallback, so that one case shows the name given to both
	// calls.
	next_case({{-1, ENODATA}, {0, 0, "", REG_0640}});
	SMB_ACL_T acl = get_file("/dir/f", SMB_ACL_TYPE_ACCESS, ":s:$DATA");
	ASSERT_NE(acl, nullptr);
	ASSERT_EQ(slots(), (std::vector<std::string>{"getxattr", "stat"}));
	EXPECT_EQ(seen[0].base, "/dir/f");
	EXPECT_EQ(seen[0].stream, std::optional<std::string>(":s:$DATA"));
	EXPECT_EQ(seen[1].base, "/dir/f");
	EXPECT_EQ(seen[1].stream, std::nullopt);
}

TEST_F(AclChain, GetFdReadsTheAccessAclAndFallsBackToTheDescriptorsMode)
{
	// The name's own record says directory 0777; fstat says file 0640.
	files_struct *f = fsp("/dir/f", S_IFDIR | 0777);
	// A fallback that used the name's record would give 7 for owner and group instead of 6 and 4.
	next_case({{-1, ENODATA}, {0, 0, "", REG_0640}});
	// The handle is not used: the chain is the file's connection's.
	SMB_ACL_T acl = posixacl_xattr_acl_get_fd(nullptr, f, mem_);
	ASSERT_NE(acl, nullptr);
	ASSERT_EQ(slots(), (std::vector<std::string>{"fgetxattr", "fstat"}));
	EXPECT_EQ(seen[0].name, POSIXACL_XATTR_ACCESS);
	EXPECT_EQ(seen[0].size, 164u);
	EXPECT_EQ(seen[0].fsp, f);
	EXPECT_EQ(seen[1].fsp, f);
	ASSERT_EQ(acl->count, 3);
	EXPECT_EQ(acl->acl[0].a_perm, 6u);
	EXPECT_EQ(acl->acl[1].a_perm, 4u);

	// The descriptor variant follows the same three steps as the read by path: 164 bytes, a size
	// query, then 196 bytes.
	next_case({{-1, ERANGE}, {196}, {196, 0, acl_value(24)}});
	acl = velto::vfs_call<&vfs_fn_pointers::sys_acl_get_fd_fn>(conn(), f, mem_);
	ASSERT_NE(acl, nullptr);
	EXPECT_EQ(acl->count, 24);
	EXPECT_EQ(slots(), (std::vector<std::string>{"fgetxattr", "fgetxattr", "fgetxattr"}));

	// When the fallback's fstat fails too, its errno is the one reported, not ENODATA.
	next_case({{-1, ENODATA}, {-1, EBADF}});
	EXPECT_EQ(posixacl_xattr_acl_get_fd(nullptr, f, mem_), nullptr);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(AclChain, SetFdWritesTheCanonicalValueAndPassesTheResultOn)
{
	files_struct *f = fsp("/dir/f");
	SMB_ACL_T acl = acl_of(5);
	// 44 bytes are 4 for the header and 5 entries of 8. The expected value comes from the
	// converter called directly.
	std::string value(44, '\0');
	ASSERT_EQ(smb_acl_to_posixacl_xattr(acl, value.data(), value.size()), 44);

	next_case({{0}});
	// The default type is accepted on a descriptor and selects the default attribute.
	EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::sys_acl_set_fd_fn>(conn(), f,
								       SMB_ACL_TYPE_DEFAULT, acl),
		  0);
	ASSERT_EQ(slots(), std::vector<std::string>{"fsetxattr"});
	EXPECT_EQ(seen[0].name, POSIXACL_XATTR_DEFAULT);
	EXPECT_EQ(seen[0].size, 44u);
	EXPECT_EQ(seen[0].data, value);
	// Flags of 0 let the write create the attribute or replace an existing one.
	EXPECT_EQ(seen[0].flags, 0);
	EXPECT_EQ(seen[0].fsp, f);

	next_case({{-1, EPERM}});
	EXPECT_EQ(posixacl_xattr_acl_set_fd(nullptr, f, SMB_ACL_TYPE_ACCESS, acl), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_EQ(seen[0].name, POSIXACL_XATTR_ACCESS);

	// An ACL that cannot be written is refused before the chain is asked.
	SMB_ACL_T negative = acl_of(1);
	// A negative count must be refused with EINVAL, as an unknown tag is.
	negative->count = -1;
	for (SMB_ACL_T bad : {invalid_acl(), negative}) {
		next_case();
		EXPECT_EQ(posixacl_xattr_acl_set_fd(nullptr, f, SMB_ACL_TYPE_ACCESS, bad), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_TRUE(seen.empty());
	}
}

TEST_F(AclChain, SetFileWritesByName)
{
	SMB_ACL_T acl = acl_of(2);
	// The call is recorded even though it fails, so one case checks both the arguments and the
	// errno passed on.
	next_case({{-1, ENOSPC}});
	EXPECT_EQ(posixacl_xattr_acl_set_file(ceph_handle(), make_fname(mem_, "/dir/f", ":s"),
					      SMB_ACL_TYPE_ACCESS, acl),
		  -1);
	EXPECT_EQ(errno, ENOSPC);
	ASSERT_EQ(slots(), std::vector<std::string>{"setxattr"});
	EXPECT_EQ(seen[0].name, POSIXACL_XATTR_ACCESS);
	EXPECT_EQ(seen[0].size, 20u);
	EXPECT_EQ(seen[0].data, acl_value(2));
	EXPECT_EQ(seen[0].flags, 0);
	// The stream stays in the name that setxattr receives, as it does for getxattr.
	EXPECT_EQ(seen[0].stream, std::optional<std::string>(":s"));
}

TEST_F(AclChain, DeleteDefFileRemovesTheDefaultAttribute)
{
	// Removing an absent default ACL is passed on as -1 with ENODATA and not turned into success,
	// unlike a read, which falls back to the mode.
	for (Answer a : {Answer{0}, Answer{-1, ENODATA}}) {
		next_case({a});
		EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::sys_acl_delete_def_file_fn>(
			      conn(), make_fname(mem_, "/dir")),
			  a.ret);
		EXPECT_EQ(errno, a.ret < 0 ? a.error : kErrnoSentinel)
		    << "success leaves errno alone";
		ASSERT_EQ(slots(), std::vector<std::string>{"removexattr"});
		EXPECT_EQ(seen[0].name, POSIXACL_XATTR_DEFAULT);
		EXPECT_EQ(seen[0].base, "/dir");
	}
}

} // namespace
