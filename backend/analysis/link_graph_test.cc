#include "backend/analysis/link_graph.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/test_crawl_db.h"

namespace brightwren::analysis {
namespace {

using testing::TestCrawlDB;

struct Page {
  std::string url;
  int64_t status = 200;
  int64_t depth = 0;  // As stored during the crawl.
  int64_t inlinks = 0;
};
struct Link {
  std::string source, target, type = "internal";
};

// url depth inlinks unique_inlinks pagerank, by insertion order.
constexpr std::string_view kMetrics =
    "SELECT url, depth, inlinks, unique_inlinks, printf('%.1f', pagerank) FROM pages ORDER BY id";

void fill(TestCrawlDB& db, const std::vector<Page>& pages, const std::vector<Link>& links) {
  for (const Page& p : pages) db.AddPage(p.url, p.status, p.depth, p.inlinks);
  for (const Link& l : links) db.AddLink(l.source, l.target, l.type);
}

TEST(RunPostCrawlAnalysisTest, WithoutDatabaseDoesNothing) {
  EXPECT_TRUE(RunPostCrawlAnalysis("https://s.com/", true).ok());
}

// Expected ranks are the fixed points of the rank equations, which 20 rounds
// reach well within the score's one decimal. Scores are
// round(1000 ln(1+r) / ln(1+max r)) / 10.
TEST(RunPostCrawlAnalysisTest, DepthInlinksAndScoresOnSmallGraphs) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
    std::vector<Link> links;
    std::string root;
    std::string want;
  };
  const Case kCases[] = {
      // C = 0.05 + 0.85C/3 + 1.425A... gives A = 0.1976, B = 1.425A, C = 2.636A.
      {"root links to both, one more link between",
       {{"a"}, {"b"}, {"c"}},
       {{"a", "b"}, {"a", "c"}, {"b", "c"}},
       "a",
       "a 0 0 0 43.0\nb 1 1 1 59.2\nc 1 2 2 100.0\n"},
      // rA = 0.5 - 0.425 rA, so rA = 0.3509 and rB = 0.6491.
      {"two pages, one link", {{"a"}, {"b"}}, {{"a", "b"}}, "a", "a 0 0 0 60.1\nb 1 1 1 100.0\n"},
      {"single page", {{"a"}}, {}, "a", "a 0 0 0 100.0\n"},
      {"no links: every page dangling, rank 1/N",
       {{"a"}, {"b"}, {"c"}},
       {},
       "a",
       "a 0 0 0 100.0\nb -1 0 0 100.0\nc -1 0 0 100.0\n"},
      {"cycle", {{"a"}, {"b"}, {"c"}}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}, "b",
       "a 2 1 1 100.0\nb 0 1 1 100.0\nc 1 1 1 100.0\n"},
      // A repeated link counts twice and takes two of A's three shares; the
      // self links count for nothing.
      {"repeated and self links",
       {{"a"}, {"b"}, {"c"}},
       {{"a", "b"}, {"a", "a"}, {"a", "b"}, {"a", "a"}, {"a", "c"}, {"b", "a"}},
       "a",
       "a 0 1 1 100.0\nb 1 2 1 86.8\nc 1 1 1 60.5\n"},
      // Only "internal" rows between two pages with a response are edges.
      // The failed page keeps what it was stored with.
      {"links that are not edges",
       {{"a"}, {"b"}, {"c"}, {"failed", 0, 7, 3}, {"d"}},
       {{"a", "b"},
        {"b", "c"},
        {"a", "d", "external"},
        {"a", "d", "nofollow"},
        {"a", "d", "iframe"},
        {"failed", "d"},
        {"a", "failed"},
        {"a", "https://elsewhere.com/"},
        {"https://never-stored.com/", "d"},
        {"a ", "d"}},
       "a",
       "a 0 0 0 43.0\nb 1 1 1 75.1\nc 2 1 1 100.0\nfailed 7 3 3 55.5\nd -1 0 0 43.0\n"},
      // A redirect is stored as an internal link from the redirecting page.
      {"through a redirect",
       {{"a"}, {"r", 301}, {"b"}},
       {{"a", "r"}, {"r", "b"}},
       "a",
       "a 0 0 0 43.6\nr 1 1 1 75.6\nb 2 1 1 100.0\n"},
      {"root not a page",
       {{"a"}, {"b"}},
       {{"a", "b"}},
       "https://s.com/",
       "a -1 0 0 60.1\nb -1 1 1 100.0\n"},
      {"root without a response",
       {{"a", 0, 0, 0}, {"b"}},
       {{"a", "b"}},
       "a",
       "a 0 0 0 55.5\nb -1 0 0 100.0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestCrawlDB db;
    fill(db, c.pages, c.links);
    Error err = RunPostCrawlAnalysis(c.root, true);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(db.Dump(kMetrics), c.want);
    // A second run over the same rows writes the same metrics.
    ASSERT_TRUE(RunPostCrawlAnalysis(c.root, true).ok());
    EXPECT_EQ(db.Dump(kMetrics), c.want);
  }
}

