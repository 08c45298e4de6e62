/*
 * CephFS back end.
 *
 * Serves every file-system operation of a share from CephFS through
 * libcephfs.  All connections of one host process share one CephFS mount:
 * the first connect creates, configures and mounts the client, later ones
 * count up and reuse it, and the last disconnect unmounts it.
 *
 * Every operation takes the mount from its module handle's data field and
 * follows the same shape: a trace line, one libcephfs call, the result
 * rule.  The functions below stand in the order of the operation table.
 */

#define DBGC_CLASS DBGC_VFS

#include <cerrno>
#include <cstring>

#include <cephfs/libcephfs.h>

#include "posixacl_xattr.h"
#include "vfs.h"

/*
 * The result rule: libcephfs reports failure as a negative errno value.
 * errno is cleared, then a negative result becomes -1 with errno set to
 * its negation; anything else is returned unchanged.
 */
template <typename T>
static T cephwrap_map_result(T result)
{
	errno = 0;
	if (result < 0) {
		errno = static_cast<int>(-result);
		return static_cast<T>(-1);
	}
	return result;
}

/*
 * The failure-only form: a negative libcephfs result becomes -1 with errno
 * set to its negation; a success is returned as it is and errno keeps
 * whatever it held.
 */
template <typename R>
static R cephwrap_failure_result(int result)
{
	if (result < 0) {
		errno = -result;
		return static_cast<R>(-1);
	}
	return static_cast<R>(result);
}

static int handle_snum(const struct vfs_handle_struct *handle)
{
	return handle->conn != nullptr ? handle->conn->params->service : -1;
}

[[maybe_unused]] static struct ceph_mount_info *handle_mount(const struct vfs_handle_struct *handle)
{
	return static_cast<struct ceph_mount_info *>(handle->data);
}

/* The one libcephfs client of the process and the connections using it. */
static struct ceph_mount_info *cmount = nullptr;
static uint32_t cmount_cnt = 0;

/* Disk operations */

static int cephwrap_connect(struct vfs_handle_struct *handle, const char *service,
			    const char *user)
{
	(void)service;
	(void)user;
	int snum = handle_snum(handle);
	int ret;
	char buf[256];

	if (cmount != nullptr) {
		cmount_cnt++;
		handle->data = cmount;
		return 0;
	}

	const char *conf_file = lp_parm_const_string(snum, "ceph", "config_file", nullptr);
	const char *user_id = lp_parm_const_string(snum, "ceph", "user_id", nullptr);

	DBG_DEBUG("[CEPH] calling: ceph_create\n");
	ret = ceph_create(&cmount, user_id);
	if (ret != 0) {
		/* A failed create may have left the pointer written; it is
		 * not a client, and a later connect must start afresh. */
		cmount = nullptr;
		goto err_out;
	}

	DBG_DEBUG("[CEPH] calling: ceph_conf_read_file with %s\n",
		  conf_file == nullptr ? "default path" : conf_file);
	ret = ceph_conf_read_file(cmount, conf_file);
	if (ret != 0) {
		goto err_cm_release;
	}

	DBG_DEBUG("[CEPH] calling: ceph_conf_get\n");
	ret = ceph_conf_get(cmount, "log file", buf, sizeof(buf));
	if (ret < 0) {
		goto err_cm_release;
	}

	ret = ceph_conf_set(cmount, "client_acl_type", "posix_acl");
	if (ret < 0) {
		goto err_cm_release;
	}
	ret = ceph_conf_set(cmount, "fuse_default_permissions", "false");
	if (ret < 0) {
		goto err_cm_release;
	}

	DBG_DEBUG("[CEPH] calling: ceph_mount\n");
	ret = ceph_mount(cmount, nullptr);
	if (ret < 0) {
		goto err_cm_release;
	}

	cmount_cnt++;
	handle->data = cmount;
	/* The host's asynchronous DOS-attribute reads would bypass this
	 * module's synchronous libcephfs calls. */
	lp_do_parameter(handle_snum(handle), "veltod async dosmode", "false");
	return 0;

err_cm_release:
	ceph_release(cmount);
	cmount = nullptr;
err_out:
	DBG_DEBUG("[CEPH] Error return: %s\n", strerror(-ret));
	return cephwrap_map_result(ret);
}

static void cephwrap_disconnect(struct vfs_handle_struct *handle)
{
	(void)handle;
	int ret;

	if (cmount == nullptr) {
		DBG_ERR("[CEPH] Error, ceph not mounted\n");
		return;
	}

	if (--cmount_cnt != 0) {
		DBG_DEBUG("[CEPH] Not shuting down CEPH because still more connections\n");
		return;
	}

	ret = ceph_unmount(cmount);
	if (ret < 0) {
		DBG_ERR("[CEPH] failed to unmount: %s\n", strerror(-ret));
	}

	ret = ceph_release(cmount);
	if (ret < 0) {
		DBG_ERR("[CEPH] failed to release: %s\n", strerror(-ret));
	}

	cmount = nullptr;
}

/* Extended attribute operations */

