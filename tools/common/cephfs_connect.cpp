/*
 * What a failed or slow connect of a CephFS share is about, in one line:
 * the configuration file, the cephx user, its key, or the monitors it
 * waits for.  The libcephfs settings are read from the share's
 * "ceph:config_file" the way libcephfs reads them: [global], then
 * [client], then [client.NAME], later ones winning.  The tools hand these
 * texts to the host layer as the connect advice of the "ceph" module.
 */
#include "cephfs_connect.h"

#include "velto_host.h"

#include <fcntl.h>
#include <ini.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>

namespace {

// The settings of a client's configuration file that error texts name.
struct ClientSettings {
	std::string mon_host;
	std::string keyring;
	std::string mountpoint;
};

// The values found so far, each with the rank of its section (global 0,
// client 1, client.NAME 2).
struct ParseState {
	std::string entity;
	ClientSettings settings;
	int ranks[3] = {-1, -1, -1};
};

// libcephfs treats blanks, underscores and dashes in names alike; case
// does not matter either.
std::string ceph_key(const char *name)
{
	std::string key;
	for (const char *c = name; *c != '\0'; ++c) {
		if (strchr(" \t_-", *c) == nullptr) {
			key += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
		}
	}
	return key;
}

int on_value(void *user, const char *section, const char *name, const char *value)
{
	auto *state = static_cast<ParseState *>(user);
	int rank = strcmp(section, "global") == 0   ? 0
		   : strcmp(section, "client") == 0 ? 1
		   : state->entity == section       ? 2
						    : -1;
	if (rank < 0) {
		return 1;
	}
	std::string key = ceph_key(name);
	struct {
		const char *key;
		std::string *value;
		int *rank;
	} fields[] = {{"monhost", &state->settings.mon_host, &state->ranks[0]},
		      {"keyring", &state->settings.keyring, &state->ranks[1]},
		      {"clientmountpoint", &state->settings.mountpoint, &state->ranks[2]}};
	for (auto &f : fields) {
		if (key == f.key && rank >= *f.rank) {
			*f.value = value;
			*f.rank = rank;
		}
	}
	return 1;
}

/* The most of a configuration file that is read for a text: libcephfs
 * refuses larger ones anyway. */
constexpr std::size_t conf_read_limit = 4 << 20;

/* Reads a configuration file that is a regular file, at most
 * conf_read_limit bytes of it; a directory, a device or a fifo is never
 * read (a fifo would block, /dev/zero never end).  Empty with why set when
 * it cannot be read. */
std::string read_conf_file(const char *path, std::string *why)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		*why = strerror(errno);
		if (fd >= 0) {
			close(fd);
		}
		return {};
	}
	std::string text;
	if (!S_ISREG(st.st_mode)) {
		*why = S_ISDIR(st.st_mode) ? "is a directory, not a configuration file"
					   : "is not a regular file, not a configuration file";
	} else {
		text.resize(conf_read_limit);
		ssize_t n = read(fd, text.data(), text.size());
		if (n < 0) {
			*why = strerror(errno);
		}
		text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
	}
	close(fd);
	return text;
}

ClientSettings read_settings(const std::string &text, const std::string &user)
{
	ParseState state;
	state.entity = "client." + user;
	ini_parse_string(text.c_str(), on_value, &state);
	return state.settings;
}

struct Subject {
	std::string share;
	const char *conf_file;
	std::string user;
	ClientSettings settings;
	/* Why the configuration file cannot be read; empty when it can. */
	std::string conf_fault;
};

Subject subject_of(int snum, const std::string &share)
{
	const char *conf_file = lp_parm_const_string(snum, "ceph", "config_file", nullptr);
	const char *user = lp_parm_const_string(snum, "ceph", "user_id", nullptr);
	Subject s{share, conf_file, user != nullptr ? user : "admin", {}, {}};
	if (conf_file != nullptr) {
		s.settings = read_settings(read_conf_file(conf_file, &s.conf_fault), s.user);
	}
	return s;
}

std::string monitors(const Subject &s)
{
	return s.settings.mon_host.empty() ? "the monitors"
					   : "the monitors at " + s.settings.mon_host;
}

std::string conf_name(const Subject &s)
{
	return s.conf_file != nullptr ? s.conf_file : "libcephfs's default configuration file";
}

/* Whether fd becomes ready for events within a second. */
bool ready_soon(int fd, short events)
{
	pollfd p{fd, events, 0};
	return poll(&p, 1, 1000) == 1 && (p.revents & events) != 0;
}

/* Whether a Ceph daemon answers at host:port: it greets a new connection
 * with its banner ("ceph v2" or "ceph v027"), which an address where
 * nothing listens, or something else does, does not send. */
