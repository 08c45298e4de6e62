/*
 * Turns ACL text into entry lists and back, and edits a list by a text of changes. Text is split
 * at commas, each piece is trimmed and split at colons, and its tag, id and permissions are parsed
 * into one smb_acl_entry. The modifying and removing functions then work on their own copy of the
 * list, recompute the mask and only afterwards check the whole, so a list may be incomplete
 * halfway but is never returned so. Faults in the text surface as std::invalid_argument, and no
 * state is kept between calls.
 */
#include "acl_text.h"

#include "format.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velto::shell {

namespace {

// The parts are views into text, so the characters behind it must outlive them. There is always at
// least one part: "" gives one empty part, and "u::rw-" split at ':' gives "u", "" and "rw-".
std::vector<std::string_view> split(std::string_view text, char separator)
{
	std::vector<std::string_view> parts;
	while (true) {
		std::size_t end = text.find(separator);
		// When no separator is left, end is npos and substr takes all the rest, which makes this
		// the last part.
		parts.push_back(text.substr(0, end));
		if (end == std::string_view::npos) {
			return parts;
		}
		text.remove_prefix(end + 1);
	}
}

std::string_view trimmed(std::string_view text)
{
	std::size_t start = text.find_first_not_of(" \t\n");
	if (start == std::string_view::npos) {
		return {};
	}
	// Both positions are inclusive, hence the + 1: for " ab " start is 1 and the last is 2, giving
	// length 2.
	return text.substr(start, text.find_last_not_of(" \t\n") - start + 1);
}

// Being noreturn lets callers such as parse_tag end with a call to it and no return value.
[[noreturn]] void bad_entry(std::string_view entry, const std::string &why)
{
	throw std::invalid_argument("ACL entry '" + std::string(entry) + "': " + why);
}

// "rwx" letters and '-' in any order, or one octal digit.
SMB_ACL_PERM_T parse_perms(std::string_view entry, std::string_view text)
{
	// The cast relies on read, write and execute being the bits 4, 2 and 1, so "5" becomes read
	// plus execute. A lone '8' falls through to the letters and is rejected there.
	if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') {
		return static_cast<SMB_ACL_PERM_T>(text[0] - '0');
	}
	if (text.empty() || text.size() > 3) {
		bad_entry(entry, "permissions must be like rwx, r-x or 5");
	}
	SMB_ACL_PERM_T perms = 0;
	// Bits are or-ed together, so order and repeats do not matter: "xr", "r-x" and "rxr" all give
	// 5, and a single "-" gives 0.
	for (char c : text) {
		switch (c) {
		case 'r':
			perms |= SMB_ACL_READ;
			break;
		case 'w':
			perms |= SMB_ACL_WRITE;
			break;
		case 'x':
			perms |= SMB_ACL_EXECUTE;
			break;
		case '-':
			break;
		default:
			bad_entry(entry,
				  std::string("'") + c + "' is not a permission (r, w, x or -)");
		}
	}
	return perms;
}

uint32_t id_of(const smb_acl_entry &e)
{
	// Only user and group entries carry an id. For other tags this would read a union member that
	// means nothing, so callers test the tag first.
	return e.a_type == SMB_ACL_USER ? e.info.user.uid : e.info.group.gid;
}

// A numeric id, or a local user or group name.
uint32_t parse_id(std::string_view entry, std::string_view text, bool user)
{
	try {
		return user ? parse_uid(std::string(text)) : parse_gid(std::string(text));
	} catch (const std::invalid_argument &) {
		// The lookup's own message is replaced by one that quotes the whole entry. Exceptions of
		// other types pass through unchanged.
		bad_entry(entry, "'" + std::string(text) + "' is not a " +
				     (user ? "user" : "group") + " id or local name");
	}
}

// named says whether the ID field had text, and that alone separates a named user or group from
// the owning one: "u:1000:r--" gives SMB_ACL_USER, "u::r--" gives SMB_ACL_USER_OBJ.
enum smb_acl_tag_t parse_tag(std::string_view entry, std::string_view tag, bool named)
{
	if (tag == "u" || tag == "user") {
		return named ? SMB_ACL_USER : SMB_ACL_USER_OBJ;
	}
	if (tag == "g" || tag == "group") {
		return named ? SMB_ACL_GROUP : SMB_ACL_GROUP_OBJ;
	}
	// Tested before the plain mask and other cases, which would otherwise accept the entry and
	// silently drop its id.
	if (named && (tag == "m" || tag == "mask" || tag == "o" || tag == "other")) {
		bad_entry(entry, "a mask or other entry takes no id");
	}
	if (tag == "m" || tag == "mask") {
		return SMB_ACL_MASK;
	}
	if (tag == "o" || tag == "other") {
		return SMB_ACL_OTHER;
	}
	bad_entry(entry, "unknown tag '" + std::string(tag) + "' (u, g, m or o)");
}

