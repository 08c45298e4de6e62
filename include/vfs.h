/*
 * Host file-server interface for file-system back-end modules.
 *
 * A module is a shared object that exports velto_init_module(); the host
 * calls it after loading the object, and the module registers one
 * struct vfs_fn_pointers table under a back-end name.  The host then serves
 * every file-system operation of the shares using that back end through the
 * table.  This header declares the host's records, the table and the host
 * services a module may call.  It is plain C so that modules in C and C++
 * alike can use it.
 */
#ifndef VELTO_VFS_H
#define VELTO_VFS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <talloc.h>
/* tevent.h has no C++ guards of its own. */
#ifdef __cplusplus
extern "C" {
#endif
#include <tevent.h>
#ifdef __cplusplus
}
#endif

#include "smb_acls.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Share access of an open (kernel_flock_fn): what other opens may do. */
#define FILE_SHARE_READ   0x00000001
/* Share bits occupy separate positions, so one share_access word can carry several: read and write
   together are 3, and all three are 7. */
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

/* Version of the operation table layout below. */
#define SMB_VFS_INTERFACE_VERSION 44

/* ------------------------------------------------------------------ */
/* Status codes                                                        */
/* ------------------------------------------------------------------ */

typedef uint32_t NTSTATUS;

/* Equality with zero is the whole test, so informational and warning codes count as not OK too.
   NT_STATUS_BUFFER_OVERFLOW (0x80000005) fails it although its severity is only a warning; a
   caller that wants to accept such a code must compare for it separately. */
#define NT_STATUS_IS_OK(x) ((x) == NT_STATUS_OK)

/* The top two bits of a status give its severity: 0 success, 1 informational, 2 warning, 3 error.
   For example, 0xC0000022 >> 30 is 3, an error, while 0x40000000 >> 30 is 1. */
#define NT_STATUS_OK                     ((NTSTATUS)0x00000000)
#define NT_STATUS_UNSUCCESSFUL           ((NTSTATUS)0xC0000001)
#define NT_STATUS_NOT_IMPLEMENTED        ((NTSTATUS)0xC0000002)
#define NT_STATUS_INVALID_HANDLE         ((NTSTATUS)0xC0000008)
#define NT_STATUS_INVALID_PARAMETER      ((NTSTATUS)0xC000000D)
#define NT_STATUS_NO_SUCH_DEVICE         ((NTSTATUS)0xC000000E)
#define NT_STATUS_NO_SUCH_FILE           ((NTSTATUS)0xC000000F)
#define NT_STATUS_END_OF_FILE            ((NTSTATUS)0xC0000011)
#define NT_STATUS_NO_MEMORY              ((NTSTATUS)0xC0000017)
#define NT_STATUS_ACCESS_DENIED          ((NTSTATUS)0xC0000022)
#define NT_STATUS_BUFFER_TOO_SMALL       ((NTSTATUS)0xC0000023)
#define NT_STATUS_OBJECT_TYPE_MISMATCH   ((NTSTATUS)0xC0000024)
#define NT_STATUS_OBJECT_NAME_INVALID    ((NTSTATUS)0xC0000033)
#define NT_STATUS_OBJECT_NAME_NOT_FOUND  ((NTSTATUS)0xC0000034)
#define NT_STATUS_OBJECT_NAME_COLLISION  ((NTSTATUS)0xC0000035)
#define NT_STATUS_OBJECT_PATH_NOT_FOUND  ((NTSTATUS)0xC000003A)
#define NT_STATUS_SHARING_VIOLATION      ((NTSTATUS)0xC0000043)
#define NT_STATUS_EAS_NOT_SUPPORTED      ((NTSTATUS)0xC000004F)
#define NT_STATUS_NO_EAS_ON_FILE         ((NTSTATUS)0xC0000052)
#define NT_STATUS_DISK_FULL              ((NTSTATUS)0xC000007F)
#define NT_STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
#define NT_STATUS_MEDIA_WRITE_PROTECTED  ((NTSTATUS)0xC00000A2)
#define NT_STATUS_FILE_IS_A_DIRECTORY    ((NTSTATUS)0xC00000BA)
#define NT_STATUS_NOT_SUPPORTED          ((NTSTATUS)0xC00000BB)
#define NT_STATUS_BAD_NETWORK_NAME       ((NTSTATUS)0xC00000CC)
#define NT_STATUS_TOO_MANY_OPENED_FILES  ((NTSTATUS)0xC000011F)
/* From here on the values no longer ascend (0xC000011F is followed by 0xC0000101), so search the
   whole list for a value before adding a code. */
#define NT_STATUS_DIRECTORY_NOT_EMPTY    ((NTSTATUS)0xC0000101)
#define NT_STATUS_NOT_A_DIRECTORY        ((NTSTATUS)0xC0000103)
#define NT_STATUS_IO_TIMEOUT             ((NTSTATUS)0xC00000B5)
#define NT_STATUS_CONNECTION_REFUSED     ((NTSTATUS)0xC0000236)
#define NT_STATUS_OBJECT_NAME_EXISTS     ((NTSTATUS)0x40000000)
#define NT_STATUS_IO_DEVICE_ERROR        ((NTSTATUS)0xC0000185)
#define NT_STATUS_NAME_TOO_LONG          ((NTSTATUS)0xC0000106)
#define NT_STATUS_STOPPED_ON_SYMLINK     ((NTSTATUS)0x8000002D)
#define NT_STATUS_TOO_MANY_LINKS         ((NTSTATUS)0xC0000265)
#define NT_STATUS_NOT_SAME_DEVICE        ((NTSTATUS)0xC00000D4)
#define NT_STATUS_QUOTA_EXCEEDED         ((NTSTATUS)0xC0000044)
#define NT_STATUS_RETRY                  ((NTSTATUS)0xC000022D)
#define NT_STATUS_NOT_FOUND              ((NTSTATUS)0xC0000225)
#define NT_STATUS_BUFFER_OVERFLOW        ((NTSTATUS)0x80000005)
#define NT_STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define NT_STATUS_FILE_TOO_LARGE         ((NTSTATUS)0xC0000904)

