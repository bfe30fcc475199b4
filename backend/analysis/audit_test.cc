/*
 * Table-driven tests of the two audit functions. Each case carries a name that SCOPED_TRACE prints
 * on failure. The tables pin both the order of the indexability rules and the edge statuses of the
 * pagination check.
 */
#include "backend/analysis/audit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brightwren::analysis {
namespace {

using Codes = std::vector<std::string>;

const std::string kURL = "https://s.com/p";

TEST(EvaluateIndexabilityTest, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    int64_t status;
    bool blocked, noindex;
    std::string_view canonical;
    bool want;
    std::string_view reason;
  };
  // Cases pair rules so that the earlier one must win: the 301 and 404 cases also set noindex yet
  // report the status, and the noindex case also has a canonical elsewhere. A canonical of "x" or
  // a file: URL is not http, so it never canonicalises. Status 101 passes every rule and is
  // indexable.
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
      {"canonical to a fragment of the page", 200, false, false, "https://s.com/p#main", true, "Indexable"},
      {"canonical elsewhere with a fragment", 200, false, false, "https://s.com/x#main", false, "Canonicalised"},
      {"file canonical is invalid", 200, false, false, "file:///usr/share/doc/index.html", true, "Indexable"},
      {"canonical that never resolved", 200, false, false, "x", true, "Indexable"},
      {"informational status", 101, false, false, "", true, "Indexable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Indexability got = EvaluateIndexability(c.status, c.blocked, c.noindex, c.canonical, kURL);
    // Both the flag and the exact reason text are checked, so renaming a reason breaks this test.
    EXPECT_EQ(got.indexable, c.want);
    EXPECT_EQ(got.reason, c.reason);
  }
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
    // Codes compare as an ordered vector: loop, then equal prev and next, then canonical to root.
    EXPECT_EQ(AuditPagination(c.url, c.canonical, c.prev, c.next, c.status), c.want);
  }
}

}  // namespace
}  // namespace brightwren::analysis
