// Integration tests: the shipped module, loaded by the host layer from its
// shared object exactly as a host would, against the throwaway cluster that
// the test run started (VELTO_CLUSTER_DIR).
#pragma once

#include <string>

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
	static Connection &connection();

	// Absolute path of name in the test's scratch directory.
	std::string path(const std::string &name) const { return scratch_ + "/" + name; }
	smb_filename *fname(const std::string &name, const char *stream = nullptr) const
	{
		return make_fname(mem_, path(name).c_str(), stream);
	}

	TALLOC_CTX *mem_ = nullptr;
	std::string scratch_;
};

} // namespace velto::test
