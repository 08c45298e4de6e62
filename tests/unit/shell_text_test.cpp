// The shell's text forms: command lines, command arguments, ACL text,
// times, sizes, modes and attribute values.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acl_text.h"
#include "format.h"
#include "session.h"

namespace {

using ::testing::HasSubstr;
using velto::shell::Args;
using velto::shell::UsageError;

using Words = std::vector<std::vector<std::string>>;

// The texts of a line's words, or with patterns "text|pattern" for a word
// that has one.
Words split(const std::string &line)
{
	Words commands;
	for (const auto &command : velto::shell::split_line(line)) {
		commands.emplace_back();
		for (const velto::shell::Word &word : command) {
			// The bar keeps a pattern apart from the text, so one string shows whether a word may
			// be expanded and how its quoted wildcards were escaped.
			commands.back().push_back(word.text +
						  (word.pattern ? "|" + *word.pattern : ""));
		}
	}
	return commands;
}

std::vector<velto::shell::Word> words(const std::vector<std::string> &texts)
{
	std::vector<velto::shell::Word> words;
	for (const std::string &text : texts) {
		words.push_back({text, {}});
	}
	return words;
}

struct LineCase {
	const char *line;
	Words commands;
};

class SplitLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SplitLine, GivesTheCommandsAndTheirWordsAsAPosixShellDoes)
{
	EXPECT_EQ(split(GetParam().line), GetParam().commands);
}

// The C++ literals double each backslash. The mkdfs line is typed with four and then two unquoted
// backslashes, which come out as two and one; between single quotes they stay as typed. Between
// double quotes a backslash is removed before a quote or another backslash, while \n keeps both
// characters. A # starts a comment at the beginning of a word but not inside one, as x#y shows,
// and an empty pair of quotes still makes a word.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitLine,
    ::testing::Values(
	LineCase{"ls /a; stat b", {{"ls", "/a"}, {"stat", "b"}}},
	LineCase{"  ;; ls\t-l ;", {{"ls", "-l"}}}, LineCase{"ls # the rest; rm x", {{"ls"}}},
	LineCase{"put 'a b;c' \"say \\\"hi\\\" \\\\ \\n\"",
		 {{"put", "a b;c", "say \"hi\" \\ \\n"}}},
	// A backslash outside quotes keeps the next character.
	LineCase{"mkdfs l \\\\\\\\srv\\\\share '\\\\a\\b' a\\ b\\;c",
		 {{"mkdfs", "l", "\\\\srv\\share", "\\\\a\\b", "a b;c"}}},
	LineCase{"a'b c'd '' x#y", {{"ab cd", "", "x#y"}}},
	// Unquoted wildcards make a pattern; quoted ones are escaped in it.
	LineCase{"rm *.txt 'a*'b\\?[0-9]", {{"rm", "*.txt|*.txt", "a*b?[0-9]|a\\*b\\?[0-9]"}}},
	LineCase{"ls '*'", {{"ls", "*"}}},
	// "!" starts a local command that takes the rest of the line.
	LineCase{"put a; !ls -l; echo 'x'", {{"put", "a"}, {"!", "ls -l; echo 'x'"}}}));

TEST(SplitLine, RefusesAnUnterminatedQuote)
{
	EXPECT_THROW(velto::shell::split_line("ls 'abc"), UsageError);
	// Typed as ls "abc\" with the last quote escaped: it belongs to the text, so the string stays
	// open.
	EXPECT_THROW(velto::shell::split_line("ls \"abc\\\""), UsageError);
}

TEST(Args, TakesOptionsThenOperands)
{
	// The first string is the usage text quoted in errors. Options must be asked for before
	// operands, as next refuses an option word still left.
	Args args("mkdir [-m MODE] [-p] DIR...", words({"-p", "-m", "700", "a", "-b"}));
	EXPECT_EQ(args.option("-m"), "700");
	EXPECT_TRUE(args.flag("-p"));
	EXPECT_FALSE(args.flag("-q"));
	// An option word after the first operand is an operand.
	EXPECT_EQ(args.rest("DIR"), (std::vector<std::string>{"a", "-b"}));
}

