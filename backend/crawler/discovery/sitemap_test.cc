/*
 * Tests the sitemap fetching and seeding functions against a local HTTP test server. It covers
 * plain, gzip, index and redirected sitemaps; the limits on index depth, file count, decompressed
 * bytes and URL count; the headers and user agent sent; and how each crawl's seeding refills the
 * sitemap registry. The fixture empties the registry before every test, since the registry is
 * process-wide. join renders a result as its error message or as its URLs, each followed by a
 * space.
 */
#include "backend/crawler/discovery/sitemap.h"

#include <chrono>

#include <gtest/gtest.h>

#include "backend/crawler/discovery/seeds.h"
#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/project/config.h"
#include "tests/support/http_test_server.h"

namespace brightwren::discovery {
namespace {

using testing::Gzip;
using testing::HttpTestServer;
using testing::TestResponse;
using namespace std::chrono_literals;

std::string urlset(const std::vector<std::string>& urls) {
  std::string x = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const std::string& u : urls) x += "<url><loc>" + u + "</loc></url>";
  return x + "</urlset>";
}

std::string index(const std::vector<std::string>& sitemaps) {
  std::string x = "<sitemapindex>";
  for (const std::string& s : sitemaps) x += "<sitemap><loc>" + s + "</loc></sitemap>";
  return x + "</sitemapindex>";
}

TestResponse xml(std::string body) { return {.ContentType = "application/xml", .Body = std::move(body)}; }

std::string join(const Result<std::vector<std::string>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (const std::string& u : *r) out += u + " ";
  return out;
}

class SitemapTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSitemapRegistry(); }
  HttpTestServer server;
  std::string u(std::string_view path) { return server.URL(path); }
};

