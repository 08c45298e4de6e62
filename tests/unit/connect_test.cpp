// The mounts, one per identity: connect and disconnect against the recording
// double.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "unit_fixture.h"

namespace {

using namespace velto::test;

class ConnectTest : public ConfiguredTest {
protected:
	std::string config() const override
	{
		return ceph_share("share",
				  "ceph:config_file = /etc/first.conf\nceph:user_id = alice\n") +
		       ceph_share("other",
				  "ceph:config_file = /etc/second.conf\nceph:user_id = bob\n",
				  "/other") +
		       ceph_share("plain") +
		       ceph_share("share again",
				  "ceph:config_file = /etc/first.conf\nceph:user_id = alice\n",
				  "/again") +
		       ceph_share("alice elsewhere",
				  "ceph:config_file = /etc/second.conf\nceph:user_id = alice\n") +
		       ceph_share("bob with first",
				  "ceph:config_file = /etc/first.conf\nceph:user_id = bob\n");
	}
	static const char *dosmode_option(const char *share)
	{
		return velto::share_option(velto::share_number(share), "veltod async dosmode",
					   nullptr);
	}
};

const StringList mount_sequence = {"ceph_create",   "ceph_conf_read_file", "ceph_conf_get",
				   "ceph_conf_set", "ceph_conf_set",       "ceph_conf_get",
				   "ceph_conf_get", "ceph_conf_get",       "ceph_mount",
				   "ceph_umask"};

TEST_F(ConnectTest, FirstConnectCreatesConfiguresAndMounts)
{
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
	EXPECT_EQ(c.handle()->data, fake_mount());

	const auto &calls = cephfs_double::calls();
	EXPECT_EQ(calls[0].args[1], cephfs_double::Arg("alice"));
	EXPECT_EQ(calls[1].args, (Args{fake_mount(), "/etc/first.conf"}));
	EXPECT_EQ(calls[2].args[1], cephfs_double::Arg("log file"));
	EXPECT_EQ(calls[2].args[3], cephfs_double::Arg(std::uint64_t{256}));
	EXPECT_EQ(calls[3].args, (Args{fake_mount(), "client_acl_type", "posix_acl"}));
	EXPECT_EQ(calls[4].args, (Args{fake_mount(), "fuse_default_permissions", "false"}));
	EXPECT_EQ(calls[5].args[1], cephfs_double::Arg("client_mountpoint"));
	EXPECT_EQ(calls[6].args[1], cephfs_double::Arg("client_oc_size"));
	EXPECT_EQ(calls[7].args[1], cephfs_double::Arg("client_oc_max_dirty"));
	EXPECT_EQ(calls[8].args, (Args{fake_mount(), std::nullopt}));
	// Creations keep the modes the host gives.
	EXPECT_EQ(calls[9].args, (Args{fake_mount(), 0u}));

	EXPECT_STREQ(dosmode_option("share"), "false");
}

TEST_F(ConnectTest, MountingConnectLeavesErrnoAlone)
{
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	vfs_handle_struct *handle = c.handle();
	handle->fns->disconnect_fn(handle);
	CaseScope scope;
	EXPECT_EQ(handle->fns->connect_fn(handle, "share", "user"), 0);
	EXPECT_EQ(errno, kErrnoSentinel);
	EXPECT_EQ(names(), mount_sequence);
}

TEST_F(ConnectTest, UnsetOptionsPassNull)
{
	Connection c;
	ASSERT_NE(connect(c, "plain"), nullptr);
	const auto &calls = cephfs_double::calls();
	EXPECT_EQ(calls[0].args[1], cephfs_double::Arg(std::nullopt));
	EXPECT_EQ(calls[1].args, (Args{fake_mount(), std::nullopt}));
}

TEST_F(ConnectTest, ConnectsOfOneIdentityShareItsMount)
{
	Connection first, second, third;
	ASSERT_NE(connect(first, "share"), nullptr);
	CaseScope scope({}, "12:10");
	ASSERT_NE(connect(second, "share again"), nullptr);
	ASSERT_NE(connect(third, "share"), nullptr);
	EXPECT_TRUE(cephfs_double::calls().empty());
	EXPECT_TRUE(scope.capture().records().empty());
	EXPECT_EQ(second.handle()->data, first.handle()->data);
	EXPECT_EQ(third.handle()->data, first.handle()->data);
	EXPECT_STREQ(dosmode_option("share again"), "false") << "every connected share sets it";

	// Three connections: the first two disconnects keep the mount.
	third.close();
	first.close();
	EXPECT_TRUE(cephfs_double::calls().empty());
	second.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));

	// The next connect mounts afresh.
	cephfs_double::reset();
	Connection again;
	ASSERT_NE(connect(again, "share again"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
}

// The calls the double records from the moment the object is made.
class CallsFrom {
public:
	std::vector<Call> calls() const
	{
		const auto &all = cephfs_double::calls();
		return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
	}
	StringList names() const
	{
		StringList out;
		for (const Call &c : calls()) {
			out.emplace_back(c.name);
		}
		return out;
	}
	std::vector<Call> named(std::string_view name) const
	{
		std::vector<Call> out;
		for (const Call &c : calls()) {
			if (c.name == name) {
				out.push_back(c);
			}
		}
		return out;
	}

private:
	size_t mark_ = cephfs_double::calls().size();
};

// Mounts the double hands out one after another, each a client of its own.
class DistinctMounts {
public:
	DistinctMounts()
	{
		cephfs_double::overrides().ceph_create = [this](ceph_mount_info **m, const char *) {
			*m = reinterpret_cast<ceph_mount_info *>(&storage_[next_++ % kCount]);
			return 0;
		};
	}
	ceph_mount_info *operator[](size_t i)
	{
		return reinterpret_cast<ceph_mount_info *>(&storage_[i]);
	}

private:
	static constexpr size_t kCount = 8;
	int storage_[kCount] = {};
	size_t next_ = 0;
};

// A share's identity is its ceph:config_file and ceph:user_id together:
// a connect whose pair differs in either, or leaves one unset, mounts a
// client of its own with its own settings; the same pair shares.
TEST_F(ConnectTest, EachIdentityHasAMountOfItsOwn)
{
	DistinctMounts mounts;
	CallsFrom from;
	struct Case {
		const char *share;
		size_t mount; // which of the mounts made so far serves it
		std::optional<std::string> user, conf;
	} cases[] = {
	    {"share", 0, "alice", "/etc/first.conf"},
	    {"other", 1, "bob", "/etc/second.conf"},
	    {"alice elsewhere", 2, "alice", "/etc/second.conf"},
	    {"bob with first", 3, "bob", "/etc/first.conf"},
	    {"plain", 4, std::nullopt, std::nullopt},
	    {"share again", 0, {}, {}},
	    {"other", 1, {}, {}},
	};
	Connection connections[std::size(cases)];
	size_t made = 0;
	for (size_t i = 0; i < std::size(cases); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.share);
		from = CallsFrom();
		ASSERT_NE(connect(connections[i], c.share), nullptr);
		EXPECT_EQ(connections[i].handle()->data, mounts[c.mount]);
		EXPECT_STREQ(dosmode_option(c.share), "false");
		if (c.mount < made) {
			EXPECT_TRUE(from.calls().empty());
			continue;
		}
		made++;
		EXPECT_EQ(from.names(), mount_sequence);
		const auto calls = from.calls();
		EXPECT_EQ(calls[0].args[1], cephfs_double::Arg(c.user));
		EXPECT_EQ(calls[1].args, (Args{mounts[c.mount], c.conf}));
	}

	// Each disconnect counts down the mount of its own connection; the
	// last connection of a mount unmounts that one.
	const auto released = [&] {
		const auto unmounts = from.named("ceph_unmount");
		const auto releases = from.named("ceph_release");
		EXPECT_EQ(unmounts.size(), releases.size());
		std::vector<Arg> gone;
		for (size_t i = 0; i < unmounts.size(); i++) {
			EXPECT_EQ(unmounts[i].args[0], releases[i].args[0]);
			gone.push_back(unmounts[i].args[0]);
		}
		from = CallsFrom();
		return gone;
	};
	from = CallsFrom();
	connections[0].close(); // "share": "share again" still holds mount 0
	connections[1].close(); // "other": the second "other" still holds mount 1
	EXPECT_TRUE(released().empty());
	connections[5].close();
	EXPECT_EQ(released(), std::vector<Arg>{Arg(mounts[0])});
	connections[3].close();
	EXPECT_EQ(released(), std::vector<Arg>{Arg(mounts[3])});
	connections[6].close();
	EXPECT_EQ(released(), std::vector<Arg>{Arg(mounts[1])});
	connections[2].close();
	connections[4].close();
	EXPECT_EQ(released(), (std::vector<Arg>{Arg(mounts[2]), Arg(mounts[4])}));
}

