// put, get, mput, mget, cp, cat, head, more, md5sum, truncate, allocate: file
// data through pread and pwrite.
#include <fcntl.h>
#include <nettle/md5.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "commands.h"
#include "format.h"
#include "interrupt.h"

namespace velto::shell::commands {

namespace {

// One libcephfs object at a time.
constexpr std::size_t chunk_size = 4 << 20;
// Transfers from this size on show a progress line (when the session has one).
constexpr uint64_t progress_from = 16 << 20;

// A file of the local file system, closed when it goes out of scope.
class LocalFile {
public:
	LocalFile(const std::string &path, int flags, mode_t mode = 0)
	    : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, mode))
	{
		if (fd_ < 0) {
			fail("open");
		}
	}
	~LocalFile() { ::close(fd_); }
	LocalFile(const LocalFile &) = delete;
	LocalFile &operator=(const LocalFile &) = delete;

	// The attributes of a regular file; anything else fails.
	struct stat regular_stat()
	{
		struct stat st;
		if (::fstat(fd_, &st) != 0) {
			fail("stat");
		}
		if (!S_ISREG(st.st_mode)) {
			throw Failure("open", "local file " + path_, "not a regular file");
		}
		return st;
	}

	// Moves to offset, where the next read starts.
	void skip(off_t offset)
	{
		if (::lseek(fd_, offset, SEEK_SET) < 0) {
			fail("lseek");
		}
	}

	std::size_t read(char *buf, std::size_t n)
	{
		ssize_t got = ::read(fd_, buf, n);
		if (got < 0) {
			fail("read");
		}
		return static_cast<std::size_t>(got);
	}

private:
	[[noreturn]] void fail(const char *operation)
	{
		int error = errno;
		throw Failure(operation, "local file " + path_, strerror(error), error);
	}

	std::string path_;
	int fd_;
};

// The progress line of a large transfer, rewritten in place on err at most
// five times a second: bytes done and in all, rate, time left and taken.
class Progress {
public:
	using Clock = std::chrono::steady_clock;

	Progress(Session &s, std::string what, uint64_t total)
	    : err_(s.err()), what_(std::move(what)), total_(total),
	      shown_(s.progress() && total >= progress_from), start_(Clock::now()), last_(start_)
	{
	}
	~Progress() { finish(); }
	Progress(const Progress &) = delete;
	Progress &operator=(const Progress &) = delete;

	void update(uint64_t done)
	{
		Clock::time_point now = Clock::now();
		if (!shown_ || (now - last_ < std::chrono::milliseconds(200) && done < total_)) {
			return;
		}
		last_ = now;
		double elapsed = std::chrono::duration<double>(now - start_).count();
		double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
		std::string left =
		    rate > 0
			? clock_time(static_cast<double>(total_ - std::min(done, total_)) / rate)
			: "--:--";
		err_ << "\r" << what_ << ": " << human_size(done) << " of " << human_size(total_)
		     << " (" << done * 100 / total_ << "%)  "
		     << human_size(static_cast<uint64_t>(rate)) << "/s  ETA " << left
		     << "  elapsed " << clock_time(elapsed) << "\033[K" << std::flush;
	}

	// Ends the line, so that what follows starts on a line of its own.
	void finish()
	{
		if (shown_) {
			err_ << "\n";
			shown_ = false;
		}
	}

private:
	// 83.4 -> "1:23", 3723 -> "1:02:03".
	static std::string clock_time(double seconds)
	{
		auto total = static_cast<uintmax_t>(seconds);
		uintmax_t h = total / 3600, m = total / 60 % 60, sec = total % 60;
		return h > 0 ? strprintf("%ju:%02ju:%02ju", h, m, sec)
			     : strprintf("%ju:%02ju", m, sec);
	}

	std::ostream &err_;
	std::string what_;
	uint64_t total_;
	bool shown_;
	Clock::time_point start_;
	Clock::time_point last_;
};

// Writes all of buf at offset, however short each pwrite is.
void write_all(File &file, const char *buf, std::size_t n, off_t offset)
{
	while (n > 0) {
		std::size_t put = file.pwrite(buf, n, offset);
		if (put == 0) {
			throw Failure("pwrite", file.path(), "wrote nothing");
		}
		buf += put;
		n -= put;
		offset += static_cast<off_t>(put);
	}
}

