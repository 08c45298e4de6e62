/*
 * Connects the integration tests to the running cluster and gives each test its own directory and
 * cleanup. The environment supplies the cluster's directory, from which the configuration text is
 * built, loaded and used to open one connection per suite. Each test then works through that
 * connection, and the files it opens are recorded so that teardown can close them before their
 * memory goes. The configuration builders and the second client read the same cached cluster
 * description.
 */
#include "cluster_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace velto::test {

const ClusterInfo *cluster()
{
	// The environment is read on the first call only, and the answer, nullptr included, holds for
	// the whole process. The object is never deleted, so the pointer stays valid.
	static const ClusterInfo *info = []() -> const ClusterInfo * {
		const char *dir = getenv("VELTO_CLUSTER_DIR");
		if (dir == nullptr || *dir == '\0') {
			return nullptr;
		}
		return new ClusterInfo{dir, std::string(dir) + "/client.conf", "velto"};
	}();
	return info;
}

std::string cluster_config(const std::string &share_lines)
{
	// Requires a cluster: c is dereferenced unchecked, so callers test cluster() first.
	const ClusterInfo *c = cluster();
	const char *run_lines = getenv("VELTO_TEST_SHARE_LINES");
	return share_config("modules dir = " + modules_dir(),
			    "ceph:config_file = " + c->conf + "\nceph:user_id = " + c->client +
				"\n" + (run_lines != nullptr ? std::string(run_lines) + "\n" : "") +
				share_lines);
}

std::string cluster_share(const std::string &name, const std::string &conf, const std::string &user,
			  const std::string &share_path)
{
	return ceph_share(name, "ceph:config_file = " + conf + "\nceph:user_id = " + user + "\n",
			  share_path);
}

std::string client_conf(const std::string &name, const std::string &keyring,
			const std::string &extra)
{
	const ClusterInfo *c = cluster();
	const std::string path = c->dir + "/" + name;
	std::ifstream in(c->conf);
	std::ofstream out(path);
	for (std::string line; std::getline(in, line);) {
		// rfind at position 0 matches only the start of a line: "keyring = /a" is replaced, while
		// an indented one is copied unchanged.
		out << (line.rfind("keyring", 0) == 0 ? "keyring = " + keyring : line) << "\n";
	}
	out << extra;
	return path;
}

IndependentMount::IndependentMount()
{
	const ClusterInfo *c = cluster();
	if (c == nullptr) {
		ADD_FAILURE() << "no cluster";
		return;
	}
	int ret = ceph_create(&mount_, c->client.c_str());
	if (ret != 0) {
		ADD_FAILURE() << "a second client cannot be created: " << strerror(-ret);
		mount_ = nullptr;
		return;
	}
	ret = ceph_conf_read_file(mount_, c->conf.c_str());
	if (ret == 0) {
		ret = ceph_mount(mount_, nullptr);
	}
	if (ret != 0) {
		ADD_FAILURE() << "a second client cannot mount the cluster: " << strerror(-ret);
		// A client that never mounted is released without an unmount; the null pointer then keeps
		// the destructor from releasing it again.
		ceph_release(mount_);
		mount_ = nullptr;
	}
}

IndependentMount::~IndependentMount()
{
	if (mount_ != nullptr) {
		ceph_unmount(mount_);
		ceph_release(mount_);
	}
}

Connection &CephTest::connection()
{
	static Connection connection;
	return connection;
}

void CephTest::SetUpTestSuite()
{
	if (cluster() == nullptr) {
		GTEST_SKIP() << "no cluster: VELTO_CLUSTER_DIR is not set (run through ctest)";
	}
	load_test_config(cluster_config());
	std::string error;
	ASSERT_NE(connection().open("share", &error), nullptr) << error;
}

void CephTest::TearDownTestSuite()
{
	connection().close();
}

void make_scratch_dir(connection_struct *conn, std::string *dir)
{
	const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." +
			   std::to_string(getpid());
	// Replaced before the leading slash is added, so the name stays a single component: suite
	// "A/B", test "c/0", pid 12 gives "/A_B.c_0.12".
	std::replace(name.begin(), name.end(), '/', '_');
	*dir = "/" + name;
	TALLOC_CTX *mem = talloc_new(nullptr);
	const int made =
	    vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn, conn->cwd_fsp,
						   make_fname(mem, dir->c_str()), 0777);
	// Saved first, since freeing may change errno before the message is built.
	const int error = errno;
	talloc_free(mem);
	ASSERT_EQ(made, 0) << "scratch directory " << *dir << ": " << strerror(error);
}

void CephTest::SetUp()
{
	if (cluster() == nullptr) {
		GTEST_SKIP() << "no cluster";
	}
	ASSERT_NE(conn(), nullptr);
	mem_ = talloc_new(nullptr);
	ASSERT_NO_FATAL_FAILURE(make_scratch_dir(conn(), &scratch_));
}

void CephTest::TearDown()
{
	// The records live on mem_, so they are closed before it is freed.
	for (files_struct *fsp : open_) {
		vfs_call<&vfs_fn_pointers::close_fn>(conn(), fsp);
	}
	open_.clear();
	TALLOC_FREE(mem_);
}

files_struct *CephTest::kept_open(files_struct *fsp, const std::string &p)
{
	EXPECT_NE(fsp, nullptr) << p << ": " << strerror(errno);
	if (fsp != nullptr) {
		open_.push_back(fsp);
	}
	return fsp;
}

files_struct *CephTest::open_file(const std::string &p, int flags, mode_t mode)
{
	return kept_open(velto::open_file(conn(), mem_, p.c_str(), flags, mode), p);
}

files_struct *CephTest::open_path_ref(const std::string &p)
{
	return kept_open(velto::open_pathref(conn(), mem_, p.c_str()), p);
}

void CephTest::close_file(files_struct *fsp)
{
	if (fsp == nullptr) {
		return;
	}
	// Forgotten before the close, so TearDown cannot close the freed record again.
	open_.erase(std::remove(open_.begin(), open_.end(), fsp), open_.end());
	EXPECT_EQ(velto::close_file(fsp), 0) << strerror(errno);
}

} // namespace velto::test
