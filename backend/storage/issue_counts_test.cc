/*
 * Checks that ExecuteIssueCounts agrees with the lists ExecutePagedQuery returns, issue by issue,
 * and that the counts kept in `issue_totals` and `image_issue_totals` are read while current and
 * taken again after any write, summary rebuild or foreign schema change that stales them. Each
 * test opens the results fixture in its own temporary directory. The helpers run one call against
 * the current database through WithDB. Several tests overwrite a kept value with a marker (777,
 * 99) so that reading it back proves the count came from the file rather than from a fresh query.
 */
#include "backend/storage/issue_counts.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "backend/storage/paged_query.h"
#include "backend/storage/schema.h"
#include "backend/storage/summaries.h"
#include "tests/support/results_fixture.h"
#include "tests/support/sql.h"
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

// Reports a failed count as a non-fatal test failure and then returns all-zero counts, so later
// expectations still run and fail with readable values.
IssueCounts counts() {
  IssueCounts out;
  Error err = WithDB([&](Database& db) -> Error {
    Result<IssueCounts> c = ExecuteIssueCounts(&db);
    if (!c.ok()) return c.error();
    out = *c;
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// The check that TotalCount equals the rows returned holds only while a list fits the limit of
// 1000 that issue() and category() set.
Paths rows(const QueryFilter& f) {
  Paths out;
  Error err = WithDB([&](Database& db) -> Error {
    Result<PageResultChunk> chunk = ExecutePagedQuery(&db, f);
    if (!chunk.ok()) return chunk.error();
    EXPECT_EQ(chunk->TotalCount, static_cast<int64_t>(chunk->Pages.size()));
    for (const PageRecord& p : chunk->Pages) out.push_back(PathOf(p.URL));
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

QueryFilter issue(std::string key) {
  QueryFilter f;
  f.ActiveIssue = std::move(key);
  f.Limit = 1000;
  return f;
}

QueryFilter category(std::string name, std::string subFilter) {
  QueryFilter f;
  f.Category = std::move(name);
  f.SubFilter = std::move(subFilter);
  f.Limit = 1000;
  return f;
}

// ASSERT_TRUE inside a void helper ends only this helper, not the calling test, which goes on
// after a failed statement.
void exec(std::string_view sql) {
  Error err = WithDB([&](Database& db) { return db.Exec(sql); });
  ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
}

// Rebuilds the resource summaries, including the image summary that the image counts read and that
// a rebuild recounts into the kept totals.
Error materialize() {
  return WithDB([](Database& db) { return MaterializeResourceSummaries(&db); });
}

// Leases one connection for steps that take a Connection, such as the index builds and drops,
// which the tests need to see as schema changes.
Error onConnection(Error (*step)(Connection&)) {
  return WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    return step(**conn);
  });
}

class IssueCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from the same fixture rows, which is why literal counts such as five title
    // duplicates hold throughout.
    Error err = testing::OpenResultsFixture(dir_ / "crawl.db");
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Fails the test if a background rebuild is still running after 30 seconds, and waits for it
  // before the temporary directory is destroyed with the fixture.
  void TearDown() override { EXPECT_TRUE(WaitForBackgroundRebuild(30s)); }

  TempDir dir_;
};

using Field = int64_t IssueCounts::*;
// -1 can never be a count, so it marks the cases whose expected count is however many rows the
// issue lists.
constexpr int64_t kSameAsRows = -1;

// Every issue key lists these rows, and its count, where it has one, is the
// number of rows unless the row says otherwise.
TEST_F(IssueCountsTest, EveryIssueListsTheRowsItsCountPromises) {
  ASSERT_TRUE(materialize().ok());
  const IssueCounts got = counts();
  // /failed and /blocked fall in none of the four response-time lists, so the under-500 list is
  // every other internal path minus the slower ones.
  const Paths withResponse = Without(InternalPaths(), {"/failed", "/blocked"});
  // A null `count` marks a key with no field in IssueCounts; only its list is checked, and
  // `countWant` is then unused.
  struct Case {
    const char* key;
    Paths want;
    Field count;
    int64_t countWant;
  };
  const Case kCases[] = {
      {"title_missing", {"/title-empty", "/title-null"}, &IssueCounts::TitleMissing, kSameAsRows},
      {"title_duplicate",
       {"/dup-title-a1", "/dup-title-a2", "/dup-title-a3", "/dup-title-b1", "/dup-title-b2"},
       &IssueCounts::TitleDuplicate, kSameAsRows},
      {"title_over60", {"/title-61"}, &IssueCounts::TitleOver60, kSameAsRows},
      {"title_under30", {"/title-29"}, &IssueCounts::TitleUnder30, kSameAsRows},
      {"desc_missing", {"/desc-empty", "/desc-null"}, &IssueCounts::DescMissing, kSameAsRows},
      {"desc_over160", {"/desc-161"}, &IssueCounts::DescOver160, kSameAsRows},
      {"h1_missing", {"/h1-empty", "/h1-null"}, &IssueCounts::H1Missing, kSameAsRows},
      {"h1_duplicate", {"/dup-h1-1", "/dup-h1-2"}, &IssueCounts::H1Duplicate, kSameAsRows},
      {"h1_multiple", {"/h1-two"}, &IssueCounts::H1Multiple, kSameAsRows},
      {"h2_missing", {"/h2-empty", "/h2-null"}, &IssueCounts::H2Missing, kSameAsRows},
      {"canonicalized",
       {"/canonicalized", "/canon-loop-a", "/canon-loop-b", "/canon-to-301", "/canon-to-404", "/canon-to-failed"},
       &IssueCounts::Canonicalized, kSameAsRows},
      {"noindex", {"/noindex", "/noindex-null-canon"}, &IssueCounts::Noindex, kSameAsRows},
      {"blocked_robots", {"/blocked"}, &IssueCounts::BlockedRobots, kSameAsRows},
      {"orphans", {"/orphan"}, &IssueCounts::Orphans, kSameAsRows},
      // The count takes distinct chain starts, also one never stored as a page.
      {"redirect_chain", {"/chain-start"}, &IssueCounts::RedirectChain, 2},
      {"redirect_loop", {"/loop-start"}, &IssueCounts::RedirectLoop, kSameAsRows},
      {"canonical_redirect", {"/canon-to-301"}, &IssueCounts::CanonicalRedirect, kSameAsRows},
      {"canonical_broken", {"/canon-to-404", "/canon-to-failed"}, &IssueCounts::CanonicalBroken, kSameAsRows},
      {"canonical_loop", {"/canon-loop-a", "/canon-loop-b"}, &IssueCounts::CanonicalLoop, kSameAsRows},
      {"sitemap_non_indexable", {"/noindex", "/moved-301", "/blocked"}, &IssueCounts::SitemapNonIndexable,
       kSameAsRows},
      {"hreflang_missing_self", {"/hl-no-self"}, &IssueCounts::HreflangMissingSelfRef, kSameAsRows},
      {"hreflang_non_reciprocal", {"/hl-no-self", "/hl-bad-lang"}, &IssueCounts::HreflangNonReciprocal, kSameAsRows},
      {"hreflang_invalid_lang", {"/hl-bad-lang"}, &IssueCounts::HreflangInvalidLang, kSameAsRows},
      {"hreflang_target_broken", {"/hl-broken", "/hl-dead-target"}, &IssueCounts::HreflangTargetBroken, kSameAsRows},
      {"schema_invalid_json", {"/schema-bad-json"}, &IssueCounts::SchemaInvalidJSON, kSameAsRows},
      {"schema_missing_type", {"/schema-no-type"}, &IssueCounts::SchemaMissingType, kSameAsRows},
      {"response_under500", Without(withResponse, {"/slow-500", "/slow-1000", "/slow-1999", "/error-500"}), nullptr, 0},
      {"response_500_1000", {"/slow-500"}, nullptr, 0},
      {"response_1000_2000", {"/slow-1000", "/slow-1999"}, nullptr, 0},
      {"response_over2000", {"/error-500"}, nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    Paths listed = rows(issue(c.key));
    EXPECT_EQ(Join(listed), Join(c.want));
    if (c.count == nullptr) continue;
    // With kSameAsRows the count must equal the listed rows, e.g. title_duplicate lists five paths
    // so TitleDuplicate must be 5; otherwise the literal holds, 2 for redirect_chain against its
    // single listed row.
    EXPECT_EQ(got.*c.count, c.countWant == kSameAsRows ? static_cast<int64_t>(listed.size()) : c.countWant);
  }
}

// The counts without an issue key of their own match a category's list, and
// the image counts match the image view's summary rows.
TEST_F(IssueCountsTest, OtherCountsMatchTheirViews) {
  // The image counts stay zero until the summary exists, so it is built before counting.
  ASSERT_TRUE(materialize().ok());
  const IssueCounts got = counts();
  struct Case {
    const char* name;
    QueryFilter f;
    Field count;
  };
  const Case kCases[] = {
      {"2xx indexable", category("indexability", "indexable"), &IssueCounts::Status2xxIndexable},
      {"3xx", category("internal", "3xx"), &IssueCounts::Status3xx},
      {"errors", category("internal", "errors"), &IssueCounts::Status4xx5xx},
      {"blocked", category("internal", "blocked"), &IssueCounts::StatusBlocked},
      {"body hash duplicates", category("content", "duplicate_hash"), &IssueCounts::BodyHashDuplicate},
      {"image missing alt", category("images", "image_missing_alt"), &IssueCounts::ImageMissingAlt},
      {"image alt over 100", category("images", "image_alt_over100"), &IssueCounts::ImageAltOver100},
      {"image broken", category("images", "image_broken"), &IssueCounts::ImageBroken},
      {"image over 100 KB", category("images", "image_over100kb"), &IssueCounts::ImageOver100KB},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Paths listed = rows(c.f);
    // A non-empty list keeps a zero count from trivially matching an empty view.
    EXPECT_GT(listed.size(), 0u);
    EXPECT_EQ(got.*c.count, static_cast<int64_t>(listed.size()));
  }
  // The Internal 2xx tab lists both 2xx counts together.
  EXPECT_EQ(got.Status2xxIndexable + got.Status2xxNonIndexable,
            static_cast<int64_t>(rows(category("internal", "2xx")).size()));
  // Pinning the non-indexable count stops the sum above from passing when rows are split wrongly
  // between the two 2xx counts.
  EXPECT_EQ(got.Status2xxNonIndexable, 8);
  // Fetched external pages, not the external view's summary rows.
  EXPECT_EQ(got.ExternalBroken, 2);
  EXPECT_EQ(rows(category("external", "broken")).size(), 3u);
}

// A canonical differs from its page only when it names another http or
// https URL once fragments are dropped.
TEST_F(IssueCountsTest, CanonicalsComparedWithoutFragmentsAndOnlyOverHTTP) {
  // c-self-fragment names itself once '#main' is dropped and c-file names a file: URL, so neither
  // is canonicalized; c-noindex-file is then listed only as noindex; c-to-301 names a redirect
  // despite its fragment; the loop pair names each other, one with a fragment.
  exec(R"sql(INSERT INTO pages (url, title, status_code, h1, description, canonical, indexable, is_external) VALUES
    ('https://s.test/c-self-fragment', 't', 200, 'h', 'd', 'https://s.test/c-self-fragment#main', 1, 0),
    ('https://s.test/c-file', 't', 200, 'h', 'd', 'file:///usr/share/doc/x/index.html', 1, 0),
    ('https://s.test/c-noindex-file', 't', 200, 'h', 'd', 'file:///x', 0, 0),
    ('https://s.test/c-to-301', 't', 200, 'h', 'd', 'https://s.test/moved-301#top', 0, 0),
    ('https://s.test/c-loop-a', 't', 200, 'h', 'd', 'https://s.test/c-loop-b#x', 0, 0),
    ('https://s.test/c-loop-b', 't', 200, 'h', 'd', 'https://s.test/c-loop-a', 0, 0))sql");
  // Keeps only the rows inserted here, each followed by a space, so fixture rows with the same
  // issue do not disturb the expected string.
  auto listed = [](const char* key) {
    std::string out;
    for (const std::string& p : rows(issue(key)))
      if (p.starts_with("/c-")) out += p + " ";
    return out;
  };
  EXPECT_EQ(listed("canonicalized"), "/c-to-301 /c-loop-a /c-loop-b ");
  EXPECT_EQ(listed("noindex"), "/c-noindex-file ");
  EXPECT_EQ(listed("canonical_redirect"), "/c-to-301 ");
  EXPECT_EQ(listed("canonical_loop"), "/c-loop-a /c-loop-b ");
}

// A response that is not HTML has no title, description or headings to miss.
TEST_F(IssueCountsTest, OnlyHTMLPagesMissTitlesDescriptionsAndHeadings) {
  // All three rows have empty title, description and headings; only the text/html one may be
  // listed as missing them.
  exec(R"sql(INSERT INTO pages (url, title, status_code, h1, h2, description, indexable, is_external, content_type)
    VALUES ('https://s.test/t-file.pdf', '', 200, '', '', '', 1, 0, 'application/pdf'),
           ('https://s.test/t-image.png', '', 200, '', '', '', 1, 0, 'image/png'),
           ('https://s.test/t-html', '', 200, '', '', '', 1, 0, 'text/html'))sql");
  for (const char* key : {"title_missing", "desc_missing", "h1_missing", "h2_missing"}) {
    SCOPED_TRACE(key);
    std::string listed;
    for (const std::string& p : rows(issue(key)))
      if (p.starts_with("/t-")) listed += p + " ";
    EXPECT_EQ(listed, "/t-html ");
  }
}

TEST_F(IssueCountsTest, ImageCountsWaitForTheSummary) {
  IssueCounts before = counts();
  // Before any rebuild every image count is zero, while TitleDuplicate already shows the other
  // counts are taken.
  EXPECT_EQ(before.ImageMissingAlt + before.ImageAltOver100 + before.ImageBroken + before.ImageOver100KB, 0);
  EXPECT_EQ(before.TitleDuplicate, 5);
  ASSERT_TRUE(materialize().ok());
  IssueCounts after = counts();
  EXPECT_EQ(after.ImageMissingAlt, 2);
  EXPECT_EQ(after.ImageAltOver100, 1);
  EXPECT_EQ(after.ImageBroken, 1);
  EXPECT_EQ(after.ImageOver100KB, 1);
}

TEST_F(IssueCountsTest, OnlyTheFirstQueryCanFail) {
  // Without hreflang_tags the hreflang query fails; the call still succeeds, with those four
  // counts at zero and the counts of other queries intact.
  exec("DROP TABLE hreflang_tags");
  IssueCounts partial = counts();
  EXPECT_EQ(partial.HreflangMissingSelfRef + partial.HreflangNonReciprocal + partial.HreflangInvalidLang +
                partial.HreflangTargetBroken,
            0);
  EXPECT_EQ(partial.TitleDuplicate, 5);
  EXPECT_EQ(partial.SchemaInvalidJSON, 1);

  // The first query reads in_sitemap, so renaming it fails the whole call with SQLite's own
  // message.
  exec("ALTER TABLE pages RENAME COLUMN in_sitemap TO in_sitemap_old");
  Error err = WithDB([](Database& db) { return ExecuteIssueCounts(&db).error(); });
  EXPECT_EQ(err.message(), "no such column: in_sitemap");
}

// Comparing dumps checks every field at once and prints all keys on a mismatch.
std::string asJSON(const IssueCounts& c) { return Json(c).dump(); }

// The counts taken from scratch, whatever is stored.
IssueCounts exactCounts() {
  // Emptying both kept tables forces the next call to count from scratch, which also stores the
  // counts again.
  exec("DELETE FROM issue_totals; DELETE FROM image_issue_totals");
  return counts();
}

// Counts kept in the file are read until a write to a table they count
// makes them stale; every write below changes some count.
TEST_F(IssueCountsTest, StoredCountsFollowEveryWrite) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case kCases[] = {
      {"a page added", [] {
         exec("INSERT INTO pages (url, title, status_code, h1, description, indexable, is_external) VALUES "
              "('https://s.test/w-dup', 'Shared title B of the duplicates', 200, 'h', 'd', 1, 0)");
       }},
      {"a page changed in place", [] { exec("UPDATE pages SET title = '' WHERE url = 'https://s.test/title-61'"); }},
      {"a redirect hop added", [] {
         exec("INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms, "
              "is_loop) VALUES ('https://s.test/moved-301', 2, 'https://s.test/ok', 'https://s.test/moved-301', "
              "301, 10, 1)");
       }},
      {"structured data removed", [] { exec("DELETE FROM structured_data WHERE schema_type = 'Missing @type'"); }},
      {"hreflang verdicts changed", [] { exec("UPDATE hreflang_tags SET is_valid_lang = 0"); }},
      {"the image summary rebuilt", [] { ASSERT_TRUE(materialize().ok()); }},
      {"the crawl cleared", [] { ASSERT_TRUE(ClearPreviousCrawl().ok()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taking counts first leaves them kept, as the row count of issue_totals below confirms, so
    // each write must stale them.
    const IssueCounts before = counts();
    EXPECT_GT(testing::CountRows("SELECT COUNT(*) FROM issue_totals"), 0);
    // For instance the added page shares title B, so TitleDuplicate grows by one; emptying
    // /title-61's title moves it from TitleOver60 to TitleMissing.
    c.write();
    const IssueCounts got = counts();
    // A difference shows the kept counts were not reused after the write; equality with a scratch
    // count shows the new ones are exact.
    EXPECT_NE(asJSON(got), asJSON(before));
    EXPECT_EQ(asJSON(got), asJSON(exactCounts()));
  }
}

// A summary rebuild counts the image issues into the kept counts, which
// stay current: the next call reads them (a marked value shows it) and they
// are exact.
TEST_F(IssueCountsTest, ASummaryRebuildKeepsTheCountsCurrent) {
  // Counts first so the kept counts are current before the rebuild, the case in which the rebuild
  // keeps them current afterwards.
  counts();
  ASSERT_TRUE(materialize().ok());
  exec("UPDATE issue_totals SET value = 777 WHERE name = 'titleMissing'");
  const IssueCounts kept = counts();
  EXPECT_EQ(kept.TitleMissing, 777);
  EXPECT_EQ(kept.ImageMissingAlt, 2);
  // Patching the marker into the scratch counts makes every other field, the image counts among
  // them, match the kept ones exactly.
  IssueCounts exact = exactCounts();
  exact.TitleMissing = 777;
  EXPECT_EQ(asJSON(kept), asJSON(exact));
}

// Index builds and drops change no row, so the counts kept before them stay
// current after them (a marked value shows they are read): a crawl's end
// builds its indexes after the analysis has kept its counts, and a crawl's
// start and a file's reopening drop or build others.
TEST_F(IssueCountsTest, IndexBuildsKeepTheCountsCurrent) {
  const std::string path = (dir_ / "crawl.db").string();
  const std::pair<const char*, std::function<Error()>> kSteps[] = {
      {"deferred indexes dropped", [] { return onConnection(DropDeferredIndexes); }},
      {"the file reopened", [&] {
         if (Error err = SwitchDatabase((dir_ / "other.db").string())) return err;
         return SwitchDatabase(path);
       }},
      {"deferred indexes built", [] { return onConnection(BuildDeferredIndexes); }},
      {"page indexes built", [] {
         // Drops the deferred indexes first so the page-index build has indexes to create and
         // changes the schema version.
         if (Error err = onConnection(DropDeferredIndexes)) return err;
         return onConnection(BuildDeferredPageIndexes);
       }},
  };
  counts();
  exec("UPDATE issue_totals SET value = 777 WHERE name = 'titleMissing'");
  for (const auto& [name, step] : kSteps) {
    SCOPED_TRACE(name);
    const int64_t version = testing::CountRows("PRAGMA schema_version");
    ASSERT_TRUE(step().ok());
    // A step that left the schema version as it was would not show the counts surviving a schema
    // change.
    EXPECT_NE(testing::CountRows("PRAGMA schema_version"), version);
    EXPECT_EQ(counts().TitleMissing, 777);
  }
}

// The image counts read the image summary alone: writes to other tables
// leave them kept (a marked value shows they are read), and only the
// summary's rebuild, here or by another build (a change of the schema this
// build did not make), counts them again.
TEST_F(IssueCountsTest, KeptImageCountsOutliveOtherWritesAndFollowTheSummary) {
  ASSERT_TRUE(materialize().ok());
  counts();
  auto mark = [] { exec("UPDATE image_issue_totals SET value = 99 WHERE name = 'imageMissingAlt'"); };
  // The marker goes into the image table, which page writes leave alone, so a stale `issue_totals`
  // still yields 99.
  mark();
  exec("UPDATE pages SET title = '' WHERE url = 'https://s.test/title-61'");
  EXPECT_EQ(counts().ImageMissingAlt, 99) << "a page write leaves them";

  // Emptying every alt text raises the missing-alt rows above the fixture's two, but only a
  // rebuild counts them; the page write beside it stales the other counts too.
  exec("UPDATE images SET alt_text = '' WHERE alt_text != ''");
  exec("UPDATE pages SET title = 'Changed' WHERE url = 'https://s.test/title-61'");
  ASSERT_TRUE(materialize().ok());
  const IssueCounts rebuilt = counts();
  EXPECT_GT(rebuilt.ImageMissingAlt, 2);
  EXPECT_EQ(asJSON(rebuilt), asJSON(exactCounts()));

  mark();
  // An index made outside the rebuild changes the schema; equality with `rebuilt` shows the marked
  // 99 was dropped and the images counted again.
  exec("CREATE INDEX another_build ON image_summary(alt_text)");
  EXPECT_EQ(asJSON(counts()), asJSON(rebuilt));
}

// An image issue's list takes its length from the kept count while it is
// current; a search, or a rebuilt summary, counts the rows.
TEST_F(IssueCountsTest, ImageIssueListsTakeTheirLengthFromTheKeptCount) {
  ASSERT_TRUE(materialize().ok());
  counts();
  // The marker sits in `issue_totals`, the record the image lists take their length from.
  exec("UPDATE issue_totals SET value = 99 WHERE name = 'imageMissingAlt'");
  auto total = [](QueryFilter f) {
    int64_t n = -1;
    Error err = WithDB([&](Database& db) -> Error {
      Result<PageResultChunk> chunk = ExecutePagedQuery(&db, f);
      if (!chunk.ok()) return chunk.error();
      n = chunk->TotalCount;
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return n;
  };
  QueryFilter missingAlt = category("images", "missing_alt");
  // Both sub-filter names of the missing-alt list report the kept 99, not the number of summary
  // rows.
  EXPECT_EQ(total(missingAlt), 99);
  EXPECT_EQ(total(category("images", "image_missing_alt")), 99);
  QueryFilter searched = missingAlt;
  searched.Search = "s.test";
  const int64_t listed = static_cast<int64_t>(rows(searched).size());
  // With a search the kept count no longer applies, so the total is the number of matching rows.
  EXPECT_EQ(total(searched), listed);
  // The broken list carries no marker, so its total and its rows agree.
  EXPECT_EQ(total(category("images", "broken")), static_cast<int64_t>(rows(category("images", "broken")).size()));
  ASSERT_TRUE(materialize().ok());
  // After a rebuild the kept counts are exact again, so the marker no longer shows.
  EXPECT_EQ(total(missingAlt), static_cast<int64_t>(rows(missingAlt).size()));
}

// While a crawl writes, its counts grow by what the new rows bring, batch
// after batch, and agree with a count from scratch.
TEST_F(IssueCountsTest, RunningCountsAddWhatNewRowsBring) {
  auto running = [] {
    IssueCounts out;
    Error err = WithDB([&](Database& db) -> Error {
      Result<IssueCounts> c = ExecuteRunningIssueCounts(&db);
      if (!c.ok()) return c.error();
      out = *c;
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  };
  // The first batch adds r1 to title B's group, r2 and r3 as new title and H1 pairs that also
  // share a body hash, and r4 without title or description. The second grows title B and the new
  // heading to three pages each. In the third, the loop start is already counted and
  // schema-bad-json already has an invalid-JSON row, so only r6's chain, r1's invalid JSON and
  // r2's missing type add.
  const char* kBatches[] = {
      // A third page with title B, two new pages sharing a title and an H1,
      // one sharing the body of another, one without a title.
      "INSERT INTO pages (url, title, status_code, h1, description, body_hash, indexable, is_external) VALUES "
      "('https://s.test/r1', 'Shared title B of the duplicates', 200, 'r1', 'd', 'r1', 1, 0), "
      "('https://s.test/r2', 'Both new', 200, 'New heading', 'd', 'r2', 1, 0), "
      "('https://s.test/r3', 'Both new', 200, 'New heading', 'd', 'r2', 1, 0), "
      "('https://s.test/r4', '', 200, 'r4', '', 'r4', 0, 0)",
      // A fourth page with title B and one more with the new heading.
      "INSERT INTO pages (url, title, status_code, h1, description, indexable, is_external) VALUES "
      "('https://s.test/r5', 'Shared title B of the duplicates', 200, 'New heading', 'd', 1, 0)",
      // A new chain, a loop on a known start, schema errors old and new.
      "INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms, is_loop) "
      "VALUES ('https://s.test/r6', 1, 'https://s.test/r6', 'https://s.test/r7', 301, 1, 0), "
      "('https://s.test/r6', 2, 'https://s.test/r7', 'https://s.test/r8', 301, 1, 0), "
      "('https://s.test/r6', 3, 'https://s.test/r8', 'https://s.test/ok', 301, 1, 0), "
      "('https://s.test/loop-start', 3, 'https://s.test/x', 'https://s.test/loop-start', 301, 1, 1); "
      "INSERT INTO structured_data (page_url, schema_type, is_valid, error_msg, raw_json) VALUES "
      "('https://s.test/schema-bad-json', 'Invalid JSON', 0, 'again', '{'), "
      "('https://s.test/r1', 'Invalid JSON', 0, 'new', '{'), "
      "('https://s.test/r2', 'Missing @type', 0, 'new', '{}')",
  };
  // The first running call after pinning takes the counts whole, so it must match an ordinary
  // count.
  PinCurrentDatabase(true);
  const IssueCounts start = running();
  EXPECT_EQ(asJSON(start), asJSON(counts()));
  for (const char* batch : kBatches) {
    SCOPED_TRACE(batch);
    // Taken right before the write so the next call adds only what this batch brings.
    const IssueCounts before = running();
    exec(batch);
    const IssueCounts got = running();
    EXPECT_NE(asJSON(got), asJSON(before));
    // Counting from scratch empties the kept tables; the running counts still match it on the next
    // batch.
    EXPECT_EQ(asJSON(got), asJSON(exactCounts()));
  }
  PinCurrentDatabase(false);
}

// A file written by an earlier build, without the stored counts, gains them
// on open and counts as before.
TEST(IssueCountsUpgradeTest, AFileFromAnEarlierBuildKeepsItsCounts) {
  TempDir dir;
  std::string path = (dir / "earlier.db").string();
  {
    Result<std::shared_ptr<Database>> old = Database::Open(path);
    ASSERT_TRUE(old.ok());
    // Only the table and index scripts are run here, so the file has no kept counts until it is
    // opened through SwitchDatabase.
    ASSERT_TRUE((*old)->Exec(kTableScript).ok());
    ASSERT_TRUE((*old)->Exec(kIndexScript).ok());
    ASSERT_TRUE((*old)
                    ->Exec("INSERT INTO pages (url, title, status_code, h1, description, indexable, is_external) "
                           "VALUES ('https://e.test/', 'Same', 200, 'h', 'd', 1, 0), "
                           "('https://e.test/a', 'Same', 200, 'h', 'd', 1, 0), "
                           "('https://e.test/b', '', 404, '', '', 0, 0)")
                    .ok());
  }
  ASSERT_TRUE(SwitchDatabase(path).ok());
  IssueCounts first = counts();
  // Two pages titled 'Same' with H1 'h' give two of each duplicate, and the 404 gives one error.
  EXPECT_EQ(first.TitleDuplicate, 2);
  EXPECT_EQ(first.H1Duplicate, 2);
  EXPECT_EQ(first.Status4xx5xx, 1);
  EXPECT_GT(testing::CountRows("SELECT COUNT(*) FROM issue_totals"), 0);
  // Renaming one of the pair leaves 'Same' on a single page, so a count read from the stale kept
  // value would still say 2.
  exec("UPDATE pages SET title = 'Other' WHERE url = 'https://e.test/a'");
  EXPECT_EQ(counts().TitleDuplicate, 0);
}

TEST(IssueCountsEmptyTest, EmptyDatabaseAndNoHandleCountNothing) {
  TempDir dir;
  ASSERT_TRUE(SwitchDatabase((dir / "empty.db").string()).ok());
  EXPECT_EQ(counts(), IssueCounts{});
  // No handle yields success with every count zero, not an error.
  Result<IssueCounts> none = ExecuteIssueCounts(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, IssueCounts{});
}

TEST(IssueCountsJsonTest, KeysInOrder) {
  std::string keys;
  const Json zero = IssueCounts{};
  for (const auto& [key, value] : zero.items()) keys += key + " ";
  // The keys are lower camel case of the field names except imageOver100kb and schemaInvalidJson,
  // whose capitals differ from ImageOver100KB and SchemaInvalidJSON.
  EXPECT_EQ(keys,
            "status2xxIndexable status2xxNonIndexable status3xx status4xx5xx statusBlocked titleMissing "
            "titleDuplicate titleOver60 titleUnder30 descMissing descOver160 h1Missing h1Duplicate h1Multiple "
            "h2Missing bodyHashDuplicate canonicalized noindex blockedRobots orphans redirectChain redirectLoop "
            "canonicalRedirect canonicalBroken canonicalLoop imageMissingAlt imageAltOver100 imageBroken "
            "imageOver100kb hreflangMissingSelfRef hreflangNonReciprocal hreflangInvalidLang hreflangTargetBroken "
            "schemaInvalidJson schemaMissingType sitemapNonIndexable externalBroken ");
}

}  // namespace
}  // namespace brightwren::storage
