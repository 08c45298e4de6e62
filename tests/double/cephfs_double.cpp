/*
 * Replaces libcephfs inside a test process: the macros at the end define its functions, and each
 * one passes its arguments to a shared template that logs the call and picks the answer. Tests
 * queue integer results or install overrides first, run the code under test, then read the log
 * back as values or text. The log, the result queues, the overrides and the recording switch are
 * global, so they carry over from one test to the next until reset() is called. One mutex guards
 * the log and queues, while the overrides are read without it and must be in place before other
 * threads call in.
 */
#include "cephfs_double.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <type_traits>

// Callers only ever see pointers to these; completing them here gives the
// fake handles real storage.
struct ceph_mount_info {};
struct ceph_dir_result {};
struct Inode {};
class Fh {};

namespace cephfs_double {
namespace {

// Left undefined, so that a type other than a plain function type fails to compile instead of
// yielding a wrong signature.
template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
	using Result = R;
	using Params = std::tuple<A...>;
};
template <class F>
using ResultOf = typename Signature<F>::Result;
template <class F, std::size_t I>
using ParamOf = std::tuple_element_t<I, typename Signature<F>::Params>;
// F is a function pointer such as &::ceph_read; the pointer is stripped because Signature matches
// the function type itself.
template <auto F>
using Result = ResultOf<std::remove_pointer_t<decltype(F)>>;

// The four fakes have no content; only their addresses matter, as handles to pass around and as
// what Printer recognises.
ceph_mount_info g_mount;
ceph_dir_result g_dir;
Inode g_inode;
Fh g_fh;
// Guards the records and the scripts; overrides and defaults run outside it,
// so that an override may block.
std::mutex g_lock;
bool g_recording = true;
std::vector<Call> g_calls;
Overrides g_overrides;
// One queue per function, consumed from the front. The element type is wide for every function
// alike; script() checks the range, so the later cast to the real result type loses nothing.
template <auto F>
std::deque<std::int64_t> g_script;

// Default behaviour: a value-initialised result and no side effects.
template <auto F>
struct Fallback {
	template <class... A>
	static Result<F> run(A...)
	{
		// Gives 0 for an integer, nullptr for a pointer, and is also valid when the result is
		// void.
		return Result<F>();
	}
};

int byte_count(std::int64_t size)
{
	// The size is 64 bits wide but the result is an int: -1 becomes 0, and 3000000000 becomes
	// INT_MAX, 2147483647.
	return static_cast<int>(std::clamp<std::int64_t>(size, 0, INT_MAX));
}

template <>
struct Fallback<&::ceph_create> {
	static int run(ceph_mount_info **cmount, const char *)
	{
		*cmount = &g_mount;
		return 0;
	}
};
template <>
struct Fallback<&::ceph_opendir> {
	static int run(ceph_mount_info *, const char *, ceph_dir_result **dirpp)
	{
		*dirpp = &g_dir;
		return 0;
	}
};
template <>
struct Fallback<&::ceph_ll_lookup_inode> {
	static int run(ceph_mount_info *, inodeno_t, Inode **inode)
	{
		*inode = &g_inode;
		return 0;
	}
};
template <>
struct Fallback<&::ceph_ll_open> {
	static int run(ceph_mount_info *, Inode *, int, Fh **fh, const UserPerm *)
	{
		*fh = &g_fh;
		return 0;
	}
};
template <>
struct Fallback<&::ceph_getcwd> {
	// Must not be null: callers such as lexical_absolute build a std::string straight from the
	// result.
	static const char *run(ceph_mount_info *) { return "/"; }
};
template <>
struct Fallback<&::ceph_read> {
	static int run(ceph_mount_info *, int, char *buf, std::int64_t size, std::int64_t)
	{
		// The full size is always delivered as zero bytes, so this file never ends. A caller that
		// reads until it gets 0 needs a script or an override to stop.
		const int count = byte_count(size);
		if (count > 0)
			std::memset(buf, 0, static_cast<std::size_t>(count));
		return count;
	}
};
template <>
struct Fallback<&::ceph_write> {
	static int run(ceph_mount_info *, int, const char *, std::int64_t size, std::int64_t)
	{
		return byte_count(size);
	}
};
template <>
struct Fallback<&::ceph_conf_get> {
	static int run(ceph_mount_info *, const char *, char *buf, std::size_t len)
	{
		// With a length of 0 there is no room even for the terminator, so the buffer is left
		// alone.
		if (len > 0)
			buf[0] = '\0';
		return 0;
	}
};

// Zeroes steer callers: f_bsize 0 makes apply_quota return at once, f_blocks 0 keeps full_answer
// at -EACCES, and stx_mode 0 is no symbolic link.
template <class Out>
int zero_fill(Out *out)
{
	if (out)
		*out = Out{};
	return 0;
}
template <>
struct Fallback<&::ceph_statfs> {
	static int run(ceph_mount_info *, const char *, struct statvfs *stbuf)
	{
		return zero_fill(stbuf);
	}
};
template <>
struct Fallback<&::ceph_statx> {
	static int run(ceph_mount_info *, const char *, struct ceph_statx *stx, unsigned, unsigned)
	{
		return zero_fill(stx);
	}
};
template <>
struct Fallback<&::ceph_fstatx> {
	static int run(ceph_mount_info *, int, struct ceph_statx *stx, unsigned, unsigned)
	{
		return zero_fill(stx);
	}
};

// Input buffers that are not NUL-terminated: the argument positions of the
// data pointer and of its length in bytes.
struct Buffer {
	std::size_t data;
	std::size_t size;
};
// A function without a specialisation here has its arguments logged as Arg takes them. One that
// accepts raw bytes needs an entry, with positions counted from 0.
template <auto F>
constexpr std::optional<Buffer> kInputBuffer = std::nullopt;
template <>
constexpr std::optional<Buffer> kInputBuffer<&::ceph_write> = Buffer{2, 3};
template <>
constexpr std::optional<Buffer> kInputBuffer<&::ceph_setxattr> = Buffer{3, 4};
template <>
constexpr std::optional<Buffer> kInputBuffer<&::ceph_fsetxattr> = Buffer{3, 4};

template <class Size>
std::optional<std::string> bytes(const void *data, Size size)
{
	// A null pointer is logged as nullopt, distinct from an empty buffer, which gives an empty
	// string. A negative size counts as 0.
	if (!data)
		return std::nullopt;
	return std::string(static_cast<const char *>(data),
			   static_cast<std::size_t>(std::max<Size>(size, 0)));
}

template <auto F, class... A>
void record(std::string_view name, A... a)
{
	// The caller holds g_lock. The name is kept as a view, which is fine for the string literals
	// that the entry points pass.
	Call &call = g_calls.emplace_back(Call{name, {Arg(a)...}});
	if constexpr (constexpr std::optional<Buffer> buffer = kInputBuffer<F>;
		      buffer.has_value()) {
		// The data slot is overwritten with a copy of exactly the given number of bytes, so
		// embedded NULs survive and the caller may reuse its buffer afterwards.
		const std::tuple<A...> args(a...);
		call.args[buffer->data] =
		    Arg(bytes(std::get<buffer->data>(args), std::get<buffer->size>(args)));
	}
}

// The body of every entry point: record, then answer with the next scripted
// result, the override or the default, as described in cephfs_double.h.
template <auto F, class R, class... A>
R answer(std::string_view name, const std::function<R(A...)> &override,
	 std::type_identity_t<A>... a)
{
	// Logging and taking the scripted result happen under one lock, so with several threads the
	// order of the log matches the order in which results were handed out.
	std::unique_lock lock(g_lock);
	if (g_recording)
		record<F>(name, a...);
	// Must run unlocked: an override may block or call another entry point, which would deadlock
	// on g_lock.
	const auto behave = [&]() -> R {
		return override ? override(a...) : Fallback<F>::run(a...);
	};
	if constexpr (std::is_integral_v<R>) {
		std::deque<std::int64_t> &queue = g_script<F>;
		if (!queue.empty()) {
			const R scripted = static_cast<R>(queue.front());
			queue.pop_front();
			lock.unlock();
			// A scripted success still runs the behaviour for its side effects, such as filling
			// out-parameters, and drops its result. With 5 scripted for a 10-byte ceph_read, the
			// default zeroes 10 bytes and the caller sees 5. A negative result stands for failure,
			// so nothing else runs.
			if (scripted >= 0)
				behave();
			return scripted;
		}
	}
	lock.unlock();
	return behave();
}

struct Scriptable {
	std::string_view name;
	std::deque<std::int64_t> *queue; // null when the result is not an integer
	std::int64_t min;
	std::int64_t max;
};

template <auto F>
Scriptable scriptable(std::string_view name)
{
	using R = Result<F>;
	// The limits let script() refuse values the real result type cannot hold.
	if constexpr (std::is_integral_v<R>) {
		return {name, &g_script<F>, std::numeric_limits<R>::min(),
			std::numeric_limits<R>::max()};
	} else {
		return {name, nullptr, 0, 0};
	}
}

#define CEPHFS_DOUBLE_SCRIPTABLE(name, arity) scriptable<&::name>(#name),
const Scriptable kFunctions[] = {CEPHFS_DOUBLE_FUNCTIONS(CEPHFS_DOUBLE_SCRIPTABLE)};
#undef CEPHFS_DOUBLE_SCRIPTABLE

void print_string(std::ostream &out, const std::string &s)
{
	out << '"';
	for (const char c : s) {
		// Plain char may be signed; without the cast a byte such as 0xff would be negative and
		// index kHex out of bounds.
		const auto byte = static_cast<unsigned char>(c);
		if (c == '"' || c == '\\') {
			out << '\\' << c;
		} else if (c == '\n') {
			out << "\\n";
		} else if (byte < 0x20 || byte >= 0x7f) {
			// High half first: byte 0x1f prints as \x1f.
			static constexpr char kHex[] = "0123456789abcdef";
			out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
		} else {
			out << c;
		}
	}
	out << '"';
}

// The suffixes keep types apart in the text: 5, 5U, 5L and 5UL are four different arguments.
struct Printer {
	std::ostream &out;
	void operator()(std::int32_t v) const { out << v; }
	void operator()(std::uint32_t v) const { out << v << 'U'; }
	void operator()(std::int64_t v) const { out << v << 'L'; }
	void operator()(std::uint64_t v) const { out << v << "UL"; }
	void operator()(const std::optional<std::string> &s) const
	{
		if (s) {
			print_string(out, *s);
		} else {
			out << "nullopt";
		}
	}
	void operator()(const void *p) const
	{
		// Known handles print by name, so expected text does not depend on addresses, which change
		// between runs.
		if (p == &g_mount) {
			out << "mount";
		} else if (p == &g_dir) {
			out << "dir";
		} else if (p == &g_inode) {
			out << "inode";
		} else if (p == &g_fh) {
			out << "fh";
		} else if (!p) {
			out << "nullptr";
		} else {
			out << p;
		}
	}
};

} // namespace

