/*
 * What the module's files share inside it: the result rules, the worker pool's
 * side that the mounts use, and the functions of each file that another file or
 * the operation table (vfs_ceph.cpp) uses, declared here from their
 * definitions.
 *
 * Nothing here is exported from the module: it is built with hidden visibility.
 */
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cephfs/libcephfs.h>

#include "cluster_locks.h"
#include "posixacl_xattr.h"
#include "vfs.h"

/*
 * Set when libcephfs answers ESHUTDOWN (also its "blocklisted" error): the
 * client was evicted or shut down and answers nothing any more.  The next
 * connect then checks the live mounts and sets aside those that are dead.
 */
extern std::atomic<bool> shutdown_seen;

/*
 * Every stat request asks libcephfs for the basic stats and the birth time.
 */
inline constexpr unsigned int WANTED_STATX_MASK = CEPH_STATX_BASIC_STATS | CEPH_STATX_BTIME;

/* The share number of handle's connection, or -1 without one. */
int handle_snum(const struct vfs_handle_struct *handle);

/* The result rule of the operations for an int result (vfs_ceph_rules.cpp). */
int ceph_result(int result);
/* A refusal (EACCES) of a full file system as ENOSPC; other results as
 * they are. */
int full_answer(struct ceph_mount_info *mount, int result);

/* The worker pool of a mount (vfs_ceph_aio.cpp). */
struct aio_pool;

/* Reads the share's "ceph:async io" options; 0 in *threads means inline.
 * 0, or -EINVAL after writing what is wrong. */
int aio_options(int snum, unsigned *threads);

/* A pool of the given number of workers, or nullptr with errno set. */
struct aio_pool *aio_pool_create(unsigned threads);

/* Joins the workers once they have made every queued call; nullptr is no
 * pool. */
void aio_pool_destroy(struct aio_pool *pool);

/* Makes pool the one of mount's requests; nullptr is no pool. */
void aio_pool_register(struct ceph_mount_info *mount, struct aio_pool *pool);

/* Takes the mount's pool off the list; nullptr when it has none. */
struct aio_pool *aio_pool_unregister(struct ceph_mount_info *mount);

/* The connect and disconnect slots (vfs_ceph_mounts.cpp). */
int cephwrap_connect(struct vfs_handle_struct *handle, const char *service, const char *user);
void cephwrap_disconnect(struct vfs_handle_struct *handle);

/* vfs_ceph_rules.cpp: Shared rules. */
bool names_a_stream(const struct smb_filename *smb_fname);
struct ceph_mount_info *handle_mount(const struct vfs_handle_struct *handle);
void init_stat_ex_from_ceph_statx(struct stat_ex *dst, const struct ceph_statx *stx, int dbglvl);
int write_at(struct ceph_mount_info *mount, int fd, const void *data, size_t n, off_t offset);

/* vfs_ceph_aio.cpp: Worker pool, Asynchronous requests. */
struct tevent_req *cephwrap_pread_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				       struct tevent_context *ev, struct files_struct *fsp,
				       void *data, size_t n, off_t offset);
ssize_t cephwrap_pread_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state);
struct tevent_req *cephwrap_pwrite_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					struct tevent_context *ev, struct files_struct *fsp,
					const void *data, size_t n, off_t offset);
ssize_t cephwrap_pwrite_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state);
struct tevent_req *cephwrap_fsync_send(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				       struct tevent_context *ev, struct files_struct *fsp);
int cephwrap_fsync_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state);
bool cephwrap_aio_force(struct vfs_handle_struct *handle, struct files_struct *fsp);

/* vfs_ceph_volume.cpp: Volume. */
uint64_t cephwrap_disk_free(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			    uint64_t *bsize, uint64_t *dfree, uint64_t *dsize);
int cephwrap_statvfs(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		     vfs_statvfs_struct *statbuf);
uint32_t cephwrap_fs_capabilities(struct vfs_handle_struct *,
				  enum timestamp_set_resolution *p_ts_res);
