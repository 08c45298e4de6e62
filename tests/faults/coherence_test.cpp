// Three host processes, each with its own connection (its own CephFS
// client), write, rename and remove files in one tree and check each
// other's results (see coherence_peer.cpp).  This process, a fourth client,
// checks what is left at the end.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "coherence.h"
#include "fault_test.h"

namespace velto::faults {
namespace {

constexpr int peers = 3;
constexpr int rounds = 20;

class Coherence : public FaultTest {};

TEST_F(Coherence, ThreeHostsSeeEachOthersFilesRenamesRemovalsAndAcls)
{
	const char *peer_program = getenv("VELTO_COHERENCE_PEER");
	ASSERT_NE(peer_program, nullptr) << "VELTO_COHERENCE_PEER is not set";
	test::Connection connection;
	ASSERT_NO_FATAL_FAILURE(connect(connection));
	Figures own;
	Client client(connection.conn(), own);
	const std::string tree = root("coherence");
	ASSERT_TRUE(client.make_dir(tree));

	std::vector<pid_t> pids;
	std::vector<std::string> outputs;
	for (int i = 0; i < peers; ++i) {
		outputs.push_back(::testing::TempDir() + "coherence_peer." +
				  std::to_string(getpid()) + "." + std::to_string(i) + ".out");
		std::remove(outputs.back().c_str());
		pids.push_back(
		    spawn(peer_program,
			  {std::to_string(i), std::to_string(peers), std::to_string(rounds), tree},
			  outputs.back()));
		ASSERT_GT(pids.back(), 0) << "cannot start " << peer_program;
	}
	const auto deadline = std::chrono::steady_clock::now() + 300s;
	Figures all;
	for (int i = 0; i < peers; ++i) {
		const int status = wait_child(pids[i], deadline);
		std::ifstream in(outputs[i]);
		std::stringstream text;
		text << in.rdbuf();
		EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
		    << "peer " << i << (status < 0 ? " did not finish in time" : " failed") << ":\n"
		    << text.str();
		std::string line;
		std::istringstream lines(text.str());
		while (std::getline(lines, line)) {
			if (auto f = Figures::parse(line)) {
				all.add(*f);
			}
		}
	}

	// The files of the last two rounds are left, as their writers made
	// them, and nothing else.
	std::vector<std::string> want;
	for (int j = 0; j < peers; ++j) {
		for (int r = rounds - 2; r < rounds; ++r) {
			const std::string path = peer_file(tree, "d", j, r);
			want.push_back(path.substr(tree.size() + 1));
			client.verify_file(path, peer_plan(j, r));
		}
	}
	auto listed = client.list(tree);
	ASSERT_TRUE(listed.has_value());
	std::sort(listed->begin(), listed->end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(*listed, want);

	all.add(own);
	EXPECT_EQ(all.errors, 0u);
	report("coherence, 3 hosts", all);
}

} // namespace
} // namespace velto::faults
