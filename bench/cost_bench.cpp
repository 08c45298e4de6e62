// The module's own cost.
//
// Each slot is called through the module's table against the recording
// libcephfs double with recording off (a libcephfs that does next to
// nothing and allocates nothing), next to a direct call of the libcephfs
// functions the slot makes:
//   <op>/module       the slot, logging at level 0
//   <op>/direct       the same libcephfs calls on the double, made directly
//   <op>/alternating  the two in alternating rounds, for the difference
// The difference is what the module adds to the libcephfs calls.  The
// module and direct benchmarks also count heap allocations per operation
// ("allocs").
//
// Besides these: the ACL read and write at 3 to 1,000 entries (the growth
// of the attribute conversion), and trace-heavy slots at log level 0 and
// at level 10 with every message written to /dev/null ("messages" per
// operation), which is what "log level = 10" costs on top of the call.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acl_value.h"
#include "alloc_count.h"
#include "alternating.h"
#include "cephfs_double.h"
#include "machine_load.h"
#include "share_fixture.h"

namespace {

constexpr unsigned statx_mask = CEPH_STATX_BASIC_STATS | CEPH_STATX_BTIME;
constexpr std::size_t small_io = 4096;
constexpr std::size_t acl_buffer = 164;
constexpr std::size_t table_acl_entries = 5;
constexpr int fd = 7;
constexpr const char *file_path = "/dir/file";
constexpr const char *link_path = "/dir/link";
constexpr const char *acl_name = "system.posix_acl_access";
constexpr const char *xattr_name = "user.bench";
constexpr const char xattr_value[] = "0123456789abcdef";
constexpr const char dfs_prefix[] = "msdfs:";

/* The value the double's attribute reads answer with. */
std::string acl_served;

/* A connected share of the module on the double, and the records the
 * slots are called with. */
struct Module {
	velto::test::Connection connection;
	TALLOC_CTX *mem = nullptr;
	/* Results are made on a pool, as on a host's per-request frame. */
	TALLOC_CTX *pool = nullptr;
	connection_struct *conn = nullptr;
	vfs_handle_struct *h = nullptr;
	const vfs_fn_pointers *fns = nullptr;
	smb_filename *file = nullptr;
	smb_filename *link = nullptr;
	files_struct *fsp = nullptr;
	files_struct *spare = nullptr;
	ceph_mount_info *mnt = nullptr;

	bool open(std::string *error)
	{
		NTSTATUS status = velto_init_module(nullptr);
		if (!NT_STATUS_IS_OK(status)) {
			*error = std::string("registering the module: ") + nt_errstr(status);
			return false;
		}
		if (!velto::load_config_text(velto::test::share_config("", ""), "benchmark",
					     error)) {
			return false;
		}
		cephfs_double::reset();
		if (connection.open("share", error) == nullptr) {
			return false;
		}
		cephfs_double::set_recording(false);
		serve_attributes();
		conn = connection.conn();
		h = connection.handle();
		fns = h->fns;
		mnt = static_cast<ceph_mount_info *>(h->data);
		mem = talloc_new(nullptr);
		pool = talloc_pool(mem, 256 * 1024);
		file = velto::test::make_fname(mem, file_path);
		link = velto::test::make_fname(mem, link_path);
		fsp = velto::test::make_open_fsp(conn, mem, file_path, fd);
		/* A host's record of an open file carries its stat. */
		fsp->fsp_name->st.st_ex_mode = S_IFREG | 0644;
		spare = velto::test::make_open_fsp(conn, mem, file_path, -1);
		return true;
	}

	void close()
	{
		TALLOC_FREE(mem);
		connection.close();
	}

