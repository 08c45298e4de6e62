// File data on the real cluster, through the shipped module loaded by the
// host layer: opening (also as a path reference) and closing, positional
// reads and writes, the asynchronous requests on a real event loop, flush,
// seek, and setting the size with and without strict allocation.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "cluster_fixture.h"

namespace {

// The size calls that reached libcephfs, observed on their way: the test
// binary exports these two entry points, so the module's references bind to
// them; each notes its call and passes it on unchanged to the real library,
// which the module has loaded.
struct SizeCall {
	std::string name;
	std::int64_t offset;
	std::int64_t length;
	bool operator==(const SizeCall &) const = default;
};
std::vector<SizeCall> size_calls;

template <typename Fn>
Fn real_entry(const char *name)
{
	void *lib = dlopen("libcephfs.so.2", RTLD_NOW | RTLD_NOLOAD);
	if (lib == nullptr) {
		abort();
	}
	return reinterpret_cast<Fn>(dlsym(lib, name));
}

} // namespace

extern "C" int ceph_fallocate(struct ceph_mount_info *cmount, int fd, int mode, int64_t offset,
			      int64_t length)
{
	static const auto real = real_entry<decltype(&ceph_fallocate)>("ceph_fallocate");
	size_calls.push_back({"ceph_fallocate", offset, length});
	return real(cmount, fd, mode, offset, length);
}

extern "C" int ceph_ftruncate(struct ceph_mount_info *cmount, int fd, int64_t size)
{
	static const auto real = real_entry<decltype(&ceph_ftruncate)>("ceph_ftruncate");
	size_calls.push_back({"ceph_ftruncate", 0, size});
	return real(cmount, fd, size);
}

namespace {

using velto::vfs_call;

constexpr size_t MiB = 1 << 20;
constexpr size_t kPieces = 64;

std::uint64_t checksum(const std::vector<unsigned char> &bytes)
{
	std::uint64_t h = 0xcbf29ce484222325ULL; // FNV-1a
	for (unsigned char b : bytes) {
		h = (h ^ b) * 0x100000001b3ULL;
	}
	return h;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
	std::mt19937_64 gen(seed);
	std::vector<unsigned char> out(n);
	for (size_t i = 0; i < n; i += 8) {
		std::uint64_t v = gen();
		memcpy(&out[i], &v, std::min<size_t>(8, n - i));
	}
	return out;
}

std::vector<size_t> shuffled_pieces(unsigned seed)
{
	std::vector<size_t> order(kPieces);
	std::iota(order.begin(), order.end(), 0);
	std::shuffle(order.begin(), order.end(), std::mt19937(seed));
	return order;
}

// Requests in flight together on this thread's event loop, and what their
// receives gave.
struct Pending {
	using Recv = ssize_t (*)(connection_struct *, tevent_req *, vfs_aio_state *);
	Pending(connection_struct *c, Recv r) : conn(c), recv(r) {}

	connection_struct *conn;
	Recv recv;
	size_t reported = 0;
	std::vector<ssize_t> results;
	std::vector<int> errors;
};

void on_reported(tevent_req *req)
{
	auto *p = static_cast<Pending *>(tevent_req_callback_data_void(req));
	vfs_aio_state state{.error = -1, .duration = 1};
	p->results.push_back(p->recv(p->conn, req, &state));
	p->errors.push_back(state.error);
	p->reported++;
	talloc_free(req);
}

ssize_t recv_read(connection_struct *conn, tevent_req *req, vfs_aio_state *state)
{
	return vfs_call<&vfs_fn_pointers::pread_recv_fn>(conn, req, state);
}

ssize_t recv_write(connection_struct *conn, tevent_req *req, vfs_aio_state *state)
{
	return vfs_call<&vfs_fn_pointers::pwrite_recv_fn>(conn, req, state);
}

class FileDataTest : public velto::test::CephTest {
protected:
	// A new file of the test's directory, open for reading and writing.
	files_struct *create(const std::string &name)
	{
		return open_file(path(name), O_RDWR | O_CREAT | O_EXCL, 0644);
	}
	off_t size_of(files_struct *f)
	{
		SMB_STRUCT_STAT st{};
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::fstat_fn>(conn(), f, &st), 0)
		    << strerror(errno);
		return st.st_ex_size;
	}

