/*
 * Tests ExecutePagedQuery against a fixture crawl file that SetUp opens, mostly by rendering each
 * chunk as its total plus its rows' paths and comparing that with an expected list. Every query
 * goes through `run`, which takes the shared handle through WithDB, so a test sees every write
 * that an earlier `exec` in the same test left in the file. Cases cover category and sub-filter
 * lookup, active issues, search text, sort keys, paging, deep slices, the image and external views
 * before and after their background build, error messages, an upgraded old file and a missing
 * handle. TearDown waits for any background build, so a build that one test starts cannot run into
 * the next fixture.
 */
#include "backend/storage/paged_query.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "backend/storage/page_sets.h"
#include "backend/storage/schema.h"
#include "backend/storage/summaries.h"
#include "tests/support/sql.h"
#include "tests/support/results_fixture.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

using namespace std::chrono_literals;
using brightwren::testing::TempDir;
using testing::Internal2xxPaths;
using testing::InternalPaths;
using testing::Join;
using testing::Paths;
using testing::PathOf;
using testing::Without;

// Each query borrows the shared handle for the one call, as the header requires, and returns the
// query's own result. An error from WithDB itself takes the place of that result.
Result<PageResultChunk> run(const QueryFilter& f) {
  // Holds an empty chunk until the closure assigns the query's result.
  Result<PageResultChunk> out = PageResultChunk{};
  // The closure always returns no error, so a query failure stays inside `out` and only a failure
  // of WithDB reaches `err`.
  Error err = WithDB([&](Database& db) -> Error {
    out = ExecutePagedQuery(&db, f);
    return {};
  });
  if (err) return err;
  return out;
}

// The rows of a chunk as paths, with the total in front: "3: /a /b /c".
std::string render(const Result<PageResultChunk>& chunk) {
  // A failed result renders as "error: " plus its message, so the failure test compares through
  // this same helper.
  if (!chunk.ok()) return "error: " + chunk.error().message();
  Paths paths;
  // Rows are reduced by PathOf, the same form that the expected lists use.
  for (const PageRecord& p : chunk->Pages) paths.push_back(PathOf(p.URL));
  return std::to_string(chunk->TotalCount) + ": " + Join(paths);
}

// The expected total is the list's own length. That matches only while the whole view fits in one
// page, which the limit of 1000 set by `filter` gives. For example, {"/a", "/b"} becomes "2: "
// followed by the joined paths.
std::string want(const Paths& paths) { return std::to_string(paths.size()) + ": " + Join(paths); }

// Builds a filter from the four text keys. Sort, direction and offset stay at their defaults, so
// rows come in the query's default order.
QueryFilter filter(std::string category, std::string subFilter = "", std::string activeIssue = "",
                   std::string search = "") {
  QueryFilter f;
  f.Category = std::move(category);
  f.SubFilter = std::move(subFilter);
  f.ActiveIssue = std::move(activeIssue);
  f.Search = std::move(search);
  // Large enough that every fixture view returns whole, so the count and the row list describe the
  // same set.
  f.Limit = 1000;
  return f;
}

// A failed ASSERT here returns only from this helper, and the calling test goes on to its next
// step.
void exec(std::string_view sql) {
  Error err = WithDB([&](Database& db) { return db.Exec(sql); });
  ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
}

// Holds the write lock of the crawl file on a connection of its own, as a
// writing crawl would, so a background summary build cannot finish.
class WriteLockHolder {
 public:
  // Opens a connection of its own rather than leasing one from the pool, so the lock belongs to a
  // writer the query code does not know about.
  explicit WriteLockHolder(const std::string& path) {
    Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(path), {});
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    // If the open fails, the holder holds no lock and its destructor does nothing.
    if (!conn.ok()) return;
    conn_ = std::move(*conn);
    // IMMEDIATE takes the write lock at BEGIN rather than at the first write, so the lock is held
    // for the holder's whole scope.
    EXPECT_TRUE(conn_->Exec("BEGIN IMMEDIATE").ok());
  }
  ~WriteLockHolder() {
    // Rolling back ends the transaction and frees the lock for a waiting build. The outcome is
    // ignored because nothing was written.
    if (conn_) conn_->Exec("ROLLBACK").Ignore();
  }

 private:
  std::unique_ptr<Connection> conn_;
};

class PagedQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixture that fails to open stops the test before any query runs against it.
    Error err = testing::OpenResultsFixture(path_);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Expects any background build that the test started to end within 30 seconds, so that no build
  // outlives its fixture.
  void TearDown() override { EXPECT_TRUE(WaitForBackgroundRebuild(30s)); }

  TempDir dir_;
  // Declared after `dir_`, so the directory exists when this path is formed from it.
  std::string path_ = (dir_ / "crawl.db").string();
};

// The unfiltered view, in id order: every internal path, then the three external rows by full URL.
const Paths kAll = [] {
  Paths all = InternalPaths();
  for (const char* url : {"https://ext.test/ok", "https://ext.test/broken", "https://ext.test/down"})
    all.push_back(url);
  return all;
}();

