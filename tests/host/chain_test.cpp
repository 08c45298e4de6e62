/* Connections and the module chain, with two fake back ends registered
 * statically: "top" stacks on "bottom". */
#include "test_hooks.h"
#include "velto_host.h"

#include <fcntl.h>

#include <cstring>
#include <gtest/gtest.h>

namespace {

/* What the fake modules saw. */
struct Calls {
	std::vector<std::string> log;
	int connect_error = 0; /* errno for bottom's connect to fail with */
	vfs_handle_struct *handle_seen = nullptr;
	bool data_freed = false;
};
// Global because the slots are plain functions with no argument to pass it in; SetUp resets it so
// that a test does not see the log or the error of the one before.
Calls calls;

// On this chain param is the module's name, so the log shows which handle a call arrived with, not
// just which function ran.
const char *module_of(vfs_handle_struct *h)
{
	return h->param;
}

int top_connect(vfs_handle_struct *h, const char *service, const char *user)
{
	calls.log.push_back(std::string("top connect ") + service + " " + user);
	// Without this call the chain would end here: bottom would not connect, and its data would not
	// be set.
	return velto::vfs_next<&vfs_fn_pointers::connect_fn>(h, service, user);
}

void top_disconnect(vfs_handle_struct *h)
{
	calls.log.push_back("top disconnect");
	velto::vfs_next<&vfs_fn_pointers::disconnect_fn>(h);
}

ssize_t top_getxattr(vfs_handle_struct *h, const smb_filename *, const char *, void *, size_t)
{
	// Answers on its own instead of passing on. Its 1 against bottom's 2 lets a test tell from the
	// result which module was reached.
	calls.log.push_back(std::string(module_of(h)) + " getxattr");
	return 1;
}

tevent_req *top_get_dos_attributes_send(TALLOC_CTX *, tevent_context *, vfs_handle_struct *h,
					files_struct *, smb_filename *)
{
	// This slot takes the handle as its third argument, not its first, so the saved pointer shows
	// whether the caller put it in the right place.
	calls.handle_seen = h;
	return nullptr;
}

void free_bottom_data(void **data)
{
	calls.data_freed = true;
	// The argument is the address of the handle's data pointer, which is cleared after the free so
	// that the handle does not keep pointing at freed memory.
	talloc_free(*data);
	*data = nullptr;
}

int bottom_connect(vfs_handle_struct *h, const char *service, const char *)
{
	calls.log.push_back(std::string("bottom connect ") + service);
	// The failure comes before data and free_data are set, so a refused connect must not lead to
	// data_freed becoming true.
	if (calls.connect_error != 0) {
		errno = calls.connect_error;
		return -1;
	}
	// Allocated under no parent, so no context frees it; free_bottom_data has to.
	h->data = talloc_strdup(nullptr, "mount");
	h->free_data = free_bottom_data;
	return 0;
}

void bottom_disconnect(vfs_handle_struct *)
{
	calls.log.push_back("bottom disconnect");
}

ssize_t bottom_getxattr(vfs_handle_struct *h, const smb_filename *, const char *, void *, size_t)
{
	calls.log.push_back(std::string(module_of(h)) + " getxattr");
	return 2;
}

/* stat: a directory of size 10 for names other than "missing". */
int bottom_stat(vfs_handle_struct *, smb_filename *f)
{
	calls.log.push_back(std::string("bottom stat ") + f->base_name);
	if (strcmp(f->base_name, "missing") == 0) {
		errno = ENOENT;
		return -1;
	}
	// bottom_fstat sets a size of 20, so the size tells which of the two slots answered. Mode, uid
	// and gid turn up again as the first words of the ACL blob.
	f->st.st_ex_size = 10;
	f->st.st_ex_mode = S_IFDIR | 0750;
	f->st.st_ex_uid = 1000;
	f->st.st_ex_gid = 100;
	return 0;
}

int bottom_fstat(vfs_handle_struct *, files_struct *fsp, SMB_STRUCT_STAT *st)
{
	calls.log.push_back("bottom fstat " + std::to_string(fsp->fd));
	st->st_ex_size = 20;
	return 0;
}

/* openat: descriptor 7 for names other than "missing". */
int bottom_openat(vfs_handle_struct *, const files_struct *, const smb_filename *f,
		  files_struct *fsp, int flags, mode_t mode)
{
	// Both numbers are logged in decimal, so a mode of 0600 appears as 384.
	calls.log.push_back(std::string("bottom openat ") + f->base_name + " " +
			    std::to_string(flags) + " " + std::to_string(mode) +
			    (fsp->fsp_flags.is_pathref ? " pathref" : ""));
	if (strcmp(f->base_name, "missing") == 0) {
		errno = ENOENT;
		return -1;
	}
	return 7;
}

int bottom_close(vfs_handle_struct *, files_struct *fsp)
{
	calls.log.push_back("bottom close " + std::to_string(fsp->fd));
	return 0;
}

/* pwrite_send: done with n after a turn of the loop; EINVAL for a negative
 * offset. */
struct bottom_pwrite_state {
	ssize_t n;
};

tevent_req *bottom_pwrite_send(vfs_handle_struct *, TALLOC_CTX *mem_ctx, tevent_context *ev,
			       files_struct *, const void *, size_t n, off_t offset)
{
	bottom_pwrite_state *state = nullptr;
	tevent_req *req = tevent_req_create(mem_ctx, &state, bottom_pwrite_state);
	if (req == nullptr) {
		return nullptr;
	}
	state->n = static_cast<ssize_t>(n);
	if (offset < 0) {
		tevent_req_error(req, EINVAL);
	} else {
		tevent_req_done(req);
	}
	// The request is already finished here, before the caller could set a callback; posting it
	// puts the notification off to a later turn of the loop, so that the callback is not missed.
	return tevent_req_post(req, ev);
}

ssize_t bottom_pwrite_recv(tevent_req *req, vfs_aio_state *aio_state)
{
	int error = 0;
	ssize_t n = tevent_req_is_unix_error(req, &error)
			? -1
			: (tevent_req_data(req, bottom_pwrite_state))->n;
	aio_state->error = error;
	// Comes last because it drops the request's state, from which n was read above.
	tevent_req_received(req);
	return n;
}

/* The access ACL has one USER entry; the default ACL is empty. */
SMB_ACL_T bottom_acl_get_file(vfs_handle_struct *, const smb_filename *, SMB_ACL_TYPE_T type,
			      TALLOC_CTX *mem_ctx)
{
	SMB_ACL_T acl = sys_acl_init(mem_ctx);
	// For the default ACL the count stays at what sys_acl_init gave, which the blob test expects
	// to be 0.
	if (type == SMB_ACL_TYPE_ACCESS) {
		acl->acl = talloc_array(acl, smb_acl_entry, 1);
		acl->acl[0].a_type = SMB_ACL_USER;
		acl->acl[0].info.user.uid = 4242;
		acl->acl[0].a_perm = SMB_ACL_READ | SMB_ACL_WRITE;
		acl->count = 1;
	}
	return acl;
}

/* The slots both fake modules fill. */
vfs_fn_pointers fake_module(decltype(vfs_fn_pointers::connect_fn) connect,
			    decltype(vfs_fn_pointers::disconnect_fn) disconnect,
			    decltype(vfs_fn_pointers::getxattr_fn) getxattr)
{
	// Empty braces set the slots not filled below to null, and a null slot is what sends a call on
	// to the next module.
	vfs_fn_pointers f{};
	f.connect_fn = connect;
	f.disconnect_fn = disconnect;
	f.getxattr_fn = getxattr;
	return f;
}

vfs_fn_pointers make_top()
{
	vfs_fn_pointers f = fake_module(top_connect, top_disconnect, top_getxattr);
	f.get_dos_attributes_send_fn = top_get_dos_attributes_send;
	return f;
}

vfs_fn_pointers make_bottom()
{
	vfs_fn_pointers f = fake_module(bottom_connect, bottom_disconnect, bottom_getxattr);
	f.stat_fn = bottom_stat;
	f.fstat_fn = bottom_fstat;
	f.openat_fn = bottom_openat;
	f.close_fn = bottom_close;
	f.pwrite_send_fn = bottom_pwrite_send;
	f.pwrite_recv_fn = bottom_pwrite_recv;
	f.sys_acl_get_file_fn = bottom_acl_get_file;
	// The host's own function rather than a fake one: it builds the blob from what bottom's stat
	// and ACL slots answer, so the blob test covers it.
	f.sys_acl_blob_get_file_fn = posix_sys_acl_blob_get_file;
	return f;
}

// Registration is given the addresses of these tables, and the chain's handles point at them, so
// they must live as long as both.
const vfs_fn_pointers top_fns = make_top();
const vfs_fn_pointers bottom_fns = make_bottom();

class Chain : public ::testing::Test {
protected:
	void SetUp() override
	{
		calls = Calls{};
		velto::clear_vfs_registry();
		ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "top", &top_fns),
			  NT_STATUS_OK);
		ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "bottom", &bottom_fns),
			  NT_STATUS_OK);
		std::string error;
		// One share lists its modules with a comma and another with a space, so both separators
		// are read. unknownmodule names one module that is registered and one that is not.
		ASSERT_TRUE(velto::load_config_text("[Stacked]\npath = /srv/s\n"
						    "vfs objects = top, bottom\n"
						    "[nomodule]\npath = /srv/n\n"
						    "[unknownmodule]\npath = /srv/u\n"
						    "vfs objects = bottom absent_module\n",
						    "chain.conf", &error))
		    << error;
		ctx = talloc_new(nullptr);
	}
	void TearDown() override
	{
		talloc_free(ctx);
		velto::clear_vfs_registry();
		velto::unload_config();
	}

	connection_struct *connect()
	{
		std::string error;
		connection_struct *conn = velto::connect_share(ctx, "stacked", &error, "alice");
		// Not an ASSERT, which needs a function returning void. Clearing the log below leaves a
		// test only the calls it makes itself.
		EXPECT_NE(conn, nullptr) << error;
		calls.log.clear();
		return conn;
	}

	TALLOC_CTX *ctx = nullptr;
};

