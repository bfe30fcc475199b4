/*
 * Checks the stored page sets against a results fixture: every page view and issue count must
 * answer the same from the sets as from the conditions they replace, writes to what the sets read
 * must mark them stale, files from earlier builds must gain or convert the table on a writable
 * open, and a write through WritePageKeepingSets must leave exactly the entries a fresh analysis
 * would write. Each test gets its own copy of the fixture file, and the helpers reach the open
 * database through WithDB. Expected answers are always taken first and compared after the sets
 * change, so the order of steps within each test matters.
 */
#include "backend/storage/page_sets.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/issues/definitions.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/paged_query.h"
#include "backend/storage/query_filter.h"
#include "tests/support/results_fixture.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

using brightwren::testing::TempDir;

// ASSERT_TRUE inside a void helper only returns from the helper, so a failed statement is reported
// with its SQL but the calling test goes on.
void exec(std::string_view sql) {
  Error err = WithDB([&](Database& db) { return db.Exec(sql); });
  ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
}

// As the post-crawl analysis writes them.
Error writeSets() {
  // The sets come first: WriteViewCounts needs them current, and its counts are stored beside the
  // issue totals.
  return WithDB([](Database& db) -> Error {
    if (Error err = WritePageSets(&db)) return err;
    return WriteViewCounts(&db);
  });
}

