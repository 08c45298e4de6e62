// Probes of the libcephfs defects that the module works around or that the
// differential tester steers around, made with raw libcephfs calls only (no
// module, no host layer), against the throwaway cluster of VELTO_CLUSTER_DIR.
//
//   libcephfs_probes              runs every probe, each in a child process
//                                 of its own with a time bound, and prints
//                                 the table of what each one shows
//   libcephfs_probes --probe NAME runs one probe in this process
//
// A probe reports one of three findings: "defect present", "fixed" (the
// call now behaves as on Linux: a workaround for it may go), or "not
// reproduced with raw calls" (a behaviour seen through longer sequences that
// the probe's raw calls do not show).  Before a call that may never return,
// a probe says so; a child that the time bound ends inside such a call has
// shown the hang.  The program fails only when a probe cannot run (no
// cluster, a set-up call failing, a time-out anywhere else), never because a
// defect is present.
#include <cephfs/libcephfs.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char *const DEFECT = "defect present";
const char *const FIXED = "fixed";
const char *const NOT_REPRODUCED = "not reproduced with raw calls";

// A set-up step failed: the probe cannot tell anything.
[[noreturn]] void cannot_run(const std::string &what, int ret)
{
	throw std::runtime_error(what + ": " + strerror(-ret));
}

void need(int ret, const std::string &what)
{
	if (ret < 0) {
		cannot_run(what, ret);
	}
}

// The child's report lines go to standard output, one at a time, unbuffered,
// so that the parent has every line written before a hang.
void report(const std::string &key, const std::string &text)
{
	std::string line = key + ": " + text + "\n";
	if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
		_exit(3);
	}
}

// The next call may never return; the parent reads a time-out after this
// line as the hang of `call`.
void may_hang(const std::string &call)
{
	report("may hang", call);
}
void returned()
{
	report("returned", "");
}

// A client of its own, mounted on the cluster as the module mounts it.
class Mount {
public:
	explicit Mount(bool posix_acl = true)
	{
		const char *dir = getenv("VELTO_CLUSTER_DIR");
		if (dir == nullptr || *dir == '\0') {
			throw std::runtime_error("VELTO_CLUSTER_DIR is not set");
		}
		need(ceph_create(&m_, "velto"), "ceph_create");
		need(ceph_conf_read_file(m_, (std::string(dir) + "/client.conf").c_str()),
		     "ceph_conf_read_file");
		if (posix_acl) {
			need(ceph_conf_set(m_, "client_acl_type", "posix_acl"), "client_acl_type");
		}
		need(ceph_conf_set(m_, "fuse_default_permissions", "false"),
		     "fuse_default_permissions");
		need(ceph_mount(m_, nullptr), "ceph_mount");
	}
	~Mount()
	{
		if (m_ != nullptr) {
			ceph_unmount(m_);
			ceph_release(m_);
		}
	}
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;

	operator ceph_mount_info *() const { return m_; }

	// Unmounts under the watch of the time bound.
	void unmount()
	{
		may_hang("ceph_unmount");
		need(ceph_unmount(m_), "ceph_unmount");
		returned();
		ceph_release(m_);
		m_ = nullptr;
	}

private:
	ceph_mount_info *m_ = nullptr;
};

// A fresh directory of the probe's own; its path.
std::string scratch(ceph_mount_info *m, const std::string &probe)
{
	std::string dir = "/probe-" + probe + "-" + std::to_string(getpid());
	need(ceph_mkdir(m, dir.c_str(), 0777), "mkdir " + dir);
	return dir;
}

int make_file(ceph_mount_info *m, const std::string &path, mode_t mode = 0644)
{
	int fd = ceph_open(m, path.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
	need(fd, "create " + path);
	return fd;
}

void make_closed_file(ceph_mount_info *m, const std::string &path)
{
	need(ceph_close(m, make_file(m, path)), "close " + path);
}

struct ceph_statx stat_of(ceph_mount_info *m, const std::string &path, unsigned int want)
{
	struct ceph_statx stx = {};
	need(ceph_statx(m, path.c_str(), &stx, want, AT_SYMLINK_NOFOLLOW), "statx " + path);
	return stx;
}

double seconds(const struct timespec &t)
{
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double now()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return seconds(t);
}

std::string time_text(const struct timespec &t)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%lld.%09lld", static_cast<long long>(t.tv_sec),
		 static_cast<long long>(t.tv_nsec));
	return buf;
}

