// chmod, chown, touch and the extended-attribute commands.
#include <fcntl.h>

#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

void chmod(Session &s, Args &args)
{
	mode_t mode = parse_mode(args.next("MODE"));
	for (const std::string &path : args.rest("PATH")) {
		s.share().chmod(s.share().path(path), mode);
	}
}

void chown(Session &s, Args &args)
{
	std::string owner = args.next("OWNER[:GROUP]");
	std::size_t colon = owner.find(':');
	std::string user = owner.substr(0, colon);
	std::string group = colon == std::string::npos ? "" : owner.substr(colon + 1);
	if (user.empty() && group.empty()) {
		throw UsageError("'" + owner + "' names neither an owner nor a group");
	}
	// -1 leaves the owner or group as it is.
	uid_t uid = user.empty() ? static_cast<uid_t>(-1) : parse_uid(user);
	gid_t gid = group.empty() ? static_cast<gid_t>(-1) : parse_gid(group);
	for (const std::string &path : args.rest("PATH")) {
		s.share().lchown(s.share().path(path), uid, gid);
	}
}

void touch(Session &s, Args &args)
{
	smb_file_time times{make_omit_timespec(), make_omit_timespec(), make_omit_timespec(),
			    make_omit_timespec()};
	std::optional<std::string> atime = args.option("-a");
	std::optional<std::string> mtime = args.option("-m");
	std::optional<std::string> btime = args.option("-b");
	if (!atime && !mtime && !btime) {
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
		s.share().lstat(path);
	} catch (const Failure &missing) {
		if (missing.error() != ENOENT) {
			throw;
		}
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