// A connection that cannot be leased is recorded as a test failure and reads as not current.
bool current() {
  bool out = false;
  Error err = WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    out = PageSetsCurrent(**conn);
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// Failures come back as "error: " text rather than stopping the test, so comparing two answers
// also compares their failures.
std::string rows(const QueryFilter& f) {
  std::string out;
  Error err = WithDB([&](Database& db) -> Error {
    Result<PageResultChunk> chunk = ExecutePagedQuery(&db, f);
    out = chunk.ok() ? Json(*chunk).dump() : "error: " + chunk.error().message();
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// The counts as the file holds them: from scratch, unless totals are kept.
std::string countsAsKept() {
  std::string out;
  Error err = WithDB([&](Database& db) -> Error {
    Result<IssueCounts> c = ExecuteIssueCounts(&db);
    out = c.ok() ? Json(*c).dump() : "error: " + c.error().message();
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// The counts from scratch (the stored totals dropped first).
std::string counts() {
  exec("DELETE FROM issue_totals");
  return countsAsKept();
}

// Every page view: each category with each sub-filter (aliases included),
// each issue, alone, searched and sorted, in two slices.
std::vector<QueryFilter> everyView() {
  // Each category with its sub-filters; the empty sub-filter is the whole category.
  const std::pair<const char*, std::vector<const char*>> kCategories[] = {
      {"internal", {"", "2xx", "3xx", "errors", "blocked"}},
      {"indexability", {"", "noindex", "indexable", "canonicalized"}},
      {"titles", {"", "duplicate", "missing"}},
      {"headings", {"", "duplicate", "h1_duplicate", "duplicate_hash"}},
      {"redirects", {"", "loops", "chains", "canonical_redirect"}},
      {"schema", {"", "valid", "no_schema", "invalid_json", "missing_type"}},
      {"hreflang", {"", "invalid_lang", "missing_self", "target_broken", "non_reciprocal"}},
  };
  std::vector<QueryFilter> base;
  for (const auto& [category, subs] : kCategories)
    for (const char* sub : subs) base.push_back({.Category = category, .SubFilter = sub});
  // Issues over other kinds of rows are left out, as these views list pages.
  for (const issues::Definition& d : issues::Definitions())
    if (d.Over == issues::Rows::kPages) base.push_back({.ActiveIssue = std::string(d.Key)});
  std::vector<QueryFilter> out;
  // Each base filter yields 12 views: 3 searches × 2 sorts × 2 slices. The first slice asks for up
  // to 1000 rows from the start, the second for 3 rows from offset 2.
  for (const QueryFilter& b : base)
    for (const char* search : {"", "dup", "canon"})
      for (const char* sort : {"", "title"})
        for (int64_t offset : {0, 2}) {
          QueryFilter f = b;
          f.Search = search;
          f.SortBy = sort;
          // A named sort is read descending and the default one ascending, so both directions are
          // exercised.
          f.SortDesc = *sort != '\0';
          f.Offset = offset;
          f.Limit = offset == 0 ? 1000 : 3;
          out.push_back(f);
        }
  return out;
}

std::string describe(const QueryFilter& f) {
  return fmt::format("{}/{} issue '{}' search '{}' sort '{}' offset {}", f.Category, f.SubFilter, f.ActiveIssue,
                     f.Search, f.SortBy, f.Offset);
}

class PageSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = testing::OpenResultsFixture(path_);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // dir_ is declared before path_, so it exists by the time path_ is built from it.
  TempDir dir_;
  std::string path_ = (dir_ / "crawl.db").string();
};

// Every view and count answers the same from the sets as from the
// conditions they stand for.
TEST_F(PageSetsTest, ViewsAndCountsAnswerTheSameFromTheSets) {
  // These answers are taken while no sets are stored, so they come from the conditions themselves.
  std::vector<std::string> want;
  for (const QueryFilter& f : everyView()) want.push_back(rows(f));
  const std::string wantCounts = counts();
  // The fixture starts without current sets; otherwise the expected answers above would already be
  // read from sets.
  ASSERT_FALSE(current());

  ASSERT_TRUE(writeSets().ok());
  ASSERT_TRUE(current());
  std::vector<QueryFilter> views = everyView();
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(describe(views[i]));
    EXPECT_EQ(rows(views[i]), want[i]);
  }
  EXPECT_EQ(counts(), wantCounts);

  // They are read: a row taken out of a set leaves its views and count.
  exec("DELETE FROM page_sets WHERE name = 'title_duplicate' AND page_id = (SELECT id FROM pages WHERE url = "
       "'https://s.test/dup-title-a1')");
  // Both the issue list and the category sub-filter drop the page, so both read the same stored
  // set rather than their conditions.
  for (QueryFilter f : {QueryFilter{.ActiveIssue = "title_duplicate"}, QueryFilter{.Category = "titles",
                                                                                    .SubFilter = "duplicate"}}) {
    f.Limit = 1000;
    EXPECT_EQ(rows(f).find("dup-title-a1"), std::string::npos) << describe(f);
  }
  // counts() drops the stored totals, so the title duplicate count is recomputed from the set and
  // comes out exactly one lower.
  EXPECT_EQ(Json::parse(counts())["titleDuplicate"], Json::parse(wantCounts)["titleDuplicate"].get<int>() - 1);
  // The other views' counts are read where the analysis stored them.
  ASSERT_TRUE(writeSets().ok());
  // These three views have no search and no set that holds them whole, so their totals are read
  // from the stored "#view" counts; 999 shows that they are.
  exec("UPDATE issue_totals SET value = 999 WHERE name LIKE '#view%'");
  for (QueryFilter f : {QueryFilter{.Category = "internal", .SubFilter = "2xx"}, QueryFilter{.Category = "snippets"},
                        QueryFilter{.ActiveIssue = "desc_missing"}})
    EXPECT_EQ(Json::parse(rows(f))["totalCount"], 999) << describe(f);
}

// A write to a table or column the sets read leaves them stale until the
// next analysis, and the views evaluate their conditions again; the graph
// metrics the analysis writes first do not.
TEST_F(PageSetsTest, WritesToWhatTheSetsReadMakeThemStale) {
  // Each write is paired with whether the sets stay current. Only the first two, which touch
  // columns no set reads, keep them current.
  const std::pair<const char*, bool> kWrites[] = {
      {"UPDATE pages SET inlinks = 7, unique_inlinks = 7, depth = 2, pagerank = 1.5", true},
      {"UPDATE pages SET word_count = word_count + 1", true},
      {"INSERT INTO pages (url, title, status_code, is_external) VALUES ('https://s.test/new', 'x', 200, 0)", false},
      {"UPDATE pages SET title = 'Duplicate A' WHERE url = 'https://s.test/ok'", false},
      {"UPDATE pages SET status_code = 404 WHERE url = 'https://s.test/ok'", false},
      {"UPDATE pages SET canonical = '' WHERE url = 'https://s.test/canon-loop-a'", false},
      {"DELETE FROM redirect_hops", false},
      {"UPDATE hreflang_tags SET is_reciprocal = 1", false},
      {"INSERT INTO structured_data (page_url, schema_type, is_valid, raw_json) VALUES ('https://s.test/ok', "
       "'Thing', 1, '{}')",
       false},
  };
  for (const auto& [sql, staysCurrent] : kWrites) {
    SCOPED_TRACE(sql);
    // The sets are rewritten before each write so that every case starts current.
    ASSERT_TRUE(writeSets().ok());
    exec(sql);
    EXPECT_EQ(current(), staysCurrent);
  }
  // Stale sets are not read: the retitled page is a duplicate at once.
  ASSERT_TRUE(writeSets().ok());
  // Gives the page the title of an existing duplicate page while the sets are stale.
  exec("UPDATE pages SET title = (SELECT title FROM pages WHERE url = 'https://s.test/dup-title-b1') WHERE url = "
       "'https://s.test/title-60'");
  QueryFilter f{.ActiveIssue = "title_duplicate", .Limit = 1000};
  // The closing quote makes the match exact, so a longer URL that merely starts with this one
  // cannot satisfy it.
  EXPECT_NE(rows(f).find("https://s.test/title-60\""), std::string::npos);
}

// A file from an earlier build gains the table and its triggers when it is
// opened, answers from its conditions until the analysis writes the sets,
// and the same rows after.
TEST_F(PageSetsTest, AFileFromAnEarlierBuildGainsTheSets) {
  std::vector<std::string> want;
  for (const QueryFilter& f : everyView()) want.push_back(rows(f));
  // Removes the table and all twelve possible trigger names, four tables × three events, to look
  // like a file from an earlier build.
  std::string drop = "DROP TABLE page_sets;";
  for (const char* table : {"pages", "redirect_hops", "hreflang_tags", "structured_data"})
    for (const char* event : {"insert", "update", "delete"})
      drop += fmt::format("DROP TRIGGER IF EXISTS page_sets_stale_{}_{};", table, event);
  exec(drop);
  ASSERT_EQ(testing::CountRows("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'page_sets%'"), 0);
  // Opening another file and then this one again reopens it, and that open adds the table and its
  // triggers.
  ASSERT_TRUE(SwitchDatabase((dir_ / "other.db").string()).ok());
  ASSERT_TRUE(SwitchDatabase(path_).ok());
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'page_sets'"), 1);
  // Twelve names were dropped and eleven triggers come back.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                               "'page_sets_stale_%'"),
            11);
  EXPECT_FALSE(current());
  std::vector<QueryFilter> views = everyView();
  // The same expected rows must come back twice: first from the conditions while the sets are
  // unwritten, then from the written sets.
  for (bool written : {false, true}) {
    if (written) {
      ASSERT_TRUE(writeSets().ok());
    }
    for (size_t i = 0; i < views.size(); ++i) {
      SCOPED_TRACE(describe(views[i]));
      EXPECT_EQ(rows(views[i]), want[i]);
    }
  }
}

// Earlier builds kept each entry's set by name. Such a file answers the same
// rows read-only (from the conditions) and, after its first writable open
// moves the entries to codes, from the sets, which stay current.
TEST_F(PageSetsTest, AFileWithSetsByNameAnswersTheSame) {
  // Sets are written first so that there are entries to turn into rows keyed by name.
  ASSERT_TRUE(writeSets().ok());
  const std::vector<QueryFilter> views = everyView();
  std::vector<std::string> want;
  for (const QueryFilter& f : views) want.push_back(rows(f));
  const std::string wantCounts = counts();
  // Rebuilds page_sets keyed by a text name, with the marker stored as the row named '#current'.
  // It also clears the stored totals, so the counts below cannot come from totals kept by the new
  // layout.
  std::string byName =
      "CREATE TEMP TABLE named AS SELECT name, page_id FROM page_sets;"
      "DROP TABLE page_sets;"
      "CREATE TABLE page_sets (name TEXT NOT NULL, page_id INTEGER NOT NULL, PRIMARY KEY (name, page_id)) "
      "WITHOUT ROWID;"
      "INSERT INTO page_sets SELECT name, page_id FROM temp.named;"
      "DROP TABLE temp.named;"
      "DELETE FROM issue_totals;";
  // Recreates the staleness triggers in the name form, all but the delete trigger on pages, which
  // gives the eleven counted later.
  for (const char* table : {"pages", "redirect_hops", "hreflang_tags", "structured_data"})
    for (const char* event : {"insert", "update", "delete"})
      if (std::string_view(table) != "pages" || std::string_view(event) != "delete")
        byName += fmt::format(
          "DROP TRIGGER IF EXISTS page_sets_stale_{0}_{1};"
          "CREATE TRIGGER page_sets_stale_{0}_{1} AFTER {1} ON {0} WHEN EXISTS (SELECT 1 FROM page_sets WHERE name = "
          "'#current') BEGIN DELETE FROM page_sets WHERE name = '#current'; END;",
          table, event);
  exec(byName);
  ASSERT_EQ(testing::CountRows("SELECT COUNT(*) FROM page_sets WHERE name = '#current'"), 1);

  ASSERT_TRUE(SwitchDatabase((dir_ / "other.db").string()).ok());
  // A read-only open cannot convert the entries, so the sets do not count as current and the views
  // fall back to their conditions.
  ASSERT_TRUE(SwitchDatabase(path_, OpenOptions{.readOnly = true}).ok());
  EXPECT_FALSE(current());
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE("read-only: " + describe(views[i]));
    EXPECT_EQ(rows(views[i]), want[i]);
  }
  // countsAsKept is used because counts() would delete from issue_totals, which a read-only file
  // refuses.
  EXPECT_EQ(countsAsKept(), wantCounts);

  ASSERT_TRUE(SwitchDatabase((dir_ / "other.db").string()).ok());
  // The first writable open moves the entries to codes and keeps the marker, so the sets stay
  // current.
  ASSERT_TRUE(SwitchDatabase(path_).ok());
  EXPECT_TRUE(current());
  // None of the eleven triggers still compares a name after the conversion.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'page_sets_stale_%' AND "
                               "sql NOT LIKE '%name =%'"),
            11);
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE("converted: " + describe(views[i]));
    EXPECT_EQ(rows(views[i]), want[i]);
  }
  EXPECT_EQ(counts(), wantCounts);
  // The converted triggers still mark the sets stale on a write to a page.
  exec("UPDATE pages SET title = 'Retitled' WHERE url = 'https://s.test/ok'");
  EXPECT_FALSE(current());
}