TEST_F(Chain, ConnectBuildsRecordsAndChainInListedOrder)
{
	std::string error;
	connection_struct *conn = velto::connect_share(ctx, "stacked", &error, "alice");
	ASSERT_NE(conn, nullptr) << error;
	// The share was asked for as "stacked" but is reported as "Stacked", the spelling in the
	// configuration. The order of the entries shows that top ran first and passed the call on.
	EXPECT_EQ(calls.log, (std::vector<std::string>{"top connect Stacked alice",
						       "bottom connect Stacked"}));
	EXPECT_EQ(conn->params->service, velto::share_number("stacked"));
	EXPECT_STREQ(conn->connectpath, "/srv/s");
	ASSERT_NE(conn->cwd_fsp, nullptr);
	EXPECT_EQ(fsp_get_pathref_fd(conn->cwd_fsp), AT_FDCWD);
	EXPECT_STREQ(conn->cwd_fsp->fsp_name->base_name, "/srv/s");
	EXPECT_EQ(conn->cwd_fsp->conn, conn);

	vfs_handle_struct *top = conn->vfs_handles;
	ASSERT_NE(top, nullptr);
	vfs_handle_struct *bottom = top->next;
	ASSERT_NE(bottom, nullptr);
	EXPECT_EQ(top->fns, &top_fns);
	EXPECT_EQ(bottom->fns, &bottom_fns);
	EXPECT_EQ(top->prev, nullptr);
	EXPECT_EQ(bottom->prev, top);
	EXPECT_EQ(bottom->next, nullptr);
	EXPECT_EQ(top->conn, conn);
	EXPECT_EQ(bottom->conn, conn);
	EXPECT_STREQ(static_cast<const char *>(bottom->data), "mount");

	calls.log.clear();
	velto::disconnect_share(conn);
	EXPECT_EQ(calls.log, (std::vector<std::string>{"top disconnect", "bottom disconnect"}));
	EXPECT_TRUE(calls.data_freed);
}

