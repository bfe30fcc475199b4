/*
 * Tests of the storage layer's current-database globals and of the per-file connection pool. They
 * check what fails before any file is open, which tables, views and indexes a new or upgraded file
 * carries, and switching, pinning and resetting the current file. They also cover clearing a
 * crawl, repacking crawl indexes, the page count, readers racing switches, defensive opening, the
 * pool limit, counts remembered per write generation, and background tasks. Most tests switch to a
 * file in a TempDir and then read it through WithDB, GetDB, CountRows or ExecSQL, so each depends
 * on the process-wide current file that SwitchDatabase sets.
 */
#include "backend/storage/database.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/platform/app_dir.h"
#include "backend/storage/page_details.h"
#include "backend/storage/schema.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

using brightwren::testing::CountRows;
using brightwren::testing::ExecSQL;

using brightwren::testing::TempDir;

// Names of the objects of one type in the current database, sorted.
std::string objectNames(const char* type) {
  std::string names;
  // Runs on whatever file is current; a lease is held only for this one query.
  Error err = WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    // The NOT LIKE filter drops SQLite's own objects, such as sqlite_sequence and the automatic
    // indexes of UNIQUE columns, so the expected lists name only what the schema builds.
    Result<Statement> stmt = (*conn)->Prepare(
        "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(1, type);
    while (true) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      // Each name is followed by a space, so three names read "a b c " and no rows give the empty
      // string; the constants below end with a space for the same reason.
      names += stmt->Text(0) + " ";
    }
    return {};
  });
  // On failure the names read so far are still returned, so the caller's comparison fails as well.
  EXPECT_TRUE(err.ok()) << err.message();
  return names;
}



// The sort indexes every writable file gets, sorted by name.
const std::string kSortIndexes =
    "idx_pages_sort_body_hash idx_pages_sort_canonical idx_pages_sort_charset idx_pages_sort_depth "
    "idx_pages_sort_h1 idx_pages_sort_h1_count idx_pages_sort_h2 idx_pages_sort_h2_count idx_pages_sort_id "
    "idx_pages_sort_images_count idx_pages_sort_indexable idx_pages_sort_inlinks idx_pages_sort_outlinks "
    "idx_pages_sort_pagerank idx_pages_sort_redirect_url idx_pages_sort_response_time idx_pages_sort_status "
    "idx_pages_sort_text_ratio idx_pages_sort_title idx_pages_sort_title_len idx_pages_sort_ttfb "
    "idx_pages_sort_unique_inlinks idx_pages_sort_url idx_pages_sort_word_count ";

// The partial indexes of page issues, built with the sort indexes.
const std::string kIssueIndexes =
    "idx_pages_issue_desc_missing idx_pages_issue_desc_over160 idx_pages_issue_h1_missing "
    "idx_pages_issue_h2_missing idx_pages_issue_sitemap_non_indexable idx_pages_issue_title_missing ";

// The search tables and the tables they keep their indexes in.
const std::string kSearchTables =
    "pages_search pages_search_config pages_search_data pages_search_idx "
    "pages_search_short pages_search_short_config pages_search_short_current pages_search_short_data "
    "pages_search_short_idx ";

TEST(DatabaseTest, NothingWorksBeforeOpening) {
  // Expects that no file has been opened yet in this process: the callback must not run, and
  // WithDB reports the not-initialized error instead.
  Error err = WithDB([](Database&) -> Error {
    ADD_FAILURE() << "callback called without a database";
    return {};
  });
  EXPECT_EQ(err.message(), "database is not initialized or closed");
  EXPECT_EQ(GetDB().error().message(), "database is not initialized or closed");
  // The page count has its own wording for the same state.
  EXPECT_EQ(GetTotalPagesCount().error().message(), "database not open");
  // Clearing and checkpointing with nothing open report success rather than an error.
  EXPECT_TRUE(ClearPreviousCrawl().ok());
  EXPECT_TRUE(Checkpoint().ok());
}

