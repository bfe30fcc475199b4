/*
 * Covers the parts of the filter translation that never reach SQLite: the search text as the only
 * bound value, keys outside the fixed tables adding no condition, sort keys falling back to `id`,
 * issue-condition lookup and the JSON keys of QueryFilter. Each table-driven test wraps its cases
 * in SCOPED_TRACE, so a failure names the case.
 */
#include "backend/storage/query_filter.h"

#include <string>

#include <gtest/gtest.h>

namespace brightwren::storage {
namespace {

// The statement side of the filters is tested against a real database beside
// the paged query; these cover what never reaches SQLite.

TEST(QueryFilterTest, SearchIsTheOnlyBoundValue) {
  struct Case {
    const char* name;
    std::string search;
    std::string wantPattern;  // empty: no search condition
  };
  // "   " trims to nothing, so its pattern is "%%", which LIKE matches against every row. Quotes
  // and "--" arrive as pattern text because they are only bound, never spliced into the SQL.
  const Case kCases[] = {
      {"no search", "", ""},
      {"trimmed", " \t shop \n", "%shop%"},
      {"inner spaces kept", "  a  b  ", "%a  b%"},
      {"only spaces match everything", "   ", "%%"},
      {"quotes kept as text", "it's \"x\"; --", "%it's \"x\"; --%"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueryFilter f;
    f.Search = c.search;
    // The "internal" tab adds "is_external = 0", which shows the search condition coming before
    // the category's.
    f.Category = "internal";
    WhereClause where = BuildWhereClause(f);
    if (c.wantPattern.empty()) {
      EXPECT_TRUE(where.args.empty());
      EXPECT_EQ(where.sql, " WHERE is_external = 0");
    } else {
      // The same pattern is bound four times, once for each of url, title, h1 and h2, in
      // placeholder order.
      EXPECT_EQ(where.args, std::vector<std::string>(4, c.wantPattern));
      EXPECT_EQ(where.sql, " WHERE (url LIKE ? OR title LIKE ? OR h1 LIKE ? OR h2 LIKE ?) AND is_external = 0");
    }
  }
}

TEST(QueryFilterTest, UnknownKeysAddNothing) {
  struct Case {
    const char* name;
    QueryFilter f;
  };
  // Keys shaped like SQL match no table entry, so each case yields an empty clause. The image
  // issue is not a page issue, so it adds nothing and, since it is the active issue, "internal"
  // adds nothing either.
  const Case kCases[] = {
      {"empty filter", {}},
      {"unknown category", {.Category = "pages; DROP TABLE pages"}},
      {"unknown issue", {.Category = "internal", .ActiveIssue = "1=1) OR (1=1"}},
      {"image issue outside the image view", {.Category = "internal", .ActiveIssue = "image_broken"}},
      {"paging and sorting play no part", {.SortBy = "title", .SortDesc = true, .Offset = 5, .Limit = 9}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WhereClause where = BuildWhereClause(c.f);
    EXPECT_EQ(where.sql, "");
    EXPECT_TRUE(where.args.empty());
  }
}

TEST(QueryFilterTest, SortKeysOutsideTheTableOrderById) {
  // "id" and "description" have no table entries yet still give "id"; "URL" shows that the lookup
  // is case-sensitive.
  for (const char* key : {"", "description", "id", "title; DROP TABLE pages", "(SELECT 1)", "url DESC", "URL"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(MapSortColumn(key), "id");
  }
  // Keys can map to expressions or to differently named columns, not only to a column of the same
  // name.
  EXPECT_EQ(MapSortColumn("titleLen"), "length(title)");
  EXPECT_EQ(MapSortColumn("links"), "outlinks");
}

TEST(QueryFilterTest, IssueConditionsAreThePageIssues) {
  EXPECT_EQ(IssueCondition("title_over60"),
            "is_external = 0 AND status_code >= 200 AND status_code < 300 AND length(title) > 60");
  EXPECT_EQ(IssueCondition("image_missing_alt"), "");
  EXPECT_EQ(IssueCondition("nonsense"), "");
}

TEST(QueryFilterTest, JsonKeys) {
  // The unknown "extra" key is ignored.
  QueryFilter f = Json::parse(R"({"category":"snippets","subFilter":"over60","activeIssue":"","search":"x",
                                  "sortBy":"title","sortDesc":true,"offset":250,"limit":250,"extra":1})")
                      .get<QueryFilter>();
  EXPECT_EQ(f, (QueryFilter{"snippets", "over60", "", "x", "title", true, 250, 250}));
  // The dump keeps the keys in the order to_json writes them, so this Json type preserves
  // insertion order.
  EXPECT_EQ(Json(f).dump(),
            R"({"category":"snippets","subFilter":"over60","activeIssue":"","search":"x","sortBy":"title",)"
            R"("sortDesc":true,"offset":250,"limit":250})");
  // A null value is expected to leave the field at its zero value rather than throw.
  EXPECT_EQ(Json::parse(R"({"category":null})").get<QueryFilter>(), QueryFilter{});
}

}  // namespace
}  // namespace brightwren::storage