TEST_F(Chain, ConnectFailuresKeepErrnoAndSayWhy)
{
	velto::DebugCapture capture;
	calls.connect_error = EACCES;
	std::string error;
	EXPECT_EQ(velto::connect_share(ctx, "stacked", &error, "alice"), nullptr);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(error, "connecting share 'Stacked' failed: Permission denied");
	EXPECT_FALSE(calls.data_freed);

	struct Case {
		const char *share;
		int error;
		const char *why;
	} cases[] = {
	    {"nomodule", EINVAL, "needs both \"path\" and \"vfs objects\""},
	    {"unknownmodule", ENOENT, "back end 'absent_module'"},
	    {"nosuchshare", ENOENT, "not defined in chain.conf"},
	};
	// connect_error is still EACCES here, so the other errno values show that these shares are
	// refused before bottom's connect is called.
	for (const Case &c : cases) {
		EXPECT_EQ(velto::connect_share(ctx, c.share, &error), nullptr);
		EXPECT_EQ(errno, c.error) << c.share;
		EXPECT_NE(error.find(c.why), std::string::npos) << error;
	}
	// The one block left is ctx itself, so neither a connection nor a handle remains from the four
	// failed attempts.
	EXPECT_EQ(talloc_total_blocks(ctx), 1u) << "failed connections leave nothing behind";
}

