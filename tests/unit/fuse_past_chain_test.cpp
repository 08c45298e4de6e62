// The bridge's calls past the module chain, over the recording double: the
// client's in-memory log is turned off only where it is libcephfs's
// default.
#include <cstring>

#include "past_chain.h"
#include "unit_fixture.h"

namespace {

using namespace velto::test;
using cephfs_double::Args;

class PastChain : public ModuleTest {};

TEST_F(PastChain, TheClientLogGoesOffOnlyWhereItIsLibcephfsDefault)
{
	struct Case {
		const char *levels; // what ceph_conf_get answers
		int set_result;     // what ceph_conf_set answers
		const char *now;    // what quiet_client_log returns
		bool sets;          // whether it asks for 0/0
	};
	const Case cases[] = {
	    {"0/5", 0, "0/0", true},
	    {"0/5", -EINVAL, "0/5", true}, // the client refused: it still logs
	    {"20/20", 0, "20/20", false},  // the admin's choice stays
	    {"1/5", 0, "1/5", false},
	    {"0/0", 0, "0/0", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.levels + std::string(" set ") + std::to_string(c.set_result));
		cephfs_double::reset();
		cephfs_double::overrides().ceph_conf_get = [&c](ceph_mount_info *, const char *,
								char *buf, size_t len) {
			snprintf(buf, len, "%s", c.levels);
			return 0;
		};
		cephfs_double::script("ceph_conf_set", {c.set_result});
		EXPECT_EQ(velto::fuse::quiet_client_log(conn()), c.now);
		ASSERT_EQ(calls_named("ceph_conf_get").size(), 1u);
		EXPECT_EQ(calls_named("ceph_conf_get")[0].args[1],
			  cephfs_double::Arg("debug_client"));
		const auto sets = calls_named("ceph_conf_set");
		if (c.sets) {
			ASSERT_EQ(sets.size(), 1u);
			EXPECT_EQ(sets[0].args, (Args{fake_mount(), "debug_client", "0/0"}));
		} else {
			EXPECT_TRUE(sets.empty());
		}
	}
}

TEST_F(PastChain, AFailedReadOfTheSettingChangesNothing)
{
	cephfs_double::script("ceph_conf_get", {-ENAMETOOLONG});
	EXPECT_EQ(velto::fuse::quiet_client_log(conn()), "");
	EXPECT_TRUE(calls_named("ceph_conf_set").empty());
}

} // namespace