// "TAG:ID:PERMS"; mask and other entries may leave out the empty id.
// Without perms: "TAG:ID", or "TAG" or "TAG:" for mask and other.
smb_acl_entry parse_entry(std::string_view entry, bool with_perms = true)
{
	std::vector<std::string_view> fields = split(entry, ':');
	// An empty id is slipped in as the middle field, so "m:r--" is read as "m::r--". The tag is
	// not looked at here, so "u:rw-" likewise means the owning user.
	if (with_perms && fields.size() == 2) {
		fields.insert(fields.begin() + 1, std::string_view());
	}
	// Padding lets both modes share the code below: "u:1000" becomes "u", "1000", "" and "m"
	// becomes "m", "", "".
	if (!with_perms && fields.size() < 3) {
		fields.resize(3);
	}
	// When removing, a third field may be present but must be empty, so "u:1000:" passes and
	// "u:1000:r--" is refused.
	if (fields.size() != 3 || (!with_perms && !fields[2].empty())) {
		bad_entry(entry, with_perms ? "expected TAG:ID:PERMS, e.g. u:1000:r--"
					    : "expected TAG:ID, e.g. u:1000");
	}
	// Zeroed first, so that without permissions a_perm stays 0; the comparison used for removal
	// does not look at it.
	smb_acl_entry e{};
	e.a_type = parse_tag(entry, fields[0], !fields[1].empty());
	if (e.a_type == SMB_ACL_USER) {
		e.info.user.uid = parse_id(entry, fields[1], true);
	} else if (e.a_type == SMB_ACL_GROUP) {
		e.info.group.gid = parse_id(entry, fields[1], false);
	}
	if (with_perms) {
		e.a_perm = parse_perms(entry, fields[2]);
	}
	return e;
}

// The non-empty entries of a comma-separated text.
template <typename Parse>
AclEntries parse_list(const std::string &text, Parse parse)
{
	AclEntries entries;
	for (std::string_view entry : split(text, ',')) {
		entry = trimmed(entry);
		// An empty text also ends here, since split gives one empty part for it, as does a
		// trailing comma.
		if (entry.empty()) {
			throw std::invalid_argument("ACL text '" + text + "' has an empty entry");
		}
		entries.push_back(parse(entry));
	}
	return entries;
}

bool same_entry(const smb_acl_entry &a, const smb_acl_entry &b)
{
	// Ids count only for named users and groups. Permissions are left out, so an entry matches its
	// counterpart whatever rights either grants.
	return a.a_type == b.a_type &&
	       ((a.a_type != SMB_ACL_USER && a.a_type != SMB_ACL_GROUP) || id_of(a) == id_of(b));
}

// The mask as setfacl recomputes it: the union of the group class's
// permissions, present when the ACL names users or groups.
void recompute_mask(AclEntries *entries)
{
	SMB_ACL_PERM_T perms = 0;
	bool named = false;
	for (const smb_acl_entry &e : *entries) {
		// The owner and other entries stay out of the union. With u:1000:r-- (4) and g::r-x (5)
		// the mask becomes 5, r-x.
		if (e.a_type == SMB_ACL_USER || e.a_type == SMB_ACL_GROUP ||
		    e.a_type == SMB_ACL_GROUP_OBJ) {
			perms |= e.a_perm;
			named = named || e.a_type != SMB_ACL_GROUP_OBJ;
		}
	}
	auto mask = std::find_if(entries->begin(), entries->end(),
				 [](const smb_acl_entry &e) { return e.a_type == SMB_ACL_MASK; });
	// An existing mask is kept and updated even when no named entry remains; a new one is added
	// only when a named entry requires it.
	if (mask != entries->end()) {
		mask->a_perm = perms;
	} else if (named) {
		smb_acl_entry e{};
		e.a_type = SMB_ACL_MASK;
		e.a_perm = perms;
		entries->push_back(e);
	}
}

