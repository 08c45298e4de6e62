// The asynchronous requests on worker threads ("ceph:async io = threads")
// on the real cluster, where the rest of the file data tests cannot look:
// a flush after outstanding writes, requests freed in flight, and the last
// disconnect while requests are in flight.  Each test connects a share of
// its own and reads what is stored back through a second, independent
// libcephfs mount.  The tests keep several requests outstanding at once,
// or free them in flight, so they drive the event loop themselves where
// velto::run_request would wait for one request to its end.
#include <cephfs/libcephfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "cluster_fixture.h"

namespace {

using velto::vfs_call;

constexpr size_t MiB = 1 << 20;
constexpr size_t kPieces = 16;

std::vector<char> random_bytes(size_t n, unsigned seed)
{
	std::mt19937_64 gen(seed);
	std::vector<char> out(n);
	for (size_t i = 0; i + 8 <= n; i += 8) {
		const std::uint64_t v = gen();
		memcpy(&out[i], &v, 8);
	}
	return out;
}

// What the requests' callbacks saw, in the order they ran.
struct Reports {
	std::vector<tevent_req *> order;
	std::vector<ssize_t> results;
};

struct Sent {
	Reports *reports;
	ssize_t (*recv)(tevent_req *, vfs_aio_state *);
};

void on_reported(tevent_req *req)
{
	auto *sent = static_cast<Sent *>(tevent_req_callback_data_void(req));
	vfs_aio_state state{};
	sent->reports->order.push_back(req);
	sent->reports->results.push_back(sent->recv(req, &state));
}

// The module's own table: the receives need no connection, so they also
// serve requests whose connection has gone.
const vfs_fn_pointers &module()
{
	return *velto::find_backend("ceph");
}

ssize_t recv_read(tevent_req *req, vfs_aio_state *state)
{
	return module().pread_recv_fn(req, state);
}
ssize_t recv_write(tevent_req *req, vfs_aio_state *state)
{
	return module().pwrite_recv_fn(req, state);
}
ssize_t recv_flush(tevent_req *req, vfs_aio_state *state)
{
	return module().fsync_recv_fn(req, state);
}

class AsyncIoTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (velto::test::cluster() == nullptr) {
			GTEST_SKIP()
			    << "no cluster: VELTO_CLUSTER_DIR is not set (run through ctest)";
		}
		velto::test::load_test_config(velto::test::cluster_config(
		    "ceph:async io = threads\nceph:async io threads = 4\n"));
		std::string error;
		ASSERT_NE(connection_.open("share", &error), nullptr) << error;
		mem_ = talloc_new(nullptr);
		ev_ = tevent_context_init(mem_);
		ASSERT_NE(ev_, nullptr);
		ASSERT_NO_FATAL_FAILURE(velto::test::make_scratch_dir(conn(), &scratch_));
		peer_.emplace();
		ASSERT_NE(peer_->get(), nullptr);
	}
	void TearDown() override
	{
		connection_.close();
		TALLOC_FREE(mem_);
	}

	connection_struct *conn() const { return connection_.conn(); }

	// A new file of the test's directory, open for reading and writing.
	files_struct *create(const std::string &name)
	{
		const std::string p = scratch_ + "/" + name;
		files_struct *f =
		    velto::open_file(conn(), mem_, p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
		EXPECT_NE(f, nullptr) << p << ": " << strerror(errno);
		return f;
	}

	tevent_req *write_piece(files_struct *f, const std::vector<char> &data, size_t piece,
				Sent *sent)
	{
		tevent_req *req = vfs_call<&vfs_fn_pointers::pwrite_send_fn>(
		    conn(), mem_, ev_, f, static_cast<const void *>(&data[piece * MiB]), MiB,
		    static_cast<off_t>(piece * MiB));
		EXPECT_NE(req, nullptr);
		tevent_req_set_callback(req, on_reported, sent);
		return req;
	}

	void run_until(const Reports &r, size_t n)
	{
		while (r.order.size() < n) {
			ASSERT_EQ(tevent_loop_once(ev_), 0);
		}
	}

	// The file as the second mount reads it.
	std::vector<char> stored(const std::string &name)
	{
		const std::string p = scratch_ + "/" + name;
		ceph_mount_info *peer = peer_->get();
		const int fd = ceph_open(peer, p.c_str(), O_RDONLY, 0);
		EXPECT_GE(fd, 0) << p << ": " << strerror(-fd);
		std::vector<char> out;
		std::vector<char> buf(MiB);
		for (;;) {
			const int n =
			    ceph_read(peer, fd, buf.data(), static_cast<int64_t>(buf.size()),
				      static_cast<int64_t>(out.size()));
			EXPECT_GE(n, 0) << strerror(-n);
			if (n <= 0) {
				break;
			}
			out.insert(out.end(), buf.begin(), buf.begin() + n);
		}
		ceph_close(peer, fd);
		return out;
	}

	velto::test::Connection connection_;
	TALLOC_CTX *mem_ = nullptr;
	tevent_context *ev_ = nullptr;
	std::string scratch_;
	std::optional<velto::test::IndependentMount> peer_;
};

