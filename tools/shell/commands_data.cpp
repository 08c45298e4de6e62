// put, get, cat, truncate, allocate: file data through pread and pwrite.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "commands.h"
#include "format.h"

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

// The progress line of a large transfer, rewritten in place on err.
class Progress {
public:
	Progress(Session &s, std::string what, uint64_t total)
	    : err_(s.err()), what_(std::move(what)), total_(total),
	      shown_(s.progress() && total >= progress_from)
	{
	}
	~Progress() { finish(); }
	Progress(const Progress &) = delete;
	Progress &operator=(const Progress &) = delete;

	void update(uint64_t done)
	{
		if (shown_) {
			err_ << "\r" << what_ << ": " << human_size(done) << " of "
			     << human_size(total_) << " (" << done * 100 / total_ << "%)"
			     << std::flush;
		}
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
	std::ostream &err_;
	std::string what_;
	uint64_t total_;
	bool shown_;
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
template <typename Sink> uint64_t read_all(File &file, Sink sink)
{
	std::vector<char> buf(chunk_size);
	uint64_t done = 0;
	while (std::size_t n = file.pread(buf.data(), buf.size(), static_cast<off_t>(done))) {
		sink(buf.data(), n);
		done += n;
	}
	return done;
}

} // namespace

void put(Session &s, Args &args)
{
	std::string local = args.next("LOCAL");
	std::string remote = s.share().path(args.next("REMOTE"));
	args.done();
	LocalFile source(local, O_RDONLY);
	Progress progress(s, "put " + remote, source.regular_size());
	File target(s.share(), remote, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::vector<char> buf(chunk_size);
	uint64_t done = 0;
	while (std::size_t n = source.read(buf.data(), buf.size())) {
		write_all(target, buf.data(), n, static_cast<off_t>(done));
		done += n;
		progress.update(done);
	}
	target.fsync();
	target.close();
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

void get(Session &s, Args &args)
{
	std::string remote = s.share().path(args.next("REMOTE"));
	std::string local = args.next("LOCAL");
	args.done();
	File source(s.share(), remote, O_RDONLY);
	Progress progress(s, "get " + remote,
			  static_cast<uint64_t>(content_source(source, remote).st_ex_size));
	LocalFile target(local, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	uint64_t done = 0;
	read_all(source, [&](const char *buf, std::size_t n) {
		target.write(buf, n);
		done += n;
		progress.update(done);
	});
	source.close();
	progress.finish();
	s.out() << "get " << remote << " -> " << local << ": " << done << " bytes\n";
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