TEST_F(PagedQueryTest, CategoriesAndSubFilters) {
  const Paths ok = Internal2xxPaths();
  const Paths nonIndexable2xx = {"/canonicalized", "/noindex",      "/noindex-null-canon", "/canon-loop-a",
                                 "/canon-loop-b",  "/canon-to-301", "/canon-to-404",       "/canon-to-failed"};
  const Paths canonicalized = {"/canonicalized", "/canon-loop-a", "/canon-loop-b",
                               "/canon-to-301",  "/canon-to-404", "/canon-to-failed"};
  const Paths redirects = {"/moved-301", "/moved-302", "/chain-start", "/loop-start"};
  const Paths schemaPages = {"/schema-ok", "/schema-bad-json", "/schema-no-type"};
  struct Case {
    std::string category, subFilter;
    Paths want;
  };
  // An unknown category falls back to every row, and an unknown or empty sub-filter within a known
  // category falls back to that category's "all". Pairs such as snippets and titles, content and
  // headings, or architecture and graph answer the same keys.
  const Case kCases[] = {
      {"", "", kAll},
      {"no_such_category", "2xx", kAll},
      {"internal", "all", InternalPaths()},
      {"internal", "", InternalPaths()},
      {"internal", "no_such_filter", InternalPaths()},
      {"internal", "2xx", ok},
      {"internal", "3xx", redirects},
      {"internal", "errors", {"/gone-404", "/error-500", "/failed"}},
      {"internal", "blocked", {"/blocked"}},
      {"indexability", "all", InternalPaths()},
      {"indexability", "blocked", {"/blocked"}},
      {"indexability", "noindex", {"/noindex", "/noindex-null-canon"}},
      {"indexability", "indexable", Without(ok, nonIndexable2xx)},
      {"indexability", "canonicalized", canonicalized},
      {"snippets", "all", ok},
      {"titles", "", ok},
      {"snippets", "over60", {"/title-61"}},
      {"titles", "missing", {"/title-empty", "/title-null"}},
      {"snippets", "under30", {"/title-29"}},
      {"snippets", "duplicate", {"/dup-title-a1", "/dup-title-a2", "/dup-title-a3", "/dup-title-b1", "/dup-title-b2"}},
      {"snippets", "desc_missing", {"/desc-empty", "/desc-null"}},
      {"snippets", "desc_over160", {"/desc-161"}},
      {"content", "all", ok},
      {"headings", "bogus", ok},
      {"content", "missing", {"/h1-empty", "/h1-null"}},
      {"content", "h1_missing", {"/h1-empty", "/h1-null"}},
      {"headings", "h2_missing", {"/h2-empty", "/h2-null"}},
      {"content", "multiple", {"/h1-two"}},
      {"content", "h1_multiple", {"/h1-two"}},
      {"content", "duplicate", {"/dup-h1-1", "/dup-h1-2"}},
      {"content", "h1_duplicate", {"/dup-h1-1", "/dup-h1-2"}},
      {"content", "duplicate_hash", {"/dup-body-1", "/dup-body-2"}},
      {"content", "low_word_count", {"/thin"}},
      {"redirects", "all", redirects},
      {"redirects", "301", {"/moved-301", "/chain-start", "/loop-start"}},
      {"redirects", "302", {"/moved-302"}},
      {"redirects", "loops", {"/loop-start"}},
      {"redirects", "chains", {"/chain-start"}},
      {"redirects", "canonical_redirect", {"/canon-to-301"}},
      {"architecture", "all", Without(InternalPaths(), {"/failed", "/blocked"})},
      {"graph", "deep", {"/deep"}},
      {"architecture", "orphans", {"/orphan"}},
      {"architecture", "no_outlinks", {"/no-outlinks"}},
      {"architecture", "top_pagerank", {"/", "/top-rank"}},
      {"sitemaps", "all", InternalPaths()},
      {"sitemaps", "in_sitemap", {"/", "/noindex", "/moved-301", "/blocked", "/orphan", "/in-sitemap"}},
      {"sitemaps", "not_in_sitemap", Without(ok, {"/", "/noindex", "/orphan", "/in-sitemap"})},
      {"sitemaps", "sitemap_orphans", {"/blocked", "/orphan"}},
      {"sitemaps", "sitemap_non_indexable", {"/noindex", "/moved-301", "/blocked"}},
      {"schema", "all", schemaPages},
      {"schema", "valid", {"/schema-ok", "/schema-no-type"}},
      {"schema", "no_schema", Without(ok, schemaPages)},
      {"schema", "invalid_json", {"/schema-bad-json"}},
      {"schema", "missing_type", {"/schema-no-type"}},
      {"hreflang", "all",
       {"/hl-en", "/hl-de", "/hl-no-self", "/hl-bad-lang", "/hl-broken", "/hl-dead-target", "/hl-blocked-target"}},
      {"hreflang", "invalid_lang", {"/hl-bad-lang"}},
      {"hreflang", "missing_self", {"/hl-no-self"}},
      {"hreflang", "target_broken", {"/hl-broken", "/hl-dead-target"}},
      {"hreflang", "non_reciprocal", {"/hl-no-self", "/hl-bad-lang"}},
      {"custom", "all", ok},
      {"custom", "empty", Without(ok, {"/extracted"})},
      {"custom", "extracted", {"/extracted"}},
  };
  // SCOPED_TRACE names the category and sub-filter in any failure message, since all cases share
  // one EXPECT line.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.category + " / " + c.subFilter);
    EXPECT_EQ(render(run(filter(c.category, c.subFilter))), want(c.want));
  }
}

TEST_F(PagedQueryTest, ActiveIssueReplacesCategoryAndSubFilter) {
  struct Case {
    const char* name;
    QueryFilter f;
    Paths want;
  };
  // An issue that is set but is no page issue still sets the category and sub-filter aside, so the
  // last two cases answer every row rather than internal 2xx.
  const Case kCases[] = {
      {"orphans ignores a sub-filter", filter("architecture", "deep", "orphans"), {"/orphan"}},
      {"issue over another category", filter("redirects", "301", "title_over60"), {"/title-61"}},
      {"image key outside the image view", filter("internal", "2xx", "image_broken"), kAll},
      {"unknown issue", filter("internal", "2xx", "no_such_issue"), kAll},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(run(c.f)), want(c.want));
  }
}