// A flush sent right after outstanding writes on the same file runs after
// them: it is reported after all of them, and what it covered is stored.
TEST_F(AsyncIoTest, FlushAfterOutstandingWritesIsOrderedAfterThem)
{
	const auto data = random_bytes(kPieces * MiB, 1);
	files_struct *f = create("flushed");
	ASSERT_NE(f, nullptr);
	Reports reports;
	Sent writes{&reports, recv_write}, flush{&reports, recv_flush};
	for (size_t piece = 0; piece < kPieces; piece++) {
		write_piece(f, data, piece, &writes);
	}
	tevent_req *flush_req = vfs_call<&vfs_fn_pointers::fsync_send_fn>(conn(), mem_, ev_, f);
	ASSERT_NE(flush_req, nullptr);
	tevent_req_set_callback(flush_req, on_reported, &flush);
	run_until(reports, kPieces + 1);

	EXPECT_EQ(reports.order.back(), flush_req);
	std::vector<ssize_t> expected(kPieces, MiB);
	expected.push_back(0);
	EXPECT_EQ(reports.results, expected);
	EXPECT_EQ(stored("flushed"), data);
	EXPECT_EQ(velto::close_file(f), 0);
}

// Reads freed right after their send neither crash nor write into their
// buffers after the free; the others are carried out and reported.
TEST_F(AsyncIoTest, ReadsFreedInFlightAreDroppedAndTheOthersDone)
{
	const auto data = random_bytes(kPieces * MiB, 2);
	files_struct *f = create("read");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), f,
							static_cast<const void *>(data.data()),
							data.size(), off_t{0}),
		  static_cast<ssize_t>(data.size()));

	std::vector<std::vector<char>> bufs(kPieces, std::vector<char>(MiB, 'x'));
	Reports reports;
	Sent reads{&reports, recv_read};
	std::vector<tevent_req *> kept;
	for (size_t piece = 0; piece < kPieces; piece++) {
		tevent_req *req = vfs_call<&vfs_fn_pointers::pread_send_fn>(
		    conn(), mem_, ev_, f, static_cast<void *>(bufs[piece].data()), MiB,
		    static_cast<off_t>(piece * MiB));
		ASSERT_NE(req, nullptr);
		tevent_req_set_callback(req, on_reported, &reads);
		if (piece % 2 == 1) {
			talloc_free(req);
			memset(bufs[piece].data(), 'z', MiB);
		} else {
			kept.push_back(req);
		}
	}
	run_until(reports, kept.size());
	// Whatever was freed with its result on the way is dropped by the
	// loop; a last request behind them all flushes those out.
	Reports last;
	Sent flush{&last, recv_flush};
	tevent_req *flush_req = vfs_call<&vfs_fn_pointers::fsync_send_fn>(conn(), mem_, ev_, f);
	ASSERT_NE(flush_req, nullptr);
	tevent_req_set_callback(flush_req, on_reported, &flush);
	run_until(last, 1);

	EXPECT_EQ(reports.results, std::vector<ssize_t>(kept.size(), MiB));
	for (size_t piece = 0; piece < kPieces; piece++) {
		SCOPED_TRACE(piece);
		if (piece % 2 == 1) {
			EXPECT_EQ(bufs[piece], std::vector<char>(MiB, 'z'));
		} else {
			EXPECT_EQ(bufs[piece], std::vector<char>(data.begin() + piece * MiB,
								 data.begin() + (piece + 1) * MiB));
		}
	}
	EXPECT_EQ(velto::close_file(f), 0);
}

// The last disconnect while writes are outstanding makes them all before
// the mount goes; they are reported afterwards, and everything is stored.
TEST_F(AsyncIoTest, LastDisconnectWithWritesInFlightLosesNothing)
{
	const auto data = random_bytes(kPieces * MiB, 3);
	files_struct *f = create("written");
	ASSERT_NE(f, nullptr);
	Reports reports;
	Sent writes{&reports, recv_write};
	for (size_t piece = 0; piece < kPieces; piece++) {
		write_piece(f, data, piece, &writes);
	}
	connection_.close();
	run_until(reports, kPieces);
	EXPECT_EQ(reports.results, std::vector<ssize_t>(kPieces, MiB));
	EXPECT_EQ(stored("written"), data);
}

} // namespace
