/*
 * Exercises OverflowManager against a real crawl database that each fixture test opens in its own
 * temporary directory, so a manager built without an argument binds to that file. The tests spill
 * items, refill them, and compare the order and the manager's Count with the rows that plain SQL
 * finds left in queue_overflow. Further cases cover host keys, the default limit, resuming from
 * rows left by an earlier manager, all-or-nothing batches, unreadable rows, a dropped table and a
 * process with no database open.
 */
#include "backend/frontier/overflow.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/crawler/url/key.h"
#include "backend/storage/database.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::frontier {
namespace {

using testing::CountRows;
using testing::ExecSQL;



// "url:priority/depth" of each item, joined by spaces.
std::string render(const std::vector<Item>& items) {
  // Items are built as URL, depth, priority but rendered priority first, so {"a", 2, 1} prints as
  // a:1/2.
  std::string out;
  for (const Item& item : items)
    out += (out.empty() ? "" : " ") + item.URL + ":" + std::to_string(item.Priority) + "/" + std::to_string(item.Depth);
  return out;
}

std::vector<Item> numbered(int n) {
  std::vector<Item> items;
  // All share priority 1 and depth 1, so among them refill order is spill order.
  for (int i = 0; i < n; ++i) items.push_back({"https://example.com/" + std::to_string(i), 1, 1});
  return items;
}

class OverflowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(storage::SwitchDatabase((dir / "crawl.db").string()).ok()); }
  brightwren::testing::TempDir dir;
};

TEST_F(OverflowTest, RefillsByPriorityThenDepthThenAge) {
  OverflowManager store;
  ASSERT_TRUE(store.SpillBatch(std::vector<Item>{{"a", 2, 1}, {"b", 5, 0}, {"c", 1, 1}, {"d", 1, 1}}).ok());
  Result<std::vector<Item>> items = store.Refill(10);
  ASSERT_TRUE(items.ok()) << items.error().message();
  // b has the lowest priority value, so it leads despite depth 5; c, d and a share priority 1, a's
  // depth 2 puts it last, and c precedes d only by being spilled first.
  EXPECT_EQ(render(*items), "b:0/5 c:1/1 d:1/1 a:1/2");
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 0);
}

// Batches longer than one multi-row insert, refilled in pieces that end in
// the middle of a priority and depth group: each refill takes exactly the
// next rows in order, and the stored host keys come back with them.
TEST_F(OverflowTest, PartialRefillsTakeExactlyTheNextRowsInOrder) {
  OverflowManager store;
  std::vector<Item> spilled;
  for (int i = 0; i < 150; ++i)
    spilled.push_back({"https://h" + std::to_string(i % 4) + ".example.com/" + std::to_string(i), i % 2, i % 3});
  ASSERT_TRUE(store.SpillBatch(std::vector<Item>(spilled.begin(), spilled.begin() + 70)).ok());
  ASSERT_TRUE(store.SpillBatch(std::vector<Item>(spilled.begin() + 70, spilled.end())).ok());
  std::vector<Item> want = spilled;
  // A stable sort keeps spill order within equal priority and depth, which models the oldest-first
  // tie break.
  std::stable_sort(want.begin(), want.end(), [](const Item& a, const Item& b) {
    return a.Priority != b.Priority ? a.Priority < b.Priority : a.Depth < b.Depth;
  });
  std::vector<Item> got;
  // The limits add up to 198, so the last refill asks for 100 but gets the remaining 52 rows.
  for (int64_t limit : {37, 1, 60, 100}) {
    std::vector<std::string> hosts;
    Result<std::vector<Item>> items = store.Refill(limit, &hosts);
    ASSERT_TRUE(items.ok()) << items.error().message();
    ASSERT_EQ(hosts.size(), items->size());
    for (size_t i = 0; i < items->size(); ++i) EXPECT_EQ(hosts[i], url::ExtractHost((*items)[i].URL));
    got.insert(got.end(), items->begin(), items->end());
    EXPECT_EQ(store.Count(), 150 - static_cast<int64_t>(got.size()));
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), store.Count());
  }
  EXPECT_EQ(render(got), render(want));
}

TEST_F(OverflowTest, StoresTheHostKey) {
  OverflowManager store;
  ASSERT_TRUE(store.Spill({"https://Example.COM:8080/x", 0, 0}).ok());
  ASSERT_TRUE(store.Spill({"not a url", 0, 0}).ok());
  // The stored host is lowercased and drops the port while the URL keeps its case; a string that
  // is not a URL is stored under host 'unknown'.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow WHERE host = 'example.com' AND url = "
                     "'https://Example.COM:8080/x'"),
            1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow WHERE host = 'unknown'"), 1);
}

