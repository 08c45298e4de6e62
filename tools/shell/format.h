// How the shell reads and writes values: modes, sizes, times, ids and
// attribute values, in the forms an admin types and reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "share.h"

namespace velto::shell {

std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "drwxr-xr-x", with set-id and sticky bits as ls shows them.
std::string mode_string(mode_t mode);
// "regular file", "directory", "symbolic link", ...
std::string file_type(mode_t mode);
// 1536 -> "1.5 KiB".
std::string human_size(uint64_t bytes);
// "2026-01-02T03:04:05.123456789Z" (UTC), which parse_time reads back.
std::string format_time(const timespec &ts);
// "2026-01-02 03:04", for listings.
std::string short_time(const timespec &ts);

// Each throws std::invalid_argument naming the text that does not parse.
// Octal permission bits, e.g. "755", "0644" or "04777".
mode_t parse_mode(const std::string &text);
// The permission bits a chmod MODE gives a file whose mode is current:
// octal, or chmod's symbolic clauses ("u+x,go-w", "a=rX", "g=u", "+t").
mode_t apply_mode(const std::string &text, mode_t current);
// A byte count with an optional binary suffix: "4096", "64K", "1M", "2G", "1T".
uint64_t parse_size(const std::string &text);
// A plain unsigned number.
uint64_t parse_number(const std::string &text, const char *what);
// "now", "@SECONDS[.FRACTION]" or "YYYY-MM-DDTHH:MM:SS[.FRACTION][Z]" (UTC).
timespec parse_time(const std::string &text);

// A numeric id or a local user or group name.
uid_t parse_uid(const std::string &text);
gid_t parse_gid(const std::string &text);
// The local name of an id, or the id when it has none.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

// A name or path as a terminal may show it: control characters (C0, DEL
// and C1) as \n, \t or \ooo octal escapes of their bytes, and with
// backslashes (off for texts that are not names, like DFS targets) a
// backslash as \\, so that every shown name reads back to one name.
std::string shown_name(std::string_view name, bool backslashes = true);

// An attribute value as text when it is printable UTF-8, else as 0x-hex;
// parse_value reads both back ("0x" followed by hex digits is hex).
std::string format_value(const std::string &value);
std::string parse_value(const std::string &text);

} // namespace velto::shell
