// The module's entry.  The logging sequence and the assertion it shares
// with every operation are the host interface's, tested in tests/host.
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

} // namespace