	// Sends one request per piece in the given order, all outstanding at
	// once on this thread's loop (run_request waits for one only); none may
	// be reported before its send has returned, and all are reported by the
	// loop.
	template <typename Send>
	void each_piece_async(const std::vector<size_t> &order, Pending &p, Send send)
	{
		tevent_context *ev = velto::thread_event_loop();
		ASSERT_NE(ev, nullptr);
		for (size_t piece : order) {
			tevent_req *req = send(ev, piece);
			ASSERT_NE(req, nullptr);
			tevent_req_set_callback(req, on_reported, &p);
		}
		EXPECT_EQ(p.reported, 0u) << "a request was reported inside its send";
		while (p.reported < order.size()) {
			ASSERT_EQ(tevent_loop_once(ev), 0);
		}
		EXPECT_EQ(p.results, std::vector<ssize_t>(order.size(), MiB));
		EXPECT_EQ(p.errors, std::vector<int>(order.size(), 0));
	}

	void write_pieces_async(files_struct *f, const std::vector<unsigned char> &data,
				unsigned seed)
	{
		Pending p{conn(), recv_write};
		each_piece_async(shuffled_pieces(seed), p, [&](tevent_context *ev, size_t piece) {
			return vfs_call<&vfs_fn_pointers::pwrite_send_fn>(
			    conn(), mem_, ev, f, static_cast<const void *>(&data[piece * MiB]), MiB,
			    static_cast<off_t>(piece * MiB));
		});
	}

	std::vector<unsigned char> read_pieces_async(files_struct *f, unsigned seed)
	{
		std::vector<unsigned char> buf(kPieces * MiB);
		Pending p{conn(), recv_read};
		each_piece_async(shuffled_pieces(seed), p, [&](tevent_context *ev, size_t piece) {
			return vfs_call<&vfs_fn_pointers::pread_send_fn>(
			    conn(), mem_, ev, f, static_cast<void *>(&buf[piece * MiB]), MiB,
			    static_cast<off_t>(piece * MiB));
		});
		return buf;
	}

	void write_pieces(files_struct *f, const std::vector<unsigned char> &data, unsigned seed)
	{
		for (size_t piece : shuffled_pieces(seed)) {
			ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(
				      conn(), f, static_cast<const void *>(&data[piece * MiB]), MiB,
				      static_cast<off_t>(piece * MiB)),
				  static_cast<ssize_t>(MiB))
			    << strerror(errno);
		}
	}

	std::vector<unsigned char> read_pieces(files_struct *f, unsigned seed)
	{
		std::vector<unsigned char> buf(kPieces * MiB);
		for (size_t piece : shuffled_pieces(seed)) {
			EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(
				      conn(), f, static_cast<void *>(&buf[piece * MiB]), MiB,
				      static_cast<off_t>(piece * MiB)),
				  static_cast<ssize_t>(MiB))
			    << strerror(errno);
		}
		return buf;
	}
};

// 64 MiB in 1 MiB pieces at shuffled offsets, written one way and read
// back both ways, then overwritten the other way and read back again.
TEST_F(FileDataTest, ShuffledPiecesReadBackThroughPreadAndAsyncRequests)
{
	files_struct *f = create("big");
	ASSERT_NE(f, nullptr);

	const auto first = random_bytes(kPieces * MiB, 1);
	write_pieces(f, first, 11);
	EXPECT_EQ(size_of(f), static_cast<off_t>(kPieces * MiB));
	EXPECT_EQ(checksum(read_pieces(f, 12)), checksum(first));
	EXPECT_EQ(checksum(read_pieces_async(f, 13)), checksum(first));

	const auto second = random_bytes(kPieces * MiB, 2);
	ASSERT_NE(checksum(second), checksum(first));
	write_pieces_async(f, second, 14);
	EXPECT_EQ(checksum(read_pieces(f, 15)), checksum(second));
	EXPECT_EQ(checksum(read_pieces_async(f, 16)), checksum(second));

	// Reads at and beyond the end are done with what is there.
	char tail[16];
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(conn(), f, static_cast<void *>(tail),
						       sizeof(tail),
						       static_cast<off_t>(kPieces * MiB - 4)),
		  4);
	EXPECT_EQ(errno, 0);
	vfs_aio_state state{};
	EXPECT_EQ(velto::run_pread(f, tail, sizeof(tail), static_cast<off_t>(2 * kPieces * MiB),
				   nullptr, &state),
		  0);
	EXPECT_EQ(state.error, 0);

	close_file(f);
	vfs_call<&vfs_fn_pointers::unlinkat_fn>(conn(), cwd(), fname("big"), 0);
}

