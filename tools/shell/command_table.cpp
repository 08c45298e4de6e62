#include "commands.h"

namespace velto::shell {

const std::vector<Command> &command_table()
{
	namespace c = commands;
	static const std::vector<Command> table = {
		{"ls", "ls [PATH]",
		 "list a directory (or one file) with modes, owners, sizes and times", c::ls},
		{"stat", "stat PATH",
		 "show the attributes of PATH, following a final symbolic link", c::stat},
		{"lstat", "lstat PATH", "show the attributes of PATH itself", c::lstat},
		{"cd", "cd [DIR]", "change the current directory (no DIR: the share's root)",
		 c::cd},
		{"pwd", "pwd", "show the current directory", c::pwd},
		{"realpath", "realpath PATH", "show the absolute form of PATH", c::realpath},
		{"mkdir", "mkdir [-m MODE] DIR...", "make directories (mode 0755 by default)",
		 c::mkdir},
		{"rmdir", "rmdir DIR...", "remove empty directories", c::rmdir},
		{"rm", "rm PATH...", "remove files, links and nodes", c::rm},
		{"mv", "mv FROM TO", "rename FROM to TO", c::mv},
		{"ln", "ln [-s] TARGET LINK", "make a hard link, or with -s a symbolic link",
		 c::ln},
		{"readlink", "readlink LINK", "show the target of a symbolic link", c::readlink},
		{"mknod", "mknod [-m MODE] PATH p|c|b [MAJOR MINOR]",
		 "make a fifo (p) or a character (c) or block (b) device node", c::mknod},
		{"put", "put LOCAL REMOTE", "copy a local file to the share", c::put},
		{"get", "get REMOTE LOCAL", "copy a file of the share to a local file", c::get},
		{"cat", "cat PATH", "print a file's content", c::cat},
		{"truncate", "truncate PATH SIZE", "set a file's size (SIZE like 4096, 64K, 1M)",
		 c::truncate},
		{"allocate", "allocate [-k] PATH OFFSET LENGTH",
		 "allocate a range of a file (-k: keep the size)", c::allocate},
		{"chmod", "chmod MODE PATH...", "set permission bits (octal MODE)", c::chmod},
		{"chown", "chown OWNER[:GROUP] PATH...", "set the owner and group of PATH itself",
		 c::chown,
		 "OWNER and GROUP are ids or local names; either may be left out (\"1000\", "
		 "\":50\").\n"
		 "A final symbolic link is changed itself, not followed."},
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
		{"listxattr", "listxattr PATH", "list the extended attributes of PATH",
		 c::listxattr},
		{"rmxattr", "rmxattr PATH NAME", "remove an extended attribute", c::rmxattr},
		{"getfacl", "getfacl [-d] PATH",
		 "show the access ACL (-d: the default ACL) of PATH", c::getfacl},
		{"setfacl", "setfacl [-d] PATH ACL | setfacl -k DIR",
		 "set the access ACL (-d: the default ACL); -k removes a default ACL", c::setfacl,
		 "ACL is a comma-separated list of TAG:ID:PERMS entries, as getfacl shows them:\n"
		 "  u::rw-,u:1000:r--,g::r--,g:50:rw-,m::rw-,o::---\n"
		 "TAG is u (user), g (group), m (mask) or o (other); ID is empty for the owning "
		 "user\n"
		 "and group, PERMS letters of rwx and - or one octal digit. An ACL needs one u::,\n"
		 "g:: and o:: entry, and an m:: entry when it names users or groups."},
		{"mkdfs", "mkdfs NAME TARGET...", "make a DFS link to one or more targets",
		 c::mkdfs,
		 "A TARGET names a share, such as \\\\server\\share; backslashes need no quoting."},
		{"readdfs", "readdfs NAME", "show the targets of a DFS link", c::readdfs},
		{"df", "df [PATH]", "show the size and free space of the file system", c::df},
		{"statvfs", "statvfs [PATH]", "show the file system's statistics and capabilities",
		 c::statvfs},
		{"check", "check",
		 "run every operation family once in a scratch directory and show a table",
		 c::check},
		{"set", "set debug CLASS LEVEL", "set a debug level (CLASS: all, vfs or a number)",
		 c::set},
		{"help", "help [COMMAND]", "list the commands, or show one", c::help},
		{"quit", "quit", "leave the shell", c::quit},
		{"exit", "exit", "leave the shell", c::quit},
	};
	return table;
}

} // namespace velto::shell
