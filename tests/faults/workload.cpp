/*
 * Drives a share's module through its VFS slots with files whose content can be worked out again
 * from a seed. Client makes the single calls, each passing through call(), which times it and
 * sorts a failure by errno into the shared Figures. Workload runs rounds on top of it and keeps a
 * record of which file must be under which name. Content is not stored: write_file and verify_file
 * both derive it from the FilePlan, so the generator must give the same bytes both times. setup()
 * has to make the root directory before the first round().
 */
#include "workload.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "share_fixture.h"
#include "smb_acls.h"

namespace velto::faults {

namespace {

constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t max_file_size = 192 * 1024;
constexpr std::size_t max_notes = 20;

// Moves state on by a fixed step and returns a mixed copy of it, so equal starting states give
// equal sequences. Plans and file contents rest on this.
std::uint64_t splitmix64(std::uint64_t &state)
{
	std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

// Zero padding gives 16 digits for any value, so 255 becomes 00000000000000ff and the checksum
// attribute has one fixed length.
std::string hex(std::uint64_t value)
{
	char text[17];
	snprintf(text, sizeof text, "%016" PRIx64, value);
	return text;
}

// A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps to 0.
std::string basename_of(const std::string &path)
{
	return path.substr(path.rfind('/') + 1);
}

bool failed_int(std::int64_t result, int)
{
	return result < 0;
}

bool failed_ptr(const void *result, int)
{
	return result == nullptr;
}

// One chunk of a file's data, moved by a synchronous slot or by an
// asynchronous request pair run to its result.  A failed request's errno is
// the error its receive step put in vfs_aio_state.
template <typename Buf>
struct DataCall {
	const char *what;
	ssize_t (*run)(files_struct *fsp, Buf data, std::size_t n, off_t at);
};

ssize_t pwrite_slot(files_struct *fsp, const unsigned char *data, std::size_t n, off_t at)
{
	return vfs_call<&vfs_fn_pointers::pwrite_fn>(fsp->conn, fsp, data, n, at);
}

ssize_t pwrite_request(files_struct *fsp, const unsigned char *data, std::size_t n, off_t at)
{
	return run_pwrite(fsp, data, n, at);
}

ssize_t pread_slot(files_struct *fsp, unsigned char *data, std::size_t n, off_t at)
{
	return vfs_call<&vfs_fn_pointers::pread_fn>(fsp->conn, fsp, data, n, at);
}

ssize_t pread_request(files_struct *fsp, unsigned char *data, std::size_t n, off_t at)
{
	return run_pread(fsp, data, n, at);
}

// The chunks of a file alternate between the two ways, synchronous first.
constexpr DataCall<const unsigned char *> writes[] = {{"pwrite", pwrite_slot},
						      {"pwrite_send/recv", pwrite_request}};
// Index 0 must stay the synchronous way and index 1 the asynchronous one, as in writes, since
// transfer() picks by that index.
constexpr DataCall<unsigned char *> reads[] = {{"pread", pread_slot},
					       {"pread_send/recv", pread_request}};

using AclKey = std::tuple<int, std::uint32_t, SMB_ACL_PERM_T>;

// Makes ACLs comparable with ==: sorting removes the order in which a module returned the entries,
// while a repeated or extra entry still counts. The id comes only from USER and GROUP entries; the
// other tags get 0.
std::vector<AclKey> acl_keys(const smb_acl_t &acl)
{
	std::vector<AclKey> keys;
	for (int32_t i = 0; i < acl.count; ++i) {
		const smb_acl_entry &e = acl.acl[i];
		std::uint32_t id = 0;
		if (e.a_type == SMB_ACL_USER) {
			id = e.info.user.uid;
		} else if (e.a_type == SMB_ACL_GROUP) {
			id = e.info.group.gid;
		}
		keys.emplace_back(e.a_type, id, e.a_perm);
	}
	std::sort(keys.begin(), keys.end());
	return keys;
}

// The access ACL of plan: owner rw, acl_user r, owning group r, mask r.
SMB_ACL_T make_acl(TALLOC_CTX *ctx, const FilePlan &plan)
{
	// The entry array is allocated under acl, and acl under ctx, so freeing ctx frees both, also
	// when the second allocation fails.
	SMB_ACL_T acl = sys_acl_init(ctx);
	if (acl == nullptr) {
		return nullptr;
	}
	const std::pair<smb_acl_tag_t, SMB_ACL_PERM_T> entries[] = {
	    {SMB_ACL_USER_OBJ, SMB_ACL_READ | SMB_ACL_WRITE},
	    {SMB_ACL_USER, SMB_ACL_READ},
	    {SMB_ACL_GROUP_OBJ, SMB_ACL_READ},
	    {SMB_ACL_MASK, SMB_ACL_READ},
	    {SMB_ACL_OTHER, 0},
	};
	acl->acl = talloc_zero_array(acl, smb_acl_entry, std::size(entries));
	if (acl->acl == nullptr) {
		return nullptr;
	}
	for (const auto &[tag, perm] : entries) {
		smb_acl_entry &e = acl->acl[acl->count++];
		e.a_type = tag;
		e.a_perm = perm;
		if (tag == SMB_ACL_USER) {
			e.info.user.uid = plan.acl_user;
		}
	}
	return acl;
}

} // namespace

// Counts are summed, but the stall is the larger of the two. Notes go through note() so that its
// limit holds: 15 here and 10 from other leave 20.
void Figures::add(const Figures &other)
{
	operations += other.operations;
	errors += other.errors;
	unclean += other.unclean;
	missing += other.missing;
	mismatches += other.mismatches;
	worst_stall = std::max(worst_stall, other.worst_stall);
	bytes_written += other.bytes_written;
	bytes_verified += other.bytes_verified;
	for (const std::string &text : other.notes) {
		note(text);
	}
}

void Figures::note(std::string text)
{
	if (notes.size() < max_notes) {
		notes.push_back(std::move(text));
	}
}

std::string Figures::line() const
{
	char text[256];
	snprintf(text, sizeof text,
		 "figures operations=%" PRIu64 " errors=%" PRIu64 " unclean=%" PRIu64
		 " missing=%" PRIu64 " mismatches=%" PRIu64 " worst_stall_ms=%" PRIu64
		 " bytes_written=%" PRIu64 " bytes_verified=%" PRIu64,
		 operations, errors, unclean, missing, mismatches,
		 static_cast<std::uint64_t>(worst_stall.count() * 1000), bytes_written,
		 bytes_verified);
	return text;
}

std::optional<Figures> Figures::parse(const std::string &line)
{
	Figures f;
	std::uint64_t stall_ms = 0;
	// sscanf returns the number of fields it filled, so a line that breaks off early gives fewer
	// than 8 and is refused. The notes stay empty, as the line does not carry them.
	if (sscanf(line.c_str(),
		   "figures operations=%" SCNu64 " errors=%" SCNu64 " unclean=%" SCNu64
		   " missing=%" SCNu64 " mismatches=%" SCNu64 " worst_stall_ms=%" SCNu64
		   " bytes_written=%" SCNu64 " bytes_verified=%" SCNu64,
		   &f.operations, &f.errors, &f.unclean, &f.missing, &f.mismatches, &stall_ms,
		   &f.bytes_written, &f.bytes_verified) != 8) {
		return std::nullopt;
	}
	f.worst_stall = std::chrono::duration<double>(static_cast<double>(stall_ms) / 1000);
	return f;
}

FilePlan make_plan(std::uint64_t key, uid_t acl_user)
{
	// The first draw is the seed and the second the size; their order is part of what a key means.
	// The remainder is 0 to 196607, so adding 1 gives 1 to 196608 and no file is empty.
	std::uint64_t state = key;
	const std::uint64_t seed = splitmix64(state);
	return FilePlan{seed, 1 + splitmix64(state) % max_file_size, acl_user};
}

std::vector<unsigned char> file_content(const FilePlan &plan)
{
	std::vector<unsigned char> data(plan.size);
	std::uint64_t state = plan.seed;
	// Each word fills 8 bytes and the last is cut to what is left: a size of 13 takes 8 bytes,
	// then 5. Without the min the copy would run past the end of data.
	for (std::size_t i = 0; i < data.size(); i += 8) {
		std::uint64_t word = splitmix64(state);
		std::memcpy(&data[i], &word, std::min<std::size_t>(8, data.size() - i));
	}
	return data;
}

std::uint64_t checksum(const void *data, std::size_t size)
{
	// FNV-1a, 64 bits.
	std::uint64_t h = 0xcbf29ce484222325ULL;
	for (std::size_t i = 0; i < size; ++i) {
		h = (h ^ static_cast<const unsigned char *>(data)[i]) * 0x100000001b3ULL;
	}
	return h;
}

Client::Client(connection_struct *conn, Figures &figures) : conn_(conn), figures_(figures)
{
}

// Runs one slot call, timed and counted; failed(result, errno) tells a
// failure.  errno is kept for the caller.
template <typename F, typename Failed>
auto Client::call(const char *what, const std::string &path, F &&slot_call, Failed &&failed)
{
	// Cleared first, because a slot that fails without setting errno would otherwise seem to
	// report an error left by an earlier call.
	errno = 0;
	const auto start = std::chrono::steady_clock::now();
	auto result = slot_call();
	// Taken before anything else runs, since the clock, the note and its strings may change errno.
	const int error = errno;
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	figures_.operations++;
	figures_.worst_stall = std::max(figures_.worst_stall, took);
	if (failed(result, error)) {
		// A failure raises exactly one of three counters: ENOSYS is missing, 0 is unclean, and
		// another errno is an error.
		if (error == ENOSYS) {
			figures_.missing++;
		} else if (error == 0) {
			figures_.unclean++;
		} else {
			figures_.errors++;
		}
		figures_.note(std::string(what) + " " + path + ": " +
			      (error != 0 ? strerror(error) : "failed with errno 0"));
	}
	// exists() and list() read errno after this returns to tell an answer from a failure.
	errno = error;
	return result;
}

// A slot call on path from the share's current directory: Slot(handle,
// cwd, name, args...) answering 0 or -1.
template <auto Slot, typename... Args>
bool Client::at_cwd(const char *what, const std::string &path, Args... args)
{
	StackFrame frame;
	smb_filename *fname = test::make_fname(frame.ctx(), path.c_str());
	return call(
		   what, path,
		   [&] { return vfs_call<Slot>(conn_, conn_->cwd_fsp, fname, args...); },
		   failed_int) == 0;
}

bool Client::make_dir(const std::string &path)
{
	return at_cwd<&vfs_fn_pointers::mkdirat_fn>("mkdirat", path, mode_t{0755});
}

// Moves size bytes at offset in chunks that alternate between the
// synchronous slot and the asynchronous request, each one timed call; stops
// early at a chunk that moves nothing (for a read, the end of the file).
// The bytes moved, or -1 on a failure.
template <typename Calls, typename Buf>
ssize_t Client::transfer(const Calls &how, files_struct *fsp, const std::string &path, Buf data,
			 std::size_t size, std::size_t offset)
{
	// When no chunk moves short, 150000 bytes go as 65536 synchronous, 65536 asynchronous and
	// 18928 synchronous.
	std::size_t done = 0;
	for (bool async = false; done < size; async = !async) {
		const auto &chunk = how[async ? 1 : 0];
		const std::size_t n = std::min(chunk_size, size - done);
		const off_t at = static_cast<off_t>(offset + done);
		const ssize_t moved = call(
		    chunk.what, path, [&] { return chunk.run(fsp, data + done, n, at); },
		    failed_int);
		if (moved < 0) {
			return -1;
		}
		if (moved == 0) {
			break;
		}
		// Goes on by what was moved, not by what was asked, so a short read or write is continued
		// from where it stopped, in the other way.
		done += static_cast<std::size_t>(moved);
	}
	return static_cast<ssize_t>(done);
}

bool Client::write_all(files_struct *fsp, const std::string &path, const unsigned char *data,
		       std::size_t size, std::size_t offset)
{
	return transfer(writes, fsp, path, data, size, offset) == static_cast<ssize_t>(size);
}

files_struct *Client::open(TALLOC_CTX *ctx, const smb_filename *fname, int flags, mode_t mode)
{
	return call(
	    "openat", fname->base_name, [&] { return open_file(conn_, ctx, fname, flags, mode); },
	    failed_ptr);
}

int Client::close(files_struct *fsp, const std::string &path)
{
	// path comes from the caller because call() may need it for a note after close_file has run,
	// when fsp must not be looked at any more.
	return call(
	    "close", path, [&] { return close_file(fsp); }, failed_int);
}

bool Client::write_file(const std::string &path, const FilePlan &plan)
{
	StackFrame frame;
	const std::vector<unsigned char> content = file_content(plan);
	files_struct *fsp = open(frame.ctx(), test::make_fname(frame.ctx(), path.c_str()),
				 O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fsp == nullptr) {
		return false;
	}

	// sizeof counts the closing NUL, so the tail is 35 bytes: a file of 1000 bytes grows to 1035
	// and ftruncate must bring it back to 1000. A truncation without effect shows up in
	// verify_file as a wrong size.
	static const unsigned char tail[] = "a tail past the end, cut off again";
	const std::string sum = hex(checksum(content.data(), content.size()));
	SMB_ACL_T acl = make_acl(frame.ctx(), plan);
	bool ok = write_all(fsp, path, content.data(), content.size(), 0) &&
		  write_all(fsp, path, tail, sizeof tail, content.size());
	ok = ok && call(
		       "ftruncate", path,
		       [&] {
			       return vfs_call<&vfs_fn_pointers::ftruncate_fn>(conn_, fsp,
									       static_cast<off_t>(
										   content.size()));
		       },
		       failed_int) == 0;
	ok = ok && call(
		       "fsync", path, [&] { return run_fsync(fsp); }, failed_int) == 0;
	ok = ok &&
	     call(
		 "fsetxattr", path,
		 [&] {
			 // Flags of 0 let the call create the attribute or replace one that a rewritten file
			 // still has. The 16 digits are stored without a NUL.
			 return vfs_call<&vfs_fn_pointers::fsetxattr_fn>(conn_, fsp, checksum_xattr,
									 sum.data(), sum.size(), 0);
		 },
		 failed_int) == 0;
	ok = ok && acl != nullptr &&
	     call(
		 "sys_acl_set_fd", path,
		 [&] {
			 return vfs_call<&vfs_fn_pointers::sys_acl_set_fd_fn>(conn_, fsp,
									      SMB_ACL_TYPE_ACCESS,
									      acl);
		 },
		 failed_int) == 0;
	// close stands on the left of && so that it runs even after a failed step and the open file is
	// not left behind.
	ok = close(fsp, path) == 0 && ok;
	if (ok) {
		figures_.bytes_written += content.size();
	}
	return ok;
}

bool Client::rename(const std::string &from, const std::string &to)
{
	StackFrame frame;
	smb_filename *src = test::make_fname(frame.ctx(), from.c_str());
	smb_filename *dst = test::make_fname(frame.ctx(), to.c_str());
	return call(
		   "renameat", from,
		   [&] {
			   return vfs_call<&vfs_fn_pointers::renameat_fn>(conn_, conn_->cwd_fsp,
									  src, conn_->cwd_fsp, dst);
		   },
		   failed_int) == 0;
}

bool Client::remove(const std::string &path)
{
	return at_cwd<&vfs_fn_pointers::unlinkat_fn>("unlinkat", path, 0);
}

int Client::exists(const std::string &path)
{
	StackFrame frame;
	smb_filename *fname = test::make_fname(frame.ctx(), path.c_str());
	// ENOENT is an answer here, not a failure, so the test given to call() keeps it out of the
	// failure counters; the operation still counts.
	const int ret = call(
	    "stat", path, [&] { return vfs_call<&vfs_fn_pointers::stat_fn>(conn_, fname); },
	    [](int result, int error) { return result < 0 && error != ENOENT; });
	if (ret == 0) {
		return 1;
	}
	return errno == ENOENT ? 0 : -1;
}

// A listing is complete or absent: an error at any step gives nullopt instead of the names read so
// far, so check_listing cannot take a broken listing for missing files.
std::optional<std::vector<std::string>> Client::list(const std::string &dir)
{
	StackFrame frame;
	files_struct *dirfsp = make_fsp(conn_, frame.ctx(), dir.c_str());
	DIR *stream = call(
	    "fdopendir", dir,
	    [&] { return vfs_call<&vfs_fn_pointers::fdopendir_fn>(conn_, dirfsp, nullptr, 0); },
	    failed_ptr);
	if (stream == nullptr) {
		return std::nullopt;
	}
	std::vector<std::string> names;
	bool ok = true;
	for (;;) {
		// The end of the stream is NULL with errno untouched; an error
		// sets errno.
		dirent *entry = call(
		    "readdir", dir,
		    [&] {
			    return vfs_call<&vfs_fn_pointers::readdir_fn>(conn_, dirfsp, stream,
									  nullptr);
		    },
		    [](const dirent *result, int error) {
			    return result == nullptr && error != 0;
		    });
		if (entry == nullptr) {
			// Judged before closedir runs, because that call sets errno anew.
			ok = errno == 0;
			break;
		}
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
			names.emplace_back(entry->d_name);
		}
	}
	ok = call(
		 "closedir", dir,
		 [&] { return vfs_call<&vfs_fn_pointers::closedir_fn>(conn_, stream); },
		 failed_int) == 0 &&
	     ok;
	if (!ok) {
		return std::nullopt;
	}
	return names;
}

bool Client::read_back(files_struct *fsp, const std::string &path, const FilePlan &plan)
{
	const std::vector<unsigned char> want = file_content(plan);
	// One byte more than the size, which must find the end of the file.
	std::vector<unsigned char> got(want.size() + 1);
	// For 1000 bytes the first read asks for 1001 and gets 1000; the second asks for 1 at offset
	// 1000 and gets 0, which ends the transfer. A file with more data would give 1001 bytes and
	// differ.
	const ssize_t read = transfer(reads, fsp, path, got.data(), got.size(), 0);
	if (read < 0) {
		return false;
	}
	got.resize(static_cast<std::size_t>(read));
	if (got != want) {
		// With both ends given, mismatch stops at the shorter range: 990 good bytes where 1000 are
		// wanted report a first difference at 990.
		auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
		figures_.mismatches++;
		figures_.note(path + ": read " + std::to_string(got.size()) + " bytes, want " +
			      std::to_string(want.size()) + ", first difference at " +
			      std::to_string(diff.first - got.begin()));
		return false;
	}
	figures_.bytes_verified += got.size();

	char sum[64];
	const ssize_t len = call(
	    "fgetxattr", path,
	    [&] {
		    return vfs_call<&vfs_fn_pointers::fgetxattr_fn>(conn_, fsp, checksum_xattr, sum,
								    sizeof sum);
	    },
	    failed_int);
	if (len < 0) {
		return false;
	}
	const std::string want_sum = hex(checksum(want.data(), want.size()));
	if (std::string(sum, static_cast<std::size_t>(len)) != want_sum) {
		figures_.mismatches++;
		figures_.note(path + ": checksum attribute " +
			      std::string(sum, static_cast<std::size_t>(len)) + ", want " +
			      want_sum);
		return false;
	}
	return true;
}

bool Client::check_acl(const std::string &path, const FilePlan &plan)
{
	StackFrame frame;
	smb_filename *fname = test::make_fname(frame.ctx(), path.c_str());
	SMB_ACL_T got = call(
	    "sys_acl_get_file", path,
	    [&] {
		    return vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(conn_, fname,
									   SMB_ACL_TYPE_ACCESS,
									   frame.ctx());
	    },
	    failed_ptr);
	SMB_ACL_T want = make_acl(frame.ctx(), plan);
	if (got == nullptr || want == nullptr) {
		return false;
	}
	if (acl_keys(*got) != acl_keys(*want)) {
		figures_.mismatches++;
		figures_.note(path + ": access ACL of " + std::to_string(got->count) +
			      " entries differs from the one set for user " +
			      std::to_string(plan.acl_user));
		return false;
	}
	return true;
}

bool Client::verify_file(const std::string &path, const FilePlan &plan)
{
	StackFrame frame;
	smb_filename *fname = test::make_fname(frame.ctx(), path.c_str());
	if (call(
		"stat", path, [&] { return vfs_call<&vfs_fn_pointers::stat_fn>(conn_, fname); },
		failed_int) != 0) {
		return false;
	}
	// A wrong size ends the check here, so the content does not add a second mismatch for the same
	// difference.
	if (fname->st.st_ex_size != static_cast<off_t>(plan.size)) {
		figures_.mismatches++;
		figures_.note(path + ": size " + std::to_string(fname->st.st_ex_size) + ", want " +
			      std::to_string(plan.size));
		return false;
	}
	files_struct *fsp = open(frame.ctx(), fname, O_RDONLY, 0);
	if (fsp == nullptr) {
		return false;
	}
	bool ok = read_back(fsp, path, plan);
	ok = close(fsp, path) == 0 && ok;
	// check_acl is on the left so that it runs even when the content was wrong; such a file can
	// give two mismatches.
	return check_acl(path, plan) && ok;
}

void Client::set_connection(connection_struct *conn)
{
	conn_ = conn;
}

// client_ keeps a reference to figures_, which is declared before it and so is constructed first.
Workload::Workload(connection_struct *conn, std::string root, std::uint64_t seed)
    : client_(conn, figures_), root_(std::move(root)), seed_(seed)
{
}

void Workload::set_connection(connection_struct *conn)
{
	client_.set_connection(conn);
}

bool Workload::setup()
{
	return client_.make_dir(root_);
}

void Workload::round()
{
	// Raised only at the end of the round, so rounds() counts finished rounds.
	const std::size_t r = rounds_.load();
	// Seeds 1 and 2 start at keys 1000003 and 2000006, so their runs share no key before round
	// 1000003. The user cycles through 2000 to 2049; round 53 takes 2003.
	const FilePlan plan = make_plan(seed_ * 1000003 + r, static_cast<uid_t>(2000 + r % 50));
	const std::string tmp = path(".tmp." + std::to_string(r));
	const std::string name = path("f" + std::to_string(r));
	// A failed write leaves no record, so nothing is later expected of the file, whether or not
	// something remains under its temporary name.
	if (client_.write_file(tmp, plan)) {
		if (client_.rename(tmp, name)) {
			record_[r] = Entry{plan, {name}};
		} else {
			record_[r] = Entry{plan, {tmp, name}};
		}
	}

	// next_rename_ walks through the record by key: if nothing fails, round 2 turns f0 into f0.r
	// and round 5 turns f1 into f1.r. lower_bound steps over erased entries, and past the last one
	// the walk starts again at the oldest.
	if (r % 3 == 2) {
		auto it = record_.lower_bound(next_rename_);
		if (it == record_.end()) {
			it = record_.begin();
		}
		if (it != record_.end() && it->second.names.size() == 1) {
			const std::string from = it->second.names.front();
			const std::string to = from + ".r";
			if (client_.rename(from, to)) {
				it->second.names = {to};
				// Names are not used twice, as r is new each round and a rename only adds to the
				// name, so this one must stay absent from now on.
				removed_.push_back(from);
			} else {
				it->second.names = {from, to};
			}
			next_rename_ = it->first + 1;
		}
	}

	// If all writes succeeded, round 3 has just 4 entries and removes nothing, while round 7 has
	// entries 0 to 7 and drops entry 0.
	if (r % 4 == 3 && record_.size() > 4) {
		auto oldest = record_.begin();
		for (const std::string &candidate : oldest->second.names) {
			// A name whose removal failed may still exist, so it is kept out of removed_ and the
			// listing is not held to it.
			if (client_.remove(candidate)) {
				removed_.push_back(candidate);
			}
		}
		record_.erase(oldest);
	}

	check_listing();
	if (!record_.empty()) {
		auto it = record_.begin();
		std::advance(it, static_cast<long>(r % record_.size()));
		verify_entry(it->second);
	}
	rounds_++;
}

void Workload::check_listing()
{
	const auto names = client_.list(root_);
	if (!names) {
		return;
	}
	auto listed = [&](const std::string &p) {
		return std::find(names->begin(), names->end(), basename_of(p)) != names->end();
	};
	for (const auto &[r, entry] : record_) {
		// Entries with two candidates are skipped, since either name may rightly be absent. Listed
		// names that the record does not know are not reported.
		if (entry.names.size() == 1 && !listed(entry.names.front())) {
			figures_.mismatches++;
			figures_.note(entry.names.front() + ": written but not listed");
		}
	}
	for (const std::string &gone : removed_) {
		if (listed(gone)) {
			figures_.mismatches++;
			figures_.note(gone + ": removed or renamed away but still listed");
		}
	}
}

void Workload::verify_entry(const Entry &entry)
{
	if (entry.names.size() == 1) {
		client_.verify_file(entry.names.front(), entry.plan);
		return;
	}
	// After a failed rename the file is under exactly one of its names.  A
	// name that could not be looked at (an error, counted as such) leaves
	// the question open when no other name was found.
	std::vector<std::string> present;
	bool unknown = false;
	for (const std::string &candidate : entry.names) {
		const int found = client_.exists(candidate);
		if (found == 1) {
			present.push_back(candidate);
		}
		unknown = unknown || found < 0;
	}
	// With two candidates, one found and one absent verifies the found one; both found or both
	// absent is a mismatch; one absent and one unknown gives no verdict.
	if (present.size() == 1) {
		client_.verify_file(present.front(), entry.plan);
	} else if (!(present.empty() && unknown)) {
		figures_.mismatches++;
		figures_.note(entry.names.front() + ": found under " +
			      std::to_string(present.size()) + " of its candidate names");
	}
}

void Workload::verify_all()
{
	for (const auto &[r, entry] : record_) {
		verify_entry(entry);
	}
	check_listing();
}

} // namespace velto::faults
