/*
 * Tests the tracker through its public calls: the hash and the normalisation on fixed inputs,
 * ownership as pages arrive in a set order, and the split between titles and headings. It also
 * covers concurrent use from several threads and the process-wide instance.
 */
#include "backend/analysis/duplicate_tracker.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brightwren::analysis {
namespace {

// Pins hashKey to fixed outputs for an empty, a one-byte and a six-byte input.
TEST(HashKeyTest, IsFNV1a64) {
  EXPECT_EQ(hashKey(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(hashKey("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(hashKey("foobar"), 0x85944171f73967e8ULL);
}

TEST(NormalizeDuplicateTextTest, TrimsAndLowerCases) {
  struct Case {
    const char* name;
    std::string_view in, want;
  };
  // The Latin-1 case keeps the multiplication sign, the one code point in that capital range that
  // lowerRune leaves alone. The invalid case shows 0xFF kept while its ASCII neighbours are
  // lowered.
  const Case kCases[] = {
      {"ascii", "  Hello World \t", "hello world"},
      {"unicode space", "\xC2\xA0Shop\xE3\x80\x80", "shop"},
      {"latin-1", "\xC3\x89T\xC3\x89 \xC3\x97", "\xC3\xA9t\xC3\xA9 \xC3\x97"},  // ÉTÉ × -> été ×
      {"cyrillic", "\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},      // МИР -> мир
      {"greek", "\xCE\xA9", "\xCF\x89"},                                          // Ω -> ω
      {"invalid byte kept", "A\xFF" "B", "a\xFF" "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeDuplicateText(c.in), c.want);
  }
}

// Pages are recorded and judged in arrival order, as the crawl workers do.
TEST(DuplicateTrackerTest, OwnerIsShallowestThenSmallestURL) {
  struct Visit {
    std::string_view url;
    int64_t depth;
    bool wantDuplicate;  // Judged right after its own Record.
  };
  struct Case {
    const char* name;
    std::vector<Visit> visits;
  };
  // Trace of the second case: deep records first and, alone, is no duplicate. Shallow then takes
  // ownership at count 2 and is not flagged. Third, at depth 3 and count 3, is flagged. Pages
  // already judged are not judged again.
  const Case kCases[] = {
      {"first page alone is not flagged", {{"https://s.com/a", 1, false}}},
      {"deeper page first, then a shallower owner, then a third",
       {{"https://s.com/deep", 2, false}, {"https://s.com/shallow", 1, false}, {"https://s.com/third", 3, true}}},
      {"equal depth: the smaller URL owns",
       {{"https://s.com/c", 1, false}, {"https://s.com/b", 1, false}, {"https://s.com/d", 1, true}}},
      {"a later, larger URL at equal depth is flagged", {{"https://s.com/b", 1, false}, {"https://s.com/c", 1, true}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DuplicateTracker tracker;
    for (const Visit& v : c.visits) {
      SCOPED_TRACE(std::string(v.url));
      // The h1 is empty, so Record skips it and only titles are counted.
      tracker.Record("Same Title", "", v.url, v.depth);
      EXPECT_EQ(tracker.IsDuplicateTitle("Same Title", v.url), v.wantDuplicate);
    }
  }
}

TEST(DuplicateTrackerTest, TitlesAndHeadingsAreSeparateAndNormalised) {
  DuplicateTracker tracker;
  tracker.Record("Shoes ", "Shoes", "https://s.com/1", 1);
  tracker.Record(" shoes", "", "https://s.com/2", 1);
  EXPECT_FALSE(tracker.IsDuplicateTitle("SHOES", "https://s.com/1"));
  EXPECT_TRUE(tracker.IsDuplicateTitle("SHOES", "https://s.com/2"));
  EXPECT_TRUE(tracker.IsDuplicateTitle("Shoes", "https://s.com/3"));  // Not recorded, still not the owner.
  EXPECT_FALSE(tracker.IsDuplicateH1("Shoes", "https://s.com/2"));    // Only one page carried the h1.
  EXPECT_FALSE(tracker.IsDuplicateTitle("   ", "https://s.com/2"));
  EXPECT_FALSE(tracker.IsDuplicateTitle("Boots", "https://s.com/2"));

  // Recording one URL twice counts twice: any other page is then flagged.
  tracker.Record("Twice", "", "https://s.com/1", 0);
  tracker.Record("Twice", "", "https://s.com/1", 0);
  EXPECT_FALSE(tracker.IsDuplicateTitle("Twice", "https://s.com/1"));
  EXPECT_TRUE(tracker.IsDuplicateTitle("Twice", "https://s.com/other"));

  tracker.Reset();
  // After Reset the counts are gone, so the earlier pair no longer makes anything a duplicate.
  EXPECT_FALSE(tracker.IsDuplicateTitle("Shoes", "https://s.com/2"));
  tracker.Record("Shoes", "", "https://s.com/9", 5);
  EXPECT_FALSE(tracker.IsDuplicateTitle("Shoes", "https://s.com/2"));  // Count 1 after the reset.
}

TEST(DuplicateTrackerTest, ConcurrentRecordsAgreeOnOneOwner) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  DuplicateTracker tracker;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tracker, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string url = "https://s.com/t" + std::to_string(t) + "/p" + std::to_string(i);
        // Depth 1 appears only for i == 150, on every thread; the smallest
        // of those URLs is t0/p150.
        int64_t depth = i == 150 ? 1 : 2 + (i % 5);
        // Each thread writes 200 records with both a title and an h1, so each final count is 1600.
        tracker.Record("Shared", "Shared H1", url, depth);
        tracker.IsDuplicateTitle("Shared", url);  // Readers interleave with writers.
      }
    });
  }
  for (std::thread& th : threads) th.join();

  const std::string owner = "https://s.com/t0/p150";
  // Queried in lower case, the owner still matches because queries are normalised like records.
  EXPECT_FALSE(tracker.IsDuplicateTitle("shared", owner));
  EXPECT_FALSE(tracker.IsDuplicateH1("shared h1", owner));
  int flagged = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string url = "https://s.com/t" + std::to_string(t) + "/p" + std::to_string(i);
      flagged += tracker.IsDuplicateTitle("Shared", url);
    }
  }
  // Every URL but the owner is flagged: 8 * 200 - 1 = 1599.
  EXPECT_EQ(flagged, kThreads * kPerThread - 1);
}

TEST(DuplicateTrackerTest, GlobalInstanceIsOneObject) {
  DuplicateTracker& a = GlobalDuplicateTracker();
  a.Record("Global", "", "https://s.com/x", 0);
  a.Record("Global", "", "https://s.com/y", 0);
  EXPECT_TRUE(GlobalDuplicateTracker().IsDuplicateTitle("Global", "https://s.com/y"));
  // The global instance lives for the whole test binary, so the test resets it to leave no titles
  // behind.
  GlobalDuplicateTracker().Reset();
  EXPECT_FALSE(a.IsDuplicateTitle("Global", "https://s.com/y"));
}

}  // namespace
}  // namespace brightwren::analysis