TEST_F(OverflowTest, CountFollowsSpillsAndRefills) {
  OverflowManager store;
  ASSERT_TRUE(store.SpillBatch(numbered(7)).ok());
  EXPECT_EQ(store.Count(), 7);
  Result<std::vector<Item>> first = store.Refill(5);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 5u);
  EXPECT_EQ(store.Count(), 2);
  // The table is emptied behind the store's back, as clearing a crawl does.
  testing::ExecSQL("DELETE FROM queue_overflow");
  // Count is the manager's own tally and is not re-read, so it stays at 2 until a refill finds no
  // rows.
  EXPECT_EQ(store.Count(), 2);
  Result<std::vector<Item>> none = store.Refill(5);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(store.Count(), 0);
}

TEST_F(OverflowTest, RefillLimitBelowOneMeans2000) {
  OverflowManager store;
  ASSERT_TRUE(store.SpillBatch(numbered(2001)).ok());
  // With 2001 rows and a limit of 0 the default of 2000 applies and one row stays behind.
  Result<std::vector<Item>> items = store.Refill(0);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 2000u);
  EXPECT_EQ(store.Count(), 1);
}

TEST_F(OverflowTest, StartsFromTheRowsLeftInTheTable) {
  {
    OverflowManager earlier;
    ASSERT_TRUE(earlier.SpillBatch(numbered(40)).ok());
  }
  // Switching away and back reopens the same file, so the new manager counts the 40 rows the
  // destroyed one left.
  ASSERT_TRUE(storage::ResetToDefaultDatabase().ok());
  ASSERT_TRUE(storage::SwitchDatabase((dir / "crawl.db").string()).ok());
  OverflowManager resumed;
  EXPECT_EQ(resumed.Count(), 40);
  Result<std::vector<Item>> items = resumed.Refill(100);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 40u);
  EXPECT_EQ(items->front().URL, "https://example.com/0");
}

TEST_F(OverflowTest, AFailedBatchStoresNothing) {
  OverflowManager store;
  // The trigger aborts the second of three inserts; the empty table afterwards shows the first
  // insert was rolled back too, and the error carries the trigger's own message.
  testing::ExecSQL("CREATE TRIGGER refuse BEFORE INSERT ON queue_overflow WHEN NEW.url = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Error err = store.SpillBatch(std::vector<Item>{{"good", 0, 0}, {"bad", 0, 0}, {"later", 0, 0}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "refused");
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 0);
  // The connection is usable again afterwards.
  ASSERT_TRUE(store.SpillBatch(std::vector<Item>{{"good", 0, 0}}).ok());
  EXPECT_EQ(store.Count(), 1);
}

TEST_F(OverflowTest, UnreadableRowsAreSkippedAndLeftInPlace) {
  OverflowManager store;
  ASSERT_TRUE(store.SpillBatch(numbered(2)).ok());
  // A depth of 'deep' makes the row unreadable; priority 0 sorts it ahead of the two good rows, so
  // the refill has to skip it rather than stop.
  testing::ExecSQL("INSERT INTO queue_overflow (host, url, depth, priority) VALUES ('x', 'odd', 'deep', 0)");
  Result<std::vector<Item>> items = store.Refill(10);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(render(*items), "https://example.com/0:1/1 https://example.com/1:1/1");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow WHERE url = 'odd'"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM queue_overflow"), 1);
}

TEST_F(OverflowTest, AMissingTableFailsCleanly) {
  OverflowManager store;
  ASSERT_TRUE(store.SpillBatch(numbered(3)).ok());
  testing::ExecSQL("DROP TABLE queue_overflow");
  // With the table gone both calls fail, and unlike an empty refill a failed one leaves the count
  // at 3.
  EXPECT_FALSE(store.SpillBatch(numbered(1)).ok());
  EXPECT_EQ(store.Count(), 3);
  Result<std::vector<Item>> items = store.Refill(10);
  EXPECT_FALSE(items.ok());
  EXPECT_EQ(store.Count(), 3);
}

TEST(OverflowWithoutDatabaseTest, ReportsTheMissingConnection) {
  // A plain test, not the fixture, so no database is switched in; one opened by earlier tests
  // would let the manager bind, hence the skip.
  if (storage::GetDB().ok()) GTEST_SKIP() << "a database was opened earlier in this process";
  OverflowManager store;
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.Spill({"https://example.com/", 0, 0}).message(), "overflow database connection is nil");
  Result<std::vector<Item>> items = store.Refill(10);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().message(), "overflow database connection is nil");
}

}  // namespace
}  // namespace brightwren::frontier
