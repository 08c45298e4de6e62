/*
 * Confinement of names to their share: a name a hosting program hands to a
 * connection's chain is resolved component by component through the chain
 * (lstat, and readlinkat for a symbolic link) and refused when it lands
 * outside the share's path.
 *
 * Nothing is cached but the share's own path, resolved at the first check:
 * other clients of the file system change links without this connection
 * seeing it, so a resolved directory could not be trusted for longer than
 * the call it was resolved for.
 */
#include "host_internal.h"

#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>

namespace {

/* Links followed in one resolution before it ends in ELOOP, as on Linux. */
constexpr int max_links = 40;

thread_local std::string refusal;

/* What a connection is confined to, on the connection's talloc tree. */
struct Confinement {
	std::once_flag resolved;
	/* The share's path resolved from the mount's root: "/" or without a
	 * trailing '/'. */
	std::string root;
	/* The share's path as configured, by text: itself a way in when it
	 * is a link (a name whose last link is not followed). */
	std::string named;
	bool links_may_leave = false;
};

int free_confinement(Confinement *c)
{
	c->~Confinement();
	return 0;
}

/* The components of a path; a trailing '/' reads as a last ".", so that
 * the name before it is resolved, as the system does. */
std::deque<std::string> components(std::string_view path)
{
	std::deque<std::string> parts;
	while (!path.empty()) {
		std::size_t end = path.find('/');
		std::string_view part = path.substr(0, end);
		if (!part.empty()) {
			parts.emplace_back(part);
		}
		if (end == std::string_view::npos) {
			break;
		}
		path.remove_prefix(end + 1);
		if (path.empty() && !parts.empty()) {
			parts.emplace_back(".");
		}
	}
	return parts;
}

std::string joined(const std::vector<std::string> &parts)
{
	std::string path;
	for (const std::string &part : parts) {
		path += "/" + part;
	}
	return path.empty() ? "/" : path;
}

/* Applies "." and ".." of todo to parts by text alone. */
void walk_by_text(std::vector<std::string> &parts, std::deque<std::string> &todo)
{
	for (const std::string &part : todo) {
		if (part == "..") {
			if (!parts.empty()) {
				parts.pop_back();
			}
		} else if (part != ".") {
			parts.push_back(part);
		}
	}
	todo.clear();
}

/* path with "." and ".." applied by text alone. */
std::string by_text(std::string_view path)
{
	std::deque<std::string> todo = components(path);
	std::vector<std::string> parts;
	walk_by_text(parts, todo);
	return joined(parts);
}

/* The mode of path through the chain without following a last link; 0 or
 * the errno. */
int lstat_mode(connection_struct *conn, const std::string &path, mode_t *mode)
{
	smb_filename name{};
	name.base_name = const_cast<char *>(path.c_str());
	if (velto::vfs_call_from<&vfs_fn_pointers::lstat_fn>(conn->vfs_handles, &name) != 0) {
		return errno != 0 ? errno : EIO;
	}
	*mode = name.st.st_ex_mode;
	return 0;
}

int link_text(connection_struct *conn, const std::string &path, std::string *text)
{
	smb_filename name{};
	name.base_name = const_cast<char *>(path.c_str());
	char buf[PATH_MAX];
	int n =
	    velto::vfs_call_from<&vfs_fn_pointers::readlinkat_fn>(conn->vfs_handles, conn->cwd_fsp,
								  &name, buf, sizeof(buf));
	if (n < 0) {
		return errno != 0 ? errno : EIO;
	}
	if (n == 0) {
		return ENOENT; /* an empty link leads nowhere */
	}
	text->assign(buf, static_cast<std::size_t>(n));
	return 0;
}

/*
 * Resolves path (absolute) from the mount's root into *out.  Components
 * that do not exist (or lie below a non-directory) end the lookups: the
 * rest is taken by text, and the operation itself gives its answer for
 * them.  A chain without lstat has no links the host can see.  Any other
 * failure of a lookup is the answer.  known is a resolved directory that
 * path may start with; its components are not looked up again.
 */
int resolve(connection_struct *conn, const std::string &path, bool follow_last,
	    const std::string &known, std::string *out)
{
	std::vector<std::string> parts;
	std::deque<std::string> todo;
	if (known.size() > 1 && path.starts_with(known) &&
	    (path.size() == known.size() || path[known.size()] == '/')) {
		for (std::string &part : components(known)) {
			parts.push_back(std::move(part));
		}
		todo = components(std::string_view(path).substr(known.size()));
	} else {
		todo = components(path);
	}
	int links = 0;
	while (!todo.empty()) {
		std::string part = std::move(todo.front());
		todo.pop_front();
		if (part == "." || part == "..") {
			if (part == ".." && !parts.empty()) {
				parts.pop_back();
			}
			continue;
		}
		parts.push_back(part);
		if (todo.empty() && !follow_last) {
			break;
		}
		std::string here = joined(parts);
		mode_t mode = 0;
		int error = lstat_mode(conn, here, &mode);
		if (error == ENOENT || error == ENOTDIR || error == ENOSYS) {
			walk_by_text(parts, todo);
			break;
		}
		if (error != 0) {
			return error;
		}
		if (!S_ISLNK(mode)) {
			continue;
		}
		std::string text;
		if (++links > max_links) {
			return ELOOP;
		}
		if ((error = link_text(conn, here, &text)) != 0) {
			return error;
		}
		parts.pop_back();
		if (text[0] == '/') {
			parts.clear();
		}
		std::deque<std::string> target = components(text);
		todo.insert(todo.begin(), target.begin(), target.end());
	}
	*out = joined(parts);
	return 0;
}

bool inside(const std::string &path, const std::string &root)
{
	return root == "/" ||
	       (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'));
}

/* The absolute path of name seen from dirfsp, as the module reads it:
 * relative names from the current-directory record. */
std::string absolute_name(connection_struct *conn, const files_struct *dirfsp, const char *name)
{
	if (name[0] == '/') {
		return name;
	}
	std::string base = conn->cwd_fsp->fsp_name->base_name;
	if (dirfsp != nullptr && dirfsp != conn->cwd_fsp && dirfsp->fsp_name != nullptr &&
	    strcmp(dirfsp->fsp_name->base_name, ".") != 0) {
		const char *dir = dirfsp->fsp_name->base_name;
		base = dir[0] == '/' ? std::string(dir) : base + "/" + dir;
	}
	return base + "/" + name;
}

} // namespace

namespace velto::internal {

bool start_confinement(connection_struct *conn, int snum)
{
	void *mem = talloc_size(conn, sizeof(Confinement));
	if (mem == nullptr) {
		return false;
	}
	Confinement *c = new (mem) Confinement;
	talloc_set_name_const(c, "Confinement");
	talloc_set_destructor(c, free_confinement);
	c->links_may_leave = share_bool(snum, "follow outside links", false);
	conn->host_private = c;
	return true;
}

} // namespace velto::internal

namespace velto {

namespace detail {

void clear_refusal()
{
	refusal.clear();
}

bool open_follows(int flags)
{
	bool exclusive = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
	return (flags & O_NOFOLLOW) == 0 && !exclusive;
}

bool link_follows(int flags)
{
	return (flags & AT_SYMLINK_FOLLOW) != 0;
}

} // namespace detail

const std::string &confinement_refusal()
{
	return refusal;
}

int confine_name(connection_struct *conn, const files_struct *dirfsp, const smb_filename *name,
		 bool follow_last)
{
	auto *c = static_cast<Confinement *>(conn->host_private);
	if (c == nullptr || name == nullptr || name->base_name == nullptr) {
		return 0;
	}
	std::call_once(c->resolved, [conn, c] {
		std::string root = conn->connectpath;
		if (root.empty() || root[0] != '/') {
			root = "/" + root;
		}
		c->named = by_text(root);
		std::string resolved;
		bool known = !c->links_may_leave && resolve(conn, root, true, "", &resolved) == 0;
		c->root = known ? resolved : c->named;
	});
	if (c->root == "/") {
		return 0; /* nothing lies above the mount's root */
	}
	std::string path = absolute_name(conn, dirfsp, name->base_name);
	std::string resolved;
	if (c->links_may_leave) {
		resolved = by_text(path);
	} else if (int error = resolve(conn, path, follow_last, c->root, &resolved); error != 0) {
		errno = error;
		return -1;
	}
	if (inside(resolved, c->root) || resolved == c->named) {
		return 0;
	}
	refusal = "leads outside the share (to " + resolved + ")";
	DBG_WARNING("%s: %s\n", name->base_name, refusal.c_str());
	errno = EACCES;
	return -1;
}

} // namespace velto