// A connect of a new identity that fails takes nothing from the mounts
// there are: their connections keep working and sharing them.
TEST_F(ConnectTest, FailedConnectOfAnotherIdentityLeavesTheMountsThereAre)
{
	DistinctMounts mounts;
	CallsFrom from;
	Connection first, failed, later;
	ASSERT_NE(connect(first, "share"), nullptr);
	from = CallsFrom();
	cephfs_double::script("ceph_mount", {-ETIMEDOUT});
	EXPECT_EQ(connect(failed, "other"), nullptr);
	EXPECT_EQ(errno, ETIMEDOUT);
	StringList expected(mount_sequence.begin(), mount_sequence.end() - 1);
	expected.push_back("ceph_release");
	EXPECT_EQ(from.names(), expected);
	EXPECT_EQ(from.named("ceph_release")[0].args[0], Arg(mounts[1]));

	from = CallsFrom();
	vfs_handle_struct *h = first.handle();
	EXPECT_EQ(h->fns->stat_fn(h, make_fname(first.conn(), "f")), 0);
	EXPECT_EQ(from.named("ceph_statx")[0].args[0], Arg(mounts[0]));
	ASSERT_NE(connect(later, "share again"), nullptr);
	EXPECT_EQ(later.handle()->data, mounts[0]);
	EXPECT_EQ(from.names(), StringList{"ceph_statx"});

	from = CallsFrom();
	first.close();
	EXPECT_TRUE(from.calls().empty());
	later.close();
	EXPECT_EQ(from.names(), (StringList{"ceph_unmount", "ceph_release"}));
	EXPECT_EQ(from.calls()[0].args[0], Arg(mounts[0]));
}

