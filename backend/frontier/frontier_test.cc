/*
 * Runs the frontier against a real crawl database in a fresh temporary directory and, in most
 * tests, a manual clock that the test advances by hand, so politeness waits can be seen and ended
 * step by step. Blocking Pops run on their own threads through popAsync; a test waits for such a
 * Pop to begin a clock wait with the expected deadline before advancing time or releasing items.
 * The tests cover setting fallbacks, admission and deduplication, order within and across hosts,
 * in-flight limits and delays, spilling to and refilling from the queue_overflow table, failures
 * of that table, stop and cancellation, and a many-threaded run that must hand out every admitted
 * URL exactly once.
 */
#include "backend/frontier/frontier.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/crawler/url/key.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"
#include "backend/storage/schema.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::frontier {
namespace {

using testing::CountRows;
using testing::QueryColumn;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous so a slow machine does not fail a test; a Pop still blocked after this long counts as
// hung.
constexpr auto kPatience = seconds(20);  // Upper bound of every real-time wait.

// A Pop on its own thread.
std::future<std::optional<Item>> popAsync(Frontier& f, std::stop_token cancel = {}) {
  // The frontier is captured by reference, so it must outlive the future, and the token is copied
  // into the task. The destructor of a std::async future blocks until the task returns, so every
  // test must let its Pops finish before its scope ends.
  return std::async(std::launch::async, [&f, cancel] { return f.Pop(cancel); });
}

// False means the Pop is still blocked after kPatience.
bool finishes(std::future<std::optional<Item>>& pop) { return pop.wait_for(kPatience) == std::future_status::ready; }

// A 50 ms real-time probe: it can show only that the Pop has not returned yet, not that it never
// will.
bool stillWaiting(std::future<std::optional<Item>>& pop) {
  return pop.wait_for(milliseconds(50)) == std::future_status::timeout;
}

class FrontierTest : public ::testing::Test {
 protected:
  // Every test gets its own empty crawl.db, and frontiers built afterwards bind their overflow
  // store to it.
  void SetUp() override { ASSERT_TRUE(storage::SwitchDatabase((dir / "crawl.db").string()).ok()); }

  // Pops n items that are ready at once; their URLs joined by spaces.
  std::string popNow(Frontier& f, int n, bool release) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      std::optional<Item> item = f.Pop();
      if (!item) return out + " <none>";
      out += (out.empty() ? "" : " ") + item->URL;
      if (release) f.Release(*item);
    }
    return out;
  }

  brightwren::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// The expected low-water mark is half the limit but at least 10: 50000 gives 25000, 30 gives 15,
