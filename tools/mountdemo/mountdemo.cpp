// Loads the ceph module as a host would, connects two shares of one
// configuration, shows that they share one CephFS mount, and disconnects.
#include <cstdio>
#include <cstring>
#include <string>

#include "velto_host.h"

// Exit status tells the outcomes apart: 2 for wrong usage, 1 when the configuration or a
// connection fails or the mounts differ, 0 when both connections show the same mount.
int main(int argc, char **argv)
{
	// argc counts the program's own name, so 4 means exactly three arguments.
	if (argc != 4) {
		fprintf(stderr, "usage: %s CONFIG SHARE1 SHARE2\n", argv[0]);
		return 2;
	}
	std::string error;
	if (!velto::load_config(argv[1], &error)) {
		fprintf(stderr, "configuration: %s\n", error.c_str());
		return 1;
	}
	TALLOC_CTX *mem = talloc_new(nullptr);
	connection_struct *a = velto::connect_share(mem, argv[2], &error);
	if (a == nullptr) {
		fprintf(stderr, "connect %s: %s\n", argv[2], error.c_str());
		return 1;
	}
	printf("connected share %s: mount %p\n", argv[2], a->vfs_handles->data);
	connection_struct *b = velto::connect_share(mem, argv[3], &error);
	if (b == nullptr) {
		fprintf(stderr, "connect %s: %s\n", argv[3], error.c_str());
		return 1;
	}
	printf("connected share %s: mount %p\n", argv[3], b->vfs_handles->data);
	// The pointers must be compared while both connections are open, because a is not touched
	// again once it is disconnected.
	bool shared = a->vfs_handles->data == b->vfs_handles->data;
	printf("both connections share one mount: %s\n", shared ? "yes" : "NO");
	velto::disconnect_share(a);
	printf("disconnected %s; %s still served\n", argv[2], argv[3]);
	velto::disconnect_share(b);
	printf("disconnected %s; mount released\n", argv[3]);
	// Both connections were made with mem as their context, so it is freed only after both are
	// disconnected.
	talloc_free(mem);
	return shared ? 0 : 1;
}