TEST_F(SitemapTest, ReadsFilesAndIndexes) {
  server.Serve("/plain.xml", xml(urlset({u("/a"), u("/b")})));
  // The index lists a missing file between two good ones; the expected result skips the failed
  // child and keeps the order of the others.
  server.Serve("/index.xml", xml(index({u("/plain.xml"), u("/missing.xml"), u("/z.xml.gz")})));
  server.Serve("/z.xml.gz", {.ContentType = "application/octet-stream", .Body = Gzip(urlset({u("/z")}))});
  // This path has no .gz name and an octet-stream type, so only its magic bytes mark it as gzip.
  server.Serve("/sniffed", {.ContentType = "application/octet-stream", .Body = Gzip(urlset({u("/g")}))});
  // Sent with Content-Encoding gzip, this body is expected to be read successfully despite its .gz
  // name.
  server.Serve("/encoded.xml.gz",
               {.ContentType = "application/xml", .Body = Gzip(urlset({u("/e")})), .Headers = {{"Content-Encoding", "gzip"}}});
  // self.xml lists itself and loop-b.xml, which lists self.xml back. Each is expected to be
  // fetched once, and since neither lists pages the result is empty.
  server.Serve("/self.xml", xml(index({u("/self.xml"), u("/loop-b.xml")}) ));
  server.Serve("/loop-b.xml", xml(index({u("/self.xml")}) + ""));
  server.Serve("/moved.xml", {.Status = 301, .Headers = {{"Location", u("/plain.xml")}}});
  server.Serve("/to-html", {.Status = 302, .Headers = {{"Location", u("/page")}}});
  server.Serve("/page", {.Body = "<html><body>not a sitemap</body></html>"});
  server.Serve("/bad.gz", {.ContentType = "application/octet-stream", .Body = "plainly not gzip"});
  // A redirect to a file URL is expected to fail the fetch, so no local file is read.
  server.Serve("/to-file.xml", {.Status = 302, .Headers = {{"Location", "file:///etc/hostname"}}});
  // Each deepN.xml lists page /dN and the next level as a child, in a chain of six files. With the
  // index depth limited to 3, pages from levels 0 to 3 arrive and deep4.xml is never requested.
  for (int depth = 0; depth <= 5; ++depth) {
    std::string next = "/deep" + std::to_string(depth + 1) + ".xml";
    server.Serve("/deep" + std::to_string(depth) + ".xml",
                 xml("<urlset><url><loc>" + u("/d" + std::to_string(depth)) + "</loc></url>" + "<sitemap><loc>" +
                     u(next) + "</loc></sitemap></urlset>"));
  }

  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "/plain.xml", u("/a") + " " + u("/b") + " "},
      {"index: own URLs, then children in order; failed child skipped", "/index.xml",
       u("/a") + " " + u("/b") + " " + u("/z") + " "},
      {"gzip by magic bytes", "/sniffed", u("/g") + " "},
      {"gz name, decoded by the client", "/encoded.xml.gz", u("/e") + " "},
      {"self-listing index read once", "/self.xml", ""},
      {"redirect followed", "/moved.xml", u("/a") + " " + u("/b") + " "},
      {"redirect to HTML yields nothing", "/to-html", ""},
      {"depth limit: levels 0 to 3", "/deep0.xml", u("/d0") + " " + u("/d1") + " " + u("/d2") + " " + u("/d3") + " "},
      {"404", "/missing.xml", "error: failed to fetch sitemap " + u("/missing.xml") + ": HTTP 404"},
      {"gz name without gzip", "/bad.gz", "error: failed to initialize gzip reader for " + u("/bad.gz") + ": invalid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = join(FetchAndParseSitemap(u(c.path), 10));
    // The gzip error ends with zlib's own message, so only its prefix is compared.
    if (c.want.starts_with("error: failed to initialize gzip")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(server.Hits("/self.xml"), 1);
  EXPECT_EQ(server.Hits("/loop-b.xml"), 1);
  EXPECT_EQ(server.Hits("/deep4.xml"), 0) << "depth 4 fails before it is fetched";
  EXPECT_TRUE(join(FetchAndParseSitemap(u("/to-file.xml"), 10)).starts_with("error: failed to fetch sitemap"));
  SitemapBudget fresh;
  // Called directly one level past the limit of 3, it is expected to fail with the depth message.
  Result<int64_t> tooDeep = parseSitemapRecursive(u("/plain.xml"), 10, 4, 3, fresh, [](std::string) {}, {});
  EXPECT_EQ(tooDeep.error().message(), "exceeded max sitemap index depth of 3");
  // This page came from a gzip child of an index.
  EXPECT_TRUE(IsInSitemap(u("/z"))) << "every URL found is registered";
}

TEST_F(SitemapTest, FileBudgetAndNoCredentialsOrDTD) {
  std::vector<std::string> children;
  for (int i = 0; i < 5; ++i) {
    std::string path = "/c" + std::to_string(i) + ".xml";
    server.Serve(path, xml(urlset({u("/p" + std::to_string(i))})));
    children.push_back(u(path));
  }
  server.Serve("/index.xml", xml(index(children)));
  SitemapBudget budget;
  budget.files = kMaxSitemapFiles - 3;  // Room for the index and two children.
  // The budget's file count carries across files. Starting three short of kMaxSitemapFiles, the
  // index, c0 and c1 use up the rest, so c2.xml is never requested.
  EXPECT_EQ(join(FetchAndParseSitemap(u("/index.xml"), 10, budget)), u("/p0") + " " + u("/p1") + " ");
  EXPECT_EQ(server.Hits("/c2.xml"), 0);

  server.Serve("/secret", {.Body = "https://leak.example/"});
  // The document declares an external entity that points at this server's /secret. Reading stops
  // at the declaration, so the result is empty and /secret is never requested.
  server.Serve("/dtd.xml", xml("<!DOCTYPE urlset [<!ENTITY x SYSTEM \"" + u("/secret") +
                               "\">]><urlset><url><loc>&x;</loc></url></urlset>"));
  EXPECT_EQ(join(FetchAndParseSitemap(u("/dtd.xml"), 10)), "");
  EXPECT_EQ(server.Hits("/secret"), 0);

  // None of these fetches had a crawl config, so each request is expected to carry no credentials
  // or custom header and to use the default sitemap user agent.
  for (const auto& r : server.Requests()) {
    SCOPED_TRACE(r.Path);
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("X-Token"));
    EXPECT_EQ(r.Header("User-Agent"), kSitemapUserAgent);
  }
}

// Records each pushed URL in order, checks that every push is at depth 0, and answers false for a
// URL it already holds, as a queue does for a duplicate.
struct Pushed {
  std::vector<std::string> urls;
  PushFunc push() {
    return [this](std::string url, int64_t depth) {
      EXPECT_EQ(depth, 0);
      if (std::find(urls.begin(), urls.end(), url) != urls.end()) return false;
      urls.push_back(std::move(url));
      return true;
    };
  }
};

