// ls, stat, lstat, cd, pwd, realpath.
#include <sys/sysmacros.h>

#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

namespace {

// One line of a listing, as ls -l shows it.
void list_entry(Session &s, const std::string &path, const std::string &name, const stat_ex &st)
{
	std::string line =
		strprintf("%s %3ju %5u %5u %12jd %s %s", mode_string(st.st_ex_mode).c_str(),
			  static_cast<uintmax_t>(st.st_ex_nlink), st.st_ex_uid, st.st_ex_gid,
			  static_cast<intmax_t>(st.st_ex_size), short_time(st.st_ex_mtime).c_str(),
			  name.c_str());
	if (S_ISLNK(st.st_ex_mode)) {
		line += " -> " + s.share().readlink(path);
	}
	s.out() << line << "\n";
}

void show_stat(Session &s, const std::string &path, const stat_ex &st)
{
	std::ostream &out = s.out();
	out << "path:    " << path << "\n"
	    << "type:    " << file_type(st.st_ex_mode) << "\n"
	    << "size:    " << st.st_ex_size << "\n"
	    << "blocks:  " << st.st_ex_blocks << "\n"
	    << "blksize: " << st.st_ex_blksize << "\n"
	    << "mode:    " << strprintf("%04o", st.st_ex_mode & 07777) << " ("
	    << mode_string(st.st_ex_mode) << ")\n"
	    << "uid:     " << st.st_ex_uid << "\n"
	    << "gid:     " << st.st_ex_gid << "\n"
	    << "links:   " << st.st_ex_nlink << "\n"
	    << "inode:   " << st.st_ex_ino << "\n"
	    << "device:  " << strprintf("0x%jx", static_cast<uintmax_t>(st.st_ex_dev)) << "\n";
	if (S_ISCHR(st.st_ex_mode) || S_ISBLK(st.st_ex_mode)) {
		out << "rdev:    " << major(st.st_ex_rdev) << "," << minor(st.st_ex_rdev) << "\n";
	}
	out << "access:  " << format_time(st.st_ex_atime) << "\n"
	    << "modify:  " << format_time(st.st_ex_mtime) << "\n"
	    << "change:  " << format_time(st.st_ex_ctime) << "\n"
	    << "birth:   " << format_time(st.st_ex_btime) << "\n";
}

} // namespace

void ls(Session &s, Args &args)
{
	std::string path = s.share().path(args.next_if_any().value_or("."));
	args.done();
	stat_ex st = s.share().lstat(path);
	if (!S_ISDIR(st.st_ex_mode)) {
		list_entry(s, path, path, st);
		return;
	}
	for (const DirEntry &entry : s.share().list(path)) {
		list_entry(s, joined(path, entry.name), entry.name, entry.st);
	}
}

void stat(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	show_stat(s, path, s.share().stat(path));
}

void lstat(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	show_stat(s, path, s.share().lstat(path));
}

void cd(Session &s, Args &args)
{
	std::string dir = s.share().path(args.next_if_any().value_or("/"));
	args.done();
	s.share().chdir(dir);
}

void pwd(Session &s, Args &args)
{
	args.done();
	s.out() << s.share().getwd() << "\n";
}

void realpath(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	s.out() << s.share().realpath(path) << "\n";
}

} // namespace velto::shell::commands