// The host layer knows no back end: a failed connect is explained by the
// advice the program registered for a module of the chain (the first that
// has one), and without one in the chain the text is the plain one.
TEST_F(Chain, ConnectFailuresAreExplainedByTheChainsAdvice)
{
	auto advice = [](const char *who) {
		return velto::ConnectAdvice{[who](int snum, const std::string &share, int error) {
						    return std::string(who) + " " +
							   std::to_string(snum) + " " + share +
							   " " + std::to_string(error);
					    },
					    nullptr};
	};
	calls.connect_error = EACCES;
	int snum = velto::share_number("stacked");
	struct Case {
		const char *advised;
		std::string error;
	} cases[] = {
	    {"elsewhere", "connecting share 'Stacked' failed: Permission denied"},
	    {"bottom", "bottom " + std::to_string(snum) + " Stacked 13"},
	    {"top", "top " + std::to_string(snum) + " Stacked 13"},
	};
	for (const Case &c : cases) {
		// Advice adds up over the cases: the second runs with elsewhere and bottom registered, the
		// third with all three, where top wins as the first in the chain. The 13 in the texts is
		// EACCES.
		velto::set_connect_advice(c.advised, advice(c.advised));
		std::string error;
		EXPECT_EQ(velto::connect_share(ctx, "stacked", &error, "alice"), nullptr);
		EXPECT_EQ(errno, EACCES);
		EXPECT_EQ(error, c.error) << "advice for " << c.advised;
	}
	for (const char *name : {"elsewhere", "bottom", "top"}) {
		// An empty advice takes the earlier one back, which the connect after the loop proves by
		// getting the plain text again.
		velto::set_connect_advice(name, {});
	}
	std::string error;
	EXPECT_EQ(velto::connect_share(ctx, "stacked", &error, "alice"), nullptr);
	EXPECT_EQ(error, "connecting share 'Stacked' failed: Permission denied");
}

TEST_F(Chain, CallsGoToTheFirstModuleFillingTheSlot)
{
	connection_struct *conn = connect();
	vfs_handle_struct *top = conn->vfs_handles;
	smb_filename *name = synthetic_smb_fname(ctx, "f", nullptr, nullptr, 0, 0);

	EXPECT_EQ(smb_vfs_call_getxattr(top, name, "user.a", nullptr, 0), 1);
	EXPECT_EQ(smb_vfs_call_getxattr(top->next, name, "user.a", nullptr, 0), 2);
	// Calling on top's next handle and asking for the module after top must come to the same, so
	// both give 2.
	EXPECT_EQ(velto::vfs_next<&vfs_fn_pointers::getxattr_fn>(top, name, "user.a", nullptr, 0),
		  2);
	EXPECT_EQ(smb_vfs_call_stat(top, name), 0);
	EXPECT_EQ(name->st.st_ex_size, 10);
	EXPECT_EQ(calls.log, (std::vector<std::string>{"top getxattr", "bottom getxattr",
						       "bottom getxattr", "bottom stat f"}));

	errno = 0;
	EXPECT_EQ(smb_vfs_call_removexattr(top, name, "user.a"), -1);
	EXPECT_EQ(errno, ENOSYS);

	velto::vfs_call<&vfs_fn_pointers::get_dos_attributes_send_fn>(conn, ctx, nullptr, nullptr,
								      name);
	EXPECT_EQ(calls.handle_seen, top) << "the handle goes where the slot takes it";
	velto::disconnect_share(conn);
}