	/* Attribute reads answer acl_served with the size rule of libcephfs;
	 * link reads answer a DFS link's prefix. */
	static void serve_attributes()
	{
		auto get = [](const void *, std::size_t size) -> int {
			if (size == 0) {
				return static_cast<int>(acl_served.size());
			}
			if (size < acl_served.size()) {
				return -ERANGE;
			}
			return static_cast<int>(acl_served.size());
		};
		cephfs_double::Overrides &o = cephfs_double::overrides();
		o.ceph_getxattr = [get](ceph_mount_info *, const char *, const char *, void *value,
					std::size_t size) {
			int r = get(value, size);
			if (r > 0 && size > 0) {
				memcpy(value, acl_served.data(), acl_served.size());
			}
			return r;
		};
		o.ceph_readlink = [](ceph_mount_info *, const char *, char *buf, int64_t size) {
			auto n =
			    std::min<int64_t>(size, static_cast<int64_t>(sizeof(dfs_prefix) - 1));
			memcpy(buf, dfs_prefix, static_cast<std::size_t>(n));
			return static_cast<int>(n);
		};
	}
};

Module &module()
{
	static Module m;
	return m;
}

/* Times op, which answers whether it succeeded; checks one call first
 * and skips the benchmark with errno's text when it fails. */
template <typename Op>
void measure(benchmark::State &state, Op op)
{
	errno = 0;
	if (!op()) {
		state.SkipWithError(
		    (std::string("the operation failed: ") + strerror(errno)).c_str());
		return;
	}
	velto::bench::MachineLoad load;
	const std::uint64_t before = velto::bench::allocations();
	for (auto _ : state) {
		benchmark::DoNotOptimize(op());
	}
	const std::uint64_t after = velto::bench::allocations();
	load.report(state);
	state.counters["allocs"] =
	    static_cast<double>(after - before) / static_cast<double>(state.iterations());
}

/* An operation, answering whether it succeeded. */
using Op = std::function<bool()>;

/* A slot and the libcephfs calls it makes.  missing: the first slot the
 * module operation needs that the table leaves empty, or nullptr; setup:
 * what the double must answer, made before either side runs. */
struct Pair {
	std::string name;
	const char *missing;
	Op module;
	Op direct;
	std::function<void()> setup = [] {};
};

/* Times n calls of op; false when one fails. */
bool timed(const Op &op, int n, double *seconds)
{
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < n; i++) {
		if (!op()) {
			return false;
		}
	}
	*seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	return true;
}

/* The module and the direct calls in alternating rounds of the same
 * number of operations, the side that goes first changing every round.
 * Counters: above_ns, the median over the rounds of the module's extra
 * time per operation; module_ns and direct_ns, the mean time per
 * operation of each side. */
void alternate(benchmark::State &state, const Pair &pair)
{
	constexpr int per_round = 1000;
	const auto rounds = velto::bench::alternate_rounds(
	    state, per_round, "direct_ns", [&](bool module_first, velto::bench::Round *t) {
		    bool ok = module_first ? timed(pair.module, per_round, &t->module) &&
						 timed(pair.direct, per_round, &t->other)
					   : timed(pair.direct, per_round, &t->other) &&
						 timed(pair.module, per_round, &t->module);
		    if (!ok) {
			    state.SkipWithError(
				(std::string("the operation failed: ") + strerror(errno)).c_str());
		    }
		    return ok;
	    });
	if (!rounds.empty()) {
		state.counters["above_ns"] =
		    velto::bench::median_over(rounds,
					      [](const velto::bench::Round &r) {
						      return (r.module - r.other) / per_round;
					      }) *
		    1e9;
	}
}

/* The first of the slots given that the table leaves empty. */
const char *first_missing(std::initializer_list<std::pair<bool, const char *>> slots)
{
	for (const auto &[present, name] : slots) {
		if (!present) {
			return name;
		}
	}
	return nullptr;
}
#define PRESENT(field)                                                                             \
	std::pair                                                                                  \
	{                                                                                          \
		m.fns->field != nullptr, #field                                                    \
	}

/* Skips the benchmark when a slot it needs is empty. */
bool skipped(benchmark::State &state, const char *missing)
{
	if (missing == nullptr) {
		return false;
	}
	state.SkipWithError((std::string(missing) + " is not filled").c_str());
	return true;
}