// 19 gives 10 (half is 9), and a limit of 1 still gives 10, above the limit itself.
TEST_F(FrontierTest, SettingsFallBackWhenMissingOrOutOfRange) {
  struct Case {
    const char* name;
    std::optional<int64_t> delayMs, concurrency, inMemory;
    int64_t wantDelayMs, wantConcurrency, wantInMemory, wantLowWater;
  };
  const Case kCases[] = {
      {"all missing", {}, {}, {}, 100, 1, 50000, 25000},
      {"below range", -1, 0, 0, 100, 1, 50000, 25000},
      {"zero delay stays", 0, 5, 30, 0, 5, 30, 15},
      {"low water mark at least 10", 250, 3, 19, 250, 3, 19, 10},
      {"limit of one", 10, 1, 1, 10, 1, 1, 10},
      {"a delay beyond a day is a day", 10'000'000'000'000, 1, 1, 86'400'000, 1, 1, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One frontier per case, all on the same database.
    Frontier f(c.delayMs, c.concurrency, c.inMemory, clock);
    EXPECT_EQ(f.Delay(), milliseconds(c.wantDelayMs));
    EXPECT_EQ(f.MaxConcurrency(), c.wantConcurrency);
    EXPECT_EQ(f.MaxInMemory(), c.wantInMemory);
    EXPECT_EQ(f.LowWaterMark(), c.wantLowWater);
  }
}

TEST_F(FrontierTest, AdmitsEachNormalisedURLOnce) {
  Frontier f(0, 10, 100, clock);
  EXPECT_TRUE(f.Push("HTTP://Example.COM:80", 0, 0));
  EXPECT_FALSE(f.Push("http://example.com/", 0, 0)) << "same normalised URL";
  EXPECT_FALSE(f.Push("ftp://example.com/", 0, 0)) << "not a web URL";
  EXPECT_FALSE(f.Push("http://example.com/a/b/a/b", 0, 0)) << "a trap";
  EXPECT_TRUE(f.MarkSeen("http://example.com/done"));
  EXPECT_FALSE(f.MarkSeen("http://EXAMPLE.com/done"));
  EXPECT_FALSE(f.Push("http://example.com/done", 0, 0)) << "marked seen";
  EXPECT_EQ(f.PushBatch({{"http://example.com/", 1, 1}, {"http://example.com/x", 1, 1}, {"http://example.com/x#f", 1, 1},
                         {"file:///etc/passwd", 1, 1}}),
            1);
  EXPECT_EQ(f.PendingCount(), 2);
  std::optional<Item> first = f.Pop();
  ASSERT_TRUE(first);
  // Items compare by URL, depth and priority, in the order their braces give them.
  EXPECT_EQ(*first, (Item{"HTTP://Example.COM:80", 0, 0})) << "handed out as pushed";
}

TEST_F(FrontierTest, IgnoringTheQueryKeepsTheFirstSpelling) {
  // With ignoreQuery, p?a=2 and p?a=3 repeat p?a=1, so of the batch only q?a=1 is new, and the
  // URLs handed out keep the spelling first admitted.
  Frontier ignoring(0, 10, 100, clock, {}, true);
  EXPECT_TRUE(ignoring.MarkSeen("http://example.com/done?x=1"));
  EXPECT_FALSE(ignoring.Push("http://example.com/done?x=2", 0, 0));
  EXPECT_TRUE(ignoring.Push("http://example.com/p?a=1", 0, 0));
  EXPECT_FALSE(ignoring.Push("http://example.com/p?a=2", 0, 0));
  EXPECT_EQ(ignoring.PushBatch({{"http://example.com/p?a=3", 1, 1}, {"http://example.com/q?a=1", 1, 1}}), 1);
  EXPECT_EQ(popNow(ignoring, 2, false), "http://example.com/p?a=1 http://example.com/q?a=1");

  // A second frontier has a deduplicator of its own, so q?a=1 is new to it, and keeping queries
  // makes q?a=2 a different URL.
  Frontier keeping(0, 10, 100, clock);
  EXPECT_TRUE(keeping.Push("http://example.com/q?a=1", 0, 0));
  EXPECT_TRUE(keeping.Push("http://example.com/q?a=2", 0, 0));
  EXPECT_EQ(popNow(keeping, 2, false), "http://example.com/q?a=1 http://example.com/q?a=2");
}

TEST_F(FrontierTest, SettingsComeFromTheConfiguration) {
  struct Case {
    const char* name;
    int64_t speedMs, maxPerHost, inMemory;
    bool ignoreQuery;
    int64_t wantDelayMs, wantConcurrency, wantInMemory;
  };
  // The "out of range" row shows the configuration fallbacks: speed -5 becomes 100 ms, MaxPerHost
  // 0 becomes 3, MaxQueueInMemory -1 becomes 50000.
  const Case kCases[] = {
      {"as configured", 250, 4, 1000, true, 250, 4, 1000},
      {"zero delay", 0, 1, 1, false, 0, 1, 1},
      {"out of range", -5, 0, -1, true, 100, 3, 50000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    project::CrawlConfig config;
    config.CrawlSpeedMs = c.speedMs;
    config.MaxPerHost = c.maxPerHost;
    config.MaxQueueInMemory = c.inMemory;
    config.IgnoreQueryParams = c.ignoreQuery;
    std::shared_ptr<Frontier> f = NewFrontierFromConfig(config, clock);
    EXPECT_EQ(f->Delay(), milliseconds(c.wantDelayMs));
    EXPECT_EQ(f->MaxConcurrency(), c.wantConcurrency);
    EXPECT_EQ(f->MaxInMemory(), c.wantInMemory);
    EXPECT_TRUE(f->Push("http://example.com/p?a=1", 0, 0));
    // The second URL differs from the first only in its query, so it is admitted exactly when
    // queries are kept.
    EXPECT_EQ(f->Push("http://example.com/p?a=2", 0, 0), !c.ignoreQuery);
  }
}

TEST_F(FrontierTest, SeedsRefusedByTheConfigurationAreNotQueued) {
  project::CrawlConfig config;
  config.MaxURLLength = 40;
  config.ExcludeRegex = "/private/";
  Frontier f(0, 10, 100, clock, AdmissionRules(config));
  EXPECT_FALSE(f.Push("http://example.com/" + std::string(40, 'a'), 0, 0));
  EXPECT_FALSE(f.Push("http://example.com/private/x", 0, 0));
  EXPECT_EQ(f.PushBatch({{"http://example.com/private/y", 1, 1}}), 0);
  EXPECT_TRUE(f.Push("http://example.com/public", 0, 0));
  EXPECT_EQ(f.PendingCount(), 1);
}

TEST_F(FrontierTest, WithinAHostPriorityThenDepthThenArrival) {
  Frontier f(0, 100, 100, clock);
  const std::string h = "http://one.test/";
  // Items carry URL, depth and priority. The expected order below takes the priority-1 items by
  // depth, then arrival (p1d1 before p1d1b before p1d2), then priorities 2, 3 and 9 in rising
  // order, and puts the single later push first.
  EXPECT_EQ(f.PushBatch({{h + "p1d2", 2, 1}, {h + "p3d0", 0, 3}, {h + "p1d1", 1, 1}, {h + "p1d1b", 1, 1},
                         {h + "p2d1", 1, 2}, {h + "p9d0", 0, 9}, {h + "p-1d4", 4, -1}}),
            7);
  ASSERT_TRUE(f.Push(h + "p0d3", 3, 0));
  std::string order = popNow(f, 8, false);
  EXPECT_EQ(order,
            "http://one.test/p0d3 http://one.test/p-1d4 http://one.test/p1d1 http://one.test/p1d1b "
            "http://one.test/p1d2 http://one.test/p2d1 http://one.test/p3d0 http://one.test/p9d0");
}

TEST_F(FrontierTest, HostsAreServedInRotation) {
  Frontier f(0, 100, 100, clock);
  // All of a's items are pushed before b's, so only the rotation can interleave them; concurrency
  // 100 and no delay leave nothing else to shape the order.
  for (const char* host : {"a", "b", "c"})
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.Push(fmt::format("http://{}.test/{}", host, i), 0, 0));
  EXPECT_EQ(popNow(f, 6, false),
            "http://a.test/0 http://b.test/0 http://c.test/0 http://a.test/1 http://b.test/1 http://c.test/1");
}

TEST_F(FrontierTest, ABusyHostDoesNotHoldUpTheOthers) {
  Frontier f(100, 1, 100, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Push(fmt::format("http://slow.test/{}", i), 0, 0));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.Push(fmt::format("http://fast.test/{}", i), 0, 0));
  // slow/0 is never released, so with concurrency 1 slow.test stays at its limit for the rest of
  // the test.
  std::optional<Item> slow = f.Pop();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->URL, "http://slow.test/0");
  std::optional<Item> fast = f.Pop();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->URL, "http://fast.test/0");
  f.Release(*fast);
  // slow.test is at its in-flight limit, fast.test in its delay: the next Pop
  // sleeps until fast.test is ready.
  uint64_t waits = clock->WaitsBegun();
  auto next = popAsync(f);
  // The expected deadline is fast.test's ready time only: a host at its in-flight limit adds no
  // wake time, since only a release can free it.
  ASSERT_TRUE(clock->AwaitWaiters(waits, clock->Now() + milliseconds(100)));
  clock->Advance(milliseconds(100));
  ASSERT_TRUE(finishes(next));
  ASSERT_TRUE(next.get());
}

