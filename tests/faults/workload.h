// A workload for the fault tests: files with known content written,
// renamed, given a checksum attribute and an ACL, listed, removed and read
// back, all through the loaded module's slots on one connection.  Every
// slot call, and every asynchronous request run to its result, is one
// operation, timed and counted, so a test can tell how many operations ran,
// which failed and how long the longest one took.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velto_host.h"

namespace velto::faults {

// What a run did.  An error is a slot call that reported failure with an
// errno; an unclean one reported failure with errno 0; a missing one
// answered ENOSYS (no module fills the slot).  A mismatch is data, an
// attribute, an ACL or a listing that differs from what was written: never
// acceptable, whatever faults the cluster went through.
struct Figures {
	std::uint64_t operations = 0;
	std::uint64_t errors = 0;
	std::uint64_t unclean = 0;
	std::uint64_t missing = 0;
	std::uint64_t mismatches = 0;
	std::chrono::duration<double> worst_stall{0};
	std::uint64_t bytes_written = 0;
	std::uint64_t bytes_verified = 0;
	// The first few failures and mismatches, as text.
	std::vector<std::string> notes;

	void add(const Figures &other);
	void note(std::string text);
	// One line "figures operations=... bytes_verified=...", and its parser.
	std::string line() const;
	static std::optional<Figures> parse(const std::string &line);
};

// What a file holds: content made from seed, size bytes, and an access ACL
// granting acl_user read permission.
struct FilePlan {
	std::uint64_t seed = 0;
	std::size_t size = 0;
	uid_t acl_user = 0;
};

// The plan of the file numbered key: a seed and a size (1 byte to 192 KiB)
// drawn from key.
FilePlan make_plan(std::uint64_t key, uid_t acl_user);

// The file of plan: its bytes, and their checksum.
std::vector<unsigned char> file_content(const FilePlan &plan);
std::uint64_t checksum(const void *data, std::size_t size);

// The attribute that holds a file's checksum as hex text.
inline constexpr const char *checksum_xattr = "user.velto.checksum";

// Slot calls on one connection, used by one thread at a time; its
// asynchronous requests run on the calling thread's event loop.
class Client {
public:
	Client(connection_struct *conn, Figures &figures);
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	bool make_dir(const std::string &path);
	// Creates path (replacing a file there) with plan's content, written in
	// chunks by synchronous and asynchronous writes, with a tail cut off
	// again by ftruncate, flushed, its checksum attribute and its ACL set.
	bool write_file(const std::string &path, const FilePlan &plan);
	bool rename(const std::string &from, const std::string &to);
	bool remove(const std::string &path);
	// 1 when path exists, 0 when it does not (ENOENT), -1 on an error.
	int exists(const std::string &path);
	// Names in dir without "." and "..", or nothing on an error.
	std::optional<std::vector<std::string>> list(const std::string &dir);
	// Reads path back (size, content, checksum attribute, ACL) and records
	// a mismatch for every difference from plan.  True when it all matches.
	bool verify_file(const std::string &path, const FilePlan &plan);

	Figures &figures() { return figures_; }
	// Makes later calls on conn, another connection of the same share.
	void set_connection(connection_struct *conn);

private:
	template <typename F, typename Failed>
	auto call(const char *what, const std::string &path, F &&slot_call, Failed &&failed);
	template <auto Slot, typename... Args>
	bool at_cwd(const char *what, const std::string &path, Args... args);
	template <typename Calls, typename Buf>
	ssize_t transfer(const Calls &how, files_struct *fsp, const std::string &path, Buf data,
			 std::size_t size, std::size_t offset);
	bool write_all(files_struct *fsp, const std::string &path, const unsigned char *data,
		       std::size_t size, std::size_t offset);
	bool read_back(files_struct *fsp, const std::string &path, const FilePlan &plan);
	bool check_acl(const std::string &path, const FilePlan &plan);
	files_struct *open(TALLOC_CTX *ctx, const smb_filename *fname, int flags, mode_t mode);
	int close(files_struct *fsp, const std::string &path);
	smb_filename *name(const std::string &path);

	connection_struct *conn_;
	Figures &figures_;
};

// A tree of files under root that grows, changes and shrinks round by round
// on one connection, and the record of what it must hold.  A file counts as
// written once its write and its rename succeeded; after an operation that
// failed, a file may be under either of its names.
class Workload {
public:
	Workload(connection_struct *conn, std::string root, std::uint64_t seed);

	bool setup();
	// Goes on with the same tree and record on conn, another connection
	// of the same share.
	void set_connection(connection_struct *conn);
	// One round: a new file written under a temporary name and renamed into
	// place; every third round an older file renamed, every fourth the
	// oldest removed; the directory listed and checked against the record;
	// one recorded file read back.
	void round();
	// Reads every recorded file back and lists the tree once more.
	void verify_all();

	std::size_t rounds() const { return rounds_.load(); }
	std::size_t files() const { return record_.size(); }
	Figures &figures() { return figures_; }

private:
	struct Entry {
		FilePlan plan;
		std::vector<std::string> names; // one when certain, else candidates
	};
	std::string path(const std::string &name) const { return root_ + "/" + name; }
	void check_listing();
	void verify_entry(const Entry &entry);

	Figures figures_;
	Client client_;
	std::string root_;
	std::uint64_t seed_;
	std::atomic<std::size_t> rounds_{0};
	std::size_t next_rename_ = 0;
	std::map<std::size_t, Entry> record_; // by the round that wrote it
	std::vector<std::string> removed_;    // names that must be gone
};

} // namespace velto::faults
