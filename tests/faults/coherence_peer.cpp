// One host process of the coherence test: its own connection to the share,
// hence its own CephFS client, working in a tree that other peers work in.
//
//   coherence_peer ID PEERS ROUNDS ROOT
//
// Round r of peer i:
//   1. remove d.<i+1>.<r-2>, the neighbour's file of two rounds ago;
//   2. write w.<i>.<r> (content, checksum attribute, ACL), rename it to
//      d.<i>.<r>;
//   3. wait until every peer's d.<j>.<r> exists;
//   4. read every other peer's d.<j>.<r> (content, checksum attribute, ACL
//      as its writer set them), see that no w.<j>.<r> and no d.<j>.<r-2> is
//      left, and that the listing of ROOT agrees.
// A peer that has seen all of round r's files knows that every peer ended
// round r-1, so no peer is more than one round ahead of another, and a file
// is only removed after every peer has read it.  Prints the figures line on
// stdout and every failure on stderr; exit status 0 when it all held.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cluster_fixture.h"
#include "coherence.h"

namespace {

using velto::faults::Client;
using velto::faults::peer_file;
using velto::faults::peer_plan;

class Peer {
public:
	Peer(connection_struct *conn, int id, int peers, std::string root)
	    : client_(conn, figures_), id_(id), peers_(peers), root_(std::move(root))
	{
	}

	bool run(int rounds)
	{
		for (int r = 0; r < rounds; ++r) {
			if (!round(r)) {
				return false;
			}
		}
		return true;
	}

	velto::faults::Figures &figures() { return figures_; }

private:
	void mismatch(const std::string &text)
	{
		figures_.mismatches++;
		figures_.note(text);
	}

	bool round(int r)
	{
		if (r >= 2) {
			client_.remove(peer_file(root_, "d", (id_ + 1) % peers_, r - 2));
		}
		const std::string tmp = peer_file(root_, "w", id_, r);
		const std::string done = peer_file(root_, "d", id_, r);
		if (!client_.write_file(tmp, peer_plan(id_, r)) || !client_.rename(tmp, done)) {
			return false;
		}
		if (!wait_for_round(r)) {
			return false;
		}
		for (int j = 0; j < peers_; ++j) {
			if (j != id_) {
				client_.verify_file(peer_file(root_, "d", j, r), peer_plan(j, r));
				if (client_.exists(peer_file(root_, "w", j, r)) != 0) {
					mismatch(peer_file(root_, "w", j, r) +
						 ": still there after its rename");
				}
			}
			if (r >= 2 && client_.exists(peer_file(root_, "d", j, r - 2)) != 0) {
				mismatch(peer_file(root_, "d", j, r - 2) +
					 ": still there after its removal");
			}
		}
		check_listing(r);
		return true;
	}

	bool wait_for_round(int r)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		for (int j = 0; j < peers_; ++j) {
			while (client_.exists(peer_file(root_, "d", j, r)) != 1) {
				if (std::chrono::steady_clock::now() > deadline) {
					figures_.note("round " + std::to_string(r) +
						      ": gave up waiting for " +
						      peer_file(root_, "d", j, r));
					return false;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
		}
		return true;
	}

	void check_listing(int r)
	{
		const auto names = client_.list(root_);
		if (!names) {
			return;
		}
		auto listed = [&](const std::string &path) {
			const std::string name = path.substr(root_.size() + 1);
			return std::find(names->begin(), names->end(), name) != names->end();
		};
		for (int j = 0; j < peers_; ++j) {
			if (!listed(peer_file(root_, "d", j, r))) {
				mismatch(peer_file(root_, "d", j, r) + ": not listed");
			}
			if (listed(peer_file(root_, "w", j, r))) {
				mismatch(peer_file(root_, "w", j, r) + ": listed after its rename");
			}
			if (r >= 2 && listed(peer_file(root_, "d", j, r - 2))) {
				mismatch(peer_file(root_, "d", j, r - 2) +
					 ": listed after its removal");
			}
		}
	}

	velto::faults::Figures figures_;
	Client client_;
	int id_;
	int peers_;
	std::string root_;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5 || velto::test::cluster() == nullptr) {
		fprintf(stderr, "usage: %s ID PEERS ROUNDS ROOT (with VELTO_CLUSTER_DIR set)\n",
			argv[0]);
		return 2;
	}
	const int id = atoi(argv[1]);
	const int peers = atoi(argv[2]);
	const int rounds = atoi(argv[3]);
	std::string error;
	if (!velto::load_config_text(velto::test::cluster_config(), "peer configuration", &error)) {
		fprintf(stderr, "peer %d: %s\n", id, error.c_str());
		return 1;
	}
	velto::test::Connection connection;
	if (connection.open("share", &error) == nullptr) {
		fprintf(stderr, "peer %d: connect: %s\n", id, error.c_str());
		return 1;
	}
	Peer peer(connection.conn(), id, peers, argv[4]);
	const bool finished = peer.run(rounds);
	connection.close();

	const velto::faults::Figures &f = peer.figures();
	printf("%s\n", f.line().c_str());
	for (const std::string &note : f.notes) {
		fprintf(stderr, "peer %d: %s\n", id, note.c_str());
	}
	const bool clean = f.errors == 0 && f.unclean == 0 && f.missing == 0 && f.mismatches == 0;
	return finished && clean ? 0 : 1;
}
