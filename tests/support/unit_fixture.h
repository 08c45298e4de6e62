// Unit tests: the module's code linked with the recording libcephfs double
// and registered by calling its entry directly, as a statically linked
// host would.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "cephfs_double.h"
#include "share_fixture.h"

namespace velto::test {

// Registers the module once per process; its table.
const vfs_fn_pointers &ceph_module();

// One connected share; the double has forgotten the connect's calls and
// has no scripts or overrides when a test body starts.
class ModuleTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Extra option lines of the share, for fixtures that need some.
	virtual std::string share_lines() const { return ""; }

	vfs_handle_struct *handle() const { return connection_.handle(); }
	connection_struct *conn() const { return connection_.conn(); }
	const vfs_fn_pointers &fns() const { return connection_.fns(); }
	// Disconnects the share before the test ends.
	void disconnect() { connection_.close(); }

	smb_filename *fname(const char *path, const char *stream = nullptr) const
	{
		return make_fname(mem_, path, stream);
	}
	// A record of an open regular file, stat'ed as the host's records of
	// what it opened are.
	files_struct *fsp(const char *path, int fd = 7) const
	{
		files_struct *f = make_open_fsp(conn(), mem_, path, fd);
		f->fsp_name->st.st_ex_mode = S_IFREG | 0644;
		return f;
	}

	TALLOC_CTX *mem_ = nullptr;

private:
	Connection connection_;
};

} // namespace velto::test