/* ------------------------------------------------------------------ */
/* The probes                                                          */
/* ------------------------------------------------------------------ */

// Growing a file through its descriptor: ceph_ftruncate, ceph_fsetattrx
// with a zeroed record and only the size, and the same with the flag for
// "mtime now", store a modification time that is not the time of the change
// (0, or bytes the call never wrote).  Read by a second client.
std::string ftruncate_grow_mtime()
{
	Mount m;
	Mount fresh;
	const std::string dir = scratch(m, "ftruncate");
	struct Way {
		const char *name;
		int mask; // 0: ceph_ftruncate
	};
	std::string found = FIXED;
	for (const Way &w :
	     {Way{"ceph_ftruncate", 0}, Way{"ceph_fsetattrx(size)", CEPH_SETATTR_SIZE},
	      Way{"ceph_fsetattrx(size, mtime now)", CEPH_SETATTR_SIZE | CEPH_SETATTR_MTIME_NOW}}) {
		const std::string path = dir + "/f" + std::to_string(w.mask);
		int fd = make_file(m, path);
		const double before = now();
		if (w.mask != 0) {
			struct ceph_statx stx = {};
			stx.stx_size = 1 << 20;
			need(ceph_fsetattrx(m, fd, &stx, w.mask), w.name);
		} else {
			need(ceph_ftruncate(m, fd, 1 << 20), w.name);
		}
		need(ceph_close(m, fd), "close");
		const double after = now();
		struct ceph_statx stx = stat_of(fresh, path, CEPH_STATX_MTIME | CEPH_STATX_SIZE);
		const double mtime = seconds(stx.stx_mtime);
		const bool right =
		    stx.stx_mtime.tv_nsec < 1000000000 && mtime >= before - 2 && mtime <= after + 2;
		report("seen",
		       std::string(w.name) + " growing to 1 MiB: mtime " +
			   time_text(stx.stx_mtime) +
			   (right ? " (the time of the change)" : " (not the time of the change)"));
		if (!right) {
			found = DEFECT;
		}
	}
	return found;
}

// With client_acl_type = posix_acl, creations lose mode bits to a umask of
// libcephfs's own although the parent has no default ACL.
std::string creation_umask()
{
	Mount m;
	const std::string dir = scratch(m, "umask");
	need(ceph_chmod(m, dir.c_str(), 0777), "chmod");
	struct Case {
		const char *name;
		mode_t mode;
		bool directory;
	};
	std::string found = FIXED;
	for (const Case &c : {Case{"f0642", 0642, false}, Case{"f04777", 04777, false},
			      Case{"d0777", 0777, true}}) {
		const std::string path = dir + "/" + c.name;
		if (c.directory) {
			need(ceph_mkdir(m, path.c_str(), c.mode), "mkdir");
		} else {
			need(ceph_close(m, make_file(m, path, c.mode)), "close");
		}
		const mode_t got = stat_of(m, path, CEPH_STATX_MODE).stx_mode & 07777;
		char text[96];
		snprintf(text, sizeof(text), "%s with mode 0%o: 0%o",
			 c.directory ? "mkdir" : "open", c.mode, got);
		report("seen", text);
		if (got != c.mode) {
			found = DEFECT;
		}
	}
	return found;
}