// A path reference names the file: stat works on its descriptor, reading
// does not.
TEST_F(FileDataTest, PathReferenceServesFstatButRefusesPread)
{
	files_struct *w = create("named");
	ASSERT_NE(w, nullptr);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), w,
							static_cast<const void *>("12345"),
							size_t{5}, off_t{0}),
		  5);
	close_file(w);

	files_struct *ref = open_path_ref(path("named"));
	ASSERT_NE(ref, nullptr);
	EXPECT_FALSE(ref->fsp_flags.have_proc_fds);
	SMB_STRUCT_STAT st{};
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::fstat_fn>(conn(), ref, &st), 0) << strerror(errno);
	EXPECT_TRUE(S_ISREG(st.st_ex_mode));
	EXPECT_EQ(st.st_ex_size, 5);

	char buf[5];
	errno = 0;
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(conn(), ref, static_cast<void *>(buf),
						       sizeof(buf), off_t{0}),
		  -1);
	EXPECT_EQ(errno, EBADF);
	close_file(ref);

	// The same name opened for reading reads.
	files_struct *r = open_file(path("named"), O_RDONLY);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(conn(), r, static_cast<void *>(buf),
						       sizeof(buf), off_t{0}),
		  5);
	EXPECT_EQ(std::string(buf, 5), "12345");
	close_file(r);
}

TEST_F(FileDataTest, OpenOfAMissingNameAndOfAStreamFail)
{
	errno = 0;
	EXPECT_EQ(velto::open_file(conn(), mem_, fname("absent"), O_RDONLY, 0), nullptr);
	EXPECT_EQ(errno, ENOENT);

	errno = 0;
	EXPECT_EQ(velto::open_file(conn(), mem_, fname("absent", ":stream:$DATA"), O_RDWR | O_CREAT,
				   0644),
		  nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(velto::open_file(conn(), mem_, fname("absent"), O_RDONLY, 0), nullptr)
	    << "the stream open created nothing";
	EXPECT_EQ(errno, ENOENT);
}

// libcephfs aborts the process on a write of no bytes; through the module
// an empty write, plain or asynchronous, succeeds and changes nothing.
TEST_F(FileDataTest, EmptyWritesSucceedAndChangeNothing)
{
	files_struct *f = create("empty-writes");
	ASSERT_NE(f, nullptr);
	const char byte = 'x';
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), f, static_cast<const void *>(&byte),
							size_t{1}, off_t{0}),
		  1);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), f, static_cast<const void *>(&byte),
							size_t{0}, off_t{100}),
		  0);
	EXPECT_EQ(errno, 0);

	vfs_aio_state state{};
	EXPECT_EQ(velto::run_pwrite(f, &byte, 0, 200, nullptr, &state), 0);
	EXPECT_EQ(state.error, 0);

	EXPECT_EQ(vfs_call<&vfs_fn_pointers::lseek_fn>(conn(), f, off_t{0}, SEEK_END), 1);
	close_file(f);
}

