/*
 * Splits a typed line into commands and runs them one after another on the connected share.
 * Session::run_line parses the whole line before anything runs, then gives each word list to run,
 * which sends a "!" line to the local shell and looks other names up in the command table. The
 * command draws its words from an Args, options first and operands after, since taking the first
 * operand closes the options. A wildcard word keeps its pattern until it is taken as an operand;
 * then glob matches it against local names, or Session::matches against the share. Errors travel
 * as exceptions up to run, which prints them and returns false, and that drops the rest of the
 * line.
 */
#include "session.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "format.h"
#include "interrupt.h"

namespace velto::shell {

/* ------------------------------------------------------------------ */
/* Args                                                                */
/* ------------------------------------------------------------------ */

Args::Args(std::string usage, std::vector<Word> words, Matcher share_matches)
    : usage_(std::move(usage)), words_(std::move(words)), share_matches_(std::move(share_matches))
{
}

// Must not return: required dereferences its word and option reads the following word right after
// calling this, relying on the throw.
void Args::usage_error(const std::string &why) const
{
	throw UsageError(why + " (usage: " + usage_ + ")");
}

// Counts the leading option words, which is also the index of the first operand. A lone "-" is an
// operand and "--" ends the options, so "-l -h -- -x" gives 2. Once take has switched to operands
// the answer is 0, which keeps flag and option from claiming an operand that begins with '-'.
std::size_t Args::operands_start() const
{
	if (in_operands_) {
		return 0;
	}
	std::size_t i = 0;
	while (i < words_.size() && words_[i].text.size() > 1 && words_[i].text[0] == '-' &&
	       words_[i].text != "--") {
		i++;
	}
	return i;
}

namespace {

// Whether word groups single-letter options ("-lh"): one '-', then letters.
bool grouped(const std::string &word)
{
	// "-l" is too short to be a group, and "--all" and "-m5" hold a character after the first '-'
	// that is not a letter, so none of them is split up.
	return word.size() > 2 && word[0] == '-' &&
	       std::all_of(word.begin() + 1, word.end(), [](char c) { return isalpha(c) != 0; });
}

// The letter of a single-letter option name ("-l"), or 0.
char letter(std::string_view name)
{
	return name.size() == 2 && name[0] == '-' && isalpha(name[1]) != 0 ? name[1] : 0;
}

} // namespace

// Removes one occurrence per call. A whole word equal to the name wins over a letter inside a
// group: flag("-l") turns "-lh" into "-h", which a later flag("-h") then finds as a word of its
// own.
bool Args::flag(std::string_view name)
{
	auto end = words_.begin() + static_cast<std::ptrdiff_t>(operands_start());
	auto found = std::find_if(words_.begin(), end,
				  [name](const Word &word) { return word.text == name; });
	if (found != end) {
		words_.erase(found);
		return true;
	}
	// A letter of a group is taken out of it; what is left of the group
	// is still to be taken (or refused as unknown).
	char c = letter(name);
	found = std::find_if(words_.begin(), end, [c](const Word &word) {
		return c != 0 && grouped(word.text) && word.text.find(c, 1) != std::string::npos;
	});
	if (found == end) {
		return false;
	}
	found->text.erase(found->text.find(c, 1), 1);
	return true;
}

// The value is the next word whatever it looks like, even one beginning with '-', and it is used
// as typed, without wildcard expansion. A value ends the run of leading options: in "-m 5 -R dir"
// the "-R" comes into reach only after "-m 5" has been removed, so a command takes options with
// values before its flags.
std::optional<std::string> Args::option(std::string_view name)
{
	auto end = words_.begin() + static_cast<std::ptrdiff_t>(operands_start());
	// The option itself, or the last letter of a group ("-Rm ENTRIES").
	char c = letter(name);
	auto found = std::find_if(words_.begin(), end, [name, c](const Word &word) {
		return word.text == name || (c != 0 && grouped(word.text) && word.text.back() == c);
	});
	if (found == end) {
		return std::nullopt;
	}
	if (found + 1 == words_.end()) {
		usage_error("option " + std::string(name) + " needs a value");
	}
	std::string value = (found + 1)->text;
	if (found->text == name) {
		words_.erase(found, found + 2);
	} else {
		// In "-Rm 5" only the 'm' is used up; "-R" stays for its own flag call.
		found->text.pop_back();
		words_.erase(found + 1);
	}
	return value;
}

// Hands out the first leading option word whole, known or not and with a group left together, so
// the caller has to interpret it.
std::optional<std::string> Args::option_word()
{
	if (operands_start() == 0) {
		return std::nullopt;
	}
	std::string text = words_.front().text;
	words_.erase(words_.begin());
	return text;
}

// The first call is the switch from options to operands. Any option word not claimed by then is
// refused as unknown, and one "--" is dropped. Later words are operands even when they begin with
// '-', and a second "--" is an ordinary operand.
std::optional<Word> Args::take()
{
	if (!in_operands_) {
		if (operands_start() > 0) {
			usage_error("unknown option " + words_[0].text);
		}
		if (!words_.empty() && words_[0].text == "--") {
			words_.erase(words_.begin());
		}
		in_operands_ = true;
	}
	if (words_.empty()) {
		return std::nullopt;
	}
	Word word = words_.front();
	words_.erase(words_.begin());
	return word;
}

// Never returns an empty list: a pattern that matches nothing throws, which lets one read
// names[0]. A word without a wildcard is passed through with no check that the name exists.
std::vector<std::string> Args::expand(const Word &word, bool local) const
{
	if (!word.pattern) {
		return {word.text};
	}
	std::vector<std::string> names;
	if (local) {
		// Zeroed first because globfree runs on it even when glob fails.
		glob_t found{};
		if (glob(word.pattern->c_str(), GLOB_TILDE, nullptr, &found) == 0) {
			names.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
		}
		globfree(&found);
	} else if (share_matches_) {
		names = share_matches_(*word.pattern);
	}
	if (names.empty()) {
		throw std::runtime_error("no " + std::string(local ? "local " : "") +
					 "name matches '" + word.text + "'");
	}
	return names;
}

std::string Args::one(const Word &word, bool local) const
{
	std::vector<std::string> names = expand(word, local);
	if (names.size() > 1) {
		usage_error("'" + word.text + "' matches " + std::to_string(names.size()) +
			    " names, this takes one");
	}
	return names[0];
}

std::optional<std::string> Args::take_one(bool local)
{
	std::optional<Word> word = take();
	if (!word) {
		return std::nullopt;
	}
	return one(*word, local);
}

std::string Args::required(std::optional<std::string> word, const char *what) const
{
	if (!word) {
		usage_error(std::string("missing ") + what);
	}
	return *word;
}

// Keeps the order typed and does not merge duplicates: "*.c a.c" yields a.c twice when the pattern
// matches it too.
std::vector<std::string> Args::take_rest(const char *what, bool local)
{
	std::vector<std::string> names;
	while (std::optional<Word> word = take()) {
		std::vector<std::string> more = expand(*word, local);
		names.insert(names.end(), more.begin(), more.end());
	}
	if (names.empty()) {
		usage_error(std::string("missing ") + what);
	}
	return names;
}

std::optional<std::string> Args::next_if_any()
{
	return take_one(false);
}

std::string Args::next(const char *what)
{
	return required(next_if_any(), what);
}

std::optional<std::string> Args::next_local_if_any()
{
	return take_one(true);
}

std::string Args::next_local(const char *what)
{
	return required(next_local_if_any(), what);
}

std::vector<std::string> Args::rest(const char *what)
{
	return take_rest(what, false);
}

std::vector<std::string> Args::rest_local(const char *what)
{
	return take_rest(what, true);
}

// Goes around take, so options and "--" stay in the list, patterns are not expanded and an empty
// list is no error.
std::vector<std::string> Args::rest_as_typed()
{
	std::vector<std::string> words;
	for (const Word &word : words_) {
		words.push_back(word.text);
	}
	words_.clear();
	return words;
}

// Because it asks take, it also refuses options that were not claimed: after flag("-l") has used
// its letter of "-lz", the error names "-z".
void Args::done()
{
	if (std::optional<Word> word = take()) {
		usage_error("unexpected argument '" + word->text + "'");
	}
}

/* ------------------------------------------------------------------ */
/* Lines                                                               */
/* ------------------------------------------------------------------ */

std::vector<std::vector<Word>> split_line(const std::string &line)
{
	// No name holds one; a word cut short at it would name another.
	if (line.find('\0') != std::string::npos) {
		throw UsageError("a NUL byte in a command line (no name can hold one)");
	}
	// Each word is built twice in parallel: text is what was meant, pattern is the same with
	// quoted or escaped wildcards behind a backslash. Typing a\** gives the text a** and the
	// pattern a\**, where only the last star is wild. The pattern is kept only if an unquoted
	// wildcard was seen.
	std::vector<std::vector<Word>> commands(1);
	Word word;
	std::string pattern;
	bool in_word = false;
	bool wild = false;
	// A character that stands for itself, also in a pattern.
	auto literal = [&](char c) {
		word.text += c;
		if (c == '*' || c == '?' || c == '[' || c == '\\') {
			pattern += '\\';
		}
		pattern += c;
		in_word = true;
	};
	auto end_word = [&] {
		if (in_word) {
			if (wild) {
				word.pattern = pattern;
			}
			commands.back().push_back(word);
		}
		word = Word{};
		pattern.clear();
		in_word = wild = false;
	};
	char quote = 0;
	for (std::size_t i = 0; i < line.size(); i++) {
		char c = line[i];
		// A backslash at the very end of the line has nothing to escape and falls through to
		// literal, so it stands for itself.
		bool escapable = i + 1 < line.size();
		if (quote == '\'') {
			if (c == '\'') {
				quote = 0;
			} else {
				literal(c);
			}
		} else if (quote == '"') {
			if (c == '"') {
				quote = 0;
			} else if (c == '\\' && escapable &&
				   std::string_view("$`\"\\\n").find(line[i + 1]) !=
				       std::string_view::npos) {
				// Inside double quotes a backslash escapes only the characters listed above;
				// before another one it is kept. A backslash before a newline joins the lines and
				// adds nothing.
				if (line[++i] != '\n') {
					literal(line[i]);
				}
			} else {
				literal(c);
			}
		} else if (c == '\\' && escapable) {
			if (line[++i] != '\n') {
				literal(line[i]);
			}
		} else if (c == '\'' || c == '"') {
			quote = c;
			// Set at the quote itself, so that '' makes an empty word instead of none.
			in_word = true;
		} else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			end_word();
		} else if (c == ';') {
			end_word();
			commands.emplace_back();
		} else if (c == '#' && !in_word) {
			// Only a '#' at the start of a word begins a comment; "a#b" stays one word.
			break;
		} else if (c == '!' && !in_word && commands.back().empty()) {
			// The rest of the line, as typed, is for the local shell.
			commands.back() = {Word{"!", {}}, Word{line.substr(i + 1), {}}};
			return commands;
		} else if (c == '*' || c == '?' || c == '[') {
			word.text += c;
			pattern += c;
			in_word = wild = true;
		} else {
			literal(c);
		}
	}
	if (quote != 0) {
		throw UsageError(std::string("unterminated ") + quote + " quote");
	}
	end_word();
	// A blank line, a trailing ';' or ";;" leaves empty word lists here, and Session::run reads
	// words[0].
	std::erase_if(commands, [](const std::vector<Word> &words) { return words.empty(); });
	return commands;
}

