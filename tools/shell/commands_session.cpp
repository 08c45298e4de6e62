// lcd, lpwd, lmkdir, lls, history, set, help, quit.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <readline/history.h>

#include "commands.h"
#include "format.h"

// POSIX leaves it to the program to declare this variable; lls passes it on so that ls runs with
// the shell's own environment.
extern char **environ;

namespace velto::shell::commands {

// Changes the working directory of the whole process, which is what lpwd prints and what relative
// names in lmkdir and lls start from.
void lcd(Session &s, Args &args)
{
	(void)s;
	const char *home = getenv("HOME");
	std::optional<std::string> dir = args.next_local_if_any();
	args.done();
	// The typed directory wins, then HOME, then "/" if HOME is not set.
	std::string to = dir ? *dir : home != nullptr ? home : "/";
	if (::chdir(to.c_str()) != 0) {
		fail_errno("chdir", "local directory " + to, errno);
	}
}

void lpwd(Session &s, Args &args)
{
	args.done();
	// Given a null buffer, getcwd allocates one of the needed size, which must be released with
	// free.
	char *dir = getcwd(nullptr, 0);
	if (dir == nullptr) {
		fail_errno("getcwd", "", errno);
	}
	s.out() << dir << "\n";
	free(dir);
}

void lls(Session &s, Args &args)
{
	std::vector<std::string> words = args.rest_as_typed();
	words.insert(words.begin(), "ls");
	// The pointers lead into the strings of words, so words must not change until the process is
	// spawned.
	std::vector<char *> argv;
	for (std::string &word : words) {
		argv.push_back(word.data());
	}
	argv.push_back(nullptr);
	// The child writes to the same terminal or file directly, so output still buffered here would
	// otherwise appear after its listing.
	s.out().flush();
	pid_t pid = -1;
	// posix_spawnp returns its error number instead of setting errno. No command shell is
	// involved, so the words reach ls without further expansion.
	int error = posix_spawnp(&pid, "ls", nullptr, nullptr, argv.data(), environ);
	if (error != 0) {
		fail_errno("run", "ls", error);
	}
	int status = 0;
	// A signal can interrupt the wait; it is then repeated so that the child is still collected.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		throw std::runtime_error("ls failed");
	}
}

void lmkdir(Session &s, Args &args)
{
	(void)s;
	// Directories are made in the order typed, and those made before a failure stay. The umask
	// reduces mode 0777.
	for (const std::string &dir : args.rest_local("DIR")) {
		if (::mkdir(dir.c_str(), 0777) != 0) {
			fail_errno("mkdir", "local directory " + dir, errno);
		}
	}
}

void history(Session &s, Args &args)
{
	args.done();
	HIST_ENTRY **entries = history_list();
	// The list is null while there is no history. Numbering starts at history_base, so an entry
	// keeps its number when older ones are dropped.
	for (int i = 0; entries != nullptr && entries[i] != nullptr; i++) {
		s.out() << strprintf("%5d  %s\n", history_base + i, entries[i]->line);
	}
}

void set(Session &s, Args &args)
{
	(void)s;
	std::string setting = args.next("SETTING (debug)");
	if (setting != "debug") {
		throw UsageError("unknown setting '" + setting + "' (there is: debug)");
	}
	std::string cls = args.next("CLASS");
	std::string level = args.next("LEVEL");
	args.done();
	// Class and level are joined as one setting, so "vfs" and "10" become "vfs:10".
	if (!set_debug_levels((cls + ":" + level).c_str())) {
		throw UsageError("'" + cls + " " + level +
				 "' is not a debug setting (CLASS: all, vfs or 0 to 31; LEVEL: a "
				 "number)");
	}
}

void help(Session &s, Args &args)
{
	std::optional<std::string> name = args.next_if_any();
	args.done();
	if (name) {
		const Command *command = find_command(*name);
		if (command == nullptr) {
			throw UsageError("unknown command '" + *name + "'");
		}
		s.out() << "usage: " << command->usage << "\n  " << command->summary << "\n";
		if (command->details != nullptr) {
			s.out() << command->details << "\n";
		}
		return;
	}
	s.out() << command_list();
}

void quit(Session &s, Args &args)
{
	args.done();
	s.request_quit();
}

} // namespace velto::shell::commands