// An evicted client of one identity is set aside by the next connect of
// any identity, replaced by the next connect of its own, and released with
// its last connection; a live client of another identity stays shared.
TEST_F(ConnectTest, EvictionIsRecoveredPerMount)
{
	DistinctMounts mounts;
	CallsFrom from;
	Connection alice, bob;
	ASSERT_NE(connect(alice, "share"), nullptr);
	ASSERT_NE(connect(bob, "other"), nullptr);
	ceph_mount_info *dead = mounts[0];
	cephfs_double::overrides().ceph_statx = [dead](ceph_mount_info *m, const char *,
						       struct ceph_statx *stx, unsigned, unsigned) {
		*stx = {};
		return m == dead ? -ESHUTDOWN : 0;
	};
	vfs_handle_struct *h = alice.handle();
	EXPECT_EQ(h->fns->stat_fn(h, make_fname(alice.conn(), "f")), -1);
	EXPECT_EQ(errno, ESHUTDOWN);

	// Both live clients are checked; bob's is shared as it was.
	from = CallsFrom();
	Connection bob2;
	ASSERT_NE(connect(bob2, "other"), nullptr);
	EXPECT_EQ(from.names(), (StringList{"ceph_statx", "ceph_statx"}));
	EXPECT_EQ(bob2.handle()->data, mounts[1]);

	// Alice's identity mounts afresh, without checking again.
	from = CallsFrom();
	Connection alice2;
	ASSERT_NE(connect(alice2, "share again"), nullptr);
	EXPECT_EQ(from.names(), mount_sequence);
	EXPECT_EQ(alice2.handle()->data, mounts[2]);

	from = CallsFrom();
	alice.close();
	EXPECT_EQ(from.names(), (StringList{"ceph_unmount", "ceph_release"}));
	EXPECT_EQ(from.calls()[0].args[0], Arg(dead));
	from = CallsFrom();
	bob.close();
	EXPECT_TRUE(from.calls().empty());
	alice2.close();
	EXPECT_EQ(from.calls()[0].args[0], Arg(mounts[2]));
}

