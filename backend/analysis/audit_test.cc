#include "backend/analysis/audit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brightwren::analysis {
namespace {

using Codes = std::vector<std::string>;

const std::string kURL = "https://s.com/p";
const std::string kGoodTitle = "A title of a comfortable length, 40 bytes";  // 42 bytes.

TEST(EvaluateIndexabilityTest, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    int64_t status;
    bool blocked, noindex;
    std::string_view canonical;
    bool want;
    std::string_view reason;
  };
  const Case kCases[] = {
      {"blocked beats everything", 200, true, true, "https://s.com/x", false, "Blocked by robots.txt"},
      {"redirect", 301, false, true, "", false, "Redirect (3xx)"},
      {"redirect upper edge", 399, false, false, "", false, "Redirect (3xx)"},
      {"client error", 404, false, true, "", false, "Client Error (4xx)"},
      {"server error", 503, false, false, "", false, "Server Error / Unreachable"},
      {"no response", 0, false, false, "", false, "Server Error / Unreachable"},
      {"noindex", 200, false, true, "https://s.com/x", false, "Noindex Directive"},
      {"canonical elsewhere", 200, false, false, "https://s.com/x", false, "Canonicalised"},
      {"canonical self but for spaces", 200, false, false, " https://s.com/p\n", true, "Indexable"},
      {"no canonical", 200, false, false, "", true, "Indexable"},
      {"informational status", 101, false, false, "", true, "Indexable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Indexability got = EvaluateIndexability(c.status, c.blocked, c.noindex, c.canonical, kURL);
    EXPECT_EQ(got.indexable, c.want);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(AuditPageTest, CodesWithoutTracker) {
  const std::string title60(60, 't'), title61(61, 't'), title29(29, 't'), title30(30, 't');
  const std::string padded29 = "  " + title29 + "  ", canonicalWithSpace = kURL + " ";
  std::string wide20;  // 20 three-byte characters: 60 bytes, 20 letters.
  for (int i = 0; i < 20; ++i) wide20 += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    PageAuditInput page;
    Codes want;
  };
  const Case kCases[] = {
      {"clean page", {kURL, kGoodTitle, "Heading", kURL, 1, 200}, {}},
      {"blocked alone, whatever else", {kURL, "", "", "https://s.com/x", 3, 200, true, true}, {"blocked_robots"}},
      {"blocked without a response", {kURL, "", "", "", 0, 0, true}, {"blocked_robots"}},
      {"404 gets nothing", {kURL, "", "", "https://s.com/x", 2, 404, false, true}, {}},
      {"301 gets nothing", {kURL, "", "", "", 0, 301}, {}},
      {"199 gets nothing", {kURL, "", "", "", 0, 199}, {}},
      {"299 is audited", {kURL, "", "H", "", 1, 299}, {"title_missing"}},
      {"61 bytes", {kURL, title61, "H", "", 1, 200}, {"title_over60"}},
      {"60 bytes", {kURL, title60, "H", "", 1, 200}, {}},
      {"60 bytes in 20 letters", {kURL, wide20, "H", "", 1, 200}, {}},
      {"30 bytes", {kURL, title30, "H", "", 1, 200}, {}},
      {"29 bytes", {kURL, title29, "H", "", 1, 200}, {"title_under30"}},
      {"trimmed before measuring", {kURL, padded29, "H", "", 1, 200}, {"title_under30"}},
      {"blank title", {kURL, " \t\n", "H", "", 1, 200}, {"title_missing"}},
      {"blank h1 hides h1_multiple", {kURL, kGoodTitle, "  ", "", 3, 200}, {"h1_missing"}},
      {"multiple h1", {kURL, kGoodTitle, "H", "", 2, 200}, {"h1_multiple"}},
      {"noindex", {kURL, kGoodTitle, "H", "", 1, 200, false, true}, {"noindex"}},
      {"canonical compared untrimmed", {kURL, kGoodTitle, "H", canonicalWithSpace, 1, 200}, {"canonicalized"}},
      {"everything, in order",
       {kURL, "short", "", "https://s.com/x", 0, 200, false, true},
       {"title_under30", "h1_missing", "noindex", "canonicalized"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuditPage(c.page, nullptr), c.want);
  }
}

TEST(AuditPageTest, DuplicateCodesComeFromTheTracker) {
  DuplicateTracker tracker;
  auto visit = [&](const std::string& url, int64_t depth, const std::string& title, const std::string& h1,
                   int64_t h1Count) {
    tracker.Record(title, h1, url, depth);
    return AuditPage({url, title, h1, "", h1Count, 200}, &tracker);
  };
  EXPECT_EQ(visit("https://s.com/1", 1, kGoodTitle, "Shared heading", 2), (Codes{"h1_multiple"}));
  EXPECT_EQ(visit("https://s.com/2", 2, kGoodTitle + " ", "shared HEADING", 2),
            (Codes{"title_duplicate", "h1_duplicate", "h1_multiple"}));
  EXPECT_EQ(visit("https://s.com/3", 2, "short", "Shared heading", 1), (Codes{"title_under30", "h1_duplicate"}));
  // The owner stays clean when judged again later.
  EXPECT_EQ(AuditPage({"https://s.com/1", kGoodTitle, "Shared heading", "", 1, 200}, &tracker), Codes{});
}

TEST(AuditPaginationTest, Codes) {
  struct Case {
    const char* name;
    std::string_view url, canonical, prev, next;
    int64_t status;
    Codes want;
  };
  const Case kCases[] = {
      {"no prev or next", "https://s.com/list?page=2", "https://s.com/list", "", "", 200, {}},
      {"page parameter to the root",
       "https://s.com/list?page=2", "https://s.com/list", "", "https://s.com/list?page=3", 200,
       {"pagination_canonical_to_root"}},
      {"self canonical", "https://s.com/list?page=2", "https://s.com/list?page=2", "", "https://s.com/list?page=3",
       200, {}},
      {"canonical to another paginated page",
       "https://s.com/list?page=2", "https://s.com/list/page/1", "", "https://s.com/list?page=3", 200, {}},
      {"prev makes it paginated", "https://s.com/b", "https://s.com/a", "https://s.com/a", "", 200,
       {"pagination_canonical_to_root"}},
      {"next alone on a plain URL is not paginated", "https://s.com/a", "https://s.com/x", "", "https://s.com/b",
       200, {}},
      {"path form", "https://s.com/blog/page/3", "https://s.com/blog", "", "https://s.com/blog/page/4", 200,
       {"pagination_canonical_to_root"}},
      {"longer parameter name still matches", "https://s.com/l?subpage=2", "https://s.com/l", "",
       "https://s.com/l?subpage=3", 200, {"pagination_canonical_to_root"}},
      {"prev equals next equals self",
       "https://s.com/p", "", "https://s.com/p", "https://s.com/p", 200,
       {"pagination_loop", "pagination_equal_prev_next"}},
      {"loop found after normalisation", "https://S.com:443/p", "", "", "https://s.com/p#top", 200,
       {"pagination_loop"}},
      {"equal prev and next", "https://s.com/p", "", "https://s.com/q", "https://s.com/q", 200,
       {"pagination_equal_prev_next"}},
      {"a redirect is still checked", "https://s.com/p", "", "https://s.com/p", "", 301, {"pagination_loop"}},
      {"399 is checked", "https://s.com/p", "", "https://s.com/p", "", 399, {"pagination_loop"}},
      {"404 is not", "https://s.com/p", "", "https://s.com/p", "", 404, {}},
      {"199 is not", "https://s.com/p", "", "https://s.com/p", "", 199, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuditPagination(c.url, c.canonical, c.prev, c.next, c.status), c.want);
  }
}

}  // namespace
}  // namespace brightwren::analysis
