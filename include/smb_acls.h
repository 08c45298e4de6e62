/*
 * The host's in-memory form of a POSIX ACL.
 */
#ifndef VELTO_SMB_ACLS_H
#define VELTO_SMB_ACLS_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which ACL of a file: the access ACL or a directory's default ACL. */
typedef int SMB_ACL_TYPE_T;
#define SMB_ACL_TYPE_ACCESS  0
#define SMB_ACL_TYPE_DEFAULT 1

enum smb_acl_tag_t {
	SMB_ACL_TAG_INVALID = 0,
	SMB_ACL_USER = 1,
	SMB_ACL_USER_OBJ = 2,
	SMB_ACL_GROUP = 3,
	SMB_ACL_GROUP_OBJ = 4,
	SMB_ACL_OTHER = 5,
	SMB_ACL_MASK = 6,
};

typedef uint32_t SMB_ACL_PERM_T;
#define SMB_ACL_READ    4
#define SMB_ACL_WRITE   2
#define SMB_ACL_EXECUTE 1

union smb_acl_entry_info {
	struct {
		uid_t uid;
	} user;
	struct {
		gid_t gid;
	} group;
};

struct smb_acl_entry {
	enum smb_acl_tag_t a_type;
	union smb_acl_entry_info info;
	SMB_ACL_PERM_T a_perm;
};

struct smb_acl_t {
	int32_t count;
	int32_t next;
	struct smb_acl_entry *acl;
};

typedef struct smb_acl_t *SMB_ACL_T;
typedef struct smb_acl_entry *SMB_ACL_ENTRY_T;

#ifdef __cplusplus
}
#endif

#endif