// Calls sink(buf, n) for each chunk of the file, from offset to its end.
template <typename Sink>
uint64_t read_from(File &file, uint64_t offset, Sink sink)
{
	std::vector<char> buf(chunk_size);
	uint64_t done = offset;
	while (std::size_t n = file.pread(buf.data(), buf.size(), static_cast<off_t>(done))) {
		sink(buf.data(), n);
		done += n;
		stop_if_interrupted();
	}
	return done - offset;
}

std::string base_name(const std::string &path)
{
	std::string trimmed = path;
	while (trimmed.size() > 1 && trimmed.ends_with('/')) {
		trimmed.pop_back();
	}
	std::size_t slash = trimmed.rfind('/');
	return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool is_local_dir(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_share_dir(Session &s, const std::string &path)
{
	try {
		return S_ISDIR(s.share().stat(path).st_ex_mode);
	} catch (const Failure &) {
		return false;
	}
}

// What a transfer keeps of its source besides the data (get -p, put -p):
// the permission bits and the access and modification times.
struct Kept {
	mode_t mode;
	timespec atime;
	timespec mtime;
};

// A hidden name beside path, ".NAME.velto-XXXXXX", with X to be made
// unique: a replacement is written there and renamed onto path.
std::string temporary_beside(const std::string &path)
{
	std::size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
	return dir + "." + base_name(path) + ".velto-XXXXXX";
}

// The operations a replacement or resumption makes on an old file's
// attributes and contents ignore a refusal of what only the owner or root
// may do; the new file then keeps what the user could set.
bool refused(int error)
{
	return error == EPERM || error == EACCES || error == ENOTSUP || error == ENODATA;
}

// The target of a transfer on the local side.  A regular file, or a new
// name, is written to a hidden temporary file beside it that is flushed and
// renamed onto the name only when all data is there: a failure or a Ctrl-C
// leaves the old file as it was and no temporary file behind.  Anything
// else (a device, a FIFO, a terminal, standard output as "-") is written in
// place: it is never flushed as a file, removed or replaced.  With resume,
// an existing regular file is continued in place from its size.
class LocalTarget {
public:
	LocalTarget(Session &s, const std::string &path, bool resume)
	    : s_(s), path_(path), to_out_(path == "-")
	{
		if (to_out_) {
			return;
		}
		existed_ = ::stat(path.c_str(), &old_) == 0;
		if (existed_ && !S_ISREG(old_.st_mode)) {
			open_in_place(O_WRONLY);
		} else if (existed_ && resume) {
			open_in_place(O_WRONLY | O_APPEND);
			start_ = static_cast<uint64_t>(old_.st_size);
			resumed_ = true;
		} else {
			temp_ = temporary_beside(real_path());
			fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
			if (fd_ < 0) {
				temp_.clear();
				fail("open", errno);
			}
		}
	}
	~LocalTarget()
	{
		if (fd_ >= 0) {
			::close(fd_);
		}
	}
	LocalTarget(const LocalTarget &) = delete;
	LocalTarget &operator=(const LocalTarget &) = delete;

	// Where the data starts: the size a resumed file had.
	uint64_t start() const { return start_; }
	// Whether the target is standard output.
	bool to_out() const { return to_out_; }

	void write(const char *buf, std::size_t n)
	{
		if (to_out_) {
			s_.out().write(buf, static_cast<std::streamsize>(n));
			return;
		}
		while (n > 0) {
			ssize_t put = ::write(fd_, buf, n);
			if (put < 0) {
				fail("write", errno);
			}
			buf += put;
			n -= static_cast<std::size_t>(put);
		}
	}

	// Makes the data the target's: a regular file is flushed, a
	// replacement takes the old file's owner, mode and ACL (or kept's
	// mode and times) and is renamed onto the name.
	void commit(const std::optional<Kept> &kept)
	{
		if (to_out_) {
			s_.out().flush();
			return;
		}
		if (temp_.empty() && !resumed_) {
			return;
		}
		if (::fsync(fd_) != 0) {
			fail("fsync", errno);
		}
		if (!temp_.empty()) {
			take_attributes(kept);
		} else if (kept) {
			keep_times(*kept);
		}
		if (!temp_.empty()) {
			if (::rename(temp_.c_str(), real_path().c_str()) != 0) {
				fail("rename", errno);
			}
			temp_.clear();
		}
		if (::close(std::exchange(fd_, -1)) != 0) {
			fail("close", errno);
		}
	}

	// After a failure: removes the temporary file; what the target is now.
	std::string abandon()
	{
		if (to_out_) {
			return "standard output got part of it";
		}
		if (temp_.empty()) {
			return resumed_
				   ? "local file " + path_ + " kept what came"
				   : "local file " + path_ + " written in place up to the failure";
		}
		std::string temp = std::exchange(temp_, "");
		if (::unlink(temp.c_str()) != 0) {
			return "the temporary file " + temp +
			       " could not be removed: " + strerror(errno);
		}
		return existed_ ? "local file " + path_ + " kept as it was"
				: "no local file " + path_ + " made";
	}

private:
	void open_in_place(int flags)
	{
		fd_ = ::open(path_.c_str(), flags | O_CLOEXEC);
		if (fd_ < 0) {
			fail("open", errno);
		}
	}

	// The file a symbolic link leads to is the one replaced, not the link.
	std::string real_path() const
	{
		std::error_code error;
		std::filesystem::path real = std::filesystem::canonical(path_, error);
		return error ? path_ : real.string();
	}

	void take_attributes(const std::optional<Kept> &kept)
	{
		if (existed_ && ::fchown(fd_, old_.st_uid, old_.st_gid) != 0 && !refused(errno)) {
			fail("fchown", errno);
		}
		mode_t mode = kept ? kept->mode : existed_ ? old_.st_mode & 07777 : new_mode();
		if (::fchmod(fd_, mode) != 0) {
			fail("fchmod", errno);
		}
		if (existed_ && !kept) {
			copy_acl();
		}
		if (kept) {
			keep_times(*kept);
		}
	}

	// An extended ACL of the old file, as its attribute.
	void copy_acl()
	{
		const char *name = "system.posix_acl_access";
		std::vector<char> value(65536);
		ssize_t n = ::getxattr(path_.c_str(), name, value.data(), value.size());
		if (n < 0) {
			if (!refused(errno)) {
				fail("getxattr", errno);
			}
			return;
		}
		if (::fsetxattr(fd_, name, value.data(), static_cast<std::size_t>(n), 0) != 0 &&
		    !refused(errno)) {
			fail("fsetxattr", errno);
		}
	}

	void keep_times(const Kept &kept)
	{
		timespec times[2] = {kept.atime, kept.mtime};
		if (::futimens(fd_, times) != 0) {
			fail("utimens", errno);
		}
	}

	// A new file's mode: rw for all as the umask allows.
	static mode_t new_mode()
	{
		mode_t mask = ::umask(0);
		::umask(mask);
		return 0666 & ~mask;
	}

	[[noreturn]] void fail(const char *operation, int error) const
	{
		throw Failure(operation, "local file " + path_, strerror(error), error);
	}

	Session &s_;
	std::string path_;
	bool to_out_;
	bool existed_ = false;
	bool resumed_ = false;
	struct stat old_ {};
	std::string temp_;
	int fd_ = -1;
	uint64_t start_ = 0;
};

// The file a chain of symbolic links of the share leads to: the one a
// transfer replaces, not the link.  A link that leads out of the share is
// refused.
std::string followed(Share &share, std::string path)
{
	for (int hops = 0; S_ISLNK(share.lstat(path).st_ex_mode); hops++) {
		if (hops == 40) {
			throw Failure("follow", path, strerror(ELOOP), ELOOP);
		}
		std::string target = share.readlink(path);
		if (target.starts_with('/') && !share.inside(target)) {
			throw Failure("follow", path, "a symbolic link out of the share");
		}
		path = share.path(target.starts_with('/')
				      ? share.shown(target)
				      : joined(path.substr(0, path.rfind('/') + 1), target));
	}
	return path;
}

// The target of a transfer on the share, as LocalTarget: a regular file or
// a new name is replaced through a hidden temporary file beside it, a
// device or FIFO of the share is written in place, and resume continues an
// existing regular file from its size.  new_mode is the permission of a
// new name.
class ShareTarget {
public:
	ShareTarget(Session &s, const std::string &path, mode_t new_mode, bool resume)
	    : share_(s.share()), path_(path), new_mode_(new_mode)
	{
		try {
			old_ = share_.stat(path);
			existed_ = true;
		} catch (const Failure &e) {
			if (e.error() != ENOENT) {
				throw;
			}
		}
		if (existed_) {
			path_ = followed(share_, path);
		}
		if (existed_ && !S_ISREG(old_.st_ex_mode)) {
			file_.emplace(share_, path_, O_WRONLY);
		} else if (existed_ && resume) {
			file_.emplace(share_, path_, O_WRONLY);
			start_ = static_cast<uint64_t>(old_.st_ex_size);
			resumed_ = true;
		} else {
			create_temporary();
		}
		offset_ = start_;
	}
	ShareTarget(const ShareTarget &) = delete;
	ShareTarget &operator=(const ShareTarget &) = delete;

	uint64_t start() const { return start_; }

	void write(const char *buf, std::size_t n)
	{
		write_all(*file_, buf, n, static_cast<off_t>(offset_));
		offset_ += n;
	}

	void commit(const std::optional<Kept> &kept)
	{
		if (temp_.empty() && !resumed_) {
			file_->close();
			return;
		}
		file_->fsync();
		if (!temp_.empty()) {
			take_attributes(kept);
		}
		file_->close();
		if (kept) {
			share_.ntimes(temp_.empty() ? path_ : temp_,
				      smb_file_time{kept->mtime, kept->atime, make_omit_timespec(),
						    make_omit_timespec()});
		}
		if (!temp_.empty()) {
			share_.rename(temp_, path_);
			temp_.clear();
		}
	}

	std::string abandon()
	{
		file_.reset();
		if (temp_.empty()) {
			return resumed_ ? path_ + " kept what came"
					: path_ + " written in place up to the failure";
		}
		std::string temp = std::exchange(temp_, "");
		try {
			share_.unlink(temp);
		} catch (const std::exception &e) {
			return std::string("the temporary file could not be removed: ") + e.what();
		}
		return existed_ ? path_ + " kept as it was" : "no file " + path_ + " made";
	}

private:
	// O_EXCL on a random name: a name taken meanwhile is passed over.
	void create_temporary()
	{
		std::string pattern = temporary_beside(path_);
		std::random_device random;
		for (int tries = 0;; tries++) {
			temp_ = pattern.substr(0, pattern.size() - 6) +
				strprintf("%06x", random() & 0xffffff);
			try {
				file_.emplace(share_, temp_, O_WRONLY | O_CREAT | O_EXCL, 0600);
				return;
			} catch (const Failure &e) {
				if (e.error() != EEXIST || tries == 9) {
					temp_.clear();
					// The name the user gave is what could not be made.
					fail_errno("open", path_, e.error());
				}
			}
		}
	}

	void take_attributes(const std::optional<Kept> &kept)
	{
		if (existed_) {
			ignoring_refusal([&] { file_->fchown(old_.st_ex_uid, old_.st_ex_gid); });
		}
		file_->fchmod(kept ? kept->mode : existed_ ? old_.st_ex_mode & 07777 : new_mode_);
		if (existed_ && !kept) {
			ignoring_refusal([&] {
				AclEntries acl = share_.get_acl(path_, SMB_ACL_TYPE_ACCESS);
				if (acl.size() > 3) {
					file_->set_acl(SMB_ACL_TYPE_ACCESS, acl);
				}
			});
		}
	}

	template <typename Step>
	static void ignoring_refusal(Step step)
	{
		try {
			step();
		} catch (const Failure &e) {
			if (!refused(e.error())) {
				throw;
			}
		}
	}

	Share &share_;
	std::string path_;
	mode_t new_mode_;
	bool existed_ = false;
	bool resumed_ = false;
	stat_ex old_{};
	std::string temp_;
	std::optional<File> file_;
	uint64_t start_ = 0;
	uint64_t offset_ = 0;
};

// Runs fill, which writes all data to target, then commits it; on any
// failure (a Ctrl-C included) the target is abandoned and the failure says
// what it was left as.
template <typename Target, typename Fill>
void deliver(Target &target, const std::optional<Kept> &kept, Fill fill)
{
	try {
		fill();
		target.commit(kept);
	} catch (const std::exception &e) {
		throw std::runtime_error(std::string(e.what()) + "; " + target.abandon());
	}
}

// How a transfer is made: with resume, an existing target is continued
// from its size; with keep, the source's mode and times are kept.
struct Way {
	bool resume = false;
	bool keep = false;
};

// Copies the local file to the share path remote.
void put_file(Session &s, const std::string &local, const std::string &remote, Way way)
{
	LocalFile source(local, O_RDONLY);
	struct stat st = source.regular_stat();
	auto size = static_cast<uint64_t>(st.st_size);
	ShareTarget target(s, remote, 0644, way.resume);
	if (target.start() > size) {
		throw Failure("resume", remote, "larger than local file " + local);
	}
	Progress progress(s, "put " + remote, size);
	uint64_t done = target.start();
	source.skip(static_cast<off_t>(done));
	std::optional<Kept> kept;
	if (way.keep) {
		kept = Kept{st.st_mode & 07777, st.st_atim, st.st_mtim};
	}
	deliver(target, kept, [&] {
		std::vector<char> buf(chunk_size);
		while (std::size_t n = source.read(buf.data(), buf.size())) {
			target.write(buf.data(), n);
			done += n;
			progress.update(done);
			stop_if_interrupted();
		}
		progress.finish();
	});
	progress.finish();
	s.out() << "put " << local << " -> " << remote << ": " << done - target.start()
		<< " bytes\n";
}

// The attributes of a share file opened to copy its content out.  A
// directory has no content to copy, and is refused before any read.
stat_ex content_source(File &file, const std::string &path)
{
	stat_ex st = file.fstat();
	if (S_ISDIR(st.st_ex_mode)) {
		throw Failure(path, "", "is a directory, not a file");
	}
	return st;
}

// Copies the file at the share path remote to the local path ("-" is
// standard output).
void get_file(Session &s, const std::string &remote, const std::string &local, Way way)
{
	File source(s.share(), remote, O_RDONLY);
	stat_ex st = content_source(source, remote);
	auto size = static_cast<uint64_t>(st.st_ex_size);
	LocalTarget target(s, local, way.resume);
	if (target.start() > size) {
		throw Failure("resume", "local file " + local, "larger than " + remote);
	}
	Progress progress(s, "get " + remote, size);
	uint64_t done = target.start();
	std::optional<Kept> kept;
	if (way.keep) {
		kept = Kept{st.st_ex_mode & 07777, st.st_ex_atime, st.st_ex_mtime};
	}
	deliver(target, kept, [&] {
		read_from(source, done, [&](const char *buf, std::size_t n) {
			target.write(buf, n);
			done += n;
			progress.update(done);
		});
		source.close();
		progress.finish();
	});
	progress.finish();
	if (!target.to_out()) {
		s.out() << "get " << remote << " -> " << local << ": " << done - target.start()
			<< " bytes\n";
	}
}

// Copies a local tree to the share: directories are made (or kept when
// they exist), files copied; symbolic links and other kinds are skipped
// with a note.
void put_tree(Session &s, const std::string &local, const std::string &remote, Way way)
{
	stop_if_interrupted();
	struct stat st;
	if (::lstat(local.c_str(), &st) != 0) {
		fail_errno("lstat", "local file " + local, errno);
	}
	if (S_ISREG(st.st_mode)) {
		put_file(s, local, remote, way);
		return;
	}
	if (!S_ISDIR(st.st_mode)) {
		s.err() << "put: skipped local file " << local
			<< ": not a regular file or directory\n";
		return;
	}
	if (!is_share_dir(s, remote)) {
		s.share().mkdir(remote, 0755);
	}
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(local)) {
		names.push_back(entry.path().filename().string());
	}
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		put_tree(s, joined(local, name), joined(remote, name), way);
	}
}

