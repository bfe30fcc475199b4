/*
 * Table-driven tests of the crawl-trap heuristics and of AdmissionRules. Each row is wrapped in
 * SCOPED_TRACE with its name, so a failure shows which row broke as well as the URL. The
 * configuration test builds a fresh default CrawlConfig for every row and lets a lambda change
 * only the fields under test. The last test checks that two rule sets built from different
 * configurations judge independently of each other.
 */
#include "backend/frontier/admission.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/project/config.h"

namespace brightwren::frontier {
namespace {

// Builds n distinct segments, "/s0/s1/.../s{n-1}", so that only the segment count can make the
// path a trap; segments(3) gives "/s0/s1/s2".
std::string segments(int n) {
  std::string path;
  for (int i = 0; i < n; ++i) path += "/s" + std::to_string(i);
  return path;
}

TEST(CrawlTrapTest, Heuristics) {
  struct Case {
    const char* name;
    std::string url;
    bool trap;
  };
  const std::string kBase = "https://example.com";
  // In "empty segments count", "/a" plus 16 slashes plus "b" splits into a, 15 empty segments and
  // b, 17 in all, which passes the limit of 16. In "keys cut at a semicolon", p;1, p;2 and p all
  // count as p, a third occurrence. In "cycle compares earlier segments whole", a;1 differs from
  // a;2, so there is no cycle.
  const Case kCases[] = {
      {"two-segment cycle", kBase + "/a/b/a/b", true},
      {"half a cycle", kBase + "/a/b/a", false},
      {"third occurrence", kBase + "/x/y/x/z/x", true},
      {"three in a row", kBase + "/x/x/x", true},
      {"occurrences fold case and white space", kBase + "/X/x/%20x%20", true},
      {"three semicolons", kBase + "/a;b;c;d", true},
      {"two semicolons", kBase + "/a;b;c", false},
      {"semicolons count decoded", kBase + "/a%3Bb%3Bc%3Bd", true},
      {"cycle in the decoded path", kBase + "/a%2Fb%2Fa%2Fb", true},
      {"keys cut at a semicolon", kBase + "/p;1/q/p;2/r/p", true},
      {"cycle compares earlier segments whole", kBase + "/a;1/b/a;2/b", false},
      {"16 segments", kBase + segments(16), false},
      {"17 segments", kBase + segments(17), true},
      {"empty segments count", kBase + "/a" + std::string(16, '/') + "b", true},
      {"empty segments are not keys", kBase + "/a//b//c", false},
      {"root with a repeated parameter", kBase + "/?id=1&id=2&id=3", false},
      {"empty path with a repeated parameter", kBase + "?id=1&id=2&id=3", false},
      {"repeated parameter", kBase + "/p?id=1&id=2&id=3", true},
      {"names are decoded", kBase + "/p?i+d=1&i%20d=2&i d=3", true},
      {"twice is fine", kBase + "/p?id=1&id=2&x=3", false},
      {"query with a semicolon is not examined", kBase + "/p?id=1&id=2&id=3;x", false},
      {"query with a bad escape is not examined", kBase + "/p?id=1&id=2&id=%zz", false},
      {"plain page", kBase + "/blog/2024/05/post", false},
      {"does not parse", "http://exa mple.com/x/x/x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isCrawlTrap(c.url), c.trap) << c.url;
  }
}

TEST(PermittedTest, RulesOfTheConfiguration) {
  using Change = std::function<void(project::CrawlConfig&)>;
  // The change for rows that keep the default configuration.
  const Change kDefaults = [](project::CrawlConfig&) {};
  struct Case {
    const char* name;
    Change change;
    std::string url;
    bool permitted;
  };
  const Case kCases[] = {
      {"plain http", kDefaults, "http://example.com/", true},
      {"upper-case https", kDefaults, "HTTPS://Example.com/a", true},
      {"ftp", kDefaults, "ftp://example.com/file", false},
      {"local file", kDefaults, "file:///etc/passwd", false},
      {"javascript", kDefaults, "javascript:alert(1)", false},
      {"data", kDefaults, "data:text/html,<p>x</p>", false},
      {"mail", kDefaults, "mailto:someone@example.com", false},
      {"no scheme", kDefaults, "//example.com/a", false},
      {"no host", kDefaults, "http:///etc/passwd", false},
      {"opaque http", kDefaults, "http:example.com", false},
      {"does not parse", kDefaults, "http://exa mple.com/", false},
      {"trap", kDefaults, "http://example.com/a/b/a/b", false},
      {"at the length limit", [](auto& c) { c.MaxURLLength = 20; }, "http://example.com/1", true},
      {"over the length limit", [](auto& c) { c.MaxURLLength = 20; }, "http://example.com/12", false},
      {"no length limit", [](auto& c) { c.MaxURLLength = 0; }, "http://example.com/" + std::string(5000, 'a'),
       true},
      {"distinct names at the limit", [](auto& c) { c.MaxQueryParams = 2; }, "http://example.com/p?a=1&b=2&a=3",
       true},
      {"too many names", [](auto& c) { c.MaxQueryParams = 2; }, "http://example.com/p?a&b&c", false},
      {"excluded", [](auto& c) { c.ExcludeRegex = R"(\.pdf$)"; }, "http://example.com/x.pdf", false},
      {"not excluded", [](auto& c) { c.ExcludeRegex = R"(\.pdf$)"; }, "http://example.com/x.html", true},
      {"included (searched, not anchored)", [](auto& c) { c.IncludeRegex = "/blog/"; }, "http://example.com/blog/x",
       true},
      {"not included", [](auto& c) { c.IncludeRegex = "/blog/"; }, "http://example.com/shop", false},
      {"exclusion wins",
       [](auto& c) {
         c.IncludeRegex = "/blog/";
         c.ExcludeRegex = "draft";
       },
       "http://example.com/blog/draft", false},
      {"bad include ignored", [](auto& c) { c.IncludeRegex = "(["; }, "http://example.com/shop", true},
      {"bad exclude ignored", [](auto& c) { c.ExcludeRegex = "(["; }, "http://example.com/shop", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    project::CrawlConfig config;
    c.change(config);
    // A new rule set for each row, so patterns compiled for one row never reach the next.
    EXPECT_EQ(AdmissionRules(config).Permits(c.url), c.permitted) << c.url;
  }
}

TEST(PermittedTest, EachRuleSetKeepsItsConfiguration) {
  const std::string url = "http://example.com/private/x";
  project::CrawlConfig excluding;
  excluding.ExcludeRegex = "/private/";
  // strict is built from the excluding configuration and open from the defaults.
  const AdmissionRules strict(excluding), open;
  EXPECT_FALSE(strict.Permits(url));
  EXPECT_TRUE(open.Permits(url));
  // A URL of 19 plus 2048 bytes, 2067 in all, which is over the default length limit.
  EXPECT_FALSE(open.Permits("http://example.com/" + std::string(2048, 'a'))) << "the default length limit";
  // strict is asked again after open has been used, to show the two rule sets keep apart.
  EXPECT_FALSE(strict.Permits(url));
}

}  // namespace
}  // namespace brightwren::frontier