TEST(RunPostCrawlAnalysisTest, PageRankOffWritesZeroScores) {
  TestCrawlDB db;
  fill(db, {{"a"}, {"b"}, {"c", 200, 4, 9}}, {{"a", "b"}, {"b", "c"}, {"a", "c"}});
  Error err = RunPostCrawlAnalysis("a", false);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(db.Dump(kMetrics), "a 0 0 0 0.0\nb 1 1 1 0.0\nc 1 2 2 0.0\n");
}

TEST(RunPostCrawlAnalysisTest, NoPagesWithResponseChangesNothing) {
  TestCrawlDB db;
  fill(db, {{"a", 0, 3, 2}}, {{"a", "a"}});
  db.AddHreflang("a", "english", "a");
  ASSERT_TRUE(RunPostCrawlAnalysis("a", true).ok());
  EXPECT_EQ(db.Dump(kMetrics), "a 3 2 2 55.5\n");
  EXPECT_EQ(db.Dump("SELECT is_self_ref FROM hreflang_tags"), "0\n");
}

TEST(RunPostCrawlAnalysisTest, ValidatesHreflangAndRebuildsSummaries) {
  TestCrawlDB db;
  fill(db, {{"https://s.com/"}, {"https://s.com/de"}},
       {{"https://s.com/", "https://s.com/de"},
        {"https://s.com/", "https://x.com/", "external"},
        {"https://s.com/de", "https://x.com/", "nofollow"}});
  db.AddHreflang("https://s.com/", "en", "https://s.com");
  db.AddHreflang("https://s.com/", "de_DE", "https://s.com/de");
  ASSERT_TRUE(RunPostCrawlAnalysis("https://s.com/", true).ok());
  EXPECT_EQ(db.Dump("SELECT lang, is_valid_lang, is_self_ref, target_status FROM hreflang_tags ORDER BY id"),
            "en 1 1 200\nde_DE 0 0 200\n");
  EXPECT_EQ(db.Dump("SELECT target_url, inlinks, unique_inlinks, link_type FROM external_summary"),
            "https://x.com/ 2 2 nofollow\n");
}

