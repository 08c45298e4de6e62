// mkdir, rmdir, rm, mv, ln, readlink, mknod.
#include <sys/sysmacros.h>

#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

void mkdir(Session &s, Args &args)
{
	mode_t mode = parse_mode(args.option("-m").value_or("0755"));
	for (const std::string &dir : args.rest("DIR")) {
		s.share().mkdir(s.share().path(dir), mode);
	}
}

void rmdir(Session &s, Args &args)
{
	for (const std::string &dir : args.rest("DIR")) {
		s.share().rmdir(s.share().path(dir));
	}
}

void rm(Session &s, Args &args)
{
	bool recursive = args.flag("-r") || args.flag("-R");
	for (const std::string &typed : args.rest("PATH")) {
		std::string path = s.share().path(typed);
		if (recursive && path == "/") {
			throw UsageError("refusing to remove the share's root");
		}
		if (recursive) {
			remove_tree(s.share(), path);
		} else {
			s.share().unlink(path);
		}
	}
}

void mv(Session &s, Args &args)
{
	std::vector<std::string> names = args.rest("FROM and TO");
	if (names.size() < 2) {
		throw UsageError("missing TO (usage: mv FROM TO | mv FROM... DIR)");
	}
	std::string to = s.share().path(names.back());
	names.pop_back();
	// An existing directory (or a link to one) receives what is moved, as
	// it must when more than one name is moved.
	bool into = false;
	try {
		into = S_ISDIR(s.share().stat(to).st_ex_mode);
	} catch (const Failure &failure) {
		// A name that cannot be looked at is the new name of one moved
		// name, and the rename tells what is wrong with it.
		if (names.size() > 1 && failure.error() != ENOENT) {
			throw;
		}
	}
	if (!into && names.size() > 1) {
		throw UsageError("moving " + std::to_string(names.size()) + " names: " + to +
				 " is not a directory");
	}
	for (const std::string &typed : names) {
		std::string from = s.share().path(typed);
		s.share().rename(from, into ? joined(to, from.substr(from.rfind('/') + 1)) : to);
	}
}

void ln(Session &s, Args &args)
{
	bool symbolic = args.flag("-s");
	std::string target = args.next("TARGET");
	std::string link = s.share().path(args.next("LINK"));
	args.done();
	if (symbolic) {
		// A symbolic link keeps its target text as typed.
		s.share().symlink(target, link);
	} else {
		s.share().link(s.share().path(target), link);
	}
}

void readlink(Session &s, Args &args)
{
	std::string link = s.share().path(args.next("LINK"));
	args.done();
	s.out() << shown_name(s.share().readlink(link)) << "\n";
}

void mknod(Session &s, Args &args)
{
	mode_t mode = parse_mode(args.option("-m").value_or("0644"));
	std::string path = s.share().path(args.next("PATH"));
	std::string type = args.next("TYPE (p, c or b)");
	dev_t dev = 0;
	if (type == "p") {
		mode |= S_IFIFO;
	} else if (type == "c" || type == "b") {
		mode |= type == "c" ? S_IFCHR : S_IFBLK;
		auto major =
		    static_cast<unsigned>(parse_number(args.next("MAJOR"), "a major number"));
		auto minor =
		    static_cast<unsigned>(parse_number(args.next("MINOR"), "a minor number"));
		dev = makedev(major, minor);
	} else {
		throw UsageError("'" + type + "' is not a node type (p, c or b)");
	}
	args.done();
	s.share().mknod(path, mode, dev);
}

} // namespace velto::shell::commands