void check_valid(const AclEntries &entries)
{
	auto count = [&](enum smb_acl_tag_t tag) {
		return std::count_if(entries.begin(), entries.end(),
				     [tag](const smb_acl_entry &e) { return e.a_type == tag; });
	};
	for (auto [tag, name] :
	     {std::pair{SMB_ACL_USER_OBJ, "u::"}, std::pair{SMB_ACL_GROUP_OBJ, "g::"},
	      std::pair{SMB_ACL_OTHER, "o::"}}) {
		// An empty list fails here as well, because each of the three counts is then 0.
		if (count(tag) != 1) {
			throw std::invalid_argument(std::string("an ACL needs exactly one ") +
						    name + " entry");
		}
	}
	if (count(SMB_ACL_MASK) > 1) {
		throw std::invalid_argument("an ACL has at most one m:: entry");
	}
	bool named = count(SMB_ACL_USER) + count(SMB_ACL_GROUP) > 0;
	if (named && count(SMB_ACL_MASK) == 0) {
		throw std::invalid_argument("an ACL with named users or groups needs an m:: entry");
	}
	for (std::size_t i = 0; i < entries.size(); i++) {
		// Starting at i + 1 compares each pair once and never an entry with itself.
		for (std::size_t j = i + 1; j < entries.size(); j++) {
			const smb_acl_entry &a = entries[i], &b = entries[j];
			if (a.a_type == b.a_type &&
			    (a.a_type == SMB_ACL_USER || a.a_type == SMB_ACL_GROUP) &&
			    id_of(a) == id_of(b)) {
				throw std::invalid_argument(
				    "ACL names " +
				    std::string(a.a_type == SMB_ACL_USER ? "user " : "group ") +
				    std::to_string(id_of(a)) + " twice");
			}
		}
	}
}

} // namespace

AclEntries parse_acl(const std::string &text)
{
	AclEntries entries =
	    parse_list(text, [](std::string_view entry) { return parse_entry(entry); });
	check_valid(entries);
	return entries;
}

// Changes are applied in the order of the text, so when it names the same user twice the later
// permissions win. The mask is recomputed last and thus also overrides an m:: entry given in the
// text. An empty acl works only if the text itself brings the u::, g:: and o:: entries.
AclEntries modify_acl(AclEntries acl, const std::string &text)
{
	for (const smb_acl_entry &e :
	     parse_list(text, [](std::string_view entry) { return parse_entry(entry); })) {
		auto same = std::find_if(acl.begin(), acl.end(), [&](const smb_acl_entry &old) {
			return same_entry(old, e);
		});
		if (same != acl.end()) {
			same->a_perm = e.a_perm;
		} else {
			acl.push_back(e);
		}
	}
	recompute_mask(&acl);
	check_valid(acl);
	return acl;
}

// Entries that acl does not have are ignored. Removing "m" while named users or groups remain has
// the mask added again at the end of the list, and removing "u", "g" or "o" makes check_valid
// throw.
AclEntries remove_from_acl(AclEntries acl, const std::string &text)
{
	for (const smb_acl_entry &e :
	     parse_list(text, [](std::string_view entry) { return parse_entry(entry, false); })) {
		std::erase_if(acl, [&](const smb_acl_entry &old) { return same_entry(old, e); });
	}
	recompute_mask(&acl);
	check_valid(acl);
	return acl;
}

std::string format_acl(const AclEntries &entries, bool numeric)
{
	auto user = [numeric](uid_t id) { return numeric ? std::to_string(id) : user_name(id); };
	auto group = [numeric](gid_t id) { return numeric ? std::to_string(id) : group_name(id); };
	std::string text;
	for (const smb_acl_entry &e : entries) {
		if (!text.empty()) {
			text += ',';
		}
		switch (e.a_type) {
		case SMB_ACL_USER_OBJ:
			text += "u::";
			break;
		case SMB_ACL_USER:
			text += "u:" + user(e.info.user.uid) + ":";
			break;
		case SMB_ACL_GROUP_OBJ:
			text += "g::";
			break;
		case SMB_ACL_GROUP:
			text += "g:" + group(e.info.group.gid) + ":";
			break;
		case SMB_ACL_MASK:
			text += "m::";
			break;
		case SMB_ACL_OTHER:
			text += "o::";
			break;
		default:
			// A tag outside the known set still shows up in the output, as its number, but
			// parse_acl would not accept that form.
			text += "?" + std::to_string(e.a_type) + "::";
			break;
		}
		// Only these three bits are shown, always in the order rwx, so a_perm 5 prints as "r-x".
		text += (e.a_perm & SMB_ACL_READ) != 0 ? 'r' : '-';
		text += (e.a_perm & SMB_ACL_WRITE) != 0 ? 'w' : '-';
		text += (e.a_perm & SMB_ACL_EXECUTE) != 0 ? 'x' : '-';
	}
	return text;
}

} // namespace velto::shell