bool greets(const std::string &host, const std::string &port)
{
	addrinfo hints{};
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *found = nullptr;
	if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
		return false;
	}
	bool answered = false;
	for (addrinfo *a = found; a != nullptr && !answered; a = a->ai_next) {
		int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
				a->ai_protocol);
		if (fd < 0) {
			continue;
		}
		char banner[6];
		int error = 0;
		socklen_t length = sizeof(error);
		answered = (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) &&
			   ready_soon(fd, POLLOUT) &&
			   getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
			   error == 0 && ready_soon(fd, POLLIN) &&
			   recv(fd, banner, sizeof(banner), MSG_WAITALL) == sizeof(banner) &&
			   memcmp(banner, "ceph v", sizeof(banner)) == 0;
		close(fd);
	}
	freeaddrinfo(found);
	return answered;
}

/* Whether one of the monitors of mon_host ("[v2:IP:PORT,v1:IP:PORT]",
 * "IP:PORT,IP" or host names, as libcephfs reads it) answers. */
bool monitors_answer(std::string mon_host)
{
	for (char &c : mon_host) {
		c = strchr("[],; \t", c) != nullptr ? ' ' : c;
	}
	std::istringstream words(mon_host);
	for (std::string addr; words >> addr;) {
		if (addr.starts_with("v1:") || addr.starts_with("v2:")) {
			addr.erase(0, 3);
		}
		addr = addr.substr(0, addr.find('/'));
		std::size_t colon = addr.rfind(':');
		if (colon != std::string::npos) {
			if (greets(addr.substr(0, colon), addr.substr(colon + 1))) {
				return true;
			}
		} else if (greets(addr, "3300") || greets(addr, "6789")) {
			return true;
		}
	}
	return false;
}

} // namespace

namespace velto::tools {

std::string cephfs_connect_failure_text(int snum, const std::string &share, int error_number)
{
	Subject s = subject_of(snum, share);
	std::string head = "connecting share '" + share + "' failed: ";
	std::string why = strerror(error_number);
	std::string user = "cephx user client." + s.user;
	/* Whatever libcephfs answered, a file it could not have read is the
	 * cause to name. */
	if (!s.conf_fault.empty()) {
		return head + "ceph:config_file " + s.conf_file + ": " + s.conf_fault;
	}
	switch (error_number) {
	case ENOENT:
		if (s.conf_file != nullptr && access(s.conf_file, R_OK) != 0) {
			return head + "ceph:config_file " + s.conf_file + ": " + why;
		}
		if (!s.settings.mountpoint.empty() && s.settings.mountpoint != "/") {
			return head + "the client_mountpoint " + s.settings.mountpoint + " of " +
			       conf_name(s) + " does not exist on the file system (" + why + ")";
		}
		return head + why + " (" + user + ", " + conf_name(s) + ")";
	case EACCES:
		return head + user + " was refused by " + monitors(s) +
		       ": no such user, or its key does not match (" + why + ")";
	case EPERM:
		return head + user + " may not mount " +
		       (s.settings.mountpoint.empty() ? std::string("the file system's root")
						      : s.settings.mountpoint) +
		       ": its caps are limited to a path; set client_mountpoint to that path in " +
		       conf_name(s) + " (" + why + ")";
	case EIO:
		return head + "the key of " + user + " in " +
		       (s.settings.keyring.empty() ? std::string("its keyring")
						   : s.settings.keyring) +
		       " is malformed or unreadable (" + why + ")";
	case ETIMEDOUT:
		if (!s.settings.mon_host.empty() && monitors_answer(s.settings.mon_host)) {
			return head + monitors(s) +
			       " answer, but the file system's MDS did not serve the mount within "
			       "the client mount timeout: is an MDS active and responsive? (" +
			       why + ")";
		}
		return head + "no answer from " + monitors(s) +
		       " within the client mount timeout (" + why + ")";
	default:
		return head + why;
	}
}

std::string cephfs_connect_waiting_text(int snum, const std::string &share)
{
	Subject s = subject_of(snum, share);
	std::string who = "(cephx user client." + s.user + ", " + conf_name(s) + ")";
	if (!s.settings.mon_host.empty() && monitors_answer(s.settings.mon_host)) {
		return "connecting share '" + share + "': " + monitors(s) +
		       " answer; waiting for the file system's MDS " + who;
	}
	return "connecting share '" + share + "': waiting for " + monitors(s) + " " + who;
}

void advise_cephfs_connects()
{
	set_connect_advice("ceph", {cephfs_connect_failure_text, cephfs_connect_waiting_text});
}

} // namespace velto::tools
