// The MDS evicts the process's CephFS client (which also blocklists it)
// while a connection runs the workload: every call through that connection
// fails cleanly from then on; a new connect in the same process is served by
// a new client and reads back everything flushed before the eviction; the
// evicted client is released with the last connection that holds it,
// leaving no thread or descriptor behind.  Data written but not flushed
// when the eviction came is either kept or reported lost by its flush.
#include <cephfs/libcephfs.h>
#include <fcntl.h>

#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "fault_test.h"

namespace velto::faults {
namespace {

// Threads and descriptors of the process.
std::pair<std::size_t, std::size_t> resources()
{
	return {threads(), descriptors()};
}

class Eviction : public FaultTest {};

TEST_F(Eviction, NextConnectGetsAFreshClientAndTheOldOneIsReleased)
{
	// What one client costs: a first mount may leave process-wide state
	// behind, so the figures are taken after a connect and disconnect, and
	// after this thread's event loop, which runs the requests and lives as
	// long as the thread, is made.
	ASSERT_NE(thread_event_loop(), nullptr);
	test::Connection warmup;
	ASSERT_NO_FATAL_FAILURE(connect(warmup));
	warmup.close();
	const auto none = resources();

	test::Connection &evicted = connection_;
	ASSERT_NO_FATAL_FAILURE(connect(evicted));
	ceph_mount_info *old_mount = mount_of(evicted);
	const auto one = resources();

	ASSERT_NO_FATAL_FAILURE(start_workload("eviction", 13));
	Workload &workload = *workload_;
	ASSERT_EQ(workload.figures().errors, 0u);
	const std::size_t files_before = workload.files();

	// A file written but not flushed when the eviction comes.
	TALLOC_CTX *mem = talloc_new(nullptr);
	const std::string unflushed_path = root("eviction") + "/unflushed";
	files_struct *unflushed = open_file(evicted.conn(), mem, unflushed_path.c_str(),
					    O_CREAT | O_TRUNC | O_WRONLY, 0644);
	ASSERT_NE(unflushed, nullptr) << strerror(errno);
	const std::vector<char> pending(64 * 1024, 'u');
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(evicted.conn(), unflushed, pending.data(),
							pending.size(), off_t{0}),
		  static_cast<ssize_t>(pending.size()));

	const std::string cmd =
	    "timeout 60 ceph -c " + cluster_.dir() + "/ceph.conf tell " + cluster_.active_mds() +
	    " client evict id=" + std::to_string(ceph_get_instance_id(old_mount)) + " >/dev/null";
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

	// The evicted client answers every call with an error, not a hang.
	for (int i = 0; i < 5; ++i) {
		workload.round();
	}
	const std::uint64_t errors = workload.figures().errors;
	EXPECT_GT(errors, 0u) << "no call noticed the eviction";

	// The unflushed data: its flush now reports whether it was lost.
	vfs_aio_state state{};
	const int flushed = run_fsync(unflushed, nullptr, &state);
	const int flush_error = state.error;
	close_file(unflushed);

	// A new connect of the same process gets a new client.
	test::Connection fresh;
	ASSERT_NO_FATAL_FAILURE(connect(fresh));
	EXPECT_NE(mount_of(fresh), old_mount);
	EXPECT_EQ(mount_of(evicted), old_mount) << "the old connection keeps its client";

	// Everything flushed before the eviction is there, read through it.
	workload.set_connection(fresh.conn());
	workload.verify_all();
	EXPECT_EQ(workload.figures().errors, errors) << "errors through the new client";
	// (Of the files recorded before the eviction, the rounds during it may
	// have dropped the two oldest from the record, one per fourth round.)
	EXPECT_GE(workload.files() + 2, files_before);
	const std::uint64_t written = workload.figures().bytes_written;
	for (int i = 0; i < 5; ++i) {
		workload.round();
	}
	EXPECT_GT(workload.figures().bytes_written, written) << "the new client writes";
	smb_filename *seen = test::make_fname(mem, unflushed_path.c_str());
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::stat_fn>(fresh.conn(), seen), 0) << strerror(errno);
	const off_t kept = seen->st.st_ex_size;
	printf("written, not flushed: 65536 bytes; the flush after the eviction: %s; "
	       "the new client finds %lld bytes\n",
	       flushed == 0 ? "success" : strerror(flush_error), static_cast<long long>(kept));
	EXPECT_TRUE(kept == static_cast<off_t>(pending.size()) || flushed != 0)
	    << "data lost, and its flush reported success";
	TALLOC_FREE(mem);

	// The old client goes with its last connection (its threads with it),
	// the new one with its own: then nothing of either is left.
	evicted.close();
	EXPECT_TRUE(wait_until([&] { return resources().first == one.first; }, 20s))
	    << "threads: " << resources().first << " with one client " << one.first;
	fresh.close();
	EXPECT_TRUE(wait_until([&] { return resources() == none; }, 20s))
	    << "threads, descriptors: " << resources().first << ", " << resources().second
	    << " without a client " << none.first << ", " << none.second;

	printf("%" PRIu64 " clean errors through the evicted client, %zu files read back\n", errors,
	       workload.files());
	report("client evicted (then a new connect)", workload.figures());
}

} // namespace
} // namespace velto::faults