TEST_F(FrontierTest, AHugeDelayStillHoldsTheHostBack) {
  // Ten billion seconds would overflow the clock's arithmetic into no pause.
  Frontier f(10'000'000'000'000, 3, 100, clock);
  ASSERT_TRUE(f.Push("http://slow.test/1", 0, 0));
  ASSERT_TRUE(f.Push("http://slow.test/2", 0, 0));
  std::optional<Item> first = f.Pop();
  ASSERT_TRUE(first);
  f.Release(*first);
  uint64_t waits = clock->WaitsBegun();
  auto second = popAsync(f);
  ASSERT_TRUE(clock->AwaitWaiters(waits, clock->Now() + std::chrono::hours(24)));
  EXPECT_TRUE(stillWaiting(second));
  f.Stop();
  ASSERT_TRUE(finishes(second));
}

TEST_F(FrontierTest, PolitenessDelayCountsFromTheRelease) {
  Frontier f(100, 3, 100, clock);
  ASSERT_TRUE(f.Push("http://polite.test/1", 0, 0));
  ASSERT_TRUE(f.Push("http://polite.test/2", 0, 0));
  std::optional<Item> first = f.Pop();
  ASSERT_TRUE(first) << "a host never accessed is ready at once";
  // 500 ms pass between dispatch and release, so if the delay counted from dispatch the next item
  // would already be due.
  clock->Advance(milliseconds(500));  // A slow fetch.
  f.Release(*first);
  const TimePoint released = clock->Now();
  clock->Advance(milliseconds(40));

  uint64_t waits = clock->WaitsBegun();
  auto second = popAsync(f);
  // The deadline stays released + 100 ms both times: a wake before it leads to a fresh wait for
  // the same time, not to dispatch.
  ASSERT_TRUE(clock->AwaitWaiters(waits, released + milliseconds(100))) << "sleeps the remaining 60 ms";
  waits = clock->WaitsBegun();
  clock->Advance(milliseconds(59));
  ASSERT_TRUE(clock->AwaitWaiters(waits, released + milliseconds(100))) << "1 ms early: sleeps again";
  EXPECT_TRUE(stillWaiting(second));
  clock->Advance(milliseconds(1));
  ASSERT_TRUE(finishes(second));
  std::optional<Item> item = second.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->URL, "http://polite.test/2");
}

TEST_F(FrontierTest, SeveralItemsOfAReadyHostGoOutBackToBack) {
  Frontier f(100, 2, 100, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Push(fmt::format("http://busy.test/{}", i), 0, 0));
  // Delay 100 ms, concurrency 2: a host never released has no pause to serve, so two items leave
  // at once; the third would have to wait for a release and the delay after it.
  EXPECT_EQ(popNow(f, 2, false), "http://busy.test/0 http://busy.test/1");
}