std::ostream &operator<<(std::ostream &out, const Arg &arg)
{
	std::visit(Printer{out}, arg.value);
	return out;
}

std::ostream &operator<<(std::ostream &out, const Call &call)
{
	out << call.name << '(';
	for (std::size_t i = 0; i < call.args.size(); ++i) {
		out << (i ? ", " : "") << call.args[i];
	}
	return out << ')';
}

std::string Arg::to_string() const
{
	std::ostringstream out;
	out << *this;
	return out.str();
}

std::string Call::to_string() const
{
	std::ostringstream out;
	out << *this;
	return out.str();
}

void reset()
{
	// No entry point may still be running here: replacing g_overrides destroys the function
	// objects, even one that is executing outside the lock.
	const std::lock_guard lock(g_lock);
	g_calls.clear();
	for (const Scriptable &function : kFunctions) {
		if (function.queue)
			function.queue->clear();
	}
	g_overrides = Overrides{};
	g_recording = true;
}

void set_recording(bool on)
{
	const std::lock_guard lock(g_lock);
	g_recording = on;
}

// Returns the live log without locking. Use it only while no thread is calling in, since a new
// record may move the elements; calls_named() and names() return copies instead.
const std::vector<Call> &calls()
{
	return g_calls;
}

std::vector<Call> calls_named(std::string_view name)
{
	const std::lock_guard lock(g_lock);
	std::vector<Call> named;
	std::copy_if(g_calls.begin(), g_calls.end(), std::back_inserter(named),
		     [name](const Call &call) { return call.name == name; });
	return named;
}