// Copies a tree of the share to the local file system, as put_tree.
void get_tree(Session &s, const std::string &remote, const std::string &local, Way way)
{
	stop_if_interrupted();
	stat_ex st = s.share().lstat(remote);
	if (S_ISREG(st.st_ex_mode)) {
		get_file(s, remote, local, way);
		return;
	}
	if (!S_ISDIR(st.st_ex_mode)) {
		s.err() << "get: skipped " << remote << ": not a regular file or directory\n";
		return;
	}
	if (!is_local_dir(local) && ::mkdir(local.c_str(), 0755) != 0) {
		fail_errno("mkdir", "local file " + local, errno);
	}
	for (const DirEntry &entry : s.share().list(remote)) {
		get_tree(s, joined(remote, entry.name), joined(local, entry.name), way);
	}
}

// Copies a file of the share to another name of it, a new name with the
// source's permission bits; with recursive, a directory and everything
// below it.  Symbolic links are copied as links.
void copy(Session &s, const std::string &from, const std::string &to, bool recursive)
{
	stop_if_interrupted();
	stat_ex st = s.share().lstat(from);
	mode_t mode = st.st_ex_mode & 07777;
	if (S_ISDIR(st.st_ex_mode)) {
		if (!recursive) {
			throw Failure("copy", from, "is a directory (use cp -r)");
		}
		s.share().mkdir(to, mode | S_IRWXU);
		for (const DirEntry &entry : s.share().list(from)) {
			copy(s, joined(from, entry.name), joined(to, entry.name), true);
		}
		s.share().chmod(to, mode);
		return;
	}
	if (S_ISLNK(st.st_ex_mode)) {
		s.share().symlink(s.share().readlink(from), to);
		return;
	}
	if (!S_ISREG(st.st_ex_mode)) {
		throw Failure("copy", from, "not a regular file, directory or symbolic link");
	}
	File source(s.share(), from, O_RDONLY);
	ShareTarget target(s, to, mode, false);
	deliver(target, std::nullopt, [&] {
		read_from(source, 0, [&](const char *buf, std::size_t n) { target.write(buf, n); });
	});
}