std::vector<Pair> pairs()
{
	Module &m = module();
	static const std::vector<char> wbuf(small_io, 'w');
	return {
	    {"stat", first_missing({PRESENT(stat_fn)}),
	     [&m] { return m.fns->stat_fn(m.h, m.file) == 0; },
	     [&m] {
		     struct ceph_statx stx;
		     return ceph_statx(m.mnt, file_path, &stx, statx_mask, 0) == 0;
	     }},
	    {"lstat", first_missing({PRESENT(lstat_fn)}),
	     [&m] { return m.fns->lstat_fn(m.h, m.file) == 0; },
	     [&m] {
		     struct ceph_statx stx;
		     return ceph_statx(m.mnt, file_path, &stx, statx_mask, AT_SYMLINK_NOFOLLOW) ==
			    0;
	     }},
	    {"fstat", first_missing({PRESENT(fstat_fn)}),
	     [&m] {
		     SMB_STRUCT_STAT sbuf;
		     return m.fns->fstat_fn(m.h, m.fsp, &sbuf) == 0;
	     },
	     [&m] {
		     struct ceph_statx stx;
		     return ceph_fstatx(m.mnt, fd, &stx, statx_mask, 0) == 0;
	     }},
	    {"open_close", first_missing({PRESENT(openat_fn), PRESENT(close_fn)}),
	     [&m] {
		     int d = m.fns->openat_fn(m.h, m.conn->cwd_fsp, m.file, m.spare, O_RDONLY, 0);
		     m.spare->fd = d;
		     return d >= 0 && m.fns->close_fn(m.h, m.spare) == 0;
	     },
	     [&m] {
		     int d = ceph_open(m.mnt, file_path, O_RDONLY, 0);
		     return d >= 0 && ceph_close(m.mnt, d) == 0;
	     }},
	    {"pread_4k", first_missing({PRESENT(pread_fn)}),
	     [&m] {
		     char buf[small_io];
		     return m.fns->pread_fn(m.h, m.fsp, buf, sizeof(buf), 0) ==
			    static_cast<ssize_t>(sizeof(buf));
	     },
	     [&m] {
		     char buf[small_io];
		     return ceph_read(m.mnt, fd, buf, sizeof(buf), 0) ==
			    static_cast<int>(sizeof(buf));
	     }},
	    {"pwrite_4k", first_missing({PRESENT(pwrite_fn)}),
	     [&m] {
		     return m.fns->pwrite_fn(m.h, m.fsp, wbuf.data(), wbuf.size(), 0) ==
			    static_cast<ssize_t>(wbuf.size());
	     },
	     [&m] {
		     return ceph_write(m.mnt, fd, wbuf.data(), small_io, 0) ==
			    static_cast<int>(small_io);
	     }},
	    /* One entry read; the double's directory is empty, so the entry
	     * is the end-of-directory answer. */
	    {"readdir_entry", first_missing({PRESENT(readdir_fn)}),
	     [&m] {
		     DIR *dirp = reinterpret_cast<DIR *>(cephfs_double::fake_dir());
		     return m.fns->readdir_fn(m.h, m.fsp, dirp, nullptr) == nullptr;
	     },
	     [&m] { return ceph_readdir(m.mnt, cephfs_double::fake_dir()) == nullptr; }},
	    {"setxattr", first_missing({PRESENT(setxattr_fn)}),
	     [&m] {
		     return m.fns->setxattr_fn(m.h, m.file, xattr_name, xattr_value,
					       sizeof(xattr_value) - 1, 0) == 0;
	     },
	     [&m] {
		     return ceph_setxattr(m.mnt, file_path, xattr_name, xattr_value,
					  sizeof(xattr_value) - 1, 0) == 0;
	     }},
	    {"dfs_check", first_missing({PRESENT(read_dfs_pathat_fn)}),
	     [&m] {
		     return NT_STATUS_IS_OK(m.fns->read_dfs_pathat_fn(m.h, m.mem, m.conn->cwd_fsp,
								      m.link, nullptr, nullptr));
	     },
	     [&m] {
		     struct ceph_statx stx;
		     char buf[sizeof(dfs_prefix)];
		     return ceph_statx(m.mnt, link_path, &stx, statx_mask, AT_SYMLINK_NOFOLLOW) ==
				0 &&
			    ceph_readlink(m.mnt, link_path, buf, sizeof(buf) - 1) ==
				static_cast<int>(sizeof(buf) - 1);
	     }},
	    /* The ACL read of the table: table_acl_entries entries, the result
	     * made on the pool. */
	    {"acl_read", first_missing({PRESENT(sys_acl_get_file_fn)}),
	     [&m] {
		     SMB_ACL_T acl =
			 m.fns->sys_acl_get_file_fn(m.h, m.file, SMB_ACL_TYPE_ACCESS, m.pool);
		     talloc_free(acl);
		     return acl != nullptr;
	     },
	     [&m] {
		     char buf[acl_buffer];
		     return ceph_getxattr(m.mnt, file_path, acl_name, buf, sizeof(buf)) > 0;
	     },
	     [] { acl_served = velto::bench::acl_value(table_acl_entries); }},
	};
}