// Single-letter options group as in coreutils: each letter is taken out of
// its group, a value option may end one, and a letter nobody takes is left
// to be refused.
TEST(Args, GroupedLettersAreTakenOneByOne)
{
	Args ls("ls [-ladRh] [PATH...]", words({"-lh", "-a", "dir"}));
	EXPECT_TRUE(ls.flag("-h"));
	EXPECT_TRUE(ls.flag("-l"));
	EXPECT_TRUE(ls.flag("-a"));
	EXPECT_FALSE(ls.flag("-R"));
	EXPECT_EQ(ls.next("PATH"), "dir");

	// The m ends the group -Rdm, so its value is the next word, u:1:r--, and R and d remain to be
	// taken as flags.
	Args setfacl("setfacl [-Rd] -m ENTRIES PATH", words({"-Rdm", "u:1:r--", "p"}));
	EXPECT_EQ(setfacl.option("-m"), "u:1:r--");
	EXPECT_TRUE(setfacl.flag("-d"));
	EXPECT_TRUE(setfacl.flag("-R"));
	EXPECT_EQ(setfacl.next("PATH"), "p");

	// An operand that begins with '-' is taken as typed.
	Args chmod("chmod [-R] MODE PATH...", words({"-R", "-w", "p"}));
	EXPECT_TRUE(chmod.flag("-R"));
	EXPECT_EQ(chmod.option_word(), "-w");
	EXPECT_EQ(chmod.option_word(), std::nullopt);
	EXPECT_EQ(chmod.next("PATH"), "p");

	Args left("du [-sh] [PATH...]", words({"-sz", "p"}));
	EXPECT_TRUE(left.flag("-s"));
	// The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
	// Taking s has left -z, which next refuses to pass over.
	EXPECT_THROW(
	    {
		    try {
			    left.next("PATH");
		    } catch (const UsageError &e) {
			    EXPECT_THAT(e.what(), HasSubstr("unknown option -z"));
			    throw;
		    }
	    },
	    UsageError);
}

TEST(Args, DoubleDashEndsTheOptions)
{
	Args args("rm PATH", words({"--", "-name"}));
	EXPECT_FALSE(args.flag("-name"));
	EXPECT_EQ(args.next("PATH"), "-name");
	EXPECT_NO_THROW(args.done());
}

TEST(Args, NamesWhatIsWrongWithTheUsage)
{
	// Runs one way of taking arguments and returns the error text, or "no error", which makes a
	// missing exception show up as a plain mismatch.
	auto message = [](const std::vector<std::string> &texts, auto take) {
		Args args("ln [-s] TARGET LINK", words(texts));
		try {
			take(args);
		} catch (const UsageError &e) {
			return std::string(e.what());
		}
		return std::string("no error");
	};
	// The order a command with this usage follows: flags, operands in turn, then done, which
	// refuses whatever is left, such as c in the third case.
	auto two = [](Args &a) {
		a.flag("-s");
		a.next("TARGET");
		a.next("LINK");
		a.done();
	};
	EXPECT_EQ(message({"a"}, two), "missing LINK (usage: ln [-s] TARGET LINK)");
	EXPECT_EQ(message({"-x", "a", "b"}, two), "unknown option -x (usage: ln [-s] TARGET LINK)");
	EXPECT_EQ(message({"a", "b", "c"}, two),
		  "unexpected argument 'c' (usage: ln [-s] TARGET LINK)");
	EXPECT_EQ(message({"-m"}, [](Args &a) { a.option("-m"); }),
		  "option -m needs a value (usage: ln [-s] TARGET LINK)");
}