TEST_F(Chain, SlotsFilledNowhereGiveTheirFailureValue)
{
	connection_struct *conn = connect();
	smb_filename *name = synthetic_smb_fname(ctx, "f", nullptr, nullptr, 0, 0);
	SMB_STRUCT_STAT st{};
	uint64_t b = 0, d = 0, s = 0;

	// The failure value follows what the slot returns: a status code, nullptr, false, no
	// capabilities, the largest number for free space, -1 or an all-zero id. errno is ENOSYS at
	// both places where it is looked at.
	errno = 0;
	EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::get_dfs_referrals_fn>(conn, nullptr),
		  NT_STATUS_NOT_IMPLEMENTED);
	EXPECT_EQ(errno, ENOSYS);
	EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::realpath_fn>(conn, ctx, name), nullptr);
	EXPECT_FALSE(velto::vfs_call<&vfs_fn_pointers::lock_fn>(conn, nullptr, 0, 0, 0, 0));
	EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::fs_capabilities_fn>(conn, nullptr), 0u);
	EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::disk_free_fn>(conn, name, &b, &d, &s),
		  UINT64_MAX);
	EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::lseek_fn>(conn, nullptr, 0, SEEK_SET), -1);
	file_id id = velto::vfs_call<&vfs_fn_pointers::file_id_create_fn>(conn, &st);
	EXPECT_EQ(id.devid + id.inode + id.extid, 0u);
	EXPECT_EQ(velto::vfs_call<&vfs_fn_pointers::pread_recv_fn>(conn, nullptr, nullptr), -1);
	EXPECT_EQ(errno, ENOSYS);
	velto::disconnect_share(conn);
}

TEST_F(Chain, StatFspUsesFstatForDescriptorsAndMapsErrors)
{
	connection_struct *conn = connect();
	files_struct *fsp = velto::make_fsp(conn, ctx, "f");
	// A fresh record has no descriptor yet, so the name is used and bottom's stat answers with 10.
	// Giving it descriptor 5 moves the second call to fstat, which answers 20.
	EXPECT_EQ(vfs_stat_fsp(fsp), NT_STATUS_OK);
	EXPECT_EQ(fsp->fsp_name->st.st_ex_size, 10);
	fsp->fd = 5;
	EXPECT_EQ(vfs_stat_fsp(fsp), NT_STATUS_OK);
	EXPECT_EQ(fsp->fsp_name->st.st_ex_size, 20);
	// The current directory holds AT_FDCWD, which is no descriptor to call fstat on, so the log
	// must show a stat by its name, /srv/s.
	EXPECT_EQ(vfs_stat_fsp(conn->cwd_fsp), NT_STATUS_OK);

	files_struct *missing = velto::make_fsp(conn, ctx, "missing");
	errno = 0;
	EXPECT_EQ(vfs_stat_fsp(missing), NT_STATUS_OBJECT_NAME_NOT_FOUND);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(calls.log,
		  (std::vector<std::string>{"bottom stat f", "bottom fstat 5", "bottom stat /srv/s",
					    "bottom stat missing"}));
	velto::disconnect_share(conn);
}

