// The module's entry.  The logging sequence and the assertion it shares
// with every operation are the host interface's, tested in tests/host.
#include <cstring>

#include "posixacl_xattr.h"
#include "unit_fixture.h"

namespace {

TEST(Entry, RegistersTableAsCephAndReturnsTheRegistrationStatus)
{
	const vfs_fn_pointers &fns = velto::test::ceph_module();
	EXPECT_NE(fns.connect_fn, nullptr);
	EXPECT_NE(fns.disconnect_fn, nullptr);
	// A second registration under the same name is refused by the host;
	// the entry hands that refusal back unchanged.
	EXPECT_EQ(velto_init_module(nullptr), NT_STATUS_OBJECT_NAME_COLLISION);
	EXPECT_EQ(velto::find_backend("ceph"), &fns);
}

TEST(Entry, TableFillsItsSlotsAndLeavesTheRestEmpty)
{
	static_assert(sizeof(vfs_fn_pointers) == 107 * sizeof(void (*)()),
		      "the table has 107 slots");
	const vfs_fn_pointers &fns = velto::test::ceph_module();
	void (*slots[107])();
	memcpy(slots, &fns, sizeof(slots));
	int filled = 0;
	for (auto slot : slots) {
		filled += slot != nullptr;
	}
	EXPECT_EQ(filled, 69 + 4) << "69 operations of the module and 4 of the host";
	EXPECT_EQ(fns.sys_acl_get_file_fn, posixacl_xattr_acl_get_file);
	EXPECT_EQ(fns.sys_acl_get_fd_fn, posixacl_xattr_acl_get_fd);
	EXPECT_EQ(fns.sys_acl_set_fd_fn, posixacl_xattr_acl_set_fd);
	EXPECT_EQ(fns.sys_acl_delete_def_file_fn, posixacl_xattr_acl_delete_def_file);
	EXPECT_EQ(fns.sys_acl_blob_get_file_fn, posix_sys_acl_blob_get_file);
	EXPECT_EQ(fns.sys_acl_blob_get_fd_fn, posix_sys_acl_blob_get_fd);
	EXPECT_EQ(fns.getxattrat_send_fn, vfs_not_implemented_getxattrat_send);
	EXPECT_EQ(fns.getxattrat_recv_fn, vfs_not_implemented_getxattrat_recv);
	EXPECT_EQ(fns.get_shadow_copy_data_fn, nullptr);
	EXPECT_EQ(fns.create_file_fn, nullptr);
	EXPECT_EQ(fns.readdir_attr_fn, nullptr);
}

} // namespace