/* ------------------------------------------------------------------ */
/* Host records                                                        */
/* ------------------------------------------------------------------ */

typedef uint64_t NTTIME;

/* Bytes with an explicit length: the data may contain zero bytes and need not end in one, so
   string functions must not be used on it. Copying the struct copies the pointer, not the bytes,
   and the record does not say who frees them. */
typedef struct datablob {
	uint8_t *data;
	size_t length;
} DATA_BLOB;

/* The host's stat record. */
struct stat_ex {
	dev_t st_ex_dev;
	ino_t st_ex_ino;
	/* Kept apart from st_ex_ino so that a back end can report an id other than the inode number;
	   ST_EX_IFLAG_DERIVED_FILE_ID tells whether it was made up from other data. */
	uint64_t st_ex_file_id;
	/* Holds the file type as well as the permission bits, as in POSIX stat, so mask with S_IFMT or
	   use S_ISDIR() and its relatives before comparing types. */
	mode_t st_ex_mode;
	nlink_t st_ex_nlink;
	uid_t st_ex_uid;
	gid_t st_ex_gid;
	dev_t st_ex_rdev;
	off_t st_ex_size;
	struct timespec st_ex_atime;
	struct timespec st_ex_mtime;
	struct timespec st_ex_ctime;
	/* POSIX struct stat has no creation time, so a back end that fills this from another time has
	   to set ST_EX_IFLAG_DERIVED_BTIME to keep the two cases apart. */
	struct timespec st_ex_btime;
	struct timespec st_ex_itime;
	blksize_t st_ex_blksize;
	/* A value copied from a Linux struct stat counts 512-byte units whatever st_ex_blksize says: 8
	   blocks are 4096 bytes even when the block size is 65536. */
	blkcnt_t st_ex_blocks;
	uint32_t st_ex_flags;
	/* Describes how other fields of this record were obtained, using the ST_EX_IFLAG_ bits, and is
	   separate from st_ex_flags. Clear it before refilling a reused record, or stale bits will
	   describe the new values. */
	uint32_t st_ex_iflags;
};
typedef struct stat_ex SMB_STRUCT_STAT;

/* Bits of st_ex_iflags: which times and ids the back end derived instead
 * of reading them from the file system. */
#define ST_EX_IFLAG_DERIVED_BTIME   UINT32_C(0x1)
#define ST_EX_IFLAG_DERIVED_ITIME   UINT32_C(0x2)
#define ST_EX_IFLAG_DERIVED_FILE_ID UINT32_C(0x4)

/* A path: base name, optional named stream, and its stat record. */
struct smb_filename {
	/* A const struct smb_filename protects this pointer but not the characters behind it, so the
	   compiler will not stop a slot from changing the caller's path text. */
	char *base_name;
	char *stream_name;
	uint32_t flags;
	/* An NTTIME is a single integer, so it cannot be compared directly with the struct timespec
	   values in st. */
	NTTIME twrp;
	/* Embedded by value, which is why stat_fn and lstat_fn take a non-const name and no separate
	   buffer: their result has its place here. A plain struct copy takes the stat data along but
	   shares the name strings. */
	struct stat_ex st;
	/* Together with files_struct.fsp_name this can form a cycle, so code that copies or frees one
	   record must not blindly follow the pointer to the other. */
	struct files_struct *fsp;
};

struct share_params {
	int service;
};

struct fsp_flags_bits {
	bool is_pathref;
	bool have_proc_fds;
	bool is_directory;
};

/* An open file (or a path reference, or the current directory). */
typedef struct files_struct {
	struct connection_struct *conn;
	/* The name record also carries the stat data, so an open file's cached attributes are reached
	   as fsp_name->st. */
	struct smb_filename *fsp_name;
	struct fsp_flags_bits fsp_flags;
	/* Host services fsp_get_io_fd() and fsp_get_pathref_fd() separate descriptors meant for data
	   from those that only refer to a path; choose the accessor that matches the use instead of
	   reading this field directly. */
	int fd;
	void *private_data;
} files_struct;

/* A connected share. */
typedef struct connection_struct {
	struct share_params *params;
	char *connectpath;
	struct files_struct *cwd_fsp;
	/* A link into the doubly linked list of module handles; each handle leads back here through
	   its conn member. */
	struct vfs_handle_struct *vfs_handles;
	void *host_private;
} connection_struct;

/* One module of a connection's module chain. */
typedef struct vfs_handle_struct {
	struct vfs_handle_struct *next;
	struct vfs_handle_struct *prev;
	const char *param;
	struct connection_struct *conn;
	/* The table is const and has no room for per-connection state; anything a module must remember
	   for one connection belongs in data. */
	const struct vfs_fn_pointers *fns;
	void *data;
	/* Receives the address of data rather than its value, so that the function can clear the
	   pointer after freeing what it refers to. */
	void (*free_data)(void **data);
} vfs_handle_struct;