TEST_F(Chain, FilesOpenIntoRecordsAndRequestsRunToTheirResult)
{
	connection_struct *conn = connect();
	size_t blocks = talloc_total_blocks(ctx);
	errno = 0;
	EXPECT_EQ(velto::open_file(conn, ctx, "missing", O_RDONLY, 0), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(talloc_total_blocks(ctx), blocks) << "a failed open leaves no record behind";

	files_struct *fsp = velto::open_file(conn, ctx, "f", O_RDWR | O_CREAT, 0600);
	ASSERT_NE(fsp, nullptr);
	EXPECT_EQ(fsp->fd, 7);
	EXPECT_STREQ(fsp->fsp_name->base_name, "f");
	EXPECT_EQ(fsp->fsp_name->fsp, fsp);

	tevent_context *ev = velto::thread_event_loop();
	ASSERT_NE(ev, nullptr);
	size_t loop_blocks = talloc_total_blocks(ev);
	char data[3] = {'a', 'b', 'c'};
	// The error starts at -1 so that the 0 expected after the first write shows it was really set.
	vfs_aio_state state{-1, 0};
	EXPECT_EQ(velto::run_pwrite(fsp, data, sizeof data, 0, nullptr, &state), 3);
	EXPECT_EQ(state.error, 0);
	errno = 0;
	EXPECT_EQ(velto::run_pwrite(fsp, data, sizeof data, -1, ev, &state), -1);
	EXPECT_EQ(errno, EINVAL) << "the request's own error";
	EXPECT_EQ(state.error, EINVAL);
	errno = 0;
	// Neither module fills the pread_send slot, so there is no request to run and ENOSYS must come
	// through.
	EXPECT_EQ(velto::run_pread(fsp, data, sizeof data, 0), -1);
	EXPECT_EQ(errno, ENOSYS) << "a request that could not be sent";
	EXPECT_EQ(talloc_total_blocks(ev), loop_blocks) << "every request is freed";

	EXPECT_EQ(velto::close_file(fsp), 0);
	EXPECT_EQ(talloc_total_blocks(ctx), blocks);

	// The word pathref in the log shows that the flag was set before openat was called, not after
	// it.
	files_struct *ref = velto::open_pathref(conn, ctx, "d");
	ASSERT_NE(ref, nullptr);
	EXPECT_TRUE(ref->fsp_flags.is_pathref);
	EXPECT_EQ(velto::close_file(ref), 0);
	const std::string create = std::to_string(O_RDWR | O_CREAT);
	const std::string read_only = std::to_string(O_RDONLY);
	EXPECT_EQ(calls.log,
		  (std::vector<std::string>{"bottom openat missing " + read_only + " 0",
					    "bottom openat f " + create + " 384", "bottom close 7",
					    "bottom openat d " + read_only + " 0 pathref",
					    "bottom close 7"}));
	velto::disconnect_share(conn);
}

TEST_F(Chain, PosixAclBlobHoldsStatAndBothAcls)
{
	connection_struct *conn = connect();
	smb_filename *name = synthetic_smb_fname(ctx, "dir", ":s", nullptr, 0, 0);
	char *description = nullptr;
	DATA_BLOB blob{};
	// The depth is compared again after the call, in success and in failure, to show that the
	// function leaves no talloc stack frame open.
	std::size_t depth = velto::talloc_stack_depth();
	ASSERT_EQ((velto::vfs_call<&vfs_fn_pointers::sys_acl_blob_get_file_fn>(conn, name, ctx,
									       &description,
									       &blob)),
		  0);
	EXPECT_EQ(velto::talloc_stack_depth(), depth);
	EXPECT_STREQ(description, "posix_acl");
	EXPECT_EQ(talloc_parent(blob.data), ctx);
	std::vector<uint32_t> words(blob.length / 4);
	memcpy(words.data(), blob.data, blob.length);
	// Eight words: mode, uid and gid from bottom_stat, then a count of 1 with the entry's tag, id
	// and permissions, then the default ACL's count of 0.
	EXPECT_EQ(words, (std::vector<uint32_t>{S_IFDIR | 0750, 1000, 100, 1, SMB_ACL_USER, 4242,
						SMB_ACL_READ | SMB_ACL_WRITE, 0}));

	smb_filename *missing = synthetic_smb_fname(ctx, "missing", nullptr, nullptr, 0, 0);
	errno = 0;
	EXPECT_EQ(posix_sys_acl_blob_get_file(conn->vfs_handles->next, missing, ctx, &description,
					      &blob),
		  -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(velto::talloc_stack_depth(), depth);
	velto::disconnect_share(conn);
}

} // namespace