TEST(DatabaseTest, NewFileGetsEveryTableIndexAndTheSearchIndex) {
  // InitDB opens the default path, creating the file and its full schema.
  ASSERT_TRUE(InitDB().ok());
  EXPECT_EQ(GetDBPath(), DefaultDBPath());
  EXPECT_TRUE(std::filesystem::exists(DefaultDBPath()));
  // The expected names are in the ORDER BY name order of objectNames, with the search tables
  // spliced in between pages and queue_overflow.
  EXPECT_EQ(objectNames("table"),
            "anchors external_summary hreflang_tags image_issue_totals image_rows image_summary issue_totals "
            "link_rows link_spans page_sets pages " +
                kSearchTables + "queue_overflow redirect_hops structured_data urls ");
  EXPECT_EQ(objectNames("view"), "images links ");
  EXPECT_EQ(objectNames("index"),
            "idx_ext_sum_unique idx_hreflang_recip idx_hreflang_source idx_hreflang_target "
            "idx_hreflang_valid idx_images_page idx_images_size idx_images_status "
            "idx_images_summary idx_img_sum_unique "
            "idx_links_target_type idx_overflow_order "
            "idx_pages_external " +
                kIssueIndexes + "idx_pages_sitemap " + kSortIndexes +
                "idx_redirect_hops_initial idx_redirect_hops_loop "
                "idx_redirect_hops_source idx_structured_data_page ");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pragma_table_info('pages')"), 31);
  // A second InitDB is a no-op on the open handle.
  std::shared_ptr<Database> before = *GetDB();
  ASSERT_TRUE(InitDB().ok());
  EXPECT_EQ(*GetDB(), before);
}

TEST(DatabaseTest, OlderFileIsUpgradedWithRowsIntactAndOnlyTheQueryIndexes) {
  TempDir dir;
  std::string path = (dir / "old.db").string();
  {
    // Database::Open alone is expected to leave pages absent, since the CREATE TABLE pages below
    // must succeed; the handle goes out of scope before SwitchDatabase opens the file again.
    Result<std::shared_ptr<Database>> old = Database::Open(path);
    ASSERT_TRUE(old.ok());
    // Lays out an older file: a five-column pages table with two rows, and links and images as
    // plain tables with single-column indexes.
    ASSERT_TRUE((*old)
                    ->Exec("CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE,"
                           " title TEXT, status_code INTEGER, h1 TEXT);"
                           "INSERT INTO pages (url, title, status_code, h1) VALUES"
                           " ('https://a.test/', 'A', 200, 'Head'), ('https://a.test/x', 'X', 404, '');"
                           // Indexes that a longer index's prefix serves are dropped.
                           "CREATE TABLE links (id INTEGER PRIMARY KEY, source_url TEXT, target_url TEXT);"
                           "CREATE INDEX idx_links_target ON links(target_url);"
                           "CREATE TABLE images (id INTEGER PRIMARY KEY, page_url TEXT, image_url TEXT);"
                           "CREATE INDEX idx_images_image ON images(image_url);")
                    .ok());
  }
  // Switching to the file is what upgrades it.
  ASSERT_TRUE(SwitchDatabase(path).ok());
  // The five old columns are widened to the fresh file's 31.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pragma_table_info('pages')"), 31);
  // The old values of the first row survive the upgrade.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE title = 'A' AND h1 = 'Head' AND status_code = 200"), 1);
  // Upgrade defaults differ from fresh-table ones for indexable and description.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE pagerank = 0.0 AND is_external = 0 AND indexable = 1"
                  " AND description = '' AND custom_extractions = '{}' AND content_type = ''"),
            2);
  // The old single-column indexes are gone, and only the issue and sort indexes are added, not the
  // other indexes a new file gets.
  EXPECT_EQ(objectNames("index"), kIssueIndexes + kSortIndexes);
  // links and images stay tables here, and the new file's anchors, image_rows, link_rows,
  // link_spans and urls are not created.
  EXPECT_EQ(objectNames("table"),
            "external_summary hreflang_tags image_issue_totals image_summary images issue_totals links page_sets "
            "pages " + kSearchTables +
                "queue_overflow redirect_hops structured_data ");
  // The search tables are filled from rows that predate the upgrade: only the page whose h1 is
  // "Head" matches.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages_search WHERE pages_search MATCH 'hea'"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages_search_short WHERE pages_search_short MATCH 'he'"), 1);
}