/* Volume statistics as the host reports them to clients. */
typedef struct vfs_statvfs_struct {
	uint32_t OptimalTransferSize;
	/* Block counts below are 64-bit but the block size is 32-bit, so a wider system value is
	   narrowed on assignment. With 4096-byte blocks, a TotalBlocks of 262144 stands for 1073741824
	   bytes, or 1 GiB. */
	uint32_t BlockSize;
	uint64_t TotalBlocks;
	uint64_t BlocksAvail;
	/* Held apart from BlocksAvail because a file system can keep free blocks in reserve that an
	   ordinary user may not take. */
	uint64_t UserBlocksAvail;
	uint64_t TotalFileNodes;
	uint64_t FreeFileNodes;
	uint64_t FsIdentifier;
	/* Signed here, while fs_capabilities_fn returns its bits as uint32_t, so a value with the top
	   bit set changes sign when moved between them. */
	int FsCapabilities;
} vfs_statvfs_struct;

/* Values rise with precision, from whole seconds through milliseconds to the 100-nanosecond step
   of NT time or finer, so two resolutions can be compared as numbers. */
enum timestamp_set_resolution {
	TIMESTAMP_SET_SECONDS = 0,
	TIMESTAMP_SET_MSEC = 1,
	TIMESTAMP_SET_NT_OR_BETTER = 2,
};

/* File-system attribute bits reported by fs_capabilities. */
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES  0x00000002

/* Times to set; an omitted time is not to be changed. */
struct smb_file_time {
	/* Each of the four times is judged on its own. Fill those to be left alone with
	   make_omit_timespec() and test with is_omit_timespec() before use, so that the marker is
	   never stored as a real time. */
	struct timespec mtime;
	struct timespec atime;
	struct timespec ctime;
	struct timespec create_time;
};

/* Result details of an asynchronous operation. */
struct vfs_aio_state {
	/* Carries the error of the finished operation to the caller of the recv function. The errno of
	   the thread is not dependable for this, since other calls may have changed it by the time the
	   result is collected. */
	int error;
	uint64_t duration;
};

/* One DFS referral target. */
struct referral {
	/* Referral lists are passed as an array of these records plus a separate count; no end marker
	   is defined, so loops must be bounded by the count. */
	char *alternate_path;
	uint32_t proximity;
	uint32_t ttl;
};

enum SMB_QUOTA_TYPE {
	/* Zero is not a named value, so a zero-filled SMB_DISK_QUOTA holds no usable qtype until one
	   is assigned. */
	SMB_INVALID_QUOTA_TYPE = -1,
	SMB_USER_FS_QUOTA_TYPE = 1,
	SMB_USER_QUOTA_TYPE = 2,
	SMB_GROUP_FS_QUOTA_TYPE = 3,
	SMB_GROUP_QUOTA_TYPE = 4,
};

/* Both members share storage and nothing inside tells which is meant. The quota type passed beside
   it decides: uid for the user types, gid for the group types. */
typedef union unid_t {
	uid_t uid;
	gid_t gid;
} unid_t;

typedef struct _SMB_DISK_QUOTA {
	enum SMB_QUOTA_TYPE qtype;
	/* Unit of the block figures: with a bsize of 1024, a hardlimit of 1000 stands for 1024000
	   bytes. The inode figures, whose names start with i or end in inodes, are plain counts and
	   must not be scaled by it. */
	uint64_t bsize;
	uint64_t hardlimit;
	uint64_t softlimit;
	uint64_t curblocks;
	uint64_t ihardlimit;
	uint64_t isoftlimit;
	uint64_t curinodes;
	uint32_t qflags;
} SMB_DISK_QUOTA;

/* Records of operations this back end leaves to the host; opaque here. */
struct shadow_copy_data;
struct dfs_GetDFSReferral;
struct smb_request;
struct security_descriptor;
struct smb_create_blobs;
/* Defined in full because file_id_create_fn returns it by value, which needs a complete type. The
   incomplete types around it can only be handled through pointers. */
struct file_id {
	uint64_t devid;
	uint64_t inode;
	/* Two ids are the same only when all three members agree, so leaving this one out of a
	   comparison could treat different files as one. */
	uint64_t extid;
};
struct lock_struct;
struct vfs_fsctl_state;
struct readdir_attr_data;
struct smb_byte_range_lock;
struct blocking_lock_record;
struct stream_struct;
struct smbXsrv_open;

/* ------------------------------------------------------------------ */
/* The operation table                                                 */
/* ------------------------------------------------------------------ */