struct Failure {
	const char *function;
	std::vector<std::int64_t> script;
	size_t calls_before_release; // calls up to and including the failing one
	bool released;
};

void PrintTo(const Failure &f, std::ostream *os)
{
	*os << f.function << " failing with " << f.script.back();
}

class ConnectFailure : public ConnectTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ConnectFailure, FailsWithErrnoAndLeavesNoClient)
{
	const Failure &f = GetParam();
	const std::int64_t error = f.script.back();
	CaseScope scope({{f.function, f.script}});
	Connection c;
	EXPECT_EQ(connect(c, "share"), nullptr);
	EXPECT_EQ(errno, -error);

	StringList expected(mount_sequence.begin(),
			    mount_sequence.begin() + f.calls_before_release);
	if (f.released) {
		expected.push_back("ceph_release");
	}
	EXPECT_EQ(names(), expected);
	EXPECT_EQ(dosmode_option("share"), nullptr);

	// Nothing is left mounted or counted: the next connect starts again
	// from ceph_create, and its single disconnect unmounts.
	cephfs_double::reset();
	ASSERT_NE(connect(c, "share"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
	cephfs_double::reset();
	c.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));
}

INSTANTIATE_TEST_SUITE_P(EachStep, ConnectFailure,
			 ::testing::Values(Failure{"ceph_create", {-12}, 1, false},
					   Failure{"ceph_conf_read_file", {-2}, 2, true},
					   Failure{"ceph_conf_get", {-36}, 3, true},
					   Failure{"ceph_conf_set", {-22}, 4, true},
					   Failure{"ceph_conf_set", {0, -95}, 5, true},
					   Failure{"ceph_conf_get", {0, -36}, 6, true},
					   Failure{"ceph_conf_get", {0, 0, 0, -22}, 8, true},
					   Failure{"ceph_mount", {-110}, 9, true}),
			 [](const auto &info) {
				 return std::string(info.param.function + 5) + "_" +
					std::to_string(info.index);
			 });

TEST_F(ConnectTest, DisconnectWithoutMountOnlyReportsIt)
{
	CaseScope scope({}, "12:0");
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	vfs_handle_struct *handle = c.handle();
	handle->fns->disconnect_fn(handle); // the only connection goes
	cephfs_double::reset();
	handle->fns->disconnect_fn(handle); // a disconnect too many
	EXPECT_TRUE(cephfs_double::calls().empty());
	auto records = scope.capture().records();
	ASSERT_EQ(records.size(), 1u) << "one error line";
	EXPECT_EQ(records[0].level, 0);

	// The count did not go below zero: one connect, one disconnect unmounts.
	Connection again;
	ASSERT_NE(connect(again, "share"), nullptr);
	cephfs_double::reset();
	again.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));
	c.close(); // the host's own disconnect of the first connection: one more error line
}

TEST_F(ConnectTest, UnmountAndReleaseFailuresAreReportedAndStateCleared)
{
	ScopedDebugLevels levels("12:0");
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	cephfs_double::script("ceph_unmount", {-5});
	cephfs_double::script("ceph_release", {-16});
	DebugCapture capture;
	c.close();
	StringList expected = mount_sequence;
	expected.insert(expected.end(), {"ceph_unmount", "ceph_release"});
	EXPECT_EQ(names(), expected);
	const auto records = capture.records();
	ASSERT_EQ(records.size(), 2u) << "one error line for each";
	EXPECT_EQ(records[0].level, 0);
	EXPECT_EQ(records[1].level, 0);
	cephfs_double::reset();
	ASSERT_NE(connect(c, "share"), nullptr);
	EXPECT_EQ(names(), mount_sequence);
}

