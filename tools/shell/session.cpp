#include "session.h"

#include <algorithm>
#include <exception>

namespace velto::shell {

/* ------------------------------------------------------------------ */
/* Args                                                                */
/* ------------------------------------------------------------------ */

Args::Args(std::string usage, std::vector<std::string> words)
    : usage_(std::move(usage)), words_(std::move(words))
{
}

void Args::usage_error(const std::string &why) const
{
	throw UsageError(why + " (usage: " + usage_ + ")");
}

std::size_t Args::operands_start() const
{
	if (in_operands_) {
		return 0;
	}
	std::size_t i = 0;
	while (i < words_.size() && words_[i].size() > 1 && words_[i][0] == '-' &&
	       words_[i] != "--") {
		i++;
	}
	return i;
}

bool Args::flag(std::string_view name)
{
	auto end = words_.begin() + static_cast<std::ptrdiff_t>(operands_start());
	auto found = std::find(words_.begin(), end, name);
	if (found == end) {
		return false;
	}
	words_.erase(found);
	return true;
}

std::optional<std::string> Args::option(std::string_view name)
{
	auto end = words_.begin() + static_cast<std::ptrdiff_t>(operands_start());
	auto found = std::find(words_.begin(), end, name);
	if (found == end) {
		return std::nullopt;
	}
	if (found + 1 == words_.end()) {
		usage_error("option " + std::string(name) + " needs a value");
	}
	std::string value = *(found + 1);
	words_.erase(found, found + 2);
	return value;
}

std::optional<std::string> Args::next_if_any()
{
	if (!in_operands_) {
		if (operands_start() > 0) {
			usage_error("unknown option " + words_[0]);
		}
		if (!words_.empty() && words_[0] == "--") {
			words_.erase(words_.begin());
		}
		in_operands_ = true;
	}
	if (words_.empty()) {
		return std::nullopt;
	}
	std::string word = words_.front();
	words_.erase(words_.begin());
	return word;
}

std::string Args::next(const char *what)
{
	std::optional<std::string> word = next_if_any();
	if (!word) {
		usage_error(std::string("missing ") + what);
	}
	return *word;
}

std::vector<std::string> Args::rest(const char *what)
{
	std::vector<std::string> words{next(what)};
	while (std::optional<std::string> word = next_if_any()) {
		words.push_back(*word);
	}
	return words;
}

void Args::done()
{
	if (std::optional<std::string> word = next_if_any()) {
		usage_error("unexpected argument '" + *word + "'");
	}
}

/* ------------------------------------------------------------------ */
/* Lines                                                               */
/* ------------------------------------------------------------------ */

std::vector<std::vector<std::string>> split_line(const std::string &line)
{
	std::vector<std::vector<std::string>> commands(1);
	std::string word;
	bool in_word = false;
	auto end_word = [&] {
		if (in_word) {
			commands.back().push_back(word);
		}
		word.clear();
		in_word = false;
	};
	for (std::size_t i = 0; i < line.size(); i++) {
		char c = line[i];
		if (c == '\'' || c == '"') {
			std::size_t close = i + 1;
			while (close < line.size() && line[close] != c) {
				if (c == '"' && line[close] == '\\' && close + 1 < line.size() &&
				    (line[close + 1] == '"' || line[close + 1] == '\\')) {
					close++;
				}
				word += line[close++];
			}
			if (close == line.size()) {
				throw UsageError(std::string("unterminated ") + c + " quote");
			}
			in_word = true;
			i = close;
		} else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			end_word();
		} else if (c == ';') {
			end_word();
			commands.emplace_back();
		} else if (c == '#' && !in_word) {
			break;
		} else {
			word += c;
			in_word = true;
		}
	}
	end_word();
	std::erase_if(commands,
		      [](const std::vector<std::string> &words) { return words.empty(); });
	return commands;
}

/* ------------------------------------------------------------------ */
/* Session                                                             */
/* ------------------------------------------------------------------ */

Session::Session(Share &share, std::ostream &out, std::ostream &err, SessionOptions options)
    : share_(share), out_(out), err_(err), options_(options)
{
}

bool Session::run_line(const std::string &line)
{
	std::vector<std::vector<std::string>> commands;
	try {
		commands = split_line(line);
	} catch (const UsageError &e) {
		err_ << e.what() << "\n";
		return false;
	}
	for (const std::vector<std::string> &words : commands) {
		if (!run(words)) {
			return false;
		}
		if (quit_) {
			break;
		}
	}
	return true;
}

bool Session::run(const std::vector<std::string> &words)
{
	if (options_.echo) {
		out_ << ">";
		for (const std::string &word : words) {
			out_ << " " << word;
		}
		out_ << std::endl;
	}
	const Command *command = find_command(words[0]);
	if (command == nullptr) {
		err_ << "unknown command '" << words[0] << "' (try 'help')\n";
		return false;
	}
	Args args(command->usage, std::vector<std::string>(words.begin() + 1, words.end()));
	try {
		command->run(*this, args);
		out_.flush();
		return true;
	} catch (const std::exception &e) {
		out_.flush();
		err_ << command->name << ": " << e.what() << "\n";
		return false;
	}
}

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