TEST_F(PagedQueryTest, SearchMatchesURLTitleAndHeadingsTrimmedAndCaseBlind) {
  struct Case {
    const char* name;
    QueryFilter f;
    Paths want;
  };
  // /moved-301 answers both the title and the heading search, so it carries that text in more than
  // one column. Searches match the URL, title and headings after trimming, and quotes or comment
  // marks are plain characters.
  const Case kCases[] = {
      {"title, trimmed, any case", filter("", "", "", "  SHARED title A  "),
       {"/dup-title-a1", "/dup-title-a2", "/dup-title-a3", "/moved-301"}},
      {"h1", filter("", "", "", "shared heading"), {"/dup-h1-1", "/dup-h1-2", "/moved-301"}},
      {"url, within a category", filter("snippets", "all", "", "dup-title-b"), {"/dup-title-b1", "/dup-title-b2"}},
      {"url, within an issue", filter("", "", "canonicalized", "canon-loop"), {"/canon-loop-a", "/canon-loop-b"}},
      {"only spaces match every row", filter("", "", "", "   "), kAll},
      {"nothing matches", filter("", "", "", "no page has this"), {}},
      {"quotes are plain text", filter("", "", "", "Bob's \"quoted\""), {"/quote"}},
      {"so are comment marks", filter("", "", "", "; -- not a"), {"/quote"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(run(c.f)), want(c.want));
  }
}

// Searches of every length find what a scan of the pages finds: while a crawl
// has dropped the search indexes, once they are built, and after later writes.
TEST_F(PagedQueryTest, SearchesOfEveryLengthFindWhatAScanFinds) {
  // Three rows whose titles differ only in the case of their non-ASCII letters. Some values end in
  // the searched text, and one h1 holds LIKE wildcard characters.
  exec("INSERT INTO pages (url, title, h1, h2, status_code, indexable) VALUES"
       " ('https://s.test/u1', 'Ünïcode Äpfel', 'ab', 'Z', 200, 1),"
       " ('https://s.test/u2', 'üNÏCODE äpfel', '50% off_now', NULL, 200, 1),"
       " ('https://s.test/u3', 'ends in xQ', '', 'q', 200, 1)");
  // Each search runs once with no indexes and once with them. The two result lists must agree, so
  // every search must mean the same under both paths.
  const std::string kSearches[] = {
      "q", "Q", "xq", "XQ", "z", "ab", "AB", "b",         // ASCII in any case, at the very end of a value
      "ü", "Ü", "äp", "ÄP", "nï", "NÏ", "Ï", "nïcode",    // non-ASCII, whose case LIKE keeps
      "%", "_", "0%", "f_", "%_", "_n", "e%l", "x_", "%%q",  // LIKE wildcards
      " ", "e", "s.", "pfel", "zz", "xyz",
  };
  // Sorting by title makes the row order independent of the plan that answered the search.
  auto results = [&] {
    std::vector<std::string> out;
    for (const std::string& search : kSearches) {
      QueryFilter f = filter("", "", "", search);
      f.SortBy = "title";
      out.push_back(search + " -> " + render(run(f)));
    }
    return out;
  };
  // Runs a step on a leased connection inside WithDB, so the index builders work on the same file
  // that `run` reads.
  auto onFile = [](auto step) {
    Error err = WithDB([&](Database& db) -> Error {
      Result<Database::Lease> conn = db.Acquire();
      if (!conn.ok()) return conn.error();
      return step(**conn);
    });
    ASSERT_TRUE(err.ok()) << err.message();
  };
  auto dropIndexes = [&] { onFile(DropDeferredIndexes); };
  auto buildIndexes = [&] {
    onFile(BuildDeferredIndexes);
    onFile(BuildDeferredPageIndexes);
  };

  // The first pass answers every search by scanning, and its output is the reference for the
  // indexed pass.
  dropIndexes();
  const std::vector<std::string> scanned = results();
  buildIndexes();
  EXPECT_EQ(results(), scanned);

  // Writes of the searched columns, by this program or by another one
  // without its tokenizer, leave the short index stale: searches skip it
  // until a rebuild. (This program's remembered counts last until its own
  // next commit, hence the last write.)
  exec("UPDATE pages SET title = 'q at the end: Q', h1 = NULL WHERE url = 'https://s.test/u1'");
  // A bare sqlite3 connection writes the file without any function or tokenizer that this program
  // registers.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other,
                         "INSERT INTO pages (url, title, status_code, indexable)"
                         " VALUES ('https://s.test/u4', 'Äpfel 0% xQ', 200, 1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  // A last write through this program, so its own commit follows the foreign insert.
  exec("UPDATE pages SET h2 = 'Q' WHERE url = 'https://s.test/u3'");
  // Once written, the results must stay the same through a rebuild and a drop of the indexes.
  const std::vector<std::string> written = results();
  buildIndexes();
  EXPECT_EQ(results(), written);
  dropIndexes();
  EXPECT_EQ(results(), written);
}

// A one-row slice of a sorted search that many pages answer (which may walk
// the sort key's index) is the row at its place in the whole sorted list, in
// either direction, whether the search is narrowed by the short index, the
// trigram index or not at all.
TEST_F(PagedQueryTest, SlicesOfASearchManyPagesAnswerMatchItsWholeList) {
  // Adds 100 rows. Each fifth row's title starts 'Qzx ', which gives 20 matches for "qzx", and
  // each other row's starts 'Item '. The number i*37 % 100 scatters the title order away from the
  // id and URL order: i = 1 gives 'Item 37' and i = 5 gives 'Qzx 85'.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
       " INSERT INTO pages (url, title, h1, status_code, indexable)"
       " SELECT 'https://s.test/item-' || i, CASE WHEN i % 5 = 0 THEN 'Qzx ' ELSE 'Item ' END || (i * 37 % 100),"
       " 'Head ' || (i % 7), 200, 1 FROM n");
  Error err = WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    // The short and trigram indexes must exist, or the "qz" and "qzx" searches would not be
    // narrowed by them.
    if (Error e = BuildDeferredIndexes(**conn)) return e;
    return BuildDeferredPageIndexes(**conn);
  });
  ASSERT_TRUE(err.ok()) << err.message();
  // "e" matches most rows, "qz" is short enough for the short index, and "qzx" is long enough for
  // the trigram index.
  for (const char* search : {"e", "qz", "qzx"}) {
    for (const char* key : {"title", "url"}) {
      for (bool desc : {false, true}) {
        SCOPED_TRACE(std::string(search) + " by " + key + (desc ? " desc" : " asc"));
        QueryFilter f = filter("", "", "", search);
        f.SortBy = key;
        f.SortDesc = desc;
        Result<PageResultChunk> whole = run(f);
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        const int64_t n = whole->TotalCount;
        // At least the 20 'Qzx' rows, so that offsets such as n - 8 stay within the list.
        ASSERT_GE(n, 20);
        f.Limit = 1;
        // Offsets at both ends, near them and in the middle; each one-row slice must equal the row
        // at that place in the whole list.
        for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{7}, n / 2, n - 8, n - 2, n - 1}) {
          f.Offset = offset;
          Result<PageResultChunk> one = run(f);
          ASSERT_TRUE(one.ok()) << one.error().message();
          EXPECT_EQ(one->TotalCount, n);
          ASSERT_EQ(one->Pages.size(), 1u) << offset;
          EXPECT_EQ(one->Pages[0].URL, whole->Pages[offset].URL) << offset;
        }
      }
    }
  }
}

