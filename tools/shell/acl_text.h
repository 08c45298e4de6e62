// The text form of a POSIX ACL: comma-separated entries such as
// "u::rw-,u:1000:r--,g::r--,m::r--,o::---"; a named entry's id may be a
// local user or group name ("u:alice:r--").
#pragma once

#include <string>

#include "share.h"

namespace velto::shell {

// The entries of an ACL text, checked to form a valid ACL: one owning
// user, owning group and other entry each, a mask when there are named
// entries, no named user or group twice.  Throws std::invalid_argument
// naming the entry at fault.
AclEntries parse_acl(const std::string &text);

// acl with the entries of text added, or changed where acl has an entry
// of the same tag and id (setfacl -m), and the mask recomputed as the union
// of the group class's permissions.
AclEntries modify_acl(AclEntries acl, const std::string &text);
// acl without the entries named by text, "TAG:ID" each (setfacl -x), and
// the mask recomputed.
AclEntries remove_from_acl(AclEntries acl, const std::string &text);

// The text form of entries, in their order; "" for an empty ACL.  Named
// entries show the local name of their id, or the id when it has none or
// numeric is set.
std::string format_acl(const AclEntries &entries, bool numeric = false);

} // namespace velto::shell