struct vfs_fn_pointers {
	/* Disk operations */
	int (*connect_fn)(struct vfs_handle_struct *handle, const char *service, const char *user);
	/* Inserting, removing or reordering a slot shifts those after it, and a module built against
	   the other layout would then be called through the wrong pointer. Change
	   SMB_VFS_INTERFACE_VERSION with the layout so that registration can refuse such a module. */
	void (*disconnect_fn)(struct vfs_handle_struct *handle);
	/* The return type is unsigned, so a test for a negative result can never be true; the three
	   pointers deliver the block size and the free and total figures. */
	uint64_t (*disk_free_fn)(struct vfs_handle_struct *handle,
				 const struct smb_filename *smb_fname, uint64_t *bsize,
				 uint64_t *dfree, uint64_t *dsize);
	int (*get_quota_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			    enum SMB_QUOTA_TYPE qtype, unid_t id, SMB_DISK_QUOTA *qt);
	/* Takes no path, unlike get_quota_fn, so the implementation must find the file system from the
	   handle, for example through conn->connectpath. */
	int (*set_quota_fn)(struct vfs_handle_struct *handle, enum SMB_QUOTA_TYPE qtype, unid_t id,
			    SMB_DISK_QUOTA *qt);
	int (*get_shadow_copy_data_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				       struct shadow_copy_data *shadow_copy_data, bool labels);
	int (*statvfs_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  vfs_statvfs_struct *statbuf);
	/* Answers in two parts: the FILE_ attribute bits as the return value and the finest time step
	   that can be stored through p_ts_res. */
	uint32_t (*fs_capabilities_fn)(struct vfs_handle_struct *handle,
				       enum timestamp_set_resolution *p_ts_res);
	NTSTATUS (*get_dfs_referrals_fn)(struct vfs_handle_struct *handle,
					 struct dfs_GetDFSReferral *r);
	/* A back end that stores referrals as symbolic links can turn the list into link text with
	   msdfs_link_string(); read_dfs_pathat_fn then reverses it with parse_msdfs_symlink(), so both
	   slots must agree on the stored form. */
	NTSTATUS (*create_dfs_pathat_fn)(struct vfs_handle_struct *handle,
					 struct files_struct *dirfsp,
					 const struct smb_filename *smb_fname,
					 const struct referral *reflist, size_t referral_count);
	NTSTATUS (*read_dfs_pathat_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				       struct files_struct *dirfsp, struct smb_filename *smb_fname,
				       struct referral **ppreflist, size_t *preferral_count);

	/* Directory operations */
	DIR *(*fdopendir_fn)(struct vfs_handle_struct *handle, files_struct *fsp, const char *mask,
			     uint32_t attributes);
	/* In POSIX, the returned entry belongs to the stream and may be overwritten by the next read
	   on it, so copy the name to keep it. A null result there means either the end or an error,
	   told apart by clearing errno beforehand. */
	struct dirent *(*readdir_fn)(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
				     DIR *dirp, SMB_STRUCT_STAT *sbuf);
	/* POSIX gives a meaning only to offsets obtained from telldir on the same stream; they are
	   opaque positions, not entry numbers, and must not be computed. */
	void (*seekdir_fn)(struct vfs_handle_struct *handle, DIR *dirp, long offset);
	long (*telldir_fn)(struct vfs_handle_struct *handle, DIR *dirp);
	void (*rewind_dir_fn)(struct vfs_handle_struct *handle, DIR *dirp);
	int (*mkdirat_fn)(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
			  const struct smb_filename *smb_fname, mode_t mode);
	/* POSIX closedir also closes the descriptor that was handed to fdopendir. Closing that
	   descriptor again could hit an unrelated file that has since been given the same number. */
	int (*closedir_fn)(struct vfs_handle_struct *handle, DIR *dir);

