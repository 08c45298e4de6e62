// How the bridge sets glibc's malloc: which value the option and the
// environment give, the options' parsing, and that with the defaults
// threads share two arenas and large blocks stay mappings of their own.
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

#include "malloc_policy.h"

namespace {

using velto::fuse::malloc_setting;
using velto::fuse::parse_malloc_number;

TEST(MallocPolicy, TheOptionThenTheEnvironmentThenTheDefault)
{
	constexpr const char *tunable = "glibc.malloc.arena_max";
	constexpr std::size_t fallback = 2;
	struct Case {
		const char *what;
		std::optional<std::size_t> option;
		const char *env;
		const char *tunables;
		std::optional<std::size_t> value;
	};
	const Case cases[] = {
	    {"nothing set", std::nullopt, nullptr, nullptr, fallback},
	    {"the option", 4u, nullptr, nullptr, 4u},
	    {"the option over the environment", 3u, "8", "glibc.malloc.arena_max=8", 3u},
	    {"0: glibc's own", 0u, nullptr, nullptr, std::nullopt},
	    {"the variable", std::nullopt, "8", nullptr, std::nullopt},
	    {"the variable empty", std::nullopt, "", nullptr, fallback},
	    {"the tunable", std::nullopt, nullptr, "glibc.malloc.arena_max=8", std::nullopt},
	    {"the tunable among others", std::nullopt, nullptr,
	     "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", std::nullopt},
	    {"other tunables only", std::nullopt, nullptr,
	     "glibc.malloc.arena_test=8:glibc.malloc.trim_threshold=0", fallback},
	    {"a tunable whose name only starts alike", std::nullopt, nullptr,
	     "glibc.malloc.arena_maximal=8", fallback},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(malloc_setting(c.option, c.env, c.tunables, tunable, fallback), c.value)
		    << c.what;
	}
}

TEST(MallocPolicy, OptionValues)
{
	EXPECT_EQ(parse_malloc_number("0", 1024), 0u);
	EXPECT_EQ(parse_malloc_number("2", 1024), 2u);
	EXPECT_EQ(parse_malloc_number("1024", 1024), 1024u);
	EXPECT_EQ(parse_malloc_number("33554432", 32 << 20), 33554432u);
	for (const char *bad :
	     {"", "-1", "1025", "2x", "two", " 2", "+2", "99999999999999999999"}) {
		EXPECT_EQ(parse_malloc_number(bad, 1024), std::nullopt) << "'" << bad << "'";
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

TEST(MallocPolicy, TheDefaultsShareTwoArenasAndMapLargeBlocks)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a sanitizer's allocator has no arenas to cap";
#endif
	if (getenv("MALLOC_ARENA_MAX") != nullptr || getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
	    getenv("GLIBC_TUNABLES") != nullptr) {
		GTEST_SKIP() << "the environment sets malloc already";
	}
	const int before = arenas();
	const char *error = nullptr;
	ASSERT_TRUE(velto::fuse::apply_malloc_policy({}, &error)) << error;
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

	/* Blocks of the threshold's size are mappings of their own, also
	 * after such mappings were freed (which raises glibc's own threshold
	 * above their size).  One may still come from the free top of the
	 * heap. */
	constexpr int blocks = 32;
	for (int round = 0; round < 2; round++) {
		std::vector<void *> large;
		for (int i = 0; i < blocks; i++) {
			large.push_back(malloc(2 * velto::fuse::default_mmap_threshold));
		}
		EXPECT_GE(mallinfo2().hblks, static_cast<size_t>(blocks - 1)) << "round " << round;
		for (void *p : large) {
			free(p);
		}
	}
}

} // namespace
