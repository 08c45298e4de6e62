// The shell's commands, one function each, grouped by family in the
// commands_*.cpp files; command_table.cpp lists them with their usage.
#pragma once

#include "session.h"

namespace velto::shell::commands {

// Calls visit(path, st) for everything below dir, parents first, with the
// attributes its directory's listing gave (with attributes false: only the
// type), so that no entry is looked up twice; a symbolic link is visited
// itself, never followed.
template <typename Visit>
void walk_below(Session &s, const std::string &dir, bool attributes, Visit &visit)
{
	for (const DirEntry &entry : s.share().list(dir, attributes)) {
		std::string path = joined(dir, entry.name);
		visit(path, entry.st);
		if (S_ISDIR(entry.st.st_ex_mode)) {
			walk_below(s, path, attributes, visit);
		}
	}
}

// Calls visit(path, st) for path and everything below it, parents first
// (below it with only the type of each entry when attributes is false).
template <typename Visit>
void walk(Session &s, const std::string &path, Visit visit, bool attributes = true)
{
	stat_ex st = s.share().lstat(path);
	visit(path, st);
	if (S_ISDIR(st.st_ex_mode)) {
		walk_below(s, path, attributes, visit);
	}
}

// Paths and listings
void ls(Session &s, Args &args);
void find(Session &s, Args &args);
void du(Session &s, Args &args);
void stat(Session &s, Args &args);
void lstat(Session &s, Args &args);
void cd(Session &s, Args &args);
void pwd(Session &s, Args &args);
void realpath(Session &s, Args &args);

// Names
void mkdir(Session &s, Args &args);
void rmdir(Session &s, Args &args);
void rm(Session &s, Args &args);
void mv(Session &s, Args &args);
void ln(Session &s, Args &args);
void readlink(Session &s, Args &args);
void mknod(Session &s, Args &args);

// File data
void put(Session &s, Args &args);
void get(Session &s, Args &args);
void mput(Session &s, Args &args);
void mget(Session &s, Args &args);
void reput(Session &s, Args &args);
void reget(Session &s, Args &args);
void cp(Session &s, Args &args);
void cat(Session &s, Args &args);
void head(Session &s, Args &args);
void more(Session &s, Args &args);
void md5sum(Session &s, Args &args);
void truncate(Session &s, Args &args);
void allocate(Session &s, Args &args);

// Attributes
void chmod(Session &s, Args &args);
void chown(Session &s, Args &args);
void chgrp(Session &s, Args &args);
void touch(Session &s, Args &args);
void getxattr(Session &s, Args &args);
void setxattr(Session &s, Args &args);
void listxattr(Session &s, Args &args);
void rmxattr(Session &s, Args &args);

// ACLs
void getfacl(Session &s, Args &args);
void setfacl(Session &s, Args &args);

// DFS links
void mkdfs(Session &s, Args &args);
void readdfs(Session &s, Args &args);

// Volume
void df(Session &s, Args &args);
void statvfs(Session &s, Args &args);

// Local files
void lcd(Session &s, Args &args);
void lpwd(Session &s, Args &args);
void lmkdir(Session &s, Args &args);
void lls(Session &s, Args &args);

// Session
void check(Session &s, Args &args);
void set(Session &s, Args &args);
void history(Session &s, Args &args);
void help(Session &s, Args &args);
void quit(Session &s, Args &args);

} // namespace velto::shell::commands
