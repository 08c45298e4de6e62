/*
 * The debug facility: per-class levels, message headers and text, the
 * output sink (stderr or a log file), the error texts of failed host calls,
 * captures for tests, and panics.
 */
#include "host_internal.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace velto {

struct DebugCapture::State {
	std::uint64_t id;
	std::vector<DebugRecord> records;
};

namespace {

constexpr int unset = INT_MIN;

/* Levels as set (unset: follow class 0) and as read by the hot path. */
constexpr std::array<int, debug_class_count> initial_levels()
{
	std::array<int, debug_class_count> a{};
	a.fill(unset);
	a[DBGC_ALL] = 0;
	return a;
}
constinit std::array<int, debug_class_count> explicit_levels = initial_levels();
std::array<std::atomic<int>, debug_class_count> effective_levels{};
std::mutex levels_mutex;

std::atomic<std::uint64_t> header_count{0};
std::atomic<std::uint64_t> text_count{0};

/* Output: the sink and the capture stack, under one lock. */
std::mutex output_mutex;
FILE *log_file = nullptr;
std::vector<DebugCapture::State *> captures;
std::uint64_t next_capture_id = 1;

/* Where this thread's current message goes: a capture's record, or the
 * sink (capture_id 0). */
thread_local std::uint64_t current_capture_id = 0;
thread_local std::size_t current_record = 0;

std::mutex panic_mutex;
std::function<void(const char *)> panic_hook;

void recompute_levels()
{
	for (int c = 0; c < debug_class_count; c++) {
		int level =
		    explicit_levels[c] == unset ? explicit_levels[DBGC_ALL] : explicit_levels[c];
		effective_levels[c].store(level, std::memory_order_relaxed);
	}
}

FILE *sink()
{
	return log_file != nullptr ? log_file : stderr;
}

void write_out(const std::string &text)
{
	FILE *f = sink();
	fwrite(text.data(), 1, text.size(), f);
	fflush(f);
}

DebugCapture::State *find_capture(std::uint64_t id)
{
	for (DebugCapture::State *s : captures) {
		if (s->id == id) {
			return s;
		}
	}
	return nullptr;
}

int class_number(std::string_view name, bool *ok)
{
	if (name == "all") {
		return DBGC_ALL;
	}
	if (name == "vfs") {
		return DBGC_VFS;
	}
	int value = 0;
	*ok = !name.empty() && name.size() < 4;
	for (char c : name) {
		if (c < '0' || c > '9') {
			*ok = false;
			break;
		}
		value = value * 10 + (c - '0');
	}
	return value;
}

/* Takes the levels from the environment once, at start-up. */
struct EnvLevels {
	EnvLevels()
	{
		recompute_levels();
		internal::apply_env_debug_levels();
	}
} env_levels;

} // namespace

namespace internal {

bool parse_debug_levels(const char *text, std::vector<std::pair<int, int>> *out)
{
	std::vector<std::pair<int, int>> result;
	std::string_view rest = text != nullptr ? text : "";
	while (true) {
		std::size_t start = rest.find_first_not_of(" \t,");
		if (start == std::string_view::npos) {
			break;
		}
		rest.remove_prefix(start);
		std::size_t end = rest.find_first_of(" \t,");
		std::string_view token = rest.substr(0, end);
		rest.remove_prefix(token.size());

		std::size_t colon = token.find(':');
		std::string cls_text(colon == std::string_view::npos ? "all"
								     : token.substr(0, colon));
		std::string_view level_text =
		    colon == std::string_view::npos ? token : token.substr(colon + 1);
		for (char &c : cls_text) {
			c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
		}
		bool ok = true;
		int cls = class_number(cls_text, &ok);
		/* A negative level silences a class entirely, level-0 messages too. */
		std::string_view digits = level_text.substr(level_text.starts_with('-') ? 1 : 0);
		if (!ok || cls >= debug_class_count || digits.empty() || digits.size() > 3 ||
		    digits.find_first_not_of("0123456789") != std::string_view::npos) {
			return false;
		}
		result.emplace_back(cls, std::stoi(std::string(level_text)));
	}
	if (result.empty()) {
		return false;
	}
	*out = std::move(result);
	return true;
}

void apply_env_debug_levels()
{
	const char *env = getenv("VELTO_DEBUG");
	if (env != nullptr && !set_debug_levels(env)) {
		fprintf(stderr, "VELTO_DEBUG=\"%s\" is not a debug-level text; ignored\n", env);
	}
}

void report_failure(std::string *error, std::string text)
{
	if (error != nullptr) {
		*error = std::move(text);
	} else {
		DEBUG(0, "%s\n", text.c_str());
	}
}

} // namespace internal

bool set_debug_levels(const char *text)
{
	std::vector<std::pair<int, int>> pairs;
	if (!internal::parse_debug_levels(text, &pairs)) {
		return false;
	}
	std::lock_guard lock(levels_mutex);
	for (auto [cls, level] : pairs) {
		explicit_levels[cls] = level;
	}
	recompute_levels();
	return true;
}

void reset_debug_levels()
{
	std::lock_guard lock(levels_mutex);
	explicit_levels = initial_levels();
	recompute_levels();
}