TEST_F(SitemapTest, SeedsFromRobotsSitemapsOrTheConventionalOne) {
  HttpTestServer named;
  std::string n = named.URL("");
  // robots.txt names one.xml twice and two.xml once. one.xml lists one page twice and another page
  // on a foreign host; two.xml lists a page and an empty loc.
  named.Serve("/robots.txt", {.ContentType = "text/plain",
                              .Body = "Sitemap: " + n + "/one.xml\nSitemap: " + n + "/two.xml\nSitemap: " + n +
                                      "/one.xml\n"});
  named.Serve("/one.xml", xml(urlset({n + "/a", "https://other.example/x", n + "/a"})));
  named.Serve("/two.xml", xml(urlset({n + "/b", ""})));
  // Served but expected to stay unread, because robots.txt names sitemaps.
  named.Serve("/sitemap.xml", xml(urlset({n + "/never"})));

  // Credentials and custom headers go to robots.txt inside the site, never
  // to a sitemap.
  auto config = std::make_shared<project::CrawlConfig>();
  config->BasicAuthUser = "u";
  config->CustomHeaders = "X-Token: t";
  Pushed pushed;
  SeedResult seeds = IngestSeeds(n + "/", pushed.push(), config);
  EXPECT_EQ(seeds.StartURL, n + "/");
  // Added is expected to count only the sitemap pages the queue took, a and b. The start URL is
  // pushed first but not counted, and the other host's page is registered but never pushed.
  EXPECT_EQ(seeds.Added, 2);
  EXPECT_EQ(pushed.urls, (std::vector<std::string>{n + "/", n + "/a", n + "/b"}));
  EXPECT_EQ(named.Hits("/one.xml"), 1) << "a sitemap named twice is read once";
  EXPECT_EQ(named.Hits("/sitemap.xml"), 0);
  EXPECT_TRUE(IsInSitemap("https://other.example/x")) << "other hosts are registered but not queued";
  EXPECT_TRUE(IsInSitemap(n + "/b"));
  // The start URL came from the caller, not from a sitemap, so it is not registered.
  EXPECT_FALSE(IsInSitemap(n + "/"));
  for (const auto& r : named.Requests()) {
    SCOPED_TRACE(r.Path);
    EXPECT_EQ(r.HasHeader("X-Token"), r.Path == "/robots.txt");
  }

  // Another crawl starts: the registry forgets the first site.
  server.Serve("/sitemap.xml", xml(urlset({u("/s1"), u("/s2")})));
  Pushed second;
  SeedResult conventional = IngestSeeds(u("/"), second.push(), config);
  EXPECT_EQ(conventional.Added, 2);
  EXPECT_EQ(second.urls, (std::vector<std::string>{u("/"), u("/s1"), u("/s2")}));
  EXPECT_FALSE(IsInSitemap(n + "/b"));
  EXPECT_TRUE(IsInSitemap(u("/s1")));

  // With discovery off, only the start URL is pushed, yet seeding still empties the registry, so
  // /s1 from the previous crawl is gone.
  config->AutoDiscoverSitemaps = false;
  Pushed off;
  EXPECT_EQ(IngestSeeds(u("/x"), off.push(), config).Added, 0);
  EXPECT_EQ(off.urls, (std::vector<std::string>{u("/x")}));
  EXPECT_FALSE(IsInSitemap(u("/s1")));
}

TEST_F(SitemapTest, SitemapModeRegistersItsURLs) {
  // Registered before the ingestion and expected to be gone after it, since sitemap mode empties
  // the registry first.
  RegisterSitemapURL("https://earlier.example/a");
  server.Serve("/sm.xml", xml(urlset({u("/a"), "https://other.example/b", " "})));
  Pushed pushed;
  Result<int64_t> added = IngestSitemap(u("/sm.xml"), pushed.push(), project::CrawlConfig{});
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, 2);
  // The blank loc is skipped. Unlike seeding, this mode pushes the other host's URL as well as
  // registering it.
  EXPECT_EQ(pushed.urls, (std::vector<std::string>{u("/a"), "https://other.example/b"}));
  EXPECT_TRUE(IsInSitemap(u("/a")));
  EXPECT_TRUE(IsInSitemap("https://other.example/b"));
  EXPECT_FALSE(IsInSitemap("https://earlier.example/a"));

  // In this mode a sitemap with no URLs is an error, as is one that cannot be fetched.
  server.Serve("/empty.xml", xml(urlset({})));
  EXPECT_EQ(IngestSitemap(u("/empty.xml"), pushed.push(), {}).error().message(),
            "sitemap " + u("/empty.xml") + " lists no URLs");
  EXPECT_EQ(IngestSitemap(u("/nothing.xml"), pushed.push(), {}).error().message(),
            "failed to fetch sitemap " + u("/nothing.xml") + ": HTTP 404");
}