TEST_F(FrontierTest, AtTheInFlightLimitPopWaitsForARelease) {
  Frontier f(0, 2, 100, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Push(fmt::format("http://limit.test/{}", i), 0, 0));
  std::optional<Item> a = f.Pop();
  std::optional<Item> b = f.Pop();
  ASSERT_TRUE(a && b);
  uint64_t waits = clock->WaitsBegun();
  auto third = popAsync(f);
  // Delay 0, so the only obstacle is the in-flight limit and the Pop waits with no deadline.
  ASSERT_TRUE(clock->AwaitWaiters(waits, std::nullopt)) << "no timer: only a release can help";
  // Time alone cannot help here: ten seconds later the Pop still waits, until the release below.
  clock->Advance(seconds(10));
  EXPECT_TRUE(stillWaiting(third));
  f.Release(*a);
  ASSERT_TRUE(finishes(third));
  std::optional<Item> c = third.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->URL, "http://limit.test/2");
}

TEST_F(FrontierTest, APopSleepsUntilTheNearestHostIsReady) {
  Frontier f(100, 5, 100, clock);
  for (const char* host : {"a", "b"})
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.Push(fmt::format("http://{}.test/{}", host, i), 0, 0));
  std::optional<Item> a = f.Pop();
  std::optional<Item> b = f.Pop();
  ASSERT_TRUE(a && b);
  f.Release(*b);
  // b is released at t and a at t + 30 ms, so b is ready at t + 100 and a at t + 130; the Pop
  // sleeps until the nearer one.
  const TimePoint bReady = clock->Now() + milliseconds(100);
  clock->Advance(milliseconds(30));
  f.Release(*a);
  uint64_t waits = clock->WaitsBegun();
  auto next = popAsync(f);
  ASSERT_TRUE(clock->AwaitWaiters(waits, bReady));
  // From t + 30, 70 ms reach b's ready time, so b.test/1 comes out while a.test still waits.
  clock->Advance(milliseconds(70));
  ASSERT_TRUE(finishes(next));
  std::optional<Item> item = next.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->URL, "http://b.test/1");
}

TEST_F(FrontierTest, AnIdleEmptyHostStartsAfreshWhenPushedAgain) {
  Frontier f(1000, 1, 100, clock);
  ASSERT_TRUE(f.Push("http://again.test/1", 0, 0));
  ASSERT_TRUE(f.Push("http://other.test/1", 0, 0));
  std::optional<Item> first = f.Pop();
  ASSERT_TRUE(first);
  f.Release(*first);  // again.test is now empty and idle, so it is dropped.
  ASSERT_TRUE(f.Push("http://again.test/2", 0, 0));
  // Delay 1000 ms and concurrency 1, yet both come out with no clock advance: again.test was
  // dropped and re-activated with a fresh state, and it sits after other.test in the rotation.
  EXPECT_EQ(popNow(f, 2, false), "http://other.test/1 http://again.test/2") << "no delay for a fresh host";
}

TEST_F(FrontierTest, SecondPushBeyondALimitOfOneGoesToDisk) {
  // A limit of 1 makes a spill chunk of one item, so the second push is written to the table at
  // once.
  Frontier f(0, 1, 1, clock);
  EXPECT_TRUE(f.Push("http://a.test/1", 0, 0));
  EXPECT_TRUE(f.Push("http://a.test/2", 0, 0));
  EXPECT_EQ(f.PendingCount(), 2);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 1);
  // Releasing keeps concurrency 1 from blocking the second Pop; with memory empty it refills
  // a.test/2 from the table.
  EXPECT_EQ(popNow(f, 2, true), "http://a.test/1 http://a.test/2");
  EXPECT_EQ(f.PendingCount(), 0);
  // Nothing is queued, spilled or in flight, so this Pop stops the frontier for good.
  EXPECT_FALSE(f.Pop()) << "ran dry";
  EXPECT_TRUE(f.Stopped());
}