/* ------------------------------------------------------------------ */
/* Session                                                             */
/* ------------------------------------------------------------------ */

namespace {

// A word as it would be typed: in single quotes when it has characters
// that the line splitter treats specially.
std::string quoted(const std::string &text)
{
	if (!text.empty() &&
	    text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
				   "_./:,=@%+-") == std::string::npos) {
		return text;
	}
	std::string word = "'";
	for (char c : text) {
		// A single quote cannot stand inside single quotes, so it closes them, adds an escaped one
		// and opens them again: it's becomes 'it'\''s'.
		word += c == '\'' ? "'\\''" : std::string(1, c);
	}
	return word + "'";
}

} // namespace

Session::Session(Share &share, std::ostream &out, std::ostream &err, SessionOptions options)
    : share_(share), out_(out), err_(err), options_(options)
{
}

// A quoting error anywhere stops the line before its first command: "ls; cat 'x" runs nothing.
// After that, commands before a failing one have taken effect. A quit skips the rest of the line
// but still counts as success.
bool Session::run_line(const std::string &line)
{
	std::vector<std::vector<Word>> commands;
	try {
		commands = split_line(line);
	} catch (const UsageError &e) {
		err_ << e.what() << "\n";
		return false;
	}
	for (const std::vector<Word> &words : commands) {
		if (!run(words)) {
			return false;
		}
		if (quit_) {
			break;
		}
	}
	return true;
}

