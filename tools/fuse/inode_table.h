// The bridge's inodes: one kernel inode per file of the file system, however
// many names it has, and a way to reach each one by name through the module.
//
// The kernel knows an inode by the node number the bridge gave it in a
// lookup reply, and keeps it until it forgets as many lookups as it was
// given.  The module's operations take paths (and descriptors), so each node
// keeps the names it was found under (directory node and name); its path is
// the path of one such directory joined with the name.  A file found under a
// second name (a hard link: the same device and inode number) is the node it
// already has, so every name shares the kernel's cached attributes.  Renames
// and unlinks made through the bridge move and drop names, so paths stay
// right; a name's directory that the kernel forgets takes the name with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velto::fuse {

// A file of the file system as its stat tells it apart.
struct FileId {
	std::uint64_t dev = 0;
	std::uint64_t ino = 0;
	auto operator<=>(const FileId &) const = default;
};

class InodeTable {
public:
	// The node of the share's root, which the kernel never forgets.
	static constexpr std::uint64_t root = 1;

	explicit InodeTable(std::string root_path) : root_path_(std::move(root_path)) {}

	// The share path of node, or nothing for a node the table does not know
	// or that has no name left (removed while the kernel still holds it).
	std::optional<std::string> path(std::uint64_t node) const;
	// The share path of name in directory node parent.
	std::optional<std::string> child_path(std::uint64_t parent, std::string_view name) const;

	// name in parent was found to be the file id of type (S_IFMT bits):
	// its node (the one the file has, or a new one), counted as one more
	// lookup by the kernel.
	std::uint64_t remember(std::uint64_t parent, std::string_view name, FileId id, mode_t type);
	// The kernel forgets n lookups of node; at none left the node goes,
	// with the names of its entries.
	void forget(std::uint64_t node, std::uint64_t n);

	// The node known under name in parent, if any.
	std::optional<std::uint64_t> node_at(std::uint64_t parent, std::string_view name) const;
	// The file type a node was found with (0 for an unknown node).
	mode_t type(std::uint64_t node) const;

	// name in parent was removed.
	void unlinked(std::uint64_t parent, std::string_view name);
	// name in parent is now to_name in to_parent, over whatever was there.
	void renamed(std::uint64_t parent, std::string_view name, std::uint64_t to_parent,
		     std::string_view to_name);

	// Every node but the root, for dropping what the kernel caches.
	std::vector<std::uint64_t> nodes() const;
	// Nodes known, the root included.
	std::size_t size() const;

private:
	struct Name {
		std::uint64_t parent;
		std::string name;
	};
	struct Inode {
		FileId id;
		mode_t type = 0;
		std::uint64_t lookups = 0;
		std::vector<Name> names;
	};
	using NameKey = std::pair<std::uint64_t, std::string>;

	std::optional<std::string> path_locked(std::uint64_t node) const;
	void drop_name_locked(std::uint64_t parent, std::string_view name);

	const std::string root_path_;
	mutable std::mutex mutex_;
	std::unordered_map<std::uint64_t, Inode> inodes_;
	std::map<FileId, std::uint64_t> by_id_;
	std::map<NameKey, std::uint64_t> by_name_;
	std::uint64_t next_ = root + 1;
};

} // namespace velto::fuse