TEST_F(ConnectTest, NothingIsFormattedBelowTheTraceLevel)
{
	CaseScope scope({}, "12:9");
	auto before = velto::debug_counters();
	Connection a, b;
	ASSERT_NE(connect(a, "share"), nullptr);
	ASSERT_NE(connect(b, "share"), nullptr);
	b.close();
	a.close();
	cephfs_double::script("ceph_mount", {-110});
	EXPECT_EQ(connect(a, "share"), nullptr);
	auto after = velto::debug_counters();
	// The host reports the failed connect in its own class; the module
	// started no message at all.
	auto records = scope.capture().records();
	for (const auto &r : records) {
		EXPECT_NE(r.cls, DBGC_VFS) << r.text;
	}
	EXPECT_EQ(after.headers - before.headers, records.size());
}

// libcephfs's data cache is bounded where the configuration left its
// built-in size; a size of the admin's own is kept.
TEST_F(ConnectTest, DataCacheIsBoundedUnlessConfigured)
{
	cephfs_double::overrides().ceph_conf_get = [](ceph_mount_info *, const char *name,
						      char *buf, size_t len) {
		snprintf(buf, len, "%s",
			 strcmp(name, "client_oc_size") == 0        ? "209715200"
			 : strcmp(name, "client_oc_max_dirty") == 0 ? "1048576"
								    : "");
		return 0;
	};
	Connection c;
	ASSERT_NE(connect(c, "share"), nullptr);
	const auto sets = calls_named("ceph_conf_set");
	ASSERT_EQ(sets.size(), 3u);
	EXPECT_EQ(sets[2].args, (Args{fake_mount(), "client_oc_size", "67108864"}));
}

// The mount root is libcephfs's client_mountpoint setting: unset (the
// double's empty answer) and "/" mount the root as NULL, anything else is
// passed to ceph_mount.
TEST_F(ConnectTest, MountRootComesFromClientMountpoint)
{
	for (const char *setting : {"/", "/shares/a"}) {
		cephfs_double::reset();
		cephfs_double::overrides().ceph_conf_get =
		    [setting](ceph_mount_info *, const char *name, char *buf, size_t len) {
			    snprintf(buf, len, "%s",
				     strcmp(name, "client_mountpoint") == 0 ? setting : "");
			    return 0;
		    };
		Connection c;
		ASSERT_NE(connect(c, "share"), nullptr);
		const auto mounts = calls_named("ceph_mount");
		ASSERT_EQ(mounts.size(), 1u);
		EXPECT_EQ(mounts[0].args[1], strcmp(setting, "/") == 0
						 ? cephfs_double::Arg(std::nullopt)
						 : cephfs_double::Arg(setting));
	}
}

