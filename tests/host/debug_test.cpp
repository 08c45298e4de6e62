/* The debug facility: levels, message records, output format, panics. */
#define DBGC_CLASS DBGC_VFS
#include "test_hooks.h"
#include "velto_host.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

// Carries the panic reason out of the hook as an exception, so a test can catch the panic and go
// on instead of ending the process.
struct Panic : std::runtime_error {
	using std::runtime_error::runtime_error;
};

TEST(DebugLevels, ClassAllIsTheDefaultOfClassesNotSetExplicitly)
{
	velto::ScopedDebugLevels guard("0");
	// The rows build on each other, so their order matters. "12:7 0:3" gives class 12 a level of
	// its own; the plain "2" after it moves classes 0 and 5 to 2, but class 12 stays at 7. In the
	// same way "5:1" changes class 5 alone, and the 4 and 9 come from the row before it.
	struct Case {
		const char *text;
		int cls0, cls5, cls12;
	} cases[] = {
	    {"10", 10, 10, 10},        {"12:7 0:3", 3, 3, 7}, {"2", 2, 2, 7},
	    {"all:4, vfs:9", 4, 4, 9}, {"5:1", 4, 1, 9},
	};
	for (const Case &c : cases) {
		ASSERT_TRUE(velto::set_debug_levels(c.text)) << c.text;
		EXPECT_EQ(debuglevel_get_class(0), c.cls0) << c.text;
		EXPECT_EQ(debuglevel_get_class(5), c.cls5) << c.text;
		EXPECT_EQ(debuglevel_get_class(DBGC_VFS), c.cls12) << c.text;
	}
	// A class number beyond the last class reads the level of class 0, which the rows above left
	// at 4.
	EXPECT_EQ(debuglevel_get_class(velto::debug_class_count + 3), 4);
	// The last text starts with a valid item and is still refused as a whole because of its second
	// one.
	for (const char *bad : {"", "x", "12:", "12:a", ":3", "99:1", "1 2:x"}) {
		EXPECT_FALSE(velto::set_debug_levels(bad)) << bad;
	}
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 9) << "a malformed text changes nothing";
}

TEST(DebugLevels, ScopedLevelsRestoreAndResetClearsExplicitClasses)
{
	velto::ScopedDebugLevels outer("1 12:2");
	{
		// Class 12 already has the explicit level 2 here, so leaving the inner scope must bring
		// back that 2, not the default of 1.
		velto::ScopedDebugLevels inner("12:10");
		EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 10);
	}
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 2);
	// The reset also drops the explicit level of class 12; otherwise it would still read 2.
	velto::reset_debug_levels();
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 0);
	EXPECT_EQ(debuglevel_get_class(0), 0);
}

TEST(DebugLevels, ConfigSetsLevelsAndEnvironmentWins)
{
	velto::ScopedDebugLevels guard("0");
	std::string error;
	// The levels take effect during the load itself. "debug level" here and "log level" below set
	// the same levels.
	ASSERT_TRUE(velto::load_config_text("[global]\ndebug level = 3 12:4\n", "l.conf", &error));
	EXPECT_EQ(debuglevel_get_class(0), 3);
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 4);

	// The environment text is laid over the configured one class by class: "1 12:4" and then
	// "12:9" give class 0 level 1 and class 12 level 9. The variable is gone again before the
	// levels are checked, so they were fixed by the load.
	setenv("VELTO_DEBUG", "12:9", 1);
	ASSERT_TRUE(velto::load_config_text("[global]\nlog level = 1 12:4\n", "l.conf", &error));
	unsetenv("VELTO_DEBUG");
	EXPECT_EQ(debuglevel_get_class(0), 1);
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 9);

	// A parameter set on its own, outside a load, changes the levels at once too.
	EXPECT_TRUE(lp_do_parameter(-1, "log level", "6"));
	EXPECT_EQ(debuglevel_get_class(0), 6);
	velto::unload_config();
}

// A named function of its own, because the body of a gtest test is called TestBody and would not
// show which function was recorded.
void log_two_messages(int value)
{
	DBG_DEBUG("value %d\n", value);
	// The text has no newline, and dbgtext writes no header, so the next call continues this same
	// record.
	DEBUG(1, "plain %s", "one");
	dbgtext(" and more\n");
}