// A symbolic link's text longer than PATH_MAX: stored and read back whole,
// its length as the link's size (what the module's DFS read relies on).
std::string long_link_text()
{
	Mount m;
	Mount fresh;
	const std::string dir = scratch(m, "longlink");
	const std::string text = "msdfs:" + std::string(5000 - 6, 'x');
	const std::string path = dir + "/link";
	int ret = ceph_symlink(m, text.c_str(), path.c_str());
	if (ret < 0) {
		report("seen", std::string("a 5000-byte link text is refused: ") + strerror(-ret));
		return DEFECT;
	}
	std::vector<char> buf(8192);
	ret = ceph_readlink(fresh, path.c_str(), buf.data(), static_cast<int64_t>(buf.size()));
	need(ret, "readlink");
	const uint64_t size = stat_of(fresh, path, CEPH_STATX_SIZE).stx_size;
	report("seen", "a 5000-byte link text reads back as " + std::to_string(ret) +
			   " bytes, link size " + std::to_string(size));
	const bool whole = ret == static_cast<int>(text.size()) &&
			   std::string(buf.data(), static_cast<size_t>(ret)) == text &&
			   size == text.size();
	return whole ? NOT_REPRODUCED : DEFECT;
}

// ceph_read on a descriptor of a directory never returns (Linux: EISDIR).
std::string read_directory()
{
	Mount m;
	const std::string dir = scratch(m, "readdir");
	int fd = ceph_open(m, dir.c_str(), O_RDONLY, 0);
	need(fd, "open the directory");
	char buf[16];
	may_hang("ceph_read on a directory");
	int ret = ceph_read(m, fd, buf, sizeof(buf), 0);
	returned();
	report("seen", "ceph_read on a directory: " + std::to_string(ret));
	ceph_close(m, fd);
	return ret == -EISDIR ? FIXED : DEFECT;
}

// ceph_rename of a name onto itself, in a directory other than the root:
// success, and the renaming client then finds no such name, though a fresh
// client still sees the file.
std::string rename_onto_itself()
{
	Mount m;
	const std::string dir = scratch(m, "renameself");
	const std::string path = dir + "/f";
	make_closed_file(m, path);
	int ret = ceph_rename(m, path.c_str(), path.c_str());
	struct ceph_statx stx;
	int after = ceph_statx(m, path.c_str(), &stx, CEPH_STATX_INO, 0);
	Mount fresh;
	int elsewhere = ceph_statx(fresh, path.c_str(), &stx, CEPH_STATX_INO, 0);
	report("seen", "ceph_rename(f, f) = " + std::to_string(ret) +
			   "; then statx of f: " + std::to_string(after) +
			   ", from a fresh client: " + std::to_string(elsewhere));
	return ret == 0 && after == 0 ? FIXED : DEFECT;
}

// A rename of a name onto the directory that holds it (d/a onto d).  Seen to
// hang after earlier failed steps in the same tree in long differential
// runs; alone it is refused as on Linux.
std::string rename_onto_own_directory()
{
	Mount m;
	const std::string dir = scratch(m, "renameparent");
	const std::string d = dir + "/d";
	need(ceph_mkdir(m, d.c_str(), 0755), "mkdir");
	make_closed_file(m, d + "/a");
	may_hang("rename of d/a onto d");
	int ret = ceph_rename(m, (d + "/a").c_str(), d.c_str());
	returned();
	report("seen", "ceph_rename(d/a, d) = " + std::to_string(ret));
	return ret < 0 ? NOT_REPRODUCED : DEFECT;
}

// After a rename of a missing name and a mkdir that fails in the same
// directory, a lookup of the rename's destination never returns.
std::string lookup_after_failed_steps()
{
	Mount m;
	const std::string dir = scratch(m, "lookup");
	const std::string taken = dir + "/taken";
	need(ceph_mkdir(m, taken.c_str(), 0755), "mkdir");
	int renamed = ceph_rename(m, (dir + "/missing").c_str(), (dir + "/dst").c_str());
	int made = ceph_mkdir(m, taken.c_str(), 0755);
	report("seen", "rename of a missing name: " + std::to_string(renamed) +
			   ", mkdir of an existing name: " + std::to_string(made));
	struct ceph_statx stx;
	may_hang("statx of the rename's destination");
	int ret = ceph_statx(m, (dir + "/dst").c_str(), &stx, CEPH_STATX_INO, 0);
	returned();
	report("seen", "statx of the destination: " + std::to_string(ret));
	return NOT_REPRODUCED;
}

