/*
 * Part of the CephFS back end: vfs_ceph.cpp holds the operation table and the
 * entry, vfs_ceph_internal.h what the module's files share.
 *
 * DFS links: create_dfs_pathat, read_dfs_pathat.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* DFS links                                                          */
/* ------------------------------------------------------------------ */

/*
 * DFS referrals are kept as symbolic links whose content is the host's
 * referral text, which begins "msdfs:".
 */
static const char msdfs_prefix[] = "msdfs:";
static constexpr size_t msdfs_prefix_len = sizeof(msdfs_prefix) - 1;

NTSTATUS cephwrap_create_dfs_pathat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
				    const struct smb_filename *smb_fname,
				    const struct referral *reflist, size_t referral_count)
{
	TALLOC_CTX *frame = nullptr;
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	int ret;
	char *msdfs_link = nullptr;

	/* Before the frame, so that a panic leaves no frame behind. */
	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);

	frame = talloc_stackframe();
	msdfs_link = msdfs_link_string(frame, reflist, referral_count);
	if (msdfs_link != nullptr) {
		status = NT_STATUS_OK;
		ret = ceph_symlink(handle_mount(handle), msdfs_link, smb_fname->base_name);
		if (ret != 0) {
			status = map_nt_error_from_unix(-ret);
		}
	}

	DBG_DEBUG("[CEPH] create_dfs_pathat(%s) = %s\n", smb_fname->base_name, nt_errstr(status));

	TALLOC_FREE(frame);
	return status;
}

/*
 * Tells whether a name is a DFS link.  A caller that wants the referrals
 * gets the whole link text parsed; one that only asks reads no more than
 * the prefix, into a buffer on the stack.
 */
NTSTATUS cephwrap_read_dfs_pathat(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				  struct files_struct *dirfsp, struct smb_filename *smb_fname,
				  struct referral **ppreflist, size_t *preferral_count)
{
	NTSTATUS status = NT_STATUS_NO_MEMORY;
	size_t bufsize;
	char *link_target = nullptr;
	int referral_len;
	bool ok;
	char link_target_buf[msdfs_prefix_len + 1];
	struct ceph_statx stx;
	int ret;
	const int dbglvl = DBG_LEVEL();

	SMB_ASSERT(dirfsp == dirfsp->conn->cwd_fsp);

	if (is_named_stream(smb_fname)) {
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	}

	ret = ceph_statx(handle_mount(handle), smb_fname->base_name, &stx, WANTED_STATX_MASK,
			 AT_SYMLINK_NOFOLLOW);
	if (ret < 0) {
		return map_nt_error_from_unix(-ret);
	}

	if (ppreflist == nullptr && preferral_count == nullptr) {
		bufsize = sizeof(link_target_buf);
		link_target = link_target_buf;
	} else {
		/* The whole text, however long: a referral list cut short
		 * would send clients to servers that do not exist.  The
		 * link's size is its text's length; one byte more shows a
		 * text that grew since the stat. */
		bufsize = (S_ISLNK(stx.stx_mode) ? stx.stx_size : 0) + 2;
		link_target = talloc_array(mem_ctx, char, bufsize);
		if (link_target == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
	}

	referral_len = ceph_readlink(handle_mount(handle), smb_fname->base_name, link_target,
				     static_cast<int64_t>(bufsize - 1));
	if (referral_len < 0) {
		if (referral_len == -EINVAL) {
			DBG_INFO("%s is not a link.\n", smb_fname->base_name);
			status = NT_STATUS_OBJECT_TYPE_MISMATCH;
		} else {
			status = map_nt_error_from_unix(-referral_len);
			DBG_ERR("Error reading msdfs link %s: %s\n", smb_fname->base_name,
				strerror(-referral_len));
		}
		goto out;
	}
	if (link_target != link_target_buf && static_cast<size_t>(referral_len) > bufsize - 2) {
		DBG_ERR("msdfs link %s changed while it was read\n", smb_fname->base_name);
		status = map_nt_error_from_unix(EAGAIN);
		goto out;
	}
	link_target[referral_len] = '\0';

	DBG_INFO_AT(dbglvl, "%s -> %s\n", smb_fname->base_name, link_target);

	if (strncasecmp(link_target, msdfs_prefix, msdfs_prefix_len) != 0) {
		status = NT_STATUS_OBJECT_TYPE_MISMATCH;
		goto out;
	}

	if (ppreflist == nullptr && preferral_count == nullptr) {
		/* Only the prefix was asked for. */
		init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
		return NT_STATUS_OK;
	}

	ok = parse_msdfs_symlink(mem_ctx, lp_msdfs_shuffle_referrals(handle_snum(handle)),
				 link_target, ppreflist, preferral_count);
	if (ok) {
		init_stat_ex_from_ceph_statx(&smb_fname->st, &stx, dbglvl);
		status = NT_STATUS_OK;
	} else {
		status = NT_STATUS_NO_MEMORY;
	}

out:
	if (link_target != link_target_buf) {
		TALLOC_FREE(link_target);
	}
	return status;
}
