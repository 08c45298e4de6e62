/* Share configuration: parsing, fallback to [global], errors, changes. */
#include "test_hooks.h"
#include "velto_host.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Loads configuration text and files into the host and checks what comes back: share numbers and
// names, option values, changes made in place, error messages and reports of unknown options. The
// lookups take no configuration handle, so the loaded configuration is state that the tests share.
// The Config fixture loads the sample text before each of its tests and unloads it afterwards;
// tests without the fixture unload what they load. Share numbers count from 0 in file order, and
// -1 stands both for "no such share" and, in lookups, for [global] alone.
constexpr const char *sample = R"(# comment line
[global]
	ceph:config_file = /etc/ceph/ceph.conf
	Strict Allocate = yes

[data]
	path = /srv/data
	vfs objects = ceph
	CEPH:User_ID = fileserver
	strict_allocate = no
	msdfs shuffle referrals = on ; trailing comment

[Other]
	path = /srv/other
[empty]
)";

class Config : public ::testing::Test {
protected:
	// The ASSERT is fatal, so a sample that does not load skips the test body. The share numbers
	// are asked for after the load because they index the loaded configuration.
	void SetUp() override
	{
		std::string error;
		ASSERT_TRUE(velto::load_config_text(sample, "sample.conf", &error)) << error;
		data = velto::share_number("data");
		other = velto::share_number("OTHER");
	}
	void TearDown() override { velto::unload_config(); }

	int data = -1;
	int other = -1;
};

TEST_F(Config, SharesInFileOrderEmptyOnesIncluded)
{
	// Names come back as spelled in the file, though "OTHER" found [Other] in the fixture.
	// [global] is no share: it is not listed and has no number.
	EXPECT_EQ(velto::share_names(), (std::vector<std::string>{"data", "Other", "empty"}));
	EXPECT_EQ(data, 0);
	EXPECT_EQ(other, 1);
	EXPECT_EQ(velto::share_number("global"), -1);
	EXPECT_EQ(velto::share_number("nope"), -1);
}

TEST_F(Config, OptionsFallBackToGlobalAndIgnoreCaseBlanksUnderscores)
{
	// A null expected value means that neither the share nor [global] sets the option. "user id"
	// must find the line spelled "CEPH:User_ID", and a value set in [data] must not show up in
	// [Other].
	struct Case {
		int snum;
		const char *type;
		const char *option;
		const char *expected;
	} cases[] = {
	    {data, "ceph", "config_file", "/etc/ceph/ceph.conf"},
	    {data, "ceph", "user_id", "fileserver"},
	    {data, "Ceph", "user id", "fileserver"},
	    {other, "ceph", "user_id", nullptr},
	    {other, "ceph", "config_file", "/etc/ceph/ceph.conf"},
	    {-1, "ceph", "config_file", "/etc/ceph/ceph.conf"},
	    {-1, "ceph", "user_id", nullptr},
	    {data, "other", "config_file", nullptr},
	};
	for (const Case &c : cases) {
		const char *v = lp_parm_const_string(c.snum, c.type, c.option, nullptr);
		if (c.expected == nullptr) {
			EXPECT_EQ(v, nullptr) << c.snum << " " << c.option;
		} else {
			EXPECT_STREQ(v, c.expected) << c.snum << " " << c.option;
		}
	}
	EXPECT_STREQ(lp_parm_const_string(other, "ceph", "user_id", "def"), "def");
	EXPECT_STREQ(velto::share_option(data, "PATH", nullptr), "/srv/data");
	// Blanks are dropped, not merely treated like underscores: "vfsobjects" finds "vfs objects".
	EXPECT_STREQ(velto::share_option(data, "vfsobjects", nullptr), "ceph");

	// The share's own "no" wins over the "yes" in [global], which the other share inherits.
	EXPECT_FALSE(lp_strict_allocate(data));
	EXPECT_TRUE(lp_strict_allocate(other));
	// The value reads as true because the text from the semicolon on is not part of it.
	EXPECT_TRUE(lp_msdfs_shuffle_referrals(data));
	EXPECT_FALSE(lp_msdfs_shuffle_referrals(other));
}

TEST(ConfigBool, Words)
{
	// The flag starts as the opposite of the expected result, so a parser that returned success
	// without storing anything would fail here.
	for (const char *t : {"yes", "True", "1", "ON"}) {
		bool b = false;
		EXPECT_TRUE(velto::parse_bool(t, &b) && b) << t;
	}
	for (const char *t : {"no", "FALSE", "0", "off"}) {
		bool b = true;
		EXPECT_TRUE(velto::parse_bool(t, &b) && !b) << t;
	}
	for (const char *t : {"", "maybe", "2", "yess"}) {
		bool b = true;
		EXPECT_FALSE(velto::parse_bool(t, &b)) << t;
	}
	// With no configuration loaded this yields the built-in default. A test that left its
	// configuration loaded could change the answer.
	EXPECT_FALSE(lp_strict_allocate(-1));
}