// The ways of put and get: -r a tree, -p keeping mode and times.
struct Options {
	bool recursive;
	Way way;
};

Options transfer_options(Args &args, bool resume)
{
	bool recursive = args.flag("-r");
	bool keep = args.flag("-p");
	return Options{recursive, Way{resume, keep}};
}

void put_as(Session &s, Args &args, bool resume)
{
	Options o = transfer_options(args, resume);
	std::string local = args.next_local("LOCAL");
	std::optional<std::string> named = args.next_if_any();
	args.done();
	// No REMOTE, or a directory: the local file's name in it.
	std::string remote = s.share().path(named.value_or("."));
	if (!named || named->ends_with('/') || is_share_dir(s, remote)) {
		remote = joined(remote, base_name(local));
	}
	if (o.recursive) {
		put_tree(s, local, remote, o.way);
	} else {
		put_file(s, local, remote, o.way);
	}
}

void get_as(Session &s, Args &args, bool resume)
{
	Options o = transfer_options(args, resume);
	std::string remote = s.share().path(args.next("REMOTE"));
	std::string local = args.next_local_if_any().value_or(".");
	args.done();
	if (is_local_dir(local)) {
		local = joined(local, base_name(remote));
	}
	if (o.recursive) {
		get_tree(s, remote, local, o.way);
	} else {
		get_file(s, remote, local, o.way);
	}
}

} // namespace

