/*
 * Tests the results service against a fixture crawl database and against no database at all,
 * checking each answer as the JSON the interface would receive. A helper turns each Result into
 * its JSON dump or into "error: " plus its message, so one string comparison covers both outcomes.
 * Each fixture test opens a fresh database in a temporary folder. Teardown clears any flush hook
 * and waits for the background rebuild, so the next test starts with no hook and no pending work.
 * One test installs a counting flush hook to see which calls flush the crawl writer before
 * reading.
 */
#include "backend/api/results_api.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "backend/storage/flush_hook.h"
#include "backend/storage/summaries.h"
#include "tests/support/results_fixture.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

using namespace std::chrono_literals;
using brightwren::testing::TempDir;
using testing::URL;

// What a service call hands the interface: its result as JSON, or its error.
template <typename T>
std::string reply(const Result<T>& r) {
  // The value is dumped only when ok() holds, so a failed Result is never dereferenced.
  if (!r.ok()) return "error: " + r.error().message();
  return Json(*r).dump();
}

// With no database open, every call that holds the lock fails with the same message: table, all
// pages, counts, links, site tree and response bands. The flushed per-page queries answer null
// instead, and the paged images answer an empty chunk.
TEST(ResultsAPINoDatabaseTest, LockedQueriesFailAndFlushedOnesReturnNothing) {
  ResultsAPI api;
  const std::string kClosed = "error: database is not initialized or closed";
  EXPECT_EQ(reply(api.GetPagedPages({})), kClosed);
  EXPECT_EQ(reply(api.GetAllPages()), kClosed);
  EXPECT_EQ(reply(api.GetIssueCounts()), kClosed);
  EXPECT_EQ(reply(api.GetInlinks("https://s.test/")), kClosed);
  EXPECT_EQ(reply(api.GetOutlinks("https://s.test/")), kClosed);
  EXPECT_EQ(reply(api.GetRedirectHops("https://s.test/")), kClosed);
  EXPECT_EQ(reply(api.GetOrphanPages("https://s.test/")), kClosed);
  EXPECT_EQ(reply(api.GetSiteStructure()), kClosed);
  EXPECT_EQ(reply(api.GetResponseTimeBuckets()), kClosed);
  // A RowList with no rows turns into JSON null, so these answer "null" and not "[]".
  EXPECT_EQ(reply(api.GetPageImages("https://s.test/")), "null");
  EXPECT_EQ(reply(api.GetPageHreflangs("https://s.test/")), "null");
  EXPECT_EQ(reply(api.GetPageStructuredData("https://s.test/")), "null");
  // The image chunk is not a RowList, so its empty images list stays [] inside an object.
  EXPECT_EQ(reply(api.GetPagedImages("", "", 0, 0)), R"({"totalCount":0,"images":[]})");
}

class ResultsAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own database file in dir_, so rows inserted in one test never show in
    // another.
    Error err = testing::OpenResultsFixture(dir_ / "crawl.db");
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void TearDown() override {
    // Clears any hook a test installed, so later calls do not run it.
    storage::SetFlushHook(nullptr);
    // Waits up to 30 s for the background rebuild before the temporary folder is removed.
    EXPECT_TRUE(storage::WaitForBackgroundRebuild(30s));
  }

  TempDir dir_;
  ResultsAPI api_;
};

TEST_F(ResultsAPITest, TableCallsTakeAndGiveTheInterfaceJson) {
  // The filter is parsed from the interface's JSON keys, so this also checks QueryFilter's
  // from_json.
  storage::QueryFilter filter = Json::parse(R"({"category":"snippets","subFilter":"over60","activeIssue":"",
      "search":"","sortBy":"","sortDesc":false,"offset":0,"limit":250})");
  Json chunk = Json::parse(reply(api_.GetPagedPages(filter)));
  EXPECT_EQ(chunk["totalCount"], 1);
  EXPECT_EQ(chunk["pages"][0]["url"], URL("/title-61"));
  EXPECT_EQ(chunk["pages"][0]["links"], 3);

  filter.Search = "no page has this";
  // A search with no match still answers an object with an empty pages array, not null.
  EXPECT_EQ(reply(api_.GetPagedPages(filter)), R"({"totalCount":0,"pages":[]})");

  Json counts = Json::parse(reply(api_.GetIssueCounts()));
  EXPECT_EQ(counts["titleDuplicate"], 5);
  // 37 is the number of keys the IssueCounts JSON carries; adding or removing a count changes it.
  EXPECT_EQ(counts.size(), 37u);
}

TEST_F(ResultsAPITest, AllPagesIsEveryRowInInsertionOrderPastOneTablePage) {
  Error err = storage::WithDB([](storage::Database& db) {
    // A recursive CTE inserts 100 extra pages. The total becomes the fixture's 67 rows plus 100,
    // which is 167 and more than one 250-row table page.
    return db.Exec(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
      INSERT INTO pages (url, status_code, indexable) SELECT 'https://s.test/extra-' || i, 200, 1 FROM n)sql");
  });
  ASSERT_TRUE(err.ok()) << err.message();
  Result<std::vector<storage::PageRecord>> all = api_.GetAllPages();
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 167u);
  EXPECT_EQ(all->front().URL, URL("/"));
  // Index 64 is the fixture's external page, which shows that GetAllPages keeps external rows in
  // insertion order.
  EXPECT_EQ((*all)[64].URL, "https://ext.test/ok");
  EXPECT_TRUE((*all)[64].IsExternal);
  EXPECT_EQ(all->back().URL, URL("/extra-100"));
}

