/*
 * velto-fuse: mounts a share through its back-end modules.
 *
 * The bridge reads a share configuration, loads the share's modules exactly
 * as the file server does (the host layer, "vfs objects"), connects the share
 * and serves a FUSE mount in which every operation is one call (or a few)
 * through the share's module chain (bridge.cpp; the FUSE session's glue in
 * lowlevel.cpp, the kernel's inodes in inode_table.cpp).  This file holds
 * the options, the checks before mounting and the way into the background.
 */
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"
#include "lowlevel.h"
#include "malloc_policy.h"
#include "minicluster.h"
#include "past_chain.h"
#include "tool.h"
#include "velto_host.h"
#include "version.h"

namespace {

using velto::vfs_call;

velto::fuse::Bridge bridge;

struct Options {
	const char *config = nullptr;
	std::string share;
	std::string mountpoint; /* absolute, so that it stays right after chdir */
	bool foreground = false;
	bool minicluster = false;
	const char *debug_levels = nullptr;
	double cache_seconds = 1.0;
	velto::fuse::MallocOptions malloc; /* unset: the environment's or the default */
	std::vector<std::string> fuse_options;
};

void usage(FILE *out, const char *prog)
{
	fprintf(
	    out,
	    "Usage: %s [options] MOUNTPOINT\n"
	    "Mounts a share through its back-end modules, as the file server serves it.\n"
	    "\n"
	    "  -c, --config FILE      share configuration (default: $VELTO_CONFIG)\n"
	    "  -s, --share NAME       the share to mount (default: the only share)\n"
	    "  -f, --foreground       stay in the foreground\n"
	    "  -d, --debug LEVELS     debug levels, e.g. 10 or \"vfs:10 all:1\"\n"
	    "      --cache SECONDS    how long the kernel keeps attributes and names\n"
	    "                         (default 1; 0: it asks for every access)\n"
	    "      --malloc-arenas N  malloc arenas the bridge's threads share (default 2;\n"
	    "                         0: glibc's own, up to 8 per core)\n"
	    "      --malloc-mmap-threshold BYTES\n"
	    "                         blocks from this size on are mappings of their own,\n"
	    "                         back to the kernel when freed (default 131072;\n"
	    "                         0: glibc's own, which rises as blocks are freed);\n"
	    "                         MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ and\n"
	    "                         GLIBC_TUNABLES replace these defaults\n"
	    "  -o OPTIONS             further FUSE mount options (allow_other is the\n"
	    "                         default when run as root)\n"
	    "      --minicluster      start a throwaway cluster, mount its share \"cluster\"\n"
	    "                         and stop the cluster again when the bridge ends\n"
	    "  -h, --help             this text\n"
	    "      --version          the package version and its git commit\n"
	    "\n"
	    "velto-fuse and velto-shell share the long options --config FILE, --share NAME,\n"
	    "--debug LEVELS and --minicluster. Their short options differ: here -c is\n"
	    "--config and -s is --share, while velto-shell's -c is --command (as in sh -c)\n"
	    "and -s is --config; scripts meant for both use the long forms.\n"
	    "\n"
	    "Unmount with fusermount3 -u MOUNTPOINT, or end the bridge with SIGINT or SIGTERM.\n",
	    prog);
}

bool parse_options(int argc, char **argv, Options *o)
{
	enum {
		opt_minicluster = 1000,
		opt_cache,
		opt_malloc_arenas,
		opt_malloc_mmap_threshold,
		opt_version
	};
	static const option longopts[] = {
	    {"config", required_argument, nullptr, 'c'},
	    {"share", required_argument, nullptr, 's'},
	    {"foreground", no_argument, nullptr, 'f'},
	    {"debug", required_argument, nullptr, 'd'},
	    {"cache", required_argument, nullptr, opt_cache},
	    {"malloc-arenas", required_argument, nullptr, opt_malloc_arenas},
	    {"malloc-mmap-threshold", required_argument, nullptr, opt_malloc_mmap_threshold},
	    {"minicluster", no_argument, nullptr, opt_minicluster},
	    {"help", no_argument, nullptr, 'h'},
	    {"version", no_argument, nullptr, opt_version},
	    {nullptr, 0, nullptr, 0},
	};
	int c;
	while ((c = getopt_long(argc, argv, "c:s:fd:o:h", longopts, nullptr)) != -1) {
		switch (c) {
		case 'c':
			o->config = optarg;
			break;
		case 's':
			o->share = optarg;
			break;
		case 'f':
			o->foreground = true;
			break;
		case 'd':
			o->debug_levels = optarg;
			break;
		case opt_cache: {
			char *end = nullptr;
			errno = 0;
			o->cache_seconds = strtod(optarg, &end);
			if (errno != 0 || end == optarg || *end != '\0' ||
			    !(o->cache_seconds >= 0) || o->cache_seconds > 86400) {
				fprintf(stderr,
					"%s: --cache wants seconds from 0 to 86400, not '%s'\n",
					argv[0], optarg);
				return false;
			}
			break;
		}
		case opt_malloc_arenas:
			o->malloc.arenas = velto::fuse::parse_malloc_number(optarg, 1024);
			if (!o->malloc.arenas) {
				fprintf(
				    stderr,
				    "%s: --malloc-arenas wants a number from 0 to 1024, not '%s'\n",
				    argv[0], optarg);
				return false;
			}
			break;
		case opt_malloc_mmap_threshold:
			/* glibc's own upper bound on 64 bits: 32 MiB. */
			o->malloc.mmap_threshold =
			    velto::fuse::parse_malloc_number(optarg, 32 << 20);
			if (!o->malloc.mmap_threshold) {
				fprintf(
				    stderr,
				    "%s: --malloc-mmap-threshold wants bytes from 0 to 33554432, "
				    "not '%s'\n",
				    argv[0], optarg);
				return false;
			}
			break;
		case 'o':
			o->fuse_options.emplace_back(optarg);
			break;
		case opt_minicluster:
			o->minicluster = true;
			break;
		case 'h':
			usage(stdout, program_invocation_short_name);
			exit(0);
		case opt_version:
			printf("velto-fuse " VELTO_VERSION " (commit " VELTO_COMMIT ")\n");
			exit(0);
		default:
			return false;
		}
	}
	if (optind != argc - 1) {
		return false;
	}
	o->mountpoint = argv[optind];
	return true;
}

/* Makes the mount point absolute (the background bridge changes to "/",
 * and unmounting must still find it) and refuses one on which a mount
 * would hide files or stack on a mount already there.  false with *error
 * set when it is refused. */
bool check_mountpoint(std::string *mountpoint, std::string *error)
{
	const std::string given = *mountpoint;
	char resolved[PATH_MAX];
	if (realpath(given.c_str(), resolved) == nullptr) {
		int saved = errno;
		*error = "mount point " + given + ": " + strerror(saved);
		if (saved == ENOTCONN) {
			*error += " (a mount whose bridge has ended: fusermount3 -u " + given + ")";
		}
		return false;
	}
	struct stat st {};
	struct stat parent {};
	std::string up = std::string(resolved) + "/..";
	if (stat(resolved, &st) != 0 || stat(up.c_str(), &parent) != 0) {
		*error = "mount point " + given + ": " + strerror(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		*error = "mount point " + given + " is not a directory";
		return false;
	}
	if (st.st_dev != parent.st_dev || st.st_ino == parent.st_ino) {
		*error = "mount point " + given +
			 " is a mount point already (unmount it first: fusermount3 -u " + given +
			 ")";
		return false;
	}
	DIR *d = opendir(resolved);
	if (d == nullptr) {
		*error = "mount point " + given + ": " + strerror(errno);
		return false;
	}
	bool empty = true;
	while (const dirent *de = readdir(d)) {
		if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
			empty = false;
			break;
		}
	}
	closedir(d);
	if (!empty) {
		*error = "mount point " + given + " is not empty";
		return false;
	}
	*mountpoint = resolved;
	return true;
}

/* Loads the configuration, settles which share to mount (the one named,
 * or the only one configured) and connects it. */
bool connect(Options *o, const char *config, std::string *error)
{
	if (!velto::load_config(config, error)) {
		return false;
	}
	if (o->debug_levels != nullptr && !velto::set_debug_levels(o->debug_levels)) {
		*error = std::string("malformed debug levels: ") + o->debug_levels;
		return false;
	}
	if (o->share.empty()) {
		std::vector<std::string> shares = velto::share_names();
		if (shares.size() != 1) {
			*error = "the configuration has " + std::to_string(shares.size()) +
				 " shares: name one with --share";
			return false;
		}
		o->share = shares[0];
	}
	bridge.set_cache_seconds(o->cache_seconds);
	bridge.set_link_times(velto::fuse::set_link_times);
	std::string share = o->share;
	return bridge.start(
	    [share](TALLOC_CTX *mem, std::string *why) {
		    connection_struct *conn = velto::connect_share(mem, share.c_str(), why);
		    if (conn == nullptr) {
			    return conn;
		    }
		    /* The share's path must be a directory of the file system,
		     * or the mount would stand with nothing to serve. */
		    velto::StackFrame frame;
		    smb_filename *top =
			synthetic_smb_fname(frame.ctx(), conn->connectpath, nullptr, nullptr, 0, 0);
		    if (vfs_call<&vfs_fn_pointers::stat_fn>(conn, top) != 0) {
			    *why = "share '" + share + "': path " + top->base_name + ": " +
				   strerror(errno);
		    } else if (!S_ISDIR(top->st.st_ex_mode)) {
			    *why = "share '" + share + "': path " + top->base_name +
				   " is not a directory";
		    } else {
			    velto::fuse::quiet_client_log(conn);
			    return conn;
		    }
		    velto::disconnect_share(conn);
		    return static_cast<connection_struct *>(nullptr);
	    },
	    error);
}

/* Threads serving requests at most: the kernel's default of outstanding
 * background requests is 12, and a few more serve foreground calls. */
constexpr unsigned max_threads = 16;

/* Serves the mount until it is unmounted or a signal ends it; the exit
 * status.  ready(nullptr) is called once the mount stands, ready(text) on a
 * failure before that. */
int serve(const Options &o, const std::function<void(const char *)> &ready)
{
	std::vector<std::string> args{"velto-fuse", "-o",
				      "default_permissions,fsname=velto:" + o.share +
					  ",subtype=velto"};
	/* Run as root, the bridge serves every user, as a local file system
	 * does; the kernel still checks modes and ACLs (default_permissions). */
	if (geteuid() == 0) {
		args.insert(args.end(), {"-o", "allow_other"});
	}
	for (const std::string &opt : o.fuse_options) {
		args.insert(args.end(), {"-o", opt});
	}
	/* Locks are the cluster's when the share's option says so (the
	 * module's lock slots then ask CephFS), else the kernel's. */
	bool locks =
	    velto::share_bool(velto::share_number(o.share.c_str()), "ceph:cluster locks", false);
	return velto::fuse::serve_mount(&bridge, std::move(args), o.mountpoint, max_threads, locks,
					ready);
}

/* Everything after the fork of a background bridge (or in the foreground
 * bridge itself): cluster, connection, mount, loop, and the way back. */
int run(Options o, const std::function<void(const char *)> &ready)
{
	std::unique_ptr<velto::tools::Minicluster> cluster;
	std::string error;
	const char *config = o.config;
	if (o.minicluster) {
		try {
			cluster = std::make_unique<velto::tools::Minicluster>();
		} catch (const std::runtime_error &e) {
			ready(e.what());
			return 1;
		}
		config = cluster->config().c_str();
		fprintf(stderr, "velto-fuse: share configuration %s\n", config);
	}
	if (!connect(&o, config, &error)) {
		ready(error.c_str());
		return 1;
	}
	int status = serve(o, ready);
	bridge.stop();
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	velto::tools::start_tool("velto-fuse");
	if (!parse_options(argc, argv, &o)) {
		usage(stderr, program_invocation_short_name);
		return 2;
	}
	/* Before libcephfs, the module's pool and FUSE start their threads,
	 * each of which could otherwise make an arena of its own.  Under an
	 * allocator that refuses the settings (a sanitizer's) the bridge
	 * says so and serves all the same. */
	if (const char *why = nullptr; !velto::fuse::apply_malloc_policy(o.malloc, &why)) {
		fprintf(stderr, "velto-fuse: %s; the allocator keeps its own settings\n", why);
	}
	if (std::string error; !check_mountpoint(&o.mountpoint, &error)) {
		fprintf(stderr, "velto-fuse: %s\n", error.c_str());
		return 1;
	}
	if (o.foreground) {
		return run(o, [](const char *failure) {
			if (failure != nullptr) {
				fprintf(stderr, "velto-fuse: %s\n", failure);
			}
		});
	}
	/* In the background the bridge forks before libcephfs starts its
	 * threads; the parent waits until the mount stands or has failed, so
	 * that its exit status and messages tell the admin which. */
	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) != 0) {
		perror("velto-fuse: pipe");
		return 1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		perror("velto-fuse: fork");
		return 1;
	}
	if (pid > 0) {
		close(pipefd[1]);
		/* One line; helpers of the child (the cluster's watchdog) may
		 * keep the pipe open, so the end of the line ends the report. */
		std::string report;
		char c;
		while (read(pipefd[0], &c, 1) == 1 && c != '\n') {
			report += c;
		}
		if (report == "ok") {
			return 0;
		}
		fprintf(stderr, "velto-fuse: %s\n",
			report.empty() ? "the bridge ended" : report.c_str());
		return 1;
	}
	close(pipefd[0]);
	setsid();
	return run(o, [fd = pipefd[1]](const char *failure) {
		std::string text = std::string(failure == nullptr ? "ok" : failure) + "\n";
		ssize_t ignored = write(fd, text.data(), text.size());
		(void)ignored;
		close(fd);
		if (failure == nullptr) {
			if (chdir("/") != 0) {
				return;
			}
			int null = open("/dev/null", O_RDWR);
			if (null >= 0) {
				dup2(null, STDIN_FILENO);
				dup2(null, STDOUT_FILENO);
				dup2(null, STDERR_FILENO);
				close(null);
			}
		}
	});
}