// After a step on a path under a file (mkdir of file/x), the directory
// holding the file cannot be removed when empty, and ceph_unmount never
// returns.
std::string path_under_a_file()
{
	Mount m;
	const std::string dir = scratch(m, "underfile");
	const std::string d = dir + "/d";
	need(ceph_mkdir(m, d.c_str(), 0755), "mkdir");
	/* With execute bits, so that the walk meets the file's type. */
	need(ceph_close(m, make_file(m, d + "/f", 0755)), "close");
	int under = ceph_mkdir(m, (d + "/f/x").c_str(), 0755);
	int unlinked = ceph_unlink(m, (d + "/f/x").c_str());
	need(ceph_unlink(m, (d + "/f").c_str()), "unlink");
	int removed = ceph_rmdir(m, d.c_str());
	report("seen", "mkdir of file/x: " + std::to_string(under) +
			   ", unlink of file/x: " + std::to_string(unlinked) +
			   "; rmdir of the emptied directory: " + std::to_string(removed));
	m.unmount();
	return removed == 0 ? FIXED : DEFECT;
}

// An open with O_CREAT of a symbolic link whose target is missing gives
// ELOOP (Linux creates the target), and ceph_unmount never returns.
std::string create_through_dangling_link()
{
	Mount m;
	const std::string dir = scratch(m, "dangling");
	need(ceph_symlink(m, "nowhere", (dir + "/l").c_str()), "symlink");
	int fd = ceph_open(m, (dir + "/l").c_str(), O_CREAT | O_WRONLY, 0644);
	report("seen", "open(O_CREAT) of a dangling link: " + std::to_string(fd));
	if (fd >= 0) {
		ceph_close(m, fd);
	}
	m.unmount();
	return fd >= 0 ? FIXED : DEFECT;
}

// After a rename over one name of a hard-linked file (here from its other
// name, which POSIX leaves alone) and a creation that fails on another of
// its names, that name is lost to the client: in the differential runs
// statx found it and open gave ENOENT; here the rename itself removes it,
// and a creation there still fails with EEXIST.
std::string hard_link_name_lost()
{
	Mount m;
	const std::string dir = scratch(m, "hardlink");
	const std::string a = dir + "/a";
	const std::string b = dir + "/b";
	make_closed_file(m, a);
	need(ceph_link(m, a.c_str(), b.c_str()), "link");
	int renamed = ceph_rename(m, b.c_str(), a.c_str());
	int made = ceph_symlink(m, "x", b.c_str());
	struct ceph_statx stx;
	int found = ceph_statx(m, b.c_str(), &stx, CEPH_STATX_INO, 0);
	int fd = ceph_open(m, b.c_str(), O_RDONLY, 0);
	report("seen", "rename of one name over the other: " + std::to_string(renamed) +
			   "; symlink at it: " + std::to_string(made) + "; statx of it: " +
			   std::to_string(found) + ", open of it: " + std::to_string(fd));
	if (fd >= 0) {
		ceph_close(m, fd);
	}
	/* Linux leaves both names as they were. */
	return found == 0 && fd >= 0 ? FIXED : DEFECT;
}

// ceph_link of a symbolic link makes the new name a second name of the
// link's target (Linux's link(2) links the symbolic link itself).
std::string link_follows_symlink()
{
	Mount m;
	const std::string dir = scratch(m, "link-symlink");
	const std::string target = dir + "/t";
	const std::string link = dir + "/s";
	const std::string name = dir + "/h";
	make_closed_file(m, target);
	need(ceph_symlink(m, "t", link.c_str()), "symlink");
	need(ceph_link(m, link.c_str(), name.c_str()), "link");
	const struct ceph_statx made = stat_of(m, name, CEPH_STATX_MODE | CEPH_STATX_INO);
	const struct ceph_statx of_link = stat_of(m, link, CEPH_STATX_INO);
	const struct ceph_statx of_target = stat_of(m, target, CEPH_STATX_NLINK | CEPH_STATX_INO);
	const bool is_link = S_ISLNK(made.stx_mode);
	report("seen", std::string("the new name is ") +
			   (is_link ? "a symbolic link" : "not a link") +
			   (made.stx_ino == of_link.stx_ino     ? ", the link's inode"
			    : made.stx_ino == of_target.stx_ino ? ", the target's inode"
								: ", another inode") +
			   "; the target's link count: " + std::to_string(of_target.stx_nlink));
	return is_link && made.stx_ino == of_link.stx_ino ? FIXED : DEFECT;
}