	/* File operations */
	int (*openat_fn)(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
			 const struct smb_filename *smb_fname, struct files_struct *fsp, int flags,
			 mode_t mode);
	NTSTATUS (*create_file_fn)(struct vfs_handle_struct *handle, struct smb_request *req,
				   struct files_struct *dirfsp, struct smb_filename *smb_fname,
				   uint32_t access_mask, uint32_t share_access,
				   uint32_t create_disposition, uint32_t create_options,
				   uint32_t file_attributes, uint32_t oplock_request,
				   uint64_t allocation_size, uint32_t private_flags,
				   struct security_descriptor *sd, files_struct **result,
				   int *pinfo, const struct smb_create_blobs *in_context_blobs,
				   struct smb_create_blobs *out_context_blobs);
	int (*close_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp);
	/* Reads at an explicit offset, so no seek is needed and the POSIX call leaves the file
	   position alone. Fewer than n bytes is a valid result and 0 means end of file. */
	ssize_t (*pread_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp, void *data,
			    size_t n, off_t offset);
	/* Returns before the read is done, so data must stay valid until the request completes; the
	   matching recv function then collects the byte count or the error. */
	struct tevent_req *(*pread_send_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					    struct tevent_context *ev, struct files_struct *fsp,
					    void *data, size_t n, off_t offset);
	ssize_t (*pread_recv_fn)(struct tevent_req *req, struct vfs_aio_state *state);
	ssize_t (*pwrite_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			     const void *data, size_t n, off_t offset);
	/* The source buffer must likewise stay allocated and unchanged until completion, or bytes
	   written later by the caller may reach the file. */
	struct tevent_req *(*pwrite_send_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					     struct tevent_context *ev, struct files_struct *fsp,
					     const void *data, size_t n, off_t offset);
	ssize_t (*pwrite_recv_fn)(struct tevent_req *req, struct vfs_aio_state *state);
	off_t (*lseek_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp, off_t offset,
			  int whence);
	/* The destination is a bare descriptor because it need not be a file of the share, while the
	   source is a host record; recvfile_fn mirrors this with fromfd and tofsp. */
	ssize_t (*sendfile_fn)(struct vfs_handle_struct *handle, int tofd, files_struct *fromfsp,
			       const DATA_BLOB *header, off_t offset, size_t count);
	ssize_t (*recvfile_fn)(struct vfs_handle_struct *handle, int fromfd, files_struct *tofsp,
			       off_t offset, size_t count);
	/* Source and destination each have their own directory record, as in POSIX renameat. That call
	   cannot move a file between file systems and fails with EXDEV. */
	int (*renameat_fn)(struct vfs_handle_struct *handle, struct files_struct *srcdir_fsp,
			   const struct smb_filename *smb_fname_src,
			   struct files_struct *dstdir_fsp,
			   const struct smb_filename *smb_fname_dst);
	/* The table has no synchronous counterpart, so a caller that must wait has to run the event
	   loop until this request finishes and then call fsync_recv_fn. */
	struct tevent_req *(*fsync_send_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					    struct tevent_context *ev, struct files_struct *fsp);
	int (*fsync_recv_fn)(struct tevent_req *req, struct vfs_aio_state *state);
	int (*stat_fn)(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
	int (*fstat_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			SMB_STRUCT_STAT *sbuf);
	/* Differs from stat_fn when the last path component is a symbolic link: this one describes the
	   link itself and stat_fn its target. */
	int (*lstat_fn)(struct vfs_handle_struct *handle, struct smb_filename *smb_filename);
	uint64_t (*get_alloc_size_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				      const SMB_STRUCT_STAT *sbuf);
	/* Directories are removed here as well, since the table has no rmdir slot; with POSIX unlinkat
	   the AT_REMOVEDIR flag selects that, and without it a directory is refused. */
	int (*unlinkat_fn)(struct vfs_handle_struct *handle, struct files_struct *srcdir_fsp,
			   const struct smb_filename *smb_fname, int flags);
	int (*chmod_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			mode_t mode);
	int (*fchmod_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp, mode_t mode);
	/* POSIX leaves an owner or group unchanged when its id is -1 cast to the id type, so such a
	   value must be passed through or handled, not stored as an id. */
	int (*fchown_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp, uid_t uid,
			 gid_t gid);
	int (*lchown_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			 uid_t uid, gid_t gid);
	/* A POSIX process has one working directory, so a change made for one connection affects
	   relative paths used for another; conn->cwd_fsp holds the record for the current one. */
	int (*chdir_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname);
	struct smb_filename *(*getwd_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx);
	int (*ntimes_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			 struct smb_file_time *ft);
	int (*ftruncate_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			    off_t offset);
	/* With Linux fallocate, mode 0 grows the file when offset plus len passes its end: offset 4096
	   and len 4096 make a 1000-byte file 8192 bytes long. FALLOC_FL_KEEP_SIZE reserves the space
	   without changing the size. */
	int (*fallocate_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			    uint32_t mode, off_t offset, off_t len);
	/* For POSIX record locks a count of 0 reaches to the end of the file, however far it grows.
	   They belong to the process, and closing any of its descriptors for the file drops them. */
	bool (*lock_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp, int op,
			off_t offset, off_t count, int type);
	int (*kernel_flock_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			       uint32_t share_access, uint32_t access_mask);
	/* The command decides the type of the argument, so read it with va_arg only after examining
	   cmd. A va_list cannot be read twice; use va_copy if the argument is also needed elsewhere. */
	int (*fcntl_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp, int cmd,
			va_list cmd_arg);
	int (*linux_setlease_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				 int leasetype);
	/* The pointers work in both directions, as with fcntl F_GETLK: they bring in the range and
	   type to test and take back the conflicting lock and its owner. */
	bool (*getlock_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			   off_t *poffset, off_t *pcount, int *ptype, pid_t *ppid);
	/* link_contents is text to store, not a path to open: POSIX resolves a relative target from
	   the directory holding the link, when the link is followed. */
	int (*symlinkat_fn)(struct vfs_handle_struct *handle,
			    const struct smb_filename *link_contents, struct files_struct *dirfsp,
			    const struct smb_filename *new_smb_fname);
	/* POSIX readlinkat returns a length and adds no terminating zero. A result equal to bufsiz may
	   have been cut short, so pass one byte less than the buffer holds if a zero is to be
	   appended. */
	int (*readlinkat_fn)(struct vfs_handle_struct *handle, const struct files_struct *dirfsp,
			     const struct smb_filename *smb_fname, char *buf, size_t bufsiz);
	int (*linkat_fn)(struct vfs_handle_struct *handle, struct files_struct *srcfsp,
			 const struct smb_filename *old_smb_fname, struct files_struct *dstfsp,
			 const struct smb_filename *new_smb_fname, int flags);
	int (*mknodat_fn)(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
			  const struct smb_filename *smb_fname, mode_t mode, dev_t dev);
	struct smb_filename *(*realpath_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *ctx,
					    const struct smb_filename *smb_fname);
	int (*chflags_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  unsigned int flags);
	/* Works from the stat record alone and has no error return, so sbuf must be filled before the
	   call. */
	struct file_id (*file_id_create_fn)(struct vfs_handle_struct *handle,
					    const SMB_STRUCT_STAT *sbuf);
	uint64_t (*fs_file_id_fn)(struct vfs_handle_struct *handle, const SMB_STRUCT_STAT *psbuf);
	/* Context and event loop come before the handle here, whereas offload_write_send_fn starts
	   with the handle. Check the order when filling either slot. */
	struct tevent_req *(*offload_read_send_fn)(TALLOC_CTX *mem_ctx, struct tevent_context *ev,
						   struct vfs_handle_struct *handle,
						   struct files_struct *fsp, uint32_t fsctl,
						   uint32_t ttl, off_t offset, size_t to_copy);
	/* Hands out the token that offload_write_send_fn later takes to name the source data; it is
	   allocated on mem_ctx, so that context must outlive the copy. */
	NTSTATUS (*offload_read_recv_fn)(struct tevent_req *req, struct vfs_handle_struct *handle,
					 TALLOC_CTX *mem_ctx, uint32_t *flags, uint64_t *xferlen,
					 DATA_BLOB *token_blob);
	struct tevent_req *(*offload_write_send_fn)(struct vfs_handle_struct *handle,
						    TALLOC_CTX *mem_ctx, struct tevent_context *ev,
						    uint32_t fsctl, DATA_BLOB *token,
						    off_t transfer_offset,
						    struct files_struct *dest_fsp, off_t dest_off,
						    off_t num);
	/* copied tells how much was transferred and can be less than the num requested, so the caller
	   should advance by it rather than by num. */
	NTSTATUS (*offload_write_recv_fn)(struct vfs_handle_struct *handle, struct tevent_req *req,
					  off_t *copied);
	NTSTATUS (*fget_compression_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
					struct files_struct *fsp, uint16_t *_compression_fmt);
	NTSTATUS (*set_compression_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				       struct files_struct *fsp, uint16_t compression_fmt);
	/* First step of the snapshot sequence: the base volume found here goes to snap_create_fn,
	   whose base_path and snap_path results are what snap_delete_fn takes to remove the snapshot. */
	NTSTATUS (*snap_check_path_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				       const char *service_path, char **base_volume);
	NTSTATUS (*snap_create_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				   const char *base_volume, time_t *tstamp, bool rw,
				   char **base_path, char **snap_path);
	NTSTATUS (*snap_delete_fn)(struct vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
				   char *base_path, char *snap_path);
	NTSTATUS (*streaminfo_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				  TALLOC_CTX *mem_ctx, unsigned int *num_streams,
				  struct stream_struct **streams);
	int (*get_real_filename_fn)(struct vfs_handle_struct *handle,
				    const struct smb_filename *path, const char *name,
				    TALLOC_CTX *mem_ctx, char **found_name);
	/* Returns a const string and takes no talloc context, so the caller has no ownership of the
	   result and must not free it. */
	const char *(*connectpath_fn)(struct vfs_handle_struct *handle,
				      const struct smb_filename *smb_fname);
	NTSTATUS (*brl_lock_windows_fn)(struct vfs_handle_struct *handle,
					struct smb_byte_range_lock *br_lck,
					struct lock_struct *plock);
	bool (*brl_unlock_windows_fn)(struct vfs_handle_struct *handle,
				      struct smb_byte_range_lock *br_lck,
				      const struct lock_struct *plock);
	bool (*strict_lock_check_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				     struct lock_struct *plock);
	NTSTATUS (*translate_name_fn)(struct vfs_handle_struct *handle, const char *name,
				      int direction, TALLOC_CTX *mem_ctx, char **mapped_name);
	/* max_out_len is the most the caller will accept and out_len the amount produced; the output
	   pointer is set by the callee, so it must respect the limit itself. */
	NTSTATUS (*fsctl_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			     TALLOC_CTX *ctx, uint32_t function, uint16_t req_flags,
			     const uint8_t *_in_data, uint32_t in_len, uint8_t **_out_data,
			     uint32_t max_out_len, uint32_t *out_len);
	NTSTATUS (*fget_dos_attributes_fn)(struct vfs_handle_struct *handle,
					   struct files_struct *fsp, uint32_t *dosmode);
	/* Setting works by name or by open file, while synchronous reading is offered for open files
	   only; by name there is the send and recv pair below. */
	NTSTATUS (*set_dos_attributes_fn)(struct vfs_handle_struct *handle,
					  const struct smb_filename *smb_fname, uint32_t dosmode);
	NTSTATUS (*fset_dos_attributes_fn)(struct vfs_handle_struct *handle,
					   struct files_struct *fsp, uint32_t dosmode);
	struct tevent_req *(*get_dos_attributes_send_fn)(TALLOC_CTX *mem_ctx,
							 struct tevent_context *ev,
							 struct vfs_handle_struct *handle,
							 files_struct *dir_fsp,
							 struct smb_filename *smb_fname);
	NTSTATUS (*get_dos_attributes_recv_fn)(struct tevent_req *req,
					       struct vfs_aio_state *aio_state, uint32_t *dosmode);

	/* NT ACL operations */
	NTSTATUS (*fget_nt_acl_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				   uint32_t security_info, TALLOC_CTX *mem_ctx,
				   struct security_descriptor **ppdesc);
	NTSTATUS (*get_nt_acl_at_fn)(struct vfs_handle_struct *handle, struct files_struct *dirfsp,
				     const struct smb_filename *smb_fname, uint32_t security_info,
				     TALLOC_CTX *mem_ctx, struct security_descriptor **ppdesc);
	/* security_info_sent says which parts of psd are meant, so parts that it does not select must
	   be left as they are on the file. */
	NTSTATUS (*fset_nt_acl_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				   uint32_t security_info_sent,
				   const struct security_descriptor *psd);
	NTSTATUS (*audit_file_fn)(struct vfs_handle_struct *handle, struct smb_filename *file,
				  struct security_descriptor *sd, uint32_t access_requested,
				  uint32_t access_denied);

	/* POSIX ACL operations */
	SMB_ACL_T(*sys_acl_get_file_fn)
	(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
	 SMB_ACL_TYPE_T type, TALLOC_CTX *mem_ctx);
	/* Has no type argument, so a default ACL has to be read by path through sys_acl_get_file_fn,
	   although sys_acl_set_fd_fn can set either type on an open file. */
	SMB_ACL_T(*sys_acl_get_fd_fn)
	(struct vfs_handle_struct *handle, struct files_struct *fsp, TALLOC_CTX *mem_ctx);
	int (*sys_acl_blob_get_file_fn)(struct vfs_handle_struct *handle,
					const struct smb_filename *smb_fname, TALLOC_CTX *mem_ctx,
					char **blob_description, DATA_BLOB *blob);
	int (*sys_acl_blob_get_fd_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				      TALLOC_CTX *mem_ctx, char **blob_description,
				      DATA_BLOB *blob);
	int (*sys_acl_set_fd_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				 SMB_ACL_TYPE_T type, SMB_ACL_T theacl);
	int (*sys_acl_delete_def_file_fn)(struct vfs_handle_struct *handle,
					  const struct smb_filename *smb_fname);

	/* Extended attribute operations */
	ssize_t (*getxattr_fn)(struct vfs_handle_struct *handle,
			       const struct smb_filename *smb_fname, const char *name, void *value,
			       size_t size);
	struct tevent_req *(*getxattrat_send_fn)(TALLOC_CTX *mem_ctx, struct tevent_context *ev,
						 struct vfs_handle_struct *handle,
						 files_struct *dir_fsp,
						 const struct smb_filename *smb_fname,
						 const char *xattr_name, size_t alloc_hint);
	/* Allocates the value on mem_ctx and returns its length, whereas getxattr_fn fills a buffer
	   that the caller has sized. */
	ssize_t (*getxattrat_recv_fn)(struct tevent_req *req, struct vfs_aio_state *aio_state,
				      TALLOC_CTX *mem_ctx, uint8_t **xattr_value);
	/* On Linux a size of 0 asks for the needed length without storing anything. The value may grow
	   before the second call, which then fails with ERANGE, so callers should be ready to ask
	   again. */
	ssize_t (*fgetxattr_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				const char *name, void *value, size_t size);
	/* The Linux form is a run of names, each ended by a zero byte: user.a and user.b take 14
	   bytes. Step by string length plus one and stop at the returned length, not at an empty name. */
	ssize_t (*listxattr_fn)(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname, char *list, size_t size);
	ssize_t (*flistxattr_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				 char *list, size_t size);
	int (*removexattr_fn)(struct vfs_handle_struct *handle,
			      const struct smb_filename *smb_fname, const char *name);
	int (*fremovexattr_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			       const char *name);
	/* Linux uses flags to demand that the name be new (XATTR_CREATE) or already present
	   (XATTR_REPLACE); 0 accepts both cases. */
	int (*setxattr_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			   const char *name, const void *value, size_t size, int flags);
	int (*fsetxattr_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
			    const char *name, const void *value, size_t size, int flags);

	/* aio operations */
	bool (*aio_force_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp);

	/* durable handle operations */
	NTSTATUS (*durable_cookie_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
				      TALLOC_CTX *mem_ctx, DATA_BLOB *cookie);
	/* old_cookie is passed by value, but its bytes are still the caller's. The new cookie goes on
	   mem_ctx and is the state that durable_reconnect_fn later needs. */
	NTSTATUS (*durable_disconnect_fn)(struct vfs_handle_struct *handle,
					  struct files_struct *fsp, const DATA_BLOB old_cookie,
					  TALLOC_CTX *mem_ctx, DATA_BLOB *new_cookie);
	/* No open file exists yet at this point, so fsp is an output here, unlike in the two slots
	   before it. */
	NTSTATUS (*durable_reconnect_fn)(struct vfs_handle_struct *handle,
					 struct smb_request *smb1req, struct smbXsrv_open *op,
					 const DATA_BLOB old_cookie, TALLOC_CTX *mem_ctx,
					 struct files_struct **fsp, DATA_BLOB *new_cookie);
	NTSTATUS (*readdir_attr_fn)(struct vfs_handle_struct *handle,
				    const struct smb_filename *fname, TALLOC_CTX *mem_ctx,
				    struct readdir_attr_data **attr_data);
};

/* ------------------------------------------------------------------ */
/* Host services                                                       */
/* ------------------------------------------------------------------ */

/* Each group below names the file of the host layer (host/) that
 * implements it; debug.h's services are in host/debug.cpp. */

/* The entry of every module, looked up by name after the host loads it. */
__attribute__((visibility("default"))) NTSTATUS velto_init_module(TALLOC_CTX *ctx);

/* Registration of a module's table (host/registry.cpp); refuses a wrong
 * version or a name that is registered already. */
NTSTATUS smb_register_vfs(int version, const char *name, const struct vfs_fn_pointers *fns);

/* Share options (host/config.cpp); snum is a share's number, -1 for none. */
const char *lp_parm_const_string(int snum, const char *type, const char *option, const char *def);
bool lp_do_parameter(int snum, const char *pszParmName, const char *pszParmValue);
bool lp_strict_allocate(int snum);
bool lp_msdfs_shuffle_referrals(int snum);

/* File records (host/files.cpp). */
int fsp_get_io_fd(const struct files_struct *fsp);
int fsp_get_pathref_fd(const struct files_struct *fsp);
/* Reports failure as an NTSTATUS, unlike stat_fn and fstat_fn, which return an int; do not test
   the result for a negative value. */
NTSTATUS vfs_stat_fsp(struct files_struct *fsp);

/* Name records (host/names.cpp), all allocated on talloc. */
struct smb_filename *synthetic_smb_fname(TALLOC_CTX *mem_ctx, const char *base_name,
					 const char *stream_name, const SMB_STRUCT_STAT *psbuf,
					 NTTIME twrp, uint32_t flags);
/* The copy has no stream name, which suits calls that must address the file itself when the
   caller's name denotes one of its streams. */
struct smb_filename *cp_smb_filename_nostream(TALLOC_CTX *mem_ctx, const struct smb_filename *in);
/* Serves slots that get a directory record and a relative name but must use a call that accepts
   only one path; the result lives on mem_ctx. */
struct smb_filename *full_path_from_dirfsp_atname(TALLOC_CTX *mem_ctx,
						  const struct files_struct *dirfsp,
						  const struct smb_filename *atname);
const char *smb_fname_str_dbg(const struct smb_filename *smb_fname);
bool is_named_stream(const struct smb_filename *smb_fname);

/* Module chain (host/chain.cpp): each call starts at handle and goes to
 * the first module that fills the slot; the answer is that slot's. */
ssize_t smb_vfs_call_getxattr(struct vfs_handle_struct *handle,
			      const struct smb_filename *smb_fname, const char *name, void *value,
			      size_t size);
/* A module that forwards from its own slot must pass handle->next. Passing its own handle would
   find the same slot again and recurse without end. */
ssize_t smb_vfs_call_fgetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			       const char *name, void *value, size_t size);
int smb_vfs_call_setxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  const char *name, const void *value, size_t size, int flags);
int smb_vfs_call_fsetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			   const char *name, const void *value, size_t size, int flags);
int smb_vfs_call_removexattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			     const char *name);
int smb_vfs_call_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
int smb_vfs_call_fstat(struct vfs_handle_struct *handle, struct files_struct *fsp,
		       SMB_STRUCT_STAT *psbuf);