// Only the search text reaches SQL, and only bound; every other key is looked
// up, so hostile text changes nothing but the match.
TEST_F(PagedQueryTest, HostileTextChangesNothingButTheMatch) {
  // Texts shaped like SQL that break out of quotes, unions, subqueries and extra ORDER BY terms.
  const std::string kHostile[] = {
      "'; DROP TABLE pages; --",
      "%' OR '1'='1",
      "\") OR 1=1 --",
      "x' UNION SELECT url FROM pages --",
      "(SELECT url FROM pages)",
      "id DESC; DELETE FROM pages",
      "title' --",
  };
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    // As search text, each string is only matched and finds no row.
    EXPECT_EQ(render(run(filter("", "", "", text))), "0: ");
    // As a category and sub-filter, the text is an unknown key and falls back to every row.
    EXPECT_EQ(render(run(filter(text, text))), want(kAll));
    EXPECT_EQ(render(run(filter("internal", text))), want(InternalPaths()));
    // As an active issue it is unknown, and a set issue discards the category, so every row comes
    // back.
    EXPECT_EQ(render(run(filter("internal", "2xx", text))), want(kAll));
    QueryFilter sorted = filter("internal");
    // An unknown sort key falls back to id order, and the descending case that follows reverses it
    // exactly.
    sorted.SortBy = text;
    EXPECT_EQ(render(run(sorted)), want(InternalPaths()));
    sorted.SortDesc = true;
    const Paths internal = InternalPaths();
    Paths reversed(internal.rbegin(), internal.rend());
    EXPECT_EQ(render(run(sorted)), want(reversed));
  }
  // After every hostile text, the table still answers every row.
  EXPECT_EQ(render(run(filter(""))), want(kAll));
}

TEST_F(PagedQueryTest, SortKeysAndDirections) {
  struct Case {
    const char* sortBy;
    bool desc;
    std::string search;
    Paths want;
  };
  // Each search is a path fragment, so each case covers a known small set and only the order is
  // tested.
  const Case kCases[] = {
      {"url", false, "/title-", {"/title-29", "/title-30", "/title-60", "/title-61", "/title-empty", "/title-null"}},
      {"url", true, "/title-", {"/title-null", "/title-empty", "/title-61", "/title-60", "/title-30", "/title-29"}},
      // NULL sorts before every length.
      {"titleLen", false, "/title-", {"/title-null", "/title-empty", "/title-29", "/title-30", "/title-60", "/title-61"}},
      {"responseTimeMs", true, "/slow-", {"/slow-1999", "/slow-1000", "/slow-500"}},
      {"description", true, "/slow-", {"/slow-1999", "/slow-1000", "/slow-500"}},  // not a sort key: id
      {"", false, "/slow-", {"/slow-500", "/slow-1000", "/slow-1999"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.sortBy) + (c.desc ? " desc" : " asc"));
    QueryFilter f = filter("internal", "", "", c.search);
    f.SortBy = c.sortBy;
    f.SortDesc = c.desc;
    EXPECT_EQ(render(run(f)), want(c.want));
  }
  QueryFilter top = filter("architecture", "top_pagerank");
  // Ascending by page rank puts /top-rank before /, which the unsorted id order puts first.
  top.SortBy = "pageRank";
  EXPECT_EQ(render(run(top)), want({"/top-rank", "/"}));
}

TEST_F(PagedQueryTest, PagingEdges) {
  // Thirty extra rows lift the total above 80, so the default limit shows as 80 rows rather than
  // as the whole view.
  exec(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
    INSERT INTO pages (url, status_code, indexable) SELECT 'https://s.test/extra-' || i, 200, 1 FROM n)sql");
  const int64_t total = static_cast<int64_t>(kAll.size()) + 30;
  struct Case {
    const char* name;
    int64_t offset, limit;
    size_t wantRows;
    size_t firstIndex;  // into the rows in id order
  };
  // The first index points into `every`, the whole view read in id order. The last case still
  // reports the total while returning no rows.
  const Case kCases[] = {
      {"limit 0 reads as 80", 0, 0, 80, 0},
      {"negative limit reads as 80", 0, -3, 80, 0},
      {"negative offset reads as 0", -5, 2, 2, 0},
      {"a middle page", 10, 5, 5, 10},
      {"the last, short page", total - 3, 10, 3, static_cast<size_t>(total - 3)},
      {"beyond the end", total + 5, 10, 0, 0},
  };
  QueryFilter all = filter("");
  Result<PageResultChunk> every = run(all);
  ASSERT_TRUE(every.ok());
  // `every` comes from `all`, whose limit is 1000, so it holds the whole view only while the total
  // stays within that limit.
  ASSERT_EQ(every->TotalCount, total);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueryFilter f = all;
    f.Offset = c.offset;
    f.Limit = c.limit;
    Result<PageResultChunk> chunk = run(f);
    ASSERT_TRUE(chunk.ok()) << chunk.error().message();
    EXPECT_EQ(chunk->TotalCount, total);
    ASSERT_EQ(chunk->Pages.size(), c.wantRows);
    for (size_t i = 0; i < c.wantRows; ++i) EXPECT_EQ(chunk->Pages[i].URL, every->Pages[c.firstIndex + i].URL);
  }
}

