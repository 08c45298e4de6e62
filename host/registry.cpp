/*
 * Back-end registry and module loader.
 */
#include "host_internal.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace {

struct Backend {
	std::string name;
	const vfs_fn_pointers *fns;
};

std::mutex registry_mutex;
std::vector<Backend> backends;
std::string default_modules_dir;

const vfs_fn_pointers *find_locked(const char *name)
{
	for (const Backend &b : backends) {
		if (b.name == name) {
			return b.fns;
		}
	}
	return nullptr;
}

} // namespace

extern "C" NTSTATUS smb_register_vfs(int version, const char *name,
				     const struct vfs_fn_pointers *fns)
{
	if (version != SMB_VFS_INTERFACE_VERSION) {
		DEBUG(0,
		      "Refusing back end '%s': built for interface version %d, "
		      "this host has version %d\n",
		      name != nullptr ? name : "(null)", version, SMB_VFS_INTERFACE_VERSION);
		return NT_STATUS_OBJECT_TYPE_MISMATCH;
	}
	if (name == nullptr || *name == '\0' || fns == nullptr) {
		DEBUG(0, "Refusing a back end without a name or an operation table\n");
		return NT_STATUS_INVALID_PARAMETER;
	}
	std::lock_guard lock(registry_mutex);
	if (find_locked(name) != nullptr) {
		DEBUG(0, "Refusing back end '%s': a back end of that name is registered\n", name);
		return NT_STATUS_OBJECT_NAME_COLLISION;
	}
	backends.push_back(Backend{name, fns});
	return NT_STATUS_OK;
}

namespace velto {

NTSTATUS load_module(const char *path, std::string *error)
{
	void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (handle == nullptr) {
		/* The loader's text mostly begins with the path again. */
		std::string why = dlerror();
		std::string prefix = std::string(path) + ": ";
		if (why.starts_with(prefix)) {
			why.erase(0, prefix.size());
		}
		velto::internal::report_failure(error, std::string("cannot load module ") + path +
							   ": " + why);
		return NT_STATUS_UNSUCCESSFUL;
	}
	dlerror();
	void *entry = dlsym(handle, "velto_init_module");
	if (entry == nullptr) {
		const char *why = dlerror();
		velto::internal::report_failure(error,
						std::string("module ") + path +
						    " has no entry velto_init_module: " +
						    (why != nullptr ? why : "symbol is NULL"));
		dlclose(handle);
		return NT_STATUS_UNSUCCESSFUL;
	}
	/* The module stays mapped from here on: its entry may have registered
	 * tables that live in it. */
	TALLOC_CTX *frame = talloc_stackframe();
	NTSTATUS status = reinterpret_cast<module_init_fn>(entry)(frame);
	talloc_free(frame);
	if (!NT_STATUS_IS_OK(status)) {
		velto::internal::report_failure(error, std::string("velto_init_module of ") + path +
							   " failed: " + nt_errstr(status));
	}
	return status;
}

const vfs_fn_pointers *find_backend(const char *name)
{
	std::lock_guard lock(registry_mutex);
	return find_locked(name);
}

std::string modules_dir()
{
	const char *dir = share_option(-1, "modules dir", nullptr);
	if (dir == nullptr) {
		dir = getenv("VELTO_MODULES_DIR");
	}
	return dir != nullptr ? dir : default_modules_dir;
}

void set_default_modules_dir(std::string dir)
{
	default_modules_dir = std::move(dir);
}

const vfs_fn_pointers *load_backend(const char *name, std::string *error)
{
	if (const vfs_fn_pointers *fns = find_backend(name)) {
		return fns;
	}
	/* A module is named, never given as a path: nothing outside the
	 * modules dir is loaded. */
	if (*name == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
	    strcmp(name, "..") == 0) {
		velto::internal::report_failure(error, std::string("'") + name +
							   "' is not a module name (a name in "
							   "the modules dir, without '/')");
		return nullptr;
	}
	std::string dir = modules_dir();
	std::string path = (dir.empty() ? "" : dir + "/") + name + ".so";
	if (!NT_STATUS_IS_OK(load_module(path.c_str(), error))) {
		return nullptr;
	}
	const vfs_fn_pointers *fns = find_backend(name);
	if (fns == nullptr) {
		velto::internal::report_failure(error, "module " + path +
							   " registered no back end named '" +
							   name + "'");
	}
	return fns;
}

void clear_vfs_registry()
{
	std::lock_guard lock(registry_mutex);
	backends.clear();
}

} // namespace velto