// The cluster's full ratios, through the admin's ceph tool.
void set_full_ratios(const char *nearfull, const char *backfillfull, const char *full)
{
	const std::string ceph =
	    std::string("timeout 60 ceph -c ") + getenv("VELTO_CLUSTER_DIR") + "/ceph.conf osd ";
	for (const auto &[what, ratio] : {std::pair{"set-nearfull-ratio ", nearfull},
					  {"set-backfillfull-ratio ", backfillfull},
					  {"set-full-ratio ", full}}) {
		if (system((ceph + what + ratio + " >/dev/null 2>&1").c_str()) != 0) {
			cannot_run(std::string("ceph osd ") + what + ratio, -EIO);
		}
	}
}

// Creates a new file of a few bytes in dir, written and flushed; 0 or the
// first failure.
int create_flushed(ceph_mount_info *m, const std::string &path, size_t bytes)
{
	int fd = ceph_open(m, path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
	if (fd < 0) {
		return fd;
	}
	const std::string data(bytes, 'x');
	int ret = ceph_write(m, fd, data.data(), static_cast<int64_t>(data.size()), 0);
	int synced = ceph_fsync(m, fd, 0);
	ceph_close(m, fd);
	return ret < 0 ? ret : synced;
}

// A full cluster: creates, symbolic links and renames are refused with
// EACCES (Linux and the MDS's own reply: ENOSPC), writes with ENOSPC.  The
// cluster is made full by full ratios below what it stores (24 MiB are
// stored first, so that statfs has blocks to show), and made usable again.
std::string full_cluster_refusals()
{
	Mount m;
	const std::string dir = scratch(m, "full");
	for (int i = 0; i < 6; i++) {
		need(create_flushed(m, dir + "/fill" + std::to_string(i), 4 << 20), "fill");
	}
	set_full_ratios("0.00005", "0.00008", "0.0001");
	int created = 0;
	for (int i = 0; i < 60 && created == 0; i++) {
		sleep(1);
		created = create_flushed(m, dir + "/f" + std::to_string(i), 16);
	}
	struct statvfs st = {};
	ceph_statfs(m, "/", &st);
	int linked = ceph_symlink(m, "x", (dir + "/link").c_str());
	int renamed = ceph_rename(m, (dir + "/fill0").c_str(), (dir + "/moved").c_str());
	set_full_ratios("0.85", "0.90", "0.95");
	int again = -1;
	for (int i = 0; i < 60 && again != 0; i++) {
		sleep(1);
		again = create_flushed(m, dir + "/again" + std::to_string(i), 16);
	}
	report("seen", std::string("create: ") + strerror(-created) +
			   "; symlink: " + strerror(-linked) + "; rename: " + strerror(-renamed) +
			   "; statfs: " + std::to_string(st.f_blocks) + " blocks, " +
			   std::to_string(st.f_bavail) + " available");
	need(again, "a create once the cluster has room again");
	if (created == 0) {
		return NOT_REPRODUCED;
	}
	return created == -EACCES || linked == -EACCES || renamed == -EACCES ? DEFECT : FIXED;
}

// After a rename over one name of a hard-linked file, the client that
// renamed loses the file's other name for a while: a statx of it that
// works at once answers ENOENT a second later, while another client sees it.
std::string renamed_over_link_other_name_lost()
{
	Mount m;
	const std::string dir = scratch(m, "overlink");
	need(ceph_mkdir(m, (dir + "/sub").c_str(), 0755), "mkdir");
	make_closed_file(m, dir + "/a");
	need(ceph_link(m, (dir + "/a").c_str(), (dir + "/b").c_str()), "link");
	need(ceph_rename(m, (dir + "/a").c_str(), (dir + "/sub/c").c_str()), "rename a");
	need(ceph_rename(m, (dir + "/sub").c_str(), (dir + "/moved").c_str()), "rename sub");
	make_closed_file(m, dir + "/other");
	need(ceph_rename(m, (dir + "/other").c_str(), (dir + "/b").c_str()), "rename over b");
	const std::string c = dir + "/moved/c";
	struct ceph_statx stx;
	int at_once = ceph_statx(m, c.c_str(), &stx, CEPH_STATX_INO, AT_SYMLINK_NOFOLLOW);
	sleep(3);
	int later = ceph_statx(m, c.c_str(), &stx, CEPH_STATX_INO, AT_SYMLINK_NOFOLLOW);
	Mount other;
	int elsewhere = ceph_statx(other, c.c_str(), &stx, CEPH_STATX_INO, AT_SYMLINK_NOFOLLOW);
	report("seen", "statx of the other name at once: " + std::to_string(at_once) +
			   ", 3 s later: " + std::to_string(later) +
			   ", from another client: " + std::to_string(elsewhere));
	return at_once == 0 && later == 0 ? FIXED : DEFECT;
}

struct Probe {
	const char *name;
	const char *what;
	std::string (*run)();
	// Runs after the others, on its own: it changes the whole cluster.
	bool alone = false;
};

const Probe probes[] = {
    {"ftruncate-grow-mtime", "growing a file by descriptor stores a wrong mtime",
     ftruncate_grow_mtime},
    {"creation-umask", "creations lose mode bits to a umask of libcephfs's own", creation_umask},
    {"long-link-text", "link texts longer than PATH_MAX come back cut", long_link_text},
    {"read-directory", "ceph_read on a directory never returns", read_directory},
    {"rename-onto-itself", "a rename onto itself loses the name for the client",
     rename_onto_itself},
    {"rename-onto-own-directory", "a rename of d/a onto d hangs", rename_onto_own_directory},
    {"lookup-after-failed-steps", "a lookup after a failed rename and a failed mkdir never returns",
     lookup_after_failed_steps},
    {"path-under-a-file", "a step under a file keeps its directory and hangs unmount",
     path_under_a_file},
    {"create-through-dangling-link", "O_CREAT through a dangling link: ELOOP, unmount hangs",
     create_through_dangling_link},
    {"hard-link-name-lost", "a rename over a hard link loses a name for the client",
     hard_link_name_lost},
    {"link-follows-symlink", "ceph_link of a symbolic link links its target", link_follows_symlink},
    {"renamed-over-link-other-name-lost",
     "a rename over a hard link's name loses its other name for a while",
     renamed_over_link_other_name_lost},
    {"full-cluster-refusals", "a full cluster refuses creates with EACCES, not ENOSPC",
     full_cluster_refusals, true},
};

int run_one(const char *name)
{
	for (const Probe &p : probes) {
		if (strcmp(p.name, name) == 0) {
			try {
				report("finding", p.run());
				return 0;
			} catch (const std::exception &e) {
				report("cannot run", e.what());
				return 2;
			}
		}
	}
	fprintf(stderr, "libcephfs_probes: no probe named %s\n", name);
	return 2;
}

/* ------------------------------------------------------------------ */
/* The parent: every probe in a child, with a time bound               */
/* ------------------------------------------------------------------ */

struct Child {
	const Probe *probe;
	pid_t pid = -1;
	int out = -1;
	std::string text;
	bool timed_out = false;
	int status = 0;
};

// The values of the lines with this key, in order.
std::vector<std::string> values(const std::string &text, const std::string &key)
{
	std::vector<std::string> found;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos) {
			end = text.size();
		}
		if (text.compare(at, key.size() + 2, key + ": ") == 0) {
			found.push_back(
			    text.substr(at + key.size() + 2, end - at - key.size() - 2));
		}
		at = end + 1;
	}
	return found;
}

