// A host process of its own for the lock tests: one connection to the test
// share with "ceph:cluster locks = yes", hence a CephFS client of its own,
// driven line by line on stdin with one answer line each on stdout:
//
//   open PATH                           -> ok | errno N
//   lock setlk|setlkw|getlk rd|wr|un START LEN
//                                       -> ok | held | free | errno N
//   getlock rd|wr START LEN             -> free | TYPE START LEN PID | errno N
//   flock ex|sh|un                      -> ok | errno N
//   close                               -> ok | errno N
//   id                                  -> the client's instance id
//   pid                                 -> the process id
//   use N                               -> ok: the commands above act on
//                                          open record N (0 to 3; 0 at
//                                          first) from now on
//
// End of input closes what is open, disconnects and ends the process.
#include <fcntl.h>
#include <unistd.h>

#include <cephfs/libcephfs.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "cluster_fixture.h"

namespace {

using F = vfs_fn_pointers;

std::string errno_answer()
{
	return "errno " + std::to_string(errno);
}

const std::map<std::string, int> lock_types = {{"rd", F_RDLCK}, {"wr", F_WRLCK}, {"un", F_UNLCK}};
const std::map<std::string, int> lock_ops = {{"setlk", F_SETLK},
					     {"setlkw", F_SETLKW},
					     {"getlk", F_GETLK}};
// The share access that asks for each whole-file lock.
const std::map<std::string, uint32_t> flock_access = {{"ex", 0},
						      {"sh", FILE_SHARE_READ},
						      {"un", FILE_SHARE_READ | FILE_SHARE_WRITE}};

class Peer {
public:
	explicit Peer(connection_struct *conn) : conn_(conn) {}
	~Peer()
	{
		for (files_struct *fsp : files_) {
			if (fsp != nullptr) {
				velto::close_file(fsp);
			}
		}
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	std::string answer(const std::string &line)
	{
		std::istringstream words(line);
		std::string command, a, b;
		words >> command;
		files_struct *&fsp = files_[used_];
		if (command == "open") {
			words >> a;
			fsp = velto::open_file(conn_, nullptr, a.c_str(), O_RDWR | O_CREAT, 0644);
			return fsp != nullptr ? "ok" : errno_answer();
		}
		if (command == "close") {
			int ret = velto::close_file(fsp);
			fsp = nullptr;
			return ret == 0 ? "ok" : errno_answer();
		}
		if (command == "id") {
			auto *mount = static_cast<ceph_mount_info *>(conn_->vfs_handles->data);
			return std::to_string(ceph_get_instance_id(mount));
		}
		if (command == "pid") {
			return std::to_string(getpid());
		}
		if (command == "use") {
			std::size_t n = files_.size();
			words >> n;
			if (n >= files_.size()) {
				return "no such record";
			}
			used_ = n;
			return "ok";
		}
		off_t start = 0, len = 0;
		if (command == "lock") {
			words >> a >> b >> start >> len;
			int op = lock_ops.at(a);
			errno = 0;
			bool ok = velto::vfs_call<&F::lock_fn>(conn_, fsp, op, start, len,
							       lock_types.at(b));
			if (op == F_GETLK && errno == 0) {
				return ok ? "held" : "free";
			}
			return ok ? "ok" : errno_answer();
		}
		if (command == "getlock") {
			words >> b >> start >> len;
			int type = lock_types.at(b);
			pid_t pid = 0;
			if (!velto::vfs_call<&F::getlock_fn>(conn_, fsp, &start, &len, &type,
							     &pid)) {
				return errno_answer();
			}
			if (type == F_UNLCK) {
				return "free";
			}
			return std::string(type == F_WRLCK ? "wr " : "rd ") +
			       std::to_string(start) + " " + std::to_string(len) + " " +
			       std::to_string(pid);
		}
		if (command == "flock") {
			words >> a;
			return velto::vfs_call<&F::kernel_flock_fn>(conn_, fsp, flock_access.at(a),
								    0u) == 0
				   ? "ok"
				   : errno_answer();
		}
		return "unknown command";
	}

private:
	connection_struct *conn_;
	std::array<files_struct *, 4> files_{};
	std::size_t used_ = 0;
};

} // namespace

int main()
{
	std::string error;
	if (!velto::load_config_text(velto::test::cluster_config("ceph:cluster locks = yes\n"),
				     "lock_peer", &error)) {
		std::cerr << error << "\n";
		return 1;
	}
	TALLOC_CTX *mem = talloc_new(nullptr);
	connection_struct *conn = velto::connect_share(mem, "share", &error);
	if (conn == nullptr) {
		std::cerr << error << "\n";
		return 1;
	}
	{
		Peer peer(conn);
		std::string line;
		std::cout << "ready" << std::endl;
		while (std::getline(std::cin, line)) {
			std::cout << peer.answer(line) << std::endl;
		}
	}
	velto::disconnect_share(conn);
	talloc_free(mem);
	return 0;
}
