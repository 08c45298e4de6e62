// The text form of a POSIX ACL: comma-separated entries such as
// "u::rw-,u:1000:r--,g::r--,m::r--,o::---".
#pragma once

#include <string>

#include "share.h"

namespace velto::shell {

// The entries of an ACL text, checked to form a valid ACL: one owning
// user, owning group and other entry each, a mask when there are named
// entries, no named user or group twice.  Throws std::invalid_argument
// naming the entry at fault.
AclEntries parse_acl(const std::string &text);

// The text form of entries, in their order; "" for an empty ACL.
std::string format_acl(const AclEntries &entries);

} // namespace velto::shell