// Slices deep in a large view start at a remembered anchor; they must be the
// very rows a read of the whole view has there, across NULL and repeated
// keys, in both directions, and again after a write moves every row.
TEST_F(PagedQueryTest, DeepSlicesMatchAReadOfTheWholeView) {
  // 9000 rows with heavy ties: every third title is NULL, the rest repeat 'title 0' to 'title 49',
  // and the response times cycle 0 to 12. Deep slices must therefore cross NULL runs and long runs
  // of equal keys.
  exec(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000)
    INSERT INTO pages (url, title, status_code, response_time_ms, indexable)
      SELECT 'https://s.test/deep-' || i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'title ' || (i % 50) END,
             200, i % 13, 1 FROM n)sql");
  struct Case {
    const char* category;
    const char* subFilter;
    const char* sortBy;
    bool desc;
  };
  // The empty sort key reads the sub-filter view in id order, and the other cases sort by URL,
  // title, title length or response time.
  const Case kCases[] = {
      {"", "", "url", false},
      {"", "", "url", true},
      {"internal", "", "title", false},
      {"internal", "", "title", true},
      {"", "", "titleLen", true},
      {"internal", "", "responseTimeMs", false},
      {"internal", "", "responseTimeMs", true},
      {"snippets", "desc_missing", "", false},  // conditions beyond the status, in id order
      {"snippets", "desc_missing", "", true},
  };
  // With `laidFirst`, the slices begin once the walk that the whole read
  // queued has laid its anchors along the view; `between` runs after the
  // whole read.
  auto checkSlices = [](const QueryFilter& view, bool laidFirst = false, const std::function<void()>& between = {}) {
    // A limit far beyond the row count reads the whole view in one page as the reference.
    QueryFilter whole = view;
    whole.Limit = 100000;
    Result<PageResultChunk> every = run(whole);
    ASSERT_TRUE(every.ok()) << every.error().message();
    // Runs after the reference read, so the slices that follow must still match rows read before
    // it.
    if (between) between();
    if (laidFirst) {
      // Waits for the walk that the whole read queued. The comma hands back an empty Error so that
      // WithDB sees success.
      ASSERT_TRUE(WithDB([](Database& db) { return db.WaitForBackground(), Error(); }).ok());
    }
    const int64_t total = every->TotalCount;
    // The 9000 added rows plus the fixture rows.
    ASSERT_GT(total, 9000);
    // Out of order, so that walks start at either end and at anchors below
    // and above the slice, and one walk down meets NULL keys.
    for (int64_t offset : {int64_t{0}, int64_t{1200}, int64_t{6001}, int64_t{2047}, int64_t{4095}, int64_t{2048},
                           total - 100, total - 2049, total - 4096}) {
      SCOPED_TRACE("offset " + std::to_string(offset));
      QueryFilter f = view;
      f.Offset = offset;
      // With 250 rows, a slice at total - 100 holds 100 rows, and min() below expects exactly
      // that.
      f.Limit = 250;
      Result<PageResultChunk> chunk = run(f);
      ASSERT_TRUE(chunk.ok()) << chunk.error().message();
      EXPECT_EQ(chunk->TotalCount, total);
      ASSERT_EQ(static_cast<int64_t>(chunk->Pages.size()), std::min<int64_t>(250, total - offset));
      for (size_t i = 0; i < chunk->Pages.size(); ++i)
        ASSERT_EQ(chunk->Pages[i].URL, every->Pages[static_cast<size_t>(offset) + i].URL) << "row " << i;
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.category) + "/" + c.subFilter + " by " + c.sortBy + (c.desc ? " desc" : " asc"));
    QueryFilter f = filter(c.category, c.subFilter);
    f.SortBy = c.sortBy;
    f.SortDesc = c.desc;
    checkSlices(f);
  }
  // A view that a stored set holds whole walks the set: its slices are the
  // rows the view's own conditions gave before the sets were written.
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "from the set, desc" : "from the set, asc");
    QueryFilter f = filter("schema", "no_schema");
    f.SortDesc = desc;
    // The sets are written between the reference read and the slices, so slices read from a set
    // must equal what the view's own conditions gave.
    checkSlices(f, false, [] { ASSERT_TRUE(WithDB([](Database& db) { return WritePageSets(&db); }).ok()); });
  }
  QueryFilter byURL = filter("");
  byURL.SortBy = "url";
  checkSlices(byURL);
  // This URL sorts before every s.test row, so each later row moves down one place and anchors
  // laid before the insert no longer fit.
  exec("INSERT INTO pages (url, status_code, indexable) VALUES ('https://a.test/first', 200, 1)");
  checkSlices(byURL);
  // Slices that start from the anchors of background walks alone: a write
  // dropped every anchor laid so far.
  exec("INSERT INTO pages (url, status_code, indexable) VALUES ('https://a.test/second', 200, 1)");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("laid first: ") + c.category + "/" + c.subFilter + " by " + c.sortBy);
    QueryFilter f = filter(c.category, c.subFilter);
    f.SortBy = c.sortBy;
    f.SortDesc = c.desc;
    checkSlices(f, true);
  }
}

TEST_F(PagedQueryTest, PageRowsReadEveryColumn) {
  // Unparseable JSON in the extractions column must read as an empty map rather than as a failure,
  // which the check on /title-61 below confirms.
  exec("UPDATE pages SET custom_extractions = '{not json' WHERE url = 'https://s.test/title-61'");
  // A search by path can match longer paths too, so the exact row is picked out of the chunk.
  auto one = [](const std::string& path) {
    Result<PageResultChunk> chunk = run(filter("", "", "", path));
    EXPECT_TRUE(chunk.ok());
    for (const PageRecord& p : chunk->Pages)
      if (PathOf(p.URL) == path) return p;
    ADD_FAILURE() << "no row " << path;
    return PageRecord{};
  };
  PageRecord extracted = one("/extracted");
  PageRecord want;
  want.URL = "https://s.test/extracted";
  want.Title = "Fixture page with a fine title: /extracted";
  want.StatusCode = 200;
  want.ResponseTimeMs = 200;
  want.TTFBMs = 50;
  want.Outlinks = 3;
  want.H1 = "Heading of /extracted";
  want.H1Count = 1;
  want.H2 = "Details";
  want.H2Count = 1;
  want.WordCount = 500;
  want.TextRatio = 0.25;
  want.BodyHash = "hash/extracted";
  want.Description = "Description of /extracted that is long enough to be fine.";
  want.Canonical = want.URL;
  want.Indexable = true;
  want.Charset = "utf-8";
  want.Depth = 1;
  want.Inlinks = 2;
  want.UniqueInlinks = 2;
  want.PageRank = 10;
  want.CustomExtractions = {{"price", "10"}};
  EXPECT_EQ(extracted, want);

  // NULL text columns read as empty strings.
  EXPECT_EQ(one("/title-null").Title, "");
  EXPECT_EQ(one("/noindex-null-canon").Canonical, "");
  EXPECT_TRUE(one("/extract-null").CustomExtractions.empty());
  EXPECT_TRUE(one("/title-61").CustomExtractions.empty());
  // An empty extractions value serializes as an empty object, not as null.
  EXPECT_EQ(Json(one("/extract-empty"))["customExtractions"].dump(), "{}");
}