void put(Session &s, Args &args)
{
	put_as(s, args, false);
}

void get(Session &s, Args &args)
{
	get_as(s, args, false);
}

void reput(Session &s, Args &args)
{
	put_as(s, args, true);
}

void reget(Session &s, Args &args)
{
	get_as(s, args, true);
}

void mput(Session &s, Args &args)
{
	Options o = transfer_options(args, false);
	for (const std::string &local : args.rest_local("LOCAL")) {
		std::string remote = joined(s.share().cwd(), base_name(local));
		if (o.recursive) {
			put_tree(s, local, remote, o.way);
		} else {
			put_file(s, local, remote, o.way);
		}
	}
}

void mget(Session &s, Args &args)
{
	Options o = transfer_options(args, false);
	for (const std::string &typed : args.rest("REMOTE")) {
		std::string remote = s.share().path(typed);
		if (o.recursive) {
			get_tree(s, remote, base_name(remote), o.way);
		} else {
			get_file(s, remote, base_name(remote), o.way);
		}
	}
}

void cp(Session &s, Args &args)
{
	bool recursive = args.flag("-r") || args.flag("-R");
	std::vector<std::string> typed = args.rest("FROM... TO");
	if (typed.size() < 2) {
		throw UsageError("missing TO (usage: cp [-r] FROM... TO)");
	}
	std::string to = s.share().path(typed.back());
	bool into_dir = false;
	try {
		into_dir = S_ISDIR(s.share().stat(to).st_ex_mode);
	} catch (const Failure &) {
		// A new name.
	}
	if (typed.size() > 2 && !into_dir) {
		throw Failure("copy", to, "not a directory (copying several names)");
	}
	typed.pop_back();
	for (const std::string &name : typed) {
		std::string from = s.share().path(name);
		copy(s, from, into_dir ? joined(to, from.substr(from.rfind('/') + 1)) : to,
		     recursive);
	}
}