TEST(Args, PatternsStandForTheirMatches)
{
	std::vector<std::string> asked;
	auto matches = [&asked](const std::string &pattern) {
		asked.push_back(pattern);
		return pattern == "*.txt" ? std::vector<std::string>{"a.txt", "b.txt"}
					  : std::vector<std::string>{};
	};
	// The word plain* carries no pattern, as if it had been quoted, so matches is not asked about
	// it and the text stands.
	std::vector<velto::shell::Word> typed{{"*.txt", "*.txt"}, {"plain*", {}}};
	Args args("rm PATH...", typed, matches);
	EXPECT_EQ(args.rest("PATH"), (std::vector<std::string>{"a.txt", "b.txt", "plain*"}));
	EXPECT_EQ(asked, std::vector<std::string>{"*.txt"});

	// Two matches cannot fill a single operand, and a pattern without matches is an error rather
	// than literal text.
	Args one("cat PATH", {{"*.txt", "*.txt"}}, matches);
	EXPECT_THROW(one.next("PATH"), UsageError);
	Args none("cat PATH", {{"*.c", "*.c"}}, matches);
	EXPECT_THROW(none.next("PATH"), std::runtime_error);
}

/* ACL text */

struct AclCase {
	const char *text;
	const char *canonical;
};

class AclText : public ::testing::TestWithParam<AclCase> {};

TEST_P(AclText, ReadsAndWritesTheUsualForm)
{
	// With true, format_acl writes ids as numbers, so the result does not depend on the user
	// database of the machine.
	EXPECT_EQ(velto::shell::format_acl(velto::shell::parse_acl(GetParam().text), true),
		  GetParam().canonical);
}

TEST(AclText, NamesStandForTheirIds)
{
	// root is uid 0 and gid 0 everywhere.
	velto::shell::AclEntries acl =
	    velto::shell::parse_acl("u::rw-,u:root:r--,g::r--,g:root:r--,m::r--,o::---");
	EXPECT_EQ(velto::shell::format_acl(acl, true),
		  "u::rw-,u:0:r--,g::r--,g:0:r--,m::r--,o::---");
	EXPECT_EQ(velto::shell::format_acl(acl),
		  "u::rw-,u:root:r--,g::r--,g:root:r--,m::r--,o::---");
}

struct EditCase {
	const char *acl;
	bool modify;
	const char *entries;
	const char *result;
};

class AclEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(AclEdit, ChangesTheNamedEntriesAndRecomputesTheMask)
{
	velto::shell::AclEntries acl = velto::shell::parse_acl(GetParam().acl);
	acl = GetParam().modify ? velto::shell::modify_acl(acl, GetParam().entries)
				: velto::shell::remove_from_acl(acl, GetParam().entries);
	EXPECT_EQ(velto::shell::format_acl(acl, true), GetParam().result);
}

// The mask is the union of the owning group and the named entries. Removing u:5 in the third case
// leaves g::r-- and g:7:r-x, so m::rwx shrinks to m::r-x. Changed entries keep their place, a new
// one goes to the end with a new mask after it, and removing an entry that is not there, u:6,
// changes nothing.
INSTANTIATE_TEST_SUITE_P(Edits, AclEdit,
			 ::testing::Values(
			     // A first named entry brings a mask.
			     EditCase{"u::rw-,g::r--,o::---", true, "u:1000:rwx",
				      "u::rw-,g::r--,o::---,u:1000:rwx,m::rwx"},
			     EditCase{"u::rw-,u:5:r--,g::r--,m::r--,o::---", true, "u:5:rw-,o::r--",
				      "u::rw-,u:5:rw-,g::r--,m::rw-,o::r--"},
			     EditCase{"u::rw-,u:5:rw-,g::r--,g:7:r-x,m::rwx,o::---", false, "u:5",
				      "u::rw-,g::r--,g:7:r-x,m::r-x,o::---"},
			     EditCase{"u::rw-,u:5:rw-,g::r--,m::rw-,o::---", false, "u:6",
				      "u::rw-,u:5:rw-,g::r--,m::rw-,o::---"}));

