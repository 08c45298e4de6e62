// The workload's own check: reading back catches every way a file can
// differ from what was written, so the fault tests' "no mismatch" means
// something.  On the shared integration cluster.
#include <functional>

#include "cluster_fixture.h"
#include "workload.h"

namespace velto::faults {
namespace {

class WorkloadCheck : public test::CephTest {};

TEST_F(WorkloadCheck, AFileReadsBackAsWritten)
{
	Figures figures;
	Client client(conn(), figures);
	const FilePlan plan = make_plan(1, 5000);
	ASSERT_TRUE(client.write_file(path("f"), plan)) << figures.notes.front();
	EXPECT_TRUE(client.verify_file(path("f"), plan));
	EXPECT_EQ(figures.bytes_written, plan.size);
	EXPECT_EQ(figures.bytes_verified, plan.size);
	EXPECT_EQ(figures.mismatches + figures.errors + figures.unclean + figures.missing, 0u);
	EXPECT_EQ(client.list(scratch_), std::vector<std::string>{"f"});
}

TEST_F(WorkloadCheck, EachDifferenceIsOneMismatch)
{
	const FilePlan plan = make_plan(2, 5000);
	struct Case {
		const char *what;
		std::function<void(Client &, const std::string &)> change;
	};
	const Case cases[] = {
	    {"other content of the same size",
	     [&](Client &c, const std::string &p) {
		     FilePlan other = make_plan(3, 5000);
		     // The same size lets the check get past the stat, so that it is the content
		     // comparison that must object.
		     other.size = plan.size;
		     // A failed ASSERT leaves only this lambda, not the test, so the loop below still goes
		     // on to verify the file.
		     ASSERT_TRUE(c.write_file(p, other));
	     }},
	    {"one byte longer",
	     [&](Client &c, const std::string &p) {
		     FilePlan longer = plan;
		     // The seed is the same, so all the wanted bytes are there and one more follows; the
		     // size alone gives it away.
		     longer.size++;
		     ASSERT_TRUE(c.write_file(p, longer));
	     }},
	    {"an ACL for another user",
	     [&](Client &c, const std::string &p) {
		     FilePlan other_user = plan;
		     other_user.acl_user++;
		     ASSERT_TRUE(c.write_file(p, other_user));
	     }},
	    {"another checksum attribute",
	     [&](Client &, const std::string &p) {
		     smb_filename *name = test::make_fname(mem_, p.c_str());
		     // Sixteen digits, sent without the NUL, are the length of a real checksum, so only
		     // the value can tell them from the right one.
		     const char zeros[] = "0000000000000000";
		     ASSERT_EQ(vfs_call<&vfs_fn_pointers::setxattr_fn>(conn(), name, checksum_xattr,
								       zeros, sizeof zeros - 1, 0),
			       0);
	     }},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case gets fresh figures, so that the expected count of 1 is not mixed with
		// mismatches of an earlier case.
		Figures figures;
		Client client(conn(), figures);
		const std::string p = path("f" + std::to_string(n++));
		ASSERT_TRUE(client.write_file(p, plan));
		c.change(client, p);
		EXPECT_FALSE(client.verify_file(p, plan));
		EXPECT_EQ(figures.mismatches, 1u);
		EXPECT_EQ(figures.errors, 0u);
	}
}

TEST_F(WorkloadCheck, AMissingFileIsAnErrorNotAMismatch)
{
	Figures figures;
	Client client(conn(), figures);
	// verify_file stops at its stat, whose ENOENT counts as an error, while exists() below takes
	// the same ENOENT as an answer and leaves errors at 1.
	EXPECT_FALSE(client.verify_file(path("absent"), make_plan(4, 5000)));
	EXPECT_EQ(figures.errors, 1u);
	EXPECT_EQ(figures.mismatches, 0u);
	EXPECT_EQ(client.exists(path("absent")), 0);
	EXPECT_EQ(figures.errors, 1u);
}

} // namespace
} // namespace velto::faults