bool Session::run(const std::vector<Word> &words)
{
	if (options_.echo) {
		out_ << ">";
		for (const Word &word : words) {
			// A word with a pattern is shown bare, since quoting it would turn its wildcards into
			// plain characters if the echoed line were typed again.
			out_ << " " << (word.pattern ? word.text : quoted(word.text));
		}
		out_ << std::endl;
	}
	if (words[0].text == "!") {
		return run_local(words[1].text);
	}
	const Command *command = find_command(words[0].text);
	if (command == nullptr) {
		err_ << "unknown command '" << words[0].text << "' (try 'help')\n";
		return false;
	}
	Args args(command->usage, std::vector<Word>(words.begin() + 1, words.end()),
		  [this](const std::string &pattern) { return matches(pattern); });
	// Without this, a Ctrl-C counted during an earlier command would stop this one at its first
	// check.
	clear_interrupts();
	bool ok = true;
	try {
		command->run(*this, args);
		out_.flush();
	} catch (const Failure &e) {
		out_.flush();
		if (e.error() == ESHUTDOWN && reconnected()) {
			ok = run_again(*command, args);
		} else {
			err_ << command->name << ": " << e.what() << "\n";
			ok = false;
		}
	} catch (const std::exception &e) {
		// Interrupted arrives here as well and is reported as "interrupted" after the command's
		// name. Output is flushed before the message so that the two appear in order on a
		// terminal.
		out_.flush();
		err_ << command->name << ": " << e.what() << "\n";
		ok = false;
	}
	// Looked at only once the command has ended. The shell leaves even if the command finished
	// well in spite of the two Ctrl-Cs, and then ok stays true.
	if (interrupts() > 1) {
		err_ << "velto-shell: Ctrl-C twice: leaving the shell\n";
		quit_ = true;
	}
	return ok;
}