TEST(AclEdit, RefusesWhatWouldNotBeAnAcl)
{
	velto::shell::AclEntries acl = velto::shell::parse_acl("u::rw-,g::r--,o::---");
	EXPECT_THROW(velto::shell::remove_from_acl(acl, "o::"), std::invalid_argument);
	EXPECT_THROW(velto::shell::remove_from_acl(acl, "u:5:rw-"), std::invalid_argument);
	EXPECT_THROW(velto::shell::modify_acl(acl, "q:5:r--"), std::invalid_argument);
}

// Entries keep the order typed. A digit reads as an octal permission, 5 giving r-x; rw and wr both
// give rw-, and blanks around entries are ignored. 4294967295 is the largest 32-bit id.
INSTANTIATE_TEST_SUITE_P(Valid, AclText,
			 ::testing::Values(AclCase{"u::rw-,u:1000:r--,g::r--,m::r--,o::---",
						   "u::rw-,u:1000:r--,g::r--,m::r--,o::---"},
					   AclCase{"user::rwx,group::r-x,other::5",
						   "u::rwx,g::r-x,o::r-x"},
					   AclCase{" u::rw , g::r, g:4294967295:x , m:rwx, o:--- ",
						   "u::rw-,g::r--,g:4294967295:--x,m::rwx,o::---"},
					   AclCase{"o::0,g::7,u::wr", "o::---,g::rwx,u::rw-"}));

struct BadAclCase {
	const char *text;
	const char *message;
};

class BadAclText : public ::testing::TestWithParam<BadAclCase> {};

TEST_P(BadAclText, IsRefusedNamingTheFault)
{
	try {
		velto::shell::parse_acl(GetParam().text);
		ADD_FAILURE() << "accepted";
	} catch (const std::invalid_argument &e) {
		EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
	}
}

// The first cases break the form of one entry, the last ones the ACL as a whole: exactly one u::
// and one o::, at most one mask, a mask once there is a named entry, and no group named twice.
// 4294967296 is 2^32, one past the largest id.
INSTANTIATE_TEST_SUITE_P(
    Invalid, BadAclText,
    ::testing::Values(
	BadAclCase{"", "has an empty entry"},
	BadAclCase{"u::rw-,,g::r--,o::---", "has an empty entry"},
	BadAclCase{"x::rw-,g::r--,o::---", "ACL entry 'x::rw-': unknown tag 'x'"},
	BadAclCase{"u::rwz,g::r--,o::---", "'z' is not a permission"},
	BadAclCase{"u::rwxr,g::r--,o::---", "permissions must be like"},
	BadAclCase{"u::8,g::r--,o::---", "'8' is not a permission"},
	BadAclCase{"u:no-such-user-here:r--,u::rw-,g::r--,m::r--,o::---",
		   "'no-such-user-here' is not a user id or local name"},
	BadAclCase{"u:4294967296:r--,u::rw-,g::r--,m::r--,o::---", "is not a user id"},
	BadAclCase{"u:1:2:3", "expected TAG:ID:PERMS"},
	BadAclCase{"m:5:rwx,u::rw-,g::r--,o::---", "a mask or other entry takes no id"},
	BadAclCase{"u::rw-,g::r--", "exactly one o:: entry"},
	BadAclCase{"u::rw-,u::r--,g::r--,o::---", "exactly one u:: entry"},
	BadAclCase{"u::rw-,u:5:r--,g::r--,o::---", "needs an m:: entry"},
	BadAclCase{"u::rw-,g::r--,m::r--,m::rw-,o::---", "at most one m:: entry"},
	BadAclCase{"u::rw-,g:5:r--,g:5:rw-,g::r--,m::rw-,o::---", "names group 5 twice"}));

/* Values */