TEST(DatabaseTest, SwitchingKeepsOrRestoresTheCurrentFile) {
  TempDir dir;
  std::string a = (dir / "a.db").string();
  ASSERT_TRUE(SwitchDatabase(a).ok());
  std::shared_ptr<Database> handle = *GetDB();
  // Switching to the path already open must keep the same handle.
  ASSERT_TRUE(SwitchDatabase(a).ok());
  EXPECT_EQ(*GetDB(), handle) << "switching to the open path must not reopen it";

  // A directory where the file should be makes the open fail.
  std::filesystem::create_directory(dir / "not-a-file.db");
  std::string bad = (dir / "not-a-file.db").string();
  Error err = SwitchDatabase(bad);
  ASSERT_FALSE(err.ok());
  // rfind with position 0 returns 0 only when the message begins with the prefix.
  EXPECT_EQ(err.message().rfind("failed switching to database '" + bad + "': ", 0), 0u) << err.message();
  // A failed switch leaves the previous file current and writable.
  EXPECT_EQ(GetDBPath(), a);
  testing::ExecSQL("INSERT INTO pages (url, status_code) VALUES ('https://a.test/', 200)");
  EXPECT_EQ(*GetTotalPagesCount(), 1);
}

TEST(DatabaseTest, APinnedDatabaseCannotBeSwitchedAway) {
  TempDir dir;
  std::string a = (dir / "a.db").string();
  ASSERT_TRUE(SwitchDatabase(a).ok());
  PinCurrentDatabase(true);
  // Switching to the pinned path itself changes nothing, so it is allowed.
  EXPECT_TRUE(SwitchDatabase(a).ok());
  EXPECT_FALSE(SwitchDatabase((dir / "b.db").string()).ok());
  // Resetting to the default file is refused while pinned, like any other switch.
  EXPECT_FALSE(ResetAndClearDefaultDatabase().ok());
  EXPECT_EQ(GetDBPath(), a);
  PinCurrentDatabase(false);
  EXPECT_TRUE(SwitchDatabase((dir / "b.db").string()).ok());
}

