/* A minimal module for the loader tests: registers "loadable", whose
 * connect succeeds and whose stat reports a size of 42. */
#include "vfs.h"

namespace {

int loadable_connect(vfs_handle_struct *, const char *, const char *)
{
	return 0;
}

int loadable_stat(vfs_handle_struct *, smb_filename *smb_fname)
{
	smb_fname->st.st_ex_size = 42;
	return 0;
}

vfs_fn_pointers make_fns()
{
	vfs_fn_pointers f{};
	f.connect_fn = loadable_connect;
	f.stat_fn = loadable_stat;
	return f;
}

const vfs_fn_pointers loadable_fns = make_fns();

} // namespace

extern "C" NTSTATUS velto_init_module(TALLOC_CTX *)
{
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "loadable", &loadable_fns);
}