TEST(ParseTime, ReadsEpochSecondsAndUtcDates)
{
	timespec ts = velto::shell::parse_time("@1700000000.5");
	EXPECT_EQ(ts.tv_sec, 1700000000);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	ts = velto::shell::parse_time("2020-01-02T03:04:05");
	// 2020-01-01 is 1577836800; one day and 3:04:05 add 86400 + 11045.
	EXPECT_EQ(ts.tv_sec, 1577934245);
	EXPECT_EQ(ts.tv_nsec, 0);
	// What stat shows reads back to the same time.
	const char *shown = "2023-11-14T22:13:20.000000007Z";
	EXPECT_EQ(velto::shell::format_time(velto::shell::parse_time(shown)), shown);
	for (const char *bad :
	     {"yesterday", "@", "@12x", "@1.", "2020-01-02", "2020-13-02T00:00:00",
	      "2020-01-02T03:04:05.1234567890", "2020-01-02T03:04:05 extra"}) {
		EXPECT_THROW(velto::shell::parse_time(bad), std::invalid_argument) << bad;
	}
}

TEST(ParseSize, ReadsBytesAndBinarySuffixes)
{
	EXPECT_EQ(velto::shell::parse_size("0"), 0u);
	EXPECT_EQ(velto::shell::parse_size("4096"), 4096u);
	EXPECT_EQ(velto::shell::parse_size("64K"), 65536u);
	EXPECT_EQ(velto::shell::parse_size("1M"), 1u << 20);
	EXPECT_EQ(velto::shell::parse_size("3G"), 3ull << 30);
	// (2^24 - 1) * 2^40 is the largest whole T count that fits in 64 bits; 16777216T would be
	// exactly 2^64 and is refused below.
	EXPECT_EQ(velto::shell::parse_size("16777215T"), 16777215ull << 40);
	for (const char *bad : {"", "K", "1.5M", "-1", "1k", "16777216T", "99999999999999999999"}) {
		EXPECT_THROW(velto::shell::parse_size(bad), std::invalid_argument) << bad;
	}
}

TEST(ParseMode, ReadsOctalPermissionBits)
{
	EXPECT_EQ(velto::shell::parse_mode("755"), 0755u);
	EXPECT_EQ(velto::shell::parse_mode("0644"), 0644u);
	EXPECT_EQ(velto::shell::parse_mode("4755"), 04755u);
	EXPECT_EQ(velto::shell::parse_mode("04777"), 04777u);
	// Leading zeros do not count, so the value and not the length is bounded, by 07777: 001777
	// passes, while 12345 and 17777 are too large.
	EXPECT_EQ(velto::shell::parse_mode("001777"), 01777u);
	for (const char *bad : {"", "999", "12345", "u+x", "-1", "17777"}) {
		EXPECT_THROW(velto::shell::parse_mode(bad), std::invalid_argument) << bad;
	}
}

TEST(ApplyMode, GivesTheBitsChmodGives)
{
	// Modes without a class depend on the umask, so it is fixed here: +w on 0444 adds 0222 less
	// 022, that is 0200, giving 0644. The umask belongs to the whole process, hence the restore at
	// the end.
	mode_t old_umask = umask(022);
	// The mode before carries the file type, which matters for X, but the result holds permission
	// bits alone. u+t changes nothing, while o+t sets the sticky bit.
	struct {
		const char *mode;
		mode_t before;
		mode_t after;
	} cases[] = {
	    {"0640", S_IFREG | 0777, 0640},
	    {"04777", S_IFREG | 0, 04777},
	    {"u+x", S_IFREG | 0644, 0744},
	    {"go-w", S_IFREG | 0666, 0644},
	    {"a=r", S_IFREG | 0777, 0444},
	    {"u=rw,g=r,o=", S_IFREG | 0777, 0640},
	    {"ug+rw,o-rwx", S_IFREG | 0004, 0660},
	    {"g=u", S_IFREG | 0700, 0770},
	    {"o+t", S_IFDIR | 0777, 01777},
	    {"u+s,g+s", S_IFREG | 0755, 06755},
	    {"u+t", S_IFREG | 0755, 0755},
	    // X: execute for directories, and for files that have it somewhere.
	    {"a+X", S_IFDIR | 0600, 0711},
	    {"a+X", S_IFREG | 0600, 0600},
	    {"a+X", S_IFREG | 0700, 0711},
	    // Without a class the umask's bits stay as they are.
	    {"+w", S_IFREG | 0444, 0644},
	    {"=rx", S_IFREG | 0777, 0555 | 0022},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(velto::shell::apply_mode(c.mode, c.before), c.after)
		    << c.mode << " on " << std::oct << c.before;
	}
	for (const char *bad : {"", "u", "u+y", "x+u", "u+x,", "u+x;g+w", "999"}) {
		EXPECT_THROW(velto::shell::apply_mode(bad, 0644), std::invalid_argument) << bad;
	}
	umask(old_umask);
}