TEST_F(FrontierTest, SpillsBeyondTheLimitAndRefillsInStoreOrder) {
  // Refills once 10 or fewer are in memory; spills are written 20 at a time.
  Frontier f(0, 1000, 20, clock);
  std::vector<Item> memory, spilled;
  for (int i = 0; i < 20; ++i) memory.push_back({fmt::format("http://mem.test/{}", i), 1, 1});
  for (int i = 0; i < 40; ++i)
    spilled.push_back({fmt::format("http://disk{}.test/{}", i % 3, i), (i * 7) % 5, i % 4});
  EXPECT_EQ(f.PushBatch(memory), 20);
  EXPECT_EQ(f.PushBatch(spilled), 0);
  EXPECT_EQ(f.PendingCount(), 60);
  ASSERT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 40);

  // Spilled items in refill order: priority, then depth, then age.
  std::vector<Item> order = spilled;
  // A stable sort keeps arrival order among equal priority and depth, the store's third key.
  std::stable_sort(order.begin(), order.end(), [](const Item& a, const Item& b) {
    return std::tie(a.Priority, a.Depth) < std::tie(b.Priority, b.Depth);
  });

  std::set<std::string> handedOut;
  for (int i = 0; i < 10; ++i) {
    std::optional<Item> item = f.Pop();
    ASSERT_TRUE(item);
    handedOut.insert(item->URL);
  }
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 40) << "10 in memory: no refill yet";
  // Memory now holds 10, the low-water mark; as the existing comments show, this Pop refills 10
  // items and leaves 30 in the table.
  std::optional<Item> eleventh = f.Pop();  // Refills up to the limit first: 20 - 10 = 10 items.
  ASSERT_TRUE(eleventh);
  handedOut.insert(eleventh->URL);
  std::vector<std::string> left;
  // The first ten of the store order came back, so the table must hold the other thirty.
  for (size_t i = 10; i < order.size(); ++i) left.push_back(order[i].URL);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(testing::QueryColumn("SELECT url FROM queue_overflow ORDER BY url"), left);
  EXPECT_EQ(f.PendingCount(), 60 - 11);

  for (int i = 0; i < 49; ++i) {
    std::optional<Item> item = f.Pop();
    ASSERT_TRUE(item);
    EXPECT_TRUE(handedOut.insert(item->URL).second) << "handed out twice: " << item->URL;
  }
  EXPECT_EQ(handedOut.size(), 60u);
  EXPECT_EQ(f.PendingCount(), 0);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 0);
}

TEST_F(FrontierTest, ASpillSmallerThanAChunkNeverTouchesTheTable) {
  Frontier f(0, 1000, 20, clock);
  std::vector<Item> batch;
  // 25 items against a limit of 20: 5 are spilled, fewer than a chunk of 20, so they stay in the
  // spill buffer and refills take them from there.
  for (int i = 0; i < 25; ++i) batch.push_back({fmt::format("http://h{}.test/{}", i % 4, i), 1, 1});
  EXPECT_EQ(f.PushBatch(batch), 20);
  EXPECT_EQ(f.PendingCount(), 25);
  std::set<std::string> handedOut;
  for (int i = 0; i < 25; ++i) {
    std::optional<Item> item = f.Pop();
    ASSERT_TRUE(item);
    handedOut.insert(item->URL);
    f.Release(*item);
  }
  EXPECT_EQ(handedOut.size(), 25u);
  EXPECT_FALSE(f.Pop()) << "ran dry";
  // SQLite adds a sqlite_sequence row for an AUTOINCREMENT table at its first insert, so no such
  // row means queue_overflow never received one.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM sqlite_sequence WHERE name = 'queue_overflow'"), 0);
}

TEST_F(FrontierTest, AFailedSpillKeepsTheItemsInMemory) {
  // A limit of 2 makes chunks of 2; dropping the table makes every write to the store fail.
  Frontier f(0, 1000, 2, clock);
  ASSERT_TRUE(storage::WithDB([](storage::Database& db) { return db.Exec("DROP TABLE queue_overflow"); }).ok());
  ::testing::internal::CaptureStderr();
  std::vector<Item> batch;
  for (int i = 0; i < 5; ++i) batch.push_back({fmt::format("http://a.test/{}", i), 1, 1});
  // The expected log below is one warning naming the 3 spilled items of this batch.
  EXPECT_EQ(f.PushBatch(batch), 5) << "2 within the limit, 3 kept after the spill failed";
  // Memory is already over its limit, so these two are spilled too, kept after the failed write
  // and counted in the return; with the warning already given, nothing more is logged.
  EXPECT_EQ(f.PushBatch({{"http://b.test/1", 1, 1}, {"http://b.test/2", 1, 1}}), 2);
  EXPECT_TRUE(f.Push("http://c.test/1", 0, 0));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(log.starts_with("[FRONTIER WARN] spilling 3 queued URLs to the crawl database failed, keeping them in "
                              "memory: "))
      << log;
  EXPECT_NE(log.find("no such table"), std::string::npos) << log;

  // 5 + 2 + 1: every admitted URL is still pending, all in memory.
  EXPECT_EQ(f.PendingCount(), 8);
  std::set<std::string> handedOut;
  for (int i = 0; i < 8; ++i) {
    std::optional<Item> item = f.Pop();
    ASSERT_TRUE(item);
    EXPECT_TRUE(handedOut.insert(item->URL).second);
    f.Release(*item);
  }
  EXPECT_FALSE(f.Pop());
  EXPECT_EQ(handedOut.size(), 8u);
}

