// What both kinds of test need around a share of the ceph module: a
// configuration, a connection through the host layer, and name and file
// records for calling the module's slots; with the host's test hooks.
#pragma once

#include <string>

#include "test_hooks.h"
#include "velto_host.h"

namespace velto::test {

// A share section served by the ceph module alone, with the extra option
// lines given, as configuration text.
std::string ceph_share(const std::string &name, const std::string &lines = "",
		       const std::string &path = "/");

// [global] with the lines given and a share named "share" at path "/"
// served by the ceph module, with the extra option lines given, as
// configuration text.
std::string share_config(const std::string &global_lines, const std::string &share_lines);

// Loads configuration text; fails the test on an error.
void load_test_config(const std::string &text);

// Records on ctx.
smb_filename *make_fname(TALLOC_CTX *ctx, const char *path, const char *stream = nullptr);
files_struct *make_open_fsp(connection_struct *conn, TALLOC_CTX *ctx, const char *path, int fd);

// A connection kept for the length of a test (or suite).
class Connection {
public:
	Connection() = default;
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Connects the share; the result of connect_share (nullptr on failure,
	// with errno and *error set).
	connection_struct *open(const char *share, std::string *error);
	void close();

	connection_struct *conn() const { return conn_; }
	vfs_handle_struct *handle() const { return conn_->vfs_handles; }
	const vfs_fn_pointers &fns() const { return *conn_->vfs_handles->fns; }

private:
	TALLOC_CTX *mem_ = nullptr;
	connection_struct *conn_ = nullptr;
};

} // namespace velto::test