/* After the cluster shut the share's client down (evicted it): the share
 * connected again, said once.  false when the connect failed. */
bool Session::reconnected()
{
	try {
		share_.reconnect();
	} catch (const std::exception &e) {
		err_ << "velto-shell: the cluster evicted this client; connecting the share again "
			"failed: "
		     << e.what() << "\n";
		return false;
	}
	err_ << "velto-shell: the cluster evicted this client; connected the share again\n";
	return true;
}

/* A command whose first run met the evicted client, once more on the new
 * connection. */
bool Session::run_again(const Command &command, Args &args)
{
	try {
		command.run(*this, args);
		out_.flush();
		return true;
	} catch (const std::exception &e) {
		out_.flush();
		err_ << command.name << ": " << e.what() << "\n";
		return false;
	}
}

// With nothing but blanks after the "!", starts the user's $SHELL, or /bin/sh when that is unset
// or empty. A command ending with "exit 3" is reported as "exit status 3" and fails the line.
bool Session::run_local(const std::string &command)
{
	std::string text = command;
	if (text.find_first_not_of(" \t") == std::string::npos) {
		const char *shell = getenv("SHELL");
		text = shell != nullptr && *shell != '\0' ? shell : "/bin/sh";
	}
	// The child writes to the same terminal or file directly, so output still buffered here would
	// otherwise appear after its own.
	out_.flush();
	int status = std::system(text.c_str());
	if (status == 0) {
		return true;
	}
	err_ << "!: " << text << ": "
	     << (status == -1          ? std::string("cannot run /bin/sh")
		 : WIFEXITED(status)   ? "exit status " + std::to_string(WEXITSTATUS(status))
		 : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
				       : "failed")
	     << "\n";
	return false;
}

