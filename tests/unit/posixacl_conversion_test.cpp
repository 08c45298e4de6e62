// The POSIX ACL attribute format: reading a value into the host's ACL,
// writing an ACL as a value in canonical order, and the ACL made from
// permission bits.  Pure conversions, no module chain and no libcephfs.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_entries.h"
#include "posixacl_xattr.h"
#include "test_hooks.h"
#include "velto_host.h"

namespace {

using velto::DebugCapture;
using velto::ScopedDebugLevels;
using velto::test::entries_of;
using velto::test::AclEntry;

using velto::test::xattr_value;
using velto::test::XattrEntry;

// Fills the id field of entries that name no user or group; written values carry it for tags 0x01,
// 0x04, 0x10 and 0x20.
constexpr uint32_t NO_ID = velto::test::XATTR_NO_ID;

class AclConversion : public ::testing::Test {
protected:
	// Each test allocates its ACLs under mem_, so one free in TearDown releases them even after an
	// ASSERT has left the test early.
	void SetUp() override { mem_ = talloc_new(nullptr); }
	void TearDown() override { TALLOC_FREE(mem_); }

	TALLOC_CTX *mem_ = nullptr;
	ScopedDebugLevels levels_{"0"};
	DebugCapture capture_;
};

struct ReadCase {
	const char *name;
	std::string value;
	int error; // 0: the value reads as `entries`
	std::vector<AclEntry> entries;
	const char *message; // the one level-0 message expected, or nullptr
};

// A value is a 4-byte header and 8 bytes per entry, so its size less 4 must be a multiple of 8: 13
// bytes leave 9 and are refused with that number. Values shorter than the header fail without a
// message. The 3-byte string passes its length because it holds NUL bytes. In the last case the id
// 77 on tag 0x04 is dropped, while 200 and 0x80000000 on the named tags are kept.
const std::vector<ReadCase> read_cases = {
    {"header only is an empty ACL", xattr_value(2, {}), 0, {}, nullptr},
    {"0 bytes", "", EINVAL, {}, nullptr},
    {"1 byte", std::string("\x02", 1), EINVAL, {}, nullptr},
    {"3 bytes", std::string("\x02\0\0", 3), EINVAL, {}, nullptr},
    {"13 bytes: 9 after the header",
     xattr_value(2, {{1, 7, NO_ID}}) + "x",
     EINVAL,
     {},
     "Invalid ACL EA size: 9\n"},
    {"version 1", xattr_value(1, {{1, 7, NO_ID}}), EINVAL, {}, "Unknown ACL EA version: 1\n"},
    {"tag 64 fails the whole read",
     xattr_value(2, {{1, 7, NO_ID}, {64, 4, NO_ID}}),
     EINVAL,
     {},
     "unknown tag type 64\n"},
    {"tag 0 is no tag", xattr_value(2, {{0, 7, NO_ID}}), EINVAL, {}, "unknown tag type 0\n"},
    {"all 16 permission bits read as 7, owner's id ignored",
     xattr_value(2, {{1, 0xffff, 1234}}),
     0,
     {{SMB_ACL_USER_OBJ, 7}},
     nullptr},
    {"every tag, kept in attribute order",
     xattr_value(2, {{0x20, 4, NO_ID},
		     {0x08, 5, 200},
		     {0x10, 6, NO_ID},
		     {0x02, 1, 0x80000000U},
		     {0x04, 2, 77},
		     {0x01, 3, NO_ID}}),
     0,
     {{SMB_ACL_OTHER, 4},
      {SMB_ACL_GROUP, 5, 200},
      {SMB_ACL_MASK, 6},
      {SMB_ACL_USER, 1, 0x80000000U},
      {SMB_ACL_GROUP_OBJ, 2},
      {SMB_ACL_USER_OBJ, 3}},
     nullptr},
};

TEST_F(AclConversion, ReadsAttributeValues)
{
	for (const auto &c : read_cases) {
		SCOPED_TRACE(c.name);
		capture_.clear();
		// Cleared so that an EINVAL left by the case before cannot satisfy the check below.
		errno = 0;
		// Taken afresh for each case, since the ACLs of successful cases stay under mem_. An equal
		// count after a failure shows that no half-built ACL stayed behind.
		size_t blocks = talloc_total_blocks(mem_);
		SMB_ACL_T acl = posixacl_xattr_to_smb_acl(c.value.data(), c.value.size(), mem_);
		if (c.error != 0) {
			EXPECT_EQ(acl, nullptr);
			EXPECT_EQ(errno, c.error);
			EXPECT_EQ(talloc_total_blocks(mem_), blocks) << "nothing is left behind";
		} else {
			ASSERT_NE(acl, nullptr);
			EXPECT_EQ(entries_of(acl), c.entries);
			EXPECT_EQ(talloc_parent(acl), mem_);
			// The entry array must hang off the ACL, so that freeing the ACL frees both.
			EXPECT_EQ(talloc_parent(acl->acl), acl);
			EXPECT_STREQ(talloc_get_name(acl->acl), "struct smb_acl_entry");
		}
		auto records = capture_.records();
		if (c.message == nullptr) {
			EXPECT_TRUE(records.empty()) << capture_.text();
		} else {
			ASSERT_EQ(records.size(), 1u) << capture_.text();
			EXPECT_EQ(records[0].level, 0);
			EXPECT_EQ(records[0].cls, DBGC_ALL);
			EXPECT_EQ(records[0].function, "posixacl_xattr_to_smb_acl");
			EXPECT_EQ(records[0].text, c.message) << "written without a prefix";
		}
	}
}

struct WriteCase {
	const char *name;
	std::vector<AclEntry> entries;
	int result;                      // the length, or a negative errno value
	std::vector<XattrEntry> written; // the entries of the value, for a success
	const char *message;
	std::optional<size_t> len = std::nullopt; // the buffer given; default: exact
};

// Entries sort by tag, then by id for named users and groups. Six entries make 4 + 6 * 8 = 52
// bytes. The ids 0x7fffffff and 0x80000005 catch a signed comparison, which would take the second
// as negative and put it first. Permissions keep their low three bits, so 0xfff becomes 7. Three
// entries need 28 bytes, so a 27-byte buffer gives -ERANGE.
const std::vector<WriteCase> write_cases = {
    {"canonical order of the 52-byte example",
     {{SMB_ACL_OTHER, 4},
      {SMB_ACL_USER, 7, 1000},
      {SMB_ACL_USER_OBJ, 7},
      {SMB_ACL_USER, 4, 5},
      {SMB_ACL_MASK, 7},
      {SMB_ACL_GROUP_OBJ, 5}},
     52,
     {{0x01, 7, NO_ID},
      {0x02, 4, 5},
      {0x02, 7, 1000},
      {0x04, 5, NO_ID},
      {0x10, 7, NO_ID},
      {0x20, 4, NO_ID}},
     nullptr},
    {"named ids 2^31 apart sort as unsigned",
     {{SMB_ACL_GROUP, 1, 0x80000005U},
      {SMB_ACL_USER, 2, 0x80000001U},
      {SMB_ACL_GROUP, 3, 5},
      {SMB_ACL_USER, 4, 1},
      {SMB_ACL_GROUP, 5, 0x7fffffffU}},
     44,
     {{0x02, 4, 1},
      {0x02, 2, 0x80000001U},
      {0x08, 3, 5},
      {0x08, 5, 0x7fffffffU},
      {0x08, 1, 0x80000005U}},
     nullptr},
    {"permissions beyond rwx are dropped",
     {{SMB_ACL_OTHER, 0xfff}},
     12,
     {{0x20, 7, NO_ID}},
     nullptr},
    {"empty ACL is the header alone", {}, 4, {}, nullptr},
    {"invalid tag",
     {{SMB_ACL_USER_OBJ, 7}, {SMB_ACL_TAG_INVALID, 7}},
     -EINVAL,
     {},
     "Unknown tag value 0\n"},
    {"tag beyond the mask",
     {{static_cast<smb_acl_tag_t>(7), 7}},
     -EINVAL,
     {},
     "Unknown tag value 7\n"},
    {"buffer one byte short",
     {{SMB_ACL_USER_OBJ, 7}, {SMB_ACL_OTHER, 0}, {SMB_ACL_MASK, 1}},
     -ERANGE,
     {},
     nullptr,
     27},
    {"no room for the header", {}, -ERANGE, {}, nullptr, 3},
};

TEST_F(AclConversion, WritesCanonicalAttributeValues)
{
	for (const auto &c : write_cases) {
		SCOPED_TRACE(c.name);
		capture_.clear();
		SMB_ACL_T acl = velto::test::make_acl(mem_, c.entries);
		size_t len = c.len.value_or(4 + 8 * c.entries.size());
		std::string buf(len + 8, '\xa5'); // the tail shows any write past len
		// An arbitrary value that the call must leave alone: errors come back as a negative return
		// value, not through errno.
		errno = 4321;
		int ret = smb_acl_to_posixacl_xattr(acl, buf.data(), len);
		EXPECT_EQ(ret, c.result);
		EXPECT_EQ(errno, 4321) << "errno is not touched";
		if (c.result >= 0) {
			EXPECT_EQ(buf.substr(0, len), xattr_value(2, c.written));
		}
		// Too small a buffer must be noticed before the first byte is stored. For -EINVAL the
		// bytes within len are not checked; the eight beyond it are checked for every result.
		if (c.result == -ERANGE) {
			EXPECT_EQ(buf, std::string(len + 8, '\xa5')) << "nothing is written";
		}
		EXPECT_EQ(buf.substr(len), std::string(8, '\xa5'));
		if (c.message == nullptr) {
			EXPECT_TRUE(capture_.records().empty()) << capture_.text();
		} else {
			auto records = capture_.records();
			ASSERT_EQ(records.size(), 1u) << capture_.text();
			EXPECT_EQ(records[0].level, 0);
			EXPECT_EQ(records[0].cls, DBGC_ALL);
			EXPECT_EQ(records[0].function, "smb_acl_to_posixacl_xattr");
			EXPECT_EQ(records[0].text, c.message);
		}
	}
}

TEST_F(AclConversion, NegativeCountIsRefused)
{
	SMB_ACL_T acl = velto::test::make_acl(mem_, {});
	// Set by hand, as make_acl built an empty ACL. The 16-byte buffer has room for the header, so
	// the answer must come from the count and not from the size.
	acl->count = -1;
	char buf[16];
	EXPECT_EQ(smb_acl_to_posixacl_xattr(acl, buf, sizeof(buf)), -EINVAL);
}

TEST_F(AclConversion, WrittenValueReadsBackInCanonicalOrder)
{
	// Reading keeps the order of the attribute, so the sorted result below comes from the writer
	// alone.
	const auto &example = write_cases[0];
	SMB_ACL_T acl = velto::test::make_acl(mem_, example.entries);
	std::string buf(52, '\0');
	ASSERT_EQ(smb_acl_to_posixacl_xattr(acl, buf.data(), buf.size()), 52);
	SMB_ACL_T back = posixacl_xattr_to_smb_acl(buf.data(), buf.size(), mem_);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(entries_of(back), (std::vector<AclEntry>{{SMB_ACL_USER_OBJ, 7},
							   {SMB_ACL_USER, 4, 5},
							   {SMB_ACL_USER, 7, 1000},
							   {SMB_ACL_GROUP_OBJ, 5},
							   {SMB_ACL_MASK, 7},
							   {SMB_ACL_OTHER, 4}}));
}

// Each permission digit becomes one entry, 0754 giving 7, 5 and 4. The file type, sticky and
// set-group-ID bits must not leak into them: the third case has just 01 left, so owner and group
// get entries with 0 rather than no entry.
TEST_F(AclConversion, ModeGivesOwnerGroupAndOther)
{
	struct {
		mode_t mode;
		std::vector<AclEntry> entries;
	} cases[] = {
	    {0754, {{SMB_ACL_USER_OBJ, 7}, {SMB_ACL_GROUP_OBJ, 5}, {SMB_ACL_OTHER, 4}}},
	    {S_IFREG | 0640, {{SMB_ACL_USER_OBJ, 6}, {SMB_ACL_GROUP_OBJ, 4}, {SMB_ACL_OTHER, 0}}},
	    {S_IFDIR | S_ISVTX | S_ISGID | 01,
	     {{SMB_ACL_USER_OBJ, 0}, {SMB_ACL_GROUP_OBJ, 0}, {SMB_ACL_OTHER, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		SMB_ACL_T acl = mode_to_smb_acl(c.mode, mem_);
		ASSERT_NE(acl, nullptr);
		EXPECT_EQ(entries_of(acl), c.entries);
		EXPECT_EQ(talloc_parent(acl), mem_);
		// The allocated length, not the count field, so spare entries would show here.
		EXPECT_EQ(talloc_array_length(acl->acl), 3u);
	}
}

} // namespace