TEST_F(FrontierTest, AFailedRefillIsRetriedASecondLater) {
  auto exec = [](const char* sql) {
    return storage::WithDB([sql](storage::Database& db) { return db.Exec(sql); });
  };
  // With a limit of 1, a.test/2 goes straight to the table; releasing a.test/1 leaves memory
  // empty, so the next Pop must refill.
  Frontier f(0, 1, 1, clock);
  ASSERT_TRUE(f.Push("http://a.test/1", 0, 0));
  ASSERT_TRUE(f.Push("http://a.test/2", 0, 0));  // Written to the table.
  std::optional<Item> first = f.Pop();
  ASSERT_TRUE(first);
  f.Release(*first);

  ASSERT_TRUE(exec("ALTER TABLE queue_overflow RENAME TO parked").ok());
  ::testing::internal::CaptureStderr();
  uint64_t waits = clock->WaitsBegun();
  auto second = popAsync(f);
  // The log is read only after the Pop has begun its wait, by which time the failed refill has
  // printed its warning.
  bool slept = clock->AwaitWaiters(waits, clock->Now() + seconds(1));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(slept) << "sleeps until the next try, not for ever";
  EXPECT_TRUE(log.starts_with("[FRONTIER WARN] refilling the queue from the crawl database failed, retrying: "))
      << log;
  // The row is still counted: a failed refill takes nothing out of the store.
  EXPECT_EQ(f.PendingCount(), 1);

  ASSERT_TRUE(exec("ALTER TABLE parked RENAME TO queue_overflow").ok());
  clock->Advance(seconds(1));
  ASSERT_TRUE(finishes(second));
  std::optional<Item> item = second.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->URL, "http://a.test/2");
}

// From an in-memory limit of a full chunk on, the frontier's writer thread
// writes the spills and refills in the background; its failures surface as
// on the pushing and popping threads: a warning, and no URL lost.
TEST_F(FrontierTest, TheWriterThreadsFailuresLoseNoURL) {
  auto exec = [](const char* sql) {
    return storage::WithDB([sql](storage::Database& db) { return db.Exec(sql); });
  };
  // Equal to a full spill chunk, so this frontier has a writer thread; 2 × kLimit items spread
  // over 8 hosts fill memory once and one chunk.
  constexpr int kLimit = 16384;
  auto twoLimitsOfURLs = [] {
    std::vector<Item> batch;
    for (int i = 0; i < 2 * kLimit; ++i) batch.push_back({fmt::format("http://h{}.test/{}", i % 8, i), 1, 1});
    return batch;
  };
  // Pops n items that are ready at once, releasing them; false on a miss.
  auto popDistinct = [](Frontier& f, int n, std::set<std::string>& handedOut) {
    for (int i = 0; i < n; ++i) {
      std::optional<Item> item = f.Pop();
      if (!item || !handedOut.insert(item->URL).second) return false;
      f.Release(*item);
    }
    return true;
  };

  {
    SCOPED_TRACE("the write of a chunk fails: its items stay in memory");
    Frontier f(0, 1000, kLimit, clock);
    ASSERT_TRUE(exec("DROP TABLE queue_overflow").ok());
    ::testing::internal::CaptureStderr();
    // The spilled chunk goes to the writer thread, and its failure after the call is not counted
    // in the return.
    EXPECT_EQ(f.PushBatch(twoLimitsOfURLs()), kLimit) << "the chunk is written after the call";
    f.WaitForSpills();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("[FRONTIER WARN] spilling 16384 queued URLs to the crawl database failed, keeping "
                                "them in memory: "))
        << log;
    EXPECT_NE(log.find("no such table"), std::string::npos) << log;
    // After WaitForSpills the failed chunk has joined the in-memory queue, so all 2 × kLimit items
    // can be popped.
    EXPECT_EQ(f.PendingCount(), 2 * kLimit);
    std::set<std::string> handedOut;
    EXPECT_TRUE(popDistinct(f, 2 * kLimit, handedOut));
    EXPECT_FALSE(f.Pop()) << "ran dry";
    // Recreates the table for the second scope, which uses the same database.
    ASSERT_TRUE(exec(storage::kQueueOverflowScript.data()).ok());
  }
  {
    SCOPED_TRACE("a refill fails: pops go on from memory, then wait for the next try");
    Frontier f(0, 1000, kLimit, clock);
    EXPECT_EQ(f.PushBatch(twoLimitsOfURLs()), kLimit);
    f.WaitForSpills();
    ASSERT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), kLimit);
    ASSERT_TRUE(exec("ALTER TABLE queue_overflow RENAME TO parked").ok());
    ::testing::internal::CaptureStderr();
    std::set<std::string> handedOut;
    // As memory drains to the low-water mark the writer's background refill fails; these Pops are
    // served from memory regardless.
    EXPECT_TRUE(popDistinct(f, kLimit, handedOut)) << "memory still serves while the refill fails";
    uint64_t waits = clock->WaitsBegun();
    auto next = popAsync(f);
    bool slept = clock->AwaitWaiters(waits, clock->Now() + seconds(1));
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(slept) << "sleeps until the next try";
    EXPECT_TRUE(log.starts_with("[FRONTIER WARN] refilling the queue from the crawl database failed, retrying: "))
        << log;
    EXPECT_EQ(f.PendingCount(), kLimit);

    ASSERT_TRUE(exec("ALTER TABLE parked RENAME TO queue_overflow").ok());
    clock->Advance(seconds(1));
    ASSERT_TRUE(finishes(next));
    std::optional<Item> item = next.get();
    ASSERT_TRUE(item);
    // Every item has priority 1 and depth 1, so the store keeps arrival order, and the first
    // spilled item is number kLimit, on host kLimit % 8 = 0.
    EXPECT_EQ(item->URL, fmt::format("http://h0.test/{}", kLimit)) << "the oldest spilled URL first";
    handedOut.insert(item->URL);
    f.Release(*item);
    EXPECT_TRUE(popDistinct(f, kLimit - 1, handedOut));
    EXPECT_FALSE(f.Pop()) << "ran dry";
    EXPECT_EQ(handedOut.size(), 2u * kLimit);
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 0);
  }
}