TEST_F(PagedQueryTest, ImageViewUsesTheSummaryOnceBuilt) {
  auto urls = [](const Result<PageResultChunk>& chunk) {
    if (!chunk.ok()) return "error: " + chunk.error().message();
    std::string out = std::to_string(chunk->TotalCount) + ":";
    for (const PageRecord& p : chunk->Pages)
      out += " " + p.URL + "(" + std::to_string(p.Inlinks) + "/" + std::to_string(p.UniqueInlinks) + ")";
    return out;
  };
  // Counts are compared against this baseline, so builds from earlier tests do not count.
  const int64_t startedBefore = BackgroundRebuildsStarted();
  {
    // While this writer holds the file, the background build cannot finish, and every image query
    // in this scope reads the raw table.
    WriteLockHolder crawlWriting(path_);
    // Raw references, newest first, one inlink each; the first view starts
    // the one background build, which waits for the writer.
    EXPECT_EQ(urls(run(filter("images"))),
              "8: https://cdn.test/photo.jpg(1/1) https://s.test/long-alt.png(1/1) https://s.test/broken.png(1/1) "
              "https://s.test/hero.jpg(1/1) https://s.test/logo.png(1/1) https://s.test/logo.png(1/1) "
              "https://s.test/logo.png(1/1) https://s.test/logo.png(1/1)");
    struct Case {
      const char* name;
      QueryFilter f;
      const char* want;
    };
    // Raw rows: two references lack alt text, the alt search is trimmed and case-blind, and a set
    // active issue takes precedence over the sub-filter.
    const Case kRaw[] = {
        {"missing alt", filter("images", "missing_alt"), "2: https://s.test/broken.png(1/1) https://s.test/hero.jpg(1/1)"},
        {"search alt text", filter("images", "", "", " company "), "1: https://s.test/logo.png(1/1)"},
        {"active issue first", filter("images", "missing_alt", "image_over100kb"), "1: https://s.test/hero.jpg(1/1)"},
    };
    for (const Case& c : kRaw) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(urls(run(c.f)), c.want);
    }
    // Four image views started exactly one build, because each later view does not start another.
    EXPECT_EQ(BackgroundRebuildsStarted() - startedBefore, 1);
  }
  // The writer is gone, so the build can finish. Every query after this point reads the summary,
  // with one row for each image.
  ASSERT_TRUE(WaitForBackgroundRebuild(30s));

  struct Case {
    const char* name;
    QueryFilter f;
    const char* sortBy;
    bool desc;
    const char* want;
  };
  // logo.png folds its four references from three pages into 4/3. The rows tied at 1/1 fall back
  // to URL order.
  const char* kAllByUnique =
      "5: https://s.test/logo.png(4/3) https://cdn.test/photo.jpg(1/1) https://s.test/broken.png(1/1) "
      "https://s.test/hero.jpg(1/1) https://s.test/long-alt.png(1/1)";
  const Case kSummary[] = {
      // No sort key means descending whatever the flag says.
      {"default order: unique inlinks, then URL", filter("images"), "", false, kAllByUnique},
      {"unknown key: unique inlinks, ascending as asked", filter("images"), "wordCount", false,
       "5: https://cdn.test/photo.jpg(1/1) https://s.test/broken.png(1/1) https://s.test/hero.jpg(1/1) "
       "https://s.test/long-alt.png(1/1) https://s.test/logo.png(4/3)"},
      {"broken", filter("images", "broken"), "", false, "1: https://s.test/broken.png(1/1)"},
      {"image_broken", filter("images", "image_broken"), "", false, "1: https://s.test/broken.png(1/1)"},
      {"over100kb, not at exactly 102400", filter("images", "over100kb"), "", false, "1: https://s.test/hero.jpg(1/1)"},
      {"alt_over100", filter("images", "image_alt_over100"), "", false, "1: https://s.test/long-alt.png(1/1)"},
      {"missing_alt: NULL or blank", filter("images", "image_missing_alt"), "", false,
       "2: https://s.test/broken.png(1/1) https://s.test/hero.jpg(1/1)"},
      {"no_images is no image key", filter("images", "no_images"), "", false, kAllByUnique},
      {"h1_missing is no image key", filter("images", "", "h1_missing"), "", false, kAllByUnique},
      {"size ascending", filter("images"), "sizeBytes", false,
       "5: https://s.test/broken.png(1/1) https://s.test/long-alt.png(1/1) https://s.test/logo.png(4/3) "
       "https://cdn.test/photo.jpg(1/1) https://s.test/hero.jpg(1/1)"},
      {"url descending", filter("images"), "url", true,
       "5: https://s.test/long-alt.png(1/1) https://s.test/logo.png(4/3) https://s.test/hero.jpg(1/1) "
       "https://s.test/broken.png(1/1) https://cdn.test/photo.jpg(1/1)"},
      {"search", filter("images", "", "", "LOGO"), "", false, "1: https://s.test/logo.png(4/3)"},
      {"paging", [] { QueryFilter f = filter("images"); f.Offset = 1; f.Limit = 2; return f; }(), "", false,
       "5: https://cdn.test/photo.jpg(1/1) https://s.test/broken.png(1/1)"},
  };
  for (const Case& c : kSummary) {
    SCOPED_TRACE(c.name);
    QueryFilter f = c.f;
    f.SortBy = c.sortBy;
    f.SortDesc = c.desc;
    EXPECT_EQ(urls(run(f)), c.want);
  }
  // Still one build, because a filled summary does not start another.
  EXPECT_EQ(BackgroundRebuildsStarted() - startedBefore, 1);

  Result<PageResultChunk> logo = run(filter("images", "", "", "logo.png"));
  ASSERT_TRUE(logo.ok());
  ASSERT_EQ(logo->Pages.size(), 1u);
  // As this record expects, a summary row fills both AltText and Description with the alt text and
  // both ContentType and Charset with the content type.
  PageRecord want;
  want.URL = "https://s.test/logo.png";
  want.AltText = want.Description = "Logo";
  want.StatusCode = 200;
  want.ContentType = want.Charset = "image/png";
  want.SizeBytes = 5000;
  want.Inlinks = 4;
  want.UniqueInlinks = 3;
  EXPECT_EQ(logo->Pages[0], want);
}

