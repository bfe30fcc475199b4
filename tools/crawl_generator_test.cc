/*
 * Tests the synthetic crawl generator end to end: each test writes a database into a temporary
 * directory, then reads it back only through the storage layer. The first test checks that a seed
 * fixes the crawl and checks the refusal rules. The second checks that the file already holds what
 * the deferred index builders add. The third checks every issue count against the row total its
 * filter lists. The helper digest selects its file with SwitchDatabase, and WithDB then works on
 * whichever file was selected last.
 */
#include "tools/crawl_generator.h"

#include <string>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/paged_query.h"
#include "backend/storage/schema.h"
#include "backend/storage/sqlite.h"
#include "backend/storage/summaries.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

using brightwren::testing::TempDir;

// Size for the issue test, large enough that a fault with a share of a few percent still yields
// dozens of rows.
constexpr int64_t kPages = 3000;

// Gets the number of rows a filter matches without fetching them: Limit 1 keeps the chunk small
// while TotalCount still counts every match. On error it records a failure and returns -1, which
// can never equal a count.
int64_t total(Database& db, QueryFilter f) {
  f.Limit = 1;
  Result<PageResultChunk> chunk = ExecutePagedQuery(&db, f);
  EXPECT_TRUE(chunk.ok()) << chunk.error().message();
  return chunk.ok() ? chunk->TotalCount : -1;
}

