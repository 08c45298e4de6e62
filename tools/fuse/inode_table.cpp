/*
 * Keeps three maps in step under one mutex: node to inode record, file id to node, and (directory
 * node, name) to node. Lookups add to them through remember, renames and unlinks edit the name
 * links, and forget removes a record once its lookup count reaches zero. Paths are not stored but
 * built on request by walking from a node up through its parents to the root, which has no record
 * of its own.
 */
#include "inode_table.h"

#include <sys/stat.h>

#include <algorithm>

namespace velto::fuse {

// The caller holds mutex_, which is not recursive, so this calls itself and not path(). The first
// name whose directory still resolves wins; a name under a directory without a path is passed over
// for the next.
std::optional<std::string> InodeTable::path_locked(std::uint64_t node) const
{
	if (node == root) {
		return root_path_;
	}
	auto it = inodes_.find(node);
	if (it == inodes_.end()) {
		return std::nullopt;
	}
	for (const Name &n : it->second.names) {
		if (std::optional<std::string> dir = path_locked(n.parent)) {
			// A root path of "/" already ends in the separator: name "a" gives "/a", while under
			// "/d" it gives "/d/a".
			return *dir == "/" ? "/" + n.name : *dir + "/" + n.name;
		}
	}
	return std::nullopt;
}

std::optional<std::string> InodeTable::path(std::uint64_t node) const
{
	std::lock_guard lock(mutex_);
	return path_locked(node);
}

std::optional<std::string> InodeTable::child_path(std::uint64_t parent, std::string_view name) const
{
	std::lock_guard lock(mutex_);
	std::optional<std::string> dir = path_locked(parent);
	if (!dir) {
		return std::nullopt;
	}
	// Only the directory has to resolve; the name itself is not looked up, so it may be one the
	// table has never seen.
	return (*dir == "/" ? "/" : *dir + "/") + std::string(name);
}

std::uint64_t InodeTable::remember(std::uint64_t parent, std::string_view name, FileId id,
				   mode_t type)
{
	std::lock_guard lock(mutex_);
	NameKey key{parent, std::string(name)};
	// next_ is used up only if the id is new. It never goes back, so a forgotten node's number is
	// not given out again.
	auto [id_it, added] = by_id_.try_emplace(id, next_);
	std::uint64_t node = id_it->second;
	Inode &inode = inodes_[node];
	if (added) {
		next_++;
		inode.id = id;
	}
	inode.type = type & S_IFMT;
	auto name_it = by_name_.find(key);
	// A pair already linked to this node is skipped, which keeps names free of duplicates; only
	// the lookup count grows.
	if (name_it == by_name_.end() || name_it->second != node) {
		/* The name named another file before (removed or replaced
		 * behind the bridge's back): that file loses it. */
		if (name_it != by_name_.end()) {
			drop_name_locked(parent, name);
		}
		by_name_[key] = node;
		inode.names.push_back({parent, key.second});
	}
	inode.lookups++;
	return node;
}

void InodeTable::forget(std::uint64_t node, std::uint64_t n)
{
	std::lock_guard lock(mutex_);
	auto it = inodes_.find(node);
	if (node == root || it == inodes_.end()) {
		return;
	}
	Inode &inode = it->second;
	// The count is unsigned, so the subtraction is capped: forgetting 5 of 2 lookups leaves 0
	// instead of wrapping round.
	inode.lookups -= std::min(n, inode.lookups);
	if (inode.lookups > 0) {
		return;
	}
	for (const Name &name : inode.names) {
		by_name_.erase({name.parent, name.name});
	}
	/* Names in a directory the kernel forgot go with it; the kernel
	 * forgets a directory only after its entries, so these are names of
	 * files it still knows under other names. */
	auto first = by_name_.lower_bound({node, std::string()});
	auto last = first;
	while (last != by_name_.end() && last->first.first == node) {
		++last;
	}
	for (auto e = first; e != last; ++e) {
		if (auto child = inodes_.find(e->second); child != inodes_.end()) {
			std::erase_if(child->second.names,
				      [&](const Name &x) { return x.parent == node; });
		}
	}
	by_name_.erase(first, last);
	by_id_.erase(inode.id);
	// Comes last, because inode refers into this record.
	inodes_.erase(it);
}

std::optional<std::uint64_t> InodeTable::node_at(std::uint64_t parent, std::string_view name) const
{
	std::lock_guard lock(mutex_);
	auto it = by_name_.find({parent, std::string(name)});
	if (it == by_name_.end()) {
		return std::nullopt;
	}
	return it->second;
}

mode_t InodeTable::type(std::uint64_t node) const
{
	std::lock_guard lock(mutex_);
	if (node == root) {
		return S_IFDIR;
	}
	auto it = inodes_.find(node);
	return it == inodes_.end() ? 0 : it->second.type;
}

void InodeTable::drop_name_locked(std::uint64_t parent, std::string_view name)
{
	auto it = by_name_.find({parent, std::string(name)});
	if (it == by_name_.end()) {
		return;
	}
	if (auto inode = inodes_.find(it->second); inode != inodes_.end()) {
		std::erase_if(inode->second.names,
			      [&](const Name &x) { return x.parent == parent && x.name == name; });
	}
	by_name_.erase(it);
}

void InodeTable::unlinked(std::uint64_t parent, std::string_view name)
{
	std::lock_guard lock(mutex_);
	drop_name_locked(parent, name);
}

void InodeTable::renamed(std::uint64_t parent, std::string_view name, std::uint64_t to_parent,
			 std::string_view to_name)
{
	std::lock_guard lock(mutex_);
	auto it = by_name_.find({parent, std::string(name)});
	if (it == by_name_.end()) {
		// The source was never looked up, so there is no node to move, but the target name no
		// longer means its old file.
		drop_name_locked(to_parent, to_name);
		return;
	}
	// Copied before the drop, which erases the entry that it points to. When a directory moves,
	// its entries need no change: they refer to it by node number, so their paths follow.
	std::uint64_t node = it->second;
	drop_name_locked(parent, name);
	drop_name_locked(to_parent, to_name);
	by_name_[{to_parent, std::string(to_name)}] = node;
	inodes_[node].names.push_back({to_parent, std::string(to_name)});
}

std::vector<std::uint64_t> InodeTable::nodes() const
{
	std::lock_guard lock(mutex_);
	std::vector<std::uint64_t> all;
	all.reserve(inodes_.size());
	for (const auto &[node, inode] : inodes_) {
		all.push_back(node);
	}
	return all;
}

std::size_t InodeTable::size() const
{
	std::lock_guard lock(mutex_);
	return inodes_.size() + 1;
}

} // namespace velto::fuse