// Every stored entry, in order.
std::string entries() {
  std::string out;
  Error err = WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    // Ordering by code and page id makes two snapshots comparable as strings, whatever order the
    // rows were inserted in.
    Result<Statement> stmt = (*conn)->Prepare("SELECT code, page_id FROM page_sets ORDER BY code, page_id");
    if (!stmt.ok()) return stmt.error();
    for (Result<bool> row = stmt->Step(); row.ok() && *row; row = stmt->Step())
      out += fmt::format("{}:{} ", stmt->Int(0), stmt->Int(1));
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

Error writeKeepingSets(std::string_view url, const std::function<Error(Connection&)>& write) {
  return WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    return WritePageKeepingSets(**conn, url, write);
  });
}

// A write to one page keeps current sets current, with the same entries as
// the analysis would write: the page and every page whose set follows it
// (its duplicate groups before and after, the pages canonicalised to it and
// those annotating it as an hreflang target) move in or out.
TEST_F(PageSetsTest, AWriteToOnePageKeepsTheSetsAsTheAnalysisWouldWriteThem) {
  // Each write pairs a page path with its SQL. The full URL is bound to ?1, and "; " separates two
  // statements. The cases run in order against the same file, so each one starts from the entries
  // the previous one left.
  const std::pair<const char*, const char*> kWrites[] = {
      {"/title-60", "UPDATE pages SET title = 'Shared title A of the duplicates' WHERE url = ?1"},
      {"/dup-title-b1", "UPDATE pages SET title = 'Unique now' WHERE url = ?1"},
      {"/gone-404", "UPDATE pages SET status_code = 200 WHERE url = ?1"},
      {"/failed", "UPDATE pages SET status_code = 200, description = '' WHERE url = ?1"},
      {"/canon-loop-a", "UPDATE pages SET canonical = '' WHERE url = ?1"},
      {"/ok", "UPDATE pages SET canonical = 'https://s.test/canonicalized#top' WHERE url = ?1"},
      {"/schema-ok",
       "DELETE FROM structured_data WHERE page_url = ?1; INSERT INTO structured_data (page_url, schema_type, "
       "is_valid, error_msg, raw_json) VALUES (?1, 'Invalid JSON', 0, 'x', '{')"},
      {"/moved-301",
       "DELETE FROM redirect_hops WHERE initial_url = ?1; UPDATE pages SET status_code = 200 WHERE url = ?1"},
      {"/chain-start", "DELETE FROM redirect_hops WHERE initial_url = ?1"},
      {"/hl-de", "UPDATE pages SET status_code = 0, description = 'timeout' WHERE url = ?1"},
      {"/new",
       "INSERT INTO pages (url, title, h1, body_hash, status_code, is_external, canonical) VALUES (?1, "
       "'Shared title B of the duplicates', 'Shared heading', 'cafebabe', 200, 0, 'https://s.test/canon-loop-b')"},
  };
  ASSERT_TRUE(writeSets().ok());
  for (const auto& [path, sql] : kWrites) {
    const std::string url = "https://s.test" + std::string(path);
    SCOPED_TRACE(url);
    const std::string before = entries();
    Error err = writeKeepingSets(url, [&](Connection& conn) -> Error {
      std::string_view rest = sql;
      // Runs one statement per "; "-separated part. For "DELETE …; UPDATE …" the DELETE runs
      // first, then rest becomes the text after the two-character separator, and npos ends the
      // loop after the last part.
      while (!rest.empty()) {
        size_t end = rest.find("; ");
        Result<Statement> stmt = conn.Prepare(rest.substr(0, end));
        if (!stmt.ok()) return stmt.error();
        if (Error e = stmt->BindAll(url).Run()) return e;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      }
      return {};
    });
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(current());
    const std::string kept = entries();
    // Every case must move at least one entry, so an unchanged set would not pass unnoticed.
    EXPECT_NE(kept, before);
    // A full rewrite after the kept write must produce the very same entries.
    ASSERT_TRUE(writeSets().ok());
    EXPECT_EQ(kept, entries());
  }

  // A failed write changes nothing; stale sets stay stale.
  const std::string before = entries();
  // The UPDATE runs inside the transaction before the error is returned, so the rollback must undo
  // it. That is checked through the unchanged entries and the missing 'Gone' title.
  Error err = writeKeepingSets("https://s.test/ok", [](Connection& conn) -> Error {
    if (Error e = conn.Exec("UPDATE pages SET title = 'Gone' WHERE url = 'https://s.test/ok'")) return e;
    return Errorf("refused");
  });
  EXPECT_EQ(err.message(), "refused");
  EXPECT_TRUE(current());
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE title = 'Gone'"), 0);
  // A plain write outside WritePageKeepingSets leaves the sets stale through the triggers.
  exec("UPDATE pages SET title = 'Elsewhere' WHERE url = 'https://s.test/title-29'");
  // A keeping write succeeds on stale sets but does not make them current again, as it only keeps
  // sets that were current before it.
  ASSERT_TRUE(writeKeepingSets("https://s.test/ok", [](Connection& conn) {
                return conn.Exec("UPDATE pages SET title = 'Kept' WHERE url = 'https://s.test/ok'");
              }).ok());
  EXPECT_FALSE(current());
}

// With a null handle, WritePageSets reports success and does nothing.
TEST(PageSetsNoDatabaseTest, NoHandleWritesNothing) { EXPECT_TRUE(WritePageSets(nullptr).ok()); }

}  // namespace
}  // namespace brightwren::storage
