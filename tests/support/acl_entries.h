// ACLs as lists of entries: the host's form, for building an ACL to hand
// to the module and for comparing the ACL it gives back, and the extended
// attribute's form, for building attribute values.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vfs.h"

namespace velto::test {

// One entry; the id counts for named users and groups only.
struct AclEntry {
	smb_acl_tag_t type;
	uint32_t perm;
	uint32_t id = 0;

	bool operator==(const AclEntry &o) const
	{
		bool named = type == SMB_ACL_USER || type == SMB_ACL_GROUP;
		return type == o.type && perm == o.perm && (!named || id == o.id);
	}
};
using AclEntries = std::vector<AclEntry>;

inline std::ostream &operator<<(std::ostream &out, const AclEntry &e)
{
	return out << "{type " << e.type << ", perm " << e.perm << ", id " << e.id << "}";
}

// The entries of acl in its order; none for a NULL ACL.
inline AclEntries entries_of(SMB_ACL_T acl)
{
	AclEntries out;
	for (int i = 0; acl != nullptr && i < acl->count; i++) {
		const smb_acl_entry &e = acl->acl[i];
		out.push_back({e.a_type, e.a_perm,
			       e.a_type == SMB_ACL_GROUP ? e.info.group.gid : e.info.user.uid});
	}
	return out;
}

// A new ACL on ctx holding entries, as a caller of the module builds one.
inline SMB_ACL_T make_acl(TALLOC_CTX *ctx, const AclEntries &entries)
{
	SMB_ACL_T acl = sys_acl_init(ctx);
	acl->acl = talloc_zero_array(acl, smb_acl_entry, entries.size());
	acl->count = static_cast<int32_t>(entries.size());
	for (size_t i = 0; i < entries.size(); i++) {
		acl->acl[i].a_type = entries[i].type;
		acl->acl[i].a_perm = entries[i].perm;
		if (entries[i].type == SMB_ACL_GROUP) {
			acl->acl[i].info.group.gid = entries[i].id;
		} else {
			acl->acl[i].info.user.uid = entries[i].id;
		}
	}
	return acl;
}

// One entry as the extended attribute holds it.
struct XattrEntry {
	uint16_t tag;
	uint16_t perm;
	uint32_t id;
};

// The id written for entries that carry none.
inline constexpr uint32_t XATTR_NO_ID = 0xffffffffU;

// An attribute value: the version, then the entries, all little-endian.
inline std::string xattr_value(uint32_t version, const std::vector<XattrEntry> &entries)
{
	auto le = [](std::string &out, uint32_t v, int bytes) {
		for (int i = 0; i < bytes; i++) {
			out += static_cast<char>((v >> (8 * i)) & 0xff);
		}
	};
	std::string out;
	le(out, version, 4);
	for (const auto &e : entries) {
		le(out, e.tag, 2);
		le(out, e.perm, 2);
		le(out, e.id, 4);
	}
	return out;
}

} // namespace velto::test
