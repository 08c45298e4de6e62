// The FUSE bridge's conversion between the kernel's ACL attribute format
// and the host's ACL record.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "acl_xattr.h"

namespace {

using velto::fuse::acl_from_xattr;
using velto::fuse::acl_is_minimal;
using velto::fuse::acl_to_xattr;

// A version-2 attribute value from (tag, perm, id) triples.
std::vector<char> xattr(std::initializer_list<std::array<uint32_t, 3>> entries,
			uint32_t version = 2)
{
	std::vector<char> v;
	auto put = [&](uint32_t x, int bytes) {
		for (int i = 0; i < bytes; i++) {
			// The low byte goes first, so the value is little-endian on any machine: 1234 in four
			// bytes becomes d2 04 00 00.
			v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
		}
	};
	put(version, 4);
	// An entry takes 8 bytes after the 4-byte version, so six entries make a value of 52 bytes.
	for (const auto &e : entries) {
		put(e[0], 2);
		put(e[1], 2);
		put(e[2], 4);
	}
	return v;
}

class FuseAclXattrTest : public ::testing::Test {
protected:
	// Freeing the context frees what was allocated below it, which is why no test frees an ACL
	// itself.
	void TearDown() override { talloc_free(mem_); }
	TALLOC_CTX *mem_ = talloc_new(nullptr);
};

TEST_F(FuseAclXattrTest, NamedEntriesRoundTripWithTheirIds)
{
	std::vector<char> in = xattr({{0x01, 6, 0xffffffff},
				      {0x02, 7, 1234},
				      {0x04, 4, 0xffffffff},
				      {0x08, 5, 2345},
				      {0x10, 7, 0xffffffff},
				      {0x20, 0, 0xffffffff}});
	SMB_ACL_T acl = acl_from_xattr(mem_, in.data(), in.size());
	ASSERT_NE(acl, nullptr);
	ASSERT_EQ(acl->count, 6);
	EXPECT_EQ(acl->acl[1].a_type, SMB_ACL_USER);
	EXPECT_EQ(acl->acl[1].info.user.uid, 1234u);
	EXPECT_EQ(acl->acl[3].a_type, SMB_ACL_GROUP);
	EXPECT_EQ(acl->acl[3].info.group.gid, 2345u);
	EXPECT_EQ(acl->acl[4].a_type, SMB_ACL_MASK);
	EXPECT_FALSE(acl_is_minimal(*acl));
	std::vector<char> out;
	ASSERT_TRUE(acl_to_xattr(*acl, &out));
	// Compared byte for byte, so this also pins the order of the entries and the 0xffffffff id of
	// those without a name.
	EXPECT_EQ(out, in);
}

TEST_F(FuseAclXattrTest, PermissionBitsBeyondRwxAreDropped)
{
	std::vector<char> in = xattr({{0x01, 0xffff, 0}});
	SMB_ACL_T acl = acl_from_xattr(mem_, in.data(), in.size());
	ASSERT_NE(acl, nullptr);
	EXPECT_EQ(acl->acl[0].a_perm, 7u);
}

TEST_F(FuseAclXattrTest, OwnerGroupAndOtherAloneAreMinimal)
{
	std::vector<char> in = xattr({{0x01, 6, 0}, {0x04, 4, 0}, {0x20, 4, 0}});
	SMB_ACL_T acl = acl_from_xattr(mem_, in.data(), in.size());
	ASSERT_NE(acl, nullptr);
	EXPECT_TRUE(acl_is_minimal(*acl));
}

TEST_F(FuseAclXattrTest, MalformedValuesAreRefusedWithEinval)
{
	struct Case {
		const char *what;
		std::vector<char> value;
	};
	std::vector<char> odd = xattr({{0x01, 6, 0}});
	// One entry makes 12 bytes; without the last one the header is whole and the entry has 7 of
	// its 8 bytes.
	odd.pop_back();
	const Case cases[] = {
	    {"shorter than the header", {2, 0, 0}},
	    {"a partial entry", odd},
	    {"version 1", xattr({{0x01, 6, 0}}, 1)},
	    {"an unknown tag", xattr({{0x40, 6, 0}})},
	};
	for (const Case &c : cases) {
		// Reset for each case, or the EINVAL of the case before would satisfy the check below.
		errno = 0;
		EXPECT_EQ(acl_from_xattr(mem_, c.value.data(), c.value.size()), nullptr) << c.what;
		EXPECT_EQ(errno, EINVAL) << c.what;
	}
}

TEST_F(FuseAclXattrTest, AHostEntryWithoutAnAttributeTagIsRefused)
{
	SMB_ACL_T acl = sys_acl_init(mem_);
	// The array is a child of the ACL, so it goes when TearDown frees the context.
	acl->acl = talloc_zero_array(acl, struct smb_acl_entry, 1);
	acl->count = 1;
	acl->acl[0].a_type = SMB_ACL_TAG_INVALID;
	std::vector<char> out;
	errno = 0;
	EXPECT_FALSE(acl_to_xattr(*acl, &out));
	EXPECT_EQ(errno, EINVAL);
}

} // namespace