TEST(ModeString, ShowsTypeAndSpecialBitsAsLsDoes)
{
	EXPECT_EQ(velto::shell::mode_string(S_IFREG | 0644), "-rw-r--r--");
	EXPECT_EQ(velto::shell::mode_string(S_IFDIR | 01777), "drwxrwxrwt");
	EXPECT_EQ(velto::shell::mode_string(S_IFREG | 04755), "-rwsr-xr-x");
	// A capital S marks set-group-ID without group execute; with execute the letter is small, as s
	// and t above.
	EXPECT_EQ(velto::shell::mode_string(S_IFREG | 02644), "-rw-r-Sr--");
	EXPECT_EQ(velto::shell::mode_string(S_IFLNK | 0777), "lrwxrwxrwx");
	EXPECT_EQ(velto::shell::mode_string(S_IFIFO | 0600), "prw-------");
}

TEST(AttributeValues, PrintableTextStaysTextEverythingElseIsHex)
{
	// The refused UTF-8 sequences differ in kind: c3 28 lacks a continuation byte, c0 af is an
	// overlong slash, ed a0 80 encodes a surrogate, and c2 85 is well formed but a control
	// character, U+0085. The NUL case passes its length, as the string would otherwise end before
	// its first byte.
	struct {
		std::string value;
		const char *shown;
	} cases[] = {
	    {"hello world", "hello world"},
	    {std::string("\0\xff", 2), "0x00ff"},
	    {"line\n", "0x6c696e650a"},
	    // Text that would read back as hex is shown as hex.
	    {"0xyz", "0x3078797a"},
	    // UTF-8 text is text; broken or control-bearing UTF-8 is not.
	    {"h\xc3\xa9llo \xe2\x82\xac", "h\xc3\xa9llo \xe2\x82\xac"},
	    {"\xc3\x28", "0xc328"},
	    {"\xc0\xaf", "0xc0af"},
	    {"\xed\xa0\x80", "0xeda080"},
	    {"\xc2\x85", "0xc285"},
	    {"", ""},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(velto::shell::format_value(c.value), c.shown);
		// What is shown must read back to the same bytes. That is why 0xyz is shown as hex:
		// parse_value takes a leading 0x as the start of hex digits.
		EXPECT_EQ(velto::shell::parse_value(c.shown), c.value) << c.shown;
	}
	EXPECT_THROW(velto::shell::parse_value("0x0g"), std::invalid_argument);
	EXPECT_THROW(velto::shell::parse_value("0x123"), std::invalid_argument);
}

/* The documented example configuration */

TEST(ExampleConfiguration, LoadsWithEveryShareAndKey)
{
	std::string error;
	ASSERT_TRUE(velto::load_config(VELTO_EXAMPLE_CONFIG, &error)) << error;
	EXPECT_EQ(velto::share_names(),
		  (std::vector<std::string>{"data", "projects", "restricted"}));
	int data = velto::share_number("data");
	EXPECT_STREQ(velto::share_option(data, "vfs objects", nullptr), "ceph");
	EXPECT_STREQ(lp_parm_const_string(data, "ceph", "user_id", nullptr), "fileserver");
	// The fallback is the opposite of the expected answer, so a key missing from the file fails
	// the test.
	EXPECT_FALSE(velto::share_bool(data, "strict allocate", true));
	EXPECT_EQ(debuglevel_get_class(DBGC_VFS), 3);
	// The loaded shares and debug levels outlive this test unless they are dropped, and later
	// tests in the process would see them.
	velto::unload_config();
	velto::reset_debug_levels();
}

} // namespace
