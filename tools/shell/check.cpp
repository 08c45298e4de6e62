// check: every operation family of the module once, in a scratch directory
// of the share that is removed afterwards, with one table of the results.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "acl_text.h"
#include "commands.h"
#include "format.h"

namespace velto::shell::commands {

namespace {

// Fails the family's row with what when the module answered wrongly.
void expect(bool ok, const std::string &what)
{
	if (!ok) {
		// run_row catches this and puts the text into the row of the family that was running.
		throw std::runtime_error(what);
	}
}

// What each family's check works on: the share and the scratch directory.
struct Scratch {
	// A reference, so the families can change the share although they receive a const Scratch.
	Share &share;
	std::string dir;

	std::string at(const std::string &name) const { return dir + "/" + name; }
};

// These 27 bytes are also the size that check_stat and check_working_directory expect of "file",
// so no family between them may change its length.
const std::string sample = "velto check: hello, CephFS\n";

// The statistics, free space and capabilities are not compared with anything; those calls fail the
// row only by throwing.
void check_volume(const Scratch &s)
{
	s.share.statvfs(s.dir);
	s.share.disk_free(s.dir);
	timestamp_set_resolution resolution = TIMESTAMP_SET_SECONDS;
	s.share.fs_capabilities(&resolution);
	expect(s.share.connectpath() == s.share.root(), "connectpath is not the share's path");
}

void check_files(const Scratch &s)
{
	// Creates "file", which the stat, attribute, working directory, xattr, ACL and DFS families
	// use later. O_EXCL makes the check fail rather than reuse a file that is already there.
	File file(s.share, s.at("file"), O_RDWR | O_CREAT | O_EXCL, 0644);
	expect(file.pwrite(sample.data(), sample.size(), 0) == sample.size(), "short pwrite");
	// pread fills the string in place, so it must have its full length beforehand.
	std::string back(sample.size(), '\0');
	expect(file.pread(back.data(), back.size(), 0) == sample.size() && back == sample,
	       "pread does not give back what pwrite wrote");
	expect(file.lseek(0, SEEK_END) == static_cast<off_t>(sample.size()),
	       "lseek to the end is not at the size");
	file.close();
}

void check_async_io(const Scratch &s)
{
	File file(s.share, s.at("async"), O_RDWR | O_CREAT | O_EXCL, 0644);
	expect(file.pwrite_async(sample.data(), sample.size(), 0) == sample.size(),
	       "short asynchronous pwrite");
	// The flush sits between the asynchronous write and read, so it is exercised on a file that
	// has just been written.
	file.fsync();
	std::string back(sample.size(), '\0');
	expect(file.pread_async(back.data(), back.size(), 0) == sample.size() && back == sample,
	       "asynchronous pread does not give back what was written");
	file.close();
}

void check_stat(const Scratch &s)
{
	stat_ex st = s.share.stat(s.at("file"));
	expect(S_ISREG(st.st_ex_mode) && st.st_ex_size == static_cast<off_t>(sample.size()),
	       "stat does not show the file written");
	File file(s.share, s.at("file"), O_RDONLY);
	expect(file.fstat().st_ex_ino == st.st_ex_ino, "fstat and stat differ in the inode");
	file.close();
	// The target is relative and resolves from the link's own directory, so it reaches the scratch
	// "file". lstat must then see the link itself, and stat the inode of the file behind it.
	s.share.symlink("file", s.at("file.link"));
	expect(S_ISLNK(s.share.lstat(s.at("file.link")).st_ex_mode), "lstat does not show a link");
	expect(s.share.stat(s.at("file.link")).st_ex_ino == st.st_ex_ino,
	       "stat does not follow a link");
}

void check_directories(const Scratch &s)
{
	std::string dir = s.at("dir");
	s.share.mkdir(dir, 0755);
	for (const char *name : {"a", "b", "c"}) {
		File(s.share, dir + "/" + name, O_WRONLY | O_CREAT, 0644).close();
	}
	Dir stream(s.share, dir);
	std::vector<std::string> names;
	std::string name;
	// Taken before the first read, so that seeking back to it later returns to the start of the
	// listing.
	long position = stream.tell();
	while (stream.read(&name)) {
		names.push_back(name);
	}
	// Directory order is not defined, so the names are sorted before comparing; '.' sorts before
	// the letters.
	std::sort(names.begin(), names.end());
	expect(names == std::vector<std::string>{".", "..", "a", "b", "c"},
	       "readdir does not list the entries made");
	stream.seek(position);
	std::string again;
	// Only the presence of an entry is tested after seekdir and rewinddir, not which one comes
	// first.
	expect(stream.read(&again), "readdir after seekdir gives nothing");
	stream.rewind();
	expect(stream.read(&again), "readdir after rewinddir gives nothing");
}

void check_names(const Scratch &s)
{
	std::string a = s.at("names.a"), b = s.at("names.b"), hard = s.at("names.hard");
	File(s.share, a, O_WRONLY | O_CREAT | O_EXCL, 0644).close();
	s.share.rename(a, b);
	s.share.link(b, hard);
	// The renamed file and the hard link are two names of one inode, hence a count of 2.
	expect(s.share.stat(b).st_ex_nlink == 2, "a hard link does not count two links");
	s.share.symlink("names.b", s.at("names.sym"));
	// readlink must return the stored text unchanged, not a path resolved from it.
	expect(s.share.readlink(s.at("names.sym")) == "names.b", "readlink gives another target");
	s.share.mknod(s.at("names.fifo"), S_IFIFO | 0644, 0);
	expect(S_ISFIFO(s.share.lstat(s.at("names.fifo")).st_ex_mode), "mknod did not make a fifo");
	// names.a is absent from this list because the rename took that name away. After a successful
	// run this family leaves nothing behind.
	for (const char *name : {"names.b", "names.hard", "names.sym", "names.fifo"}) {
		s.share.unlink(s.at(name));
	}
	s.share.mkdir(s.at("names.dir"), 0755);
	s.share.rmdir(s.at("names.dir"));
}

void check_attributes(const Scratch &s)
{
	std::string path = s.at("file");
	s.share.chmod(path, 0600);
	// The mask 07777 drops the file type bits, so only permission, setuid, setgid and sticky bits
	// are compared.
	expect((s.share.stat(path).st_ex_mode & 07777) == 0600, "chmod did not set the mode");
	stat_ex before = s.share.stat(path);
	// Owner and group are set to the values they already have, which exercises the call without
	// needing a second id.
	s.share.lchown(path, before.st_ex_uid, before.st_ex_gid);
	File file(s.share, path, O_RDWR);
	file.fchmod(0640);
	file.fchown(before.st_ex_uid, before.st_ex_gid);
	expect((file.fstat().st_ex_mode & 07777) == 0640, "fchmod did not set the mode");
	file.close();
	// The values are positional: modification, access, change and birth time, with the change time
	// omitted. The three given times all differ, so fields stored in each other's place would be
	// noticed.
	smb_file_time times{{1700000000, 5},
			    {1600000000, 7},
			    make_omit_timespec(),
			    {1500000000, 9}};
	s.share.ntimes(path, times);
	stat_ex after = s.share.stat(path);
	expect(same_time(after.st_ex_mtime, times.mtime) &&
		   same_time(after.st_ex_atime, times.atime),
	       "ntimes did not set the access and modification times");
	expect(same_time(after.st_ex_btime, times.create_time),
	       "ntimes did not set the birth time");
}

void check_size(const Scratch &s)
{
	File file(s.share, s.at("sized"), O_RDWR | O_CREAT | O_EXCL, 0644);
	file.ftruncate(1 << 20);
	// 1 << 20 is 1048576 bytes, all of them beyond the end of the newly created empty file.
	expect(file.fstat().st_ex_size == 1 << 20, "ftruncate did not grow the file");
	file.ftruncate(5);
	expect(file.fstat().st_ex_size == 5, "ftruncate did not shrink the file");
	// The range ends at byte 8192, past the current size of 5, so the size has to grow to exactly
	// 8192.
	file.fallocate(0, 0, 8192);
	expect(file.fstat().st_ex_size == 8192, "fallocate did not extend the file");
	file.close();
}

void check_working_directory(const Scratch &s)
{
	// The directory belongs to the session's share, so it is remembered here and put back on both
	// ways out.
	std::string before = s.share.getwd();
	s.share.chdir(s.dir);
	try {
		expect(s.share.getwd() == s.dir, "getwd is not the directory of chdir");
		// No family creates "x", so realpath has to join the name to the directory without
		// requiring that it exists.
		expect(s.share.realpath("x") == s.dir + "/x",
		       "realpath does not join the directory");
		expect(s.share.stat("file").st_ex_size == static_cast<off_t>(sample.size()),
		       "a relative name does not resolve in the new directory");
	} catch (...) {
		// Without this a failed expectation would leave the share inside the scratch directory,
		// which cleanup then removes. The rethrow still lets the row fail.
		s.share.chdir(before);
		throw;
	}
	s.share.chdir(before);
}

void check_xattrs(const Scratch &s)
{
	std::string path = s.at("file");
	s.share.setxattr(path, "user.velto.check", "by path");
	expect(s.share.getxattr(path, "user.velto.check") == "by path",
	       "getxattr gives another value");
	File file(s.share, path, O_RDWR);
	file.fsetxattr("user.velto.fd", "by descriptor");
	expect(file.fgetxattr("user.velto.fd") == "by descriptor", "fgetxattr gives another value");
	std::vector<std::string> names = file.flistxattr();
	// Both attributes are set at this point, one by path and one by descriptor. The two listings
	// must agree in order as well as in content.
	expect(std::count(names.begin(), names.end(), "user.velto.check") == 1 &&
		   s.share.listxattr(path) == names,
	       "listxattr and flistxattr differ or miss a name");
	file.fremovexattr("user.velto.fd");
	file.close();
	s.share.removexattr(path, "user.velto.check");
	// The list must be entirely empty, so an earlier family may not leave an attribute on "file".
	expect(s.share.listxattr(path).empty(), "removed attributes are still listed");
}

void check_acls(const Scratch &s)
{
	AclEntries acl = parse_acl("u::rw-,u:1000:r--,g::r--,m::r--,o::---");
	std::string path = s.at("file");
	File file(s.share, path, O_RDONLY);
	file.set_acl(SMB_ACL_TYPE_ACCESS, acl);
	// Comparing the text forms makes the order of the entries count too. Id 1000 needs no local
	// account, since both sides are formatted the same way and fall back to the number.
	expect(format_acl(s.share.get_acl(path, SMB_ACL_TYPE_ACCESS)) == format_acl(acl),
	       "the access ACL read by name differs from the one set");
	expect(format_acl(file.get_acl()) == format_acl(acl),
	       "the access ACL read by descriptor differs from the one set");
	file.close();
	std::string dir = s.at("acldir");
	s.share.mkdir(dir, 0755);
	// A default ACL belongs to a directory, so the directory itself is opened, by a temporary that
	// lasts for this one statement.
	File(s.share, dir, O_RDONLY).set_acl(SMB_ACL_TYPE_DEFAULT, acl);
	expect(format_acl(s.share.get_acl(dir, SMB_ACL_TYPE_DEFAULT)) == format_acl(acl),
	       "the default ACL differs from the one set");
	s.share.delete_default_acl(dir);
	expect(s.share.get_acl(dir, SMB_ACL_TYPE_DEFAULT).empty(),
	       "the default ACL is still there");
}

void check_dfs(const Scratch &s)
{
	// The doubled backslash is C++ escaping; the first target is server\share with a single one.
	// The order of the targets must survive the round trip.
	std::vector<std::string> targets = {"server\\share", "other\\share2"};
	s.share.create_dfs(s.at("dfs"), targets);
	expect(s.share.is_dfs(s.at("dfs")), "a DFS link is not recognised");
	expect(!s.share.is_dfs(s.at("file")), "a plain file is taken for a DFS link");
	expect(s.share.read_dfs(s.at("dfs")) == targets, "the DFS targets read differ");
}

struct Family {
	const char *name;
	void (*run)(const Scratch &s);
};

// In order: later families use what earlier ones made ("file").
const Family families[] = {
    {"volume", check_volume},
    {"files", check_files},
    {"async io", check_async_io},
    {"stat", check_stat},
    {"directories", check_directories},
    {"names", check_names},
    {"attributes", check_attributes},
    {"size", check_size},
    {"working directory", check_working_directory},
    {"extended attributes", check_xattrs},
    {"acls", check_acls},
    {"dfs links", check_dfs},
};

struct Row {
	std::string family;
	// Empty means success; the table, the failure count and the decision to run the families all
	// rest on this.
	std::string error;
	double ms;
};

// Runs body and times it; the row's error is empty when it succeeded.
Row run_row(const std::string &family, const std::function<void()> &body)
{
	// The steady clock is used so that a change of the system time cannot distort the duration.
	auto start = std::chrono::steady_clock::now();
	std::string error;
	try {
		body();
	} catch (const std::exception &e) {
		error = e.what();
	}
	// Reached after a failure too, so a failed row shows the time until its exception.
	std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
	return Row{family, error, took.count()};
}

} // namespace

void check(Session &s, Args &args)
{
	args.done();
	// Process id and time in seconds keep runs apart, giving a name such as
	// /.velto-check.4242.1700000000. The cast to intmax_t matches %jd.
	Scratch scratch{s.share(), s.share().path(strprintf("/.velto-check.%d.%jd", getpid(),
							    static_cast<intmax_t>(time(nullptr))))};
	std::vector<Row> rows;
	rows.push_back(
	    run_row("scratch directory", [&] { scratch.share.mkdir(scratch.dir, 0755); }));
	// If the directory could not be made, no family runs and cleanup is skipped too, so a
	// directory that already had this name is not removed.
	if (rows.back().error.empty()) {
		for (const Family &family : families) {
			// A failed family does not stop the next ones. If "files" fails, the families that
			// need "file" may therefore fail after it.
			rows.push_back(run_row(family.name, [&] { family.run(scratch); }));
		}
		// Runs whatever the families reported, and as a row of its own, so a failed removal counts
		// as a failed check.
		rows.push_back(
		    run_row("cleanup", [&] { remove_tree(scratch.share, scratch.dir); }));
	}

	s.out() << strprintf("%-20s %-7s %10s\n", "family", "result", "time");
	std::size_t failed = 0;
	for (const Row &row : rows) {
		// The number takes 7 columns and " ms" 3 more, which matches the 10 of the header's last
		// column.
		s.out() << strprintf("%-20s %-7s %7.1f ms", row.family.c_str(),
				     row.error.empty() ? "ok" : "FAILED", row.ms);
		s.out() << (row.error.empty() ? "" : "  " + row.error) << "\n";
		failed += row.error.empty() ? 0 : 1;
	}
	// Thrown only after the table is printed, so the command fails with every row already visible.
	// A full run has 14 rows: 12 families, the scratch directory and cleanup.
	if (failed > 0) {
		throw std::runtime_error(std::to_string(failed) + " of " +
					 std::to_string(rows.size()) + " checks failed");
	}
	s.out() << "all " << rows.size() << " checks passed\n";
}

} // namespace velto::shell::commands
