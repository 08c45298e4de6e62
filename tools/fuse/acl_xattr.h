// The kernel's form of a POSIX ACL, the attributes "system.posix_acl_access"
// and "system.posix_acl_default" (version 2, little-endian), to and from the
// host's ACL record.  The kernel hands the bridge ACLs in this form and wants
// them back in it; the module's ACL operations speak the host's form.
#pragma once

#include <cstddef>
#include <vector>

#include "vfs.h"

namespace velto::fuse {

// The attribute value of acl; false (errno EINVAL) for an entry of a type
// the attribute format has no tag for.
bool acl_to_xattr(const struct smb_acl_t &acl, std::vector<char> *value);

// Whether acl holds nothing beyond the owner, group and other entries that
// the mode bits already say.
bool acl_is_minimal(const struct smb_acl_t &acl);

// A new ACL on mem_ctx from an attribute value; nullptr with errno EINVAL for
// a value that is not a version-2 ACL, ENOMEM when out of memory.
SMB_ACL_T acl_from_xattr(TALLOC_CTX *mem_ctx, const char *value, std::size_t size);

} // namespace velto::fuse
