// put, get, mput, mget, cp, cat, head, more, md5sum, truncate, allocate: file
// data through pread and pwrite.
#include <fcntl.h>
#include <nettle/md5.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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

	// The size of a regular file; anything else fails.
	uint64_t regular_size()
	{
		struct stat st;
		if (::fstat(fd_, &st) != 0) {
			fail("stat");
		}
		if (!S_ISREG(st.st_mode)) {
			throw Failure("open", "local file " + path_, "not a regular file");
		}
		return static_cast<uint64_t>(st.st_size);
	}

	std::size_t read(char *buf, std::size_t n)
	{
		ssize_t got = ::read(fd_, buf, n);
		if (got < 0) {
			fail("read");
		}
		return static_cast<std::size_t>(got);
	}

	void sync()
	{
		if (::fsync(fd_) != 0) {
			fail("fsync");
		}
	}

	void write(const char *buf, std::size_t n)
	{
		while (n > 0) {
			ssize_t put = ::write(fd_, buf, n);
			if (put < 0) {
				fail("write");
			}
			buf += put;
			n -= static_cast<std::size_t>(put);
		}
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

// Calls sink(buf, n) for each chunk of the file, from its start to its end.
template <typename Sink>
uint64_t read_all(File &file, Sink sink)
{
	std::vector<char> buf(chunk_size);
	uint64_t done = 0;
	while (std::size_t n = file.pread(buf.data(), buf.size(), static_cast<off_t>(done))) {
		sink(buf.data(), n);
		done += n;
		stop_if_interrupted();
	}
	return done;
}

// Ignores a signal while it lives; then what was there before is back.
class IgnoredSignal {
public:
	explicit IgnoredSignal(int signal) : signal_(signal)
	{
		struct sigaction ignore {};
		ignore.sa_handler = SIG_IGN;
		sigaction(signal_, &ignore, &saved_);
	}
	~IgnoredSignal() { sigaction(signal_, &saved_, nullptr); }
	IgnoredSignal(const IgnoredSignal &) = delete;
	IgnoredSignal &operator=(const IgnoredSignal &) = delete;

private:
	int signal_;
	struct sigaction saved_ {};
};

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

// A partial file left by a failed or interrupted transfer is removed, and
// the failure says so.
template <typename Copy, typename Remove>
void whole_or_nothing(const std::string &target, Copy copy, Remove remove)
{
	try {
		copy();
	} catch (const std::exception &e) {
		try {
			remove();
		} catch (const std::exception &also) {
			throw std::runtime_error(std::string(e.what()) + "; the partial file " +
						 target + " could not be removed: " + also.what());
		}
		throw std::runtime_error(std::string(e.what()) + "; removed the partial file " +
					 target);
	}
}

// Copies the local file to the share path remote.
void put_file(Session &s, const std::string &local, const std::string &remote)
{
	LocalFile source(local, O_RDONLY);
	Progress progress(s, "put " + remote, source.regular_size());
	uint64_t done = 0;
	File target(s.share(), remote, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	whole_or_nothing(
	    remote,
	    [&] {
		    std::vector<char> buf(chunk_size);
		    while (std::size_t n = source.read(buf.data(), buf.size())) {
			    write_all(target, buf.data(), n, static_cast<off_t>(done));
			    done += n;
			    progress.update(done);
			    stop_if_interrupted();
		    }
		    target.fsync();
		    target.close();
	    },
	    [&] {
		    progress.finish();
		    s.share().unlink(remote);
	    });
	progress.finish();
	s.out() << "put " << local << " -> " << remote << ": " << done << " bytes\n";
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

// Copies the file at the share path remote to the local path.
void get_file(Session &s, const std::string &remote, const std::string &local)
{
	File source(s.share(), remote, O_RDONLY);
	Progress progress(s, "get " + remote,
			  static_cast<uint64_t>(content_source(source, remote).st_ex_size));
	uint64_t done = 0;
	std::optional<LocalFile> target(std::in_place, local, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	whole_or_nothing(
	    "local file " + local,
	    [&] {
		    read_all(source, [&](const char *buf, std::size_t n) {
			    target->write(buf, n);
			    done += n;
			    progress.update(done);
		    });
		    target->sync();
		    source.close();
	    },
	    [&] {
		    progress.finish();
		    target.reset();
		    if (::unlink(local.c_str()) != 0) {
			    throw std::runtime_error(strerror(errno));
		    }
	    });
	progress.finish();
	s.out() << "get " << remote << " -> " << local << ": " << done << " bytes\n";
}

// Copies a local tree to the share: directories are made (or kept when
// they exist), files copied; symbolic links and other kinds are skipped
// with a note.
void put_tree(Session &s, const std::string &local, const std::string &remote)
{
	stop_if_interrupted();
	struct stat st;
	if (::lstat(local.c_str(), &st) != 0) {
		fail_errno("lstat", "local file " + local, errno);
	}
	if (S_ISREG(st.st_mode)) {
		put_file(s, local, remote);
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
		put_tree(s, joined(local, name), joined(remote, name));
	}
}

// Copies a tree of the share to the local file system, as put_tree.
void get_tree(Session &s, const std::string &remote, const std::string &local)
{
	stop_if_interrupted();
	stat_ex st = s.share().lstat(remote);
	if (S_ISREG(st.st_ex_mode)) {
		get_file(s, remote, local);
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
		get_tree(s, joined(remote, entry.name), joined(local, entry.name));
	}
}

// Copies a file of the share to another name of it, with its permission
// bits; with recursive, a directory and everything below it.  Symbolic
// links are copied as links.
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
	File target(s.share(), to, O_WRONLY | O_CREAT | O_TRUNC, mode);
	whole_or_nothing(
	    to,
	    [&] {
		    off_t done = 0;
		    read_all(source, [&](const char *buf, std::size_t n) {
			    write_all(target, buf, n, done);
			    done += static_cast<off_t>(n);
		    });
		    target.close();
	    },
	    [&] { s.share().unlink(to); });
}

} // namespace

void put(Session &s, Args &args)
{
	bool recursive = args.flag("-r");
	std::string local = args.next_local("LOCAL");
	std::optional<std::string> named = args.next_if_any();
	args.done();
	// No REMOTE, or a directory: the local file's name in it.
	std::string remote = s.share().path(named.value_or("."));
	if (!named || named->ends_with('/') || is_share_dir(s, remote)) {
		remote = joined(remote, base_name(local));
	}
	if (recursive) {
		put_tree(s, local, remote);
	} else {
		put_file(s, local, remote);
	}
}

void get(Session &s, Args &args)
{
	bool recursive = args.flag("-r");
	std::string remote = s.share().path(args.next("REMOTE"));
	std::string local = args.next_local_if_any().value_or(".");
	args.done();
	if (is_local_dir(local)) {
		local = joined(local, base_name(remote));
	}
	if (recursive) {
		get_tree(s, remote, local);
	} else {
		get_file(s, remote, local);
	}
}

void mput(Session &s, Args &args)
{
	bool recursive = args.flag("-r");
	for (const std::string &local : args.rest_local("LOCAL")) {
		std::string remote = joined(s.share().cwd(), base_name(local));
		if (recursive) {
			put_tree(s, local, remote);
		} else {
			put_file(s, local, remote);
		}
	}
}

void mget(Session &s, Args &args)
{
	bool recursive = args.flag("-r");
	for (const std::string &typed : args.rest("REMOTE")) {
		std::string remote = s.share().path(typed);
		if (recursive) {
			get_tree(s, remote, base_name(remote));
		} else {
			get_file(s, remote, base_name(remote));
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
	read_all(file, [&](const char *buf, std::size_t n) {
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
		read_all(file, [&](const char *buf, std::size_t n) {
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
		read_all(file, [&](const char *buf, std::size_t n) {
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
