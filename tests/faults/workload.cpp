#include "workload.h"

#include <fcntl.h>
#include <tevent.h>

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

// A scratch frame for one request, freed when the request is done.
struct Frame {
	TALLOC_CTX *ctx = talloc_stackframe();
	Frame() = default;
	~Frame() { talloc_free(ctx); }
	Frame(const Frame &) = delete;
	Frame &operator=(const Frame &) = delete;
};

std::uint64_t splitmix64(std::uint64_t &state)
{
	std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

std::string hex(std::uint64_t value)
{
	char text[17];
	snprintf(text, sizeof text, "%016" PRIx64, value);
	return text;
}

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

// An asynchronous request reports its failure in the state's error, not in
// errno: that error is the call's errno.
template <typename T>
T aio_result(T result, const vfs_aio_state &state)
{
	if (result < 0 && state.error != 0) {
		errno = state.error;
	}
	return result;
}

using AclKey = std::tuple<int, std::uint32_t, SMB_ACL_PERM_T>;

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
	std::uint64_t state = key;
	const std::uint64_t seed = splitmix64(state);
	return FilePlan{seed, 1 + splitmix64(state) % max_file_size, acl_user};
}

std::vector<unsigned char> file_content(const FilePlan &plan)
{
	std::vector<unsigned char> data(plan.size);
	std::uint64_t state = plan.seed;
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

Client::Client(connection_struct *conn, Figures &figures)
    : conn_(conn), figures_(figures), mem_(talloc_new(nullptr)), ev_(tevent_context_init(mem_))
{
}

Client::~Client()
{
	talloc_free(mem_);
}

// Runs one slot call, timed and counted; failed(result, errno) tells a
// failure.  errno is kept for the caller.
template <typename F, typename Failed>
auto Client::call(const char *what, const std::string &path, F &&slot_call, Failed &&failed)
{
	errno = 0;
	const auto start = std::chrono::steady_clock::now();
	auto result = slot_call();
	const int error = errno;
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	figures_.operations++;
	figures_.worst_stall = std::max(figures_.worst_stall, took);
	if (failed(result, error)) {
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
	errno = error;
	return result;
}

bool Client::make_dir(const std::string &path)
{
	Frame frame;
	smb_filename *fname = test::make_fname(frame.ctx, path.c_str());
	return call(
		   "mkdirat", path,
		   [&] {
			   return vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn_, conn_->cwd_fsp,
									 fname, 0755);
		   },
		   failed_int) == 0;
}

bool Client::write_all(files_struct *fsp, const std::string &path, const unsigned char *data,
		       std::size_t size, std::size_t offset)
{
	bool async = false;
	for (std::size_t done = 0; done < size; async = !async) {
		const std::size_t n = std::min(chunk_size, size - done);
		const off_t at = static_cast<off_t>(offset + done);
		ssize_t wrote;
		if (async) {
			tevent_req *req = call(
			    "pwrite_send", path,
			    [&] {
				    return vfs_call<&vfs_fn_pointers::pwrite_send_fn>(conn_, mem_,
										      ev_, fsp,
										      data + done,
										      n, at);
			    },
			    failed_ptr);
			if (req == nullptr) {
				return false;
			}
			vfs_aio_state state{};
			wrote = call(
			    "pwrite_recv", path,
			    [&] {
				    tevent_req_poll(req, ev_);
				    return aio_result(vfs_call<&vfs_fn_pointers::pwrite_recv_fn>(
							  conn_, req, &state),
						      state);
			    },
			    failed_int);
			talloc_free(req);
		} else {
			wrote = call(
			    "pwrite", path,
			    [&] {
				    return vfs_call<&vfs_fn_pointers::pwrite_fn>(conn_, fsp,
										 data + done, n,
										 at);
			    },
			    failed_int);
		}
		if (wrote <= 0) {
			return false;
		}
		done += static_cast<std::size_t>(wrote);
	}
	return true;
}

int Client::close(files_struct *fsp, const std::string &path)
{
	return call(
	    "close", path, [&] { return vfs_call<&vfs_fn_pointers::close_fn>(conn_, fsp); },
	    failed_int);
}

bool Client::write_file(const std::string &path, const FilePlan &plan)
{
	Frame frame;
	const std::vector<unsigned char> content = file_content(plan);
	smb_filename *fname = test::make_fname(frame.ctx, path.c_str());
	files_struct *fsp = make_fsp(conn_, frame.ctx, fname);
	const int fd = call(
	    "openat", path,
	    [&] {
		    return vfs_call<&vfs_fn_pointers::openat_fn>(conn_, conn_->cwd_fsp, fname, fsp,
								 O_CREAT | O_TRUNC | O_WRONLY,
								 0644);
	    },
	    failed_int);
	if (fd < 0) {
		return false;
	}
	fsp->fd = fd;

	static const unsigned char tail[] = "a tail past the end, cut off again";
	const std::string sum = hex(checksum(content.data(), content.size()));
	SMB_ACL_T acl = make_acl(frame.ctx, plan);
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
		       "fsync", path,
		       [&] {
			       tevent_req *req =
				   vfs_call<&vfs_fn_pointers::fsync_send_fn>(conn_, mem_, ev_, fsp);
			       if (req == nullptr) {
				       return -1;
			       }
			       vfs_aio_state state{};
			       tevent_req_poll(req, ev_);
			       int ret =
				   aio_result(vfs_call<&vfs_fn_pointers::fsync_recv_fn>(conn_, req,
											&state),
					      state);
			       int saved = errno;
			       talloc_free(req);
			       errno = saved;
			       return ret;
		       },
		       failed_int) == 0;
	ok = ok &&
	     call(
		 "fsetxattr", path,
		 [&] {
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
	ok = close(fsp, path) == 0 && ok;
	if (ok) {
		figures_.bytes_written += content.size();
	}
	return ok;
}

bool Client::rename(const std::string &from, const std::string &to)
{
	Frame frame;
	smb_filename *src = test::make_fname(frame.ctx, from.c_str());
	smb_filename *dst = test::make_fname(frame.ctx, to.c_str());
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
	Frame frame;
	smb_filename *fname = test::make_fname(frame.ctx, path.c_str());
	return call(
		   "unlinkat", path,
		   [&] {
			   return vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn_, conn_->cwd_fsp,
									  fname, 0);
		   },
		   failed_int) == 0;
}

int Client::exists(const std::string &path)
{
	Frame frame;
	smb_filename *fname = test::make_fname(frame.ctx, path.c_str());
	const int ret = call(
	    "stat", path, [&] { return vfs_call<&vfs_fn_pointers::stat_fn>(conn_, fname); },
	    [](int result, int error) { return result < 0 && error != ENOENT; });
	if (ret == 0) {
		return 1;
	}
	return errno == ENOENT ? 0 : -1;
}

std::optional<std::vector<std::string>> Client::list(const std::string &dir)
{
	Frame frame;
	files_struct *dirfsp = make_fsp(conn_, frame.ctx, dir.c_str());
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
	std::vector<unsigned char> got(want.size() + 1);
	bool async = false;
	std::size_t done = 0;
	// One read more than the size, which must find the end of the file.
	for (;; async = !async) {
		const std::size_t n = std::min(chunk_size, got.size() - done);
		const off_t at = static_cast<off_t>(done);
		ssize_t read;
		if (async) {
			tevent_req *req = call(
			    "pread_send", path,
			    [&] {
				    return vfs_call<&vfs_fn_pointers::pread_send_fn>(
					conn_, mem_, ev_, fsp, got.data() + done, n, at);
			    },
			    failed_ptr);
			if (req == nullptr) {
				return false;
			}
			vfs_aio_state state{};
			read = call(
			    "pread_recv", path,
			    [&] {
				    tevent_req_poll(req, ev_);
				    return aio_result(vfs_call<&vfs_fn_pointers::pread_recv_fn>(
							  conn_, req, &state),
						      state);
			    },
			    failed_int);
			talloc_free(req);
		} else {
			read = call(
			    "pread", path,
			    [&] {
				    return vfs_call<&vfs_fn_pointers::pread_fn>(conn_, fsp,
										got.data() + done,
										n, at);
			    },
			    failed_int);
		}
		if (read < 0) {
			return false;
		}
		if (read == 0) {
			break;
		}
		done += static_cast<std::size_t>(read);
		if (done == got.size()) {
			break;
		}
	}
	got.resize(done);
	if (got != want) {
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
	Frame frame;
	smb_filename *fname = test::make_fname(frame.ctx, path.c_str());
	SMB_ACL_T got = call(
	    "sys_acl_get_file", path,
	    [&] {
		    return vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(conn_, fname,
									   SMB_ACL_TYPE_ACCESS,
									   frame.ctx);
	    },
	    failed_ptr);
	SMB_ACL_T want = make_acl(frame.ctx, plan);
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
	Frame frame;
	smb_filename *fname = test::make_fname(frame.ctx, path.c_str());
	if (call(
		"stat", path, [&] { return vfs_call<&vfs_fn_pointers::stat_fn>(conn_, fname); },
		failed_int) != 0) {
		return false;
	}
	if (fname->st.st_ex_size != static_cast<off_t>(plan.size)) {
		figures_.mismatches++;
		figures_.note(path + ": size " + std::to_string(fname->st.st_ex_size) + ", want " +
			      std::to_string(plan.size));
		return false;
	}
	files_struct *fsp = make_fsp(conn_, frame.ctx, fname);
	const int fd = call(
	    "openat", path,
	    [&] {
		    return vfs_call<&vfs_fn_pointers::openat_fn>(conn_, conn_->cwd_fsp, fname, fsp,
								 O_RDONLY, 0);
	    },
	    failed_int);
	if (fd < 0) {
		return false;
	}
	fsp->fd = fd;
	bool ok = read_back(fsp, path, plan);
	ok = close(fsp, path) == 0 && ok;
	return check_acl(path, plan) && ok;
}

void Client::set_connection(connection_struct *conn)
{
	conn_ = conn;
}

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
	const std::size_t r = rounds_.load();
	const FilePlan plan = make_plan(seed_ * 1000003 + r, static_cast<uid_t>(2000 + r % 50));
	const std::string tmp = path(".tmp." + std::to_string(r));
	const std::string name = path("f" + std::to_string(r));
	if (client_.write_file(tmp, plan)) {
		if (client_.rename(tmp, name)) {
			record_[r] = Entry{plan, {name}};
		} else {
			record_[r] = Entry{plan, {tmp, name}};
		}
	}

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
				removed_.push_back(from);
			} else {
				it->second.names = {from, to};
			}
			next_rename_ = it->first + 1;
		}
	}

	if (r % 4 == 3 && record_.size() > 4) {
		auto oldest = record_.begin();
		for (const std::string &candidate : oldest->second.names) {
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
