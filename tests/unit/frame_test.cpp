// The module's entry and the conventions every operation shares: the
// logging sequence and the assertion.
#define DBGC_CLASS DBGC_VFS

#include "panic_hook.h"
#include "unit_fixture.h"

namespace {

using velto::DebugCapture;
using velto::ScopedDebugLevels;

using velto::test::Panic;
using velto::test::PanicHook;

// Exercises the module's registration, its debug macros and SMB_ASSERT against the host's logging.
// The logging tests set a level with ScopedDebugLevels and read back what DebugCapture recorded.
// The assertion tests install PanicHook first, so a panic arrives as a Panic exception that the
// test can catch instead of ending the process. Counters from debug_counters() run on across
// tests, so they are compared before and after a step.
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

int evaluations = 0;
// Counts evaluations of a macro's argument. The counter is a global that outlives a test, so a
// test sets it to 0 before use.
const char *counted(const char *s)
{
	evaluations++;
	return s;
}

TEST(Logging, PrefixedMessageHasHeaderPrefixAndText)
{
	ScopedDebugLevels levels("12:10");
	DebugCapture capture;
	DBG_DEBUG("[CEPH] value %d\n", 42);
	DEBUG(0, "plain %s\n", "text");
	auto records = capture.records();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(records[0].level, 10);
	EXPECT_EQ(records[0].cls, DBGC_VFS);
	EXPECT_EQ(records[0].function, "TestBody");
	// rfind with position 0 is a starts-with test; the line number after the colon is left open so
	// that edits above do not break it.
	EXPECT_EQ(records[0].location.rfind("frame_test.cpp:", 0), 0u) << records[0].location;
	EXPECT_EQ(records[0].text, "TestBody: [CEPH] value 42\n");
	EXPECT_EQ(records[1].level, 0);
	EXPECT_EQ(records[1].text, "plain text\n");
}

TEST(Logging, NothingIsEvaluatedBelowTheLevel)
{
	ScopedDebugLevels levels("12:9");
	DebugCapture capture;
	evaluations = 0;
	auto before = velto::debug_counters();
	DBG_DEBUG("[CEPH] %s\n", counted("x"));
	DBG_INFO("%s\n", counted("x"));
	auto after = velto::debug_counters();
	EXPECT_EQ(evaluations, 1); // only the level-5 message
	EXPECT_EQ(after.headers - before.headers, 1u);
	EXPECT_EQ(capture.records().size(), 1u);
}

TEST(Assertion, WritesPanicLineAndPanics)
{
	ScopedDebugLevels levels("12:0");
	PanicHook hook;
	DebugCapture capture;
	int x = 1;
	try {
		SMB_ASSERT(x == 2);
		FAIL() << "no panic";
	} catch (const Panic &p) {
		EXPECT_STREQ(p.what(), "assert failed: x == 2");
	}
	auto records = capture.records();
	ASSERT_FALSE(records.empty());
	EXPECT_EQ(records[0].level, 0);
	EXPECT_EQ(records[0].cls, DBGC_VFS);
	// The line number sits between this prefix and the expression, so the two parts are matched
	// separately.
	EXPECT_EQ(records[0].text.rfind("PANIC: assert failed at frame_test.cpp(", 0), 0u)
	    << records[0].text;
	EXPECT_NE(records[0].text.find("): x == 2\n"), std::string::npos);
}

TEST(Assertion, PanicsEvenWhenTheClassIsSilent)
{
	ScopedDebugLevels levels("12:-1");
	PanicHook hook;
	DebugCapture capture;
	EXPECT_THROW(SMB_ASSERT(1 + 1 == 3), Panic);
	// The assertion line has level 0 and the class stands at -1, so the text is held back while
	// the panic still happens. An empty capture passes too.
	for (const auto &r : capture.records()) {
		EXPECT_EQ(r.text.find("PANIC: assert failed"), std::string::npos);
	}
}

TEST(Assertion, TrueConditionDoesNothing)
{
	PanicHook hook;
	auto before = velto::debug_counters();
	EXPECT_NO_THROW(SMB_ASSERT(2 + 2 == 4));
	EXPECT_EQ(velto::debug_counters().headers, before.headers);
}

} // namespace