ScopedDebugLevels::ScopedDebugLevels(const char *text)
{
	{
		std::lock_guard lock(levels_mutex);
		saved_.assign(explicit_levels.begin(), explicit_levels.end());
	}
	if (!set_debug_levels(text)) {
		smb_panic("ScopedDebugLevels: malformed debug-level text");
	}
}

ScopedDebugLevels::~ScopedDebugLevels()
{
	std::lock_guard lock(levels_mutex);
	std::copy(saved_.begin(), saved_.end(), explicit_levels.begin());
	recompute_levels();
}

bool set_log_file(const char *path, std::string *error)
{
	FILE *f = nullptr;
	if (path != nullptr && *path != '\0') {
		/* Readable by the owner and the group only, whatever the
		 * umask: the log names paths and users. */
		int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
		f = fd >= 0 ? fdopen(fd, "ae") : nullptr;
		if (f == nullptr) {
			int saved = errno;
			if (fd >= 0) {
				close(fd);
			}
			errno = saved;
			if (error != nullptr) {
				*error = std::string("cannot open log file ") + path + ": " +
					 strerror(errno);
			}
			return false;
		}
	}
	std::lock_guard lock(output_mutex);
	if (log_file != nullptr) {
		fclose(log_file);
	}
	log_file = f;
	return true;
}

DebugCapture::DebugCapture() : state_(new State{})
{
	std::lock_guard lock(output_mutex);
	state_->id = next_capture_id++;
	captures.push_back(state_);
}

DebugCapture::~DebugCapture()
{
	{
		std::lock_guard lock(output_mutex);
		std::erase(captures, state_);
	}
	delete state_;
}

std::vector<DebugRecord> DebugCapture::records() const
{
	std::lock_guard lock(output_mutex);
	return state_->records;
}

std::string DebugCapture::text() const
{
	std::lock_guard lock(output_mutex);
	std::string all;
	for (const DebugRecord &r : state_->records) {
		all += r.text;
	}
	return all;
}

void DebugCapture::clear()
{
	std::lock_guard lock(output_mutex);
	state_->records.clear();
}

DebugCounters debug_counters()
{
	return DebugCounters{header_count.load(), text_count.load(), internal::fname_dbg_count()};
}

void set_panic_hook(std::function<void(const char *why)> hook)
{
	std::lock_guard lock(panic_mutex);
	panic_hook = std::move(hook);
}

} // namespace velto

using namespace velto;

extern "C" int debuglevel_get_class(int cls)
{
	if (cls < 0 || cls >= debug_class_count) {
		cls = DBGC_ALL;
	}
	return effective_levels[cls].load(std::memory_order_relaxed);
}

extern "C" bool dbghdrclass(int level, int cls, const char *location, const char *func)
{
	header_count.fetch_add(1, std::memory_order_relaxed);
	std::lock_guard lock(output_mutex);
	if (!captures.empty()) {
		DebugCapture::State *s = captures.back();
		s->records.push_back(DebugRecord{level, cls, location != nullptr ? location : "",
						 func != nullptr ? func : "", ""});
		current_capture_id = s->id;
		current_record = s->records.size() - 1;
		return true;
	}
	current_capture_id = 0;

	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	struct tm tm;
	localtime_r(&now.tv_sec, &tm);
	char stamp[32];
	strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
	char header[512];
	snprintf(header, sizeof(header), "[%s.%06ld, %d, class=%d] %s(%s)\n", stamp,
		 now.tv_nsec / 1000, level, cls, location != nullptr ? location : "",
		 func != nullptr ? func : "");
	write_out(header);
	return true;
}

extern "C" bool dbgtext(const char *format, ...)
{
	text_count.fetch_add(1, std::memory_order_relaxed);
	va_list ap;
	va_start(ap, format);
	char *text = nullptr;
	int n = vasprintf(&text, format, ap);
	va_end(ap);
	if (n < 0) {
		return false;
	}
	std::string s(text, static_cast<std::size_t>(n));
	free(text);

	std::lock_guard lock(output_mutex);
	if (current_capture_id == 0) {
		write_out(s);
	} else if (DebugCapture::State *c = find_capture(current_capture_id);
		   c != nullptr && current_record < c->records.size()) {
		c->records[current_record].text += s;
	}
	return true;
}

extern "C" void smb_panic(const char *why)
{
	if (why == nullptr) {
		why = "(no reason given)";
	}
	if (debuglevel_get_class(DBGC_ALL) >= 0 &&
	    dbghdrclass(0, DBGC_ALL, __location__, __func__)) {
		dbgtext("PANIC (pid %d): %s\n", static_cast<int>(getpid()), why);
	}
	std::function<void(const char *)> hook;
	{
		std::lock_guard lock(panic_mutex);
		hook = panic_hook;
	}
	if (hook) {
		hook(why);
	}
	bool written_to_stderr;
	{
		std::lock_guard lock(output_mutex);
		written_to_stderr = captures.empty() && log_file == nullptr;
	}
	if (!written_to_stderr) {
		fprintf(stderr, "PANIC (pid %d): %s\n", static_cast<int>(getpid()), why);
	}
	abort();
}
