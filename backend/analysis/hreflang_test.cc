#include "backend/analysis/hreflang.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_crawl_db.h"

namespace brightwren::analysis {
namespace {

using testing::TestCrawlDB;

TEST(IsValidHreflangLangTest, Codes) {
  struct Case {
    std::string_view code;
    bool want;
  };
  const Case kCases[] = {
      {"en", true},           {"EN-us", true},    {"zh-Hant-TW", true}, {"es-419", true},   {"x-default", true},
      {"X-Default", true},    {" en\t", true},    {"fil", true},        {"sr-Latn", true},  {"english", false},
      {"en_US", false},       {"e", false},       {"en-", false},       {"", false},        {"en-us-x", false},
      {"en-1234", false},     {"en-u", false},    {"en-Hant-", false},  {"x-default-us", false},
      {"en\nus", false},      {"en-US\n", true},  {"de-DE-DE", false},  {"12", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.code));
    EXPECT_EQ(IsValidHreflangLang(c.code), c.want);
  }
}

Error validate() {
  return storage::WithDB([](storage::Database& db) { return ValidateHreflangTags(&db); });
}

constexpr std::string_view kRows =
    "SELECT source_url, lang, target_url, is_valid_lang, is_self_ref, is_reciprocal, target_status "
    "FROM hreflang_tags ORDER BY id";

TEST(ValidateHreflangTagsTest, WithoutHandleDoesNothing) { EXPECT_TRUE(ValidateHreflangTags(nullptr).ok()); }

TEST(ValidateHreflangTagsTest, FlagsAndStatuses) {
  TestCrawlDB db;
  db.AddPage("https://s.com/a/", 200);
  db.AddPage("https://s.com/b", 200);
  db.AddPage("https://s.com/gone", 404);
  db.AddPage("https://s.com/c", 200);
  db.AddPage("https://s.com/d", 301);
  db.AddPage("https://s.com/d/", 500);
  // A annotates itself (without its slash) and B; B annotates A with a slash
  // at both ends of the comparison.
  db.AddHreflang("https://s.com/a/", "en", "https://s.com/a");
  db.AddHreflang("https://s.com/a/", "de", "https://s.com/b");
  db.AddHreflang("https://s.com/b", " EN ", "https://s.com/a/");
  // C annotates B, but B does not annotate C.
  db.AddHreflang("https://s.com/c", "fr_FR", "https://s.com/b");
  // A broken target, and one never stored.
  db.AddHreflang("https://s.com/c", "it", "https://s.com/gone");
  db.AddHreflang("https://s.com/c", "es", "https://s.com/never");
  // A self reference alone has no other row pointing back.
  db.AddHreflang("https://s.com/c", "x-default", "https://s.com/c/");
  // Two pages match a target; the one stored first decides.
  db.AddHreflang("https://s.com/c", "pt-BR", "https://s.com/d//");

  const std::string want =
      "https://s.com/a/ en https://s.com/a 1 1 0 200\n"
      "https://s.com/a/ de https://s.com/b 1 0 1 200\n"
      "https://s.com/b  EN  https://s.com/a/ 1 0 1 200\n"
      "https://s.com/c fr_FR https://s.com/b 0 0 0 200\n"
      "https://s.com/c it https://s.com/gone 1 0 0 404\n"
      "https://s.com/c es https://s.com/never 1 0 0 0\n"
      "https://s.com/c x-default https://s.com/c/ 1 1 0 200\n"
      "https://s.com/c pt-BR https://s.com/d// 1 0 0 301\n";
  ASSERT_TRUE(validate().ok());
  EXPECT_EQ(db.Dump(kRows), want);
  ASSERT_TRUE(validate().ok());
  EXPECT_EQ(db.Dump(kRows), want);
}

TEST(ValidateHreflangTagsTest, LanguageVerdictIsOverwrittenFlagsAreKept) {
  TestCrawlDB db;
  db.AddHreflang("https://s.com/a", "en_GB", "https://s.com/b");
  db.AddHreflang("https://s.com/b", "en", "https://s.com/a");
  db.AddHreflang("https://s.com/a", "en", "https://s.com/a");
  db.AddHreflang("https://s.com/a", "en", "https://s.com/a");
  db.Exec("UPDATE hreflang_tags SET is_valid_lang = 1");
  ASSERT_TRUE(validate().ok());
  // A self reference annotated twice has another row pointing back.
  EXPECT_EQ(db.Dump("SELECT is_valid_lang, is_self_ref, is_reciprocal FROM hreflang_tags ORDER BY id"),
            "0 0 1\n1 0 1\n1 1 1\n1 1 1\n");

  // The rows that made A and B reciprocal go away; the flags set stay set.
  db.Exec("DELETE FROM hreflang_tags WHERE id = 2");
  db.Exec("UPDATE hreflang_tags SET lang = 'de' WHERE id = 1");
  ASSERT_TRUE(validate().ok());
  EXPECT_EQ(db.Dump("SELECT is_valid_lang, is_reciprocal FROM hreflang_tags ORDER BY id"), "1 1\n1 1\n1 1\n");
}

}  // namespace
}  // namespace brightwren::analysis
