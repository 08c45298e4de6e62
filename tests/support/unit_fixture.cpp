/*
 * Prepares the state a unit test starts from: the module registered, a configuration loaded, the
 * libcephfs double emptied and, for ModuleTest, a share connected. Registration comes before the
 * first connect, since the share's backend is found by name. The double, errno and the debug hooks
 * are shared by the whole process, so fixtures reset the double around each test and CaseScope
 * sets up all three again for a single case.
 */
#include "unit_fixture.h"

#include <cstdarg>

namespace velto::test {

const vfs_fn_pointers &ceph_module()
{
	// The initializer of a function-local static runs once, so later calls return the same table
	// without registering again.
	static const vfs_fn_pointers *fns = [] {
		NTSTATUS status = velto_init_module(nullptr);
		if (!NT_STATUS_IS_OK(status)) {
			ADD_FAILURE() << "module registration: " << nt_errstr(status);
		}
		return find_backend("ceph");
	}();
	return *fns;
}

CaseScope::CaseScope(std::initializer_list<Script> scripts, const char *levels)
{
	if (levels != nullptr) {
		levels_.emplace(levels);
	}
	cephfs_double::reset();
	for (const Script &s : scripts) {
		cephfs_double::script(s.function, s.results);
	}
	// Set last, so that nothing the setup above does to errno reaches the case.
	errno = kErrnoSentinel;
}

std::vector<DebugRecord> CaseScope::module_records() const
{
	std::vector<DebugRecord> out;
	for (DebugRecord &r : capture_.records()) {
		if (r.cls == DBGC_VFS) {
			out.push_back(std::move(r));
		}
	}
	return out;
}

void expect_assertion_line(const std::vector<DebugRecord> &records, const std::string &expression)
{
	ASSERT_EQ(records.size(), 1u) << "one line, and no trace line before it";
	EXPECT_EQ(records[0].level, 0);
	// Written where the assertion is: in one of the module's files
	// (vfs_ceph.cpp or a family's vfs_ceph_<family>.cpp).
	const std::string &text = records[0].text;
	const size_t paren = text.find('(');
	EXPECT_EQ(text.rfind("PANIC: assert failed at vfs_ceph", 0), 0u) << text;
	// The first parenthesis follows the file name, as in "vfs_ceph.cpp(", so the four characters
	// before it must be ".cpp". npos is ruled out first because it is also greater than 4.
	EXPECT_TRUE(paren != std::string::npos && paren > 4 &&
		    text.compare(paren - 4, 4, ".cpp") == 0)
	    << text;
	EXPECT_NE(records[0].text.find("): " + expression + "\n"), std::string::npos)
	    << records[0].text;
}

void expect_connect_outcome(const std::string &share_lines, bool ok)
{
	load_test_config(share_config("", share_lines));
	// Made after the load, so the case starts with an empty record, and before conn, so conn
	// disconnects while messages are still collected.
	CaseScope scope;
	Connection conn;
	std::string error;
	EXPECT_EQ(conn.open("share", &error) != nullptr, ok) << error;
	if (!ok) {
		EXPECT_EQ(errno, EINVAL);
		EXPECT_TRUE(cephfs_double::calls().empty()) << "no client was created";
	}
}

int fcntl_call(const vfs_fn_pointers &fns, vfs_handle_struct *h, files_struct *f, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	int r = fns.fcntl_fn(h, f, cmd, ap);
	va_end(ap);
	return r;
}

std::string async_mode_name(const ::testing::TestParamInfo<const char *> &info)
{
	// Test names may not hold the spaces and punctuation of an option line, so the empty parameter
	// and the option line are each given a word.
	return *info.param == '\0' ? "Inline" : "Threads";
}

void ConfiguredTest::SetUp()
{
	ceph_module();
	load_test_config(config());
	cephfs_double::reset();
}

void ConfiguredTest::TearDown()
{
	cephfs_double::reset();
}

connection_struct *ConfiguredTest::connect(Connection &c, const char *share)
{
	std::string error;
	return c.open(share, &error);
}

void ModuleTest::SetUp()
{
	ceph_module();
	load_test_config(share_config("", share_lines()));
	cephfs_double::reset();
	std::string error;
	ASSERT_NE(connection_.open("share", &error), nullptr) << error;
	// A second reset, after the connect, drops the calls it made; the first one cleared leftovers
	// that could have changed its outcome.
	cephfs_double::reset();
	mem_ = talloc_new(nullptr);
}

void ModuleTest::TearDown()
{
	connection_.close();
	TALLOC_FREE(mem_);
	// Last, so the calls of the disconnect above do not carry over into the next test.
	cephfs_double::reset();
}

} // namespace velto::test
