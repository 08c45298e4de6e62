// The module's operations as the shell uses them: a connected share whose
// methods each make one call through the share's module chain and turn a
// failure into a Failure that names the operation, the path and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velto_host.h"

namespace velto::shell {

// A failed operation, as an admin reads it: "OPERATION PATH: REASON".
class Failure : public std::runtime_error {
public:
	Failure(const std::string &operation, const std::string &path, const std::string &reason,
		int error = 0);
	// The errno value of the failure, 0 when it was not one.
	int error() const { return error_; }

private:
	int error_;
};

// The reason text of an errno value or a status code; an operation the
// back end does not offer reads "not supported by this back end".
std::string errno_reason(int error);
std::string status_reason(NTSTATUS status);

[[noreturn]] void fail_errno(const std::string &operation, const std::string &path, int error);

// dir and name joined by one '/' (none added when dir ends in one).
std::string joined(const std::string &dir, const std::string &name);

// One directory entry with the entry's own (lstat) attributes, or, from a
// listing without them, only its type in st_ex_mode.
struct DirEntry {
	std::string name;
	stat_ex st;
};

// Block counts as disk_free gives them.
struct DiskFree {
	uint64_t block_size;
	uint64_t total_blocks;
	uint64_t free_blocks;
};

// An ACL in the host's entry form, in the order the module gave it.
using AclEntries = std::vector<smb_acl_entry>;

class Share {
public:
	// Connects a share of the loaded configuration and moves the mount's
	// working directory to the share's path, as the server does.  Throws
	// std::runtime_error with the host layer's reason when it cannot.
	static std::unique_ptr<Share> connect(const std::string &name);
	~Share();
	// Connects the share again, in the same current directory: after the
	// cluster shut the connection's client down (evicted it), the module
	// gives the new connection a new client.  Throws as connect does.
	void reconnect();
	Share(const Share &) = delete;
	Share &operator=(const Share &) = delete;

	connection_struct *conn() const { return conn_; }
	const std::string &name() const { return name_; }
	// The share's root path on CephFS.
	std::string root() const { return conn_->connectpath; }
	// The current directory, from the share's root.
	std::string cwd() const { return shown(conn_->cwd_fsp->fsp_name->base_name); }

	// The share path of a path typed in the shell: "/" is the share's
	// root, a relative path starts at the current directory; "." and ".."
	// are resolved by name and never lead above the root.
	std::string path(const std::string &typed) const;
	// The path handed to the module for a share path: an absolute one is
	// taken from the share's root; a relative one is passed on unchanged
	// (the module resolves it from its working directory).
	std::string real(const std::string &path) const;
	// A path of the module as the share shows it (unchanged when it lies
	// outside the share's root).
	std::string shown(const std::string &path) const;
	// Whether a path of the module lies at or below the share's root.
	bool inside(const std::string &path) const;

	stat_ex stat(const std::string &path);
	stat_ex lstat(const std::string &path);

	// Every path argument below is a share path; getwd and realpath
	// answer share paths too.
	//
	// Moves the current directory and updates the connection's record of
	// it from getwd, as the server does after a chdir.
	void chdir(const std::string &path);
	std::string getwd();
	std::string realpath(const std::string &path);
	std::string connectpath();

	// The entries of dir by name, without "." and "..".  Without
	// attributes, an entry costs no call of its own when readdir gives
	// its type.
	std::vector<DirEntry> list(const std::string &dir, bool attributes = true);
	void mkdir(const std::string &path, mode_t mode);
	void rmdir(const std::string &path);
	void unlink(const std::string &path);
	void rename(const std::string &from, const std::string &to);
	void link(const std::string &existing, const std::string &link);
	void symlink(const std::string &target, const std::string &link);
	std::string readlink(const std::string &path);
	void mknod(const std::string &path, mode_t mode, dev_t dev);

	void chmod(const std::string &path, mode_t mode);
	void lchown(const std::string &path, uid_t uid, gid_t gid);
	// Times left omitted (make_omit_timespec) are not changed.
	void ntimes(const std::string &path, smb_file_time times);

	std::string getxattr(const std::string &path, const std::string &name);
	std::vector<std::string> listxattr(const std::string &path);
	void setxattr(const std::string &path, const std::string &name, const std::string &value);
	void removexattr(const std::string &path, const std::string &name);

	AclEntries get_acl(const std::string &path, SMB_ACL_TYPE_T type);
	void delete_default_acl(const std::string &path);

	void create_dfs(const std::string &path, const std::vector<std::string> &targets);
	std::vector<std::string> read_dfs(const std::string &path);
	// Whether path is a DFS link, by the module's check-only read.
	bool is_dfs(const std::string &path);

	DiskFree disk_free(const std::string &path);
	vfs_statvfs_struct statvfs(const std::string &path);
	uint32_t fs_capabilities(timestamp_set_resolution *resolution);

private:
	Share(connection_struct *conn, TALLOC_CTX *mem, std::string name);
	// The working directory as the module reports it.
	std::string module_getwd();

	TALLOC_CTX *mem_;
	connection_struct *conn_;
	std::string name_;
};

// Removes path and, for a directory, everything below it (a symbolic link
// itself, not what it points to).
void remove_tree(Share &share, const std::string &path);

// A directory stream of a share, closed when it goes out of scope.
class Dir {
public:
	Dir(Share &share, const std::string &path);
	~Dir();
	Dir(const Dir &) = delete;
	Dir &operator=(const Dir &) = delete;

	// The next entry's name, and its type (a DT_ value) when type is
	// given; false at the end.
	bool read(std::string *name, unsigned char *type = nullptr);
	long tell();
	void seek(long position);
	void rewind();

private:
	connection_struct *conn_;
	std::string path_;
	TALLOC_CTX *mem_;
	files_struct *fsp_;
	DIR *dir_;
};

// An open file of a share, closed when it goes out of scope.
class File {
public:
	File(Share &share, const std::string &path, int flags, mode_t mode = 0);
	~File();
	File(const File &) = delete;
	File &operator=(const File &) = delete;

	const std::string &path() const { return path_; }

	std::size_t pread(void *data, std::size_t n, off_t offset);
	std::size_t pwrite(const void *data, std::size_t n, off_t offset);
	off_t lseek(off_t offset, int whence);
	stat_ex fstat();
	void fchmod(mode_t mode);
	void fchown(uid_t uid, gid_t gid);
	void ftruncate(off_t size);
	void fallocate(uint32_t mode, off_t offset, off_t length);

	// The asynchronous forms, each driven to completion on an event loop.
	std::size_t pread_async(void *data, std::size_t n, off_t offset);
	std::size_t pwrite_async(const void *data, std::size_t n, off_t offset);
	void fsync();

	std::string fgetxattr(const std::string &name);
	std::vector<std::string> flistxattr();
	void fsetxattr(const std::string &name, const std::string &value);
	void fremovexattr(const std::string &name);

	AclEntries get_acl();
	void set_acl(SMB_ACL_TYPE_T type, const AclEntries &acl);

	// Closes now, reporting a failed close; the destructor closes quietly.
	void close();

private:
	connection_struct *conn_;
	std::string path_;
	files_struct *fsp_; // nullptr once closed
};

} // namespace velto::shell