void cat(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	File file(s.share(), path, O_RDONLY);
	content_source(file, path);
	read_from(file, 0, [&](const char *buf, std::size_t n) {
		s.out().write(buf, static_cast<std::streamsize>(n));
	});
	file.close();
}

void head(Session &s, Args &args)
{
	uint64_t lines = parse_number(args.option("-n").value_or("10"), "a number of lines");
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	File file(s.share(), path, O_RDONLY);
	content_source(file, path);
	std::vector<char> buf(64 << 10);
	off_t offset = 0;
	while (lines > 0) {
		std::size_t n = file.pread(buf.data(), buf.size(), offset);
		if (n == 0) {
			break;
		}
		std::size_t shown = 0;
		while (shown < n && lines > 0) {
			lines -= buf[shown++] == '\n' ? 1 : 0;
		}
		s.out().write(buf.data(), static_cast<std::streamsize>(shown));
		offset += static_cast<off_t>(n);
		stop_if_interrupted();
	}
	file.close();
}

void more(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	args.done();
	File file(s.share(), path, O_RDONLY);
	content_source(file, path);
	if (!s.pages()) {
		read_from(file, 0, [&](const char *buf, std::size_t n) {
			s.out().write(buf, static_cast<std::streamsize>(n));
		});
		file.close();
		return;
	}
	const char *pager = getenv("PAGER");
	s.out().flush();
	FILE *pipe = popen(pager != nullptr && *pager != '\0' ? pager : "more", "w");
	if (pipe == nullptr) {
		fail_errno("run", "the pager", errno);
	}
	{
		// While the pager runs Ctrl-C is its own, and a pager left early
		// closes the pipe: the write fails with EPIPE rather than SIGPIPE
		// ending the shell, and the rest is not read.
		IgnoredSignal pager_interrupts(SIGINT);
		IgnoredSignal closed_pipe(SIGPIPE);
		std::unique_ptr<FILE, int (*)(FILE *)> closed(pipe, pclose);
		std::vector<char> buf(64 << 10);
		off_t offset = 0;
		while (std::size_t n = file.pread(buf.data(), buf.size(), offset)) {
			if (fwrite(buf.data(), 1, n, pipe) != n) {
				break;
			}
			offset += static_cast<off_t>(n);
		}
	}
	file.close();
}