/* DFS referral link text ("msdfs:...") (host/msdfs.cpp). */
char *msdfs_link_string(TALLOC_CTX *ctx, const struct referral *reflist, size_t referral_count);
/* The list and its count are valid only when this returns true. lp_msdfs_shuffle_referrals()
   supplies the share's setting for shuffle_referrals. */
bool parse_msdfs_symlink(TALLOC_CTX *ctx, bool shuffle_referrals, const char *target,
			 struct referral **ppreflist, size_t *prefcount);

/* Errors (host/errors.cpp). */
NTSTATUS map_nt_error_from_unix(int unix_error);
const char *nt_errstr(NTSTATUS nt_code);

/* POSIX ACLs (host/acl.cpp): a new empty ACL, and the host's ready-made
 * blob slot functions. */
SMB_ACL_T sys_acl_init(TALLOC_CTX *mem_ctx);
/* Has exactly the signature of sys_acl_blob_get_file_fn, so a table can name it directly without a
   wrapper. */
int posix_sys_acl_blob_get_file(struct vfs_handle_struct *handle,
				const struct smb_filename *smb_fname, TALLOC_CTX *mem_ctx,
				char **blob_description, DATA_BLOB *blob);
int posix_sys_acl_blob_get_fd(struct vfs_handle_struct *handle, struct files_struct *fsp,
			      TALLOC_CTX *mem_ctx, char **blob_description, DATA_BLOB *blob);