TEST(DatabaseTest, PathsWithUriCharactersOpenTheRightFile) {
  TempDir dir;
  // Each folder name holds a character that a file URI treats specially: '#', '?', '%' or a space
  // and '&'.
  for (const char* folder : {"a#b", "c?d=1", "e%20f", "g h&i"}) {
    SCOPED_TRACE(folder);
    std::filesystem::create_directory(dir / folder);
    std::string path = (dir / folder / "crawl.db").string();
    ASSERT_TRUE(SwitchDatabase(path).ok());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(GetDBPath(), path);
  }
  // Nothing leaked into files named after a truncated path.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  // If the path had reached the URI unescaped, the file would have been made at "a" or "c", the
  // part before '#' or '?'.
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

// A connection keeps what it found in the schema only while the schema
// version stands, whichever connection changes it (a crawl's end builds the
// sort indexes on a connection of its own).
TEST(DatabaseTest, SchemaObjectsFollowChangesMadeElsewhere) {
  TempDir dir;
  // Two connections opened straight on the file, outside any pool, so a change by the writer is
  // one the reader did not make itself.
  const std::string uri = FileURI((dir / "s.db").string());
  Result<std::unique_ptr<Connection>> reader = Connection::Open(uri, {});
  Result<std::unique_ptr<Connection>> writer = Connection::Open(uri, {});
  ASSERT_TRUE(reader.ok() && writer.ok());
  struct Step {
    const char* name;
    const char* write;
    bool want;
  };
  const Step kSteps[] = {
      {"absent", "CREATE TABLE t (x)", false},
      {"built elsewhere", "CREATE INDEX idx_t ON t(x)", true},
      {"dropped elsewhere", "DROP INDEX idx_t", false},
      {"built again", "CREATE INDEX idx_t ON t(x)", true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE((*writer)->Exec(s.write).ok());
    // Asks twice after each change, so that an answer the reader keeps from the first call is
    // checked as well.
    for (int i = 0; i < 2; ++i) {
      Result<bool> found = (*reader)->HasObject("index", "idx_t");
      ASSERT_TRUE(found.ok()) << found.error().message();
      EXPECT_EQ(*found, s.want);
    }
  }
  // HasObject matches on the type as well as the name.
  EXPECT_FALSE(*(*reader)->HasObject("table", "idx_t"));
}

void fillAllTables() {
  // One statement per table; the tests that call this expect totalRows to read 9 afterwards.
  testing::ExecSQL(R"sql(
    INSERT INTO pages (url, status_code) VALUES ('https://a.test/', 200);
    INSERT INTO links (source_url, target_url, link_type) VALUES ('a', 'b', 'internal');
    INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms)
      VALUES ('a', 1, 'a', 'b', 301, 5);
    INSERT INTO images (page_url, image_url) VALUES ('a', 'i');
    INSERT INTO hreflang_tags (source_url, lang, target_url) VALUES ('a', 'en', 'b');
    INSERT INTO structured_data (page_url, schema_type, raw_json) VALUES ('a', 'Thing', '{}');
    INSERT INTO queue_overflow (host, url, depth, priority) VALUES ('h', 'u', 1, 1);
    INSERT INTO image_summary (image_url) VALUES ('i');
    INSERT INTO external_summary (target_url) VALUES ('e');
  )sql");
}

int64_t totalRows() {
  int64_t total = 0;
  // Sums COUNT(*) over every table named in kTables.
  for (std::string_view table : kTables) total += testing::CountRows("SELECT COUNT(*) FROM " + std::string(table));
  return total;
}

TEST(DatabaseTest, ClearEmptiesEveryTableButKeepsIdsGrowing) {
  TempDir dir;
  ASSERT_TRUE(SwitchDatabase((dir / "c.db").string()).ok());
  fillAllTables();
  EXPECT_EQ(totalRows(), 9);
  // The double quotes make the punctuated term a single phrase for MATCH.
  const std::string search = "SELECT COUNT(*) FROM pages_search WHERE pages_search MATCH '\"a.t\"'";
  EXPECT_EQ(testing::CountRows(search), 1);
  // Inserting a link is expected to leave one row in link_spans as well.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM link_spans"), 1);
  ASSERT_TRUE(ClearPreviousCrawl().ok());
  EXPECT_EQ(totalRows(), 0);
  EXPECT_EQ(testing::CountRows(search), 0);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM link_spans"), 0);
  // The row added after clearing must not reuse the cleared id.
  testing::ExecSQL("INSERT INTO pages (url, status_code) VALUES ('https://b.test/', 200)");
  // CountRows reads the first value, here the new row's id: 2, not 1, because clearing does not
  // reset the id sequence.
  EXPECT_EQ(testing::CountRows("SELECT id FROM pages"), 2);
}

// Links come in the order pages are crawled, and their targets and URLs in
// no order: their indexes, filled a row at a time, are left with half-empty
// pages. Repacked, each takes no more pages than one sorted afresh, and the
// inlinks come back as before.
TEST(DatabaseTest, RepackedCrawlIndexesAreAsSmallAsFreshOnesAndAnswerTheSame) {
  TempDir dir;
  ASSERT_TRUE(SwitchDatabase((dir / "r.db").string()).ok());
  // Writes 20000 links: 50 per source page (s0 to s399), targets scattered by i*7919 % 6007 (i = 1
  // gives t1912), seven anchor texts, and every third link internal.
  testing::ExecSQL(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
      "INSERT INTO links (source_url, target_url, anchor_text, link_type) "
      "SELECT 'https://a.test/s' || (i / 50), 'https://a.test/t' || (i * 7919 % 6007), 'to ' || (i % 7), "
      "CASE i % 3 WHEN 0 THEN 'internal' ELSE 'nofollow' END FROM n");
  // Serialises the inlinks of two targets, so the results before and after the repack can be
  // compared as strings.
  auto inlinks = [] {
    std::string out;
    Error err = WithDB([&](Database& db) -> Error {
      for (const char* url : {"https://a.test/t0", "https://a.test/t5000"}) {
        Result<std::vector<LinkRecord>> rows = GetInlinks(db, url);
        if (!rows.ok()) return rows.error();
        for (const LinkRecord& r : *rows) out += Json(r).dump() + "\n";
      }
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  };
  const std::string want = inlinks();
  // A non-empty result is needed, or the final comparison would prove nothing.
  ASSERT_NE(want, "");
  // The dbstat virtual table has one row per b-tree page, so the count is the index's size in
  // pages.
  auto pagesOf = [](std::string_view index) {
    return testing::CountRows(fmt::format("SELECT COUNT(*) FROM dbstat WHERE name = '{}'", index));
  };
  // Each index to repack is paired with its columns, so a copy built in one pass over the finished
  // rows gives the size to beat.
  const std::pair<const char*, const char*> kIndexes[] = {
      {"idx_links_target_type", "link_rows(target_id, link_type)"},
      {"sqlite_autoindex_urls_1", "urls(url)"},
  };
  std::vector<int64_t> fresh;
  for (const auto& [index, columns] : kIndexes) {
    testing::ExecSQL(fmt::format("CREATE INDEX fresh ON {}", columns));
    fresh.push_back(pagesOf("fresh"));
    testing::ExecSQL("DROP INDEX fresh");
    // A precondition: the index filled row by row must be larger than the fresh copy, or the test
    // could not tell whether repacking shrank it.
    ASSERT_GT(pagesOf(index), fresh.back()) << index;
  }
  ASSERT_TRUE(WithDB([](Database& db) -> Error {
                Result<Database::Lease> conn = db.Acquire();
                if (!conn.ok()) return conn.error();
                return RepackCrawlIndexes(**conn);
              }).ok());
  // Repacked, each index must be no larger than the fresh copy measured before.
  for (size_t i = 0; i < std::size(kIndexes); ++i) EXPECT_LE(pagesOf(kIndexes[i].first), fresh[i]) << kIndexes[i].first;
  EXPECT_EQ(inlinks(), want);
}

TEST(DatabaseTest, ResetAndClearNeverEmptiesASessionFileWhenTheSwitchFails) {
  TempDir dir;
  std::string session = (dir / "session.db").string();
  ASSERT_TRUE(SwitchDatabase(session).ok());
  fillAllTables();

  // The default database cannot be opened: a folder sits where its file goes.
  ASSERT_TRUE(platform::EnsureDir(platform::AppDataDir()).ok());
  // A folder at the default path makes opening the default file fail.
  std::filesystem::create_directory(DefaultDBPath());
  EXPECT_FALSE(ResetAndClearDefaultDatabase().ok());
  // The failed reset leaves the session file current and does not clear it.
  EXPECT_EQ(GetDBPath(), session);
  EXPECT_EQ(totalRows(), 9);

  // Once the folder is removed, the reset can create the default file.
  std::filesystem::remove(DefaultDBPath());
  ASSERT_TRUE(ResetAndClearDefaultDatabase().ok());
  EXPECT_EQ(GetDBPath(), DefaultDBPath());
  ASSERT_TRUE(SwitchDatabase(session).ok());
  // Resetting clears only the default file, never the file that was current before.
  EXPECT_EQ(totalRows(), 9) << "the session's own file keeps its rows";
}

TEST(DatabaseTest, PageCountSkipsBlockedAndFailedPages) {
  TempDir dir;
  ASSERT_TRUE(SwitchDatabase((dir / "n.db").string()).ok());
  for (int i = 0; i < 10; ++i)
    testing::ExecSQL("INSERT INTO pages (url, status_code) VALUES ('https://a.test/" + std::to_string(i) + "', 200)");
  // Three pages with status 0: two blocked by robots.txt and one failed with an empty description.
  // None of them counts, so the total stays 10.
  testing::ExecSQL("INSERT INTO pages (url, status_code, description) VALUES"
       " ('https://a.test/b1', 0, 'Disallowed by robots.txt'),"
       " ('https://a.test/b2', 0, 'Disallowed by robots.txt'), ('https://a.test/f', 0, '')");
  EXPECT_EQ(*GetTotalPagesCount(), 10);
}

TEST(DatabaseTest, HandlesSurviveSwitchesUnderConcurrentReaders) {
  TempDir dir;
  const std::string files[] = {(dir / "x.db").string(), (dir / "y.db").string()};
  // y gets one page and x stays empty, so a read from either file is valid, and the final check
  // can tell the two files apart.
  ASSERT_TRUE(SwitchDatabase(files[1]).ok());
  testing::ExecSQL("INSERT INTO pages (url, status_code) VALUES ('https://y.test/', 200)");
  ASSERT_TRUE(SwitchDatabase(files[0]).ok());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, closedErrors{0}, unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Even threads read through WithDB; odd threads keep a handle across a yield, so a switch may
    // close it in between.
    readers.emplace_back([&, t] {
      while (!done) {
        if (t % 2 == 0) {
          // Held shared for the whole callback: never sees a closing handle.
          Error err = WithDB([&](Database& db) { return db.QueryInt("SELECT COUNT(*) FROM pages").error(); });
          if (err) {
            ++unexpected;
            ADD_FAILURE() << err.message();
          }
          ++reads;
        } else {
          // A handle kept past a switch fails cleanly instead of crashing.
          Result<std::shared_ptr<Database>> db = GetDB();
          if (!db.ok()) continue;
          std::this_thread::yield();
          Result<int64_t> n = (*db)->QueryInt("SELECT COUNT(*) FROM pages");
          // A read on a handle that a switch has closed must fail with exactly "database is
          // closed"; any other error is counted as unexpected.
          if (n.ok()) {
            ++reads;
          } else if (n.error().message() == "database is closed") {
            ++closedErrors;
          } else {
            ++unexpected;
            ADD_FAILURE() << n.error().message();
          }
        }
      }
    });
  }
  int failedSwitches = 0;
  // Sixty switches alternate between y (even i) and x (odd i), ending on x.
  for (int i = 0; i < 60; ++i) failedSwitches += !SwitchDatabase(files[i % 2 == 0 ? 1 : 0]).ok();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failedSwitches, 0);
  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(reads, 0);

  // Switching away from this handle's file closes it; a write through it must then fail and leave
  // both files untouched.
  std::shared_ptr<Database> stale = *GetDB();
  ASSERT_TRUE(SwitchDatabase(stale->path() == files[0] ? files[1] : files[0]).ok());
  EXPECT_EQ(stale->Exec("DELETE FROM pages").message(), "database is closed");
  ASSERT_TRUE(SwitchDatabase(files[1]).ok());
  // y must still hold its one page, proving the stale DELETE reached neither file.
  EXPECT_EQ(*GetTotalPagesCount(), 1) << "a stale handle must never reach the new file";
}

TEST(DatabaseTest, DefensiveOpenRefusesSchemaTampering) {
  TempDir dir;
  std::string path = (dir / "foreign.db").string();
  // The file is opened with the defensive option, which must refuse direct edits of the schema
  // table.
  ASSERT_TRUE(SwitchDatabase(path, OpenOptions{.defensive = true}).ok());
  Error err = WithDB([](Database& db) { return db.Exec("PRAGMA writable_schema = ON; DELETE FROM sqlite_master"); });
  EXPECT_FALSE(err.ok());
  // Schema contents must not be trusted on a defensive connection.
  EXPECT_EQ(testing::CountRows("SELECT trusted_schema FROM pragma_trusted_schema"), 0);
}

TEST(DatabaseTest, PoolNeverOpensMoreThanFourConnections) {
  TempDir dir;
  Result<std::shared_ptr<Database>> db = Database::Open((dir / "p.db").string());
  ASSERT_TRUE(db.ok());
  std::vector<Database::Lease> leases;
  // Takes every connection the pool may open and keeps the leases.
  for (int i = 0; i < Database::kMaxOpen; ++i) leases.push_back(std::move(*(*db)->Acquire()));
  std::atomic<bool> got{false};
  // A further Acquire has to wait for a lease to come back.
  std::thread waiter([&] {
    Result<Database::Lease> fifth = (*db)->Acquire();
    got = fifth.ok();
  });
  // 50 ms is the window in which the waiter must not get a connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  // Returning one lease must wake the waiter, so join returns with got set.
  leases.pop_back();
  waiter.join();
  EXPECT_TRUE(got);
}

// A view's count is taken once per write generation: a commit through any
// connection of the pool makes the next call count again; a read-only pool
// always counts.
TEST(DatabaseTest, CountsAreRememberedUntilTheNextCommit) {
  TempDir dir;
  std::string path = (dir / "c.db").string();
  Result<std::shared_ptr<Database>> db = Database::Open(path);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)").ok());
  int counted = 0;
  // Every run of the callback adds to counted, so the tests can tell a fresh count from a
  // remembered one; a failed count returns -1.
  auto count = [&](Database& pool, const std::string& key) {
    Result<int64_t> n = pool.RememberedCount(key, [&]() -> Result<int64_t> {
      ++counted;
      return pool.QueryInt("SELECT COUNT(*) FROM t");
    });
    return n.ok() ? *n : -1;
  };
  // The second call with the same key reuses the first call's value: counted stays 1.
  EXPECT_EQ(count(**db, "all"), 1);
  EXPECT_EQ(count(**db, "all"), 1);
  EXPECT_EQ(counted, 1);
  {
    // A second connection of the pool writes while the first is leased.
    Result<Database::Lease> held = (*db)->Acquire();
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (2)").ok());
  }
  // After that commit, both keys count again: counted goes from 1 to 3, and each count sees the
  // second row.
  EXPECT_EQ(count(**db, "all"), 2);
  EXPECT_EQ(count(**db, "other"), 2);
  EXPECT_EQ(counted, 3);
  // A failed count is not remembered.
  EXPECT_FALSE((*db)->RememberedCount("bad", [] { return Result<int64_t>(Error("no")); }).ok());
  // "bad" counts afresh because its failure was not stored: counted reaches 4.
  EXPECT_EQ(count(**db, "bad"), 2);

  (*db)->Close();
  // Only the read-only reopen is checked here: each call counts again, so two calls leave counted
  // at 2.
  Result<std::shared_ptr<Database>> readOnly = Database::Open(path, OpenOptions{.readOnly = true});
  ASSERT_TRUE(readOnly.ok());
  counted = 0;
  EXPECT_EQ(count(**readOnly, "all"), 2);
  EXPECT_EQ(count(**readOnly, "all"), 2);
  EXPECT_EQ(counted, 2);
}

