// The files of the coherence test's peers, known to the peers and to the
// test that checks what they leave.
#pragma once

#include <string>

#include "workload.h"

namespace velto::faults {

// ROOT/KIND.PEER.ROUND: "w" while being written, "d" once renamed.
inline std::string peer_file(const std::string &root, const char *kind, int peer, int round)
{
	return root + "/" + kind + "." + std::to_string(peer) + "." + std::to_string(round);
}

// The plan of peer's file of round; its ACL grants a user of the peer's own.
inline FilePlan peer_plan(int peer, int round)
{
	return make_plan(static_cast<std::uint64_t>(peer) * 1000003 + round + 1,
			 static_cast<uid_t>(3000 + peer));
}

} // namespace velto::faults