std::vector<std::string> names()
{
	const std::lock_guard lock(g_lock);
	std::vector<std::string> result;
	result.reserve(g_calls.size());
	for (const Call &call : g_calls)
		result.emplace_back(call.name);
	return result;
}

void script(std::string_view name, std::vector<std::int64_t> results)
{
	const auto function = std::find_if(std::begin(kFunctions), std::end(kFunctions),
					   [name](const Scriptable &f) { return f.name == name; });
	if (function == std::end(kFunctions)) {
		throw std::invalid_argument("cephfs_double: no function " + std::string(name));
	}
	if (!function->queue) {
		throw std::invalid_argument("cephfs_double: " + std::string(name) +
					    " has no integer result; use an override");
	}
	// Every value is checked before any is queued, so a throw leaves the queue as it was. For an
	// int result 3000000000 is refused.
	for (const std::int64_t result : results) {
		if (result < function->min || result > function->max) {
			throw std::out_of_range("cephfs_double: " + std::to_string(result) +
						" does not fit the result of " + std::string(name));
		}
	}
	const std::lock_guard lock(g_lock);
	// Appends, so results from several script() calls are used up in the order given.
	function->queue->insert(function->queue->end(), results.begin(), results.end());
}

// Handed out without the lock, and entry points read it the same way; change it only between
// calls.
Overrides &overrides()
{
	return g_overrides;
}