// Background work starts once the file has had no commit for a while, and
// stops (keepGoing turns false) for a commit, for a later task, or for Close.
// A task queued at a generation that a commit has left behind never runs.
TEST(DatabaseTest, BackgroundTasksRunOnAQuietFileAndYield) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  Result<std::shared_ptr<Database>> opened = Database::Open((dir / "b.db").string());
  ASSERT_TRUE(opened.ok());
  Database& db = **opened;
  ASSERT_TRUE(db.Exec("CREATE TABLE t (x INTEGER)").ok());
  // The time of the last commit, from which the quiet period is measured.
  const Clock::time_point committed = Clock::now();

  // Each task waits for its stop, five seconds at most; `ran` counts starts.
  struct Task {
    std::atomic<int> ran{0};
    std::atomic<bool> stopped{false};
    Clock::time_point started;
  };
  // Queues a task tagged with a write generation; when waits is false, it returns as soon as it
  // has recorded its start.
  auto queue = [&db](Task& task, uint64_t generation, bool waits = true) {
    db.InBackground(generation, [&task, waits](Connection& conn, const std::function<bool()>& keepGoing) {
      task.started = Clock::now();
      ++task.ran;
      EXPECT_TRUE(conn.QueryInt("SELECT COUNT(*) FROM t").ok());
      // At most 1000 sleeps of 5 ms each, ending sooner once keepGoing turns false.
      for (int i = 0; waits && i < 1000 && keepGoing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      task.stopped = !keepGoing();
    });
  };
  // Polls for up to five seconds until the task has started, then returns how many times it ran.
  auto startOf = [](Task& task) {
    for (int i = 0; i < 1000 && task.ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return task.ran.load();
  };

  Task written;
  const uint64_t before = db.WriteGeneration();
  queue(written, before);
  ASSERT_EQ(startOf(written), 1);
  // The first task starts only after the file has had no commit for at least about 900 ms.
  EXPECT_GE(written.started - committed, std::chrono::milliseconds(900));
  // A commit must stop the running task.
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)").ok());
  db.WaitForBackground();
  EXPECT_TRUE(written.stopped);

  Task stale, replaced, later;
  // Queued at the generation from before the insert, so it must never run.
  queue(stale, before);
  db.WaitForBackground();
  EXPECT_EQ(stale.ran, 0);
  queue(replaced, db.WriteGeneration());
  ASSERT_EQ(startOf(replaced), 1);
  // A later task must stop the one running, and then it runs itself.
  queue(later, db.WriteGeneration(), false);
  db.WaitForBackground();
  EXPECT_TRUE(replaced.stopped);
  EXPECT_EQ(later.ran, 1);

  Task closed, afterClose;
  queue(closed, db.WriteGeneration());
  ASSERT_EQ(startOf(closed), 1);
  // Close must stop the running task; tasks queued after it must never run.
  db.Close();
  EXPECT_TRUE(closed.stopped);
  queue(afterClose, db.WriteGeneration(), false);
  db.WaitForBackground();
  EXPECT_EQ(afterClose.ran, 0);
}

}  // namespace
}  // namespace brightwren::storage
