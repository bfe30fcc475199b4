#include "cli/summary.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/issues/definitions.h"

namespace brightwren::cli {
namespace {

// The summary shows the issue definitions' groups, in their order, and each
// counted issue under its own group and label; only the response-time
// buckets, which no count covers, are left out.
TEST(SummaryTest, GroupsAndLabelsAreTheIssueDefinitions) {
  const std::vector<IssueGroup> groups = GroupIssueCounts(storage::IssueCounts{});
  std::span<const std::string_view> want = issues::Groups();
  ASSERT_EQ(groups.size(), want.size());
  std::vector<std::string_view> shown;
  for (size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].Name, want[g]);
    for (const IssueRow& row : groups[g].Rows) {
      SCOPED_TRACE(row.Key);
      const issues::Definition* d = issues::Find(row.Key);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(row.Label, d->Label);
      EXPECT_EQ(groups[g].Name, d->Group);
      shown.push_back(row.Key);
    }
  }
  std::string left;
  for (const issues::Definition& d : issues::Definitions())
    if (std::find(shown.begin(), shown.end(), d.Key) == shown.end()) left += std::string(d.Key) + " ";
  EXPECT_EQ(left, "response_under500 response_500_1000 response_1000_2000 response_over2000 ");
  EXPECT_EQ(IssueKeys(), shown);
}

TEST(SummaryTest, CountsAreShownUnderTheirKeys) {
  storage::IssueCounts counts;
  counts.Status2xxIndexable = 3;
  counts.Status2xxNonIndexable = 4;
  counts.TitleOver60 = 5;
  counts.ImageOver100KB = 6;
  counts.StatusBlocked = 100;  // Shown only as blocked_robots, which has its own count.
  std::string got;
  for (const IssueGroup& g : GroupIssueCounts(counts))
    for (const IssueRow& row : g.Rows)
      if (row.Count != 0) got += std::string(row.Key) + "=" + std::to_string(row.Count) + " ";
  EXPECT_EQ(got, "status_2xx=7 title_over60=5 image_over100kb=6 ");
}

// A crawl that has not completed shows the counts of its post-crawl analysis
// as pending, in the table and in JSON, and they fail no --fail-on key.
TEST(SummaryTest, AnalysisCountsOfAnUnfinishedCrawlArePending) {
  storage::IssueCounts counts;
  counts.Orphans = 40;
  counts.ImageBroken = 2;
  counts.HreflangInvalidLang = 1;
  counts.TitleMissing = 3;
  Summary s;
  s.Status = "Stopped";
  s.Groups = GroupIssueCounts(counts);
  s.FailOn = {"orphans", "title_missing"};
  MarkAnalysisPending(s.Groups);

  std::string pending;
  for (const IssueGroup& g : s.Groups)
    for (const IssueRow& row : g.Rows)
      if (row.Pending) pending += std::string(row.Key) + " ";
  EXPECT_EQ(pending,
            "image_missing_alt image_alt_over100 image_broken image_over100kb hreflang_missing_self "
            "hreflang_non_reciprocal hreflang_invalid_lang hreflang_target_broken orphans ");

  const std::string table = SummaryToTable(s);
  EXPECT_NE(table.find("  Orphan Pages                         pending  orphans\n"), std::string::npos) << table;
  EXPECT_NE(table.find("  Titles: Missing                            3  title_missing\n"), std::string::npos) << table;
  EXPECT_NE(table.find("\npending: the link analysis runs when the crawl completes; resume it to finish.\n"),
            std::string::npos);
  EXPECT_NE(table.find("Failed: title_missing found."), std::string::npos);

  const Json j = SummaryToJson(s);
  EXPECT_TRUE(j["counts"]["orphans"].is_null());
  EXPECT_EQ(j["counts"]["title_missing"], 3);
  EXPECT_EQ(j["failOn"]["failed"], Json::array({"title_missing"}));
  bool found = false;
  for (const Json& g : j["groups"])
    for (const Json& row : g["issues"])
      if (row["key"] == "orphans") {
        found = true;
        EXPECT_TRUE(row["count"].is_null());
        EXPECT_EQ(row["pending"], "the link analysis runs when the crawl completes; resume it to finish");
      }
  EXPECT_TRUE(found);

  // Without the mark, the same counts are final.
  EXPECT_EQ(SummaryToTable(Summary{.Groups = GroupIssueCounts(counts)}).find("pending"), std::string::npos);
}

}  // namespace
}  // namespace brightwren::cli
