/*
 * Share connections, file records and the module-chain entry points.
 */
#include "host_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace {

std::string process_user()
{
	struct passwd pw;
	struct passwd *found = nullptr;
	char buf[1024];
	if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr) {
		return found->pw_name;
	}
	return std::to_string(geteuid());
}

/* Module names of "vfs objects": separated by blanks or commas. */
std::vector<std::string> module_names(const char *list)
{
	std::vector<std::string> names;
	std::string_view rest(list);
	while (true) {
		std::size_t start = rest.find_first_not_of(" \t,");
		if (start == std::string_view::npos) {
			return names;
		}
		rest.remove_prefix(start);
		std::size_t end = rest.find_first_of(" \t,");
		names.emplace_back(rest.substr(0, end));
		rest.remove_prefix(names.back().size());
	}
}

void release_handle_data(connection_struct *conn)
{
	for (vfs_handle_struct *h = conn->vfs_handles; h != nullptr; h = h->next) {
		if (h->free_data != nullptr && h->data != nullptr) {
			h->free_data(&h->data);
		}
	}
}

connection_struct *fail(connection_struct *conn, int error_number, std::string *error,
			std::string text)
{
	DEBUG(0, "%s\n", text.c_str());
	if (error != nullptr) {
		*error = std::move(text);
	}
	talloc_free(conn);
	errno = error_number;
	return nullptr;
}

std::function<void(const std::string &)> connect_notice;

/*
 * While a connect takes longer than a moment (an unreachable monitor makes
 * libcephfs wait up to its mount timeout), says once what it waits for.
 */
class WaitingNotice {
public:
	WaitingNotice(std::function<void(const std::string &)> notice,
		      std::function<std::string()> text)
	{
		if (!notice) {
			return;
		}
		waiter_ = std::thread([this, notice = std::move(notice), text = std::move(text)] {
			std::unique_lock<std::mutex> lock(mutex_);
			if (!done_.wait_for(lock, std::chrono::seconds(2), [this] { return finished_; })) {
				notice(text());
			}
		});
	}
	~WaitingNotice()
	{
		if (!waiter_.joinable()) {
			return;
		}
		{
			std::lock_guard<std::mutex> lock(mutex_);
			finished_ = true;
		}
		done_.notify_one();
		waiter_.join();
	}
	WaitingNotice(const WaitingNotice &) = delete;
	WaitingNotice &operator=(const WaitingNotice &) = delete;

private:
	std::mutex mutex_;
	std::condition_variable done_;
	bool finished_ = false;
	std::thread waiter_;
};

} // namespace

