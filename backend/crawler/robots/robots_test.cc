/*
 * Tests robots parsing, matching and fetching. A table of robots bodies goes through ParseRobots
 * with one fixed user agent, and IsAllowed decisions are checked path by path. Other tests cover
 * sitemap collection, product tokens, pattern compilation and the byte-prefix fallback. Fetch
 * tests run local HttpTestServer instances through the process-wide cache and count their
 * robots.txt hits; a last test checks expiry on a private cache.
 */
#include "backend/crawler/robots/robots.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "backend/project/config.h"
#include "tests/support/http_test_server.h"

namespace brightwren::robots {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// One request path and the decision expected for it.
struct Decision {
  const char* path;
  bool allowed;
};

TEST(RobotsTest, ParsesGroupsAndDecidesByLongestMatch) {
  struct Case {
    const char* name;
    std::string_view body;
    std::vector<Decision> decisions;
  };
  // In "own group beats the wildcard group", /private is allowed because only the brightwren group
  // applies. In the end-anchor case, the query makes the path end after "download=1", so "$" fails
  // and the URL is allowed. The path "" counts as "/".
  const Case kCases[] = {
      {"longer allow wins", "User-agent: *\nDisallow: /a\nAllow: /a/b\n",
       {{"/a/b/c", true}, {"/a/x", false}, {"/b", true}}},
      {"equal length: allow wins", "User-agent: *\nDisallow: /a\nAllow: /a\n", {{"/a", true}}},
      {"wildcard and end anchor", "User-agent: *\nDisallow: /*.pdf$\n",
       {{"/files/x.pdf", false}, {"/files/x.pdf?download=1", true}}},
      {"everything but robots.txt", "User-agent: *\nDisallow: /\n",
       {{"/", false}, {"/x", false}, {"/robots.txt", true}, {"", false}}},
      {"own group beats the wildcard group",
       "User-agent: *\nDisallow: /private\n\nUser-agent: Brightwren\nDisallow: /tmp\n",
       {{"/private", true}, {"/tmp/x", false}}},
      {"another crawler's group binds nothing", "User-agent: otherbot\nDisallow: /\n", {{"/x", true}}},
      {"empty disallow closes the agent list",
       "User-agent: *\nDisallow:\nUser-agent: brightwren\nDisallow: /only-us\n",
       {{"/only-us", false}, {"/x", true}}},
      {"consecutive agents share a group", "User-agent: a\nUser-agent: brightwren\nDisallow: /s\n", {{"/s", false}}},
      {"rule before any agent ignored", "Disallow: /\nUser-agent: *\nDisallow: /x\n", {{"/", true}, {"/x", false}}},
      {"query takes part", "User-agent: *\nDisallow: /search?q=\n", {{"/search?q=shoes", false}, {"/search", true}}},
      {"comments, BOM, CRLF and odd case",
       "\xEF\xBB\xBFUSER-AGENT: * # all\r\nDISALLOW: /a # no\r\nnonsense line\r\n", {{"/a", false}, {"/b", true}}},
      {"special characters are literal", "User-agent: *\nDisallow: /a+b(c)[d]?\n",
       {{"/a+b(c)[d]?x", false}, {"/aab(c)[d]", true}}},
      {"a dollar inside anchors, so it never matches", "User-agent: *\nDisallow: /a$b\n",
       {{"/a", true}, {"/a$b", true}}},
      {"merged own groups", "User-agent: brightwren\nDisallow: /x\n\nUser-agent: brightwren\nDisallow: /y\n",
       {{"/x", false}, {"/y", false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // This user agent gives the product token "brightwren", so groups naming Brightwren in any
    // case apply.
    RobotsData data = ParseRobots(c.body, "Brightwren/1.0 (Mozilla/5.0 compatible)");
    for (const Decision& d : c.decisions) {
      SCOPED_TRACE(d.path);
      EXPECT_EQ(data.IsAllowed(d.path), d.allowed);
    }
  }
}

TEST(RobotsTest, SitemapLinesAnywhere) {
  // The first Sitemap comes before any group and the empty one is skipped. The group for "x" does
  // not match the token "brightwren" of the empty user agent, and no "*" group exists, so no rules
  // are kept.
  RobotsData data = ParseRobots("Sitemap: https://e.com/a.xml\nUser-agent: x\nSitemap: https://e.com/b.xml\nSitemap:\n",
                                "");
  EXPECT_EQ(data.Sitemaps, (std::vector<std::string>{"https://e.com/a.xml", "https://e.com/b.xml"}));
  EXPECT_TRUE(data.Rules.empty());
}

TEST(RobotsTest, ProductTokenAndPatterns) {
  // "(x) Foo" gives "x)" because ")" is not a separator; "///" is all separators and comes back
  // whole.
  const std::pair<const char*, const char*> kTokens[] = {
      {"", "brightwren"}, {"Brightwren/1.0 (Mozilla/5.0 compatible)", "brightwren"},
      {"  MyBot;v2", "mybot"}, {"(x) Foo", "x)"}, {"///", "///"}};
  for (const auto& [ua, want] : kTokens) {
    SCOPED_TRACE(ua);
    EXPECT_EQ(extractProductToken(ua), want);
  }
  EXPECT_EQ(compileRulePattern(""), nullptr);
  // "*" becomes ".*", the dot is escaped and the final "$" stays as the end anchor.
  EXPECT_EQ(compileRulePattern("/a*b.c$")->pattern(), "^/a.*b\\.c$");
  // A pattern RE2 rejects (invalid UTF-8) falls back to a byte prefix.
  Rule raw{"/\xFF", false, 2, compileRulePattern("/\xFF")};
  EXPECT_EQ(raw.compiled, nullptr);
  EXPECT_TRUE(matchRule(raw, "/\xFF/x"));
  EXPECT_FALSE(matchRule(raw, "/x"));
}

TEST(RobotsFetchTest, FetchesOncePerSiteAndFailuresAllowEverything) {
  HttpTestServer ok;
  ok.Serve("/robots.txt", {.ContentType = "text/plain", .Body = "User-agent: *\nDisallow: /private\n"});
  // With no robots.txt served, its fetch gets a 404 and the site allows everything.
  HttpTestServer missing;  // Answers 404 to everything.
  HttpTestServer broken;
  broken.Serve("/robots.txt", {.Status = 500, .Body = "User-agent: *\nDisallow: /\n"});
  HttpTestServer moved;
  moved.Serve("/robots.txt", {.Status = 301, .Headers = {{"Location", ok.URL("/robots.txt")}}});

  struct Case {
    const char* name;
    std::string url;
    bool allowed;
  };
  // "cached" reuses the ok server's entry, so its robots.txt is fetched once for three URLs; a 301
  // is not 2xx and so allows everything; "/private" has no "://" and is allowed without a fetch.
  const Case kCases[] = {
      {"disallowed", ok.URL("/private/a?x=1"), false},
      {"allowed", ok.URL("/public"), true},
      {"cached", ok.URL("/private"), false},
      {"404", missing.URL("/private"), true},
      {"500", broken.URL("/private"), true},
      {"redirect not followed", moved.URL("/private"), true},
      {"no host", "/private", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAllowed(c.url), c.allowed);
  }
  EXPECT_EQ(ok.Hits("/robots.txt"), 1);
  EXPECT_EQ(broken.Hits("/robots.txt"), 1);
  EXPECT_TRUE(IsAllowed(broken.URL("/x")));
  // The empty set cached after the 500 answers this later URL without a second fetch.
  EXPECT_EQ(broken.Hits("/robots.txt"), 1) << "a failure is cached too";
  // The key drops path and query and equals the server's base URL.
  EXPECT_EQ(RobotsSiteKey(ok.URL("/a/b?c")), ok.URL(""));
  EXPECT_EQ(RobotsSiteKey("//host/x"), "");
}

TEST(RobotsFetchTest, RespectRobotsOffFetchesNothing) {
  auto config = std::make_shared<project::CrawlConfig>();
  config->RespectRobots = false;
  HttpTestServer server;
  server.Serve("/robots.txt", {.ContentType = "text/plain", .Body = "User-agent: *\nDisallow: /\n"});
  // With RespectRobots off, IsAllowed returns before any fetch, so the Disallow never takes
  // effect.
  EXPECT_TRUE(IsAllowed(server.URL("/x"), {.Config = config}));
  EXPECT_EQ(server.Hits("/robots.txt"), 0);
}

TEST(RobotsFetchTest, RulesAreReadForTheContextsUserAgent) {
  HttpTestServer server;
  server.Serve("/robots.txt", {.ContentType = "text/plain",
                               .Body = "User-agent: otherbot\nDisallow: /\n\nUser-agent: *\nDisallow: /private\n"});
  auto config = std::make_shared<project::CrawlConfig>();
  config->UserAgent = "OtherBot/2.0";
  const http::RequestContext ctx{.Config = config};
  // The otherbot group applies because its agent occurs in the token "otherbot", so the "*" group
  // is skipped and even /public is disallowed.
  EXPECT_FALSE(IsAllowed(server.URL("/public"), ctx));
  EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "OtherBot/2.0");
}

TEST(RobotsFetchTest, CredentialsGoOnlyToTheCrawledSite) {
  auto config = std::make_shared<project::CrawlConfig>();
  config->BasicAuthUser = "u";
  config->BasicAuthPassword = "p";
  config->CustomHeaders = "X-Token: t";
  HttpTestServer site;
  HttpTestServer other;
  // The site set holds only site's URL; the other server, written with localhost, is not in it.
  http::RequestContext ctx{std::make_shared<const url::SiteSet>(std::vector<std::string>{site.URL("/")}, false), {}, {},
                           config};
  EXPECT_TRUE(IsAllowed(site.URL("/a"), ctx));
  EXPECT_TRUE(IsAllowed("http://localhost:" + std::to_string(other.Port()) + "/a", ctx));
  // Both servers serve no robots.txt, so each is fetched once and both URLs are allowed.
  ASSERT_EQ(site.Requests().size(), 1u);
  EXPECT_EQ(site.Requests()[0].Header("Authorization"), "Basic dTpw");
  EXPECT_EQ(site.Requests()[0].Header("X-Token"), "t");
  ASSERT_EQ(other.Requests().size(), 1u);
  // The robots request to the other server carries neither the Basic credentials nor the custom
  // header.
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  EXPECT_FALSE(other.Requests()[0].HasHeader("X-Token"));
}

TEST(RobotsCacheTest, EntriesExpire) {
  // A private cache with a one-second lifetime, so this test does not touch the process-wide
  // cache.
  auto cache = NewCache(std::chrono::seconds(1));
  cache->Set("https://e.com", std::make_shared<const RobotsData>());
  EXPECT_NE(cache->Get("https://e.com"), nullptr);
  EXPECT_EQ(cache->Get("https://f.com"), nullptr);
  // Sleeping 1100 ms passes the one-second expiry, after which Get returns null though the entry
  // is still stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(cache->Get("https://e.com"), nullptr);
}

}  // namespace
}  // namespace brightwren::robots
