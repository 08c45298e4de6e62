// ls, find, du, stat, lstat, cd, pwd, realpath.
#include <fnmatch.h>

#include <functional>
#include <sys/sysmacros.h>

#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

namespace {

// The options of one ls call, filled in once by ls and handed down unchanged through list_dir to
// every line and every recursion level.
struct Listing {
	bool long_form;
	bool all;
	bool recursive;
	bool directory;
	bool human;
};

// Whether path has an ACL beyond its mode's three entries (or a default
// ACL), which ls -l shows with a '+' after the mode.
bool has_acl(Session &s, const std::string &path, const stat_ex &st)
{
	// A symbolic link is answered without asking the share, so no ACL is looked up for it.
	if (S_ISLNK(st.st_ex_mode)) {
		return false;
	}
	try {
		// A plain mode equals three entries: owner, owning group and others. One named user adds
		// its own entry and a mask, which makes five, so more than three means a real ACL. Default
		// ACLs exist on directories only, so the second query is made just for them.
		return s.share().get_acl(path, SMB_ACL_TYPE_ACCESS).size() > 3 ||
		       (S_ISDIR(st.st_ex_mode) &&
			!s.share().get_acl(path, SMB_ACL_TYPE_DEFAULT).empty());
	} catch (const Failure &) {
		// An ACL that cannot be read is not shown.
		return false;
	}
}

// One line of a listing: the name alone, or with -l as ls -l shows it.
void list_entry(Session &s, const std::string &path, const std::string &name, const stat_ex &st,
		const Listing &how)
{
	// The short form returns here, before the ACL, owner name and link target lookups that only -l
	// needs.
	if (!how.long_form) {
		s.out() << shown_name(name) << "\n";
		return;
	}
	std::string size = how.human ? human_size(static_cast<uint64_t>(st.st_ex_size))
				     : std::to_string(st.st_ex_size);
	std::string line =
	    strprintf("%s%c %3ju %-8s %-8s %12s %s %s", mode_string(st.st_ex_mode).c_str(),
		      has_acl(s, path, st) ? '+' : ' ', static_cast<uintmax_t>(st.st_ex_nlink),
		      user_name(st.st_ex_uid).c_str(), group_name(st.st_ex_gid).c_str(),
		      size.c_str(), short_time(st.st_ex_mtime).c_str(), shown_name(name).c_str());
	// The target is read through path, the full name on the share, because name may be only the
	// last component or the text the user typed.
	if (S_ISLNK(st.st_ex_mode)) {
		line += " -> " + shown_name(s.share().readlink(path));
	}
	s.out() << line << "\n";
}

// The entries of dir that the listing shows; with -a also "." and "..".
std::vector<DirEntry> shown_entries(Session &s, const std::string &dir, const Listing &how)
{
	std::vector<DirEntry> entries;
	// The two entries are built by hand and put first, ahead of whatever list() returns.
	if (how.all) {
		entries.push_back({".", s.share().lstat(dir)});
		entries.push_back({"..", s.share().lstat(s.share().path(joined(dir, "..")))});
	}
	for (DirEntry &entry : s.share().list(dir)) {
		if (how.all || !entry.name.starts_with('.')) {
			entries.push_back(std::move(entry));
		}
	}
	return entries;
}

// Prints dir completely before going into its subdirectories, so with -R each directory forms one
// block under its own title. The nested calls pass titled as true, whatever the outermost call
// had.
void list_dir(Session &s, const std::string &dir, const Listing &how, bool titled)
{
	if (titled) {
		s.out() << shown_name(dir) << ":\n";
	}
	std::vector<DirEntry> entries = shown_entries(s, dir, how);
	for (const DirEntry &entry : entries) {
		list_entry(s, joined(dir, entry.name), entry.name, entry.st, how);
	}
	if (!how.recursive) {
		return;
	}
	// Walks the filtered entries, so hidden directories are entered only with -a. The "." and ".."
	// that -a adds must be skipped, or the recursion would never end.
	for (const DirEntry &entry : entries) {
		if (S_ISDIR(entry.st.st_ex_mode) && entry.name != "." && entry.name != "..") {
			s.out() << "\n";
			list_dir(s, joined(dir, entry.name), how, true);
		}
	}
}

// Shared by stat and lstat, which differ only in how they obtain st; nothing is looked up again
// here, so the output describes exactly the record passed in.
void show_stat(Session &s, const std::string &path, const stat_ex &st)
{
	std::ostream &out = s.out();
	out << "path:    " << shown_name(path) << "\n"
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
	// Only device nodes have a meaningful rdev; the "device" line above is the device that holds
	// the file.
	if (S_ISCHR(st.st_ex_mode) || S_ISBLK(st.st_ex_mode)) {
		out << "rdev:    " << major(st.st_ex_rdev) << "," << minor(st.st_ex_rdev) << "\n";
	}
	out << "access:  " << format_time(st.st_ex_atime) << "\n"
	    << "modify:  " << format_time(st.st_ex_mtime) << "\n"
	    << "change:  " << format_time(st.st_ex_ctime) << "\n"
	    << "birth:   " << format_time(st.st_ex_btime) << "\n";
}

} // namespace