TEST_F(Config, DoParameterSetsShareOrGlobalAndKeepsOldValuesValid)
{
	// This pointer is kept across the change below: replacing a value must leave strings already
	// handed out readable and unaltered.
	const char *before = lp_parm_const_string(data, "ceph", "user_id", nullptr);
	ASSERT_STREQ(before, "fileserver");
	EXPECT_TRUE(lp_do_parameter(data, "ceph:user_id", "admin"));
	EXPECT_STREQ(lp_parm_const_string(data, "ceph", "user_id", nullptr), "admin");
	EXPECT_STREQ(before, "fileserver");

	// Number -1 writes to [global]. The other share sees "everyone" by fallback, while the value
	// set above for data still hides it.
	EXPECT_TRUE(lp_do_parameter(-1, "ceph:user_id", "everyone"));
	EXPECT_STREQ(lp_parm_const_string(other, "ceph", "user_id", nullptr), "everyone");
	EXPECT_STREQ(lp_parm_const_string(data, "ceph", "user_id", nullptr), "admin");

	// Passing true as the default shows that the false was really stored; data, where nothing is
	// set, gets the default.
	EXPECT_TRUE(lp_do_parameter(other, "veltod async dosmode", "false"));
	EXPECT_FALSE(velto::share_bool(other, "veltod async dosmode", true));
	EXPECT_TRUE(velto::share_bool(data, "veltod async dosmode", true));

	velto::DebugCapture capture;
	// The sample has three shares, 0 to 2, so 17 is out of range. The bad boolean after it is
	// refused too and leaves the earlier "no" in force.
	EXPECT_FALSE(lp_do_parameter(17, "path", "/x"));
	EXPECT_FALSE(lp_do_parameter(data, "strict allocate", "perhaps"));
	EXPECT_FALSE(lp_strict_allocate(data));
}

TEST(ConfigErrors, MalformedTextNamesOriginAndLine)
{
	// The NUL case passes an explicit length of 16, which reaches past the NUL to the "y". Without
	// it the string would end at the NUL and be a valid configuration.
	struct Case {
		std::string text;
		const char *where;
		const char *why;
	} cases[] = {
	    {"[a]\npath = /x\nno pair here\n", "bad.conf:3: ", "syntax error"},
	    {"[a\npath = /x\n", "bad.conf:1: ", "syntax error"},
	    {"[a]\n  strict allocate = maybe\n", "bad.conf:2: ", "not a boolean"},
	    {"[global]\nlog level = 12:x\n", "bad.conf:2: ", "not a debug level"},
	    {"[a]\npath = " + std::string(300, 'x') + "\n", "bad.conf:2: ", "longer than"},
	    {"[a]\nmsdfs:shuffle\n", "bad.conf:2: ", "syntax error"},
	    {std::string("[a]\npath = /x\0/y\n", 16), "bad.conf:2: ", "NUL byte"},
	};
	std::string error;
	// A good configuration goes in first, so that the failed loads below have something to
	// preserve.
	ASSERT_TRUE(velto::load_config_text("[kept]\npath = /k\n", "good.conf", &error));
	velto::DebugCapture capture;
	for (const Case &c : cases) {
		error.clear();
		EXPECT_FALSE(velto::load_config_text(c.text, "bad.conf", &error)) << c.text;
		// Searching backwards from position 0 can match only at the very start, so the origin and
		// line must open the message.
		EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
		EXPECT_NE(error.find(c.why), std::string::npos) << error;
	}
	EXPECT_EQ(velto::share_number("kept"), 0) << "a failed load keeps the old configuration";
	velto::unload_config();
}

