/*
 * Holds the shell's command set as data and builds the general help listing from it. An entry ties
 * the word typed at the prompt to a usage line, a one-line summary, the function that carries the
 * command out and, for some, a longer explanation. command_list walks the same table, so a new
 * entry appears in the listing without further work. The listing takes only usage and summary from
 * each entry and closes with the rules on paths, wildcards and quoting that hold for all commands.
 */
#include "commands.h"

namespace velto::shell {

// Returns a reference to one table that lives until the program ends, so callers may keep pointers
// to its entries. It is const and nobody can add to it at run time; a command becomes known by an
// entry here together with its function in the commands namespace.
const std::vector<Command> &command_table()
{
	namespace c = commands;
	// Built on the first call and reused afterwards; C++ guarantees that this happens once even
	// with several threads. Entry order is the order of the listing, so related commands stand
	// together. Neighbouring literals are joined with nothing between them, so a line of help ends
	// only where \n is written, and the last line of a text carries none. Backslashes are doubled
	// for C++: the mkdfs example '\\\\server\\docs' is shown as '\\server\docs'. Two names may
	// share one function, as quit and exit do. The texts promise behaviour to users, so they must
	// change together with the commands.
	static const std::vector<Command> table = {
	    {"ls", "ls [-ladRh] [PATH...]", "list directories (or files)", c::ls,
	     "-l shows modes (with a '+' for an ACL beyond the mode), links, owners, sizes,\n"
	     "times and link targets; -h sizes in KiB, MiB, ...; -a also names beginning\n"
	     "with '.' (and . and ..); -R lists subdirectories too; -d lists a directory\n"
	     "itself, not its content. Single-letter options group: ls -lh."},
	    {"find", "find [PATH...] [-name PATTERN] [-type f|d|l]",
	     "show every path below PATH (default .) that matches", c::find,
	     "PATTERN matches the last component (fnmatch, quote it); options may come\n"
	     "first: find -name '*.txt' /docs. Paths start with PATH as typed (find .\n"
	     "shows ./a)."},
	    {"du", "du [-sh] [PATH...]",
	     "show the bytes of each directory below PATH, contents included", c::du,
	     "Sizes are the files' lengths in bytes; -s shows each PATH's total only, -h in\n"
	     "KiB, MiB, ..."},
	    {"stat", "stat PATH", "show the attributes of PATH, following a final symbolic link",
	     c::stat},
	    {"lstat", "lstat PATH", "show the attributes of PATH itself", c::lstat},
	    {"cd", "cd [DIR]", "change the current directory (no DIR: the share's root)", c::cd},
	    {"pwd", "pwd", "show the current directory", c::pwd},
	    {"realpath", "realpath PATH", "show the absolute form of PATH", c::realpath},
	    {"mkdir", "mkdir [-m MODE] DIR...", "make directories (mode 0755 by default)",
	     c::mkdir},
	    {"rmdir", "rmdir DIR...", "remove empty directories", c::rmdir},
	    {"rm", "rm [-r] PATH...", "remove files, links and nodes (-r: directories too)", c::rm,
	     "With -r a directory is removed with everything below it; a symbolic link\n"
	     "is removed itself, never followed."},
	    {"mv", "mv FROM TO | mv FROM... DIR", "rename FROM to TO, or move names into DIR",
	     c::mv, "When TO is an existing directory (or a link to one), FROM moves into it."},
	    {"ln", "ln [-s] TARGET LINK", "make a hard link, or with -s a symbolic link", c::ln},
	    {"readlink", "readlink LINK", "show the whole target text of a symbolic link",
	     c::readlink},
	    {"mknod", "mknod [-m MODE] PATH p|c|b [MAJOR MINOR]",
	     "make a fifo (p) or a character (c) or block (b) device node", c::mknod},
	    {"put", "put [-r] [-p] LOCAL [REMOTE]", "copy a local file (-r: a tree) to the share",
	     c::put,
	     "Without REMOTE, or when REMOTE is a directory or ends in '/', the copy takes\n"
	     "LOCAL's name in it. -p keeps LOCAL's mode and times. A file is written to a\n"
	     "hidden name beside REMOTE and renamed onto it once complete and flushed, with\n"
	     "the owner, mode and ACL an existing REMOTE had: a transfer that fails or is\n"
	     "stopped with Ctrl-C leaves REMOTE as it was and no other name; files copied\n"
	     "before it stay."},
	    {"get", "get [-r] [-p] REMOTE [LOCAL]",
	     "copy a file (-r: a tree) of the share to local files", c::get,
	     "Without LOCAL, or when LOCAL is a directory, the copy takes REMOTE's name\n"
	     "there; LOCAL '-' is standard output. -p keeps REMOTE's mode and times. A\n"
	     "regular LOCAL is replaced whole as put replaces REMOTE; a device, FIFO or\n"
	     "terminal is written in place and never removed."},
	    {"reput", "reput [-r] [-p] LOCAL [REMOTE]", "continue a put from the size REMOTE has",
	     c::reput,
	     "An existing REMOTE is written in place from its size on, so a stopped\n"
	     "transfer keeps what came; a missing one is copied whole as put does."},
	    {"reget", "reget [-r] [-p] REMOTE [LOCAL]", "continue a get from the size LOCAL has",
	     c::reget,
	     "An existing LOCAL is written in place from its size on, so a stopped\n"
	     "transfer keeps what came; a missing one is copied whole as get does."},
	    {"mput", "mput [-r] [-p] LOCAL...",
	     "copy local files (wildcards match local names) to the current directory", c::mput},
	    {"mget", "mget [-r] [-p] REMOTE...",
	     "copy files of the share to the local current directory", c::mget},
	    {"cp", "cp [-r] FROM... TO", "copy files (-r: trees) within the share", c::cp,
	     "TO is a new name, or an existing directory that receives the copies.\n"
	     "A new name takes the permission bits of FROM, an existing file is replaced\n"
	     "whole as put does; symbolic links are copied as links."},
	    {"cat", "cat PATH", "print a file's content", c::cat},
	    {"head", "head [-n LINES] PATH", "print the first lines of a file (10 by default)",
	     c::head},
	    {"more", "more PATH", "page through a file ($PAGER, else more) on a terminal", c::more,
	     "When the output is not a terminal, the content is printed as cat does."},
	    {"md5sum", "md5sum PATH...", "print the MD5 digest of each file, as md5sum does",
	     c::md5sum},
	    {"truncate", "truncate PATH SIZE", "set a file's size (SIZE like 4096, 64K, 1M)",
	     c::truncate},
	    {"allocate", "allocate [-k] PATH OFFSET LENGTH",
	     "allocate a range of a file (-k: keep the size)", c::allocate},
	    {"chmod", "chmod [-R] MODE PATH...", "set permission bits", c::chmod,
	     "MODE is octal (755, 0644, 04777) or chmod's symbolic clauses: u+x, go-w,\n"
	     "a=rX, g=u, +t, -w (without u, g, o or a the umask's bits are kept).\n"
	     "-R changes everything below each PATH too, leaving symbolic links alone."},
	    {"chown", "chown [-R] OWNER[:GROUP] PATH...", "set the owner and group of PATH itself",
	     c::chown,
	     "OWNER and GROUP are ids or local names; either may be left out (\"1000\", "
	     "\":50\").\n"
	     "A final symbolic link is changed itself, not followed. -R: everything below\n"
	     "each PATH too."},
	    {"chgrp", "chgrp [-R] GROUP PATH...", "set the group of PATH itself (an id or a name)",
	     c::chgrp},
	    {"touch", "touch [-a TIME] [-m TIME] [-b TIME] PATH",
	     "make PATH if missing; set its access, modification or birth time", c::touch,
	     "Without options the access and modification times are set to now.\n"
	     "TIME is now, @SECONDS[.FRACTION] or YYYY-MM-DDTHH:MM:SS[.FRACTION][Z] (UTC),\n"
	     "the form stat shows."},
	    {"getxattr", "getxattr PATH NAME", "show an extended attribute", c::getxattr},
	    {"setxattr", "setxattr PATH NAME VALUE", "set an extended attribute", c::setxattr,
	     "VALUE is text, or 0x followed by hex digits for any bytes (getxattr shows a "
	     "value\n"
	     "that is not printable text the same way)."},
	    {"listxattr", "listxattr PATH", "list the extended attributes of PATH", c::listxattr},
	    {"rmxattr", "rmxattr PATH NAME", "remove an extended attribute", c::rmxattr},
	    {"getfacl", "getfacl [-d] [-n] PATH",
	     "show the access ACL (-d: the default ACL) of PATH", c::getfacl,
	     "Named entries show local user and group names where the id has one; -n shows\n"
	     "ids only."},
	    {"setfacl",
	     "setfacl [-Rd] PATH ACL | setfacl [-Rd] -m|-x ENTRIES PATH | setfacl [-R] -k DIR",
	     "set, modify or remove entries of the access ACL (-d: the default ACL)", c::setfacl,
	     "ACL is a comma-separated list of TAG:ID:PERMS entries, as getfacl shows them:\n"
	     "  u::rw-,u:1000:r--,g::r--,g:staff:rw-,m::rw-,o::---\n"
	     "TAG is u (user), g (group), m (mask) or o (other); ID is empty for the owning "
	     "user\n"
	     "and group, else an id or a local name; PERMS letters of rwx and - or one octal\n"
	     "digit. An ACL needs one u::, g:: and o:: entry, and an m:: entry when it names\n"
	     "users or groups.\n"
	     "-m adds ENTRIES or changes those of the same TAG and ID; -x removes the entries\n"
	     "named TAG:ID (u:1000,g:staff). Both recompute the mask. -k removes a default "
	     "ACL.\n-R applies the change to everything below PATH too (default ACLs to its\n"
	     "directories only), leaving symbolic links alone."},
	    {"mkdfs", "mkdfs NAME TARGET...", "make a DFS link to one or more targets", c::mkdfs,
	     "A TARGET names a share, such as \\\\server\\share; quote it, as backslashes\n"
	     "escape the next character: mkdfs /docs '\\\\server\\docs'."},
	    {"readdfs", "readdfs NAME", "show the targets of a DFS link", c::readdfs},
	    {"df", "df [-h] [PATH]", "show the size and free space of the file system", c::df,
	     "Sizes are shown in KiB, MiB, ... (-h is accepted, as df -h is typed). CephFS\n"
	     "counts in whole blocks of 4 MiB (the block size shown) what its OSDs have\n"
	     "reported, some seconds behind: a few KiB just written show as 0 bytes used."},
	    {"statvfs", "statvfs [PATH]", "show the file system's statistics and capabilities",
	     c::statvfs},
	    {"check", "check",
	     "run every operation family once in a scratch directory and show a table", c::check},
	    {"lcd", "lcd [DIR]", "change the local current directory (no DIR: $HOME)", c::lcd},
	    {"lpwd", "lpwd", "show the local current directory", c::lpwd},
	    {"lmkdir", "lmkdir DIR...", "make local directories", c::lmkdir},
	    {"lls", "lls [ARGS...]", "list local files: runs the local ls with ARGS", c::lls},
	    {"set", "set debug CLASS LEVEL", "set a debug level (CLASS: all, vfs or a number)",
	     c::set},
	    {"history", "history", "list the command lines typed at the prompt", c::history,
	     "History is kept between sessions in $XDG_STATE_HOME/velto-shell/history\n"
	     "(~/.local/state/velto-shell/history)."},
	    {"help", "help [COMMAND]", "list the commands, or show one", c::help},
	    {"quit", "quit", "leave the shell", c::quit},
	    {"exit", "exit", "leave the shell", c::quit},
	};
	return table;
}

// Builds the text anew on each call, one entry after another in table order. Each entry starts
// with two spaces and its usage, and its summary begins at column 36 (2 + 34), either on the same
// line or on the next. The longer explanations are not included.
std::string command_list()
{
	// Counts the usage column with the gap after it but without the two leading spaces. A usage of
	// up to 33 characters therefore keeps its summary on the same line; raising the value moves
	// all summaries to the right.
	constexpr std::size_t width = 34;
	std::string list;
	for (const Command &command : command_table()) {
		// Held as a std::string because its length decides the layout below and it is joined with
		// other text.
		std::string usage = command.usage;
		// Short usages are padded: "cd [DIR]" has 8 characters and gets 26 spaces. From 34
		// characters on, as with mknod's 40, the summary moves to a new line indented by 2 + 34
		// spaces, so it still lines up with the others. The comparison must stay strict: at
		// exactly 34 the padding would be empty and the summary would touch the usage. It also
		// guards the subtraction, which is unsigned and would wrap to a huge count for a longer
		// usage; only the chosen branch is evaluated.
		list += "  " + usage +
			(usage.size() < width ? std::string(width - usage.size(), ' ')
					      : "\n  " + std::string(width, ' ')) +
			command.summary + "\n";
	}
	// The closing lines state rules shared by all commands, which is why single entries do not
	// repeat them. They are plain text with no link to the code that splits and expands a command
	// line, so a change to quoting, wildcards or the '!' escape has to be made here as well. Every
	// line ends in \n, the last one included, so the result can be printed as it is.
	return list + "Paths beginning with / start at the share's root; others at the current "
		      "directory.\n"
		      "Wildcards (*, ?, [...]) match names on the share (local names for LOCAL).\n"
		      "Separate commands with ';'; quote with ' or \" or a backslash, as in sh.\n"
		      "!COMMAND runs COMMAND in a local shell. Ctrl-C stops the running command.\n";
}

} // namespace velto::shell
