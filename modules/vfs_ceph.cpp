/*
 * CephFS back end.
 *
 * Serves every file-system operation of a share from CephFS through
 * libcephfs.  The connections of one host process share one CephFS mount
 * per identity (vfs_ceph_mounts.cpp: connect and disconnect, the shut-down
 * clients set aside).
 *
 * Every operation takes the mount from its module handle's data field and
 * follows the same shape: a trace line, one libcephfs call, the result
 * rule.  The operations are grouped by family, each under its banner:
 *
 *   Shared rules                  result rules, handle access, stat conversion,
 *                                 the empty write
 *                                 (vfs_ceph_rules.cpp)
 *   Worker pool                   the mount's threads for the asynchronous
 *                                 requests with "ceph:async io = threads"
 *                                 (vfs_ceph_aio.cpp)
 *   Volume                        disk_free, statvfs, fs_capabilities, quotas
 *                                 (vfs_ceph_volume.cpp)
 *   DFS links                     create_dfs_pathat, read_dfs_pathat
 *                                 (vfs_ceph_dfs.cpp)
 *   Directory streams             fdopendir, readdir, seekdir, telldir,
 *                                 rewind_dir, closedir
 *                                 (vfs_ceph_dirs.cpp)
 *   Open, close and positional I/O
 *                                 openat, close, pread, pwrite, lseek
 *                                 (vfs_ceph_files.cpp)
 *   Asynchronous requests         pread, pwrite and fsync send/recv, aio_force
 *                                 (vfs_ceph_aio.cpp)
 *   Names                         mkdirat, renameat, unlinkat, symlinkat,
 *                                 readlinkat, linkat, mknodat
 *                                 (vfs_ceph_names.cpp)
 *   Stat and attributes           stat, fstat, lstat, chmod, fchmod, fchown,
 *                                 lchown, ntimes
 *                                 (vfs_ceph_attrs.cpp)
 *   Size and allocation           ftruncate, fallocate
 *                                 (vfs_ceph_files.cpp)
 *   Working directory and paths   chdir, getwd, realpath, connectpath
 *                                 (vfs_ceph_paths.cpp)
 *   Fixed answers                 sendfile, recvfile, lock, kernel_flock, fcntl,
 *                                 linux_setlease, getlock, chflags,
 *                                 get_real_filename (lock, kernel_flock and
 *                                 getlock: without "ceph:cluster locks")
 *                                 (vfs_ceph_fixed.cpp)
 *   Cluster locks                 lock, getlock, kernel_flock held by CephFS
 *                                 (vfs_ceph_locks.cpp)
 *   Extended attributes           getxattr, fgetxattr, listxattr, flistxattr,
 *                                 removexattr, fremovexattr, setxattr,
 *                                 fsetxattr
 *                                 (vfs_ceph_attrs.cpp)
 *
 * Under each family, the file that holds it; what the files share is in
 * vfs_ceph_internal.h.
 *
 * The operation table, in slot order, and the module's entry are this file's.
 */

#define DBGC_CLASS DBGC_VFS

#include "vfs_ceph_internal.h"

/* ------------------------------------------------------------------ */
/* Operation table and entry                                          */
/* ------------------------------------------------------------------ */

static const struct vfs_fn_pointers ceph_fns = {
    /* Disk operations */
    .connect_fn = cephwrap_connect,
    .disconnect_fn = cephwrap_disconnect,
    .disk_free_fn = cephwrap_disk_free,
    .get_quota_fn = cephwrap_get_quota,
    .set_quota_fn = cephwrap_set_quota,
    .statvfs_fn = cephwrap_statvfs,
    .fs_capabilities_fn = cephwrap_fs_capabilities,
    .create_dfs_pathat_fn = cephwrap_create_dfs_pathat,
    .read_dfs_pathat_fn = cephwrap_read_dfs_pathat,
    .fdopendir_fn = cephwrap_fdopendir,
    .readdir_fn = cephwrap_readdir,
    .seekdir_fn = cephwrap_seekdir,
    .telldir_fn = cephwrap_telldir,
    .rewind_dir_fn = cephwrap_rewinddir,
    .mkdirat_fn = cephwrap_mkdirat,
    .closedir_fn = cephwrap_closedir,

    /* File operations */
    .openat_fn = cephwrap_openat,
    .close_fn = cephwrap_close,
    .pread_fn = cephwrap_pread,
    .pread_send_fn = cephwrap_pread_send,
    .pread_recv_fn = cephwrap_pread_recv,
    .pwrite_fn = cephwrap_pwrite,
    .pwrite_send_fn = cephwrap_pwrite_send,
    .pwrite_recv_fn = cephwrap_pwrite_recv,
    .lseek_fn = cephwrap_lseek,
    .sendfile_fn = cephwrap_sendfile,
    .recvfile_fn = cephwrap_recvfile,
    .renameat_fn = cephwrap_renameat,
    .fsync_send_fn = cephwrap_fsync_send,
    .fsync_recv_fn = cephwrap_fsync_recv,
    .stat_fn = cephwrap_stat,
    .fstat_fn = cephwrap_fstat,
    .lstat_fn = cephwrap_lstat,
    .unlinkat_fn = cephwrap_unlinkat,
    .chmod_fn = cephwrap_chmod,
    .fchmod_fn = cephwrap_fchmod,
    .fchown_fn = cephwrap_fchown,
    .lchown_fn = cephwrap_lchown,
    .chdir_fn = cephwrap_chdir,
    .getwd_fn = cephwrap_getwd,
    .ntimes_fn = cephwrap_ntimes,
    .ftruncate_fn = cephwrap_ftruncate,
    .fallocate_fn = cephwrap_fallocate,
    .lock_fn = cephwrap_lock,
    .kernel_flock_fn = cephwrap_kernel_flock,
    .fcntl_fn = cephwrap_fcntl,
    .linux_setlease_fn = cephwrap_linux_setlease,
    .getlock_fn = cephwrap_getlock,
    .symlinkat_fn = cephwrap_symlinkat,
    .readlinkat_fn = cephwrap_readlinkat,
    .linkat_fn = cephwrap_linkat,
    .mknodat_fn = cephwrap_mknodat,
    .realpath_fn = cephwrap_realpath,
    .chflags_fn = cephwrap_chflags,
    .get_real_filename_fn = cephwrap_get_real_filename,
    .connectpath_fn = cephwrap_connectpath,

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

    /* aio operations */
    .aio_force_fn = cephwrap_aio_force,
};

NTSTATUS velto_init_module(TALLOC_CTX *)
{
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "ceph", &ceph_fns);
}
