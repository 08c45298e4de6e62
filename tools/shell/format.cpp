/*
 * Turns modes, sizes, times, ids, names and raw values into text for the shell, and typed text
 * back into such values. The parsers check the whole text and throw std::invalid_argument quoting
 * it when it does not fit, mostly through not_a, so callers never get a partly read value. Most
 * formatters build their text with strprintf. Calendar times are UTC in both directions, and
 * format_value and parse_value are a pair whose rules must change together. Apart from the user
 * and group databases and the clock, the only process state used is the umask, in apply_mode.
 */
#include "format.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <ctime>
#include <optional>
#include <stdexcept>

namespace velto::shell {

namespace {

// Marked noreturn because callers go on after it as if the check had passed; it must always throw.
[[noreturn]] void not_a(const char *what, const std::string &text)
{
	throw std::invalid_argument("'" + text + "' is not " + what);
}

tm utc(const timespec &ts)
{
	tm t{};
	gmtime_r(&ts.tv_sec, &t);
	return t;
}

// Nanoseconds of a fraction's digits, e.g. "5" -> 500000000.
long fraction_ns(std::string_view digits, const std::string &text)
{
	// More than nine digits would be finer than a nanosecond and are refused rather than rounded.
	if (digits.empty() || digits.size() > 9 ||
	    digits.find_first_not_of("0123456789") != std::string_view::npos) {
		not_a("a time (fraction)", text);
	}
	std::string padded(digits);
	// Zeros are added on the right, as the digits are a fraction: "05" becomes "050000000", which
	// is 50 milliseconds. The value is read as decimal despite leading zeros.
	padded.resize(9, '0');
	return std::stol(padded);
}

} // namespace

// Formats twice, first only to measure and then into a string of that size. The first pass uses up
// its argument list, hence the copy. A format error gives an empty string.
std::string strprintf(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	va_list copy;
	va_copy(copy, ap);
	int n = vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
	// The size includes the closing NUL, which lands on the string's own terminator.
	vsnprintf(text.data(), text.size() + 1, format, ap);
	va_end(ap);
	return text;
}

std::string mode_string(mode_t mode)
{
	char type = S_ISDIR(mode)    ? 'd'
		    : S_ISLNK(mode)  ? 'l'
		    : S_ISFIFO(mode) ? 'p'
		    : S_ISSOCK(mode) ? 's'
		    : S_ISCHR(mode)  ? 'c'
		    : S_ISBLK(mode)  ? 'b'
				     : '-';
	std::string text(1, type);
	const char *letters = "rwxrwxrwx";
	for (int i = 0; i < 9; i++) {
		// 0400 is the owner's read bit; shifting it right by i steps through the nine bits in the
		// order of the letters.
		text += (mode & (0400u >> i)) != 0 ? letters[i] : '-';
	}
	// The special bits share the place of an x, so the case of the letter tells whether execute is
	// also set: 04755 shows "rws" for the owner, 04644 shows "rwS". Position 0 is the type, so the
	// three x places are 3, 6 and 9.
	auto special = [&](std::size_t pos, mode_t bit, char set_exec, char set_only) {
		if ((mode & bit) != 0) {
			text[pos] = text[pos] == '-' ? set_only : set_exec;
		}
	};
	special(3, S_ISUID, 's', 'S');
	special(6, S_ISGID, 's', 'S');
	special(9, S_ISVTX, 't', 'T');
	return text;
}

std::string file_type(mode_t mode)
{
	return S_ISREG(mode)    ? "regular file"
	       : S_ISDIR(mode)  ? "directory"
	       : S_ISLNK(mode)  ? "symbolic link"
	       : S_ISFIFO(mode) ? "fifo"
	       : S_ISSOCK(mode) ? "socket"
	       : S_ISCHR(mode)  ? "character device"
	       : S_ISBLK(mode)  ? "block device"
				: "unknown type";
}

std::string human_size(uint64_t bytes)
{
	if (bytes < 1024) {
		return std::to_string(bytes) + " bytes";
	}
	const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
	double value = static_cast<double>(bytes) / 1024;
	std::size_t unit = 0;
	// Stops at the last unit, so the index stays inside the table; 1536 bytes needs no step and
	// gives "1.5 KiB".
	while (value >= 1024 && unit + 1 < std::size(units)) {
		value /= 1024;
		unit++;
	}
	return strprintf("%.1f %s", value, units[unit]);
}

// Prints all nine digits of the fraction, in a form that parse_time reads back.
std::string format_time(const timespec &ts)
{
	tm t = utc(ts);
	return strprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", t.tm_year + 1900, t.tm_mon + 1,
			 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
}

std::string short_time(const timespec &ts)
{
	tm t = utc(ts);
	return strprintf("%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
			 t.tm_hour, t.tm_min);
}

mode_t parse_mode(const std::string &text)
{
	// Leading zeros are allowed: 4777, 04777 and 004777 are one mode.
	std::size_t digits = text.find_first_not_of('0');
	if (text.empty() || text.find_first_not_of("01234567") != std::string::npos ||
	    (digits != std::string::npos && text.size() - digits > 4)) {
		not_a("an octal mode (like 755, 0644 or 04777)", text);
	}
	return static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

// Returns the permission bits that text makes of current, without the file type. Purely octal text
// replaces the mode; otherwise comma-separated clauses are applied from left to right, each seeing
// the result of those before it. Empty text and a trailing comma are refused.
mode_t apply_mode(const std::string &text, mode_t current)
{
	if (!text.empty() && text.find_first_not_of("01234567") == std::string::npos) {
		return parse_mode(text);
	}
	auto bad = [&text] {
		not_a("a mode (octal like 755 or 04777, or symbolic like u+x,go-w)", text);
	};
	mode_t mode = current & 07777;
	// The umask can only be read by setting it, so it is cleared for a moment and put straight
	// back.
	mode_t umask_bits = ::umask(0);
	::umask(umask_bits);
	std::size_t i = 0;
	while (true) {
		// Each class covers its rwx bits and its special bit: setuid for u, setgid for g, sticky
		// for o. Masking with who later makes "u+s" set only 04000 of the 06000 that s stands for.
		mode_t who = 0;
		for (; i < text.size() &&
		       std::string_view("ugoa").find(text[i]) != std::string_view::npos;
		     i++) {
			who |= text[i] == 'u'   ? 04700
			       : text[i] == 'g' ? 02070
			       : text[i] == 'o' ? 01007
						: 07777;
		}
		// No class given: all of them, but not the bits of the umask.
		who = who != 0 ? who : 07777 & ~umask_bits;
		if (i == text.size() ||
		    std::string_view("+-=").find(text[i]) == std::string_view::npos) {
			bad();
		}
		// One class list may carry several operations, as in "u+r-w"; they share who and are
		// applied in turn.
		while (i < text.size() &&
		       std::string_view("+-=").find(text[i]) != std::string_view::npos) {
			char op = text[i++];
			mode_t perm = 0;
			if (i < text.size() &&
			    std::string_view("ugo").find(text[i]) != std::string_view::npos) {
				// The permissions another class has now, for every class.
				int shift = text[i] == 'u' ? 6 : text[i] == 'g' ? 3 : 0;
				// Multiplying by 0111 copies the three bits to all classes, and who then picks the
				// wanted ones. For "u=g" on 0640 the group's 4 becomes 0444, is cut to 0400, and
				// the mode becomes 0440.
				perm = ((mode >> shift) & 7) * 0111;
				i++;
			}
			for (; i < text.size() &&
			       std::string_view("rwxXst").find(text[i]) != std::string_view::npos;
			     i++) {
				char c = text[i];
				// X grants execute only to a directory or where some execute bit is already set.
				// The type comes from current, since mode has lost it.
				bool exec = S_ISDIR(current) || (mode & 0111) != 0;
				perm |= c == 'r'   ? 0444
					: c == 'w' ? 0222
					: c == 'x' ? 0111
					: c == 'X' ? (exec ? 0111 : 0)
					: c == 's' ? 06000
						   : 01000;
			}
			perm &= who;
			if (op == '+') {
				mode |= perm;
			} else if (op == '-') {
				mode &= ~perm;
			} else {
				// Only bits within who are cleared, so "=" leaves the other classes alone. With no
				// class typed, bits held back by the umask also stay as they were.
				mode = (mode & ~who) | perm;
			}
		}
		if (i == text.size()) {
			return mode;
		}
		if (text[i++] != ',') {
			bad();
		}
	}
}

uint64_t parse_number(const std::string &text, const char *what)
{
	uint64_t value = 0;
	// Reads plain decimal digits: no sign, blank or prefix is accepted. A number beyond 64 bits
	// gives an error, and an end before the last character means trailing text.
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
		not_a(what, text);
	}
	return value;
}

uint64_t parse_size(const std::string &text)
{
	static const std::string suffixes = "KMGT";
	// Only the last character can be a unit, and only in upper case. Without one the whole text
	// must be a number of bytes.
	std::size_t unit = text.empty() ? std::string::npos : suffixes.find(text.back());
	if (unit == std::string::npos) {
		return parse_number(text, "a size (like 4096, 64K, 1M or 2G)");
	}
	uint64_t value =
	    parse_number(text.substr(0, text.size() - 1), "a size (like 4096, 64K, 1M or 2G)");
	// Each unit is ten bits more than the one before: K shifts by 10, G by 30, so "2G" is
	// 2147483648.
	int shift = 10 * static_cast<int>(unit + 1);
	// Compared before shifting, as the shift would silently drop high bits. For T the largest
	// accepted value is 16777215.
	if (value > (UINT64_MAX >> shift)) {
		not_a("a size that fits in 64 bits", text);
	}
	return value << shift;
}

timespec parse_time(const std::string &text)
{
	if (text == "now") {
		timespec now{};
		clock_gettime(CLOCK_REALTIME, &now);
		return now;
	}
	std::string_view rest = text;
	timespec ts{};
	if (rest.starts_with('@')) {
		rest.remove_prefix(1);
		std::size_t dot = rest.find('.');
		// Without a dot, find gives npos and substr takes all the rest. "@1.5" gives 1 second and
		// 500000000 nanoseconds.
		ts.tv_sec = static_cast<time_t>(
		    parse_number(std::string(rest.substr(0, dot)), "a time (@SECONDS[.FRACTION])"));
		if (dot != std::string_view::npos) {
			ts.tv_nsec = fraction_ns(rest.substr(dot + 1), text);
		}
		return ts;
	}
	// The Z is optional and changes nothing, as the time is taken as UTC either way.
	if (rest.ends_with('Z')) {
		rest.remove_suffix(1);
	}
	std::string date(rest);
	std::size_t dot = date.find('.');
	// strptime has no conversion for fractions, so the text is cut at the dot and the digits after
	// it go to fraction_ns.
	std::string whole = date.substr(0, dot);
	tm t{};
	const char *end = strptime(whole.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
	if (end == nullptr || *end != '\0') {
		not_a("a time (now, @SECONDS or YYYY-MM-DDTHH:MM:SS[.FRACTION][Z])", text);
	}
	// timegm reads the fields as UTC, where mktime would apply the local time zone.
	ts.tv_sec = timegm(&t);
	if (dot != std::string::npos) {
		ts.tv_nsec = fraction_ns(std::string_view(date).substr(dot + 1), text);
	}
	return ts;
}

namespace {

// A numeric id, or the id of a local user or group name.
template <typename Lookup>
uint32_t parse_owner(const std::string &text, const char *what, Lookup lookup)
{
	// Text made only of digits is always an id, so a user or group whose name is a number cannot
	// be given by name.
	if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
		uint64_t id = parse_number(text, what);
		if (id > UINT32_MAX) {
			throw std::invalid_argument("'" + text + "' is not " + what +
						    " (ids have 32 bits)");
		}
		return static_cast<uint32_t>(id);
	}
	std::optional<uint32_t> id = lookup(text);
	if (!id) {
		throw std::invalid_argument("'" + text + "' is not " + what);
	}
	return *id;
}

} // namespace

uid_t parse_uid(const std::string &text)
{
	return parse_owner(text, "a user id or local user name", [](const std::string &name) {
		const passwd *pw = getpwnam(name.c_str());
		return pw != nullptr ? std::optional<uint32_t>(pw->pw_uid) : std::nullopt;
	});
}

gid_t parse_gid(const std::string &text)
{
	return parse_owner(text, "a group id or local group name", [](const std::string &name) {
		const group *gr = getgrnam(name.c_str());
		return gr != nullptr ? std::optional<uint32_t>(gr->gr_gid) : std::nullopt;
	});
}

std::string user_name(uid_t uid)
{
	// Ids are looked up in the local database; one without an entry is shown as its number.
	const passwd *pw = getpwuid(uid);
	return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
	const group *gr = getgrgid(gid);
	return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

namespace {

// Whether text is UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) without control characters other than tab.
bool printable_utf8(const std::string &text)
{
	for (std::size_t i = 0; i < text.size();) {
		auto c = static_cast<unsigned char>(text[i]);
		// The first byte gives the length. 0x80 to 0xc1 cannot start a character, being
		// continuation bytes or overlong forms, and neither can 0xf5 and up, so they get 0 and are
		// refused.
		std::size_t length = c < 0x80                ? 1
				     : c >= 0xc2 && c < 0xe0 ? 2
				     : c >= 0xe0 && c < 0xf0 ? 3
				     : c >= 0xf0 && c < 0xf5 ? 4
							     : 0;
		if (length == 0 || i + length > text.size()) {
			return false;
		}
		// Masks off the length bits of the first byte, 0x1f for two bytes. For c3 a9 this leaves
		// 3, and adding the low six bits of a9 gives 0xe9.
		uint32_t code = length == 1 ? c : c & (0x7f >> length);
		for (std::size_t k = 1; k < length; k++) {
			auto next = static_cast<unsigned char>(text[i + k]);
			if ((next & 0xc0) != 0x80) {
				return false;
			}
			code = code << 6 | (next & 0x3f);
		}
		// Smallest code point that needs each length; a lower one is an overlong form, such as e0
		// 80 80 for 0.
		static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
		if (code < smallest[length] || code > 0x10ffff ||
		    (code >= 0xd800 && code < 0xe000) || (code < 0x20 && code != '\t') ||
		    (code >= 0x7f && code < 0xa0)) {
			return false;
		}
		i += length;
	}
	return true;
}

} // namespace

// Escapes control characters, so a name stays on one line and cannot steer the terminal. Other
// bytes pass unchanged, even if they are not valid UTF-8. Doubling backslashes keeps a real
// backslash apart from an escape.
std::string shown_name(std::string_view name, bool backslashes)
{
	std::string shown;
	shown.reserve(name.size());
	auto octal = [&shown](unsigned char c) { shown += strprintf("\\%03o", c); };
	for (std::size_t i = 0; i < name.size(); i++) {
		auto c = static_cast<unsigned char>(name[i]);
		// At the end of the name next is 0, which cannot match the C1 range below.
		auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
		if (c == '\n') {
			shown += "\\n";
		} else if (c == '\t') {
			shown += "\\t";
		} else if (c < 0x20 || c == 0x7f) {
			octal(c);
		} else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
			/* U+0080 to U+009F, the C1 controls, in UTF-8. */
			octal(c);
			octal(next);
			i++;
		} else if (c == '\\' && backslashes) {
			shown += "\\\\";
		} else {
			shown += static_cast<char>(c);
		}
	}
	return shown;
}

std::string format_value(const std::string &value)
{
	// Text that itself starts with "0x" is written as hex too, since parse_value would otherwise
	// decode it: "0x41" becomes "0x30783431" and reads back as the same four characters.
	if (!value.starts_with("0x") && printable_utf8(value)) {
		return value;
	}
	std::string hex = "0x";
	for (unsigned char c : value) {
		hex += strprintf("%02x", c);
	}
	return hex;
}

std::string parse_value(const std::string &text)
{
	if (!text.starts_with("0x")) {
		return text;
	}
	std::string hex = text.substr(2);
	// With pairs of hex digits ensured here, the conversions below cannot fail. "0x" alone gives
	// an empty value.
	if (hex.size() % 2 != 0 ||
	    hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
		not_a("a hex value (0x followed by pairs of hex digits)", text);
	}
	std::string value;
	for (std::size_t i = 0; i < hex.size(); i += 2) {
		value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
	}
	return value;
}

} // namespace velto::shell
