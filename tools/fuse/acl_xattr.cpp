/*
 * Translates ACLs between the host's record and a flat byte value: a 4-byte version, then 8 bytes
 * per entry for tag, permissions and id. Both directions search one tag table, so they accept the
 * same entry types and fail with EINVAL on others. Three entries take 4 + 3 * 8 = 28 bytes.
 */
#include "acl_xattr.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

namespace velto::fuse {

namespace {

constexpr std::uint32_t xattr_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;
constexpr std::uint32_t undefined_id = 0xffffffff;

// Attribute tag of each host tag; 0 marks a host tag without one.
struct TagPair {
	smb_acl_tag_t host;
	std::uint16_t xattr;
};
constexpr TagPair tags[] = {
    {SMB_ACL_USER_OBJ, 0x01}, {SMB_ACL_USER, 0x02}, {SMB_ACL_GROUP_OBJ, 0x04},
    {SMB_ACL_GROUP, 0x08},    {SMB_ACL_MASK, 0x10}, {SMB_ACL_OTHER, 0x20},
};

std::uint32_t get_le(const char *p, int bytes)
{
	std::uint32_t v = 0;
	// Goes from the highest byte down: bytes 02 01 give 0x01, then 0x0102. The cast stops bytes
	// from 0x80 up from sign-extending.
	for (int i = bytes - 1; i >= 0; i--) {
		v = (v << 8) | static_cast<unsigned char>(p[i]);
	}
	return v;
}

void put_le(std::vector<char> *out, std::uint32_t v, int bytes)
{
	for (int i = 0; i < bytes; i++) {
		out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
	}
}

} // namespace

bool acl_to_xattr(const struct smb_acl_t &acl, std::vector<char> *value)
{
	value->clear();
	put_le(value, xattr_version, 4);
	for (int32_t i = 0; i < acl.count; i++) {
		const smb_acl_entry &e = acl.acl[i];
		const TagPair *tag =
		    std::find_if(std::begin(tags), std::end(tags),
				 [&](const TagPair &t) { return t.host == e.a_type; });
		if (tag == std::end(tags)) {
			// value already holds the header and any earlier entries here, so it is not usable
			// after false.
			errno = EINVAL;
			return false;
		}
		std::uint32_t id = e.a_type == SMB_ACL_USER    ? e.info.user.uid
				   : e.a_type == SMB_ACL_GROUP ? e.info.group.gid
							       : undefined_id;
		put_le(value, tag->xattr, 2);
		put_le(value, e.a_perm & 7, 2);
		put_le(value, id, 4);
	}
	return true;
}

bool acl_is_minimal(const struct smb_acl_t &acl)
{
	// An empty ACL counts as minimal too; one with a mask does not.
	return std::all_of(acl.acl, acl.acl + acl.count, [](const smb_acl_entry &e) {
		return e.a_type == SMB_ACL_USER_OBJ || e.a_type == SMB_ACL_GROUP_OBJ ||
		       e.a_type == SMB_ACL_OTHER;
	});
}

SMB_ACL_T acl_from_xattr(TALLOC_CTX *mem_ctx, const char *value, std::size_t size)
{
	// The size test comes first, so get_le has its 4 bytes. Size 12 holds one entry; size 10 is
	// refused.
	if (size < header_size || (size - header_size) % entry_size != 0 ||
	    get_le(value, 4) != xattr_version) {
		errno = EINVAL;
		return nullptr;
	}
	SMB_ACL_T acl = sys_acl_init(mem_ctx);
	if (acl == nullptr) {
		return nullptr;
	}
	std::size_t n = (size - header_size) / entry_size;
	// Allocated as a child of acl, so freeing acl frees the entries too. A bare header gives n =
	// 0, where a null array is no error.
	acl->acl = talloc_zero_array(acl, struct smb_acl_entry, n);
	if (acl->acl == nullptr && n != 0) {
		talloc_free(acl);
		errno = ENOMEM;
		return nullptr;
	}
	acl->count = static_cast<int32_t>(n);
	for (std::size_t i = 0; i < n; i++) {
		const char *p = value + header_size + i * entry_size;
		std::uint32_t tag = get_le(p, 2);
		const TagPair *pair =
		    std::find_if(std::begin(tags), std::end(tags),
				 [&](const TagPair &t) { return t.xattr == tag; });
		if (pair == std::end(tags)) {
			talloc_free(acl);
			// Set after the free, so the free cannot overwrite it.
			errno = EINVAL;
			return nullptr;
		}
		smb_acl_entry &e = acl->acl[i];
		e.a_type = pair->host;
		e.a_perm = get_le(p + 2, 2) & 7;
		// For other types the id in the value is ignored.
		if (e.a_type == SMB_ACL_USER) {
			e.info.user.uid = get_le(p + 4, 4);
		} else if (e.a_type == SMB_ACL_GROUP) {
			e.info.group.gid = get_le(p + 4, 4);
		}
	}
	return acl;
}

} // namespace velto::fuse
