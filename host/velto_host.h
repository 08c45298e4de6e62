/*
 * The host layer's own C++ interface, for programs that host back-end
 * modules: tools, tests, benchmarks and the FUSE bridge.
 *
 * The library also implements every host service of vfs.h and debug.h; this
 * header adds what a hosting program needs around them: loading modules,
 * reading the share configuration, connecting shares, calling any slot of a
 * module chain, opening files into file records, running asynchronous
 * requests to their result, scratch frames and debug levels.
 * Each section names the file of host/ that implements it; the hooks that
 * only tests need are in test_hooks.h.
 *
 * Environment:
 *   VELTO_CONFIG       configuration file read by load_config(nullptr)
 *   VELTO_MODULES_DIR  where "<name>.so" modules are looked for when the
 *                      configuration's [global] "modules dir" is not set
 *   VELTO_DEBUG        debug levels, e.g. "10" or "12:10 0:3"; applied at
 *                      start-up and again after every configuration load,
 *                      so it wins over the file's "log level"
 */
#ifndef VELTO_HOST_H
#define VELTO_HOST_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vfs.h"

namespace velto {

/* ------------------------------------------------------------------ */
/* Status codes (errors.cpp)                                           */
/* ------------------------------------------------------------------ */

/* The errno value a status code stands for (the first of map_nt_error_from_
 * unix's that gives it), 0 when it stands for none. */
int status_errno(NTSTATUS status);

/* ------------------------------------------------------------------ */
/* Modules (registry.cpp)                                              */
/* ------------------------------------------------------------------ */

/* The entry every module exports as velto_init_module.  A program that links
 * a module statically registers it by calling that entry itself. */
using module_init_fn = NTSTATUS (*)(TALLOC_CTX *mem_ctx);

/* dlopen()s path, resolves velto_init_module and calls it.  On failure
 * *error (if non-null) gets the dlerror() text or the entry's status. */
NTSTATUS load_module(const char *path, std::string *error);

/* The table registered under name, or nullptr. */
const vfs_fn_pointers *find_backend(const char *name);

/* The table for name: registered already, or loaded now from
 * "<modules_dir()>/<name>.so".  nullptr with *error set on failure. */
const vfs_fn_pointers *load_backend(const char *name, std::string *error);

/* The configuration's [global] "modules dir", else $VELTO_MODULES_DIR,
 * else the program's default (set_default_modules_dir), else "" (then
 * modules are looked up by dlopen's own search). */
std::string modules_dir();

/* The last choice of modules_dir(): where the program's own modules are,
 * e.g. the modules directory installed beside it.  Set at start-up. */
void set_default_modules_dir(std::string dir);

/* ------------------------------------------------------------------ */
/* Configuration (config.cpp)                                          */
/* ------------------------------------------------------------------ */

/* The file: "[name]" sections, one per share, [global] for process-wide
 * settings and the defaults of every share; "name = value" lines, which may
 * be indented; ';' or '#' start a comment line, " ;" a trailing comment.
 * Names compare ignoring case, blanks and underscores; "type:option" is a
 * parametric option.  Options the host reads: path, vfs objects (blank- or
 * comma-separated, head of the chain first), strict allocate, msdfs shuffle
 * referrals, follow outside links (booleans), and in [global]: log level
 * (alias debug level), log file, modules dir.  Lines are limited to 198
 * characters.
 *
 * Reads an ini-style file (path nullptr: $VELTO_CONFIG; anything but a
 * regular file is refused) and replaces the current configuration;
 * applies [global] "log level" and "log file".
 * On failure the old configuration stays and *error names file and line.
 * Pointers returned by lp_parm_const_string()/share_option() stay valid
 * until the next successful load or unload_config(). */
bool load_config(const char *path, std::string *error);
/* The same for text in memory; origin names it in error texts. */
bool load_config_text(const std::string &text, const char *origin, std::string *error);
/* Drops every share and option. */
void unload_config();
/* Warnings, "FILE:LINE: unknown option 'NAME' in [SECTION] (ignored)", for
 * the options of [global] and of share snum that nothing reads: a name
 * the host does not know, or a "type:option" that the module of that
 * type did not ask for although it asked for others (so call it after
 * connecting the share). */
std::vector<std::string> unknown_options(int snum);

/* Share number of a share name (case-insensitive), -1 if unknown. */
int share_number(const char *name);
/* Names of the configured shares, indexed by share number. */
std::vector<std::string> share_names();
/* Raw option value of a share, falling back to [global]; snum -1 reads
 * [global] only.  Names compare ignoring case, blanks and underscores. */
const char *share_option(int snum, const char *name, const char *def);
/* A boolean option (yes/no/true/false/1/0/on/off); def when unset or
 * not a boolean. */
bool share_bool(int snum, const char *name, bool def);
/* Parses a boolean text; false when it is not one. */
bool parse_bool(const char *text, bool *value);

/* ------------------------------------------------------------------ */
/* Connections (connection.cpp) and file records (files.cpp)           */
/* ------------------------------------------------------------------ */

/* Connects a configured share: builds the connection (on mem_ctx), its
 * current-directory record (descriptor AT_FDCWD, name = the share's path)
 * and its module chain from "vfs objects" (first listed = head), then calls
 * connect through the chain.  user nullptr: the process's user name.
 * On failure: nullptr, errno kept, *error says why: the line of the
 * chain's connect advice (set_connect_advice), else "connecting share 'S'
 * failed: " and strerror. */
connection_struct *connect_share(TALLOC_CTX *mem_ctx, const char *share, std::string *error,
				 const char *user = nullptr);

/* What a failed or slow connect of a share is about, in the words of the
 * back end that serves it: the host layer knows no back end, so the hosting
 * program, which does, hands these in.  Each gets the share's number and
 * name; failure also the connect's errno. */
struct ConnectAdvice {
	std::function<std::string(int snum, const std::string &share, int error_number)> failure;
	std::function<std::string(int snum, const std::string &share)> waiting;
};
/* The advice for shares whose chain has the module registered as backend
 * (empty advice removes it); of several modules of a chain, the first one
 * with advice is asked. */
void set_connect_advice(const std::string &backend, ConnectAdvice advice);
/* Where connect_share says what a connect waits for when it takes more
 * than 2 s (an unreachable monitor, say) and its advice has a waiting
 * line: called once per such connect, from another thread, with that
 * line.  Unset: nothing. */
void set_connect_notice(std::function<void(const std::string &)> notice);
/* Disconnects through the chain, releases each handle's data, frees conn. */
void disconnect_share(connection_struct *conn);

/* A file record on mem_ctx for conn, with a copy of name (stream included)
 * as its fsp_name, descriptor -1 and no flags set. */
files_struct *make_fsp(connection_struct *conn, TALLOC_CTX *mem_ctx, const smb_filename *name);
files_struct *make_fsp(connection_struct *conn, TALLOC_CTX *mem_ctx, const char *path);

/* Opens name through conn's chain (openat from the share's current
 * directory) into a new file record on mem_ctx (nullptr: a talloc tree of
 * its own, for a record that outlives the caller's frames); the record holds
 * the descriptor openat answered.  nullptr with errno on failure. */
files_struct *open_file(connection_struct *conn, TALLOC_CTX *mem_ctx, const smb_filename *name,
			int flags, mode_t mode);
files_struct *open_file(connection_struct *conn, TALLOC_CTX *mem_ctx, const char *path, int flags,
			mode_t mode);
/* The same for a path reference: the record is marked is_pathref before
 * the open, as for a name that is only looked at (its metadata, its
 * attributes), so the module opens it without access to its data and a
 * FIFO does not block. */
files_struct *open_pathref(connection_struct *conn, TALLOC_CTX *mem_ctx, const char *path);
/* Closes a record of open_file or open_pathref through its connection's
 * chain and frees it; close's answer, with its errno. */
int close_file(files_struct *fsp);

/* Two times of a record agree in both the seconds and the nanoseconds. */
inline bool same_time(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* ------------------------------------------------------------------ */
/* Calling any slot through a module chain                             */
/* ------------------------------------------------------------------ */

namespace detail {

template <typename F>
struct slot_traits;
template <typename R, typename... P>
struct slot_traits<R (*)(P...)> {
	using result = R;
	static constexpr std::size_t arity = sizeof...(P);
	/* Position of the handle argument; arity when the slot takes none. */
	static constexpr std::size_t handle_pos = [] {
		constexpr bool is_handle[] = {std::is_same_v<P, vfs_handle_struct *>..., false};
		std::size_t i = 0;
		while (i < sizeof...(P) && !is_handle[i]) {
			++i;
		}
		return i;
	}();
};

/* Slots whose uint32_t result is a bit set, not an NTSTATUS. */
template <auto Slot>
inline constexpr bool returns_plain_uint32 = false;
template <>
inline constexpr bool returns_plain_uint32<&vfs_fn_pointers::fs_capabilities_fn> = true;

/* The slot type's failure value, with errno set to error: -1 (cast to the
 * result type), nullptr, false, status, an empty record, or no
 * capabilities. */
template <auto Slot, typename R>
R failure_value(int error, NTSTATUS status)
{
	errno = error;
	if constexpr (std::is_void_v<R>) {
		return;
	} else if constexpr (std::is_same_v<R, bool>) {
		return false;
	} else if constexpr (std::is_pointer_v<R>) {
		return nullptr;
	} else if constexpr (returns_plain_uint32<Slot>) {
		return 0;
	} else if constexpr (std::is_same_v<R, NTSTATUS>) {
		return status;
	} else if constexpr (std::is_arithmetic_v<R>) {
		return static_cast<R>(-1);
	} else {
		return R{};
	}
}

/* The answer for a slot that no module of the chain fills: errno ENOSYS
 * and the slot's failure value (NT_STATUS_NOT_IMPLEMENTED for a status). */
template <auto Slot, typename R>
R not_implemented()
{
	return failure_value<Slot, R>(ENOSYS, NT_STATUS_NOT_IMPLEMENTED);
}

template <std::size_t I, std::size_t Pos, typename Tuple>
decltype(auto) pick_arg(vfs_handle_struct *handle, Tuple &args)
{
	if constexpr (I == Pos) {
		return handle;
	} else if constexpr (I < Pos) {
		return std::get<I>(std::move(args));
	} else {
		return std::get<I - 1>(std::move(args));
	}
}

template <std::size_t Pos, typename Fn, typename Tuple, std::size_t... I>
decltype(auto) call_with_handle(Fn fn, vfs_handle_struct *handle, Tuple &args,
				std::index_sequence<I...>)
{
	return fn(pick_arg<I, Pos>(handle, args)...);
}

} // namespace detail

/* Calls slot Slot of the first module from handle on (handle included)
 * that fills it.  args are the slot's arguments without the handle; the
 * handle of the module called is put in its place.  A slot that no module
 * fills: errno ENOSYS and a failure value (see not_implemented). */
template <auto Slot, typename... Args>
decltype(auto) vfs_call_from(vfs_handle_struct *handle, Args &&...args)
{
	using traits = detail::slot_traits<std::remove_cvref_t<decltype(vfs_fn_pointers{}.*Slot)>>;
	using R = typename traits::result;
	constexpr std::size_t pos = traits::handle_pos;
	constexpr std::size_t nargs = traits::arity - (pos < traits::arity ? 1 : 0);
	static_assert(sizeof...(Args) == nargs, "wrong number of arguments for this slot");
	for (vfs_handle_struct *h = handle; h != nullptr; h = h->next) {
		if (h->fns != nullptr && h->fns->*Slot != nullptr) {
			auto args_tuple = std::forward_as_tuple(std::forward<Args>(args)...);
			return static_cast<R>(detail::call_with_handle<pos>(
			    h->fns->*Slot, h, args_tuple,
			    std::make_index_sequence<traits::arity>{}));
		}
	}
	return detail::not_implemented<Slot, R>();
}

/* The same from the module after handle: what a stacking module calls to
 * pass an operation on. */
template <auto Slot, typename... Args>
decltype(auto) vfs_next(vfs_handle_struct *handle, Args &&...args)
{
	return vfs_call_from<Slot>(handle->next, std::forward<Args>(args)...);
}

/* ------------------------------------------------------------------ */
/* Confinement to the share (confine.cpp)                              */
/* ------------------------------------------------------------------ */

/* A share is a boundary: every name a hosting program hands to a
 * connection's chain, through vfs_call below or open_file/open_pathref, is
 * resolved from the mount's root through the chain (lstat and readlinkat of
 * each component; an absolute link text from the mount's root, a relative
 * one from its directory, ".." included) and refused with EACCES when it
 * lands outside the share's path (itself resolved once per connection).
 * The last component is resolved only when the operation follows a link
 * there: not for lstat, unlinkat, renameat, readlinkat, symlinkat, linkat
 * (without AT_SYMLINK_FOLLOW), lchown, mkdirat, mknodat, the DFS calls,
 * openat with O_NOFOLLOW or O_CREAT|O_EXCL.  A relative name is taken from
 * the connection's current-directory record (cwd_fsp), which a program that
 * moves the module's working directory keeps up to date.  The share option
 * "follow outside links" (boolean, default no) lets links lead outside;
 * names are then only normalised by text, so ".." still cannot leave.
 * Module-to-module calls (vfs_next, vfs_call_from, smb_vfs_call_*) are not
 * checked: their names come from a call that was.
 *
 * 0 when name, seen from dirfsp (nullptr or the current-directory record:
 * from the current directory), stays inside conn's share; -1 with errno
 * EACCES when it leads outside (confinement_refusal() then says where), or
 * with the error its resolution met (ELOOP after 40 links, say).
 * Connections not made by connect_share are not checked. */
int confine_name(connection_struct *conn, const files_struct *dirfsp, const smb_filename *name,
		 bool follow_last);

/* Why this thread's last call through vfs_call (or open_file) was refused
 * by the check above, as "leads outside the share (to PATH)" with PATH from
 * the mount's root; empty when it was not. */
const std::string &confinement_refusal();

namespace detail {

void clear_refusal();

/* Whether an operation follows a symbolic link in a name's last component:
 * always, never, or as its open flags or link flags say. */
enum class last_link { followed, kept, open_flags, link_flags };

/* A name argument of a slot: positions among the slot's arguments without
 * the handle (dir -1: none, from the current directory; flags -1: none);
 * from_record: the name is the record's fsp_name (a directory opened by
 * name). */
struct name_arg {
	int name = -1;
	int dir = -1;
	last_link last = last_link::followed;
	int flags = -1;
	bool from_record = false;
};

/* The names of a slot that are checked; none for the rest (calls on open
 * records, whose names were checked when they were opened). */
struct slot_names {
	name_arg first{};
	name_arg second{};
};

template <auto Slot>
inline constexpr slot_names names_of{};

using F = vfs_fn_pointers;
inline constexpr name_arg followed_name{0};
inline constexpr name_arg kept_name{0, -1, last_link::kept};
inline constexpr name_arg kept_at{1, 0, last_link::kept};
inline constexpr name_arg followed_at{1, 0};

template <>
inline constexpr slot_names names_of<&F::disk_free_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::get_quota_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::statvfs_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::create_dfs_pathat_fn>{kept_at};
template <>
inline constexpr slot_names names_of<&F::read_dfs_pathat_fn>{{2, 1, last_link::kept}};
template <>
inline constexpr slot_names names_of<&F::fdopendir_fn>{{0, -1, last_link::followed, -1, true}};
template <>
inline constexpr slot_names names_of<&F::mkdirat_fn>{kept_at};
template <>
inline constexpr slot_names names_of<&F::openat_fn>{{1, 0, last_link::open_flags, 3}};
template <>
inline constexpr slot_names names_of<&F::create_file_fn>{{2, 1}};
template <>
inline constexpr slot_names names_of<&F::renameat_fn>{kept_at, {3, 2, last_link::kept}};
template <>
inline constexpr slot_names names_of<&F::stat_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::lstat_fn>{kept_name};
template <>
inline constexpr slot_names names_of<&F::unlinkat_fn>{kept_at};
template <>
inline constexpr slot_names names_of<&F::chmod_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::lchown_fn>{kept_name};
template <>
inline constexpr slot_names names_of<&F::chdir_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::ntimes_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::symlinkat_fn>{{2, 1, last_link::kept}};
template <>
inline constexpr slot_names names_of<&F::readlinkat_fn>{kept_at};
template <>
inline constexpr slot_names names_of<&F::linkat_fn>{{1, 0, last_link::link_flags, 4},
						    {3, 2, last_link::kept}};
template <>
inline constexpr slot_names names_of<&F::mknodat_fn>{kept_at};
template <>
inline constexpr slot_names names_of<&F::realpath_fn>{{1}};
template <>
inline constexpr slot_names names_of<&F::chflags_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::get_real_filename_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::set_dos_attributes_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::get_dos_attributes_send_fn>{{3, 2}};
template <>
inline constexpr slot_names names_of<&F::get_nt_acl_at_fn>{followed_at};
template <>
inline constexpr slot_names names_of<&F::audit_file_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::sys_acl_get_file_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::sys_acl_blob_get_file_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::sys_acl_delete_def_file_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::getxattr_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::getxattrat_send_fn>{{3, 2}};
template <>
inline constexpr slot_names names_of<&F::listxattr_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::removexattr_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::setxattr_fn>{followed_name};
template <>
inline constexpr slot_names names_of<&F::readdir_attr_fn>{followed_name};

/* Whether an operation with these flags follows a link in the last
 * component. */
bool open_follows(int flags);
bool link_follows(int flags);

/* 0, or -1 with errno when the name argument A of a call is refused. */
template <name_arg A, typename Tuple>
int confine_arg(connection_struct *conn, Tuple &args)
{
	if constexpr (A.name < 0) {
		return 0;
	} else {
		const files_struct *dir = nullptr;
		if constexpr (A.dir >= 0) {
			dir = std::get<A.dir>(args);
		}
		const smb_filename *name = nullptr;
		if constexpr (A.from_record) {
			const files_struct *record = std::get<A.name>(args);
			name = record != nullptr ? record->fsp_name : nullptr;
		} else {
			name = std::get<A.name>(args);
		}
		bool follow = true;
		if constexpr (A.last == last_link::kept) {
			follow = false;
		} else if constexpr (A.last == last_link::open_flags) {
			follow = open_follows(static_cast<int>(std::get<A.flags>(args)));
		} else if constexpr (A.last == last_link::link_flags) {
			follow = link_follows(static_cast<int>(std::get<A.flags>(args)));
		}
		return confine_name(conn, dir, name, follow);
	}
}

} // namespace detail

/* The same from the head of conn's chain, for a hosting program: the names
 * the call hands over are checked first (see confine_name); a refused call
 * answers the slot's failure value with the check's errno (a status slot:
 * NT_STATUS_ACCESS_DENIED for EACCES) without calling the chain. */
template <auto Slot, typename... Args>
decltype(auto) vfs_call(connection_struct *conn, Args &&...args)
{
	constexpr detail::slot_names names = detail::names_of<Slot>;
	detail::clear_refusal();
	if constexpr (names.first.name >= 0) {
		using traits =
		    detail::slot_traits<std::remove_cvref_t<decltype(vfs_fn_pointers{}.*Slot)>>;
		using R = typename traits::result;
		auto view = std::forward_as_tuple(args...);
		if (detail::confine_arg<names.first>(conn, view) != 0 ||
		    detail::confine_arg<names.second>(conn, view) != 0) {
			int error = errno;
			return detail::failure_value<Slot, R>(error, map_nt_error_from_unix(error));
		}
	}
	return vfs_call_from<Slot>(conn->vfs_handles, std::forward<Args>(args)...);
}

/* ------------------------------------------------------------------ */
/* Asynchronous requests (requests.cpp)                                */
/* ------------------------------------------------------------------ */

/* This thread's event loop: made on first use and freed when the thread
 * ends, since a tevent context serves one thread only.  nullptr (errno
 * ENOMEM) when it cannot be made. */
tevent_context *thread_event_loop();

/* Runs one request pair to its result, as the server does: send(mem_ctx,
 * ev) sends the request (on ev's own talloc tree), ev runs until the
 * request is done, recv(req, &state) collects it and the request is freed.
 * ev nullptr: this thread's loop.  recv's answer, with state (if non-null)
 * filled in; a negative answer sets errno: the request's own error, or
 * why it could not be sent or waited for (state->error then says the
 * same). */
template <typename Send, typename Recv>
auto run_request(tevent_context *ev, Send &&send, Recv &&recv, vfs_aio_state *state = nullptr)
{
	vfs_aio_state own{};
	vfs_aio_state *st = state != nullptr ? state : &own;
	*st = {};
	using R = decltype(recv(static_cast<tevent_req *>(nullptr), st));
	if (ev == nullptr && (ev = thread_event_loop()) == nullptr) {
		st->error = errno;
		return static_cast<R>(-1);
	}
	errno = 0;
	tevent_req *req = send(static_cast<TALLOC_CTX *>(ev), ev);
	if (req == nullptr || !tevent_req_poll(req, ev)) {
		st->error = errno != 0 ? errno : ENOMEM;
		talloc_free(req);
		errno = st->error;
		return static_cast<R>(-1);
	}
	R result = recv(req, st);
	talloc_free(req);
	if (result < 0) {
		errno = st->error;
	}
	return result;
}

/* The three data requests of a file record, through its connection's
 * chain (see run_request). */
ssize_t run_pread(files_struct *fsp, void *data, size_t n, off_t offset,
		  tevent_context *ev = nullptr, vfs_aio_state *state = nullptr);
ssize_t run_pwrite(files_struct *fsp, const void *data, size_t n, off_t offset,
		   tevent_context *ev = nullptr, vfs_aio_state *state = nullptr);
int run_fsync(files_struct *fsp, tevent_context *ev = nullptr, vfs_aio_state *state = nullptr);

/* ------------------------------------------------------------------ */
/* Scratch memory                                                      */
/* ------------------------------------------------------------------ */

/* Scratch texts (smb_fname_str_dbg and the like) live on talloc_tos()
 * until their frame is freed, so a hosting program opens a frame with
 * talloc_stackframe() around each request and frees it afterwards.
 *
 * A talloc_stackframe() for one scope (a request, an operation): pushed on
 * construction, freed and popped at the end of the scope. */
class StackFrame {
public:
	StackFrame() : ctx_(talloc_stackframe()) {}
	~StackFrame() { talloc_free(ctx_); }
	StackFrame(const StackFrame &) = delete;
	StackFrame &operator=(const StackFrame &) = delete;

	TALLOC_CTX *ctx() const { return ctx_; }

private:
	TALLOC_CTX *ctx_;
};

/* ------------------------------------------------------------------ */
/* Debug facility (debug.cpp)                                          */
/* ------------------------------------------------------------------ */

/* Number of debug classes; class numbers at or above it read class 0. */
inline constexpr int debug_class_count = 32;

/* Sets levels from text such as "10" (class 0, the default of every class
 * not set explicitly), "12:10 0:3" or "all:3 vfs:10"; classes not named
 * keep their setting.  False (nothing changed) on a malformed text. */
bool set_debug_levels(const char *text);
/* Back to level 0 everywhere, nothing set explicitly. */
void reset_debug_levels();

/* Sets the levels for a scope and restores the previous ones after. */
class ScopedDebugLevels {
public:
	explicit ScopedDebugLevels(const char *text);
	~ScopedDebugLevels();
	ScopedDebugLevels(const ScopedDebugLevels &) = delete;
	ScopedDebugLevels &operator=(const ScopedDebugLevels &) = delete;

private:
	std::vector<int> saved_;
};

/* Sends messages to a file (appending); nullptr or "": back to stderr. */
bool set_log_file(const char *path, std::string *error);

/* Running totals since the process started. */
struct DebugCounters {
	std::uint64_t headers;   /* dbghdrclass() calls */
	std::uint64_t texts;     /* dbgtext() calls */
	std::uint64_t fname_dbg; /* smb_fname_str_dbg() calls */
};
DebugCounters debug_counters();

} // namespace velto

#endif