TEST(ConfigErrors, FileIsReadAndItsPathNamedInErrors)
{
	// mkstemp writes the chosen name over the X's, hence a writable array and not a pointer to a
	// literal.
	char path[] = "/tmp/velto_config_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	std::string error;
	{
		// The unnamed stream is destroyed at the end of the statement, which flushes and closes
		// the file before it is loaded.
		std::ofstream(path) << "[share]\npath = /p\n";
	}
	EXPECT_TRUE(velto::load_config(path, &error)) << error;
	EXPECT_EQ(velto::share_number("share"), 0);

	velto::DebugCapture capture;
	{
		std::ofstream(path) << "[share]\npath = /p\n\nbroken\n";
	}
	EXPECT_FALSE(velto::load_config(path, &error));
	EXPECT_EQ(error, std::string(path) +
			     ":4: syntax error (expected \"[section]\" or \"name = value\")");

	// The failed reload left the first configuration in force, so the message still names this
	// path as its origin.
	connection_struct *conn = velto::connect_share(nullptr, "nowhere", &error);
	EXPECT_EQ(conn, nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(error, std::string("share 'nowhere' is not defined in ") + path);

	unlink(path);
	EXPECT_FALSE(velto::load_config(path, &error));
	EXPECT_NE(error.find(path), std::string::npos);
	EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
	/* A caller that takes the text reports it: nothing is logged besides. */
	EXPECT_EQ(capture.text(), "");
	velto::unload_config();
}

TEST(ConfigErrors, OnlyRegularFilesAreRead)
{
	std::string error;
	EXPECT_FALSE(velto::load_config("/tmp", &error));
	EXPECT_EQ(error, "/tmp is a directory, not a configuration file");
	/* A read of /dev/zero would never end. */
	EXPECT_FALSE(velto::load_config("/dev/zero", &error));
	EXPECT_EQ(error, "/dev/zero is not a regular file, not a configuration file");
}

/* The file is read as it is parsed: a file of a terabyte of zeros after a
 * bad line is refused at that line, without reading on. */
TEST(ConfigErrors, ReadingStopsAtTheFirstFault)
{
	char path[] = "/tmp/velto_config_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	const std::string text = "[a]\npath = /x\nbroken\n";
	ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	// Extends the file to 2^40 bytes with a hole that reads as zeros, without writing them. The
	// shift is done in off_t because it would overflow an int.
	ASSERT_EQ(ftruncate(fd, off_t{1} << 40), 0);
	close(fd);
	std::string error;
	EXPECT_FALSE(velto::load_config(path, &error));
	EXPECT_EQ(error, std::string(path) +
			     ":3: syntax error (expected \"[section]\" or \"name = value\")");
	/* Zeros alone are one overlong line. */
	ASSERT_EQ(truncate(path, 0), 0);
	ASSERT_EQ(truncate(path, off_t{1} << 40), 0);
	EXPECT_FALSE(velto::load_config(path, &error));
	EXPECT_NE(error.find(":1: line longer than"), std::string::npos) << error;
	unlink(path);
}

/* Sections are found by name however many there are; names compare
 * ignoring case, so a repeated section adds to the first. */
TEST(ConfigSections, ManyKeepTheirOrderAndRepeatsMerge)
{
	std::string text;
	const int count = 100000;
	for (int i = 0; i < count; i++) {
		text += "[share" + std::to_string(i) + "]\npath = /p" + std::to_string(i) + "\n";
	}
	// Merges into [share7]: the count stays at 100000, and share 7 ends up with both its path and
	// this option.
	text += "[SHARE7]\nstrict allocate = yes\n";
	std::string error;
	ASSERT_TRUE(velto::load_config_text(text, "many.conf", &error)) << error;
	EXPECT_EQ(velto::share_number("share99999"), count - 1);
	EXPECT_EQ(velto::share_names().size(), static_cast<std::size_t>(count));
	EXPECT_STREQ(velto::share_option(7, "path", nullptr), "/p7");
	EXPECT_TRUE(lp_strict_allocate(7));
	velto::unload_config();
}

TEST(UnknownOptions, AreThoseNothingReadsWithTheirLines)
{
	std::string error;
	// "other:thing" stays unreported throughout because no "other:" option is looked up, and
	// "bogus" because it belongs to [b], not to the share asked about.
	ASSERT_TRUE(velto::load_config_text("[global]\nlog levle = 1\nmodules dir = /m\n"
					    "[a]\npath = /a\nceph:user_id = x\nceph:usr_id = y\n"
					    "other:thing = z\n[b]\nbogus = 1\n",
					    "t.conf", &error))
	    << error;
	int a = velto::share_number("a");
	/* Before the module asked for any "ceph:" option, its options are not
	 * judged. */
	EXPECT_EQ(velto::unknown_options(a),
		  std::vector<std::string>{"t.conf:2: unknown option 'log levle' in [global] "
					   "(ignored)"});
	// This lookup changes the next answer: once a "ceph:" option has been asked for,
	// "ceph:usr_id", which nothing asked for, counts as unknown.
	EXPECT_STREQ(lp_parm_const_string(a, "ceph", "user_id", nullptr), "x");
	EXPECT_EQ(
	    velto::unknown_options(a),
	    (std::vector<std::string>{"t.conf:2: unknown option 'log levle' in [global] (ignored)",
				      "t.conf:7: unknown option 'ceph:usr_id' in [a] (ignored)"}));
	velto::unload_config();
}

} // namespace