TEST_F(ResultsAPITest, DetailListsWithoutRowsAreNull) {
  // An unknown URL has no rows in any detail list, so each one answers null.
  EXPECT_EQ(reply(api_.GetInlinks(URL("/nowhere"))), "null");
  EXPECT_EQ(reply(api_.GetOutlinks(URL("/nowhere"))), "null");
  EXPECT_EQ(reply(api_.GetRedirectHops(URL("/nowhere"))), "null");
  EXPECT_EQ(reply(api_.GetPageImages(URL("/nowhere"))), "null");
  EXPECT_EQ(reply(api_.GetPageHreflangs(URL("/nowhere"))), "null");
  EXPECT_EQ(reply(api_.GetPageStructuredData(URL("/nowhere"))), "null");
  EXPECT_EQ(reply(api_.GetOutlinks(URL("/moved-301"))),
            R"j([{"sourceUrl":"https://s.test/moved-301","targetUrl":"https://s.test/ok",)j"
            R"j("anchorText":"Redirect (301)","linkType":"internal"}])j");
  // Both structured-data rows of the page come back. The one without @type is reported invalid,
  // and its raw JSON is kept as an escaped string.
  EXPECT_EQ(reply(api_.GetPageStructuredData(URL("/schema-no-type"))),
            R"([{"pageUrl":"https://s.test/schema-no-type","schemaType":"Missing @type","isValid":false,)"
            R"("errorMsg":"no @type","rawJson":"{\"name\":\"x\"}"},)"
            R"({"pageUrl":"https://s.test/schema-no-type","schemaType":"Organization","isValid":true,)"
            R"("errorMsg":"","rawJson":"{\"@type\":\"Organization\"}"}])");
  Json orphans = Json::parse(reply(api_.GetOrphanPages(URL("/"))));
  EXPECT_TRUE(orphans.is_array());
  // The filter key "broken" selects the image that answered 404; an offset and limit of 0 still
  // return that one match.
  EXPECT_EQ(reply(api_.GetPagedImages("broken", "", 0, 0)),
            R"({"totalCount":1,"images":[{"pageUrl":"https://s.test/ok","imageUrl":"https://s.test/broken.png",)"
            R"("altText":"   ","statusCode":404,"contentType":"text/html","sizeBytes":0}]})");
}

// The batch writer registers a flush; the per-page image, hreflang and
// structured-data queries run it first, without the database lock held, so
// a flush that takes the lock exclusively (a checkpoint) cannot deadlock.
TEST_F(ResultsAPITest, PerPageQueriesFlushTheWriterFirst) {
  // Counts the flushes and gives each flush's inserted image its own URL.
  std::atomic<int> flushes = 0;
  storage::SetFlushHook([&] {
    // A checkpoint takes the lock exclusively, so this hook would hang if its caller already held
    // the shared lock.
    EXPECT_TRUE(storage::Checkpoint().ok());
    Error err = storage::WithDB([&](storage::Database& db) {
      return db.Exec("INSERT INTO images (page_url, image_url, alt_text) VALUES ('https://s.test/new', "
                     "'https://s.test/new-" + std::to_string(flushes) + ".png', 'Just crawled')");
    });
    EXPECT_TRUE(err.ok()) << err.message();
    ++flushes;
  });
  // The call runs on another thread, so a hang shows up as a timeout instead of blocking the test.
  std::future<std::string> call = std::async(std::launch::async, [&] {
    return reply(api_.GetPageImages(URL("/new")));
  });
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready) << "a flush under the database lock deadlocks";
  // Only new-0.png is listed: it is the row the first flush inserted before the read.
  EXPECT_EQ(call.get(),
            R"([{"pageUrl":"https://s.test/new","imageUrl":"https://s.test/new-0.png","altText":"Just crawled",)"
            R"("statusCode":0,"contentType":"","sizeBytes":0}])");
  Json paged = Json::parse(reply(api_.GetPagedImages("", "Just crawled", 0, 10)));
  // Two rows match now, because GetPagedImages flushed again and that second flush inserted
  // new-1.png.
  EXPECT_EQ(paged["totalCount"], 2);
  EXPECT_TRUE(api_.GetPageHreflangs(URL("/new")).ok());
  EXPECT_TRUE(api_.GetPageStructuredData(URL("/new")).ok());
  // Four flushes, one each for images, paged images, hreflangs and structured data.
  EXPECT_EQ(flushes, 4);
  // The table, count and link queries read what is written and do not flush.
  EXPECT_TRUE(api_.GetInlinks(URL("/new")).ok());
  EXPECT_TRUE(api_.GetOutlinks(URL("/new")).ok());
  EXPECT_TRUE(api_.GetRedirectHops(URL("/new")).ok());
  EXPECT_TRUE(api_.GetOrphanPages(URL("/")).ok());
  EXPECT_TRUE(api_.GetPagedPages({}).ok());
  EXPECT_TRUE(api_.GetIssueCounts().ok());
  // Still four after these calls, so none of these six ran the hook.
  EXPECT_EQ(flushes, 4);
}

}  // namespace
}  // namespace brightwren::api
