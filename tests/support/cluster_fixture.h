// Integration tests: the shipped module, loaded by the host layer from its
// shared object exactly as a host would, against the throwaway cluster that
// the test run started (VELTO_CLUSTER_DIR).
#pragma once

#include <string>
#include <vector>

#include <cephfs/libcephfs.h>

#include <gtest/gtest.h>

#include "share_fixture.h"

namespace velto::test {

struct ClusterInfo {
	std::string dir;    // the cluster's directory
	std::string conf;   // libcephfs configuration of its client
	std::string client; // the client id (cephx name without "client.")
};

// The cluster of this test run, or nullptr when none was started.
const ClusterInfo *cluster();

// Configuration text of the share "share" on the cluster, with the
// modules directory of this build, the share lines of this run
// (VELTO_TEST_SHARE_LINES, for running the same tests in another
// configuration) and the extra share lines given.
std::string cluster_config(const std::string &share_lines = "");

// Configuration text of a further share named name, at share_path and
// served by the ceph module with the libcephfs configuration file conf and
// the cephx user user (without "client.").
std::string cluster_share(const std::string &name, const std::string &conf, const std::string &user,
			  const std::string &share_path = "/");

// A copy of the cluster's client configuration, as the file name in the
// cluster's directory, that reads the key from keyring and has the extra
// lines given; its path.
std::string client_conf(const std::string &name, const std::string &keyring,
			const std::string &extra = "");

// A libcephfs client of its own on the cluster, mounted beside the module's:
// what it reads is what CephFS stored, not the module client's cached view.
class IndependentMount {
public:
	IndependentMount();
	~IndependentMount();
	IndependentMount(const IndependentMount &) = delete;
	IndependentMount &operator=(const IndependentMount &) = delete;

	// nullptr when the mount failed (the test has failed then).
	ceph_mount_info *get() const { return mount_; }

private:
	ceph_mount_info *mount_ = nullptr;
};

// Makes a directory of its own for the running test on conn,
// "/SUITE.TEST.PID" (the test's name with '/' as '_'), and sets *dir to its
// path.  A fatal failure when it cannot be made.
void make_scratch_dir(connection_struct *conn, std::string *dir);

// One connection of the share for the whole test suite, and a scratch
// directory of its own on CephFS for every test.
class CephTest : public ::testing::Test {
protected:
	static void SetUpTestSuite();
	static void TearDownTestSuite();
	void SetUp() override;
	void TearDown() override;

	static vfs_handle_struct *handle() { return connection().handle(); }
	static connection_struct *conn() { return connection().conn(); }
	static const vfs_fn_pointers &fns() { return connection().fns(); }
	static files_struct *cwd() { return conn()->cwd_fsp; }
	// The libcephfs mount the module serves the share from.
	static ceph_mount_info *mount() { return static_cast<ceph_mount_info *>(handle()->data); }
	static Connection &connection();

	// Absolute path of name in the test's scratch directory.
	std::string path(const std::string &name) const { return scratch_ + "/" + name; }
	smb_filename *fname(const std::string &name, const char *stream = nullptr) const
	{
		return make_fname(mem_, path(name).c_str(), stream);
	}

	// Opens p (a path of the share) through the chain with velto::open_file
	// into a record on the test's memory.  nullptr when the open fails, and
	// the test fails.  What the test leaves open is closed after it.
	files_struct *open_file(const std::string &p, int flags, mode_t mode = 0);
	// The same for a path reference (velto::open_pathref).
	files_struct *open_path_ref(const std::string &p);
	// Closes a record of open_file or open_path_ref through the chain and
	// frees it; the test fails when the close fails.  Nothing for nullptr
	// (the open has failed already).
	void close_file(files_struct *fsp);

	TALLOC_CTX *mem_ = nullptr;
	std::string scratch_;

private:
	// fsp, an open's answer for p, kept for closing after the test; the
	// test fails when the open did.
	files_struct *kept_open(files_struct *fsp, const std::string &p);

	std::vector<files_struct *> open_;
};

} // namespace velto::test