// The compact graph itself: dense indexes in row order, the CSR arrays in
// link-row order per source, whatever the number of reader threads.
TEST(LoadLinkGraphTest, CompactArrays) {
  TestCrawlDB db;
  fill(db, {{"a"}, {"gone", 0}, {"b"}, {"c"}},
       {{"c", "a"}, {"a", "c"}, {"x", "a"}, {"a", "b"}, {"c", "b"}, {"b", "b"}, {"a", "c"}});
  for (int readers : {1, 2, 3, 7}) {
    SCOPED_TRACE(readers);
    Error err = storage::WithDB([&](storage::Database& handle) -> Error {
      Result<LinkGraph> graph = LoadLinkGraph(handle, "b", readers);
      if (!graph.ok()) return graph.error();
      EXPECT_EQ(graph->ids, (std::vector<int64_t>{1, 3, 4}));
      EXPECT_EQ(graph->offsets, (std::vector<uint32_t>{0, 3, 3, 5}));
      EXPECT_EQ(graph->targets, (std::vector<uint32_t>{2, 1, 2, 0, 1}));
      EXPECT_EQ(graph->root, 1u);
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

// URLs on the start URL's host are matched with that host cut off; others,
// and a path stored as a whole URL, only ever match themselves.
TEST(LoadLinkGraphTest, URLsLikeTheStartURLsStayApart) {
  TestCrawlDB db;
  const std::vector<std::string> urls = {"https://s.com/", "https://s.com/a", "/a", "https://s.com.au/a",
                                         "https://s.com:81/a", "https://s.com", "http://s.com/a"};
  std::vector<Page> pages;
  std::vector<Link> links;
  for (const std::string& url : urls) {
    pages.push_back({url});
    links.push_back({"https://s.com/", url});
  }
  fill(db, pages, links);
  Error err = storage::WithDB([&](storage::Database& handle) -> Error {
    Result<LinkGraph> graph = LoadLinkGraph(handle, "https://s.com/", 1);
    if (!graph.ok()) return graph.error();
    // The pages' row ids, 1 to 7 in the order of urls.
    EXPECT_EQ(graph->ids[graph->root], 1);
    std::vector<int64_t> linked;
    for (uint32_t target : graph->targets) linked.push_back(graph->ids[target]);
    EXPECT_EQ(linked, (std::vector<int64_t>{2, 3, 4, 5, 6, 7}));
    return {};
  });
  EXPECT_TRUE(err.ok()) << err.message();
}

// More edges than the loader keeps in one chunk (2^17), the first page's
// links interrupted by another page's, across chunk and reader boundaries.
TEST(LoadLinkGraphTest, LargeGraphKeepsRowOrderPerSource) {
  TestCrawlDB db;
  fill(db, {{"a"}, {"b"}, {"c"}}, {{"c", "a"}});
  // Row i links c when i % 50000 == 7 and a otherwise, to c when i % 3 == 0
  // (c to itself is no edge) and to b otherwise.
  constexpr int kRows = 140000;
  Error err = storage::WithDB([&](storage::Database& handle) -> Error {
    return handle.Exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {})"
        " INSERT INTO links (source_url, target_url, anchor_text, link_type)"
        " SELECT CASE WHEN i % 50000 = 7 THEN 'c' ELSE 'a' END, CASE WHEN i % 3 = 0 THEN 'c' ELSE 'b' END, '',"
        " 'internal' FROM n",
        kRows));
  });
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<uint32_t> fromA, fromC = {0};
  for (int i = 0; i < kRows; ++i) {
    uint32_t target = i % 3 == 0 ? 2 : 1;
    if (i % 50000 != 7) {
      fromA.push_back(target);
    } else if (target != 2) {
      fromC.push_back(target);
    }
  }
  std::vector<uint32_t> targets = fromA;
  targets.insert(targets.end(), fromC.begin(), fromC.end());
  const auto a = static_cast<uint32_t>(fromA.size());
  for (int readers : {1, 2, 3}) {
    SCOPED_TRACE(readers);
    err = storage::WithDB([&](storage::Database& handle) -> Error {
      Result<LinkGraph> graph = LoadLinkGraph(handle, "a", readers);
      if (!graph.ok()) return graph.error();
      EXPECT_EQ(graph->offsets, (std::vector<uint32_t>{0, a, a, static_cast<uint32_t>(targets.size())}));
      EXPECT_TRUE(graph->targets == targets);
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

}  // namespace
}  // namespace brightwren::analysis