static ssize_t cephwrap_getxattr(struct vfs_handle_struct *handle,
				 const struct smb_filename *smb_fname, const char *name,
				 void *value, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] getxattr(%p, %s, %s, %p, %llu)\n", handle, smb_fname->base_name, name,
		  value, static_cast<unsigned long long>(size));
	ret = ceph_getxattr(handle_mount(handle), smb_fname->base_name, name, value, size);
	DBG_DEBUG("[CEPH] getxattr(...) = %d\n", ret);
	return cephwrap_failure_result<ssize_t>(ret);
}

static ssize_t cephwrap_fgetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
				  const char *name, void *value, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] fgetxattr(%p, %p, %s, %p, %llu)\n", handle, fsp, name, value,
		  static_cast<unsigned long long>(size));
	ret = ceph_fgetxattr(handle_mount(handle), fsp_get_io_fd(fsp), name, value, size);
	DBG_DEBUG("[CEPH] fgetxattr(...) = %d\n", ret);
	return cephwrap_failure_result<ssize_t>(ret);
}

static ssize_t cephwrap_listxattr(struct vfs_handle_struct *handle,
				  const struct smb_filename *smb_fname, char *list, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] listxattr(%p, %s, %p, %llu)\n", handle, smb_fname->base_name, list,
		  static_cast<unsigned long long>(size));
	ret = ceph_listxattr(handle_mount(handle), smb_fname->base_name, list, size);
	DBG_DEBUG("[CEPH] listxattr(...) = %d\n", ret);
	return cephwrap_failure_result<ssize_t>(ret);
}

static ssize_t cephwrap_flistxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
				   char *list, size_t size)
{
	int ret;

	DBG_DEBUG("[CEPH] flistxattr(%p, %p, %p, %llu)\n", handle, fsp, list,
		  static_cast<unsigned long long>(size));
	ret = ceph_flistxattr(handle_mount(handle), fsp_get_io_fd(fsp), list, size);
	DBG_DEBUG("[CEPH] flistxattr(...) = %d\n", ret);
	return cephwrap_failure_result<ssize_t>(ret);
}

static int cephwrap_removexattr(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname, const char *name)
{
	int ret;

	DBG_DEBUG("[CEPH] removexattr(%p, %s, %s)\n", handle, smb_fname->base_name, name);
	ret = ceph_removexattr(handle_mount(handle), smb_fname->base_name, name);
	DBG_DEBUG("[CEPH] removexattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

static int cephwrap_fremovexattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
				 const char *name)
{
	int ret;

	DBG_DEBUG("[CEPH] fremovexattr(%p, %p, %s)\n", handle, fsp, name);
	ret = ceph_fremovexattr(handle_mount(handle), fsp_get_io_fd(fsp), name);
	DBG_DEBUG("[CEPH] fremovexattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

static int cephwrap_setxattr(struct vfs_handle_struct *handle,
			     const struct smb_filename *smb_fname, const char *name,
			     const void *value, size_t size, int flags)
{
	int ret;

	DBG_DEBUG("[CEPH] setxattr(%p, %s, %s, %p, %llu, %d)\n", handle, smb_fname->base_name,
		  name, value, static_cast<unsigned long long>(size), flags);
	ret = ceph_setxattr(handle_mount(handle), smb_fname->base_name, name, value, size, flags);
	DBG_DEBUG("[CEPH] setxattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

static int cephwrap_fsetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			      const char *name, const void *value, size_t size, int flags)
{
	int ret;

	DBG_DEBUG("[CEPH] fsetxattr(%p, %p, %s, %p, %llu, %d)\n", handle, fsp, name, value,
		  static_cast<unsigned long long>(size), flags);
	ret = ceph_fsetxattr(handle_mount(handle), fsp_get_io_fd(fsp), name, value, size, flags);
	DBG_DEBUG("[CEPH] fsetxattr(...) = %d\n", ret);
	return cephwrap_map_result(ret);
}

static const struct vfs_fn_pointers ceph_fns = {
	/* Disk operations */
	.connect_fn = cephwrap_connect,
	.disconnect_fn = cephwrap_disconnect,

	/* POSIX ACL operations */
	.sys_acl_get_file_fn = posixacl_xattr_acl_get_file,
	.sys_acl_get_fd_fn = posixacl_xattr_acl_get_fd,
	.sys_acl_blob_get_file_fn = posix_sys_acl_blob_get_file,
	.sys_acl_blob_get_fd_fn = posix_sys_acl_blob_get_fd,
	.sys_acl_set_fd_fn = posixacl_xattr_acl_set_fd,
	.sys_acl_delete_def_file_fn = posixacl_xattr_acl_delete_def_file,

	/* Extended attribute operations */
	.getxattr_fn = cephwrap_getxattr,
	.getxattrat_send_fn = vfs_not_implemented_getxattrat_send,
	.getxattrat_recv_fn = vfs_not_implemented_getxattrat_recv,
	.fgetxattr_fn = cephwrap_fgetxattr,
	.listxattr_fn = cephwrap_listxattr,
	.flistxattr_fn = cephwrap_flistxattr,
	.removexattr_fn = cephwrap_removexattr,
	.fremovexattr_fn = cephwrap_fremovexattr,
	.setxattr_fn = cephwrap_setxattr,
	.fsetxattr_fn = cephwrap_fsetxattr,
};

NTSTATUS velto_init_module(TALLOC_CTX *ctx)
{
	(void)ctx;
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "ceph", &ceph_fns);
}
