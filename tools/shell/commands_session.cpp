// set, help, quit.
#include <algorithm>

#include "commands.h"

namespace velto::shell::commands {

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
	constexpr std::size_t width = 34;
	for (const Command &command : command_table()) {
		std::string usage = command.usage;
		if (usage.size() < width) {
			s.out() << "  " << usage << std::string(width - usage.size(), ' ');
		} else {
			s.out() << "  " << usage << "\n  " << std::string(width, ' ');
		}
		s.out() << command.summary << "\n";
	}
	s.out() << "Paths beginning with / start at the share's root; others at the current "
		   "directory.\nSeparate commands with ';', quote words with ' or \".\n";
}

void quit(Session &s, Args &args)
{
	args.done();
	s.request_quit();
}

} // namespace velto::shell::commands
