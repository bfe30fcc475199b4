/*
 * Tests for BatchWriter. Each fixture test first points the process at a new database file in its
 * own temp directory, then queues records, triggers flushes by limit, timer, Flush, Close or the
 * flush hook, and checks the result with SQL row counts. They cover buffer limits, upsert rules,
 * image updates, old and new table layouts, busy locks, missing databases and concurrent workers.
 */
#include "backend/storage/batch_writer.h"

#include <atomic>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "backend/storage/flush_hook.h"
#include "backend/storage/page_details.h"
#include "backend/storage/schema.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

using brightwren::testing::CountRows;

using namespace std::chrono_literals;
// An hour-long interval keeps the timer from firing during a test, so every row counted comes from
// a limit flush, Flush or Close.
constexpr auto kNoTimer = std::chrono::hours(1);

class BatchWriterTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(SwitchDatabase((dir_ / "w.db").string()).ok()); }

  // Static so the fixture-less no-database test can use it too. Only the URL and a 200 status are
  // set; every other field keeps its default.
  static PageRecord page(const std::string& url) {
    PageRecord p;
    p.URL = url;
    p.StatusCode = 200;
    return p;
  }

  brightwren::testing::TempDir dir_;
};

// With a limit of 100, pages flush at the 100th record but links only at the 500th. The flush runs
// inside the Queue call that reaches the threshold, which is why rows can be counted right after
// queueing.
TEST_F(BatchWriterTest, BuffersFlushAtTheirLimitsOnTheQueueingThread) {
  BatchWriter w(100, kNoTimer);
  for (int i = 0; i < 99; ++i) w.QueuePage(page("https://a.test/" + std::to_string(i)));
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 0);
  w.QueuePage(page("https://a.test/99"));
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 100);

  w.QueueLinks(std::vector<LinkRecord>(499, LinkRecord{"a", "b", "", "internal"}));
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links"), 0);
  w.QueueLinks({LinkRecord{"a", "c", "", "internal"}});
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links"), 500);

  // One call may push a buffer past its limit; nothing is dropped.
  w.QueueImages(std::vector<ImageRecord>(1200, ImageRecord{"p", "i"}));
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images"), 1200);
}

// The second record for the same URL leaves its InSitemap at the default, yet in_sitemap stays 1,
// while its title, status and extractions replace the old ones.
TEST_F(BatchWriterTest, UpsertReplacesEverythingButAStickySitemapFlag) {
  BatchWriter w(100, kNoTimer);
  PageRecord first = page("https://a.test/");
  first.Title = "Old";
  first.InSitemap = true;
  first.CustomExtractions = {{"price", "9"}};
  w.QueuePage(first);
  w.Flush();
  PageRecord again = page("https://a.test/");
  again.Title = "New";
  again.StatusCode = 404;
  w.QueuePage(again);
  w.QueuePage(page("https://a.test/plain"));
  w.Flush();
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url = 'https://a.test/' AND title = 'New'"
                  " AND status_code = 404 AND in_sitemap = 1 AND custom_extractions = '{}'"),
            1);
  // Only the plain page matches, because the first URL kept in_sitemap = 1. Its empty extractions
  // are stored as '{}'.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE custom_extractions = '{}' AND in_sitemap = 0"), 1);
}

// Updates match stored image rows by image URL. Here two rows share i.png and get the new status,
// type and size.
TEST_F(BatchWriterTest, ImageUpdatesTouchOnlyStoredRowsOfThatImage) {
  BatchWriter w(100, kNoTimer);
  w.QueueImages({{"p1", "i.png"}, {"p2", "i.png"}, {"p3", "other.png"}});
  w.Flush();
  w.QueueImageUpdates({{"i.png", 200, "image/png", 1234}});
  w.Flush();
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE status_code = 200 AND content_type = 'image/png'"
                  " AND size_bytes = 1234"),
            2);
  // other.png keeps the column's default status of 0.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE image_url = 'other.png' AND status_code = 0"), 1);
  // An image update adds no page or link rows.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages") + CountRows("SELECT COUNT(*) FROM links"), 0);
}

TEST_F(BatchWriterTest, EveryKindOfRecordLandsAndCloseFlushesTheRest) {
  {
    BatchWriter w(100, kNoTimer);
    w.QueuePage(page("https://a.test/"));
    w.QueueRedirectHops({{"a", 1, "a", "b", 301, 3, false}, {"a", 2, "b", "a", 301, 2, true}});
    w.QueueHreflangs({{"a", "en", "b", true, false, false, 0}});
    w.QueueStructuredData({{"a", "Product", false, "missing name", "{}"}});
    w.QueueLinks({});
    w.Close();
    // Close's final flush wrote all of these, because the timer never ran and no limit was
    // reached.
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM redirect_hops WHERE is_loop = 1 AND hop_number = 2"), 1);
    // One page, one hreflang row and one block queued with is_valid false: 1 + 1 + 1 = 3.
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages") + CountRows("SELECT COUNT(*) FROM hreflang_tags") +
                  CountRows("SELECT COUNT(*) FROM structured_data WHERE is_valid = 0"),
              3);
    // Still usable after Close, without the timer.
    w.QueuePage(page("https://a.test/late"));
    w.Flush();
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 2);
  }
}

