// velto-shell: an admin's shell for a share served by a back-end module.
//
// Loads the share configuration, connects the share through the host layer
// (which loads the module named by "vfs objects" from "modules dir", as the
// server does) and runs commands: from -c, from standard input, or at an
// interactive prompt with line editing and history.
//
// Exit status: 0 when every command succeeded, 1 when one failed, 2 when
// the shell could not start (options, configuration, connection, cluster).
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <readline/history.h>
#include <readline/readline.h>

#include "interrupt.h"
#include "minicluster.h"
#include "session.h"
#include "tool.h"
#include "version.h"

namespace {

using velto::shell::Session;

constexpr int exit_failed_command = 1;
constexpr int exit_no_start = 2;

struct Options {
	std::string config;
	std::string share;
	std::optional<std::string> commands;
	std::string debug;
	bool echo = false;
	bool minicluster = false;
};

// The share to connect: the one named, else the configuration's only one.
std::string choose_share(const std::string &named)
{
	if (!named.empty()) {
		return named;
	}
	std::vector<std::string> shares = velto::share_names();
	if (shares.size() == 1) {
		return shares[0];
	}
	std::string list;
	for (const std::string &share : shares) {
		list += (list.empty() ? "" : ", ") + share;
	}
	throw std::runtime_error(shares.empty() ? "the configuration defines no share"
						: "name the share to connect: " + list);
}

// Runs commands from a stream, stopping at the first that fails.
int run_script(Session &session, std::istream &in)
{
	std::string line;
	while (!session.quit_requested() && std::getline(in, line)) {
		if (!session.run_line(line)) {
			return exit_failed_command;
		}
	}
	return 0;
}

// The share whose names the prompt completes.
velto::shell::Share *completed_share = nullptr;

char *command_names(const char *text, int state)
{
	static std::size_t next;
	next = state == 0 ? 0 : next;
	const auto &table = velto::shell::command_table();
	while (next < table.size()) {
		const char *name = table[next++].name;
		if (strncmp(name, text, strlen(text)) == 0) {
			return strdup(name);
		}
	}
	return nullptr;
}

// Names on the share that begin with text, a directory's with its '/'.
char *share_names(const char *text, int state)
{
	static std::vector<std::string> matches;
	static std::size_t next;
	if (state == 0) {
		matches.clear();
		next = 0;
		std::string typed = text;
		std::size_t slash = typed.rfind('/');
		std::string dir = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
		std::string prefix = typed.substr(dir.size());
		try {
			for (const auto &entry : completed_share->list(
				 completed_share->path(dir.empty() ? "." : dir))) {
				if (entry.name.starts_with(prefix)) {
					bool is_dir = S_ISDIR(entry.st.st_ex_mode);
					matches.push_back(dir + entry.name + (is_dir ? "/" : ""));
				}
			}
		} catch (const std::exception &) {
			// A directory that cannot be listed completes to nothing.
		}
		// A directory completed alone takes no blank after it.
		rl_completion_suppress_append = matches.size() == 1 && matches[0].ends_with('/');
	}
	return next < matches.size() ? strdup(matches[next++].c_str()) : nullptr;
}

// Whether the word that begins at start of the line is a local path: the
// LOCAL operand of put and get, every operand of mput, lcd, lls and lmkdir, and all
// of a "!" line.
bool completes_local(int start)
{
	std::string before(rl_line_buffer, static_cast<std::size_t>(start));
	if (before.find_first_not_of(" \t") != std::string::npos &&
	    before[before.find_first_not_of(" \t")] == '!') {
		return true;
	}
	std::vector<std::string> words;
	std::istringstream in(before);
	for (std::string word; in >> word;) {
		if (!word.starts_with('-') || words.empty()) {
			words.push_back(word);
		}
	}
	if (words.empty()) {
		return false;
	}
	const std::string &command = words[0];
	std::size_t operand = words.size() - 1;
	return (command == "put" && operand == 0) || (command == "get" && operand == 1) ||
	       command == "mput" || command == "lcd" || command == "lls" || command == "lmkdir";
}

// Completes command names, then names on the share or, for local
// arguments, local names.
char **complete(const char *text, int start, int)
{
	if (start > 0 && completes_local(start)) {
		return nullptr;
	}
	rl_attempted_completion_over = 1;
	return rl_completion_matches(text, start == 0 ? command_names : share_names);
}

// Ctrl-C at the prompt.  The terminal's interrupt character is turned off
// while a line is read, so Ctrl-C reaches readline as a key, in order with
// what was typed before it: as a signal, the terminal would also throw away
// the keys typed but not yet read, which may leave readline waiting for a
// key that never comes.  It drops the line typed so far and shows a fresh
// prompt, as readline programs do; on the empty line right after a command
// that Ctrl-C stopped, it is the second of two, which leave the shell.
bool ctrl_c_leaves = false;
bool leaving = false;

int on_ctrl_c(int, int)
{
	if (ctrl_c_leaves && rl_end == 0) {
		leaving = true;
		rl_done = 1;
		return 0;
	}
	ctrl_c_leaves = false;
	rl_replace_line("", 1);
	rl_crlf();
	rl_on_new_line();
	rl_redisplay();
	return 0;
}

void prepare_prompt_terminal(int meta)
{
	rl_prep_terminal(meta);
	struct termios settings {};
	if (tcgetattr(fileno(rl_instream), &settings) == 0) {
		settings.c_cc[VINTR] = _POSIX_VDISABLE;
		tcsetattr(fileno(rl_instream), TCSANOW, &settings);
	}
}

// The line typed at the prompt; none at the end of the input (Ctrl-D), which
// ends the session as cleanly as quit does, or when Ctrl-C leaves.  While a
// command runs, Ctrl-C stops the command (interrupt.h); after_interrupt
// tells that the last one was stopped so.
std::optional<std::string> read_command(const std::string &prompt, bool after_interrupt)
{
	ctrl_c_leaves = after_interrupt;
	leaving = false;
	// A SIGINT sent from elsewhere is no Ctrl-C of the admin's.
	velto::shell::IgnoredSignal no_interrupts(SIGINT);
	char *text = readline(prompt.c_str());
	std::optional<std::string> line;
	if (leaving) {
		std::cerr << "\nvelto-shell: Ctrl-C twice: leaving the shell\n";
	} else if (text != nullptr) {
		line = text;
	}
	free(text);
	return line;
}

// The history file: $XDG_STATE_HOME/velto-shell/history, by default under
// ~/.local/state; its directory is made when missing.
std::string history_file()
{
	const char *state = getenv("XDG_STATE_HOME");
	const char *home = getenv("HOME");
	std::filesystem::path dir =
	    state != nullptr && *state == '/'
		? std::filesystem::path(state)
		: std::filesystem::path(home != nullptr ? home : ".") / ".local/state";
	dir /= "velto-shell";
	std::error_code ignored;
	std::filesystem::create_directories(dir, ignored);
	return (dir / "history").string();
}

// Lines kept in the history file.
constexpr int history_lines = 1000;

int run_interactive(Session &session)
{
	std::string history = history_file();
	stifle_history(history_lines);
	if (read_history(history.c_str()) != 0) {
		// The lines kept where earlier versions kept them are read once
		// and carried over (that file is left as it is).
		const char *home = getenv("HOME");
		read_history(
		    (std::string(home != nullptr ? home : ".") + "/.velto_shell_history").c_str());
	}
	completed_share = &session.share();
	rl_attempted_completion_function = complete;
	// Ctrl-C at the prompt is a key of read_command's.
	rl_catch_signals = 0;
	rl_prep_term_function = prepare_prompt_terminal;
	rl_bind_key(CTRL('C'), on_ctrl_c);
	bool all_ok = true;
	while (!session.quit_requested()) {
		std::string prompt = session.share().name() + ":" + session.share().cwd() + "> ";
		std::optional<std::string> line =
		    read_command(prompt, velto::shell::interrupts() > 0);
		if (!line) {
			std::cout << "\n";
			break;
		}
		if (line->find_first_not_of(" \t") != std::string::npos) {
			// Each line is kept at once: a shell that is killed loses none.
			add_history(line->c_str());
			if (append_history(1, history.c_str()) != 0) {
				write_history(history.c_str());
			}
			history_truncate_file(history.c_str(), history_lines);
		}
		all_ok = session.run_line(*line) && all_ok;
	}
	return all_ok ? 0 : exit_failed_command;
}

int run(const Options &options)
{
	std::optional<velto::tools::Minicluster> cluster;
	std::string config = options.config;
	if (options.minicluster) {
		cluster.emplace();
		config = cluster->config();
	}
	if (config.empty() && getenv("VELTO_CONFIG") == nullptr) {
		throw std::runtime_error("no configuration: give --config FILE, set VELTO_CONFIG "
					 "or use --minicluster");
	}
	std::string error;
	if (!velto::load_config(config.empty() ? nullptr : config.c_str(), &error)) {
		throw std::runtime_error("configuration: " + error);
	}
	if (!options.debug.empty() && !velto::set_debug_levels(options.debug.c_str())) {
		throw std::runtime_error("'" + options.debug + "' is not a debug level setting");
	}
	std::string name = choose_share(options.share);
	// Unknown options are told once, after the module has asked for its
	// own: as warnings after a connect, or after the connect's failure as
	// what may be why it failed.
	auto unknown_options = [&name] {
		return velto::unknown_options(velto::share_number(name.c_str()));
	};
	std::unique_ptr<velto::shell::Share> share;
	try {
		share = velto::shell::Share::connect(name);
	} catch (const std::exception &e) {
		std::cerr << "velto-shell: " << e.what() << "\n";
		for (const std::string &warning : unknown_options()) {
			std::cerr << "velto-shell: note: " << warning
				  << ": a misspelt option may be why connecting failed\n";
		}
		return exit_no_start;
	}
	for (const std::string &warning : unknown_options()) {
		std::cerr << "velto-shell: warning: " << warning << "\n";
	}
	velto::shell::catch_interrupts();
	Session session(*share, std::cout, std::cerr,
			{.progress = isatty(STDERR_FILENO) != 0,
			 .echo = options.echo,
			 .pager = isatty(STDOUT_FILENO) != 0});
	if (options.commands) {
		return session.run_line(*options.commands) ? 0 : exit_failed_command;
	}
	if (isatty(STDIN_FILENO) == 0) {
		return run_script(session, std::cin);
	}
	return run_interactive(session);
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"An admin's shell for a share served by a back-end module: every file, "
		     "ACL and DFS operation, and a self-check.",
		     "velto-shell"};
	Options options;
	velto::tools::start_tool("velto-shell");
	std::string named_share;
	app.add_option("share", options.share,
		       "the share to connect (default: the configuration's only share)")
	    ->type_name("SHARE");
	app.add_option("--share", named_share, "the share to connect, as the positional SHARE")
	    ->type_name("NAME");
	app.add_option("--config,-s", options.config,
		       "the share configuration file (default: $VELTO_CONFIG)")
	    ->type_name("FILE");
	app.add_option("--command,-c", options.commands,
		       "commands to run, separated by ';' (default: from standard input, or a "
		       "prompt on a terminal)")
	    ->type_name("COMMANDS");
	app.add_flag("-x,--echo", options.echo, "show each command before its output");
	app.add_option("-d,--debug", options.debug, "debug levels, e.g. 10 or \"vfs:10 all:1\"")
	    ->type_name("LEVELS");
	app.add_flag("--minicluster", options.minicluster,
		     "start a throwaway cluster and a share \"cluster\" on it; stop it on exit")
	    ->excludes("--config");
	app.set_version_flag("--version",
			     "velto-shell " VELTO_VERSION " (commit " VELTO_COMMIT ")");
	app.footer(
	    "velto-shell and velto-fuse share the long options --config FILE, --share NAME,\n"
	    "--debug LEVELS and --minicluster. Their short options differ: here -c is\n"
	    "--command (as in sh -c) and -s is --config, while velto-fuse's -c is --config\n"
	    "and -s is --share; scripts meant for both use the long forms.\n"
	    "\n"
	    "Commands (at the prompt, from standard input or with --command; 'help NAME'\n"
	    "explains one):\n" +
	    velto::shell::command_list() +
	    "\n"
	    "Exit status: 0 when every command succeeded, 1 when one failed, 2 when the\n"
	    "shell could not start.");
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		return app.exit(e) == 0 ? 0 : exit_no_start;
	}
	if (!named_share.empty() && !options.share.empty() && named_share != options.share) {
		std::cerr << "velto-shell: two shares named: '" << options.share
			  << "' and --share '" << named_share << "'\n";
		return exit_no_start;
	}
	if (!named_share.empty()) {
		options.share = named_share;
	}
	try {
		return run(options);
	} catch (const std::exception &e) {
		std::cerr << "velto-shell: " << e.what() << "\n";
		return exit_no_start;
	}
}
