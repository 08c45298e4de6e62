// A shell session on one connected share: command lines split into
// commands and words, each command run from the command table, and its
// failure reported as "COMMAND: what went wrong".
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "share.h"

namespace velto::shell {

// A command typed wrongly: unknown, an argument missing or left over, an
// option the command does not have, a value that does not parse.
class UsageError : public std::invalid_argument {
public:
	using std::invalid_argument::invalid_argument;
};

// One word of a command line: its text with the quotes and backslashes
// taken out, and, when it has wildcards (*, ? or [ unquoted), the pattern
// to match names against, in which the quoted characters that are special
// to fnmatch(3) are escaped with a backslash.
struct Word {
	std::string text;
	std::optional<std::string> pattern;
};

// The names a pattern matches, sorted; none when nothing matches.
using Matcher = std::function<std::vector<std::string>(const std::string &pattern)>;

// The words of one command after its name, taken in order: its options
// (words beginning with '-', up to the first operand or "--") first, then
// its operands.  An operand with wildcards stands for the names it matches
// on the share (next, rest) or on the local file system (next_local,
// rest_local); one that matches nothing is an error.
class Args {
public:
	Args(std::string usage, std::vector<Word> words, Matcher share_matches = {});

	// Takes the option NAME if it was given.
	bool flag(std::string_view name);
	// Takes the option NAME and the word after it as its value.
	std::optional<std::string> option(std::string_view name);
	// Takes the first option word left, as typed: for an operand that may
	// begin with '-' (chmod -w PATH).
	std::optional<std::string> option_word();
	// The next operand; a UsageError naming WHAT when none is left.  A
	// pattern must match one name.
	std::string next(const char *what);
	std::optional<std::string> next_if_any();
	std::string next_local(const char *what);
	std::optional<std::string> next_local_if_any();
	// The remaining operands, at least one, patterns replaced by their
	// matches.
	std::vector<std::string> rest(const char *what);
	std::vector<std::string> rest_local(const char *what);
	// The remaining operands as typed, quotes removed and patterns kept
	// (for commands that hand them on, such as lls).
	std::vector<std::string> rest_as_typed();
	// A UsageError if any word is left.
	void done();

private:
	[[noreturn]] void usage_error(const std::string &why) const;
	// Index of the first operand.
	std::size_t operands_start() const;
	std::optional<Word> take();
	std::vector<std::string> expand(const Word &word, bool local) const;
	std::string one(const Word &word, bool local) const;
	// The forms of next and rest, for share names or local ones.
	std::optional<std::string> take_one(bool local);
	std::string required(std::optional<std::string> word, const char *what) const;
	std::vector<std::string> take_rest(const char *what, bool local);

	std::string usage_;
	std::vector<Word> words_;
	Matcher share_matches_;
	// Set once an operand was taken: the rest are operands too.
	bool in_operands_ = false;
};

struct SessionOptions {
	// Long transfers show a progress line on err.
	bool progress = false;
	// Each command is shown on out, after "> ", before it runs.
	bool echo = false;
	// more runs a pager (out is a terminal).
	bool pager = false;
};

struct Command;

class Session {
public:
	Session(Share &share, std::ostream &out, std::ostream &err, SessionOptions options = {});

	// Runs a line of commands separated by ';'.  A failing command is
	// reported on err and ends the line; the result tells whether every
	// command succeeded.
	bool run_line(const std::string &line);

	Share &share() { return share_; }
	std::ostream &out() { return out_; }
	std::ostream &err() { return err_; }
	bool progress() const { return options_.progress; }
	bool pages() const { return options_.pager; }

	void request_quit() { quit_ = true; }
	bool quit_requested() const { return quit_; }

	// The share paths a pattern matches, each component matched with
	// fnmatch(3) against a listing (a leading '.' only explicitly).
	std::vector<std::string> matches(const std::string &pattern);

private:
	bool run(const std::vector<Word> &words);
	// "!COMMAND": COMMAND run by the local /bin/sh; "!" alone: $SHELL.
	bool run_local(const std::string &command);
	// An evicted client: the share connected again, and the command that
	// met it run once more.
	bool reconnected();
	bool run_again(const Command &command, Args &args);

	Share &share_;
	std::ostream &out_;
	std::ostream &err_;
	SessionOptions options_;
	bool quit_ = false;
};

// The commands of a line and their words, quoted as in a POSIX shell.
// Words are separated by blanks; ';' ends a command; '#' at the start of a
// word begins a comment; '!' at the start of a command makes the rest of
// the line, as typed, one word for the local shell ("!" and that text); a
// backslash keeps the next character literally;
// single quotes keep everything literally, double quotes everything but
// a backslash before $, `, " or a backslash.  Throws UsageError for an
// unterminated quote.
std::vector<std::vector<Word>> split_line(const std::string &line);

struct Command {
	const char *name;
	const char *usage;
	const char *summary;
	void (*run)(Session &session, Args &args);
	// More about the command for "help NAME", or nullptr.
	const char *details = nullptr;
};

// Every command of the shell, in the order help lists them.
const std::vector<Command> &command_table();
// The list help shows: each command's usage and summary, then how lines
// are read.
std::string command_list();
const Command *find_command(std::string_view name);

} // namespace velto::shell