TEST_F(FrontierTest, TheEndOfWorkWakesEveryWaiter) {
  constexpr int kWaiters = 8;
  // Concurrency 1 with the only item in flight: all eight Pops wait with no deadline.
  Frontier f(0, 1, 100, clock);
  ASSERT_TRUE(f.Push("http://last.test/", 0, 0));
  std::optional<Item> last = f.Pop();
  ASSERT_TRUE(last);
  uint64_t waits = clock->WaitsBegun();
  std::vector<std::future<std::optional<Item>>> pops;
  for (int i = 0; i < kWaiters; ++i) pops.push_back(popAsync(f));
  ASSERT_TRUE(clock->AwaitWaiters(waits, std::nullopt, kWaiters));
  EXPECT_FALSE(f.Stopped());
  // This release leaves nothing queued, spilled or in flight, so the frontier runs dry and each
  // waiter gets none.
  f.Release(*last);
  for (auto& pop : pops) {
    ASSERT_TRUE(finishes(pop));
    EXPECT_FALSE(pop.get());
  }
  EXPECT_TRUE(f.Stopped());
  EXPECT_FALSE(f.Push("http://late.test/", 0, 0));
}

TEST_F(FrontierTest, StopWakesWaitersAndEndsEverything) {
  Frontier f(0, 1, 100, clock);
  ASSERT_TRUE(f.Push("http://s.test/1", 0, 0));
  ASSERT_TRUE(f.Push("http://s.test/2", 0, 0));
  std::optional<Item> busy = f.Pop();
  ASSERT_TRUE(busy);
  uint64_t waits = clock->WaitsBegun();
  auto a = popAsync(f), b = popAsync(f);
  ASSERT_TRUE(clock->AwaitWaiters(waits, std::nullopt, 2));
  f.Stop();
  for (auto* pop : {&a, &b}) {
    ASSERT_TRUE(finishes(*pop));
    EXPECT_FALSE(pop->get());
  }
  EXPECT_FALSE(f.Pop()) << "an item is still queued, but the frontier is stopped";
  EXPECT_FALSE(f.Push("http://s.test/3", 0, 0));
  EXPECT_EQ(f.PushBatch({{"http://s.test/4", 1, 1}}), 0);
  // Releases still work after Stop, even for an item never dispatched; s.test/2 stays queued and
  // counted.
  f.Release(*busy);
  f.Release(Item{"http://never.test/", 0, 0});
  EXPECT_EQ(f.PendingCount(), 1);
}

TEST_F(FrontierTest, CancellationWakesOnlyItsOwnWaiter) {
  Frontier f(0, 1, 100, clock);
  ASSERT_TRUE(f.Push("http://c.test/1", 0, 0));
  std::optional<Item> busy = f.Pop();
  ASSERT_TRUE(busy);
  std::stop_source cancelled, kept;
  uint64_t waits = clock->WaitsBegun();
  auto a = popAsync(f, cancelled.get_token());
  auto b = popAsync(f, kept.get_token());
  ASSERT_TRUE(clock->AwaitWaiters(waits, std::nullopt, 2));
  cancelled.request_stop();
  ASSERT_TRUE(finishes(a));
  EXPECT_FALSE(a.get());
  EXPECT_TRUE(stillWaiting(b));
  EXPECT_FALSE(f.Stopped());
  // d.test is a new host with no item in flight, so this push lets the remaining waiter dispatch
  // at once.
  ASSERT_TRUE(f.Push("http://d.test/1", 0, 0));
  ASSERT_TRUE(finishes(b));
  std::optional<Item> item = b.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->URL, "http://d.test/1");
}

