#include "commands.h"

namespace velto::shell {

const std::vector<Command> &command_table()
{
	namespace c = commands;
	static const std::vector<Command> table = {
	    {"ls", "ls [PATH]", "list a directory (or one file) with modes, owners, sizes and times", c::ls},
	    {"stat", "stat PATH", "show the attributes of PATH, following a final symbolic link", c::stat},
	    {"lstat", "lstat PATH", "show the attributes of PATH itself", c::lstat},
	    {"cd", "cd [DIR]", "change the current directory (no DIR: the share's root)", c::cd},
	    {"pwd", "pwd", "show the current directory", c::pwd},
	    {"realpath", "realpath PATH", "show the absolute form of PATH", c::realpath},
	    {"mkdir", "mkdir [-m MODE] DIR...", "make directories (mode 0755 by default)", c::mkdir},
	    {"rmdir", "rmdir DIR...", "remove empty directories", c::rmdir},
	    {"rm", "rm PATH...", "remove files, links and nodes", c::rm},
	    {"mv", "mv FROM TO", "rename FROM to TO", c::mv},
	    {"ln", "ln [-s] TARGET LINK", "make a hard link, or with -s a symbolic link", c::ln},
	    {"readlink", "readlink LINK", "show the target of a symbolic link", c::readlink},
	    {"mknod", "mknod [-m MODE] PATH p|c|b [MAJOR MINOR]",
	     "make a fifo (p) or a character (c) or block (b) device node", c::mknod},
	    {"put", "put LOCAL REMOTE", "copy a local file to the share", c::put},
	    {"get", "get REMOTE LOCAL", "copy a file of the share to a local file", c::get},
	    {"cat", "cat PATH", "print a file's content", c::cat},
	    {"truncate", "truncate PATH SIZE", "set a file's size (SIZE like 4096, 64K, 1M)", c::truncate},
	    {"allocate", "allocate [-k] PATH OFFSET LENGTH",
	     "allocate a range of a file (-k: keep the size)", c::allocate},
	    {"chmod", "chmod MODE PATH...", "set permission bits (octal MODE)", c::chmod},
	    {"chown", "chown OWNER[:GROUP] PATH...",
	     "set owner and group (ids or local names; a final symbolic link itself)", c::chown},
	    {"touch", "touch [-a TIME] [-m TIME] [-b TIME] PATH",
	     "make PATH if missing and set its access, modification or birth time (default: access "
	     "and modification to now; TIME: now, @SECONDS or YYYY-MM-DDTHH:MM:SS[.FRACTION])",
	     c::touch},
	    {"getxattr", "getxattr PATH NAME", "show an extended attribute", c::getxattr},
	    {"setxattr", "setxattr PATH NAME VALUE",
	     "set an extended attribute (VALUE as text, or 0x followed by hex)", c::setxattr},
	    {"listxattr", "listxattr PATH", "list the extended attributes of PATH", c::listxattr},
	    {"rmxattr", "rmxattr PATH NAME", "remove an extended attribute", c::rmxattr},
	    {"getfacl", "getfacl [-d] PATH", "show the access ACL (-d: the default ACL) of PATH", c::getfacl},
	    {"setfacl", "setfacl [-d] PATH ACL | setfacl -k DIR",
	     "set the access ACL (-d: the default ACL), e.g. u::rw-,u:1000:r--,g::r--,m::r--,o::---; "
	     "-k removes a directory's default ACL",
	     c::setfacl},
	    {"mkdfs", "mkdfs NAME TARGET...", "make a DFS link to one or more targets", c::mkdfs},
	    {"readdfs", "readdfs NAME", "show the targets of a DFS link", c::readdfs},
	    {"df", "df [PATH]", "show the size and free space of the file system", c::df},
	    {"statvfs", "statvfs [PATH]", "show the file system's statistics and capabilities", c::statvfs},
	    {"check", "check", "run every operation family once in a scratch directory and show a table",
	     c::check},
	    {"set", "set debug CLASS LEVEL", "set a debug level (CLASS: all, vfs or a number)", c::set},
	    {"help", "help [COMMAND]", "list the commands, or show one", c::help},
	    {"quit", "quit", "leave the shell", c::quit},
	    {"exit", "exit", "leave the shell", c::quit},
	};
	return table;
}

} // namespace velto::shell