std::string last_value(const std::string &text, const std::string &key)
{
	std::vector<std::string> found = values(text, key);
	return found.empty() ? "" : found.back();
}

// The finding of a child that has ended; "" when the probe could not run.
std::string finding_of(const Child &c, std::string *note)
{
	if (c.timed_out) {
		/* The last line says whether the time ran out inside a call
		 * that the probe watched. */
		const std::string watched = last_value(c.text, "may hang");
		size_t last_watch = c.text.rfind("may hang: ");
		size_t last_return = c.text.rfind("returned: ");
		if (!watched.empty() &&
		    (last_return == std::string::npos || last_return < last_watch)) {
			*note = watched + " did not return";
			return DEFECT;
		}
		*note = "timed out outside a watched call";
		return "";
	}
	const std::string finding = last_value(c.text, "finding");
	if (finding.empty() || !WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
		*note = last_value(c.text, "cannot run");
		if (note->empty()) {
			*note = "ended without a finding";
		}
		return "";
	}
	return finding;
}

// Runs the probes given, each in a child, until every one has ended or the
// time bound has passed; their children, ended, are added to children.
int run_batch(const char *self, const std::vector<const Probe *> &batch, int seconds_allowed,
	      std::vector<Child> *all)
{
	std::vector<Child> children;
	for (const Probe *probe : batch) {
		const Probe &p = *probe;
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0) {
			perror("pipe2");
			return 2;
		}
		pid_t pid = fork();
		if (pid < 0) {
			perror("fork");
			return 2;
		}
		if (pid == 0) {
			dup2(fds[1], STDOUT_FILENO);
			execl(self, self, "--probe", p.name, static_cast<char *>(nullptr));
			_exit(127);
		}
		close(fds[1]);
		children.push_back(Child{&p, pid, fds[0], "", false, 0});
	}

	/* Collect output until every child has closed its end or the time
	 * bound has passed. */
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::seconds(seconds_allowed);
	for (;;) {
		std::vector<pollfd> fds;
		std::vector<Child *> of;
		for (Child &c : children) {
			if (c.out >= 0) {
				fds.push_back({c.out, POLLIN, 0});
				of.push_back(&c);
			}
		}
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		if (fds.empty() || left.count() <= 0) {
			break;
		}
		if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 &&
		    errno != EINTR) {
			perror("poll");
			return 2;
		}
		for (size_t i = 0; i < fds.size(); i++) {
			if (fds[i].revents == 0) {
				continue;
			}
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				of[i]->text.append(buf, static_cast<size_t>(n));
			} else {
				close(of[i]->out);
				of[i]->out = -1;
			}
		}
	}
	for (Child &c : children) {
		if (c.out >= 0) {
			c.timed_out = true;
			kill(c.pid, SIGKILL);
			close(c.out);
		}
		waitpid(c.pid, &c.status, 0);
	}
	all->insert(all->end(), children.begin(), children.end());
	return 0;
}