void md5sum(Session &s, Args &args)
{
	for (const std::string &typed : args.rest("PATH")) {
		std::string path = s.share().path(typed);
		File file(s.share(), path, O_RDONLY);
		content_source(file, path);
		md5_ctx md5;
		md5_init(&md5);
		read_from(file, 0, [&](const char *buf, std::size_t n) {
			md5_update(&md5, n, reinterpret_cast<const uint8_t *>(buf));
		});
		file.close();
		uint8_t digest[MD5_DIGEST_SIZE];
		md5_digest(&md5, sizeof(digest), digest);
		std::string hex;
		for (uint8_t byte : digest) {
			hex += strprintf("%02x", byte);
		}
		s.out() << hex << "  " << typed << "\n";
	}
}

void truncate(Session &s, Args &args)
{
	std::string path = s.share().path(args.next("PATH"));
	auto size = static_cast<off_t>(parse_size(args.next("SIZE")));
	args.done();
	File file(s.share(), path, O_WRONLY);
	file.ftruncate(size);
	file.close();
}

void allocate(Session &s, Args &args)
{
	uint32_t mode = args.flag("-k") ? FALLOC_FL_KEEP_SIZE : 0;
	std::string path = s.share().path(args.next("PATH"));
	auto offset = static_cast<off_t>(parse_size(args.next("OFFSET")));
	auto length = static_cast<off_t>(parse_size(args.next("LENGTH")));
	args.done();
	File file(s.share(), path, O_WRONLY);
	file.fallocate(mode, offset, length);
	file.close();
}

} // namespace velto::shell::commands