/* Registers "<name>/module", "<name>/direct" and "<name>/alternating". */
void register_pair(const Pair &pair)
{
	auto skip_missing = [missing = pair.missing, setup = pair.setup](benchmark::State &state) {
		if (skipped(state, missing)) {
			return true;
		}
		setup();
		return false;
	};
	benchmark::RegisterBenchmark((pair.name + "/module").c_str(),
				     [pair, skip_missing](benchmark::State &state) {
					     if (!skip_missing(state)) {
						     measure(state, pair.module);
					     }
				     });
	benchmark::RegisterBenchmark((pair.name + "/direct").c_str(),
				     [pair](benchmark::State &state) {
					     pair.setup();
					     measure(state, pair.direct);
				     });
	benchmark::RegisterBenchmark((pair.name + "/alternating").c_str(),
				     [pair, skip_missing](benchmark::State &state) {
					     if (!skip_missing(state)) {
						     alternate(state, pair);
					     }
				     });
}

/* ------------------------------------------------------------------ */
/* ACLs of growing size                                                */
/* ------------------------------------------------------------------ */

const std::vector<std::int64_t> acl_sizes = {3, 5, 10, 20, 21, 100, 1000};

/* Reads the access ACL of state.range(0) entries; the result is made on
 * the pool.  "allocs_plain_ctx" counts one read onto a plain talloc
 * context instead: the result's own allocations. */
void acl_read_module(benchmark::State &state)
{
	Module &m = module();
	if (skipped(state, first_missing({PRESENT(sys_acl_get_file_fn)}))) {
		return;
	}
	acl_served = velto::bench::acl_value(static_cast<std::size_t>(state.range(0)));
	const auto want = static_cast<int32_t>(state.range(0));
	auto read = [&m, want](TALLOC_CTX *ctx) {
		SMB_ACL_T acl = m.fns->sys_acl_get_file_fn(m.h, m.file, SMB_ACL_TYPE_ACCESS, ctx);
		bool ok = acl != nullptr && acl->count == want;
		talloc_free(acl);
		return ok;
	};
	measure(state, [&read, &m] { return read(m.pool); });
	TALLOC_CTX *plain = talloc_new(nullptr);
	const std::uint64_t before = velto::bench::allocations();
	read(plain);
	state.counters["allocs_plain_ctx"] =
	    static_cast<double>(velto::bench::allocations() - before);
	talloc_free(plain);
}

/* The value read directly into a buffer of its size. */
void acl_read_direct(benchmark::State &state)
{
	Module &m = module();
	acl_served = velto::bench::acl_value(static_cast<std::size_t>(state.range(0)));
	std::vector<char> buf(std::max(acl_served.size(), acl_buffer));
	measure(state, [&m, &buf] {
		return ceph_getxattr(m.mnt, file_path, acl_name, buf.data(), buf.size()) ==
		       static_cast<int>(acl_served.size());
	});
}

