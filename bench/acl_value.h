// POSIX ACL attribute values ("system.posix_acl_access" format, version 2)
// of a chosen number of entries, for the benchmarks that read and write
// ACLs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::bench {

// A valid ACL value of n entries (n >= 3) in canonical order: the owning
// user, n - 4 named users (uids from 1000 up), the owning group, a mask and
// others; with n == 3 the three base entries only.
inline std::string acl_value(std::size_t n)
{
	std::string value;
	auto put16 = [&value](std::uint16_t v) {
		value.push_back(static_cast<char>(v & 0xff));
		value.push_back(static_cast<char>(v >> 8));
	};
	auto put32 = [&](std::uint32_t v) {
		put16(static_cast<std::uint16_t>(v & 0xffff));
		put16(static_cast<std::uint16_t>(v >> 16));
	};
	auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
		put16(tag);
		put16(perm);
		put32(id);
	};
	constexpr std::uint16_t user_obj = 1, user = 2, group_obj = 4, mask = 16, other = 32;
	constexpr std::uint32_t no_id = 0xffffffffu;

	put32(2);
	entry(user_obj, 6, no_id);
	if (n > 3) {
		for (std::size_t i = 0; i + 4 < n; i++) {
			entry(user, 4, static_cast<std::uint32_t>(1000 + i));
		}
	}
	entry(group_obj, 4, no_id);
	if (n > 3) {
		entry(mask, 6, no_id);
	}
	entry(other, 4, no_id);
	return value;
}

} // namespace velto::bench
