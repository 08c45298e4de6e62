// A full cluster, through the shipped module: what its MDS refuses for want
// of space (creates, symbolic links, renames) reads "No space left on
// device", not the "Permission denied" libcephfs answers.  The cluster has a
// manager (statfs shows its real capacity) and is made full by full ratios
// below what it stores; it is made usable again afterwards.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cluster_fixture.h"

namespace {

using velto::vfs_call;
using F = vfs_fn_pointers;

class FullClusterTest : public velto::test::CephTest {
protected:
	static void set_ratios(const char *nearfull, const char *backfillfull, const char *full)
	{
		const std::string ceph =
		    "timeout 60 ceph -c " + velto::test::cluster()->dir + "/ceph.conf osd ";
		for (const std::string &what :
		     {"set-nearfull-ratio " + std::string(nearfull),
		      "set-backfillfull-ratio " + std::string(backfillfull),
		      "set-full-ratio " + std::string(full)}) {
			ASSERT_EQ(system((ceph + what + " >/dev/null 2>&1").c_str()), 0) << what;
		}
	}

	// Waits (a minute at most) until statfs, read through a client of its
	// own, tells that no block is available.
	static void wait_until_statfs_says_full()
	{
		velto::test::IndependentMount outside;
		ASSERT_NE(outside.get(), nullptr);
		struct statvfs st {};
		for (int i = 0; i < 60; i++) {
			ASSERT_EQ(ceph_statfs(outside.get(), "/", &st), 0);
			if (st.f_blocks > 0 && st.f_bavail == 0) {
				return;
			}
			sleep(1);
		}
		FAIL() << "statfs still shows " << st.f_bavail << " of " << st.f_blocks
		       << " blocks available";
	}

	// A new file written with bytes and flushed, closed: 0, or the errno of
	// the first step that failed.
	int create(const std::string &name, size_t bytes)
	{
		errno = 0;
		files_struct *fsp = velto::open_file(conn(), mem_, path(name).c_str(),
						     O_CREAT | O_EXCL | O_WRONLY, 0644);
		if (fsp == nullptr) {
			return errno;
		}
		const std::string data(bytes, 'x');
		int error = 0;
		if (vfs_call<&F::pwrite_fn>(conn(), fsp, data.data(), data.size(), 0) < 0 ||
		    velto::run_fsync(fsp) != 0) {
			error = errno;
		}
		velto::close_file(fsp);
		return error;
	}
};

TEST_F(FullClusterTest, RefusalsForWantOfSpaceSayNoSpace)
{
	for (int i = 0; i < 6; i++) {
		ASSERT_EQ(create("fill" + std::to_string(i), 4 << 20), 0);
	}
	set_ratios("0.00005", "0.00008", "0.0001");
	// The refusal is known for one of want of space from statfs, whose
	// figures come from the manager seconds after the MDS saw the full
	// flag; in between it stays the EACCES of libcephfs.
	ASSERT_NO_FATAL_FAILURE(wait_until_statfs_says_full());
	int created = 0;
	for (int i = 0; i < 60 && created == 0; i++) {
		sleep(1);
		created = create("f" + std::to_string(i), 16);
	}
	EXPECT_EQ(created, ENOSPC) << strerror(created);
	errno = 0;
	EXPECT_EQ(vfs_call<&F::symlinkat_fn>(conn(), velto::test::make_fname(mem_, "x"), cwd(),
					     fname("link")),
		  -1);
	EXPECT_EQ(errno, ENOSPC) << strerror(errno);
	errno = 0;
	EXPECT_EQ(vfs_call<&F::renameat_fn>(conn(), cwd(), fname("fill0"), cwd(), fname("moved")),
		  -1);
	EXPECT_EQ(errno, ENOSPC) << strerror(errno);

	set_ratios("0.85", "0.90", "0.95");
	int again = -1;
	for (int i = 0; i < 60 && again != 0; i++) {
		sleep(1);
		again = create("again" + std::to_string(i), 16);
	}
	EXPECT_EQ(again, 0) << "creates work again once there is room: " << strerror(again);
}

} // namespace