// Works in two passes: names that are not directories are printed as they are met, while
// directories are collected and listed afterwards, so single files always come before any
// directory block.
void ls(Session &s, Args &args)
{
	Listing how{};
	how.long_form = args.flag("-l");
	how.all = args.flag("-a");
	how.recursive = args.flag("-R");
	how.directory = args.flag("-d");
	how.human = args.flag("-h");
	std::vector<std::string> paths;
	while (std::optional<std::string> typed = args.next_if_any()) {
		paths.push_back(*typed);
	}
	if (paths.empty()) {
		paths.push_back(".");
	}
	std::vector<std::string> dirs;
	for (const std::string &typed : paths) {
		std::string path = s.share().path(typed);
		// With lstat a link to a directory counts as a link, so it is printed as one line and its
		// target is not listed.
		stat_ex st = s.share().lstat(path);
		if (S_ISDIR(st.st_ex_mode) && !how.directory) {
			dirs.push_back(path);
		} else {
			list_entry(s, path, typed, st, how);
		}
	}
	bool titled = paths.size() > 1 || how.recursive;
	for (std::size_t i = 0; i < dirs.size(); i++) {
		// A blank line separates blocks. Before the first directory it is needed only if some path
		// was already printed as a single line: with three paths and two directories, 2 < 3 holds.
		if (i > 0 || dirs.size() < paths.size()) {
			s.out() << "\n";
		}
		list_dir(s, dirs[i], how, titled);
	}
}

void find(Session &s, Args &args)
{
	// The tests may come before or after the paths, as find has them.
	std::optional<std::string> name = args.option("-name");
	std::optional<std::string> type = args.option("-type");
	std::vector<std::string> roots;
	while (std::optional<std::string> word = args.next_if_any()) {
		// A test found here replaces an earlier one of the same kind, so the last -name or -type
		// counts.
		if (*word == "-name") {
			name = args.next("PATTERN");
		} else if (*word == "-type") {
			type = args.next("TYPE");
		} else {
			roots.push_back(*word);
		}
	}
	// Checked before any walk starts, so a wrong type prints no partial result.
	if (type && *type != "f" && *type != "d" && *type != "l") {
		throw UsageError("'" + *type + "' is not a type (f, d or l)");
	}
	for (const std::string &root : roots.empty() ? std::vector<std::string>{"."} : roots) {
		// Paths are shown as find shows them: below the root as typed.
		std::string top = s.share().path(root);
		// Offset of the part of a path below top. For top "/a" it is 3, which turns "/a/b/c" into
		// "b/c"; for "/" it is 1, as that already ends in the separator.
		std::size_t below = top.size() + (top.ends_with('/') ? 0 : 1);
		auto visit = [&](const std::string &path, const stat_ex &st) {
			bool kind = !type || (*type == "f" && S_ISREG(st.st_ex_mode)) ||
				    (*type == "d" && S_ISDIR(st.st_ex_mode)) ||
				    (*type == "l" && S_ISLNK(st.st_ex_mode));
			// The share's root has nothing after its last slash; the empty base is then matched as
			// "/".
			std::string base = path.substr(path.rfind('/') + 1);
			// Without flags fnmatch gives a leading dot no special treatment, so "*" matches
			// hidden names too.
			if (kind &&
			    (!name ||
			     fnmatch(name->c_str(), (base.empty() ? "/" : base).c_str(), 0) == 0)) {
				s.out()
				    << shown_name(path == top ? root
							      : joined(root, path.substr(below)))
				    << "\n";
			}
		};
		walk(s, top, visit, false);
	}
}

// Adds up file lengths, not allocated blocks, so a sparse file counts with its full size. The
// recursion visits children first, and a directory can be printed only once its sum is known.
void du(Session &s, Args &args)
{
	bool summary = args.flag("-s");
	bool human = args.flag("-h");
	std::vector<std::string> roots;
	while (std::optional<std::string> typed = args.next_if_any()) {
		roots.push_back(*typed);
	}
	// The bytes of path and all below it; each directory's total is shown
	// after its content's, only the root's with -s.
	std::function<uint64_t(const std::string &, const stat_ex &, bool)> total =
	    [&](const std::string &path, const stat_ex &st, bool root) {
		    uint64_t bytes = static_cast<uint64_t>(st.st_ex_size);
		    // A directory's own size is dropped; it counts only what its entries add up to.
		    if (S_ISDIR(st.st_ex_mode)) {
			    bytes = 0;
			    // Every directory entry is descended into without a check of its name, so this
			    // relies on list() leaving out "." and "..".
			    for (const DirEntry &entry : s.share().list(path)) {
				    bytes += total(joined(path, entry.name), entry.st, false);
			    }
		    }
		    // A root is printed even when it is a plain file; below it only directories get a
		    // line, and with -s none do.
		    if (root || (!summary && S_ISDIR(st.st_ex_mode))) {
			    s.out() << (human ? strprintf("%10s", human_size(bytes).c_str())
					      : strprintf("%14ju", static_cast<uintmax_t>(bytes)))
				    << "  " << shown_name(path) << "\n";
		    }
		    return bytes;
	    };
	for (const std::string &root : roots.empty() ? std::vector<std::string>{"."} : roots) {
		std::string path = s.share().path(root);
		// The root is taken by lstat, so a link named on the command line counts with its own size
		// and is not followed.
		total(path, s.share().lstat(path), true);
	}
}

// Follows a symbolic link and describes what it points to; lstat below describes the link itself.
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

// Without an argument this goes to the share's root, unlike lcd, which goes to the local home
// directory.
void cd(Session &s, Args &args)
{
	std::string dir = s.share().path(args.next_if_any().value_or("/"));
	args.done();
	s.share().chdir(dir);
}

void pwd(Session &s, Args &args)
{
	args.done();
	s.out() << shown_name(s.share().getwd()) << "\n";
}

void realpath(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	s.out() << shown_name(s.share().realpath(path)) << "\n";
}

} // namespace velto::shell::commands
