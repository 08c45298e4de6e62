/*
 * POSIX ACLs: a new empty ACL and the host's POSIX ACL blob slots.
 *
 * The POSIX ACL blob is this host's own simple form, in native byte order,
 * all words uint32_t:
 *     mode, uid, gid,
 *     n_access,  n_access  x { tag, id, perm },
 *     n_default, n_default x { tag, id, perm }
 * id is the uid or gid of a USER or GROUP entry and 0xffffffff otherwise;
 * n_default is 0 for anything but a directory.  The description is
 * "posix_acl".
 */
#include "host_internal.h"

#include <cstring>

namespace {

constexpr uint32_t no_id = 0xffffffff;

void put_acl(std::vector<uint32_t> &words, const struct smb_acl_t *acl)
{
	int32_t count = acl != nullptr ? acl->count : 0;
	words.push_back(static_cast<uint32_t>(count));
	for (int32_t i = 0; i < count; i++) {
		const struct smb_acl_entry &e = acl->acl[i];
		uint32_t id = e.a_type == SMB_ACL_USER    ? e.info.user.uid
			      : e.a_type == SMB_ACL_GROUP ? e.info.group.gid
							  : no_id;
		words.insert(words.end(), {static_cast<uint32_t>(e.a_type), id, e.a_perm});
	}
}

/* Fills the blob from the stat record and ACLs; frees frame, keeping errno. */
int finish_blob(TALLOC_CTX *frame, TALLOC_CTX *mem_ctx, const SMB_STRUCT_STAT *st,
		const struct smb_acl_t *access_acl, const struct smb_acl_t *default_acl,
		char **blob_description, DATA_BLOB *blob)
{
	int result = -1;
	int saved_errno = errno;
	if (access_acl != nullptr && (!S_ISDIR(st->st_ex_mode) || default_acl != nullptr)) {
		std::vector<uint32_t> words{st->st_ex_mode, st->st_ex_uid, st->st_ex_gid};
		put_acl(words, access_acl);
		put_acl(words, default_acl);
		std::size_t size = words.size() * sizeof(uint32_t);
		char *description = talloc_strdup(mem_ctx, "posix_acl");
		uint8_t *data = talloc_array(mem_ctx, uint8_t, size);
		if (description == nullptr || data == nullptr) {
			talloc_free(description);
			talloc_free(data);
			saved_errno = ENOMEM;
		} else {
			memcpy(data, words.data(), size);
			*blob_description = description;
			*blob = DATA_BLOB{data, size};
			result = 0;
		}
	}
	talloc_free(frame);
	errno = saved_errno;
	return result;
}

} // namespace

extern "C" {

SMB_ACL_T sys_acl_init(TALLOC_CTX *mem_ctx)
{
	SMB_ACL_T acl = talloc_zero(mem_ctx, struct smb_acl_t);
	if (acl == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	acl->count = 0;
	acl->next = -1;
	acl->acl = nullptr;
	return acl;
}

int posix_sys_acl_blob_get_file(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname, TALLOC_CTX *mem_ctx,
				char **blob_description, DATA_BLOB *blob)
{
	TALLOC_CTX *frame = talloc_stackframe();
	struct smb_filename *name = cp_smb_filename_nostream(frame, smb_fname);
	if (name == nullptr) {
		errno = ENOMEM;
		return finish_blob(frame, mem_ctx, nullptr, nullptr, nullptr, nullptr, nullptr);
	}
	if (smb_vfs_call_stat(handle, name) != 0) {
		return finish_blob(frame, mem_ctx, nullptr, nullptr, nullptr, nullptr, nullptr);
	}
	SMB_ACL_T access_acl =
	    velto::vfs_call_from<&vfs_fn_pointers::sys_acl_get_file_fn>(handle, smb_fname,
									SMB_ACL_TYPE_ACCESS, frame);
	SMB_ACL_T default_acl = nullptr;
	if (access_acl != nullptr && S_ISDIR(name->st.st_ex_mode)) {
		default_acl = velto::vfs_call_from<&vfs_fn_pointers::sys_acl_get_file_fn>(
		    handle, smb_fname, SMB_ACL_TYPE_DEFAULT, frame);
	}
	return finish_blob(frame, mem_ctx, &name->st, access_acl, default_acl, blob_description,
			   blob);
}

int posix_sys_acl_blob_get_fd(struct vfs_handle_struct *handle, struct files_struct *fsp,
			      TALLOC_CTX *mem_ctx, char **blob_description, DATA_BLOB *blob)
{
	TALLOC_CTX *frame = talloc_stackframe();
	SMB_STRUCT_STAT st;
	if (smb_vfs_call_fstat(handle, fsp, &st) != 0) {
		return finish_blob(frame, mem_ctx, nullptr, nullptr, nullptr, nullptr, nullptr);
	}
	SMB_ACL_T access_acl =
	    velto::vfs_call_from<&vfs_fn_pointers::sys_acl_get_fd_fn>(handle, fsp, frame);
	SMB_ACL_T default_acl = nullptr;
	if (access_acl != nullptr && S_ISDIR(st.st_ex_mode)) {
		default_acl = velto::vfs_call_from<&vfs_fn_pointers::sys_acl_get_file_fn>(
		    handle, fsp->fsp_name, SMB_ACL_TYPE_DEFAULT, frame);
	}
	return finish_blob(frame, mem_ctx, &st, access_acl, default_acl, blob_description, blob);
}

} // extern "C"
