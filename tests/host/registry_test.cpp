/* Back-end registration and module loading. */
#include "test_hooks.h"
#include "velto_host.h"

#include <gtest/gtest.h>

namespace {

// The registry hands back the very address it was given, so a table must live as long as its
// registration; this one has static storage.
const vfs_fn_pointers empty_fns{};

class Registry : public ::testing::Test {
protected:
	// Registered names outlast a test, and a name left over would make the next registration of it
	// collide. Hence the clearing on both sides.
	void SetUp() override { velto::clear_vfs_registry(); }
	void TearDown() override
	{
		velto::clear_vfs_registry();
		velto::unload_config();
	}
};

TEST_F(Registry, RefusesWrongVersionNamingBothVersions)
{
	velto::DebugCapture capture;
	EXPECT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION - 1, "old", &empty_fns),
		  NT_STATUS_OBJECT_TYPE_MISMATCH);
	EXPECT_EQ(velto::find_backend("old"), nullptr);
	// The caller gets only a status code; the name and both version numbers are found in the log
	// alone.
	std::string log = capture.text();
	EXPECT_NE(log.find("'old'"), std::string::npos) << log;
	EXPECT_NE(log.find(std::to_string(SMB_VFS_INTERFACE_VERSION - 1)), std::string::npos)
	    << log;
	EXPECT_NE(log.find(std::to_string(SMB_VFS_INTERFACE_VERSION)), std::string::npos) << log;
}

TEST_F(Registry, RefusesDuplicateNameAndKeepsTheFirst)
{
	// As empty as the first table but at another address, so the pointer comparison below tells
	// which of the two was kept.
	const vfs_fn_pointers other{};
	velto::DebugCapture capture;
	ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "dup", &empty_fns), NT_STATUS_OK);
	EXPECT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "dup", &other),
		  NT_STATUS_OBJECT_NAME_COLLISION);
	EXPECT_EQ(velto::find_backend("dup"), &empty_fns);
	EXPECT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "", &other),
		  NT_STATUS_INVALID_PARAMETER);
}

TEST_F(Registry, LoaderReportsAMissingFileOrEntry)
{
	// Two stages can fail: opening the file, and finding the entry function in a file that did
	// open. Both give the same status, so only the error text tells them apart.
	const struct {
		const char *file;
		const char *texts[2]; // what the error names
	} cases[] = {
	    {TEST_MODULES_DIR "/absent.so", {"absent.so", "No such file or directory"}},
	    {TEST_MODULES_DIR "/no_entry.so", {"velto_init_module", "undefined symbol"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		velto::DebugCapture capture;
		std::string error;
		EXPECT_EQ(velto::load_module(c.file, &error), NT_STATUS_UNSUCCESSFUL);
		for (const char *text : c.texts) {
			EXPECT_NE(error.find(text), std::string::npos) << error;
		}
	}
}

TEST_F(Registry, LoaderRunsEntryAndReportsItsStatus)
{
	std::string error;
	ASSERT_EQ(velto::load_module(TEST_MODULES_DIR "/loadable.so", &error), NT_STATUS_OK)
	    << error;
	EXPECT_NE(velto::find_backend("loadable"), nullptr);

	velto::DebugCapture capture;
	// Loading again runs the module's entry again; its registration collides with the first, and
	// that status becomes the result of the load.
	EXPECT_EQ(velto::load_module(TEST_MODULES_DIR "/loadable.so", &error),
		  NT_STATUS_OBJECT_NAME_COLLISION);
	EXPECT_NE(error.find("NT_STATUS_OBJECT_NAME_COLLISION"), std::string::npos) << error;
}

TEST_F(Registry, BackendIsLoadedFromModulesDir)
{
	std::string error;
	ASSERT_TRUE(velto::load_config_text("[global]\nmodules dir = " TEST_MODULES_DIR "\n",
					    "dirs.conf", &error))
	    << error;
	EXPECT_EQ(velto::modules_dir(), TEST_MODULES_DIR);
	const vfs_fn_pointers *fns = velto::load_backend("loadable", &error);
	ASSERT_NE(fns, nullptr) << error;
	// The second call finds the registered table and loads nothing; another run of the entry would
	// end in a name collision.
	EXPECT_EQ(velto::load_backend("loadable", &error), fns);

	velto::DebugCapture capture;
	EXPECT_EQ(velto::load_backend("absent", &error), nullptr);
	// The file looked for is the modules directory, the back-end name and ".so".
	EXPECT_NE(error.find(TEST_MODULES_DIR "/absent.so"), std::string::npos) << error;
}

TEST_F(Registry, ModulesDirFallsBackToEnvironment)
{
	const char *old = getenv("VELTO_MODULES_DIR");
	// Copied, because the setenv below may invalidate the pointer from getenv. The pointer itself
	// is only tested for null later, to tell an unset variable from an empty one.
	std::string saved = old != nullptr ? old : "";
	setenv("VELTO_MODULES_DIR", "/from/env", 1);
	// The environment counts here because no "modules dir" is configured; the TearDown of each
	// earlier test of this fixture unloads its configuration.
	EXPECT_EQ(velto::modules_dir(), "/from/env");
	if (old != nullptr) {
		setenv("VELTO_MODULES_DIR", saved.c_str(), 1);
	} else {
		unsetenv("VELTO_MODULES_DIR");
	}
}

} // namespace