int cephwrap_get_quota(struct vfs_handle_struct *, const struct smb_filename *, enum SMB_QUOTA_TYPE,
		       unid_t, SMB_DISK_QUOTA *);
int cephwrap_set_quota(struct vfs_handle_struct *, enum SMB_QUOTA_TYPE, unid_t, SMB_DISK_QUOTA *);

/* vfs_ceph_dfs.cpp: DFS links. */
NTSTATUS cephwrap_create_dfs_pathat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
				    const struct smb_filename *smb_fname,
				    const struct referral *reflist, size_t referral_count);
NTSTATUS cephwrap_read_dfs_pathat(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				  struct files_struct *dirfsp, struct smb_filename *smb_fname,
				  struct referral **ppreflist, size_t *preferral_count);

/* vfs_ceph_dirs.cpp: Directory streams. */
DIR *cephwrap_fdopendir(struct vfs_handle_struct *handle, struct files_struct *fsp, const char *,
			uint32_t);
struct dirent *cephwrap_readdir(struct vfs_handle_struct *handle, struct files_struct *, DIR *dirp,
				SMB_STRUCT_STAT *sbuf);
void cephwrap_seekdir(struct vfs_handle_struct *handle, DIR *dirp, long offset);
long cephwrap_telldir(struct vfs_handle_struct *handle, DIR *dirp);
void cephwrap_rewinddir(struct vfs_handle_struct *handle, DIR *dirp);
int cephwrap_closedir(struct vfs_handle_struct *handle, DIR *dirp);

/* vfs_ceph_files.cpp: Open, close and positional I/O, Size and allocation. */
int cephwrap_openat(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
		    const struct smb_filename *smb_fname, struct files_struct *fsp, int flags,
		    mode_t mode);
int cephwrap_close(struct vfs_handle_struct *handle, struct files_struct *fsp);
bool fsp_is_directory(struct vfs_handle_struct *handle, const struct files_struct *fsp);
ssize_t cephwrap_pread(struct vfs_handle_struct *handle, struct files_struct *fsp, void *data,
		       size_t n, off_t offset);
ssize_t cephwrap_pwrite(struct vfs_handle_struct *handle, struct files_struct *fsp,
			const void *data, size_t n, off_t offset);
off_t cephwrap_lseek(struct vfs_handle_struct *handle, struct files_struct *fsp, off_t offset,
		     int whence);
int cephwrap_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t len);
int cephwrap_fallocate(struct vfs_handle_struct *handle, struct files_struct *fsp, uint32_t mode,
		       off_t offset, off_t len);

/* vfs_ceph_names.cpp: Names. */
int cephwrap_mkdirat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
		     const struct smb_filename *smb_fname, mode_t mode);
int cephwrap_renameat(struct vfs_handle_struct *handle, struct files_struct *srcfsp,
		      const struct smb_filename *smb_fname_src, struct files_struct *dstfsp,
		      const struct smb_filename *smb_fname_dst);
int cephwrap_unlinkat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
		      const struct smb_filename *smb_fname, int flags);
int cephwrap_symlinkat(struct vfs_handle_struct *handle, const struct smb_filename *link_target,
		       struct files_struct *dirfsp, const struct smb_filename *new_smb_fname);
int cephwrap_readlinkat(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
			const struct smb_filename *smb_fname, char *buf, size_t bufsiz);
int cephwrap_linkat(struct vfs_handle_struct *handle, struct files_struct *srcfsp,
		    const struct smb_filename *old_smb_fname, struct files_struct *dstfsp,
		    const struct smb_filename *new_smb_fname, int flags);
int cephwrap_mknodat(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
		     const struct smb_filename *smb_fname, mode_t mode, dev_t dev);