TEST(DebugCapture, RecordsHeaderFieldsAndTextPerMessage)
{
	velto::ScopedDebugLevels guard("12:10");
	velto::DebugCapture capture;
	log_two_messages(5);
	std::vector<velto::DebugRecord> r = capture.records();
	// Three calls make two records, since the dbgtext output joins the second one.
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].level, 10);
	EXPECT_EQ(r[0].cls, DBGC_VFS);
	EXPECT_EQ(r[0].function, "log_two_messages");
	// rfind with position 0 matches only at the start, so this checks a prefix and leaves the line
	// number open.
	EXPECT_EQ(r[0].location.rfind("debug_test.cpp:", 0), 0u) << r[0].location;
	// DBG_DEBUG puts the function name before the text; DEBUG does not, as the second record
	// shows.
	EXPECT_EQ(r[0].text, "log_two_messages: value 5\n");
	EXPECT_EQ(r[1].level, 1);
	EXPECT_EQ(r[1].text, "plain one and more\n");
	EXPECT_EQ(capture.text(), r[0].text + r[1].text);
	capture.clear();
	EXPECT_TRUE(capture.records().empty());
}

TEST(DebugCapture, NothingIsFormattedBelowTheLevel)
{
	// DBG_DEBUG writes at level 10, so 9 is the highest level that still suppresses it.
	velto::ScopedDebugLevels guard("12:9");
	velto::DebugCapture capture;
	smb_filename name{};
	name.base_name = const_cast<char *>("file");
	// The counters are running totals, so only differences between two snapshots mean anything.
	velto::DebugCounters before = velto::debug_counters();
	DBG_DEBUG("%s\n", smb_fname_str_dbg(&name));
	velto::DebugCounters after = velto::debug_counters();
	EXPECT_EQ(after.headers, before.headers);
	EXPECT_EQ(after.texts, before.texts);
	// An unchanged fname_dbg shows that the argument was not even evaluated: the macro tests the
	// level first. Hot paths can therefore pass costly name formatting as an argument.
	EXPECT_EQ(after.fname_dbg, before.fname_dbg);
	EXPECT_TRUE(capture.records().empty());

	DBG_INFO("%s\n", smb_fname_str_dbg(&name));
	after = velto::debug_counters();
	EXPECT_EQ(after.headers, before.headers + 1);
	// One message counts as one header but two texts, the function name prefix and the message;
	// the capture still holds them as one line.
	EXPECT_EQ(after.texts, before.texts + 2);
	EXPECT_EQ(after.fname_dbg, before.fname_dbg + 1);
	EXPECT_EQ(capture.text(), "TestBody: file\n");
}

// A level read once and tested per message gates exactly as the test of
// each message does: the same records above the level, nothing formatted
// below it.
TEST(DebugCapture, LevelReadOnceGatesLikeTheTestOfEachMessage)
{
	smb_filename name{};
	name.base_name = const_cast<char *>("file");
	// The two levels lie on either side of DBG_DEBUG: at 9 both ways must record nothing, at 10
	// one message each.
	for (const char *levels : {"12:9", "12:10"}) {
		velto::ScopedDebugLevels guard(levels);
		velto::DebugCapture each;
		DBG_DEBUG("%s\n", smb_fname_str_dbg(&name));
		// Taken before the second message is written, so that it holds the first one only.
		const auto by_each = each.records();
		velto::DebugCapture once;
		const velto::DebugCounters before = velto::debug_counters();
		const int dbglvl = DBG_LEVEL();
		DBG_DEBUG_AT(dbglvl, "%s\n", smb_fname_str_dbg(&name));
		const velto::DebugCounters after = velto::debug_counters();
		const auto by_once = once.records();
		ASSERT_EQ(by_once.size(), by_each.size()) << levels;
		for (std::size_t i = 0; i < by_once.size(); i++) {
			// The locations are not compared, because the two messages stand on different source
			// lines.
			EXPECT_EQ(by_once[i].level, by_each[i].level);
			EXPECT_EQ(by_once[i].cls, by_each[i].cls);
			EXPECT_EQ(by_once[i].function, by_each[i].function);
			EXPECT_EQ(by_once[i].text, by_each[i].text);
		}
		// One name is formatted for each record: none at "12:9", one at "12:10".
		EXPECT_EQ(after.fname_dbg - before.fname_dbg, by_once.size()) << levels;
	}
}

