// chmod, chown, touch and the extended-attribute commands.
#include <fcntl.h>

#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

// Changes mode, ownership, times and extended attributes of share paths. Each command takes its
// flags and options first, then its words in order, and makes its changes through the session's
// share. chmod, chown and chgrp accept several paths and handle them in turn, so a failure leaves
// the earlier ones changed; with -R they go through walk, parents first. The other commands take
// one path and call done() before they read or change anything there.
void chmod(Session &s, Args &args)
{
	bool recursive = args.flag("-R");
	// A symbolic mode may begin with '-' (chmod -w PATH).
	std::optional<std::string> dashed = args.option_word();
	std::string mode = dashed ? *dashed : args.next("MODE");
	// A mode that does not parse is refused before any path is changed.
	apply_mode(mode, 0);
	for (const std::string &typed : args.rest("PATH")) {
		std::string path = s.share().path(typed);
		if (!recursive) {
			// Only a symbolic mode depends on the mode the file has.
			bool octal = mode.find_first_not_of("01234567") == std::string::npos;
			s.share().chmod(path,
					octal ? parse_mode(mode)
					      : apply_mode(mode, s.share().stat(path).st_ex_mode));
			continue;
		}
		// As chmod -R does, the links met below are left alone.
		walk(s, path, [&](const std::string &each, const stat_ex &st) {
			if (!S_ISLNK(st.st_ex_mode)) {
				// A symbolic mode is applied to the mode walk reports for this entry, so each
				// entry gets its own result without another stat.
				s.share().chmod(each, apply_mode(mode, st.st_ex_mode));
			}
		});
	}
}

namespace {

// chown and chgrp: uid or gid -1 leaves that one as it is.
void change_owners(Session &s, Args &args, bool recursive, uid_t uid, gid_t gid)
{
	for (const std::string &typed : args.rest("PATH")) {
		std::string path = s.share().path(typed);
		if (recursive) {
			// Unlike chmod -R, links are not skipped: lchown changes the link itself, never what
			// it leads to.
			walk(s, path, [&](const std::string &each, const stat_ex &) {
				s.share().lchown(each, uid, gid);
			});
		} else {
			s.share().lchown(path, uid, gid);
		}
	}
}

} // namespace

void chown(Session &s, Args &args)
{
	bool recursive = args.flag("-R");
	std::string owner = args.next("OWNER[:GROUP]");
	std::size_t colon = owner.find(':');
	// "ann:staff" gives both names; "ann" and "ann:" leave group empty, ":staff" leaves user
	// empty, and an empty side becomes -1 below.
	std::string user = owner.substr(0, colon);
	std::string group = colon == std::string::npos ? "" : owner.substr(colon + 1);
	if (user.empty() && group.empty()) {
		throw UsageError("'" + owner + "' names neither an owner nor a group");
	}
	change_owners(s, args, recursive, user.empty() ? static_cast<uid_t>(-1) : parse_uid(user),
		      group.empty() ? static_cast<gid_t>(-1) : parse_gid(group));
}

void chgrp(Session &s, Args &args)
{
	bool recursive = args.flag("-R");
	gid_t gid = parse_gid(args.next("GROUP"));
	change_owners(s, args, recursive, static_cast<uid_t>(-1), gid);
}

void touch(Session &s, Args &args)
{
	// Times left at omit are not changed by ntimes, so -a alone leaves the modification time as it
	// is.
	smb_file_time times{make_omit_timespec(), make_omit_timespec(), make_omit_timespec(),
			    make_omit_timespec()};
	std::optional<std::string> atime = args.option("-a");
	std::optional<std::string> mtime = args.option("-m");
	std::optional<std::string> btime = args.option("-b");
	if (!atime && !mtime && !btime) {
		// The creation time changes only when -b asks for it.
		atime = mtime = "now";
	}
	if (atime) {
		times.atime = parse_time(*atime);
	}
	if (mtime) {
		times.mtime = parse_time(*mtime);
	}
	if (btime) {
		times.create_time = parse_time(*btime);
	}
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	try {
		// lstat also finds a dangling link, so no file is created through one.
		s.share().lstat(path);
	} catch (const Failure &missing) {
		if (missing.error() != ENOENT) {
			throw;
		}
		// Without O_EXCL, a file that appears after the lstat is simply opened, and its data is
		// kept.
		File(s.share(), path, O_WRONLY | O_CREAT, 0644).close();
	}
	s.share().ntimes(path, times);
}

void getxattr(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	std::string name = args.next("NAME");
	args.done();
	s.out() << format_value(s.share().getxattr(path, name)) << "\n";
}

void setxattr(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	std::string name = args.next("NAME");
	std::string value = parse_value(args.next("VALUE"));
	args.done();
	s.share().setxattr(path, name, value);
}

void listxattr(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	for (const std::string &name : s.share().listxattr(path)) {
		s.out() << shown_name(name, false) << "\n";
	}
}

void rmxattr(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	std::string name = args.next("NAME");
	args.done();
	s.share().removexattr(path, name);
}

} // namespace velto::shell::commands
