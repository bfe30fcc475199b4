/*
 * Tests the crawl configuration's JSON form, range clamping, both decoding modes, redaction and
 * the shared current record, then the fresh current project and its manifest round trip. Several
 * tests replace the process-wide current configuration, so the first test, which reads it as
 * defaults, relies on running before them.
 */
#include "backend/project/config.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/project/project.h"
#include "tests/support/test_support.h"

namespace brightwren::project {
namespace {

TEST(ConfigTest, DefaultsMatchTheStoredFixtureKeyForKey) {
  Json want = Json::parse(testing::ReadFile("tests/fixtures/project/default_config.json"));
  // Dumping both sides with indentation compares key order as well as values.
  EXPECT_EQ(ConfigToJson(*CurrentConfig()).dump(1), want.dump(1));
  // Counting the fixture's keys means a setting added without a fixture entry fails here.
  EXPECT_EQ(want.size(), 92u);
}

TEST(ConfigTest, RoundTripKeepsEveryFieldAndKeyOrder) {
  CrawlConfig c;
  c.MaxPages = 5'000'000;
  c.UserAgent = "Test/1.0";
  c.CustomExtractors = {{"1", "Price", RuleType::kCSS, ".price", ExtractTarget::kAttribute, "data-v"}};
  // An optional list set to empty must come back as [] rather than absent.
  c.CustomCDNDomainsInternal = std::vector<std::string>{"cdn.a.test"};
  c.CustomSitemaps = std::vector<std::string>{};
  c.CarbonFootprintCalc = true;
  c.LimitCrawlPerSubdomain = 7;
  c.AILLMIntegration = "x";
  Json j = ConfigToJson(c);
  std::string text = j.dump();
  Result<CrawlConfig> back = ConfigFromJson(Json::parse(text));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(ConfigToJson(*back).dump(), text);
  // Pins the exact key spelling, whose capitals differ from the field name.
  EXPECT_NE(text.find(R"("customCdNDomainsInternal":["cdn.a.test"])"), std::string::npos);
  EXPECT_NE(text.find(R"("customSitemaps":[])"), std::string::npos);
}

// Rule words are matched case-sensitively; an absent or unrecognised word decodes to kUnknown,
// which encodes back as "".
TEST(ConfigTest, ExtractionRuleWordsAreReadOnce) {
  struct Case {
    const char* name;
    Json in;
    RuleType type;
    ExtractTarget target;
    const char* typeOut;
    const char* targetOut;
  };
  const Case kCases[] = {
      {"css text", {{"type", "css"}, {"target", "text"}}, RuleType::kCSS, ExtractTarget::kText, "css", "text"},
      {"xpath html", {{"type", "xpath"}, {"target", "html"}}, RuleType::kXPath, ExtractTarget::kHTML, "xpath", "html"},
      {"regex attribute", {{"type", "regex"}, {"target", "attribute"}}, RuleType::kRegex, ExtractTarget::kAttribute,
       "regex", "attribute"},
      {"missing", Json::object(), RuleType::kUnknown, ExtractTarget::kUnknown, "", ""},
      {"words match exactly", {{"type", "CSS"}, {"target", "Text"}}, RuleType::kUnknown, ExtractTarget::kUnknown, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExtractionRule rule = c.in.get<ExtractionRule>();
    EXPECT_EQ(rule.Type, c.type);
    EXPECT_EQ(rule.Target, c.target);
    Json out = rule;
    EXPECT_EQ(out["type"], c.typeOut);
    EXPECT_EQ(out["target"], c.targetOut);
  }
}

// The cases give the ranges: TimeoutSec at or below zero becomes 10 and above 120 becomes 120;
// MaxPages has a floor of 1 and no ceiling; render 1–32, pagination 1–10, per host 1–30, hops
// 1–50; CrawlSpeedMs and MaxDepth are left as they are even when negative.
TEST(ConfigTest, ClampingRepairsOnlyTheSixRangedFields) {
  struct Case { const char* name; int64_t CrawlConfig::*field; int64_t in, want; };
  const Case kCases[] = {
      {"timeout zero", &CrawlConfig::TimeoutSec, 0, 10},
      {"timeout negative", &CrawlConfig::TimeoutSec, -5, 10},
      {"timeout above", &CrawlConfig::TimeoutSec, 121, 120},
      {"timeout at max", &CrawlConfig::TimeoutSec, 120, 120},
      {"max pages zero", &CrawlConfig::MaxPages, 0, 1},
      {"max pages large", &CrawlConfig::MaxPages, 5'000'000, 5'000'000},
      {"render zero", &CrawlConfig::MaxRenderConcurrency, 0, 1},
      {"render above", &CrawlConfig::MaxRenderConcurrency, 33, 32},
      {"pagination zero", &CrawlConfig::PaginationPriority, 0, 1},
      {"pagination above", &CrawlConfig::PaginationPriority, 11, 10},
      {"per host above", &CrawlConfig::MaxPerHost, 31, 30},
      {"per host zero", &CrawlConfig::MaxPerHost, 0, 1},
      {"hops above", &CrawlConfig::MaxRedirectHops, 51, 50},
      {"hops zero", &CrawlConfig::MaxRedirectHops, 0, 1},
      {"speed untouched", &CrawlConfig::CrawlSpeedMs, -3, -3},
      {"depth untouched", &CrawlConfig::MaxDepth, -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CrawlConfig config;
    // A member pointer lets one loop drive each int64 field.
    config.*c.field = c.in;
    // An unparsable pattern shows that clamping neither validates nor rewrites other fields.
    config.IncludeRegex = "([unclosed";
    ClampConfig(config);
    EXPECT_EQ(config.*c.field, c.want);
    EXPECT_EQ(config.IncludeRegex, "([unclosed");
  }
}

TEST(ConfigTest, DecodingWholeRecordsAndDecodingOver) {
  // A whole record: absent keys are zero values, not defaults.
  Result<CrawlConfig> whole = ConfigFromJson(Json{{"maxPages", 7}});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->MaxPages, 7);
  EXPECT_EQ(whole->UserAgent, "");
  EXPECT_FALSE(whole->CrawlInternal);
  EXPECT_FALSE(whole->CustomSitemaps.has_value());

  // Decoding over: absent keys keep their values; unknown keys are reported.
  CrawlConfig over;
  std::vector<std::string> unknown;
  // A null value counts as absent, so userAgent keeps its default; only keys the decoder does not
  // know are listed.
  ASSERT_TRUE(DecodeConfigOver(Json{{"maxDepth", 2}, {"colour", "red"}, {"userAgent", nullptr}}, over, &unknown).ok());
  EXPECT_EQ(over.MaxDepth, 2);
  EXPECT_EQ(over.UserAgent, CrawlConfig{}.UserAgent);
  EXPECT_EQ(unknown, std::vector<std::string>{"colour"});

  // A wrong type names its key and changes nothing.
  struct Bad { const char* name; Json in; const char* key; };
  const Bad kBad[] = {
      {"string for int", Json{{"maxDepth", 3}, {"maxPages", "10"}}, "maxPages"},
      {"float for int", Json{{"timeoutSec", 1.5}}, "timeoutSec"},
      {"int for flag", Json{{"renderJS", 1}}, "renderJS"},
      {"rule not object", Json{{"customExtractors", Json::array({1})}}, "customExtractors"},
      {"list of numbers", Json{{"customSitemaps", Json::array({1})}}, "customSitemaps"},
  };
  // The first case puts a valid key before the bad one, so the all-or-nothing check covers earlier
  // keys too.
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    CrawlConfig config;
    Error err = DecodeConfigOver(b.in, config);
    EXPECT_EQ(err.message(), std::string("invalid value for setting \"") + b.key + "\"");
    EXPECT_EQ(config, CrawlConfig{});
  }
  // A top-level value that is not an object is refused.
  EXPECT_FALSE(ConfigFromJson(Json::array()).ok());
}

TEST(ConfigTest, RedactionKeepsNoCredentialNorHeaderValue) {
  CrawlConfig c;
  c.BasicAuthUser = "ann";
  c.BasicAuthPassword = "s3cret";
  c.CustomHeaders = "X-Team: seo\nauthorization: Bearer abc\n Cookie : a=1; b=2\nProxy-Authorization:Basic zz\nX-Cookie-Note: keep";
  Json j = RedactedConfigJson(c);
  EXPECT_EQ(j["basicAuthUser"], "");
  EXPECT_EQ(j["basicAuthPassword"], "");
  // Each header keeps only its name, trimmed (" Cookie : a=1; b=2" gives "Cookie:"), whatever the
  // name is, and lines are joined without a trailing newline.
  EXPECT_EQ(j["customHeaders"], "X-Team:\nauthorization:\nCookie:\nProxy-Authorization:\nX-Cookie-Note:");
  EXPECT_EQ(j["maxPages"], c.MaxPages);
}

TEST(ConfigTest, ReadersAlwaysSeeWholeRecords) {
  CrawlConfig a, b;
  a.MaxPages = 1;
  a.UserAgent = "a";
  b.MaxPages = 2;
  b.UserAgent = "b";
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    for (int i = 0; i < 200000 && !done; ++i) {
      auto snap = CurrentConfig();
      // A snapshot counts as torn when MaxPages and UserAgent come from different records.
      if ((snap->MaxPages == 1) != (snap->UserAgent == "a") && snap->MaxPages != 100) ++torn;
    }
  });
  // The last write (i = 1999) sets a, so the update below edits a.
  for (int i = 0; i < 2000; ++i) SetCurrentConfig(i % 2 ? a : b);
  // The update must land on whatever record is current and stay visible afterwards.
  UpdateCurrentConfig([](CrawlConfig& c) { c.CrawlSubdomains = true; });
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(CurrentConfig()->CrawlSubdomains);
}

TEST(ProjectTest, FreshProjectCopiesTheCurrentConfigurationAndRoundTrips) {
  CrawlConfig c;
  c.MaxPages = 42;
  // Set before the reset so the fresh project's copy can be told from the defaults.
  SetCurrentConfig(c);
  ResetToDefault();
  std::shared_ptr<Project> p = CurrentProject();
  Json j = ProjectToJson(*p);
  EXPECT_EQ(j["manifest"]["name"], "Untitled Project");
  EXPECT_EQ(j["manifest"]["version"], "1.0.0");
  EXPECT_EQ(j["manifest"]["mode"], "spider");
  EXPECT_EQ(j["manifest"]["config"]["maxPages"], 42);
  EXPECT_EQ(j["filePath"], "");
  EXPECT_EQ(j["isDirty"], false);
  ProjectManifest back = j["manifest"].get<ProjectManifest>();
  EXPECT_EQ(back, p->Manifest);
  // readTime throws a JSON type error for text that is not RFC 3339.
  EXPECT_THROW(Json({{"createdAt", "yesterday"}}).get<ProjectManifest>(), Json::exception);
}

}  // namespace
}  // namespace brightwren::project