TEST(DebugSink, LogFileGetsHeaderLineThenText)
{
	velto::ScopedDebugLevels guard("0");
	char path[] = "/tmp/velto_log_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// Only the unique name is needed; set_log_file opens the path itself.
	close(fd);
	std::string error;
	ASSERT_TRUE(velto::set_log_file(path, &error)) << error;
	DEBUG(0, "hello %d\n", 7);
	// A null path detaches the log file before it is read back and removed.
	ASSERT_TRUE(velto::set_log_file(nullptr, &error));
	std::stringstream text;
	text << std::ifstream(path).rdbuf();
	unlink(path);
	regex_t format;
	// Without REG_NEWLINE, ^ and $ match only at the ends of the whole string, so the file must
	// hold exactly one header line and one text line.
	ASSERT_EQ(regcomp(&format,
			  "^\\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}, "
			  "0, class=12\\] debug_test\\.cpp:[0-9]+\\(TestBody\\)\nhello 7\n$",
			  REG_EXTENDED | REG_NOSUB),
		  0);
	EXPECT_EQ(regexec(&format, text.str().c_str(), 0, nullptr, 0), 0) << text.str();
	regfree(&format);

	EXPECT_FALSE(velto::set_log_file("/nonexistent/dir/log", &error));
	EXPECT_NE(error.find("/nonexistent/dir/log"), std::string::npos);
}

class PanicHook : public ::testing::Test {
protected:
	void SetUp() override
	{
		velto::set_panic_hook([](const char *why) { throw Panic(why); });
	}
	// An empty hook takes the throwing one away, so that it does not stay in force for later
	// tests.
	void TearDown() override { velto::set_panic_hook({}); }
};

TEST_F(PanicHook, ThrowingHookCatchesPanicAfterItsMessage)
{
	velto::ScopedDebugLevels guard("0");
	velto::DebugCapture capture;
	try {
		smb_panic("boom");
		FAIL() << "smb_panic returned";
	} catch (const Panic &p) {
		EXPECT_STREQ(p.what(), "boom");
	}
	std::vector<velto::DebugRecord> r = capture.records();
	// The record exists although the hook threw, so the message is written before the hook runs.
	// It is filed under class 0, not under the class this source file defines.
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].level, 0);
	EXPECT_EQ(r[0].cls, 0);
	EXPECT_NE(r[0].text.find("PANIC"), std::string::npos);
	EXPECT_NE(r[0].text.find("boom"), std::string::npos);
}

TEST_F(PanicHook, FailedAssertionWritesItsLineThenPanics)
{
	velto::ScopedDebugLevels guard("0");
	velto::DebugCapture capture;
	int zero = 0;
	try {
		SMB_ASSERT(zero == 1);
		FAIL() << "SMB_ASSERT returned";
	} catch (const Panic &p) {
		// The reason holds the source text of the condition, so renaming the variable changes the
		// expected string.
		EXPECT_STREQ(p.what(), "assert failed: zero == 1");
	}
	std::vector<velto::DebugRecord> r = capture.records();
	// First comes the assertion's own line, in this file's class, then the line of smb_panic in
	// class 0.
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].cls, DBGC_VFS);
	EXPECT_EQ(r[0].text.rfind("PANIC: assert failed at debug_test.cpp(", 0), 0u) << r[0].text;

	/* A negative level silences the class, level 0 included: the
	 * assertion still panics. */
	capture.clear();
	// Only class 12 is silenced; class 0 keeps the level 0 of the outer guard, so the panic line
	// is still recorded.
	velto::ScopedDebugLevels silent("12:-1");
	EXPECT_THROW(SMB_ASSERT(zero == 1), Panic);
	r = capture.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].cls, 0) << "only smb_panic's own line";
}

TEST(PanicDeathTest, AbortsWhenTheHookReturns)
{
	// In this style the child process runs the binary anew, and the hook set inside the statement
	// never reaches the parent.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The hook returns without throwing, and the process must die all the same, with the reason on
	// standard error.
	EXPECT_DEATH(
	    {
		    velto::set_panic_hook([](const char *) {});
		    smb_panic("still fatal");
	    },
	    "still fatal");
}

} // namespace