// After a call answered ESHUTDOWN (the client was evicted), the next connect
// checks the shared client; a dead one is set aside for the connections that
// hold it and a new client is mounted.  Each is released by the last
// disconnect of its own connections.
TEST_F(ConnectTest, ShutDownClientIsReplacedAndReleasedByItsLastConnection)
{
	static int second_mount;
	auto *fresh = reinterpret_cast<ceph_mount_info *>(&second_mount);
	Connection old1, old2;
	ASSERT_NE(connect(old1, "share"), nullptr);
	ASSERT_NE(connect(old2, "share"), nullptr);

	// A call through the dead client fails cleanly and is noticed.
	cephfs_double::script("ceph_statx", {-ESHUTDOWN, -ESHUTDOWN});
	vfs_handle_struct *h = old1.handle();
	smb_filename *name = make_fname(old1.conn(), "f");
	errno = 0;
	EXPECT_EQ(h->fns->stat_fn(h, name), -1);
	EXPECT_EQ(errno, ESHUTDOWN);

	cephfs_double::reset();
	cephfs_double::script("ceph_statx", {-ESHUTDOWN});
	cephfs_double::overrides().ceph_create = [fresh](ceph_mount_info **m, const char *) {
		*m = fresh;
		return 0;
	};
	Connection renewed;
	ASSERT_NE(connect(renewed, "share"), nullptr);
	StringList expected = {"ceph_statx"};
	expected.insert(expected.end(), mount_sequence.begin(), mount_sequence.end());
	EXPECT_EQ(names(), expected);
	EXPECT_EQ(calls_named("ceph_statx")[0].args[0], cephfs_double::Arg(fake_mount()));
	EXPECT_EQ(renewed.handle()->data, fresh);
	EXPECT_EQ(old1.handle()->data, fake_mount());

	// Later connects share the new client without checking again.
	cephfs_double::reset();
	Connection later;
	ASSERT_NE(connect(later, "share"), nullptr);
	EXPECT_TRUE(cephfs_double::calls().empty());
	EXPECT_EQ(later.handle()->data, fresh);

	// The old client goes with its last connection, the new one with its.
	old1.close();
	EXPECT_TRUE(cephfs_double::calls().empty());
	old2.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));
	EXPECT_EQ(cephfs_double::calls()[0].args[0], cephfs_double::Arg(fake_mount()));
	cephfs_double::reset();
	later.close();
	EXPECT_TRUE(cephfs_double::calls().empty());
	renewed.close();
	EXPECT_EQ(names(), (StringList{"ceph_unmount", "ceph_release"}));
	EXPECT_EQ(cephfs_double::calls()[0].args[0], cephfs_double::Arg(fresh));
}

// ESHUTDOWN seen through an old client does not retire a live shared one.
TEST_F(ConnectTest, LiveClientIsKeptAfterAnUnrelatedShutdown)
{
	Connection first;
	ASSERT_NE(connect(first, "share"), nullptr);
	cephfs_double::script("ceph_statx", {-ESHUTDOWN});
	vfs_handle_struct *h = first.handle();
	smb_filename *name = make_fname(first.conn(), "f");
	EXPECT_EQ(h->fns->stat_fn(h, name), -1);
	cephfs_double::reset();
	Connection second;
	ASSERT_NE(connect(second, "share"), nullptr);
	EXPECT_EQ(names(), StringList{"ceph_statx"});
	EXPECT_EQ(second.handle()->data, first.handle()->data);

	// The check was made once: the next connect only counts up.
	cephfs_double::reset();
	Connection third;
	ASSERT_NE(connect(third, "share"), nullptr);
	EXPECT_TRUE(cephfs_double::calls().empty());
}

