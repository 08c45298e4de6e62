// Requests run to their result on the event loops of many threads at once,
// as the bridge's threads run them: none fails for want of an event loop.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velto_host.h"

namespace {

struct done_state {
	int unused;
};

// A request that is finished as soon as it is sent.
tevent_req *send_done(TALLOC_CTX *mem_ctx, tevent_context *ev)
{
	done_state *state = nullptr;
	tevent_req *req = tevent_req_create(mem_ctx, &state, done_state);
	if (req != nullptr) {
		tevent_req_done(req);
		req = tevent_req_post(req, ev);
	}
	return req;
}

int receive(tevent_req *req, vfs_aio_state *state)
{
	return tevent_req_is_unix_error(req, &state->error) ? -1 : 0;
}

// Threads that all run their first request at the same moment (they spin
// until released, so that none is woken later than the others), in a
// process that has made no event loop before; exits with the number of
// failures.
[[noreturn]] void first_requests_at_once(int threads)
{
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	std::atomic<int> failed{0};
	std::vector<std::thread> running;
	for (int i = 0; i < threads; i++) {
		running.emplace_back([&] {
			ready++;
			while (!go.load(std::memory_order_acquire)) {
			}
			if (velto::run_request(nullptr, send_done, receive) != 0) {
				failed++;
			}
		});
	}
	while (ready.load() < threads) {
	}
	go.store(true, std::memory_order_release);
	for (std::thread &t : running) {
		t.join();
	}
	_exit(failed.load());
}

} // namespace

// Each run is a fresh process (a death test re-runs the binary), since only
// a process's first event loops race.
TEST(RequestsDeathTest, ThreadsRunningTheirFirstRequestsAtOnceAllSucceed)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (int run = 0; run < 100; run++) {
		EXPECT_EXIT(first_requests_at_once(4), ::testing::ExitedWithCode(0), "")
		    << "run " << run << ": requests failed (exit status = their number)";
	}
}
