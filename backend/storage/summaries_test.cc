/*
 * Exercises the summary rebuild against a crawl file opened from the results fixture in a
 * temporary folder, reaching it through WithDB as the current database. Each test rebuilds with
 * materialize(), then compares the summary tables, dumped as '|'-joined lines, with literals or
 * with what plain SQL aggregates give over the same source rows. The background trigger is driven
 * by paged queries of the image and external views while a separate connection holds the file's
 * write lock. TearDown waits for any background rebuild, so none still runs once the test's
 * temporary folder goes.
 */
#include "backend/storage/summaries.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "backend/storage/paged_query.h"
#include "tests/support/results_fixture.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

using namespace std::chrono_literals;
using brightwren::testing::TempDir;

// Runs statements on the current database; an ASSERT in a helper returns only from the helper, so
// a failing statement records a fatal failure naming the SQL while the test goes on.
void exec(std::string_view sql) {
  Error err = WithDB([&](Database& db) { return db.Exec(sql); });
  ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
}

// Every row of a summary table, one per line, columns joined by '|'.
std::string dump(const std::string& sql) {
  std::string out;
  Error err = WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<Statement> stmt = (*conn)->Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    for (;;) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error();
      // No row left: what has been gathered so far is the dump.
      if (!*row) return {};
      // Text(i) renders every column as text, so 404 shows as '404'; '|' goes only between
      // columns, never before the first.
      for (int i = 0; i < stmt->ColumnCount(); ++i) out += (i ? "|" : "") + stmt->Text(i);
      out += "\n";
    }
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

std::string imageSummary() { return dump("SELECT * FROM image_summary ORDER BY image_url"); }
std::string externalSummary() { return dump("SELECT * FROM external_summary ORDER BY target_url"); }

// Rebuilds in the calling thread on the current database rather than through the background
// trigger.
Error materialize() {
  return WithDB([](Database& db) { return MaterializeResourceSummaries(&db); });
}

// Runs one view category's paged query; an error from the query itself comes back in out, while
// err covers only reaching the database.
Result<PageResultChunk> view(const char* category) {
  QueryFilter f;
  f.Category = category;
  Result<PageResultChunk> out = PageResultChunk{};
  Error err = WithDB([&](Database& db) -> Error {
    out = ExecutePagedQuery(&db, f);
    return {};
  });
  if (err) return err;
  return out;
}

// Holds the write lock of the crawl file on a connection of its own, as a
// writing crawl would, so a background build waits.
class WriteLockHolder {
 public:
  // A connection of its own on the same file, so its BEGIN IMMEDIATE holds the write lock outside
  // the handle that the views and the rebuild use, until the destructor rolls back.
  explicit WriteLockHolder(const std::string& path) {
    Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(path), {});
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return;
    conn_ = std::move(*conn);
    EXPECT_TRUE(conn_->Exec("BEGIN IMMEDIATE").ok());
  }
  // Rolling back releases the lock; a holder whose open failed has no connection and does nothing
  // here.
  ~WriteLockHolder() {
    if (conn_) conn_->Exec("ROLLBACK").Ignore();
  }

 private:
  std::unique_ptr<Connection> conn_;
};

class SummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = testing::OpenResultsFixture(path_);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Allows up to 30 seconds for a rebuild a test started, so it is done before dir_ and the file
  // are removed after TearDown.
  void TearDown() override { EXPECT_TRUE(WaitForBackgroundRebuild(30s)); }

  TempDir dir_;
  // Built from dir_, which is declared first and so is constructed first.
  std::string path_ = (dir_ / "crawl.db").string();
};

// Columns are image_url|alt_text|status_code|content_type|size_bytes|inlinks|unique_inlinks;
// logo.png has 4 references from 3 pages, and an alt text of three spaces is kept as it is.
constexpr const char* kImages =
    "https://cdn.test/photo.jpg|Photo|200|image/jpeg|102400|1|1\n"
    "https://s.test/broken.png|   |404|text/html|0|1|1\n"
    "https://s.test/hero.jpg||200|image/jpeg|200000|1|1\n"
    "https://s.test/logo.png|Logo|200|image/png|5000|4|3\n";
// Columns are target_url|anchor_text|status_code|inlinks|unique_inlinks|link_type; ext.test/ok has
// 3 references from 2 sources, at least one of them nofollow.
constexpr const char* kExternal =
    "http://plain.test/|Plain http|0|1|1|external\n"
    "https://ext.test/broken|Broken partner|0|1|1|external\n"
    "https://ext.test/ok|Sponsored|0|3|2|nofollow\n";