std::vector<std::string> Session::matches(const std::string &pattern)
{
	// Components of the pattern, backslashes kept.
	std::vector<std::string> parts;
	for (std::size_t start = 0; start <= pattern.size();) {
		std::size_t end = start;
		while (end < pattern.size() && pattern[end] != '/') {
			// Steps over a backslash and the character it escapes as one, but never past the end
			// of the pattern.
			end += pattern[end] == '\\' && end + 1 < pattern.size() ? 2 : 1;
		}
		// Empty components are skipped, so "a//b*" is treated as "a/b*". The leading '/' of an
		// absolute pattern is put back through the first value of found.
		if (end > start) {
			parts.push_back(pattern.substr(start, end - start));
		}
		start = end + 1;
	}
	auto wild = [](const std::string &part) {
		for (std::size_t i = 0; i < part.size(); i++) {
			if (part[i] == '\\') {
				i++;
			} else if (part[i] == '*' || part[i] == '?' || part[i] == '[') {
				return true;
			}
		}
		return false;
	};
	auto unescaped = [](const std::string &part) {
		std::string text;
		for (std::size_t i = 0; i < part.size(); i++) {
			if (part[i] == '\\' && i + 1 < part.size()) {
				i++;
			}
			text += part[i];
		}
		return text;
	};
	auto under = [](const std::string &prefix, const std::string &name) {
		return prefix.empty() ? name : joined(prefix, name);
	};
	std::vector<std::string> found{pattern.starts_with('/') ? "/" : ""};
	for (const std::string &part : parts) {
		std::vector<std::string> next;
		for (const std::string &prefix : found) {
			if (!wild(part)) {
				next.push_back(under(prefix, unescaped(part)));
				continue;
			}
			std::vector<DirEntry> entries;
			try {
				entries =
				    share_.list(share_.path(prefix.empty() ? "." : prefix), false);
			} catch (const Failure &) {
				// What cannot be listed matches nothing.
			}
			for (const DirEntry &entry : entries) {
				// fnmatch reads the backslashes kept in part as escapes, so a quoted star matches
				// only a star. FNM_PERIOD keeps "*" from matching names that begin with a dot,
				// which have to be asked for as ".*".
				if (fnmatch(part.c_str(), entry.name.c_str(), FNM_PERIOD) == 0) {
					next.push_back(under(prefix, entry.name));
				}
			}
		}
		found = std::move(next);
	}
	std::sort(found.begin(), found.end());
	return found;
}

// The whole name has to match; an abbreviation is not found. The result points into the command
// table and is null for an unknown name, which callers must check.
const Command *find_command(std::string_view name)
{
	for (const Command &command : command_table()) {
		if (name == command.name) {
			return &command;
		}
	}
	return nullptr;
}

} // namespace velto::shell
