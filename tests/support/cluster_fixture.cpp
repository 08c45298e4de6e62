#include "cluster_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velto::test {

const ClusterInfo *cluster()
{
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
	const ClusterInfo *c = cluster();
	const char *run_lines = getenv("VELTO_TEST_SHARE_LINES");
	return share_config("modules dir = " + modules_dir(),
			    "ceph:config_file = " + c->conf + "\nceph:user_id = " + c->client +
				"\n" + (run_lines != nullptr ? std::string(run_lines) + "\n" : "") +
				share_lines);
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

void CephTest::SetUp()
{
	if (cluster() == nullptr) {
		GTEST_SKIP() << "no cluster";
	}
	ASSERT_NE(conn(), nullptr);
	mem_ = talloc_new(nullptr);
	const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
	scratch_ = std::string("/") + info->test_suite_name() + "." + info->name() + "." +
		   std::to_string(getpid());
	for (char &c : scratch_) {
		if (c == '/' && &c != &scratch_[0]) {
			c = '_';
		}
	}
	smb_filename *dir = make_fname(mem_, scratch_.c_str());
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mkdirat_fn>(conn(), conn()->cwd_fsp, dir, 0777), 0)
	    << "scratch directory " << scratch_ << ": " << strerror(errno);
}

void CephTest::TearDown()
{
	TALLOC_FREE(mem_);
}

} // namespace velto::test