TEST_F(SummariesTest, OneRowPerImageAndPerExternalTarget) {
  ASSERT_TRUE(materialize().ok());
  // Greatest alt text, status, type and size; all references and distinct
  // pages. The 101-character alt text is left out of the literal.
  EXPECT_EQ(dump("SELECT * FROM image_summary WHERE image_url NOT LIKE '%long-alt%' ORDER BY image_url"), kImages);
  EXPECT_EQ(dump("SELECT length(alt_text), inlinks FROM image_summary WHERE image_url LIKE '%long-alt%'"), "101|1\n");
  // Status 0 for all; nofollow when any reference is; iframes left out.
  EXPECT_EQ(externalSummary(), kExternal);
}

// Groups with NULLs, repeats of a page and text beyond ASCII: each summary
// row holds what SQL's aggregates give (the greatest value by bytes, the
// column's default when every value is NULL, distinct referrers).
TEST_F(SummariesTest, GroupValuesAreWhatSQLAggregatesGive) {
  // For mix.png, 'é' (UTF-8 starting 0xC3) is greater by bytes than 'z' (0x7A); status 404,
  // 'image/png' over '' and size 2000 win; 3 rows from pages a, a, b give 3 inlinks and 2 unique.
  // nulls.png has only NULLs, so its row takes the defaults. For ext.test/mix, 'Ä' beats 'b' the
  // same way, and 'nofollow' beats 'external'.
  exec(R"sql(
    INSERT INTO images (page_url, image_url, alt_text, status_code, content_type, size_bytes) VALUES
      ('https://s.test/a', 'https://s.test/mix.png', NULL, NULL, NULL, NULL),
      ('https://s.test/a', 'https://s.test/mix.png', 'é', 404, 'image/png', 10),
      ('https://s.test/b', 'https://s.test/mix.png', 'z', 200, '', 2000),
      ('https://s.test/a', 'https://s.test/nulls.png', NULL, NULL, NULL, NULL),
      ('https://s.test/b', 'https://s.test/nulls.png', NULL, NULL, NULL, NULL);
    INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES
      ('https://s.test/a', 'https://ext.test/mix', NULL, 'external'),
      ('https://s.test/a', 'https://ext.test/mix', 'Ä', 'nofollow'),
      ('https://s.test/b', 'https://ext.test/mix', 'b', 'external'),
      ('https://s.test/b', 'https://ext.test/none', NULL, 'external');)sql");
  ASSERT_TRUE(materialize().ok());
  // The expected rows come from SQL over the same source rows, fixture rows included, and COALESCE
  // supplies what an all-NULL group shows.
  EXPECT_EQ(imageSummary(), dump(R"sql(
    SELECT image_url, COALESCE(MAX(alt_text), ''), COALESCE(MAX(status_code), 0), COALESCE(MAX(content_type), ''),
           COALESCE(MAX(size_bytes), 0), COUNT(page_url), COUNT(DISTINCT page_url)
    FROM images GROUP BY image_url ORDER BY image_url)sql"));
  EXPECT_EQ(externalSummary(), dump(R"sql(
    SELECT target_url, COALESCE(MAX(anchor_text), ''), 0, COUNT(*), COUNT(DISTINCT source_url), MAX(link_type)
    FROM links WHERE link_type IN ('external', 'nofollow') GROUP BY target_url ORDER BY target_url)sql"));
  // Pins the mix.png row, so two results that are equally wrong cannot pass by matching each
  // other.
  EXPECT_NE(imageSummary().find("https://s.test/mix.png|é|404|image/png|2000|3|2\n"), std::string::npos);
}

TEST_F(SummariesTest, RebuildReplacesTheOldRows) {
  ASSERT_TRUE(materialize().ok());
  // Removing the thin page's images takes logo.png from 4 references on 3 pages down to 2 on 2.
  exec("DELETE FROM images WHERE page_url = 'https://s.test/thin'");
  // Dropping the nofollow links leaves ext.test/ok two external references, whose greatest anchor
  // is 'Partner site'.
  exec("DELETE FROM links WHERE link_type = 'nofollow'");
  ASSERT_TRUE(materialize().ok());
  EXPECT_EQ(dump("SELECT inlinks, unique_inlinks FROM image_summary WHERE image_url = 'https://s.test/logo.png'"),
            "2|2\n");
  EXPECT_EQ(dump("SELECT anchor_text, inlinks, link_type FROM external_summary WHERE target_url = 'https://ext.test/ok'"),
            "Partner site|2|external\n");
}

// Files of earlier builds kept both summaries in rowid tables with a URL
// index beside them; their next rebuild lays them out keyed by the URL alone,
// with the same rows and sort indexes.
TEST_F(SummariesTest, RebuildLaysOutEarlierFilesSummariesByURL) {
  ASSERT_TRUE(materialize().ok());
  const std::string images = imageSummary(), external = externalSummary();
  // The older layout is rowid tables with the URL as primary key, plus a stale row that the
  // rebuild has to drop.
  exec(R"sql(
    DROP TABLE image_summary;
    DROP TABLE external_summary;
    CREATE TABLE image_summary (image_url TEXT NOT NULL PRIMARY KEY, alt_text TEXT DEFAULT '',
      status_code INTEGER DEFAULT 0, content_type TEXT DEFAULT '', size_bytes INTEGER DEFAULT 0,
      inlinks INTEGER DEFAULT 0, unique_inlinks INTEGER DEFAULT 0);
    CREATE TABLE external_summary (target_url TEXT NOT NULL PRIMARY KEY, anchor_text TEXT DEFAULT '',
      status_code INTEGER DEFAULT 0, inlinks INTEGER DEFAULT 0, unique_inlinks INTEGER DEFAULT 0,
      link_type TEXT DEFAULT 'external');
    INSERT INTO image_summary (image_url) VALUES ('https://s.test/stale.png');)sql");
  const std::string layout =
      "SELECT name || ':' || wr FROM pragma_table_list WHERE name LIKE '%_summary' ORDER BY name";
  ASSERT_EQ(dump(layout), "external_summary:0\nimage_summary:0\n");
  ASSERT_TRUE(materialize().ok());
  EXPECT_EQ(dump(layout), "external_summary:1\nimage_summary:1\n");
  // The same rows as before the tables were replaced, so the stale row is gone.
  EXPECT_EQ(imageSummary(), images);
  EXPECT_EQ(externalSummary(), external);
  EXPECT_EQ(dump("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name LIKE '%_summary' ORDER BY name"),
            "idx_ext_sum_unique\nidx_img_sum_unique\n");
}

TEST_F(SummariesTest, AFailedRebuildLeavesBothSummariesAsTheyWere) {
  ASSERT_TRUE(materialize().ok());
  const std::string images = imageSummary();
  // Changes the images, so a rebuild of the image summary that went through would differ from
  // images.
  exec("DELETE FROM images WHERE page_url = 'https://s.test/ok'");
  // The image summary gets rebuilt, then the first external insert aborts, all within the one
  // transaction.
  exec(R"sql(CREATE TRIGGER refuse BEFORE INSERT ON external_summary
             BEGIN SELECT RAISE(ABORT, 'external summary refused'); END)sql");
  EXPECT_EQ(materialize().message(), "external summary refused");
  // The rollback undoes the image rows rebuilt before the failure.
  EXPECT_EQ(imageSummary(), images);
  EXPECT_EQ(externalSummary(), kExternal);
}

TEST_F(SummariesTest, NoHandleDoesNothing) {
  EXPECT_TRUE(MaterializeResourceSummaries(nullptr).ok());
  const int64_t started = BackgroundRebuildsStarted();
  // A null handle must not raise the started count.
  checkAndTriggerMaterialization(nullptr);
  EXPECT_EQ(BackgroundRebuildsStarted(), started);
}

TEST_F(SummariesTest, ViewsOpenedTogetherStartOneBackgroundBuild) {
  const int64_t started = BackgroundRebuildsStarted();
  {
    // While this holds the write lock, the background rebuild cannot take its immediate
    // transaction, so it stays running through every view below.
    WriteLockHolder crawlWriting(path_);
    std::vector<std::thread> views;
    // Four threads, five views each, external for even i and images for odd i: twenty views racing
    // to trigger.
    for (int i = 0; i < 4; ++i)
      views.emplace_back([i] {
        for (int j = 0; j < 5; ++j) {
          Result<PageResultChunk> chunk = view(i % 2 ? "images" : "external");
          EXPECT_TRUE(chunk.ok()) << chunk.error().message();
        }
      });
    for (std::thread& t : views) t.join();
    // One start for all twenty views, because the first rebuild is still marked running.
    EXPECT_EQ(BackgroundRebuildsStarted() - started, 1);
  }
  // Leaving the block rolled back the holder's transaction, so the waiting rebuild can now finish.
  ASSERT_TRUE(WaitForBackgroundRebuild(30s));
  EXPECT_NE(imageSummary(), "");
  EXPECT_EQ(externalSummary(), kExternal);
  // Views that find the summaries filled start nothing more.
  ASSERT_TRUE(view("images").ok());
  ASSERT_TRUE(view("external").ok());
  EXPECT_EQ(BackgroundRebuildsStarted() - started, 1);
}

}  // namespace
}  // namespace brightwren::storage
