/*
 * Builds configuration text for ceph shares, loads it into the host and opens connections against
 * it. A test loads its configuration first, then opens a share by name through Connection. Each
 * Connection owns one talloc context that the connected share is made on, so the share is
 * disconnected before the context is freed.
 */
#include "share_fixture.h"

#include <gtest/gtest.h>

#include "cephfs_connect.h"

namespace velto::test {

std::string ceph_share(const std::string &name, const std::string &lines, const std::string &path)
{
	return "[" + name + "]\npath = " + path + "\nvfs objects = ceph\n" + lines;
}

std::string share_config(const std::string &global_lines, const std::string &share_lines)
{
	return "[global]\n" + global_lines + "\n" + ceph_share("share", share_lines + "\n");
}

void load_test_config(const std::string &text)
{
	std::string error;
	// A failed ASSERT returns from this function only; the caller carries on with its next
	// statement.
	ASSERT_TRUE(load_config_text(text, "test configuration", &error)) << error;
}

smb_filename *make_fname(TALLOC_CTX *ctx, const char *path, const char *stream)
{
	return synthetic_smb_fname(ctx, path, stream, nullptr, 0, 0);
}

files_struct *make_open_fsp(connection_struct *conn, TALLOC_CTX *ctx, const char *path, int fd)
{
	files_struct *fsp = make_fsp(conn, ctx, path);
	fsp->fd = fd;
	return fsp;
}

Connection::~Connection()
{
	close();
}

connection_struct *Connection::open(const char *share, std::string *error)
{
	close();
	mem_ = talloc_new(nullptr);
	tools::advise_cephfs_connects();
	conn_ = connect_share(mem_, share, error);
	if (conn_ == nullptr) {
		// Freeing the context may change errno, which callers read as the reason of the failed
		// connect.
		int saved = errno;
		TALLOC_FREE(mem_);
		errno = saved;
	}
	return conn_;
}

void Connection::close()
{
	if (conn_ != nullptr) {
		disconnect_share(conn_);
		conn_ = nullptr;
	}
	// This also nulls mem_, so a repeated close, such as the destructor's after an explicit one,
	// does nothing.
	TALLOC_FREE(mem_);
}

} // namespace velto::test
