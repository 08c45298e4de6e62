/*
 * File records (files_struct): made or opened for a hosting program, their
 * descriptors, and their stat record refreshed through the module chain.
 */
#include "host_internal.h"

#include <fcntl.h>

namespace velto {

files_struct *make_fsp(connection_struct *conn, TALLOC_CTX *mem_ctx, const smb_filename *name)
{
	files_struct *fsp = talloc_zero(mem_ctx, files_struct);
	if (fsp == nullptr) {
		return nullptr;
	}
	fsp->fsp_name = synthetic_smb_fname(fsp, name->base_name, name->stream_name, &name->st,
					    name->twrp, name->flags);
	if (fsp->fsp_name == nullptr) {
		talloc_free(fsp);
		return nullptr;
	}
	fsp->fsp_name->fsp = fsp;
	fsp->conn = conn;
	fsp->fd = -1;
	return fsp;
}

namespace {

files_struct *open_record(connection_struct *conn, TALLOC_CTX *mem_ctx, const smb_filename *name,
			  int flags, mode_t mode, bool pathref)
{
	files_struct *fsp = make_fsp(conn, mem_ctx, name);
	if (fsp == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	fsp->fsp_flags.is_pathref = pathref;
	fsp->fd = vfs_call<&vfs_fn_pointers::openat_fn>(conn, conn->cwd_fsp, fsp->fsp_name, fsp,
							flags, mode);
	if (fsp->fd < 0) {
		int error = errno;
		talloc_free(fsp);
		errno = error;
		return nullptr;
	}
	return fsp;
}

smb_filename name_of(const char *path)
{
	smb_filename name{};
	name.base_name = const_cast<char *>(path);
	return name;
}

} // namespace

files_struct *open_file(connection_struct *conn, TALLOC_CTX *mem_ctx, const smb_filename *name,
			int flags, mode_t mode)
{
	return open_record(conn, mem_ctx, name, flags, mode, false);
}

files_struct *open_file(connection_struct *conn, TALLOC_CTX *mem_ctx, const char *path, int flags,
			mode_t mode)
{
	smb_filename name = name_of(path);
	return open_record(conn, mem_ctx, &name, flags, mode, false);
}

files_struct *open_pathref(connection_struct *conn, TALLOC_CTX *mem_ctx, const char *path)
{
	smb_filename name = name_of(path);
	return open_record(conn, mem_ctx, &name, O_RDONLY, 0, true);
}

files_struct *make_fsp(connection_struct *conn, TALLOC_CTX *mem_ctx, const char *path)
{
	smb_filename name = name_of(path);
	return make_fsp(conn, mem_ctx, &name);
}

int close_file(files_struct *fsp)
{
	int result = vfs_call<&vfs_fn_pointers::close_fn>(fsp->conn, fsp);
	int error = errno;
	talloc_free(fsp);
	errno = error;
	return result;
}

} // namespace velto

extern "C" {

int fsp_get_io_fd(const struct files_struct *fsp)
{
	return fsp->fd;
}

int fsp_get_pathref_fd(const struct files_struct *fsp)
{
	return fsp->fd;
}

/* Refreshes fsp->fsp_name->st: fstat for an open descriptor, stat of the
 * name for a record without one (fd < 0, AT_FDCWD included). */
NTSTATUS vfs_stat_fsp(struct files_struct *fsp)
{
	vfs_handle_struct *head = fsp->conn->vfs_handles;
	int r = fsp->fd >= 0 ? smb_vfs_call_fstat(head, fsp, &fsp->fsp_name->st)
			     : smb_vfs_call_stat(head, fsp->fsp_name);
	return r == 0 ? NT_STATUS_OK : map_nt_error_from_unix(errno);
}

} // extern "C"
