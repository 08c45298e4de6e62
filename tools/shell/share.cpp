/*
 * Carries out file operations on one share by calling the VFS slots of its connection. Share
 * methods take paths in which "/" is the share's root; real() turns them into host names before a
 * slot sees them, and shown() turns host names back for the caller. Name records live on a Frame
 * that ends with the method, and failures are thrown as Failure with the operation, the path and a
 * reason. Dir and File work on the connection they take from a Share when opened, so they must be
 * gone before that Share is destroyed or reconnected.
 */
#include "share.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "format.h"
#include "interrupt.h"

namespace velto::shell {

namespace {

using F = vfs_fn_pointers;

// The scratch frame of one operation: its name records and temporaries.
class Frame : public velto::StackFrame {
public:
	// The record is allocated on the frame's context and dies with the Frame, so a caller copies
	// what it needs, such as name->st, before returning and must not keep the pointer.
	smb_filename *name(const std::string &path) const
	{
		smb_filename *name =
		    synthetic_smb_fname(ctx(), path.c_str(), nullptr, nullptr, 0, 0);
		if (name == nullptr) {
			throw std::bad_alloc();
		}
		return name;
	}
};

// A negative result of a call that sets errno fails the operation.
template <typename T>
T checked(T result, const char *operation, const std::string &path)
{
	// Zero and positive results pass through, so the helper serves calls that return 0 for success
	// as well as those that return a byte count. It needs a signed result: an unsigned one is
	// never below zero, which is why disk_free makes its own comparison.
	if (result < 0) {
		fail_errno(operation, path, errno);
	}
	return result;
}

// A name the host refused because it leads outside the share says so.
bool refused_as_outside(int error)
{
	// Both halves are needed: EACCES with no recorded refusal is an ordinary permission error and
	// keeps its errno text.
	return error == EACCES && !confinement_refusal().empty();
}

// The counterpart of checked() for slots that return an NTSTATUS. The refusal is tested first
// because status_reason() knows nothing of it and would give only the general text for a denied
// access.
void check_status(NTSTATUS status, const char *operation, const std::string &path)
{
	if (status == NT_STATUS_ACCESS_DENIED && refused_as_outside(EACCES)) {
		throw Failure(operation, path, confinement_refusal(), EACCES);
	}
	if (!NT_STATUS_IS_OK(status)) {
		throw Failure(operation, path, status_reason(status));
	}
}

// Slots without a result report a missing implementation through errno only.
void check_void_slot(const char *operation, const std::string &path)
{
	// Meaningful only if the caller set errno to 0 just before the slot call; otherwise an ENOSYS
	// left by an earlier call would be taken for this one's.
	if (errno == ENOSYS) {
		fail_errno(operation, path, ENOSYS);
	}
}

// A value of unknown length, read by asking for its size first; read(buf,
// size) is the slot call.  A value that grows in between is read again.
template <typename Read>
std::string read_sized(const char *operation, const std::string &path, Read read)
{
	while (true) {
		ssize_t size = checked(read(nullptr, 0), operation, path);
		std::string value(static_cast<std::size_t>(size), '\0');
		ssize_t got = read(value.data(), value.size());
		if (got >= 0) {
			// A value that shrank after its size was asked fills only part of the buffer: with 20
			// bytes announced and 12 read, the string is cut to 12.
			value.resize(static_cast<std::size_t>(got));
			return value;
		}
		// ERANGE means the value outgrew the buffer, say from 10 bytes to 20, so the loop asks for
		// the size again; another error ends it.
		if (errno != ERANGE) {
			fail_errno(operation, path, errno);
		}
	}
}

// The NUL-separated names of an attribute list.
std::vector<std::string> split_names(const std::string &list)
{
	// "user.a\0user.b\0" has 14 bytes: NULs are found at 6 and 13, giving "user.a" from 0 and
	// "user.b" from 7, and start then reaches 14 and ends the loop. Empty names are skipped, and a
	// last name without its NUL is still taken.
	std::vector<std::string> names;
	for (std::size_t start = 0; start < list.size();) {
		std::size_t end = list.find('\0', start);
		if (end == std::string::npos) {
			end = list.size();
		}
		if (end > start) {
			names.push_back(list.substr(start, end - start));
		}
		start = end + 1;
	}
	return names;
}

// The entry array is a talloc child of the ACL and the ACL belongs to ctx, so freeing ctx releases
// both; callers pass a Frame's context and free nothing themselves.
SMB_ACL_T make_acl(TALLOC_CTX *ctx, const AclEntries &entries)
{
	SMB_ACL_T acl = sys_acl_init(ctx);
	if (acl == nullptr ||
	    (acl->acl = talloc_array(acl, smb_acl_entry, entries.size())) == nullptr) {
		throw std::bad_alloc();
	}
	std::copy(entries.begin(), entries.end(), acl->acl);
	acl->count = static_cast<int32_t>(entries.size());
	return acl;
}

// Copies the entries out, so the result outlives the context that holds the ACL.
AclEntries entries_of(SMB_ACL_T acl)
{
	return AclEntries(acl->acl, acl->acl + acl->count);
}

} // namespace

// The test keeps the root from giving a double slash: "/" and "a" make "/a", while "/d" and "a"
// make "/d/a".
std::string joined(const std::string &dir, const std::string &name)
{
	return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// An empty path is left out together with its blank, so an operation without one reads "getwd:
// reason".
Failure::Failure(const std::string &operation, const std::string &path, const std::string &reason,
		 int error)
    : std::runtime_error(operation + (path.empty() ? "" : " " + shown_name(path)) + ": " + reason),
      error_(error)
{
}

std::string errno_reason(int error)
{
	// ENOSYS gets its own wording because here it tells that a slot has no implementation, not
	// that the kernel lacks a system call.
	return error == ENOSYS ? "not supported by this back end" : strerror(error);
}

std::string status_reason(NTSTATUS status)
{
	// In words, as errno values are told; the code only for a status
	// that stands for none.
	if (status == NT_STATUS_OBJECT_TYPE_MISMATCH) {
		return "not a DFS link";
	}
	if (status == NT_STATUS_OBJECT_PATH_NOT_FOUND) {
		return errno_reason(ENOENT);
	}
	// The two statuses above must be tested before this general mapping, or their chosen wording
	// would be lost. A result of 0 means no errno corresponds, and the status is then named by
	// nt_errstr().
	int error = status_errno(status);
	return error != 0 ? errno_reason(error) : nt_errstr(status);
}

void fail_errno(const std::string &operation, const std::string &path, int error)
{
	// Does not return, and callers rely on that: they use a pointer right after testing it for
	// null. A refusal changes only the reason; the Failure still carries the errno value it was
	// given.
	throw Failure(operation, path,
		      refused_as_outside(error) ? confinement_refusal() : errno_reason(error),
		      error);
}

/* ------------------------------------------------------------------ */
/* Share                                                               */
/* ------------------------------------------------------------------ */

Share::Share(connection_struct *conn, TALLOC_CTX *mem, std::string name)
    : mem_(mem), conn_(conn), name_(std::move(name))
{
}

std::unique_ptr<Share> Share::connect(const std::string &name)
{
	TALLOC_CTX *mem = talloc_new(nullptr);
	std::string error;
	connection_struct *conn = connect_share(mem, name.c_str(), &error);
	if (conn == nullptr) {
		// No Share owns the context yet, so it is freed by hand; from the constructor call below
		// on, the Share's destructor does it.
		talloc_free(mem);
		throw std::runtime_error(error);
	}
	std::unique_ptr<Share> share(new Share(conn, mem, name));
	// Entering the root at once makes a share path that is missing or cannot be entered fail here
	// instead of at the first command. A root of "/" skips the step.
	if (share->root() != "/") {
		try {
			share->chdir("/");
		} catch (const Failure &failure) {
			// Told as the share's setting that is wrong, as velto-fuse does.
			throw std::runtime_error(
			    "share '" + name + "': path " + share->root() + ": " +
			    (failure.error() != 0 ? errno_reason(failure.error())
						  : failure.what()));
		}
	}
	return share;
}

// Replaces the connection inside the same object, so references to this Share stay valid. If
// connect() throws, nothing has been swapped and the old connection is still in place. After the
// swaps, fresh holds the old connection and context, and its destructor releases them when the
// method ends.
void Share::reconnect()
{
	// Read before the swap, because afterwards conn_ is the new connection, which starts with its
	// own current directory.
	std::string dir = cwd();
	std::unique_ptr<Share> fresh = connect(name_);
	std::swap(mem_, fresh->mem_);
	std::swap(conn_, fresh->conn_);
	/* The old directory may be gone; the root is then where the shell
	 * stands. */
	try {
		chdir(dir);
	} catch (const Failure &) {
	}
}

Share::~Share()
{
	// The connection was made on mem_, so it has to be closed before the context is freed.
	disconnect_share(conn_);
	talloc_free(mem_);
}

// Makes a typed path absolute and normal by text alone, without asking the file system, so ".."
// after a symbolic link drops the link's name and does not go to the parent of its target. From
// "/a/b", "../c" walks a, b, then removes b and adds c, giving "/a/c".
std::string Share::path(const std::string &typed) const
{
	std::vector<std::string> parts;
	auto walk = [&parts](const std::string &text) {
		// A missing slash makes end the text's size, so start becomes size + 1 and the loop stops.
		// Doubled or trailing slashes yield empty parts, which are dropped below.
		for (std::size_t start = 0; start <= text.size();) {
			std::size_t end = std::min(text.find('/', start), text.size());
			std::string part = text.substr(start, end - start);
			if (part == "..") {
				// Above the share's root is its root, as at "/".
				if (!parts.empty()) {
					parts.pop_back();
				}
			} else if (!part.empty() && part != ".") {
				parts.push_back(part);
			}
			start = end + 1;
		}
	};
	if (!typed.starts_with('/')) {
		walk(cwd());
	}
	walk(typed);
	std::string path;
	for (const std::string &part : parts) {
		path += "/" + part;
	}
	return path.empty() ? "/" : path;
}

// With the root "/srv/data/", "/a" becomes "/srv/data/a" and "/" becomes "/srv/data". A relative
// path is returned unchanged and so refers to the current directory; with the root "/" share paths
// and host names are the same.
std::string Share::real(const std::string &path) const
{
	std::string base = root();
	while (base.ends_with('/')) {
		base.pop_back();
	}
	if (!path.starts_with('/') || base.empty()) {
		return path;
	}
	return path == "/" ? base : base + path;
}

bool Share::inside(const std::string &path) const
{
	std::string base = root();
	while (base.ends_with('/')) {
		base.pop_back();
	}
	// The character after the prefix must be a slash or the end: for the root "/srv/data",
	// "/srv/data/a" is inside but "/srv/data2" is not.
	return base.empty() ||
	       (path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/'));
}

// The reverse of real(): with the root "/srv/data", "/srv/data/a" is shown as "/a" and the root
// itself as "/". A host name outside the share is returned whole, so the user sees where it really
// is.
std::string Share::shown(const std::string &path) const
{
	if (root() == "/" || !inside(path)) {
		return path;
	}
	std::string rest = path.substr(root().size() - (root().ends_with('/') ? 1 : 0));
	return rest.empty() ? "/" : rest;
}

stat_ex Share::stat(const std::string &path)
{
	Frame frame;
	smb_filename *name = frame.name(real(path));
	checked(vfs_call<&F::stat_fn>(conn_, name), "stat", path);
	// The slot leaves its result in the name record, which is copied out here before the frame
	// goes.
	return name->st;
}

stat_ex Share::lstat(const std::string &path)
{
	Frame frame;
	smb_filename *name = frame.name(real(path));
	checked(vfs_call<&F::lstat_fn>(conn_, name), "lstat", path);
	return name->st;
}

// Moves first and checks afterwards, since only the directory actually reached tells where
// symbolic links led. On success the name kept in cwd_fsp is replaced by that resolved host name.
void Share::chdir(const std::string &path)
{
	Frame frame;
	checked(vfs_call<&F::chdir_fn>(conn_, frame.name(real(path))), "chdir", path);
	std::string now;
	try {
		now = module_getwd();
		// A symbolic link may lead out of the share; the shell stays in it.
		if (!inside(now)) {
			throw Failure("chdir", path, "leads outside the share (to " + now + ")",
				      EXDEV);
		}
	} catch (const Failure &) {
		// cwd_fsp still has the previous name at this point, so it serves as the way back; it must
		// not be updated before the check has passed.
		vfs_call<&F::chdir_fn>(conn_, conn_->cwd_fsp->fsp_name);
		throw;
	}
	files_struct *cwd = conn_->cwd_fsp;
	// Allocated on cwd_fsp, not on the frame, because it has to outlive this call. It is made
	// before the old name is freed, so running out of memory leaves cwd_fsp with a valid name.
	smb_filename *record = synthetic_smb_fname(cwd, now.c_str(), nullptr, nullptr, 0, 0);
	if (record == nullptr) {
		throw std::bad_alloc();
	}
	record->fsp = cwd;
	talloc_free(cwd->fsp_name);
	cwd->fsp_name = record;
}

std::string Share::getwd()
{
	return shown(module_getwd());
}

// Gives the host name as the module reports it; chdir() needs this form for inside(), while
// getwd() passes it through shown() for the user.
std::string Share::module_getwd()
{
	Frame frame;
	smb_filename *cwd = vfs_call<&F::getwd_fn>(conn_, frame.ctx());
	if (cwd == nullptr) {
		fail_errno("getwd", "", errno);
	}
	return cwd->base_name;
}

std::string Share::realpath(const std::string &path)
{
	Frame frame;
	smb_filename *resolved =
	    vfs_call<&F::realpath_fn>(conn_, frame.ctx(), frame.name(real(path)));
	if (resolved == nullptr) {
		fail_errno("realpath", path, errno);
	}
	return shown(resolved->base_name);
}

std::string Share::connectpath()
{
	Frame frame;
	const char *path = vfs_call<&F::connectpath_fn>(conn_, frame.name("."));
	if (path == nullptr) {
		fail_errno("connectpath", "", errno);
	}
	return path;
}

std::vector<DirEntry> Share::list(const std::string &dir, bool attributes)
{
	std::vector<DirEntry> entries;
	Dir stream(*this, dir);
	std::string name;
	unsigned char type = DT_UNKNOWN;
	while (stream.read(&name, &type)) {
		stop_if_interrupted();
		if (name == "." || name == "..") {
			continue;
		}
		DirEntry entry{name, {}};
		// An lstat for each entry is costly, so it is done only when the caller wants attributes
		// or the directory gave no type.
		if (attributes || type == DT_UNKNOWN) {
			entry.st = lstat(joined(dir, name));
		} else {
			// Only the file type bits are set here; permissions, size and times are not filled in,
			// so callers that need them must ask for attributes.
			entry.st.st_ex_mode = DTTOIF(type);
		}
		entries.push_back(std::move(entry));
	}
	std::sort(entries.begin(), entries.end(),
		  [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
	return entries;
}

void Share::mkdir(const std::string &path, mode_t mode)
{
	Frame frame;
	// The slots named after the "at" system calls take a directory for relative names to start
	// from; cwd_fsp stands for the current one.
	checked(vfs_call<&F::mkdirat_fn>(conn_, conn_->cwd_fsp, frame.name(real(path)), mode),
		"mkdir", path);
}

void Share::rmdir(const std::string &path)
{
	Frame frame;
	checked(vfs_call<&F::unlinkat_fn>(conn_, conn_->cwd_fsp, frame.name(real(path)),
					  AT_REMOVEDIR),
		"rmdir", path);
}

void Share::unlink(const std::string &path)
{
	Frame frame;
	checked(vfs_call<&F::unlinkat_fn>(conn_, conn_->cwd_fsp, frame.name(real(path)), 0),
		"unlink", path);
}

void Share::rename(const std::string &from, const std::string &to)
{
	Frame frame;
	checked(vfs_call<&F::renameat_fn>(conn_, conn_->cwd_fsp, frame.name(real(from)),
					  conn_->cwd_fsp, frame.name(real(to))),
		"rename", from + " -> " + to);
}

void Share::link(const std::string &existing, const std::string &link)
{
	Frame frame;
	checked(vfs_call<&F::linkat_fn>(conn_, conn_->cwd_fsp, frame.name(real(existing)),
					conn_->cwd_fsp, frame.name(real(link)), 0),
		"link", existing + " -> " + link);
}

void Share::symlink(const std::string &target, const std::string &link)
{
	Frame frame;
	// The target is stored as typed, without real(), since it is the link's text and not a name to
	// look up now; readlink() likewise returns the text unconverted.
	checked(vfs_call<&F::symlinkat_fn>(conn_, frame.name(target), conn_->cwd_fsp,
					   frame.name(real(link))),
		"symlink", link + " -> " + target);
}

std::string Share::readlink(const std::string &path)
{
	Frame frame;
	smb_filename *name = frame.name(real(path));
	// A text that fills the buffer may have been cut: read it again into
	// a larger one until it fits, starting from the size lstat gives.
	std::string text(PATH_MAX, '\0');
	// The extra byte lets a text of exactly the reported size count as complete: for 5000 bytes
	// the buffer is 5001, and 5000 < 5001 ends the loop on the first read. A failing lstat is
	// ignored because readlink reports its own error.
	if (vfs_call<&F::lstat_fn>(conn_, name) == 0 && name->st.st_ex_size >= PATH_MAX) {
		text.resize(static_cast<std::size_t>(name->st.st_ex_size) + 1);
	}
	while (true) {
		auto n = static_cast<std::size_t>(
		    checked(vfs_call<&F::readlinkat_fn>(conn_, conn_->cwd_fsp, name, text.data(),
							text.size()),
			    "readlink", path));
		if (n < text.size()) {
			text.resize(n);
			return text;
		}
		text.resize(text.size() * 2);
	}
}

void Share::mknod(const std::string &path, mode_t mode, dev_t dev)
{
	Frame frame;
	checked(vfs_call<&F::mknodat_fn>(conn_, conn_->cwd_fsp, frame.name(real(path)), mode, dev),
		"mknod", path);
}

void Share::chmod(const std::string &path, mode_t mode)
{
	Frame frame;
	checked(vfs_call<&F::chmod_fn>(conn_, frame.name(real(path)), mode), "chmod", path);
}

void Share::lchown(const std::string &path, uid_t uid, gid_t gid)
{
	Frame frame;
	checked(vfs_call<&F::lchown_fn>(conn_, frame.name(real(path)), uid, gid), "lchown", path);
}

void Share::ntimes(const std::string &path, smb_file_time times)
{
	Frame frame;
	checked(vfs_call<&F::ntimes_fn>(conn_, frame.name(real(path)), &times), "ntimes", path);
}

std::string Share::getxattr(const std::string &path, const std::string &name)
{
	Frame frame;
	smb_filename *file = frame.name(real(path));
	return read_sized("getxattr", path, [&](void *buf, std::size_t size) {
		return vfs_call<&F::getxattr_fn>(conn_, file, name.c_str(), buf, size);
	});
}

std::vector<std::string> Share::listxattr(const std::string &path)
{
	Frame frame;
	smb_filename *file = frame.name(real(path));
	return split_names(read_sized("listxattr", path, [&](void *buf, std::size_t size) {
		return vfs_call<&F::listxattr_fn>(conn_, file, static_cast<char *>(buf), size);
	}));
}

void Share::setxattr(const std::string &path, const std::string &name, const std::string &value)
{
	Frame frame;
	// Flags of 0 create the attribute or replace an existing one, as in setxattr(2).
	checked(vfs_call<&F::setxattr_fn>(conn_, frame.name(real(path)), name.c_str(), value.data(),
					  value.size(), 0),
		"setxattr", path);
}

void Share::removexattr(const std::string &path, const std::string &name)
{
	Frame frame;
	checked(vfs_call<&F::removexattr_fn>(conn_, frame.name(real(path)), name.c_str()),
		"removexattr", path);
}

AclEntries Share::get_acl(const std::string &path, SMB_ACL_TYPE_T type)
{
	Frame frame;
	SMB_ACL_T acl =
	    vfs_call<&F::sys_acl_get_file_fn>(conn_, frame.name(real(path)), type, frame.ctx());
	if (acl == nullptr) {
		fail_errno("acl_get_file", path, errno);
	}
	return entries_of(acl);
}

void Share::delete_default_acl(const std::string &path)
{
	Frame frame;
	checked(vfs_call<&F::sys_acl_delete_def_file_fn>(conn_, frame.name(real(path))),
		"acl_delete_def_file", path);
}

void Share::create_dfs(const std::string &path, const std::vector<std::string> &targets)
{
	Frame frame;
	std::vector<referral> referrals(targets.size());
	for (std::size_t i = 0; i < targets.size(); i++) {
		// Only the pointer is stored, so the strings in targets must stay unchanged until the slot
		// returns. The cast is needed because the field is not const.
		referrals[i].alternate_path = const_cast<char *>(targets[i].c_str());
	}
	check_status(vfs_call<&F::create_dfs_pathat_fn>(conn_, conn_->cwd_fsp,
							frame.name(real(path)), referrals.data(),
							referrals.size()),
		     "create_dfs_pathat", path);
}

std::vector<std::string> Share::read_dfs(const std::string &path)
{
	Frame frame;
	referral *referrals = nullptr;
	std::size_t count = 0;
	check_status(vfs_call<&F::read_dfs_pathat_fn>(conn_, frame.ctx(), conn_->cwd_fsp,
						      frame.name(real(path)), &referrals, &count),
		     "read_dfs_pathat", path);
	// The referrals were allocated on the frame, so their paths are copied into strings before it
	// ends.
	std::vector<std::string> targets;
	for (std::size_t i = 0; i < count; i++) {
		targets.emplace_back(referrals[i].alternate_path);
	}
	return targets;
}

// Passes null for the list and the count, as only the status matters. A type mismatch is the one
// failure that means "no"; others, such as a path that does not exist, are thrown and not answered
// with false.
bool Share::is_dfs(const std::string &path)
{
	Frame frame;
	NTSTATUS status =
	    vfs_call<&F::read_dfs_pathat_fn>(conn_, frame.ctx(), conn_->cwd_fsp,
					     frame.name(real(path)), nullptr, nullptr);
	if (status == NT_STATUS_OBJECT_TYPE_MISMATCH) {
		return false;
	}
	check_status(status, "read_dfs_pathat", path);
	return true;
}

DiskFree Share::disk_free(const std::string &path)
{
	Frame frame;
	DiskFree df{};
	// The slot's result is unsigned and tells failure by its largest value, so checked() cannot
	// detect it.
	if (vfs_call<&F::disk_free_fn>(conn_, frame.name(real(path)), &df.block_size,
				       &df.free_blocks, &df.total_blocks) == UINT64_MAX) {
		fail_errno("disk_free", path, errno);
	}
	return df;
}

vfs_statvfs_struct Share::statvfs(const std::string &path)
{
	Frame frame;
	vfs_statvfs_struct st{};
	checked(vfs_call<&F::statvfs_fn>(conn_, frame.name(real(path)), &st), "statvfs", path);
	return st;
}

uint32_t Share::fs_capabilities(timestamp_set_resolution *resolution)
{
	// Cleared for check_void_slot(): the returned bits have no value that means failure, so errno
	// alone tells a missing implementation.
	errno = 0;
	uint32_t caps = vfs_call<&F::fs_capabilities_fn>(conn_, resolution);
	check_void_slot("fs_capabilities", "");
	return caps;
}

void remove_tree(Share &share, const std::string &path)
{
	// lstat, not stat: a symbolic link to a directory is removed as a link, and the tree it points
	// to is left alone.
	if (!S_ISDIR(share.lstat(path).st_ex_mode)) {
		share.unlink(path);
		return;
	}
	// list() has read the whole directory and closed it before the first removal, so deleting does
	// not disturb the reading. The entries go first because rmdir needs an empty directory; a
	// failure stops the walk, and what was removed by then stays removed.
	for (const DirEntry &entry : share.list(path)) {
		remove_tree(share, joined(path, entry.name));
	}
	share.rmdir(path);
}

/* ------------------------------------------------------------------ */
/* Dir                                                                 */
/* ------------------------------------------------------------------ */

Dir::Dir(Share &share, const std::string &path)
    : conn_(share.conn()), path_(path), mem_(talloc_new(nullptr)),
      fsp_(make_fsp(conn_, mem_, share.real(path).c_str())), dir_(nullptr)
{
	// A constructor that throws does not get its destructor run, so both failure paths here free
	// mem_ themselves. make_fsp() uses conn_ and mem_, so the class must declare both before fsp_.
	if (fsp_ == nullptr) {
		talloc_free(mem_);
		throw std::bad_alloc();
	}
	dir_ = vfs_call<&F::fdopendir_fn>(conn_, fsp_, nullptr, 0);
	if (dir_ == nullptr) {
		// Saved first, since freeing the context may change errno.
		int error = errno;
		talloc_free(mem_);
		fail_errno("opendir", path, error);
	}
}

Dir::~Dir()
{
	// Closed before mem_ is freed, because the directory was opened on fsp_, which was allocated
	// there.
	vfs_call<&F::closedir_fn>(conn_, dir_);
	talloc_free(mem_);
}

bool Dir::read(std::string *name, unsigned char *type)
{
	// Cleared so that an ENOSYS seen after a null entry comes from this call. When there is no
	// entry, name and type are left as they were.
	errno = 0;
	dirent *entry = vfs_call<&F::readdir_fn>(conn_, fsp_, dir_, nullptr);
	if (entry == nullptr) {
		check_void_slot("readdir", path_);
		return false;
	}
	*name = entry->d_name;
	if (type != nullptr) {
		*type = entry->d_type;
	}
	return true;
}

long Dir::tell()
{
	return checked(vfs_call<&F::telldir_fn>(conn_, dir_), "telldir", path_);
}

void Dir::seek(long position)
{
	errno = 0;
	vfs_call<&F::seekdir_fn>(conn_, dir_, position);
	check_void_slot("seekdir", path_);
}

void Dir::rewind()
{
	errno = 0;
	vfs_call<&F::rewind_dir_fn>(conn_, dir_);
	check_void_slot("rewinddir", path_);
}

/* ------------------------------------------------------------------ */
/* File                                                                */
/* ------------------------------------------------------------------ */

File::File(Share &share, const std::string &path, int flags, mode_t mode)
    : conn_(share.conn()), path_(path),
      fsp_(open_file(conn_, nullptr, share.real(path).c_str(), flags, mode))
{
	if (fsp_ == nullptr) {
		fail_errno("open", path, errno);
	}
}

File::~File()
{
	// Null after close(), so the file is not closed twice. The result is dropped here, so a caller
	// that must know whether closing succeeded has to call close().
	if (fsp_ != nullptr) {
		close_file(fsp_);
	}
}

void File::close()
{
	int result = close_file(fsp_);
	// Reset before the result is checked: if checked() throws, the destructor must not close the
	// file again. close() is therefore the last operation on a File.
	fsp_ = nullptr;
	checked(result, "close", path_);
}

std::size_t File::pread(void *data, std::size_t n, off_t offset)
{
	// The count may be smaller than n, and 0 means end of file as with pread(2). The cast is sound
	// because checked() has already thrown on a negative result.
	return static_cast<std::size_t>(
	    checked(vfs_call<&F::pread_fn>(conn_, fsp_, data, n, offset), "pread", path_));
}

std::size_t File::pwrite(const void *data, std::size_t n, off_t offset)
{
	// May be less than n, so a caller that has to write everything continues from offset plus the
	// count.
	return static_cast<std::size_t>(
	    checked(vfs_call<&F::pwrite_fn>(conn_, fsp_, data, n, offset), "pwrite", path_));
}

off_t File::lseek(off_t offset, int whence)
{
	return checked(vfs_call<&F::lseek_fn>(conn_, fsp_, offset, whence), "lseek", path_);
}

stat_ex File::fstat()
{
	stat_ex st{};
	checked(vfs_call<&F::fstat_fn>(conn_, fsp_, &st), "fstat", path_);
	return st;
}

void File::fchmod(mode_t mode)
{
	checked(vfs_call<&F::fchmod_fn>(conn_, fsp_, mode), "fchmod", path_);
}

void File::fchown(uid_t uid, gid_t gid)
{
	checked(vfs_call<&F::fchown_fn>(conn_, fsp_, uid, gid), "fchown", path_);
}

void File::ftruncate(off_t size)
{
	checked(vfs_call<&F::ftruncate_fn>(conn_, fsp_, size), "ftruncate", path_);
}

void File::fallocate(uint32_t mode, off_t offset, off_t length)
{
	checked(vfs_call<&F::fallocate_fn>(conn_, fsp_, mode, offset, length), "fallocate", path_);
}

std::size_t File::pread_async(void *data, std::size_t n, off_t offset)
{
	// Handles the result just as pread() does, but a failure names pread_send, so the message
	// tells which of the two ways of reading failed.
	return static_cast<std::size_t>(
	    checked(run_pread(fsp_, data, n, offset), "pread_send", path_));
}

std::size_t File::pwrite_async(const void *data, std::size_t n, off_t offset)
{
	return static_cast<std::size_t>(
	    checked(run_pwrite(fsp_, data, n, offset), "pwrite_send", path_));
}

void File::fsync()
{
	checked(run_fsync(fsp_), "fsync_send", path_);
}

std::string File::fgetxattr(const std::string &name)
{
	return read_sized("fgetxattr", path_, [&](void *buf, std::size_t size) {
		return vfs_call<&F::fgetxattr_fn>(conn_, fsp_, name.c_str(), buf, size);
	});
}

std::vector<std::string> File::flistxattr()
{
	return split_names(read_sized("flistxattr", path_, [&](void *buf, std::size_t size) {
		return vfs_call<&F::flistxattr_fn>(conn_, fsp_, static_cast<char *>(buf), size);
	}));
}

void File::fsetxattr(const std::string &name, const std::string &value)
{
	checked(vfs_call<&F::fsetxattr_fn>(conn_, fsp_, name.c_str(), value.data(), value.size(),
					   0),
		"fsetxattr", path_);
}

void File::fremovexattr(const std::string &name)
{
	checked(vfs_call<&F::fremovexattr_fn>(conn_, fsp_, name.c_str()), "fremovexattr", path_);
}

AclEntries File::get_acl()
{
	Frame frame;
	SMB_ACL_T acl = vfs_call<&F::sys_acl_get_fd_fn>(conn_, fsp_, frame.ctx());
	if (acl == nullptr) {
		fail_errno("acl_get_fd", path_, errno);
	}
	return entries_of(acl);
}

void File::set_acl(SMB_ACL_TYPE_T type, const AclEntries &acl)
{
	Frame frame;
	// The ACL built for the call lives on the frame and is released with it, whether the slot
	// succeeds or checked() throws.
	checked(vfs_call<&F::sys_acl_set_fd_fn>(conn_, fsp_, type, make_acl(frame.ctx(), acl)),
		"acl_set_fd", path_);
}

} // namespace velto::shell