// A failed connect of a CephFS share says what it is about, with the
// settings of the share's libcephfs configuration file, read as libcephfs
// reads them: [client.NAME] over [client] over [global].
TEST(ConnectErrors, NameWhatTheFailureIsAbout)
{
	ceph_module();
	const std::string conf =
	    ::testing::TempDir() + "connect_errors." + std::to_string(getpid());
	// Nothing listens on port 1 of the loopback: the monitors do not answer.
	std::ofstream(conf) << "[global]\nmon host = 127.0.0.1:1\nkeyring = /global.keyring\n"
			       "client_mountpoint = /global\n"
			       "[client]\nkeyring = /client.keyring\n"
			       "[client.alice]\nclient mountpoint = /alice\n"
			       "[client.bob]\nmon-host = 127.9.9.9\n";
	load_test_config(
	    ceph_share("share", "ceph:config_file = " + conf + "\nceph:user_id = alice\n"));
	struct Case {
		int error;
		std::string text;
	} cases[] = {
	    {EPERM,
	     "connecting share 'share' failed: cephx user client.alice may not mount /alice: "
	     "its caps are limited to a path; set client_mountpoint to that path in "},
	    {EACCES, "connecting share 'share' failed: cephx user client.alice was refused by the "
		     "monitors at 127.0.0.1:1: no such user, or its key does not match "
		     "(Permission denied)"},
	    {EIO, "connecting share 'share' failed: the key of cephx user client.alice in "
		  "/client.keyring is malformed or unreadable (Input/output error)"},
	    {ETIMEDOUT, "connecting share 'share' failed: no answer from the monitors at "
			"127.0.0.1:1 within the client mount timeout (Connection timed out)"},
	    {ENOENT, "connecting share 'share' failed: the client_mountpoint /alice of " + conf +
			 " does not exist on the file system (No such file or directory)"},
	    {EBUSY, "connecting share 'share' failed: Device or resource busy"},
	};
	for (const Case &c : cases) {
		cephfs_double::reset();
		cephfs_double::script("ceph_mount", {-c.error});
		Connection connection;
		std::string error;
		EXPECT_EQ(connection.open("share", &error), nullptr);
		EXPECT_EQ(errno, c.error);
		EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
	}
	cephfs_double::reset();

	// Without a client_mountpoint a missing name is told with the user.
	std::ofstream(conf) << "[global]\nmon host = 127.0.0.1:1\n";
	cephfs_double::script("ceph_mount", {-ENOENT});
	{
		Connection connection;
		std::string error;
		EXPECT_EQ(connection.open("share", &error), nullptr);
		EXPECT_EQ(error, "connecting share 'share' failed: No such file or directory "
				 "(cephx user client.alice, " +
				     conf + ")");
	}
	cephfs_double::reset();
	std::remove(conf.c_str());

	// A missing file is named as the share's ceph:config_file.
	load_test_config(ceph_share("share", "ceph:config_file = " + conf + "\n"));
	cephfs_double::script("ceph_conf_read_file", {-ENOENT});
	Connection connection;
	std::string error;
	EXPECT_EQ(connection.open("share", &error), nullptr);
	EXPECT_EQ(error, "connecting share 'share' failed: ceph:config_file " + conf +
			     ": No such file or directory");
	cephfs_double::reset();
}

// A mount that timed out although the monitors answered is about the MDS:
// monitors greet a connection with their banner, which a silent listener
// (or nothing at all) does not send.
TEST(ConnectErrors, ATimeoutIsTheMdsWhenTheMonitorsAnswer)
{
	ceph_module();
	const std::string conf =
	    ::testing::TempDir() + "connect_errors_mds." + std::to_string(getpid());
	for (bool greeting : {true, false}) {
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		ASSERT_GE(listener, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(addr);
		ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		ASSERT_EQ(listen(listener, 4), 0);
		ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length), 0);
		std::thread monitor([listener, greeting] {
			int peer = accept(listener, nullptr, nullptr);
			if (greeting) {
				EXPECT_EQ(write(peer, "ceph v2\n", 8), 8);
			}
			// Open until the probe has given up or closed.
			char any;
			(void)recv(peer, &any, 1, 0);
			close(peer);
		});
		std::string at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
		std::ofstream(conf) << "[global]\nmon host = [v2:" << at << "/0]\n";
		load_test_config(ceph_share("share", "ceph:config_file = " + conf + "\n"));
		cephfs_double::script("ceph_mount", {-ETIMEDOUT});
		Connection connection;
		std::string error;
		EXPECT_EQ(connection.open("share", &error), nullptr);
		EXPECT_EQ(error,
			  greeting
			      ? "connecting share 'share' failed: the monitors at [v2:" + at +
				    "/0] answer, but the file system's MDS did not serve the "
				    "mount within the client mount timeout: is an MDS active "
				    "and responsive? (Connection timed out)"
			      : "connecting share 'share' failed: no answer from the monitors "
				"at [v2:" +
				    at +
				    "/0] within the client mount timeout (Connection timed out)");
		monitor.join();
		close(listener);
		cephfs_double::reset();
	}
	std::remove(conf.c_str());
}

} // namespace