TEST_F(FrontierTest, ACancelledTokenStillTakesAReadyItem) {
  Frontier f(0, 1, 100, clock);
  std::stop_source source;
  source.request_stop();
  ASSERT_TRUE(f.Push("http://r.test/1", 0, 0));
  ASSERT_TRUE(f.Push("http://r.test/2", 0, 0));
  std::optional<Item> ready = f.Pop(source.get_token());
  ASSERT_TRUE(ready) << "dispatchable at once";
  // r.test is at its limit of 1, so this Pop would have to wait and returns none at once on the
  // cancelled token, without stopping the frontier.
  EXPECT_FALSE(f.Pop(source.get_token())) << "would have to wait";
  EXPECT_FALSE(f.Stopped());
  f.Release(*ready);
  EXPECT_TRUE(f.Pop());
}

// Many threads push, pop and release at once over a small memory limit, so
// items keep moving to and from the crawl database. Workers push the links
// of the item they hold before releasing it, as crawl workers do; other
// threads push seeds meanwhile. Every admitted URL must come out exactly once.
TEST_F(FrontierTest, StressEveryAdmittedURLIsHandedOutOnce) {
  // Node k links to 2k + 1, 2k + 2 and 7k + 3 (mod 3000), over 7 hosts.
  constexpr int kNodes = 3000;
  constexpr int kHosts = 7;
  constexpr int kWorkers = 6;
  constexpr int kSeedThreads = 2;
  constexpr int kSeedsPerThread = 300;
  auto node = [](int k, int spelling) {
    // Three spellings of one URL: the frontier must treat them as one.
    const char* kForms[] = {"http://h{}.test/n{}", "HTTP://H{}.TEST:80/n{}", "http://h{}.test/n{}#frag"};
    // The spelling is picked at run time, so the format string goes through fmt::runtime.
    return fmt::format(fmt::runtime(kForms[spelling % 3]), k % kHosts, k);
  };
  auto links = [](int k) { return std::vector<int>{(2 * k + 1) % kNodes, (2 * k + 2) % kNodes, (k * 7 + 3) % kNodes}; };

  // A limit of 64 gives chunks far below a full chunk, so there is no writer thread and spills and
  // refills run on the workers and seed threads.
  auto f = NewFrontier(0, 2, 64);  // The steady clock.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(f->Push(node(k, k), 0, 0));

  std::atomic<bool> giveUp{false};
  std::vector<std::vector<std::string>> got(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      // Each worker loops until Pop returns none, which happens only once the frontier has run dry
      // or been stopped.
      while (std::optional<Item> item = f->Pop()) {
        got[w].push_back(*url::NormalizeURL(item->URL, false));
        if (size_t at = item->URL.rfind("/n"); at != std::string::npos) {
          // The node number follows "/n"; std::stoi stops at "#frag". Seeds have no "/n", so they
          // push no links.
          int k = std::stoi(item->URL.substr(at + 2));
          std::vector<Item> batch;
          // Using child + w as the spelling means different workers push different spellings of
          // one node, and the frontier must admit just one of them.
          for (int child : links(k)) batch.push_back({node(child, child + w), item->Depth + 1, 1 + child % 3});
          // Pushing before Release keeps the parent in flight, so the frontier cannot run dry
          // between the two calls.
          f->PushBatch(std::move(batch));
        }
        f->Release(*item);
      }
    });
  }
  std::vector<std::vector<std::string>> seeded(kSeedThreads);
  for (int s = 0; s < kSeedThreads; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kSeedsPerThread && !giveUp; ++i) {
        std::string url = fmt::format("http://seed{}.test/s{}", i % 5, i);  // Both threads push the same seeds.
        // Both threads push the same seeds; only the call that was admitted records a seed, and a
        // seed refused after the crawl ran dry is not expected.
        if (f->Push(url, 0, 0)) seeded[s].push_back(*url::NormalizeURL(url, false));
      }
    });
  }
  // After 120 s the watchdog stops the frontier so every join ends, and giveUp ends the seeding
  // and fails the test.
  std::thread watchdog([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!f->Stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    if (!f->Stopped()) {
      giveUp = true;
      f->Stop();
    }
  });
  for (std::thread& t : threads) t.join();
  watchdog.join();
  ASSERT_FALSE(giveUp) << "the crawl did not run dry in time";

  std::set<std::string> expected;
  // A walk over the links from the five starting nodes yields every node the crawl reaches;
  // spelling 0, normalised, stands for all three spellings.
  std::vector<int> todo = {0, 1, 2, 3, 4};
  std::set<int> reached(todo.begin(), todo.end());
  while (!todo.empty()) {
    int k = todo.back();
    todo.pop_back();
    for (int child : links(k))
      if (reached.insert(child).second) todo.push_back(child);
  }
  for (int k : reached) expected.insert(*url::NormalizeURL(node(k, 0), false));
  for (const auto& list : seeded) expected.insert(list.begin(), list.end());

  std::multiset<std::string> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(all.size(), distinct.size()) << "some URL was handed out twice";
  EXPECT_EQ(distinct, expected);
  // By the end every spilled row has been refilled and handed out.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 0);
}

}  // namespace
}  // namespace brightwren::frontier