ceph_mount_info *fake_mount()
{
	return &g_mount;
}
ceph_dir_result *fake_dir()
{
	return &g_dir;
}
Inode *fake_inode()
{
	return &g_inode;
}
Fh *fake_fh()
{
	return &g_fh;
}

} // namespace cephfs_double

// The libcephfs entry points. Parameter types are taken from the declarations
// in <cephfs/libcephfs.h>; a wrong parameter count fails to compile.
#define CEPHFS_DOUBLE_PARAM(f, i) cephfs_double::ParamOf<decltype(::f), i> a##i
// Each list extends the one before it, so arity 2 yields parameters a0 and a1, which ARGS_2
// forwards. A function with eight parameters needs a further line in both families.
#define CEPHFS_DOUBLE_PARAMS_1(f) CEPHFS_DOUBLE_PARAM(f, 0)
#define CEPHFS_DOUBLE_PARAMS_2(f) CEPHFS_DOUBLE_PARAMS_1(f), CEPHFS_DOUBLE_PARAM(f, 1)
#define CEPHFS_DOUBLE_PARAMS_3(f) CEPHFS_DOUBLE_PARAMS_2(f), CEPHFS_DOUBLE_PARAM(f, 2)
#define CEPHFS_DOUBLE_PARAMS_4(f) CEPHFS_DOUBLE_PARAMS_3(f), CEPHFS_DOUBLE_PARAM(f, 3)
#define CEPHFS_DOUBLE_PARAMS_5(f) CEPHFS_DOUBLE_PARAMS_4(f), CEPHFS_DOUBLE_PARAM(f, 4)
#define CEPHFS_DOUBLE_PARAMS_6(f) CEPHFS_DOUBLE_PARAMS_5(f), CEPHFS_DOUBLE_PARAM(f, 5)
#define CEPHFS_DOUBLE_PARAMS_7(f) CEPHFS_DOUBLE_PARAMS_6(f), CEPHFS_DOUBLE_PARAM(f, 6)
#define CEPHFS_DOUBLE_ARGS_1      a0
#define CEPHFS_DOUBLE_ARGS_2      CEPHFS_DOUBLE_ARGS_1, a1
#define CEPHFS_DOUBLE_ARGS_3      CEPHFS_DOUBLE_ARGS_2, a2
#define CEPHFS_DOUBLE_ARGS_4      CEPHFS_DOUBLE_ARGS_3, a3
#define CEPHFS_DOUBLE_ARGS_5      CEPHFS_DOUBLE_ARGS_4, a4
#define CEPHFS_DOUBLE_ARGS_6      CEPHFS_DOUBLE_ARGS_5, a5
#define CEPHFS_DOUBLE_ARGS_7      CEPHFS_DOUBLE_ARGS_6, a6
#define CEPHFS_DOUBLE_DEFINE(f, arity)                                                             \
	cephfs_double::ResultOf<decltype(::f)> f(CEPHFS_DOUBLE_PARAMS_##arity(f))                  \
	{                                                                                          \
		return cephfs_double::answer<&::f>(#f, cephfs_double::g_overrides.f,               \
						   CEPHFS_DOUBLE_ARGS_##arity);                    \
	}
// The same list built kFunctions, so a function added to it becomes both defined and scriptable by
// name.
CEPHFS_DOUBLE_FUNCTIONS(CEPHFS_DOUBLE_DEFINE)
