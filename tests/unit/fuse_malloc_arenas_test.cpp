// The bridge's malloc arena cap: which cap the option and the environment
// give, the option's parsing, and that threads started after the cap share
// its arenas instead of making their own.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "malloc_arenas.h"

namespace {

using velto::fuse::default_malloc_arenas;
using velto::fuse::malloc_arena_cap;
using velto::fuse::parse_malloc_arenas;

TEST(MallocArenas, TheOptionThenTheEnvironmentThenTheDefault)
{
	struct Case {
		const char *what;
		std::optional<unsigned> option;
		const char *arena_max;
		const char *tunables;
		std::optional<unsigned> cap;
	};
	const Case cases[] = {
	    {"nothing set", std::nullopt, nullptr, nullptr, default_malloc_arenas},
	    {"the option", 4u, nullptr, nullptr, 4u},
	    {"the option over the environment", 3u, "8", "glibc.malloc.arena_max=8", 3u},
	    {"0: glibc's own", 0u, nullptr, nullptr, std::nullopt},
	    {"MALLOC_ARENA_MAX", std::nullopt, "8", nullptr, std::nullopt},
	    {"MALLOC_ARENA_MAX empty", std::nullopt, "", nullptr, default_malloc_arenas},
	    {"the tunable", std::nullopt, nullptr, "glibc.malloc.arena_max=8", std::nullopt},
	    {"the tunable among others", std::nullopt, nullptr,
	     "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", std::nullopt},
	    {"other tunables only", std::nullopt, nullptr,
	     "glibc.malloc.arena_test=8:glibc.malloc.trim_threshold=0", default_malloc_arenas},
	    {"a tunable whose name only starts alike", std::nullopt, nullptr,
	     "glibc.malloc.arena_maximal=8", default_malloc_arenas},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(malloc_arena_cap(c.option, c.arena_max, c.tunables), c.cap) << c.what;
	}
}

TEST(MallocArenas, OptionValues)
{
	EXPECT_EQ(parse_malloc_arenas("0"), 0u);
	EXPECT_EQ(parse_malloc_arenas("2"), 2u);
	EXPECT_EQ(parse_malloc_arenas("1024"), 1024u);
	for (const char *bad : {"", "-1", "1025", "2x", "two", " 2", "99999999999999999999"}) {
		EXPECT_EQ(parse_malloc_arenas(bad), std::nullopt) << "'" << bad << "'";
	}
}

/* The arenas malloc_info reports, one <heap> element each. */
int arenas()
{
	char *text = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&text, &size);
	malloc_info(0, f);
	fclose(f);
	int n = 0;
	for (std::string s(text, size); s.find("<heap nr=") != std::string::npos;
	     s.erase(0, s.find("<heap nr=") + 1)) {
		n++;
	}
	free(text);
	return n;
}

TEST(MallocArenas, ThreadsStartedAfterTheCapShareItsArenas)
{
	const int before = arenas();
	ASSERT_TRUE(velto::fuse::cap_malloc_arenas(2));
	/* Without a cap each of these threads, all alive at once, makes an
	 * arena of its own at its first allocation (glibc allows 8 per
	 * core). */
	constexpr int n = 12;
	std::latch all_allocated(n);
	std::vector<std::thread> threads;
	for (int i = 0; i < n; i++) {
		threads.emplace_back([&] {
			void *p = malloc(1 << 16);
			all_allocated.arrive_and_wait();
			free(p);
		});
	}
	for (std::thread &t : threads) {
		t.join();
	}
	EXPECT_LE(arenas(), std::max(before, 2));
}

} // namespace