// A digest of every table, to compare two generated files.
std::string digest(const std::string& path) {
  std::string out;
  EXPECT_TRUE(SwitchDatabase(path).ok());
  Error err = WithDB([&](Database& db) -> Error {
    // Each query yields one text row joining a count with sums. SQLite's total() gives 0.0 on an
    // empty table instead of NULL, so the concatenation never turns NULL.
    for (const char* sql :
         {"SELECT COUNT(*) || ':' || total(length(title)) || ':' || total(inlinks) || ':' || total(pagerank) FROM pages",
          "SELECT COUNT(*) || ':' || total(length(target_url || anchor_text)) FROM links",
          "SELECT COUNT(*) || ':' || total(hop_number) FROM redirect_hops",
          "SELECT COUNT(*) || ':' || total(size_bytes) FROM images",
          "SELECT COUNT(*) || ':' || total(is_reciprocal) FROM hreflang_tags",
          "SELECT COUNT(*) || ':' || total(length(raw_json)) FROM structured_data"}) {
      Result<Database::Lease> conn = db.Acquire();
      if (!conn.ok()) return conn.error();
      Result<Statement> stmt = (*conn)->Prepare(sql);
      if (!stmt.ok()) return stmt.error();
      // The bool from Step is not checked because an aggregate without GROUP BY always returns
      // exactly one row.
      if (Result<bool> row = stmt->Step(); !row.ok()) return row.error();
      out += stmt->Text(0) + " ";
    }
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

TEST(CrawlGeneratorTest, SameSeedSameCrawlAndNoSilentOverwrite) {
  TempDir dir;
  const std::string a = (dir / "a.db").string(), b = (dir / "b.db").string(), c = (dir / "c.db").string();
  SyntheticCrawlOptions options;
  options.pages = 500;
  Result<SyntheticCrawlStats> stats = GenerateCrawlDatabase(a, options);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->pages, 510);  // 2% fetched external URLs
  // File b uses the same seed as a and must digest equally, while c uses seed 2 and must differ.
  ASSERT_TRUE(GenerateCrawlDatabase(b, options).ok());
  options.seed = 2;
  ASSERT_TRUE(GenerateCrawlDatabase(c, options).ok());
  EXPECT_EQ(digest(a), digest(b));
  EXPECT_NE(digest(a), digest(c));

  // The seed is now 2, but the call fails before generating anything because a exists and
  // overwrite is still false.
  EXPECT_EQ(GenerateCrawlDatabase(a, options).error().message(), "refusing to replace existing file '" + a + "'");
  options.overwrite = true;
  // Replacing b with a seed-2 crawl must make it identical to c, so overwriting replaces the old
  // rows rather than adding to them.
  EXPECT_TRUE(GenerateCrawlDatabase(b, options).ok());
  EXPECT_EQ(digest(b), digest(c));
  // Nine is one below the minimum of 10. A fresh path is used, so only the size check can fail.
  options.pages = 9;
  EXPECT_EQ(GenerateCrawlDatabase((dir / "tiny.db").string(), options).error().message(),
            "a synthetic crawl needs at least 10 pages");
}

// The file is laid out as a crawl leaves it when it ends: the steps that
// build what a running crawl goes without find everything in place.
TEST(CrawlGeneratorTest, FileHasWhatACrawlBuildsWhenItEnds) {
  TempDir dir;
  const std::string path = (dir / "crawl.db").string();
  SyntheticCrawlOptions options;
  options.pages = 100;
  ASSERT_TRUE(GenerateCrawlDatabase(path, options).ok());
  // A raw Connection is opened because the deferred builders below take one directly.
  Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(path), {});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto schema = [&] {
    std::string out;
    // Ordering by name makes the listing stable, so the before and after strings are equal only if
    // no object was added or removed.
    Result<Statement> stmt = (*conn)->Prepare("SELECT type || ' ' || name FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(stmt.ok());
    while (stmt.ok()) {
      Result<bool> row = stmt->Step();
      if (!row.ok() || !*row) break;
      out += stmt->Text(0) + "\n";
    }
    return out;
  };
  const std::string generated = schema();
  // Spot-checks that three indexes already exist in the generated file.
  for (const char* index : {"idx_links_external_summary", "idx_images_missing_alt", "idx_pages_sort_title"})
    EXPECT_NE(generated.find(std::string("index ") + index + "\n"), std::string::npos) << index;
  ASSERT_TRUE(BuildDeferredIndexes(**conn).ok());
  ASSERT_TRUE(BuildDeferredPageIndexes(**conn).ok());
  // If either builder had created an object, the listing would gain a line and differ.
  EXPECT_EQ(schema(), generated);
}

// Over a realistic crawl, every issue occurs, and every count equals the
// rows its filter lists: the generated crawl stores a page for every chain
// start and every hreflang and JSON-LD source, so even the counts that take
// distinct URLs agree here.
TEST(CrawlGeneratorTest, EveryIssueOccursAndEveryCountMatchesItsList) {
  TempDir dir;
  const std::string path = (dir / "crawl.db").string();
  SyntheticCrawlOptions options;
  options.pages = kPages;
  Result<SyntheticCrawlStats> stats = GenerateCrawlDatabase(path, options);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  ASSERT_TRUE(SwitchDatabase(path).ok());

  Error err = WithDB([&](Database& db) -> Error {
    // The generated file leaves the summaries empty, so they are built here before the counts are
    // read.
    if (Error e = MaterializeResourceSummaries(&db)) return e;
    Result<IssueCounts> counts = ExecuteIssueCounts(&db);
    if (!counts.ok()) return counts.error();
    using Field = int64_t IssueCounts::*;
    struct Case {
      const char* issue;
      Field field;
      // An empty category keeps the filter's default page listing, and image issues are listed
      // under the images category.
      const char* category = "";
    };
    const Case kCases[] = {
        {"title_missing", &IssueCounts::TitleMissing},
        {"title_duplicate", &IssueCounts::TitleDuplicate},
        {"title_over60", &IssueCounts::TitleOver60},
        {"title_under30", &IssueCounts::TitleUnder30},
        {"desc_missing", &IssueCounts::DescMissing},
        {"desc_over160", &IssueCounts::DescOver160},
        {"h1_missing", &IssueCounts::H1Missing},
        {"h1_duplicate", &IssueCounts::H1Duplicate},
        {"h1_multiple", &IssueCounts::H1Multiple},
        {"h2_missing", &IssueCounts::H2Missing},
        {"canonicalized", &IssueCounts::Canonicalized},
        {"noindex", &IssueCounts::Noindex},
        {"blocked_robots", &IssueCounts::BlockedRobots},
        {"orphans", &IssueCounts::Orphans},
        {"redirect_chain", &IssueCounts::RedirectChain},
        {"redirect_loop", &IssueCounts::RedirectLoop},
        {"canonical_redirect", &IssueCounts::CanonicalRedirect},
        {"canonical_broken", &IssueCounts::CanonicalBroken},
        {"canonical_loop", &IssueCounts::CanonicalLoop},
        {"sitemap_non_indexable", &IssueCounts::SitemapNonIndexable},
        {"hreflang_missing_self", &IssueCounts::HreflangMissingSelfRef},
        {"hreflang_non_reciprocal", &IssueCounts::HreflangNonReciprocal},
        {"hreflang_invalid_lang", &IssueCounts::HreflangInvalidLang},
        {"hreflang_target_broken", &IssueCounts::HreflangTargetBroken},
        {"schema_invalid_json", &IssueCounts::SchemaInvalidJSON},
        {"schema_missing_type", &IssueCounts::SchemaMissingType},
        {"image_missing_alt", &IssueCounts::ImageMissingAlt, "images"},
        {"image_alt_over100", &IssueCounts::ImageAltOver100, "images"},
        {"image_broken", &IssueCounts::ImageBroken, "images"},
        {"image_over100kb", &IssueCounts::ImageOver100KB, "images"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.issue);
      QueryFilter f;
      f.Category = c.category;
      f.ActiveIssue = c.issue;
      // Requiring a positive count keeps the equality on the next line from passing trivially as 0
      // == 0.
      EXPECT_GT((*counts).*c.field, 0);
      EXPECT_EQ((*counts).*c.field, total(db, f));
    }
    auto view = [&](const char* category, const char* subFilter) {
      QueryFilter f;
      f.Category = category;
      f.SubFilter = subFilter;
      return total(db, f);
    };
    EXPECT_EQ(counts->Status2xxIndexable, view("indexability", "indexable"));
    // The 2xx view lists both indexable and non-indexable pages, so it must match their sum.
    EXPECT_EQ(counts->Status2xxIndexable + counts->Status2xxNonIndexable, view("internal", "2xx"));
    EXPECT_EQ(counts->Status3xx, view("internal", "3xx"));
    EXPECT_EQ(counts->Status4xx5xx, view("internal", "errors"));
    EXPECT_EQ(counts->StatusBlocked, view("internal", "blocked"));
    EXPECT_EQ(counts->BodyHashDuplicate, view("content", "duplicate_hash"));
    EXPECT_GT(counts->ExternalBroken, 0);
    // Realistic shares: most pages fine, a few percent with each fault.
    EXPECT_GT(counts->Status2xxIndexable, kPages * 7 / 10);
    EXPECT_LT(counts->TitleMissing, kPages / 10);
    // The unfiltered view counts every row of pages, external ones included, so it must equal
    // stats->pages (3060 here: 3000 plus 2%).
    EXPECT_EQ(view("", ""), stats->pages);
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
  // The link total is read by plain SQL in a separate WithDB call, independent of any filtered
  // view.
  EXPECT_EQ(stats->links, [&] {
    int64_t n = -1;
    EXPECT_TRUE(WithDB([&](Database& db) -> Error {
                  Result<int64_t> r = db.QueryInt("SELECT COUNT(*) FROM links");
                  n = r.ok() ? *r : -1;
                  return r.error();
                }).ok());
    return n;
  }());
}

}  // namespace
}  // namespace brightwren::storage