int run_all(const char *self, int seconds_allowed)
{
	std::vector<const Probe *> together;
	std::vector<Child> children;
	for (const Probe &p : probes) {
		if (!p.alone) {
			together.push_back(&p);
		}
	}
	if (run_batch(self, together, seconds_allowed, &children) != 0) {
		return 2;
	}
	for (const Probe &p : probes) {
		if (p.alone && run_batch(self, {&p}, seconds_allowed, &children) != 0) {
			return 2;
		}
	}

	int cannot = 0;
	printf("%-30s %-31s %s\n", "probe", "finding", "what it showed");
	for (const Child &c : children) {
		std::string note;
		std::string finding = finding_of(c, &note);
		if (finding.empty()) {
			cannot++;
			finding = "COULD NOT RUN";
		}
		std::vector<std::string> seen = values(c.text, "seen");
		if (!note.empty()) {
			seen.push_back(note);
		}
		if (seen.empty()) {
			seen.push_back("");
		}
		for (size_t i = 0; i < seen.size(); i++) {
			printf("%-30s %-31s %s\n", i == 0 ? c.probe->name : "",
			       i == 0 ? finding.c_str() : "", seen[i].c_str());
		}
	}
	if (cannot > 0) {
		printf("%d probe(s) could not run\n", cannot);
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--probe") == 0) {
		return run_one(argv[2]);
	}
	if (argc != 1) {
		fprintf(stderr, "usage: libcephfs_probes [--probe NAME]\n");
		return 2;
	}
	/* Long enough for a mount and a few calls on a loaded machine; a
	 * watched call still running then has hung. */
	const char *bound = getenv("VELTO_PROBE_SECONDS");
	return run_all("/proc/self/exe", bound != nullptr ? atoi(bound) : 60);
}