/* Asynchronous requests (host/requests.cpp): tevent's unix-error
 * retrieval for a failed request, and the ready-made getxattrat slot pair
 * for back ends that do not implement it. */
bool tevent_req_is_unix_error(struct tevent_req *req, int *perrno);
/* Use together with its recv function below: a request must be collected by the function that
   matches the one that created it. */
struct tevent_req *vfs_not_implemented_getxattrat_send(TALLOC_CTX *mem_ctx,
						       struct tevent_context *ev,
						       struct vfs_handle_struct *handle,
						       files_struct *dir_fsp,
						       const struct smb_filename *smb_fname,
						       const char *xattr_name, size_t alloc_hint);
ssize_t vfs_not_implemented_getxattrat_recv(struct tevent_req *req, struct vfs_aio_state *aio_state,
					    TALLOC_CTX *mem_ctx, uint8_t **xattr_value);

/* Scratch memory (host/talloc_stack.cpp): the top frame of this thread's
 * stack, and a new frame that is popped when freed. */
TALLOC_CTX *_talloc_tos(const char *location);
/* Free the frame on every path out of the function, early returns included. Until then it is the
   top frame, and memory that callees take from talloc_tos() gathers in it. */
TALLOC_CTX *_talloc_stackframe(const char *location);
/* Macros are needed so that __location__ expands to the caller's file and line; inside a function
   it would name that function's own place instead. */
#define talloc_tos()        _talloc_tos(__location__)
#define talloc_stackframe() _talloc_stackframe(__location__)

/* Ends the process; does not return (host/debug.cpp). */
void smb_panic(const char *why) __attribute__((noreturn));

/* Miscellany (host/util.cpp). */
bool is_omit_timespec(const struct timespec *ts);
struct timespec make_omit_timespec(void);
bool strnequal(const char *s1, const char *s2, size_t n);

#ifdef __cplusplus
}
#endif

#include "debug.h"

#endif
