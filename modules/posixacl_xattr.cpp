/*
 * POSIX ACLs stored in extended attributes: the attribute format, its
 * conversion to and from the host's SMB_ACL_T, and the ACL operations.
 *
 * Attribute value layout (all little-endian, packed):
 *   0        u32 version (2)
 *   4 + 8i   u16 tag, u16 permissions, u32 id   for entry i
 * The id is meaningful for named user and named group entries only and is
 * written as all ones for the others.
 */

#define DBGC_CLASS DBGC_ALL

#include "posixacl_xattr.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <sys/stat.h>

namespace {

constexpr uint32_t ACL_EA_VERSION = 2;
constexpr size_t ACL_EA_HEADER_SIZE = 4;
constexpr size_t ACL_EA_ENTRY_SIZE = 8;

/* The id of entries that name no user or group. */
constexpr uint32_t XATTR_ID_NONE = 0xffffffffU;

/* Attribute tags.  Their own prefix keeps them clear of the ACL_ macros
 * of the system's ACL headers, which a file may include beside this one. */
constexpr uint16_t XATTR_TAG_USER_OBJ = 0x01;
constexpr uint16_t XATTR_TAG_USER = 0x02;
constexpr uint16_t XATTR_TAG_GROUP_OBJ = 0x04;
constexpr uint16_t XATTR_TAG_GROUP = 0x08;
constexpr uint16_t XATTR_TAG_MASK = 0x10;
constexpr uint16_t XATTR_TAG_OTHER = 0x20;

/* Attribute tag of each host tag, indexed by host tag minus 1. */
constexpr uint16_t smb_to_xattr_tags[] = {
    XATTR_TAG_USER,      /* SMB_ACL_USER */
    XATTR_TAG_USER_OBJ,  /* SMB_ACL_USER_OBJ */
    XATTR_TAG_GROUP,     /* SMB_ACL_GROUP */
    XATTR_TAG_GROUP_OBJ, /* SMB_ACL_GROUP_OBJ */
    XATTR_TAG_OTHER,     /* SMB_ACL_OTHER */
    XATTR_TAG_MASK,      /* SMB_ACL_MASK */
};

/* The host tag of an attribute tag; 0 for a tag that is none of them. */
int smb_tag_of(uint16_t xattr_tag)
{
	for (size_t i = 0; i < std::size(smb_to_xattr_tags); i++) {
		if (smb_to_xattr_tags[i] == xattr_tag) {
			return static_cast<int>(i) + 1;
		}
	}
	return 0;
}

/* Room for the header and 20 entries: the first read of every ACL. */
constexpr size_t ACL_FIRST_READ_SIZE = ACL_EA_HEADER_SIZE + 20 * ACL_EA_ENTRY_SIZE;

uint16_t get_le16(const char *p)
{
	const auto *u = reinterpret_cast<const unsigned char *>(p);
	return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

uint32_t get_le32(const char *p)
{
	const auto *u = reinterpret_cast<const unsigned char *>(p);
	return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
	       (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

void put_le16(char *p, uint16_t v)
{
	p[0] = static_cast<char>(v & 0xff);
	p[1] = static_cast<char>(v >> 8);
}

void put_le32(char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
	}
}

/* A new ACL on mem_ctx with room for count entries, or NULL with errno. */
SMB_ACL_T new_acl(TALLOC_CTX *mem_ctx, size_t count)
{
	SMB_ACL_T acl = sys_acl_init(mem_ctx);
	if (acl == nullptr) {
		return nullptr;
	}
	acl->acl = talloc_zero_array(acl, struct smb_acl_entry, count);
	if (acl->acl == nullptr) {
		errno = ENOMEM;
		TALLOC_FREE(acl);
		return nullptr;
	}
	acl->count = static_cast<int32_t>(count);
	return acl;
}

/* Frees ctx without losing the errno of the operation that went before. */
void free_keep_errno(TALLOC_CTX *ctx)
{
	int saved_errno = errno;
	talloc_free(ctx);
	errno = saved_errno;
}

const char *acl_attribute_name(SMB_ACL_TYPE_T type)
{
	switch (type) {
	case SMB_ACL_TYPE_ACCESS:
		return POSIXACL_XATTR_ACCESS;
	case SMB_ACL_TYPE_DEFAULT:
		return POSIXACL_XATTR_DEFAULT;
	default:
		return nullptr;
	}
}

/*
 * Reads an ACL attribute through read(buffer, size), a chain read by name
 * or by descriptor.  Most ACLs fit the local buffer and cost one read; a
 * larger one is sized and read once more into a buffer of exactly its
 * size, and that second read is final.
 *
 * Returns the ACL, or NULL with errno.  A file that has no ACL stored (the
 * attribute is missing or empty) gets from_mode(), the ACL made from its
 * mode.
 */
template <typename ReadFn, typename FromModeFn>
SMB_ACL_T read_acl_attribute(ReadFn read, TALLOC_CTX *mem_ctx, FromModeFn from_mode)
{
	char local[ACL_FIRST_READ_SIZE];
	char *buf = local;
	char *sized = nullptr;
	SMB_ACL_T result = nullptr;
	bool no_acl = false;

	ssize_t ret = read(local, sizeof(local));
	if (ret < 0 && errno == ERANGE) {
		ssize_t size = read(nullptr, 0);
		if (size > 0) {
			sized = talloc_array(talloc_tos(), char, static_cast<size_t>(size));
			if (sized == nullptr) {
				errno = ENOMEM;
				return nullptr;
			}
			buf = sized;
			ret = read(sized, static_cast<size_t>(size));
		} else {
			ret = -1;
		}
	}

	if (ret > 0) {
		result = posixacl_xattr_to_smb_acl(buf, static_cast<size_t>(ret), mem_ctx);
	} else if (ret == 0 || errno == ENODATA) {
		no_acl = true;
	}

	free_keep_errno(sized);
	return no_acl ? from_mode() : result;
}

/*
 * theacl as an attribute value in a new buffer of exactly its length on
 * mem_ctx.  Returns the length, or -1 with errno.
 */
ssize_t build_acl_attribute(SMB_ACL_T theacl, TALLOC_CTX *mem_ctx, char **pbuf)
{
	if (theacl->count < 0) {
		errno = EINVAL;
		return -1;
	}
	size_t size = ACL_EA_HEADER_SIZE + ACL_EA_ENTRY_SIZE * static_cast<size_t>(theacl->count);
	char *buf = talloc_array(mem_ctx, char, size);
	if (buf == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	int ret = smb_acl_to_posixacl_xattr(theacl, buf, size);
	if (ret < 0) {
		TALLOC_FREE(buf);
		errno = -ret;
		return -1;
	}
	*pbuf = buf;
	return ret;
}

} // namespace

SMB_ACL_T posixacl_xattr_to_smb_acl(const char *buf, size_t xattr_size, TALLOC_CTX *mem_ctx)
{
	if (xattr_size < ACL_EA_HEADER_SIZE) {
		errno = EINVAL;
		return nullptr;
	}

	uint32_t version = get_le32(buf);
	if (version != ACL_EA_VERSION) {
		DEBUG(0, "Unknown ACL EA version: %d\n", static_cast<int>(version));
		errno = EINVAL;
		return nullptr;
	}

	size_t body = xattr_size - ACL_EA_HEADER_SIZE;
	size_t count = body / ACL_EA_ENTRY_SIZE;
	if (body % ACL_EA_ENTRY_SIZE != 0 || count > INT32_MAX) {
		DEBUG(0, "Invalid ACL EA size: %d\n", static_cast<int>(body));
		errno = EINVAL;
		return nullptr;
	}

	SMB_ACL_T acl = new_acl(mem_ctx, count);
	if (acl == nullptr) {
		return nullptr;
	}

	for (size_t i = 0; i < count; i++) {
		const char *entry = buf + ACL_EA_HEADER_SIZE + i * ACL_EA_ENTRY_SIZE;
		uint16_t tag = get_le16(entry);
		uint16_t perm = get_le16(entry + 2);
		uint32_t id = get_le32(entry + 4);
		struct smb_acl_entry *e = &acl->acl[i];

		int type = smb_tag_of(tag);
		if (type == 0) {
			DEBUG(0, "unknown tag type %d\n", static_cast<int>(tag));
			TALLOC_FREE(acl);
			errno = EINVAL;
			return nullptr;
		}
		e->a_type = static_cast<smb_acl_tag_t>(type);
		if (type == SMB_ACL_USER) {
			e->info.user.uid = id;
		} else if (type == SMB_ACL_GROUP) {
			e->info.group.gid = id;
		}
		e->a_perm = perm & (SMB_ACL_READ | SMB_ACL_WRITE | SMB_ACL_EXECUTE);
	}

	return acl;
}

int posixacl_xattr_entry_compare(const void *left, const void *right)
{
	const auto *l = static_cast<const char *>(left);
	const auto *r = static_cast<const char *>(right);
	uint16_t ltag = get_le16(l);
	uint16_t rtag = get_le16(r);

	if (ltag != rtag) {
		return ltag < rtag ? -1 : 1;
	}
	uint32_t lid = get_le32(l + 4);
	uint32_t rid = get_le32(r + 4);
	if (lid != rid) {
		return lid < rid ? -1 : 1;
	}
	return 0;
}

int smb_acl_to_posixacl_xattr(SMB_ACL_T theacl, char *buf, size_t len)
{
	if (theacl->count < 0 || static_cast<size_t>(theacl->count) >
				     (INT_MAX - ACL_EA_HEADER_SIZE) / ACL_EA_ENTRY_SIZE) {
		return -EINVAL;
	}
	size_t count = static_cast<size_t>(theacl->count);
	size_t needed = ACL_EA_HEADER_SIZE + ACL_EA_ENTRY_SIZE * count;
	if (len < needed) {
		return -ERANGE;
	}

	put_le32(buf, ACL_EA_VERSION);

	for (size_t i = 0; i < count; i++) {
		const struct smb_acl_entry *e = &theacl->acl[i];
		char *entry = buf + ACL_EA_HEADER_SIZE + i * ACL_EA_ENTRY_SIZE;
		int type = static_cast<int>(e->a_type);
		uint32_t id;

		if (type < SMB_ACL_USER || type > SMB_ACL_MASK) {
			DEBUG(0, "Unknown tag value %d\n", type);
			return -EINVAL;
		}
		switch (type) {
		case SMB_ACL_USER:
			id = e->info.user.uid;
			break;
		case SMB_ACL_GROUP:
			id = e->info.group.gid;
			break;
		default:
			id = XATTR_ID_NONE;
			break;
		}
		put_le16(entry, smb_to_xattr_tags[type - 1]);
		put_le16(entry + 2,
			 static_cast<uint16_t>(e->a_perm &
					       (SMB_ACL_READ | SMB_ACL_WRITE | SMB_ACL_EXECUTE)));
		put_le32(entry + 4, id);
	}

	qsort(buf + ACL_EA_HEADER_SIZE, count, ACL_EA_ENTRY_SIZE, posixacl_xattr_entry_compare);

	return static_cast<int>(needed);
}

SMB_ACL_T mode_to_smb_acl(mode_t mode, TALLOC_CTX *mem_ctx)
{
	SMB_ACL_T acl = new_acl(mem_ctx, 3);
	if (acl == nullptr) {
		return nullptr;
	}
	acl->acl[0].a_type = SMB_ACL_USER_OBJ;
	acl->acl[0].a_perm = (mode >> 6) & 7;
	acl->acl[1].a_type = SMB_ACL_GROUP_OBJ;
	acl->acl[1].a_perm = (mode >> 3) & 7;
	acl->acl[2].a_type = SMB_ACL_OTHER;
	acl->acl[2].a_perm = mode & 7;
	return acl;
}

namespace {

/* The ACL of a name that has none stored: from the mode of the file itself,
 * not of a stream of it; a directory's default ACL is empty, and a file has
 * none. */
SMB_ACL_T acl_from_stat(vfs_handle_struct *head, const struct smb_filename *smb_fname,
			SMB_ACL_TYPE_T type, TALLOC_CTX *mem_ctx)
{
	TALLOC_CTX *frame = talloc_stackframe();
	struct smb_filename *base = cp_smb_filename_nostream(frame, smb_fname);
	if (base == nullptr) {
		TALLOC_FREE(frame);
		errno = ENOMEM;
		return nullptr;
	}
	if (smb_vfs_call_stat(head, base) != 0) {
		free_keep_errno(frame);
		return nullptr;
	}
	mode_t mode = base->st.st_ex_mode;
	TALLOC_FREE(frame);

	if (type == SMB_ACL_TYPE_ACCESS) {
		return mode_to_smb_acl(mode, mem_ctx);
	}
	if (S_ISDIR(mode)) {
		return sys_acl_init(mem_ctx);
	}
	errno = EACCES;
	return nullptr;
}

} // namespace

SMB_ACL_T posixacl_xattr_acl_get_file(vfs_handle_struct *handle,
				      const struct smb_filename *smb_fname, SMB_ACL_TYPE_T type,
				      TALLOC_CTX *mem_ctx)
{
	const char *name = acl_attribute_name(type);
	if (name == nullptr) {
		errno = EINVAL;
		return nullptr;
	}

	vfs_handle_struct *head = handle->conn->vfs_handles;
	return read_acl_attribute(
	    [&](void *buf, size_t size) {
		    return smb_vfs_call_getxattr(head, smb_fname, name, buf, size);
	    },
	    mem_ctx, [&] { return acl_from_stat(head, smb_fname, type, mem_ctx); });
}

SMB_ACL_T posixacl_xattr_acl_get_fd(vfs_handle_struct *, files_struct *fsp, TALLOC_CTX *mem_ctx)
{
	vfs_handle_struct *head = fsp->conn->vfs_handles;
	return read_acl_attribute(
	    [&](void *buf, size_t size) {
		    return smb_vfs_call_fgetxattr(head, fsp, POSIXACL_XATTR_ACCESS, buf, size);
	    },
	    mem_ctx,
	    [&]() -> SMB_ACL_T {
		    SMB_STRUCT_STAT sbuf;
		    if (smb_vfs_call_fstat(head, fsp, &sbuf) != 0) {
			    return nullptr;
		    }
		    return mode_to_smb_acl(sbuf.st_ex_mode, mem_ctx);
	    });
}

int posixacl_xattr_acl_set_fd(vfs_handle_struct *, files_struct *fsp, SMB_ACL_TYPE_T type,
			      SMB_ACL_T theacl)
{
	const char *name = acl_attribute_name(type);
	if (name == nullptr) {
		errno = EINVAL;
		return -1;
	}

	TALLOC_CTX *frame = talloc_stackframe();
	char *buf = nullptr;
	ssize_t size = build_acl_attribute(theacl, frame, &buf);
	int ret = -1;
	if (size >= 0) {
		ret = smb_vfs_call_fsetxattr(fsp->conn->vfs_handles, fsp, name, buf,
					     static_cast<size_t>(size), 0);
	}
	free_keep_errno(frame);
	return ret;
}

int posixacl_xattr_acl_set_file(vfs_handle_struct *handle, const struct smb_filename *smb_fname,
				SMB_ACL_TYPE_T type, SMB_ACL_T theacl)
{
	TALLOC_CTX *frame = talloc_stackframe();
	char *buf = nullptr;
	int ret = -1;

	/* The value is built before the type is looked at, so a bad entry
	 * is reported even when the type is wrong too. */
	ssize_t size = build_acl_attribute(theacl, frame, &buf);
	if (size >= 0) {
		const char *name = acl_attribute_name(type);
		if (name == nullptr) {
			errno = EINVAL;
		} else {
			ret = smb_vfs_call_setxattr(handle->conn->vfs_handles, smb_fname, name, buf,
						    static_cast<size_t>(size), 0);
		}
	}
	free_keep_errno(frame);
	return ret;
}

int posixacl_xattr_acl_delete_def_file(vfs_handle_struct *handle,
				       const struct smb_filename *smb_fname)
{
	return smb_vfs_call_removexattr(handle->conn->vfs_handles, smb_fname,
					POSIXACL_XATTR_DEFAULT);
}