/* vfs_ceph_attrs.cpp: Stat and attributes, Extended attributes. */
int cephwrap_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
int cephwrap_fstat(struct vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf);
int cephwrap_lstat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
int cephwrap_chmod(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		   mode_t mode);
int cephwrap_fchmod(struct vfs_handle_struct *handle, files_struct *fsp, mode_t mode);
int cephwrap_fchown(struct vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid);
int cephwrap_lchown(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		    uid_t uid, gid_t gid);
int cephwrap_ntimes(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		    struct smb_file_time *ft);
ssize_t cephwrap_getxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  const char *name, void *value, size_t size);
ssize_t cephwrap_fgetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			   const char *name, void *value, size_t size);
ssize_t cephwrap_listxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			   char *list, size_t size);
ssize_t cephwrap_flistxattr(struct vfs_handle_struct *handle, struct files_struct *fsp, char *list,
			    size_t size);
int cephwrap_removexattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			 const char *name);
int cephwrap_fremovexattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			  const char *name);
int cephwrap_setxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
		      const char *name, const void *value, size_t size, int flags);
int cephwrap_fsetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp, const char *name,
		       const void *value, size_t size, int flags);

/* vfs_ceph_paths.cpp: Working directory and paths. */
int cephwrap_chdir(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname);
struct smb_filename *cephwrap_getwd(struct vfs_handle_struct *handle, TALLOC_CTX *ctx);
struct smb_filename *cephwrap_realpath(struct vfs_handle_struct *handle, TALLOC_CTX *ctx,
				       const struct smb_filename *smb_fname);
const char *cephwrap_connectpath(struct vfs_handle_struct *handle, const struct smb_filename *);

/* vfs_ceph_fixed.cpp: Fixed answers. */
ssize_t cephwrap_sendfile(struct vfs_handle_struct *, int, files_struct *, const DATA_BLOB *, off_t,
			  size_t);
ssize_t cephwrap_recvfile(struct vfs_handle_struct *, int, files_struct *, off_t, size_t);
bool cephwrap_lock(struct vfs_handle_struct *handle, files_struct *fsp, int op, off_t offset,
		   off_t count, int type);
int cephwrap_kernel_flock(struct vfs_handle_struct *handle, files_struct *fsp,
			  uint32_t share_access, uint32_t);
int cephwrap_fcntl(vfs_handle_struct *, files_struct *, int cmd, va_list cmd_arg);
int cephwrap_linux_setlease(struct vfs_handle_struct *, files_struct *, int);
bool cephwrap_getlock(struct vfs_handle_struct *handle, files_struct *fsp, off_t *poffset,
		      off_t *pcount, int *ptype, pid_t *ppid);
int cephwrap_chflags(struct vfs_handle_struct *, const struct smb_filename *, unsigned int);
int cephwrap_get_real_filename(struct vfs_handle_struct *, const struct smb_filename *,
			       const char *, TALLOC_CTX *, char **);

/* vfs_ceph_locks.cpp: Cluster locks. */
bool cluster_lock(struct vfs_handle_struct *handle, files_struct *fsp, int op, off_t offset,
		  off_t count, int type);
bool cluster_getlock(struct vfs_handle_struct *handle, files_struct *fsp, off_t *poffset,
		     off_t *pcount, int *ptype, pid_t *ppid);
int cluster_flock(struct vfs_handle_struct *handle, files_struct *fsp, uint32_t share_access);

/* Templates that more than one file uses (Shared rules). */

template <typename T>
void note_shutdown(T result)
{
	if (result == -ESHUTDOWN) {
		shutdown_seen = true;
	}
}

/*
 * The result rule: libcephfs reports failure as a negative errno value.
 * errno is cleared, then a negative result becomes -1 with errno set to
 * its negation; anything else is returned unchanged.
 */
template <typename T>
T cephwrap_map_result(T result)
{
	errno = 0;
	note_shutdown(result);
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
R failure_result(int result)
{
	note_shutdown(result);
	if (result < 0) {
		errno = -result;
		return static_cast<R>(-1);
	}
	return static_cast<R>(result);
}
