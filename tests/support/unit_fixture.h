// Unit tests: the module's code linked with the recording libcephfs double
// and registered by calling its entry directly, as a statically linked
// host would.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cephfs_double.h"
#include "share_fixture.h"

namespace velto::test {

// What the unit tests read of the double's record and use of the host's
// debug hooks, among the tests' own names: a test file says
// "using namespace velto::test;" once.
using cephfs_double::Arg;
using cephfs_double::Args;
using cephfs_double::Call;
using cephfs_double::calls;
using cephfs_double::calls_named;
using cephfs_double::fake_dir;
using cephfs_double::fake_mount;
using cephfs_double::names;
using velto::DebugCapture;
using velto::DebugRecord;
using velto::same_time;
using velto::ScopedDebugLevels;
using StringList = std::vector<std::string>;

// Registers the module once per process; its table.
const vfs_fn_pointers &ceph_module();

// The errno a case starts from: no operation sets it, so a case sees
// whether the operation set errno or left it alone.
inline constexpr int kErrnoSentinel = 1234;

// One case of a test, for as long as the scope lives: the double has
// forgotten every call, script and override and holds the case's scripts;
// the debug levels are the case's (none given: as they were); every message
// is collected instead of written; errno is the sentinel.  Overrides and
// records a case needs come after the scope is made.  When the scope ends,
// the levels are as before and messages are written again.
class CaseScope {
public:
	struct Script {
		std::string_view function;
		std::vector<std::int64_t> results;
	};

	explicit CaseScope(std::initializer_list<Script> scripts = {},
			   const char *levels = nullptr);
	CaseScope(const CaseScope &) = delete;
	CaseScope &operator=(const CaseScope &) = delete;

	const DebugCapture &capture() const { return capture_; }
	// The module's own messages: it writes in class 12, the host in its own
	// classes (a panic's line among them).
	std::vector<DebugRecord> module_records() const;

private:
	std::optional<ScopedDebugLevels> levels_;
	DebugCapture capture_;
};

// Expects records to hold only the line that a failed assertion of the
// module writes before the host's panic, naming the expression.
void expect_assertion_line(const std::vector<DebugRecord> &records, const std::string &expression);

// Connects the share of a configuration with the extra share lines given,
// expecting it to connect (ok) or to be refused with EINVAL before any
// client call, as a wrong option value is.
void expect_connect_outcome(const std::string &share_lines, bool ok);

// Calls the variadic fcntl slot with the arguments after cmd.
int fcntl_call(const vfs_fn_pointers &fns, vfs_handle_struct *h, files_struct *f, int cmd, ...);

// The share lines of the two modes of asynchronous requests (inline, then
// on the mount's threads) and a test name for each, for suites run in both.
inline const auto async_modes = ::testing::Values("", "ceph:async io = threads\n");
std::string async_mode_name(const ::testing::TestParamInfo<const char *> &info);

// The module registered and a configuration of the test's own loaded, with
// no connection made: for the tests of connect and disconnect themselves.
class ConfiguredTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// The configuration text the test loads.
	virtual std::string config() const = 0;

	// Connects c to the share; nullptr on failure.
	static connection_struct *connect(Connection &c, const char *share);
};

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
