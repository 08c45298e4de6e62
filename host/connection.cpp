/*
 * Share connections: a connection's records and module chain built from the
 * share's configuration, and connect and disconnect through that chain.
 */
#include "host_internal.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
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
	velto::internal::report_failure(error, std::move(text));
	talloc_free(conn);
	errno = error_number;
	return nullptr;
}

std::function<void(const std::string &)> connect_notice;

/* The hosting program's connect advice, by back-end name. */
std::map<std::string, velto::ConnectAdvice, std::less<>> connect_advice;

/* The advice of the first module of names that has one, or nullptr. */
const velto::ConnectAdvice *advice_for(const std::vector<std::string> &names)
{
	for (const std::string &name : names) {
		auto found = connect_advice.find(name);
		if (found != connect_advice.end()) {
			return &found->second;
		}
	}
	return nullptr;
}

/*
 * While a connect takes longer than a moment (a back end waiting for a
 * server that does not answer), says once what it waits for.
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
			if (!done_.wait_for(lock, std::chrono::seconds(2),
					    [this] { return finished_; })) {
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

void set_connect_advice(const std::string &backend, ConnectAdvice advice)
{
	if (!advice.failure && !advice.waiting) {
		connect_advice.erase(backend);
		return;
	}
	connect_advice[backend] = std::move(advice);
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
	    (conn->cwd_fsp = make_fsp(conn, conn, path)) == nullptr ||
	    !internal::start_confinement(conn, snum)) {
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
	const ConnectAdvice *advice = advice_for(names);
	int result;
	{
		WaitingNotice notice(advice != nullptr && advice->waiting ? connect_notice
									  : nullptr,
				     [&] { return advice->waiting(snum, service); });
		result = vfs_call<&vfs_fn_pointers::connect_fn>(conn, service.c_str(),
								user_name.c_str());
	}
	if (result < 0) {
		int saved = errno;
		release_handle_data(conn);
		return fail(conn, saved, error,
			    advice != nullptr && advice->failure
				? advice->failure(snum, service, saved)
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

} // namespace velto