// Files of earlier builds keep the insertion-time column their links, images
// and structured data had; new files store rows without it. Both take the
// same records and give the same rows back.
TEST_F(BatchWriterTest, OldAndNewRowLayoutsTakeAndGiveTheSameRows) {
  // Only links, images and structured_data exist up front, each with an extra created_at column.
  // The writer must fill them without naming that column.
  const std::string old = (dir_ / "old.db").string();
  {
    Result<std::shared_ptr<Database>> db = Database::Open(old, {});
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)
                    ->Exec("CREATE TABLE links (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, source_url TEXT NOT NULL,"
                           " target_url TEXT NOT NULL, anchor_text TEXT, link_type TEXT NOT NULL,"
                           " created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                           "CREATE TABLE images (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, page_url TEXT NOT NULL,"
                           " image_url TEXT NOT NULL, alt_text TEXT, status_code INTEGER DEFAULT 0,"
                           " content_type TEXT DEFAULT '', size_bytes INTEGER DEFAULT 0,"
                           " created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                           "CREATE TABLE structured_data (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
                           " page_url TEXT NOT NULL, schema_type TEXT NOT NULL, is_valid BOOLEAN DEFAULT 1,"
                           " error_msg TEXT DEFAULT '', raw_json TEXT NOT NULL,"
                           " created_at DATETIME DEFAULT CURRENT_TIMESTAMP);")
                    .ok());
  }
  // Links by URL id with their anchor texts in the rows, as the build
  // before wrote them.
  const std::string textAnchors = (dir_ / "text-anchors.db").string();
  {
    Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(textAnchors), {});
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Exec(std::string(kTextAnchorLinkIdTableScript) + std::string(kTextImageLinkIdIndexScript)).ok());
  }
  // timeColumns is how many of the three tables should still carry created_at after the flush: 0
  // for the new and text-anchor layouts, and 3 for the old one, one per table.
  struct Case {
    std::string path;
    int64_t timeColumns;
  };
  std::string firstRows;
  // The first layout's rows become the reference string, and each later layout must produce
  // exactly the same JSON.
  for (const Case& c : {Case{(dir_ / "new.db").string(), 0}, Case{textAnchors, 0}, Case{old, 3}}) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(SwitchDatabase(c.path).ok());
    BatchWriter w(100, kNoTimer);
    // Another page's links come between two visits of the first one.
    w.QueueLinks({{"https://a.test/", "https://a.test/b", "B", "internal"}, {"https://a.test/", "https://x.test/", "", "nofollow"}});
    w.QueueLinks({{"https://a.test/b", "https://a.test/", "Home", "internal"}});
    w.QueueLinks({{"https://a.test/", "https://a.test/c", "C", "internal"}});
    w.QueueImages({{"https://a.test/", "https://a.test/i.png", "logo", 200, "image/png", 10},
                   {"https://a.test/", "https://a.test/j.png", "", 0, "", 0}});
    // This update is in the same flush as the j.png insert. The 'text/html' checked below shows
    // that images are written before updates within one batch.
    w.QueueImageUpdates({{"https://a.test/j.png", 404, "text/html", 5}});
    w.QueueStructuredData({{"https://a.test/", "Product", true, "", "{}"}});
    w.Flush();
    EXPECT_EQ(CountRows("SELECT (SELECT COUNT(*) FROM pragma_table_info('links') WHERE name = 'created_at')"
                        " + (SELECT COUNT(*) FROM pragma_table_info('images') WHERE name = 'created_at')"
                        " + (SELECT COUNT(*) FROM pragma_table_info('structured_data') WHERE name = 'created_at')"),
              c.timeColumns);
    std::string rows;
    Error err = WithDB([&](Database& db) -> Error {
      Result<std::vector<LinkRecord>> links = GetOutlinks(db, "https://a.test/");
      Result<std::vector<ImageRecord>> images = GetPageImages(db, "https://a.test/");
      Result<std::vector<StructuredDataRecord>> blocks = GetPageStructuredData(db, "https://a.test/");
      if (!links.ok() || !images.ok() || !blocks.ok()) return Error("a page detail query failed");
      // The three result lists are serialised into one string so that layouts can be compared byte
      // for byte.
      rows = Json{*links, *images, *blocks}.dump();
      return {};
    });
    ASSERT_TRUE(err.ok()) << err.message();
    if (firstRows.empty()) firstRows = rows;
    EXPECT_EQ(rows, firstRows);
  }
  // The c link directly follows the nofollow link, so a page's outlinks come back in queue order
  // even though /b's link was queued between them.
  EXPECT_NE(firstRows.find("\"nofollow\"},{\"sourceUrl\":\"https://a.test/\",\"targetUrl\":\"https://a.test/c\""),
            std::string::npos)
      << firstRows;
  // "Home" is an outlink of /b, not of the root page, so it must not appear.
  EXPECT_EQ(firstRows.find("Home"), std::string::npos) << firstRows;
  EXPECT_NE(firstRows.find("\"image/png\""), std::string::npos) << firstRows;
  EXPECT_NE(firstRows.find("\"text/html\""), std::string::npos) << firstRows;
  EXPECT_NE(firstRows.find("\"Product\""), std::string::npos) << firstRows;
}

