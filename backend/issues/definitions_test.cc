/*
 * Checks the issue table from both sides: that keys are unique and findable, that groups appear in
 * display order and none is empty, and that the JSON form follows the table entry for entry. The
 * condition tests switch the process-wide current database to a file in a temporary directory in
 * SetUp, then run each definition's SQL through WithDB against that fresh crawl schema. Title
 * cases insert rows and read back which title conditions match, so lengths are judged by SQL on
 * the stored text.
 */
#include "backend/issues/definitions.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/json.h"
#include "backend/storage/database.h"
#include "tests/support/test_support.h"

namespace brightwren::issues {
namespace {

using brightwren::testing::TempDir;

TEST(IssueDefinitionsTest, KeysAreUniqueAndGroupsComeInDisplayOrder) {
  std::span<const std::string_view> groups = Groups();
  size_t group = 0;
  for (const Definition& d : Definitions()) {
    SCOPED_TRACE(d.Key);
    // Find returns the first definition with the key, so getting back a different entry means an
    // earlier definition already uses this key.
    EXPECT_EQ(Find(d.Key), &d) << "a key defined twice";
    EXPECT_FALSE(d.Label.empty());
    EXPECT_FALSE(d.Condition.empty());
    while (group < groups.size() && groups[group] != d.Group) ++group;
    EXPECT_LT(group, groups.size()) << "group \"" << d.Group << "\" unknown or out of display order";
  }
  // The reverse direction: every listed group must name at least one definition.
  for (std::string_view g : groups)
    EXPECT_TRUE(std::any_of(Definitions().begin(), Definitions().end(),
                            [&](const Definition& d) { return d.Group == g; }))
        << g << " has no issue";
  EXPECT_EQ(Find("nonsense"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
}

TEST(IssueDefinitionsTest, JSONFormListsKeyLabelAndGroupInDisplayOrder) {
  Json parsed = Json::parse(DefinitionsJSON());
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), Definitions().size());
  for (size_t i = 0; i < parsed.size(); ++i) {
    const Definition& d = Definitions()[i];
    EXPECT_EQ(parsed[i], (Json{{"key", d.Key}, {"label", d.Label}, {"group", d.Group}}));
  }
  // Pins the first entry and the order of its keys, which the ordered JSON type keeps as written.
  EXPECT_EQ(parsed[0].dump(), R"({"key":"status_2xx","label":"2xx Success","group":"Response Codes"})");
}

class IssueConditionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = storage::SwitchDatabase((dir_ / "crawl.db").string());
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Hands back a query failure as a Result instead of failing the test, so the caller can report
  // which table and key the failing condition belonged to.
  static Result<int64_t> count(const std::string& sql) {
    Result<int64_t> n = int64_t{0};
    Error err = storage::WithDB([&](storage::Database& db) -> Error {
      n = db.QueryInt(sql);
      return {};
    });
    if (err) return err;
    return n;
  }

  static void exec(const std::string& sql) {
    Error err = storage::WithDB([&](storage::Database& db) { return db.Exec(sql); });
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  TempDir dir_;
};

TEST_F(IssueConditionsTest, EveryConditionRunsOnACrawlDatabase) {
  for (const Definition& d : Definitions()) {
    SCOPED_TRACE(d.Key);
    std::vector<std::string> tables;
    if (d.Over == Rows::kPages) tables = {"pages"};
    // An image condition must run on both tables, since Rows::kImages promises either one has the
    // columns it reads.
    if (d.Over == Rows::kImages) tables = {"image_summary", "images"};
    ASSERT_FALSE(tables.empty());
    for (const std::string& table : tables) {
      Result<int64_t> n = count("SELECT COUNT(*) FROM " + table + " WHERE " + d.Condition);
      EXPECT_TRUE(n.ok()) << table << ": " << n.error().message();
    }
    // Issues recorded in a table of their own also have their URL-selecting query run by itself.
    if (d.PageURLs.empty()) continue;
    Result<int64_t> n = count("SELECT COUNT(*) FROM (" + d.PageURLs + ")");
    EXPECT_TRUE(n.ok()) << n.error().message();
  }
}

// Title lengths are characters of the title as stored: multibyte letters
// count once, and surrounding white space counts.
TEST_F(IssueConditionsTest, TitleLengthsCountCharactersOfTheStoredTitle) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string title;
    const char* want;  // the title issues the page has
  };
  // Each case names its letter and byte counts. For example, 61 two-byte letters are 122 bytes but
  // count 61, above 60. Likewise 28 three-byte letters with a space either side count 30, which is
  // not under 30.
  const Case kCases[] = {
      {"61 letters in 122 bytes", repeat("\xC3\xA9", 61), "title_over60"},
      {"60 letters in 180 bytes", repeat("\xE2\x82\xAC", 60), ""},
      {"29 letters in 87 bytes", repeat("\xE2\x82\xAC", 29), "title_under30"},
      {"28 letters in 84 bytes between two spaces", " " + repeat("\xE2\x82\xAC", 28) + " ", ""},
      {"27 letters between four spaces", "  " + repeat("a", 27) + "  ", ""},
      {"59 letters and two spaces", repeat("a", 59) + "  ", "title_over60"},
      {"only spaces", "   ", "title_under30"},
      {"empty", "", "title_missing"},
  };
  const std::string_view kTitleKeys[] = {kTitleMissing, kTitleUnder30, kTitleOver60};
  // Titles are pasted into the SQL text, so no case may contain a single quote.
  for (size_t i = 0; i < std::size(kCases); ++i)
    exec("INSERT INTO pages (url, title, status_code, is_external) VALUES ('https://s.test/" + std::to_string(i) +
         "', '" + kCases[i].title + "', 200, 0)");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    std::string got;
    for (std::string_view key : kTitleKeys) {
      Result<int64_t> n = count("SELECT COUNT(*) FROM pages WHERE url = 'https://s.test/" + std::to_string(i) +
                                "' AND " + Find(key)->Condition);
      ASSERT_TRUE(n.ok()) << n.error().message();
      // got lists every matching key in kTitleKeys order, space-separated, so a page matching two
      // title conditions fails the comparison.
      if (*n > 0) got += (got.empty() ? "" : " ") + std::string(key);
    }
    EXPECT_EQ(got, kCases[i].want);
  }
}

}  // namespace
}  // namespace brightwren::issues