// URLs reach the queue while their file is still arriving, and one
// ingestion reads no more than its bounds of decompressed bytes and URLs,
// however the files are packed; what lies past a bound is never fetched.
TEST_F(SitemapTest, URLsArriveAsTheyAreReadWithinTheIngestionsBounds) {
  // The one-entry urlset is followed by 400 spaces and sent 150 bytes at a time with a 400 ms
  // pause, so more chunks arrive after the entry has closed.
  server.Serve("/slow.xml", {.ContentType = "application/xml",
                             .Body = urlset({u("/first")}) + std::string(400, ' '),
                             .ChunkBytes = 150,
                             .ChunkDelay = 400ms});
  SitemapBudget budget;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAt{};
  ASSERT_TRUE(StreamSitemap(u("/slow.xml"), 10, budget, [&](std::string) { firstAt = std::chrono::steady_clock::now() - start; }).ok());
  // firstAt is when the callback ran. At least 300 ms must remain after it before StreamSitemap
  // returns, which holds only if URLs are handed over while the file is still arriving.
  EXPECT_LT(firstAt + 300ms, std::chrono::steady_clock::now() - start) << "the first URL came before the file ended";

  // Five gzip files of 2 MB each, one URL at the end of each.
  std::vector<std::string> children;
  for (int i = 0; i < 5; ++i) {
    std::string path = "/big" + std::to_string(i) + ".xml.gz";
    // Each file decompresses to just over 2 MiB, with its one entry at the end.
    std::string padded = "<urlset>" + std::string(2 << 20, ' ') + "<url><loc>" + u("/p" + std::to_string(i)) +
                         "</loc></url></urlset>";
    server.Serve(path, {.ContentType = "application/octet-stream", .Body = Gzip(padded)});
    children.push_back(u(path));
  }
  server.Serve("/big-index.xml", xml(index(children)));
  std::vector<std::string> got;
  auto collect = [&](std::string url) { got.push_back(std::move(url)); };
  SitemapBudget bytes;
  // The 3 MiB byte budget is shared across files. big0 uses a little over 2 MiB and yields /p0.
  // The rest, under 1 MiB, runs out inside big1's padding before its entry, and big2 to big4 are
  // never fetched.
  bytes.maxBytes = 3 << 20;
  ASSERT_TRUE(StreamSitemap(u("/big-index.xml"), 10, bytes, collect).ok());
  EXPECT_EQ(got, (std::vector<std::string>{u("/p0")}));
  EXPECT_TRUE(bytes.capped);
  EXPECT_LE(bytes.bytes, 3 << 20);
  EXPECT_EQ(server.Hits("/big2.xml.gz") + server.Hits("/big3.xml.gz") + server.Hits("/big4.xml.gz"), 0);

  got.clear();
  server.Serve("/many.xml", xml(urlset({u("/a"), u("/b"), u("/c"), u("/d")})));
  server.Serve("/more.xml", xml(urlset({u("/e")})));
  server.Serve("/many-index.xml", xml(index({u("/many.xml"), u("/more.xml")})));
  SitemapBudget urls;
  // With room for three URLs, a to c are handed over, d is dropped and more.xml is never
  // requested; the result is the count handed over.
  urls.maxURLs = 3;
  Result<int64_t> handed = StreamSitemap(u("/many-index.xml"), 10, urls, collect);
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(*handed, 3);
  EXPECT_EQ(got, (std::vector<std::string>{u("/a"), u("/b"), u("/c")}));
  EXPECT_TRUE(urls.capped);
  EXPECT_EQ(server.Hits("/more.xml"), 0);
}

// Robots.txt and sitemaps are asked for with the crawl's user agent, like
// its pages.
TEST_F(SitemapTest, RobotsAndSitemapsAreFetchedWithTheConfiguredUserAgent) {
  server.Serve("/robots.txt", {.ContentType = "text/plain", .Body = "Sitemap: " + u("/listed.xml") + "\n"});
  server.Serve("/listed.xml", xml(index({u("/child.xml")})));
  server.Serve("/child.xml", xml(urlset({u("/a")})));
  server.Serve("/mode.xml", xml(urlset({u("/b")})));
  auto config = std::make_shared<project::CrawlConfig>();
  config->UserAgent = "ExampleBot/2.0 (+https://bot.example/)";
  Pushed seeded, listed;
  IngestSeeds(u("/"), seeded.push(), config);
  ASSERT_TRUE(IngestSitemap(u("/mode.xml"), listed.push(), *config).ok());
  std::string got;
  for (const auto& r : server.Requests()) got += r.Path + " " + r.Header("User-Agent") + "\n";
  // The configured agent is expected on robots.txt, on the sitemap it names and that sitemap's
  // child during seeding, and then on the sitemap read in sitemap mode. The requests come in that
  // order, with no other request such as /sitemap.xml.
  EXPECT_EQ(got,
            "/robots.txt ExampleBot/2.0 (+https://bot.example/)\n/listed.xml ExampleBot/2.0 (+https://bot.example/)\n"
            "/child.xml ExampleBot/2.0 (+https://bot.example/)\n/mode.xml ExampleBot/2.0 (+https://bot.example/)\n");
}

}  // namespace
}  // namespace brightwren::discovery
