// Fuzz target for the POSIX ACL attribute format.
//
// Every input is read as an attribute value.  A value the reader refuses
// must be refused with EINVAL for one of the reasons the format gives; a
// value it accepts must hold as many entries as its length says, each with
// a known tag and only the rwx bits.  An accepted ACL is then written back:
// the value written has the accepted entries, normalised (rwx bits only,
// all-ones id for entries without one) and in canonical order, one byte
// less of room is refused with -ERANGE, and reading and writing the result
// once more gives the same bytes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "posixacl_xattr.h"
#include "test_hooks.h"

namespace {

#define CHECK(cond)                                                                                \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
			abort();                                                                   \
		}                                                                                  \
	} while (0)

using Entry = std::tuple<uint16_t, uint32_t, uint16_t>; // tag, id, perm: canonical order

uint16_t le16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The canonical order of written entries: by tag, then by id, both
// unsigned.  Kept here rather than taken from the module, so that a wrong
// order in the module cannot pass as right.
using SortKey = std::pair<uint16_t, uint32_t>;

SortKey sort_key(const uint8_t *entry)
{
	return {le16(entry), le32(entry + 4)};
}

bool known_tag(uint16_t tag)
{
	return tag == 0x01 || tag == 0x02 || tag == 0x04 || tag == 0x08 || tag == 0x10 ||
	       tag == 0x20;
}

// The entries of a value the reader accepted, normalised as a writer must
// write them.
std::vector<Entry> normalised(const uint8_t *data, size_t size)
{
	std::vector<Entry> out;
	for (size_t off = 4; off + 8 <= size; off += 8) {
		uint16_t tag = le16(data + off);
		bool named = tag == 0x02 || tag == 0x08;
		out.emplace_back(tag, named ? le32(data + off + 4) : 0xffffffffU,
				 static_cast<uint16_t>(le16(data + off + 2) & 7));
	}
	return out;
}

std::vector<Entry> sorted(std::vector<Entry> entries)
{
	std::sort(entries.begin(), entries.end());
	return entries;
}

void check_refusal(const uint8_t *data, size_t size)
{
	CHECK(errno == EINVAL);
	if (size < 4 || le32(data) != 2 || (size - 4) % 8 != 0) {
		return;
	}
	bool bad_tag = false;
	for (size_t off = 4; off < size; off += 8) {
		bad_tag = bad_tag || !known_tag(le16(data + off));
	}
	CHECK(bad_tag);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Collects the format's error messages instead of writing them.
	static velto::DebugCapture *quiet = new velto::DebugCapture;
	quiet->clear();

	TALLOC_CTX *mem = talloc_new(nullptr);
	errno = 0;
	SMB_ACL_T acl = posixacl_xattr_to_smb_acl(reinterpret_cast<const char *>(data), size, mem);
	if (acl == nullptr) {
		check_refusal(data, size);
		talloc_free(mem);
		return 0;
	}

	size_t count = (size - 4) / 8;
	CHECK(size >= 4 && (size - 4) % 8 == 0);
	CHECK(acl->count >= 0 && static_cast<size_t>(acl->count) == count);
	for (size_t i = 0; i < count; i++) {
		CHECK(acl->acl[i].a_type >= SMB_ACL_USER && acl->acl[i].a_type <= SMB_ACL_MASK);
		CHECK(acl->acl[i].a_perm <= 7);
	}

	std::vector<uint8_t> out(size);
	char *buf = reinterpret_cast<char *>(out.data());
	CHECK(smb_acl_to_posixacl_xattr(acl, buf, size - 1) == -ERANGE);
	CHECK(smb_acl_to_posixacl_xattr(acl, buf, size) == static_cast<int>(size));

	std::vector<Entry> expected = sorted(normalised(data, size));
	CHECK(le32(out.data()) == 2);
	CHECK(sorted(normalised(out.data(), size)) == expected);
	bool unique_keys = true;
	for (size_t off = 12; off < size; off += 8) {
		SortKey previous = sort_key(out.data() + off - 8);
		SortKey current = sort_key(out.data() + off);
		CHECK(previous <= current);
		unique_keys = unique_keys && previous < current;
	}

	SMB_ACL_T again = posixacl_xattr_to_smb_acl(buf, size, mem);
	CHECK(again != nullptr);
	std::vector<uint8_t> out2(size);
	CHECK(smb_acl_to_posixacl_xattr(again, reinterpret_cast<char *>(out2.data()), size) ==
	      static_cast<int>(size));
	// Entries that share tag and id may come out in either order.
	CHECK(unique_keys ? out2 == out : sorted(normalised(out2.data(), size)) == expected);

	talloc_free(mem);
	return 0;
}