TEST_F(FileDataTest, FsyncOfAWrittenFileSucceedsAndSeekEndGivesTheSize)
{
	files_struct *f = create("flushed");
	ASSERT_NE(f, nullptr);
	const auto data = random_bytes(12345, 3);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), f,
							static_cast<const void *>(data.data()),
							data.size(), off_t{0}),
		  12345);

	vfs_aio_state state{};
	EXPECT_EQ(velto::run_fsync(f, nullptr, &state), 0);
	EXPECT_EQ(state.error, 0);

	EXPECT_EQ(vfs_call<&vfs_fn_pointers::lseek_fn>(conn(), f, off_t{0}, SEEK_END), 12345);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::lseek_fn>(conn(), f, off_t{-100}, SEEK_END), 12245);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::lseek_fn>(conn(), f, off_t{-1}, SEEK_SET), -1);
	EXPECT_EQ(errno, EINVAL);
	const int fd = f->fd;
	close_file(f);

	// A closed descriptor is no longer served.
	files_struct *closed =
	    velto::test::make_open_fsp(conn(), mem_, path("flushed").c_str(), fd);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::lseek_fn>(conn(), closed, off_t{0}, SEEK_END), -1);
	EXPECT_EQ(errno, EBADF);
}

class StrictAllocationTest : public FileDataTest {
protected:
	void strict(bool on)
	{
		ASSERT_TRUE(
		    lp_do_parameter(conn()->params->service, "strict allocate", on ? "yes" : "no"));
		ASSERT_EQ(lp_strict_allocate(conn()->params->service), on);
	}
	void TearDown() override
	{
		if (conn() != nullptr) {
			strict(false);
		}
		FileDataTest::TearDown();
	}
	// ftruncate through the chain; the size calls it made.
	std::vector<SizeCall> set_size(files_struct *f, off_t len)
	{
		size_calls.clear();
		EXPECT_EQ(vfs_call<&vfs_fn_pointers::ftruncate_fn>(conn(), f, len), 0)
		    << strerror(errno);
		return size_calls;
	}
};

TEST_F(StrictAllocationTest, GrowthAllocatesShrinkTruncates)
{
	strict(true);
	files_struct *f = create("strict");
	ASSERT_NE(f, nullptr);
	const std::string head(4096, 'h');
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::pwrite_fn>(conn(), f,
							static_cast<const void *>(head.data()),
							head.size(), off_t{0}),
		  4096);

	EXPECT_EQ(set_size(f, MiB), (std::vector<SizeCall>{{"ceph_fallocate", 4096,
							    static_cast<int64_t>(MiB - 4096)}}));
	EXPECT_EQ(size_of(f), static_cast<off_t>(MiB));
	std::vector<char> all(MiB + 10);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::pread_fn>(conn(), f, static_cast<void *>(all.data()),
						       all.size(), off_t{0}),
		  static_cast<ssize_t>(MiB));
	EXPECT_EQ(std::string(all.data(), 4096), head);
	EXPECT_EQ(std::count(all.begin() + 4096, all.begin() + MiB, '\0'),
		  static_cast<long>(MiB - 4096))
	    << "the allocated range reads as zeros";

	EXPECT_EQ(set_size(f, MiB), std::vector<SizeCall>{}) << "no change, no call";

	EXPECT_EQ(set_size(f, 1000), (std::vector<SizeCall>{{"ceph_ftruncate", 0, 1000}}));
	EXPECT_EQ(size_of(f), 1000);
	close_file(f);
}

TEST_F(StrictAllocationTest, FifoIsLeftAlone)
{
	strict(true);
	smb_filename *n = fname("fifo");
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::mknodat_fn>(conn(), cwd(), n, mode_t{S_IFIFO | 0644},
							 dev_t{0}),
		  0)
	    << strerror(errno);
	files_struct *f = open_path_ref(path("fifo"));
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(set_size(f, 4096), std::vector<SizeCall>{});
	SMB_STRUCT_STAT st{};
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::fstat_fn>(conn(), f, &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_ex_mode));
	EXPECT_EQ(st.st_ex_size, 0);
	close_file(f);
}

TEST_F(StrictAllocationTest, WithoutItBothDirectionsTruncate)
{
	strict(false);
	files_struct *f = create("plain");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(set_size(f, MiB),
		  (std::vector<SizeCall>{{"ceph_ftruncate", 0, static_cast<int64_t>(MiB)}}));
	EXPECT_EQ(size_of(f), static_cast<off_t>(MiB));
	EXPECT_EQ(set_size(f, 10), (std::vector<SizeCall>{{"ceph_ftruncate", 0, 10}}));
	EXPECT_EQ(size_of(f), 10);
	close_file(f);
}

} // namespace
