#include "unit_fixture.h"

namespace velto::test {

const vfs_fn_pointers &ceph_module()
{
	static const vfs_fn_pointers *fns = [] {
		NTSTATUS status = velto_init_module(nullptr);
		if (!NT_STATUS_IS_OK(status)) {
			ADD_FAILURE() << "module registration: " << nt_errstr(status);
		}
		return find_backend("ceph");
	}();
	return *fns;
}

void ModuleTest::SetUp()
{
	ceph_module();
	load_test_config(share_config("", share_lines()));
	cephfs_double::reset();
	std::string error;
	ASSERT_NE(connection_.open("share", &error), nullptr) << error;
	cephfs_double::reset();
	mem_ = talloc_new(nullptr);
}

void ModuleTest::TearDown()
{
	connection_.close();
	TALLOC_FREE(mem_);
	cephfs_double::reset();
}

} // namespace velto::test
