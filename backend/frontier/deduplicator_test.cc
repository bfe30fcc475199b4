/*
 * Checks that spellings of one normalised URL are admitted once, that unparsable URLs are never
 * admitted or stored, that HashSet64 agrees with std::unordered_set on random values including 0,
 * and that threads marking the same URLs at once admit each URL exactly once.
 */
#include "backend/frontier/deduplicator.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace brightwren::frontier {
namespace {

TEST(DeduplicatorTest, NormalisedFormsCountOnce) {
  struct Case {
    const char* name;
    std::string_view first, second;
    bool ignoreQuery;
    bool secondIsNew;
  };
  // Each row marks first (which must be new), then second (new or not as given), then first again
  // (which must be seen).
  const Case kCases[] = {
      {"case, default port and empty path", "HTTP://Example.COM:80", "http://example.com/", false, false},
      {"https port and fragment", "https://example.com:443/a#x", "https://example.com/a", false, false},
      {"queries differ", "http://example.com/p?a=1", "http://example.com/p?a=2", false, true},
      {"queries ignored", "http://example.com/p?a=1", "http://example.com/p?a=2", true, false},
      {"path case matters", "http://example.com/A", "http://example.com/a", false, true},
      {"trailing slash matters", "http://example.com/a", "http://example.com/a/", false, true},
      {"other port", "http://example.com/", "http://example.com:8080/", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Deduplicator dedup;
    EXPECT_TRUE(dedup.MarkOrSeen(c.first, c.ignoreQuery));
    EXPECT_EQ(dedup.MarkOrSeen(c.second, c.ignoreQuery), c.secondIsNew);
    EXPECT_FALSE(dedup.MarkOrSeen(c.first, c.ignoreQuery));
  }
}

TEST(DeduplicatorTest, UnparsableURLsCountAsSeen) {
  Deduplicator dedup;
  EXPECT_FALSE(dedup.MarkOrSeen("http://exa mple.com/", false));
  // The same unparsable URL is refused again, and Size 0 shows that nothing was stored.
  EXPECT_FALSE(dedup.MarkOrSeen("http://exa mple.com/", false));
  EXPECT_EQ(dedup.Size(), 0);
}

TEST(HashSet64Test, AgreesWithAReferenceSet) {
  HashSet64 set;
  std::unordered_set<uint64_t> reference;
  // A fixed seed, so every run inserts the same values.
  std::mt19937_64 random(42);
  for (int i = 0; i < 300000; ++i) {
    // Small values repeat often; 0 is among them.
    uint64_t v = (i % 3 == 0) ? random() % 1000 : random();
    ASSERT_EQ(set.Insert(v), reference.insert(v).second) << v;
  }
  EXPECT_EQ(set.Size(), static_cast<int64_t>(reference.size()));
  for (uint64_t v : reference) ASSERT_TRUE(set.Contains(v));
  for (int i = 0; i < 1000; ++i) {
    uint64_t v = random();
    EXPECT_EQ(set.Contains(v), reference.count(v) == 1);
  }
  // Eight bytes a value in tables at least 68% full (85% before the last
  // growth by a quarter), give or take the smallest shards.
  EXPECT_LE(set.MemoryBytes(), static_cast<int64_t>(reference.size()) * 8 * 100 / 68 + 256 * 32 * 8);
}

TEST(DeduplicatorTest, ConcurrentMarksAdmitEachURLOnce) {
  constexpr int kThreads = 4;
  constexpr int kURLs = 5000;
  Deduplicator dedup;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kURLs; ++i) {
        // Every thread marks every URL, each in its own spelling.
        std::string url = (t % 2 ? "HTTP://Example.com/p" : "http://example.com:80/p") + std::to_string(i);
        if (dedup.MarkOrSeen(url, false)) ++admitted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Exactly one thread wins each URL: one more would mean a double admission, one fewer a lost
  // mark.
  EXPECT_EQ(admitted.load(), kURLs);
  EXPECT_EQ(dedup.Size(), kURLs);
}

}  // namespace
}  // namespace brightwren::frontier
