// The eight extended-attribute operations against the recording double:
// the exact libcephfs call and the two result rules
// (reads and lists leave errno alone on success, changes clear it).
#include <sys/xattr.h>

#include <functional>
#include <string>
#include <vector>

#include "unit_fixture.h"

namespace {

using namespace velto::test;

// The using declarations make these helpers public: the lambdas in the table reach them through an
// Xattr reference, which protected access from the derived test class would not allow.
class Xattr : public ModuleTest {
public:
	using ModuleTest::fname;
	using ModuleTest::fns;
	using ModuleTest::fsp;
	using ModuleTest::handle;
};

// One row of the operation table. The call fills in the expected arguments itself, as they differ
// in number and type between operations.
struct Op {
	const char *name;    // the operation
	const char *ceph_fn; // the libcephfs call it makes
	bool changes;        // a set or remove: errno is cleared on success
	// Calls the operation; fills the expected call arguments.
	std::function<ssize_t(Xattr &, Args &)> call;
};

TEST_F(Xattr, EachOperationMakesOneCallAndFollowsItsResultRule)
{
	char buf[32];
	// Five bytes are passed on; strlen would stop at 1.
	const char value[] = "v\0lue"; // holds a NUL: the size, not strlen, counts
	const std::vector<Op> ops = {
	    {"getxattr", "ceph_getxattr", false,
	     [&](Xattr &t, Args &args) {
		     args = {fake_mount(), "/d/f", "user.a", buf, uint64_t{32}};
		     return t.fns().getxattr_fn(t.handle(), t.fname("/d/f", ":s"), "user.a", buf,
						32);
	     }},
	    {"fgetxattr", "ceph_fgetxattr", false,
	     [&](Xattr &t, Args &args) {
		     // The descriptor given to the file, 7, is what the libcephfs call must receive in
		     // place of a path.
		     files_struct *f = t.fsp("/d/f", 7);
		     // A null buffer with size 0 asks for the value's size and has to be forwarded as it
		     // is.
		     args = {fake_mount(), 7, "user.a", nullptr, uint64_t{0}};
		     return t.fns().fgetxattr_fn(t.handle(), f, "user.a", nullptr, 0);
	     }},
	    {"listxattr", "ceph_listxattr", false,
	     [&](Xattr &t, Args &args) {
		     // A relative name reaches libcephfs unchanged, not joined to a directory.
		     args = {fake_mount(), "rel/f", buf, uint64_t{32}};
		     return t.fns().listxattr_fn(t.handle(), t.fname("rel/f"), buf, 32);
	     }},
	    {"flistxattr", "ceph_flistxattr", false,
	     [&](Xattr &t, Args &args) {
		     files_struct *f = t.fsp("/d/f", 11);
		     args = {fake_mount(), 11, buf, uint64_t{32}};
		     return t.fns().flistxattr_fn(t.handle(), f, buf, 32);
	     }},
	    {"removexattr", "ceph_removexattr", true,
	     [&](Xattr &t, Args &args) {
		     args = {fake_mount(), "/d/f", "user.a"};
		     return t.fns().removexattr_fn(t.handle(), t.fname("/d/f", ":s"), "user.a");
	     }},
	    {"fremovexattr", "ceph_fremovexattr", true,
	     [&](Xattr &t, Args &args) {
		     files_struct *f = t.fsp("/d/f", 7);
		     args = {fake_mount(), 7, "user.a"};
		     return t.fns().fremovexattr_fn(t.handle(), f, "user.a");
	     }},
	    {"setxattr", "ceph_setxattr", true,
	     [&](Xattr &t, Args &args) {
		     // Built with an explicit length so that the expected value keeps the bytes after the
		     // NUL.
		     args = {fake_mount(),          "/d/f",      "user.a",
			     std::string(value, 5), uint64_t{5}, XATTR_REPLACE};
		     return t.fns().setxattr_fn(t.handle(), t.fname("/d/f"), "user.a", value, 5,
						XATTR_REPLACE);
	     }},
	    {"fsetxattr", "ceph_fsetxattr", true,
	     [&](Xattr &t, Args &args) {
		     files_struct *f = t.fsp("/d/f", 7);
		     // The flags are handed on unaltered, even -1.
		     args = {fake_mount(), 7, "user.a", std::string(value, 5), uint64_t{5}, -1};
		     return t.fns().fsetxattr_fn(t.handle(), f, "user.a", value, 5, -1);
	     }},
	};

	for (const Op &op : ops) {
		// A positive size, an empty result and two different errors, so a fixed errno could not
		// pass.
		for (int64_t result :
		     {int64_t{5}, int64_t{0}, int64_t{-ERANGE}, int64_t{-ENODATA}}) {
			// Sets and removes report success as 0, so a positive answer is tried only for reads
			// and lists.
			if (op.changes && result > 0) {
				continue;
			}
			SCOPED_TRACE(std::string(op.name) + " answered " + std::to_string(result));
			// Opened anew for each round: the previous one made a call and may have changed errno,
			// while the checks below expect exactly one call and, for reads, the sentinel.
			CaseScope scope({{op.ceph_fn, {result}}});
			Args args;
			ssize_t ret = op.call(*this, args);

			// Stops here on a wrong count, since the next lines index the first call.
			ASSERT_EQ(cephfs_double::calls().size(), 1u);
			EXPECT_EQ(cephfs_double::calls()[0].name, op.ceph_fn);
			EXPECT_EQ(cephfs_double::calls()[0].args, args);
			// An answer of -ERANGE must become a return of -1 with errno ERANGE.
			if (result < 0) {
				EXPECT_EQ(ret, -1);
				EXPECT_EQ(errno, -result);
			} else {
				EXPECT_EQ(ret, result);
				EXPECT_EQ(errno, op.changes ? 0 : kErrnoSentinel);
			}
		}
	}
}

TEST_F(Xattr, NoTraceIsFormattedBelowLevel10)
{
	CaseScope scope({}, "12:9");
	auto before = velto::debug_counters();
	char buf[8];
	// One operation by path and one by open file, so both ways of naming the file are covered.
	// Their results do not matter here.
	fns().getxattr_fn(handle(), fname("/f"), "user.a", buf, sizeof(buf));
	fns().fsetxattr_fn(handle(), fsp("/f"), "user.a", buf, sizeof(buf), 0);
	auto after = velto::debug_counters();
	EXPECT_EQ(after.headers, before.headers);
	// The second counter would reveal names prepared for a line that is then dropped.
	EXPECT_EQ(after.fname_dbg, before.fname_dbg);
	EXPECT_TRUE(scope.capture().records().empty());
}

} // namespace