namespace velto {

void set_connect_notice(std::function<void(const std::string &)> notice)
{
	connect_notice = std::move(notice);
}

connection_struct *connect_share(TALLOC_CTX *mem_ctx, const char *share, std::string *error,
				 const char *user)
{
	int snum = share_number(share);
	if (snum < 0) {
		return fail(nullptr, ENOENT, error,
			    std::string("share '") + share + "' is not defined in " +
				internal::config_origin());
	}
	const char *path = share_option(snum, "path", nullptr);
	const char *objects = share_option(snum, "vfs objects", "");
	std::vector<std::string> names = module_names(objects);
	if (path == nullptr || names.empty()) {
		return fail(nullptr, EINVAL, error,
			    std::string("share '") + share + "' in " + internal::config_origin() +
				" needs both \"path\" and \"vfs objects\"");
	}

	connection_struct *conn = talloc_zero(mem_ctx, connection_struct);
	if (conn == nullptr || (conn->params = talloc_zero(conn, struct share_params)) == nullptr ||
	    (conn->connectpath = talloc_strdup(conn, path)) == nullptr ||
	    (conn->cwd_fsp = make_fsp(conn, conn, path)) == nullptr) {
		return fail(conn, ENOMEM, error, "out of memory connecting a share");
	}
	conn->params->service = snum;
	conn->cwd_fsp->fd = AT_FDCWD;
	conn->cwd_fsp->fsp_flags.is_directory = true;

	vfs_handle_struct *last = nullptr;
	for (const std::string &name : names) {
		std::string why;
		const vfs_fn_pointers *fns = load_backend(name.c_str(), &why);
		if (fns == nullptr) {
			return fail(conn, ENOENT, error,
				    std::string("share '") + share + "': back end '" + name +
					"': " + why);
		}
		vfs_handle_struct *h = talloc_zero(conn, vfs_handle_struct);
		if (h == nullptr || (h->param = talloc_strdup(h, name.c_str())) == nullptr) {
			return fail(conn, ENOMEM, error, "out of memory connecting a share");
		}
		h->conn = conn;
		h->fns = fns;
		h->prev = last;
		(last != nullptr ? last->next : conn->vfs_handles) = h;
		last = h;
	}

	std::string user_name = user != nullptr ? user : process_user();
	std::string service = share_names()[static_cast<std::size_t>(snum)];
	bool ceph = std::find(names.begin(), names.end(), "ceph") != names.end();
	int result;
	{
		WaitingNotice notice(ceph && connect_notice ? connect_notice : nullptr,
				     [&] { return internal::connect_waiting_text(snum, service); });
		result = vfs_call<&vfs_fn_pointers::connect_fn>(conn, service.c_str(),
								 user_name.c_str());
	}
	if (result < 0) {
		int saved = errno;
		release_handle_data(conn);
		return fail(conn, saved, error,
			    ceph ? internal::connect_failure_text(snum, service, saved)
				 : "connecting share '" + service + "' failed: " + strerror(saved));
	}
	return conn;
}

void disconnect_share(connection_struct *conn)
{
	if (conn == nullptr) {
		return;
	}
	vfs_call<&vfs_fn_pointers::disconnect_fn>(conn);
	release_handle_data(conn);
	talloc_free(conn);
}

files_struct *make_fsp(connection_struct *conn, TALLOC_CTX *mem_ctx, const smb_filename *name)
{
	files_struct *fsp = talloc_zero(mem_ctx, files_struct);
	if (fsp == nullptr) {
		return nullptr;
	}
	fsp->fsp_name = synthetic_smb_fname(fsp, name->base_name, name->stream_name, &name->st,
					    name->twrp, name->flags);
	if (fsp->fsp_name == nullptr) {
		talloc_free(fsp);
		return nullptr;
	}
	fsp->fsp_name->fsp = fsp;
	fsp->conn = conn;
	fsp->fd = -1;
	return fsp;
}

files_struct *make_fsp(connection_struct *conn, TALLOC_CTX *mem_ctx, const char *path)
{
	smb_filename name{};
	name.base_name = const_cast<char *>(path);
	return make_fsp(conn, mem_ctx, &name);
}

} // namespace velto

using velto::vfs_call_from;

extern "C" {

/* Refreshes fsp->fsp_name->st: fstat for an open descriptor, stat of the
 * name for a record without one (fd < 0, AT_FDCWD included). */
NTSTATUS vfs_stat_fsp(struct files_struct *fsp)
{
	vfs_handle_struct *head = fsp->conn->vfs_handles;
	int r = fsp->fd >= 0 ? smb_vfs_call_fstat(head, fsp, &fsp->fsp_name->st)
			     : smb_vfs_call_stat(head, fsp->fsp_name);
	return r == 0 ? NT_STATUS_OK : map_nt_error_from_unix(errno);
}

ssize_t smb_vfs_call_getxattr(struct vfs_handle_struct *handle,
			      const struct smb_filename *smb_fname, const char *name, void *value,
			      size_t size)
{
	return vfs_call_from<&vfs_fn_pointers::getxattr_fn>(handle, smb_fname, name, value, size);
}

ssize_t smb_vfs_call_fgetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			       const char *name, void *value, size_t size)
{
	return vfs_call_from<&vfs_fn_pointers::fgetxattr_fn>(handle, fsp, name, value, size);
}

int smb_vfs_call_setxattr(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
			  const char *name, const void *value, size_t size, int flags)
{
	return vfs_call_from<&vfs_fn_pointers::setxattr_fn>(handle, smb_fname, name, value, size,
							     flags);
}

int smb_vfs_call_fsetxattr(struct vfs_handle_struct *handle, struct files_struct *fsp,
			   const char *name, const void *value, size_t size, int flags)
{
	return vfs_call_from<&vfs_fn_pointers::fsetxattr_fn>(handle, fsp, name, value, size,
							      flags);
}

int smb_vfs_call_removexattr(struct vfs_handle_struct *handle,
			     const struct smb_filename *smb_fname, const char *name)
{
	return vfs_call_from<&vfs_fn_pointers::removexattr_fn>(handle, smb_fname, name);
}

int smb_vfs_call_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
	return vfs_call_from<&vfs_fn_pointers::stat_fn>(handle, smb_fname);
}

int smb_vfs_call_fstat(struct vfs_handle_struct *handle, struct files_struct *fsp,
		       SMB_STRUCT_STAT *psbuf)
{
	return vfs_call_from<&vfs_fn_pointers::fstat_fn>(handle, fsp, psbuf);
}

} // extern "C"