/* Writes an ACL of state.range(0) entries by descriptor. */
void acl_write_module(benchmark::State &state)
{
	Module &m = module();
	if (skipped(state,
		    first_missing({PRESENT(sys_acl_get_file_fn), PRESENT(sys_acl_set_fd_fn)}))) {
		return;
	}
	acl_served = velto::bench::acl_value(static_cast<std::size_t>(state.range(0)));
	SMB_ACL_T acl = m.fns->sys_acl_get_file_fn(m.h, m.file, SMB_ACL_TYPE_ACCESS, m.mem);
	if (acl == nullptr) {
		state.SkipWithError((std::string("reading the ACL: ") + strerror(errno)).c_str());
		return;
	}
	measure(state, [&m, acl] {
		return m.fns->sys_acl_set_fd_fn(m.h, m.fsp, SMB_ACL_TYPE_ACCESS, acl) == 0;
	});
	talloc_free(acl);
}

void acl_write_direct(benchmark::State &state)
{
	Module &m = module();
	const std::string value = velto::bench::acl_value(static_cast<std::size_t>(state.range(0)));
	measure(state, [&m, &value] {
		return ceph_fsetxattr(m.mnt, fd, acl_name, value.data(), value.size(), 0) == 0;
	});
}

/* ------------------------------------------------------------------ */
/* Logging                                                             */
/* ------------------------------------------------------------------ */

/* op at the level text given (e.g. "10"), every message going to
 * /dev/null; "messages" counts the messages per operation. */
template <typename Op>
void logged(benchmark::State &state, const char *levels, Op op)
{
	std::string error;
	if (!velto::set_log_file("/dev/null", &error)) {
		state.SkipWithError(error.c_str());
		return;
	}
	{
		velto::ScopedDebugLevels scoped(levels);
		const std::uint64_t before = velto::debug_counters().headers;
		measure(state, op);
		state.counters["messages"] =
		    static_cast<double>(velto::debug_counters().headers - before) /
		    static_cast<double>(state.iterations() + 1);
	}
	velto::set_log_file(nullptr, nullptr);
}

void register_logging()
{
	for (const char *level : {"0", "10"}) {
		const std::string suffix = std::string("/level") + level;
		benchmark::RegisterBenchmark(
		    ("log_stat" + suffix).c_str(), [level](benchmark::State &state) {
			    Module &m = module();
			    if (!skipped(state, first_missing({PRESENT(stat_fn)}))) {
				    logged(state, level,
					   [&m] { return m.fns->stat_fn(m.h, m.file) == 0; });
			    }
		    });
		benchmark::RegisterBenchmark(
		    ("log_pread_4k" + suffix).c_str(), [level](benchmark::State &state) {
			    Module &m = module();
			    if (!skipped(state, first_missing({PRESENT(pread_fn)}))) {
				    logged(state, level, [&m] {
					    char buf[small_io];
					    return m.fns->pread_fn(m.h, m.fsp, buf, sizeof(buf),
								   0) ==
						   static_cast<ssize_t>(sizeof(buf));
				    });
			    }
		    });
	}
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	velto::reset_debug_levels();
	std::string error;
	if (!module().open(&error)) {
		fprintf(stderr, "cost_bench: %s\n", error.c_str());
		return 2;
	}
	for (const Pair &p : pairs()) {
		register_pair(p);
	}
	for (std::int64_t n : acl_sizes) {
		benchmark::RegisterBenchmark("acl_read/module", acl_read_module)->Arg(n);
		benchmark::RegisterBenchmark("acl_read/direct", acl_read_direct)->Arg(n);
	}
	for (std::int64_t n : acl_sizes) {
		benchmark::RegisterBenchmark("acl_write/module", acl_write_module)->Arg(n);
		benchmark::RegisterBenchmark("acl_write/direct", acl_write_direct)->Arg(n);
	}
	register_logging();
	benchmark::AddCustomContext("table_acl_entries", std::to_string(table_acl_entries));
	benchmark::RunSpecifiedBenchmarks();
	module().close();
	benchmark::Shutdown();
	return 0;
}
