/*
 * Tests Queue and NewFrontierFromConfig against a temporary crawl database, changing the
 * process-wide configuration and restoring it after each test.
 */
#include "backend/frontier/queue.h"

#include <chrono>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "tests/support/test_support.h"

namespace brightwren::frontier {
namespace {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = *project::CurrentConfig();
    ASSERT_TRUE(storage::SwitchDatabase((dir / "crawl.db").string()).ok());
  }
  // The configuration is global, so it is put back for the tests that follow.
  void TearDown() override { project::SetCurrentConfig(saved); }
  project::CrawlConfig saved;
  brightwren::testing::TempDir dir;
};

TEST_F(QueueTest, FrontierSettingsComeFromTheConfiguration) {
  struct Case {
    const char* name;
    int64_t speedMs, maxPerHost, inMemory;
    int64_t wantDelayMs, wantConcurrency, wantInMemory;
  };
  const Case kCases[] = {
      {"as configured", 250, 4, 1000, 250, 4, 1000},
      {"zero delay", 0, 1, 1, 0, 1, 1},
      {"out of range", -5, 0, -1, 100, 3, 50000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    project::UpdateCurrentConfig([&](project::CrawlConfig& config) {
      config.CrawlSpeedMs = c.speedMs;
      config.MaxPerHost = c.maxPerHost;
      config.MaxQueueInMemory = c.inMemory;
    });
    // Both the eager NewQueue and the lazily built Queue() are checked, since each reaches the
    // configuration on its own path.
    for (std::shared_ptr<Frontier> f : {NewQueue()->GetFrontier(), Queue().GetFrontier()}) {
      EXPECT_EQ(f->Delay(), std::chrono::milliseconds(c.wantDelayMs));
      EXPECT_EQ(f->MaxConcurrency(), c.wantConcurrency);
      EXPECT_EQ(f->MaxInMemory(), c.wantInMemory);
    }
  }
}

TEST_F(QueueTest, PushesAreSeedsAndFollowIgnoreQueryParams) {
  project::UpdateCurrentConfig([](project::CrawlConfig& c) {
    c.CrawlSpeedMs = 0;
    c.IgnoreQueryParams = true;
  });
  Queue queue;  // Frontier built on first use.
  EXPECT_TRUE(queue.MarkSeen("http://example.com/done?x=1"));
  // With query parameters ignored, done?x=2 matches the URL marked seen with x=1 and is refused.
  EXPECT_FALSE(queue.Push("http://example.com/done?x=2", 0));
  EXPECT_TRUE(queue.Push("http://example.com/p?a=1", 3));
  EXPECT_FALSE(queue.Push("http://example.com/p?a=2", 3));
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.IgnoreQueryParams = false; });
  // With IgnoreQueryParams now off, the same queue treats p?a=2 as distinct from p?a=1, because
  // the setting is read at each call.
  EXPECT_TRUE(queue.Push("http://example.com/p?a=2", 3));
  EXPECT_EQ(queue.Len(), 2);
  std::optional<Item> item = queue.GetFrontier()->Pop();
  ASSERT_TRUE(item);
  // The item carries the push's depth 3 and the seed priority 0.
  EXPECT_EQ(*item, (Item{"http://example.com/p?a=1", 3, 0}));
  EXPECT_EQ(queue.Len(), 1) << "items in flight are not counted";
}

}  // namespace
}  // namespace brightwren::frontier