TEST_F(PagedQueryTest, ExternalViewUsesTheSummaryOnceBuilt) {
  auto rows = [](const Result<PageResultChunk>& chunk) {
    if (!chunk.ok()) return "error: " + chunk.error().message();
    std::string out = std::to_string(chunk->TotalCount) + ":";
    for (const PageRecord& p : chunk->Pages)
      out += " " + p.URL + "[" + p.Title + "," + p.RedirectURL + "," + std::to_string(p.StatusCode) + "," +
             std::to_string(p.Inlinks) + "/" + std::to_string(p.UniqueInlinks) + "]";
    return out;
  };
  struct Case {
    const char* name;
    QueryFilter f;
    const char* want;
  };
  {
    WriteLockHolder crawlWriting(path_);
    // Raw link rows come newest first with status 0 and one inlink each. Iframe links are left
    // out, and "broken" counts every raw row, as the total of 5 under a limit of 1 shows.
    const Case kRaw[] = {
        {"newest first, iframes left out", filter("external"),
         "5: https://ext.test/broken[Broken partner,external,0,1/1] http://plain.test/[Plain http,external,0,1/1] "
         "https://ext.test/ok[Sponsored,nofollow,0,1/1] https://ext.test/ok[Partner site,external,0,1/1] "
         "https://ext.test/ok[Partner,external,0,1/1]"},
        {"search applies to rows and count", filter("external", "", "", " PARTNER "),
         "3: https://ext.test/broken[Broken partner,external,0,1/1] https://ext.test/ok[Partner "
         "site,external,0,1/1] https://ext.test/ok[Partner,external,0,1/1]"},
        {"nofollow", filter("external", "nofollow"), "1: https://ext.test/ok[Sponsored,nofollow,0,1/1]"},
        {"http", filter("external", "http"), "1: http://plain.test/[Plain http,external,0,1/1]"},
        {"2xx: raw rows have status 0", filter("external", "2xx"), "0:"},
        {"broken: every raw row", [] { QueryFilter f = filter("external", "broken"); f.Limit = 1; return f; }(),
         "5: https://ext.test/broken[Broken partner,external,0,1/1]"},
    };
    for (const Case& c : kRaw) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(rows(run(c.f)), c.want);
    }
  }
  ASSERT_TRUE(WaitForBackgroundRebuild(30s));
  // After the build, the two ext.test/ok links fold into one row with 3 inlinks from 2 pages. The
  // row shows the Sponsored anchor and nofollow, and the rows are ordered by unique inlinks and
  // then URL.
  const char* kAllByUnique =
      "3: https://ext.test/ok[Sponsored,nofollow,0,3/2] http://plain.test/[Plain http,external,0,1/1] "
      "https://ext.test/broken[Broken partner,external,0,1/1]";
  // In the summary, the active issue is ignored. The status filters read status 0 as matching
  // neither 2xx nor 3xx, while broken and errors match every row.
  const Case kSummary[] = {
      {"default order", filter("external"), kAllByUnique},
      {"the active issue plays no part", filter("external", "", "title_missing"), kAllByUnique},
      {"2xx matches no summary row", filter("external", "2xx"), "0:"},
      {"3xx matches no summary row", filter("external", "3xx"), "0:"},
      {"broken matches every summary row", filter("external", "broken"), kAllByUnique},
      {"errors likewise", filter("external", "errors"), kAllByUnique},
      {"nofollow", filter("external", "nofollow"), "1: https://ext.test/ok[Sponsored,nofollow,0,3/2]"},
      {"http", filter("external", "http"), "1: http://plain.test/[Plain http,external,0,1/1]"},
      {"search", filter("external", "", "", "broken"), "1: https://ext.test/broken[Broken partner,external,0,1/1]"},
      {"inlinks ascending, then URL", [] { QueryFilter f = filter("external"); f.SortBy = "inlinks"; return f; }(),
       "3: http://plain.test/[Plain http,external,0,1/1] https://ext.test/broken[Broken partner,external,0,1/1] "
       "https://ext.test/ok[Sponsored,nofollow,0,3/2]"},
      {"title is the anchor", [] { QueryFilter f = filter("external"); f.SortBy = "title"; return f; }(),
       "3: https://ext.test/broken[Broken partner,external,0,1/1] http://plain.test/[Plain http,external,0,1/1] "
       "https://ext.test/ok[Sponsored,nofollow,0,3/2]"},
  };
  for (const Case& c : kSummary) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(run(c.f)), c.want);
  }
  Result<PageResultChunk> chunk = run(filter("external", "nofollow"));
  ASSERT_TRUE(chunk.ok());
  ASSERT_EQ(chunk->Pages.size(), 1u);
  // Rows from the external view are flagged external and not indexable.
  EXPECT_TRUE(chunk->Pages[0].IsExternal);
  EXPECT_FALSE(chunk->Pages[0].Indexable);
}

TEST_F(PagedQueryTest, FailuresNameTheStepAndWrapTheCause) {
  struct Case {
    const char* name;
    const char* breakIt;
    QueryFilter f;
    const char* want;
  };
  // The cases run in order on one fixture, so each break stays in place for later cases. Each
  // break touches a table that only its own case reads. Every message names the failing step, then
  // gives the cause.
  const Case kCases[] = {
      {"unreadable page row", "UPDATE pages SET status_code = NULL WHERE url = 'https://s.test/ok'", filter(""),
       "error: failed scanning page row: column status_code is NULL"},
      {"page count", "DROP TABLE redirect_hops", filter("redirects", "loops"),
       "error: failed to execute count query: no such table: redirect_hops"},
      {"image count", "DROP TABLE image_summary", filter("images"),
       "error: failed to count images: no such table: image_summary"},
      {"external count", "DROP TABLE external_summary", filter("external"),
       "error: failed to count external links: no such table: external_summary"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    exec(c.breakIt);
    EXPECT_EQ(render(run(c.f)), c.want);
  }
}

// A file written by the schema of earlier builds: today's tables, the
// script's indexes plus the two later retired, no sort or search index.
void writeOldFile(const std::string& path) {
  Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(path), {});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::string script = std::string(kTableScript) + std::string(kIndexScript) +
                       "CREATE INDEX idx_links_target ON links(target_url);"
                       "CREATE INDEX idx_overflow_host ON queue_overflow(host);";
  // Ties, NULLs, statuses of every kind, external rows and text that LIKE
  // and a folded full-text index could read differently.
  const char* titles[] = {"Shoe sale", "shoe SALE", nullptr, "", "50% off_now", "Ünïcode Äpfel", "üNÏCODE äpfel",
                          "Boots", "Shoe sale, and a title long enough to pass sixty characters"};
  const int statuses[] = {200, 200, 301, 404, 0, 200, 302, 200, 500, 200, 200};
  std::string rows;
  // Row i = 5, for example, gets title 'Ünïcode Äpfel', status 200, is_external 1 (since 5 % 13 ==
  // 5), inlinks 1, h1 'H1 2', h2 'h2 text 0', word_count 80, pagerank 5.0 and depth 5. The row for
  // i == 36 ends the statement.
  for (int i = 0; i < 37; ++i) {
    const char* title = titles[i % 9];
    rows += fmt::format(
        "{}('https://old.test/p{}', {}, {}, {}, {}, 'H1 {}', 'h2 text {}', {}, 'x', {}.0, {}, 1){}", i ? "," : "", i,
        title ? "'" + std::string(title) + "'" : "NULL", statuses[i % 11], i % 13 == 5 ? 1 : 0, i % 4, i % 3,
        i % 5, (i * 7) % 11 * 40, i % 6, i % 7, i == 36 ? ";" : "");
  }
  script += "INSERT INTO pages (url, title, status_code, is_external, inlinks, h1, h2, word_count, description,"
            " pagerank, depth, indexable) VALUES " + rows;
  ASSERT_TRUE((*conn)->Exec(script).ok());
}

