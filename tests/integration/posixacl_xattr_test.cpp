// Extended attributes and POSIX ACLs on the real cluster, through the
// shipped module loaded by the host layer.
//
// Files and directories are made, and what CephFS stored is checked, with
// the connection's own libcephfs mount behind the module's back; every
// operation under test goes through the module chain.  Tests that reach
// further slots (opening files, stat) assert first that the table fills
// them.
#include <cephfs/libcephfs.h>
#include <dlfcn.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acl_entries.h"
#include "cluster_fixture.h"

namespace {

using velto::vfs_call;
using velto::test::entries_of;
using velto::test::AclEntries;

const char *const ACCESS_ATTR = "system.posix_acl_access";
const char *const DEFAULT_ATTR = "system.posix_acl_default";

// posixacl_xattr_acl_set_file fills no slot; other modules find it among
// the shipped module's exports, and so does this test.
using set_file_fn = int (*)(vfs_handle_struct *, const smb_filename *, SMB_ACL_TYPE_T, SMB_ACL_T);
set_file_fn exported_set_file()
{
	std::string so = velto::modules_dir() + "/ceph.so";
	void *module = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (module == nullptr) {
		ADD_FAILURE() << so << " is not loaded: " << dlerror();
		return nullptr;
	}
	auto fn = reinterpret_cast<set_file_fn>(dlsym(module, "posixacl_xattr_acl_set_file"));
	EXPECT_NE(fn, nullptr) << dlerror();
	dlclose(module);
	return fn;
}

class XattrCluster : public velto::test::CephTest {
protected:
	// Makes a file of exactly mode with the raw mount; its path.
	std::string make_file(const std::string &name, mode_t mode = 0644)
	{
		std::string p = path(name);
		int fd = ceph_open(mount(), p.c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
		EXPECT_GE(fd, 0) << p << ": " << strerror(-fd);
		ceph_close(mount(), fd);
		EXPECT_EQ(ceph_chmod(mount(), p.c_str(), mode), 0);
		return p;
	}
	std::string make_dir(const std::string &name, mode_t mode = 0755)
	{
		std::string p = path(name);
		EXPECT_EQ(ceph_mkdir(mount(), p.c_str(), mode), 0) << p;
		EXPECT_EQ(ceph_chmod(mount(), p.c_str(), mode), 0);
		return p;
	}
	mode_t raw_mode(const std::string &p)
	{
		struct ceph_statx stx;
		EXPECT_EQ(ceph_statx(mount(), p.c_str(), &stx, CEPH_STATX_MODE, 0), 0) << p;
		return stx.stx_mode;
	}

	smb_filename *name_of(const std::string &p, const char *stream = nullptr)
	{
		return velto::test::make_fname(mem_, p.c_str(), stream);
	}

	SMB_ACL_T new_acl(const AclEntries &entries)
	{
		return velto::test::make_acl(mem_, entries);
	}
	SMB_ACL_T get_file(const std::string &p, SMB_ACL_TYPE_T type)
	{
		return vfs_call<&vfs_fn_pointers::sys_acl_get_file_fn>(conn(), name_of(p), type,
								       mem_);
	}
	int set_file(const std::string &p, SMB_ACL_TYPE_T type, const AclEntries &entries)
	{
		static const set_file_fn set_file = exported_set_file();
		if (set_file == nullptr) {
			errno = ENOSYS;
			return -1;
		}
		return set_file(handle(), name_of(p), type, new_acl(entries));
	}
};

// The extended-attribute slots, by path or by descriptor, behind one face
// so that both forms run the same checks.
struct Form {
	const char *name;
	std::function<ssize_t(const char *, void *, size_t)> get;
	std::function<ssize_t(char *, size_t)> list;
	std::function<int(const char *, const void *, size_t, int)> set;
	std::function<int(const char *)> remove;
};

// The form whose four slots act on target (a name or a file record).
template <auto Get, auto List, auto Set, auto Remove, typename Target>
Form form_of(const char *name, connection_struct *conn, Target target)
{
	return {name,
		[=](const char *a, void *v, size_t n) {
			return vfs_call<Get>(conn, target, a, v, n);
		},
		[=](char *l, size_t n) { return vfs_call<List>(conn, target, l, n); },
		[=](const char *a, const void *v, size_t n, int flags) {
			return vfs_call<Set>(conn, target, a, v, n, flags);
		},
		[=](const char *a) { return vfs_call<Remove>(conn, target, a); }};
}

Form path_form(connection_struct *conn, smb_filename *name)
{
	using F = vfs_fn_pointers;
	return form_of<&F::getxattr_fn, &F::listxattr_fn, &F::setxattr_fn, &F::removexattr_fn>(
	    "path", conn, name);
}

Form fd_form(connection_struct *conn, files_struct *fsp)
{
	using F = vfs_fn_pointers;
	return form_of<&F::fgetxattr_fn, &F::flistxattr_fn, &F::fsetxattr_fn, &F::fremovexattr_fn>(
	    "descriptor", conn, fsp);
}

class Xattrs : public XattrCluster {
protected:
	// The whole life of a user attribute through one form.
	void exercise(const Form &form, const std::string &file)
	{
		SCOPED_TRACE(form.name);
		const char *attr = "user.velto.test";
		const std::string value("v\0lue!", 6);
		char buf[64];

		errno = 1234;
		EXPECT_EQ(form.set(attr, value.data(), value.size(), 0), 0);
		EXPECT_EQ(errno, 0) << "a change clears errno";
		EXPECT_EQ(form.set(attr, "x", 1, XATTR_CREATE), -1);
		EXPECT_EQ(errno, EEXIST);

		errno = 1234;
		EXPECT_EQ(form.get(attr, nullptr, 0), 6) << "size query";
		EXPECT_EQ(errno, 1234) << "a read leaves errno alone";
		memset(buf, 0, sizeof(buf));
		EXPECT_EQ(form.get(attr, buf, sizeof(buf)), 6);
		EXPECT_EQ(std::string(buf, 6), value);
		EXPECT_EQ(form.get(attr, buf, 5), -1);
		EXPECT_EQ(errno, ERANGE);
		char raw[16];
		EXPECT_EQ(ceph_getxattr(mount(), file.c_str(), attr, raw, sizeof(raw)), 6)
		    << "CephFS holds what was set";

		ssize_t size = form.list(nullptr, 0);
		ASSERT_GT(size, 0);
		std::string names(static_cast<size_t>(size), '\0');
		EXPECT_EQ(form.list(names.data(), names.size()), size);
		EXPECT_NE(names.find(std::string(attr) + '\0'), std::string::npos) << names;
		EXPECT_EQ(form.list(names.data(), 1), -1);
		EXPECT_EQ(errno, ERANGE);

		EXPECT_EQ(form.set(attr, "", 0, XATTR_REPLACE), 0);
		EXPECT_EQ(form.get(attr, buf, sizeof(buf)), 0) << "an empty value reads as 0 bytes";

		errno = 1234;
		EXPECT_EQ(form.remove(attr), 0);
		EXPECT_EQ(errno, 0);
		EXPECT_EQ(form.get(attr, buf, sizeof(buf)), -1);
		EXPECT_EQ(errno, ENODATA);
		EXPECT_EQ(form.remove(attr), -1);
		EXPECT_EQ(errno, ENODATA);
		EXPECT_EQ(form.set(attr, "x", 1, XATTR_REPLACE), -1);
		EXPECT_EQ(errno, ENODATA);
	}
};

TEST_F(Xattrs, PathFormsOnAUserAttribute)
{
	std::string file = make_file("f");
	// The path forms act on the base name; a stream part is not looked at.
	exercise(path_form(conn(), name_of(file, ":stream:$DATA")), file);
}

TEST_F(Xattrs, DescriptorFormsOnAUserAttribute)
{
	ASSERT_NE(fns().openat_fn, nullptr);
	std::string file = make_file("f");
	files_struct *fsp = open_file(file, O_RDWR);
	ASSERT_NE(fsp, nullptr);
	exercise(fd_form(conn(), fsp), file);
}

TEST_F(Xattrs, MissingFileFailsWithCephFsError)
{
	char buf[8];
	smb_filename *missing = name_of(path("missing"));
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::getxattr_fn>(conn(), missing, "user.a", buf, 8), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::setxattr_fn>(conn(), missing, "user.a", buf, 8, 0),
		  -1);
	EXPECT_EQ(errno, ENOENT);
}

class Acls : public XattrCluster {};

const AclEntries six_entries = {{SMB_ACL_OTHER, 4},     {SMB_ACL_USER, 6, 2001},
				{SMB_ACL_GROUP_OBJ, 4}, {SMB_ACL_USER, 7, 2000},
				{SMB_ACL_MASK, 6},      {SMB_ACL_USER_OBJ, 6}};
const AclEntries six_canonical = {{SMB_ACL_USER_OBJ, 6},   {SMB_ACL_USER, 7, 2000},
				  {SMB_ACL_USER, 6, 2001}, {SMB_ACL_GROUP_OBJ, 4},
				  {SMB_ACL_MASK, 6},       {SMB_ACL_OTHER, 4}};

TEST_F(Acls, SetThroughDescriptorReadsBackCanonicalAndSetsTheMode)
{
	ASSERT_NE(fns().openat_fn, nullptr);
	std::string file = make_file("f", 0600);
	files_struct *fsp = open_file(file, O_RDWR);
	ASSERT_NE(fsp, nullptr);
	SMB_ACL_T acl = new_acl(six_entries);
	ASSERT_EQ(vfs_call<&vfs_fn_pointers::sys_acl_set_fd_fn>(conn(), fsp, SMB_ACL_TYPE_ACCESS,
								acl),
		  0)
	    << strerror(errno);

	// CephFS keeps owner and other from the ACL and shows the mask in
	// the group bits.
	EXPECT_EQ(raw_mode(file) & 07777, 0664u);
	EXPECT_EQ(entries_of(get_file(file, SMB_ACL_TYPE_ACCESS)), six_canonical);
	EXPECT_EQ(entries_of(vfs_call<&vfs_fn_pointers::sys_acl_get_fd_fn>(conn(), fsp, mem_)),
		  six_canonical);
}

TEST_F(Acls, FileAndDirectoryWithoutAclsAnswerFromTheirMode)
{
	ASSERT_NE(fns().stat_fn, nullptr);
	std::string file = make_file("f", 0640);
	std::string dir = make_dir("d", 0751);

	EXPECT_EQ(entries_of(get_file(file, SMB_ACL_TYPE_ACCESS)),
		  (AclEntries{{SMB_ACL_USER_OBJ, 6}, {SMB_ACL_GROUP_OBJ, 4}, {SMB_ACL_OTHER, 0}}));
	EXPECT_EQ(entries_of(get_file(dir, SMB_ACL_TYPE_ACCESS)),
		  (AclEntries{{SMB_ACL_USER_OBJ, 7}, {SMB_ACL_GROUP_OBJ, 5}, {SMB_ACL_OTHER, 1}}));

	SMB_ACL_T def = get_file(dir, SMB_ACL_TYPE_DEFAULT);
	ASSERT_NE(def, nullptr) << strerror(errno);
	EXPECT_EQ(def->count, 0);

	errno = 0;
	EXPECT_EQ(get_file(file, SMB_ACL_TYPE_DEFAULT), nullptr);
	EXPECT_EQ(errno, EACCES);

	errno = 0;
	EXPECT_EQ(get_file(path("missing"), SMB_ACL_TYPE_ACCESS), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(Acls, DescriptorWithoutAclAnswersFromItsMode)
{
	ASSERT_NE(fns().openat_fn, nullptr);
	ASSERT_NE(fns().fstat_fn, nullptr);
	std::string file = make_file("f", 0604);
	files_struct *fsp = open_file(file, O_RDONLY);
	ASSERT_NE(fsp, nullptr);
	EXPECT_EQ(entries_of(vfs_call<&vfs_fn_pointers::sys_acl_get_fd_fn>(conn(), fsp, mem_)),
		  (AclEntries{{SMB_ACL_USER_OBJ, 6}, {SMB_ACL_GROUP_OBJ, 0}, {SMB_ACL_OTHER, 4}}));
}

TEST_F(Acls, DefaultAclIsInheritedAndDeleted)
{
	std::string dir = make_dir("d", 0755);
	const AclEntries def = {{SMB_ACL_OTHER, 0},
				{SMB_ACL_USER, 5, 3000},
				{SMB_ACL_USER_OBJ, 7},
				{SMB_ACL_GROUP_OBJ, 5},
				{SMB_ACL_MASK, 7}};
	ASSERT_EQ(set_file(dir, SMB_ACL_TYPE_DEFAULT, def), 0) << strerror(errno);
	const AclEntries def_canonical = {{SMB_ACL_USER_OBJ, 7},
					  {SMB_ACL_USER, 5, 3000},
					  {SMB_ACL_GROUP_OBJ, 5},
					  {SMB_ACL_MASK, 7},
					  {SMB_ACL_OTHER, 0}};
	EXPECT_EQ(entries_of(get_file(dir, SMB_ACL_TYPE_DEFAULT)), def_canonical);

	// A file made in the directory takes the default ACL as its access
	// ACL, cut down by the mode it was created with; a directory takes it
	// as its default ACL too.
	int fd = ceph_open(mount(), (dir + "/f").c_str(), O_CREAT | O_WRONLY, 0640);
	ASSERT_GE(fd, 0);
	ceph_close(mount(), fd);
	EXPECT_EQ(entries_of(get_file(dir + "/f", SMB_ACL_TYPE_ACCESS)),
		  (AclEntries{{SMB_ACL_USER_OBJ, 6},
			      {SMB_ACL_USER, 5, 3000},
			      {SMB_ACL_GROUP_OBJ, 5},
			      {SMB_ACL_MASK, 4},
			      {SMB_ACL_OTHER, 0}}));
	ASSERT_EQ(ceph_mkdir(mount(), (dir + "/sub").c_str(), 0777), 0);
	EXPECT_EQ(entries_of(get_file(dir + "/sub", SMB_ACL_TYPE_DEFAULT)), def_canonical);

	errno = 1234;
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::sys_acl_delete_def_file_fn>(conn(), name_of(dir)), 0);
	EXPECT_EQ(errno, 0);
	char buf[8];
	EXPECT_EQ(ceph_getxattr(mount(), dir.c_str(), DEFAULT_ATTR, buf, sizeof(buf)), -ENODATA);
	// Nothing left to delete: the chain's answer as CephFS gives it.
	EXPECT_EQ(vfs_call<&vfs_fn_pointers::sys_acl_delete_def_file_fn>(conn(), name_of(dir)), -1);
	EXPECT_EQ(errno, ENODATA);
}

TEST_F(Acls, AclTooLargeForTheFirstReadIsSizedAndReadWhole)
{
	std::string file = make_file("f");
	AclEntries big = {{SMB_ACL_USER_OBJ, 7},
			  {SMB_ACL_GROUP_OBJ, 5},
			  {SMB_ACL_MASK, 7},
			  {SMB_ACL_OTHER, 4}};
	for (uint32_t i = 0; i < 20; i++) {
		big.insert(big.begin() + 1, velto::test::AclEntry{SMB_ACL_USER, i % 8, 5000 + i});
	}
	ASSERT_EQ(big.size(), 24u);
	ASSERT_EQ(set_file(file, SMB_ACL_TYPE_ACCESS, big), 0) << strerror(errno);
	EXPECT_EQ(ceph_getxattr(mount(), file.c_str(), ACCESS_ATTR, nullptr, 0), 196);

	velto::ScopedDebugLevels levels("12:10");
	velto::DebugCapture capture;
	SMB_ACL_T acl = get_file(file, SMB_ACL_TYPE_ACCESS);
	ASSERT_NE(acl, nullptr) << strerror(errno);
	AclEntries canonical = {{SMB_ACL_USER_OBJ, 7}};
	for (uint32_t i = 0; i < 20; i++) {
		canonical.push_back({SMB_ACL_USER, i % 8, 5000 + i});
	}
	canonical.insert(canonical.end(),
			 {{SMB_ACL_GROUP_OBJ, 5}, {SMB_ACL_MASK, 7}, {SMB_ACL_OTHER, 4}});
	EXPECT_EQ(entries_of(acl), canonical);

	// The three reads as the module traced them: too small, sized, whole.
	std::vector<std::string> results;
	for (const auto &r : capture.records()) {
		if (r.function == "cephwrap_getxattr" &&
		    r.text.find("(...) = ") != std::string::npos) {
			results.push_back(r.text.substr(r.text.find("= ") + 2));
		}
	}
	EXPECT_EQ(results, (std::vector<std::string>{"-34\n", "196\n", "196\n"}));
}

} // namespace