TEST_F(BatchWriterTest, TimerFlushesAndTheFlushHookReachesTheCurrentWriter) {
  std::shared_ptr<BatchWriter> w = StartBatchWriter(0, 20ms);
  // A limit of 0 is replaced by 100, as StartBatchWriter documents.
  EXPECT_EQ(w->batchLimit(), 100);
  EXPECT_EQ(CurrentBatchWriter(), w);
  w->QueuePage(page("https://a.test/"));
  // Polls every 10 ms for up to 2 s (200 tries) until the 20 ms timer's flush lands.
  for (int i = 0; i < 200 && testing::CountRows("SELECT COUNT(*) FROM pages") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 1);
  w->Close();

  w->QueuePage(page("https://a.test/hook"));
  // The writer is closed, so only the flush hook can write this page. This shows the hook still
  // reaches the current writer after Close.
  FlushPendingWrites();
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 2);
}

// No fixture runs here, so no database is switched to before the first Flush.
TEST(BatchWriterNoDatabaseTest, FlushWithoutADatabaseDropsTheBatchSilently) {
  BatchWriter w(100, kNoTimer);
  w.QueuePage(BatchWriterTest::page("https://a.test/"));
  ::testing::internal::CaptureStderr();
  w.Flush();
  // Having no database is not reported: nothing reaches stderr, unlike a refused write.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  brightwren::testing::TempDir dir;
  ASSERT_TRUE(SwitchDatabase((dir / "later.db").string()).ok());
  w.Flush();
  // Unlike a refused batch, this one is not put back, so a flush after a database appears writes
  // nothing.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 0) << "the dropped batch stays dropped";
}

// Another connection holding the write lock past the busy time-out (a
// summary rebuild, say) delays a flush: the batch waits and lands, whole.
TEST_F(BatchWriterTest, ABusyDatabaseDelaysABatchButNeverDropsIt) {
  // A 50 ms busy time-out lets the 400 ms lock below outlast several attempts.
  SetBusyTimeout(50ms);
  const std::string path = (dir_ / "busy.db").string();
  ASSERT_TRUE(SwitchDatabase(path).ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock on the second connection at once, so every write attempt
  // by the writer finds the file busy.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  BatchWriter w(100, kNoTimer);
  for (int i = 0; i < 10; ++i) w.QueuePage(page("https://a.test/" + std::to_string(i)));
  w.QueueLinks({{"https://a.test/0", "https://a.test/1", "", "internal"}});
  // Flush blocks until the lock is released, so it runs on its own thread while this one holds and
  // then drops the lock.
  std::thread flusher([&] { w.Flush(); });
  std::this_thread::sleep_for(400ms);  // Several busy time-outs.
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  flusher.join();
  // Puts back a long time-out so later writes in this process do not give up after 50 ms.
  SetBusyTimeout(10s);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 10);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links"), 1);
  // Busy attempts are retried, not treated as refusals, so the writer never counts as failed.
  EXPECT_FALSE(w.Failure());
}

TEST_F(BatchWriterTest, ConcurrentWorkersLoseNothing) {
  // With a limit of 50 and a 5 ms timer, limit flushes, timer flushes and explicit flushes from
  // every worker race one another.
  BatchWriter w(50, 5ms);
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string url = "https://a.test/" + std::to_string(t) + "/" + std::to_string(i);
        w.QueuePage(page(url));
        w.QueueLinks({{url, "https://a.test/", "home", "internal"}, {url, "https://b.test/", "", "external"}});
        // Explicit flushes happen at i = 0, 97, 194 and 291 in each worker.
        if (i % 97 == 0) w.Flush();
      }
    });
  for (auto& t : workers) t.join();
  // Close writes whatever the last flushes left: 8 × 300 = 2400 pages and twice as many links.
  w.Close();
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 2400);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links"), 4800);
}

}  // namespace
}  // namespace brightwren::storage