TEST(PagedQueryUpgradeTest, AnOldFileGainsItsIndexesAndAnswersTheSameRows) {
  TempDir dir;
  std::string path = (dir / "old.db").string(), untouched = (dir / "untouched.db").string();
  writeOldFile(path);
  // The copy is taken before any upgrade, so it keeps the old schema.
  std::filesystem::copy_file(path, untouched);
  // The untouched copy answers through a pool that never runs the upgrade.
  Result<std::shared_ptr<Database>> plain = Database::Open(untouched, {});
  ASSERT_TRUE(plain.ok());
  // From here on, `run`, `exec` and CountRows all work on the upgraded file.
  ASSERT_TRUE(SwitchDatabase(path).ok());

  auto has = [](const char* type, const char* name) {
    return testing::CountRows(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = '{}' AND name = '{}'",
                                          type, name));
  };
  // The two retired indexes are dropped, and the sort index, the link-type index and the search
  // table are added.
  EXPECT_EQ(has("index", "idx_links_target"), 0);
  EXPECT_EQ(has("index", "idx_overflow_host"), 0);
  EXPECT_EQ(has("index", "idx_links_target_type"), 1);
  EXPECT_EQ(has("index", "idx_pages_sort_title_len"), 1);
  EXPECT_EQ(has("table", "pages_search"), 1);

  const std::pair<const char*, const char*> kViews[] = {
      {"", ""}, {"internal", "all"}, {"snippets", "all"}, {"architecture", ""}, {"redirects", "301"},
      {"internal", "errors"}, {"content", "low_word_count"}, {"snippets", "over60"}, {"snippets", "under30"},
      {"architecture", "deep"}, {"architecture", "orphans"},
  };
  const char* kSearches[] = {"shoe sale", "SHOE", "0% o", "f_n", "ÜNÏCODE", "code äp", "p1", "xyz",
                             "Ä",         "äp",   "E",    "1",   "%",       "f_",      "le"};
  const char* kSorts[] = {"", "title", "titleLen", "inlinks"};
  auto dump = [](const Result<PageResultChunk>& c) {
    return c.ok() ? Json(*c).dump() : "error: " + c.error().message();
  };
  std::vector<QueryFilter> filters;
  for (const auto& [category, sub] : kViews) filters.push_back(filter(category, sub));
  for (const char* search : kSearches) filters.push_back(filter("internal", "", "", search));
  int compared = 0;
  for (const QueryFilter& view : filters) {
    for (const char* sort : kSorts) {
      for (bool desc : {false, true}) {
        QueryFilter f = view;
        f.SortBy = sort;
        f.SortDesc = desc;
        SCOPED_TRACE(fmt::format("{}/{} search '{}' by '{}'{}", f.Category, f.SubFilter, f.Search, sort,
                                 desc ? " desc" : ""));
        Result<PageResultChunk> whole = run(f);
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        // Each whole answer must match the old file's answer as JSON: same total, same rows, same
        // order.
        EXPECT_EQ(dump(whole), dump(ExecutePagedQuery(plain->get(), f)));
        // Every slice, from either end, is the same part of the whole.
        for (int64_t offset = 0; offset < whole->TotalCount; offset += 4) {
          f.Offset = offset;
          f.Limit = 5;
          Result<PageResultChunk> part = run(f);
          ASSERT_TRUE(part.ok()) << part.error().message();
          // The expected slice keeps the whole view's total and copies the rows at the slice's
          // places.
          PageResultChunk want{whole->TotalCount, {}};
          for (int64_t i = offset; i < std::min(offset + 5, whole->TotalCount); ++i)
            want.Pages.push_back(whole->Pages[static_cast<size_t>(i)]);
          EXPECT_EQ(dump(part), dump(want)) << "offset " << offset;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 300);  // the fixture has rows enough for many slices

  // The full-text table matches the same rows as a LIKE scan, both for a longer phrase and,
  // through the short table, for two characters.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages_search WHERE pages_search MATCH '\"t 1\"'"),
            testing::CountRows("SELECT COUNT(*) FROM pages WHERE h2 LIKE '%t 1%'"));
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages_search_short WHERE pages_search_short MATCH '\"t \"'"),
            testing::CountRows("SELECT COUNT(*) FROM pages WHERE h2 LIKE '%t %'"));

  // The search index follows every write of the pages.
  exec("UPDATE pages SET title = 'Zebra crossing' WHERE url = 'https://old.test/p7';"
       "DELETE FROM pages WHERE url = 'https://old.test/p16';"
       "INSERT INTO pages (url, title, status_code, indexable) VALUES ('https://old.test/new', 'zebra too', 200, 1)"
       " ON CONFLICT(url) DO UPDATE SET title = excluded.title;"
       "INSERT INTO pages (url, title, status_code) VALUES ('https://old.test/p25', 'boots', 200)"
       " ON CONFLICT(url) DO UPDATE SET title = 'Zebra boots'");
  auto urls = [](const Result<PageResultChunk>& c) {
    std::string out;
    for (const PageRecord& p : c->Pages) out += p.URL + " ";
    return out;
  };
  // p7 and p25 were renamed, /new was added, and p16 is gone.
  EXPECT_EQ(urls(run(filter("", "", "", "zebra"))), "https://old.test/p7 https://old.test/p25 https://old.test/new ");
  // 'Boots' is title 7 of the nine, given to p7, p16, p25 and p34. p7 was renamed and p16 deleted,
  // p25 is now 'Zebra boots', and p34 keeps its title.
  EXPECT_EQ(urls(run(filter("", "", "", "boots"))), "https://old.test/p25 https://old.test/p34 ");
  // A mixed-case fragment inside 'Zebra' finds the same three rows, so index matching stays
  // case-blind after the writes.
  EXPECT_EQ(urls(run(filter("", "", "", "eB"))), "https://old.test/p7 https://old.test/p25 https://old.test/new ");
}

TEST(PagedQueryNoDatabaseTest, NoHandleGivesAnEmptyChunk) {
  // With no handle, the chunk is empty and no error is returned; its JSON still carries an empty
  // list rather than null.
  Result<PageResultChunk> chunk = ExecutePagedQuery(nullptr, filter("internal"));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(Json(*chunk).dump(), R"({"totalCount":0,"pages":[]})");
}

}  // namespace
}  // namespace brightwren::storage
