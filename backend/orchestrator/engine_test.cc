/*
 * Tests of the crawl engine, run against local HTTP test servers. Each test sets the process's
 * crawl settings through configure and starts a run with RunEngine, ResumeEngine or the jobs API.
 * It then checks four things: rows in the current crawl database (through SQL counts), request
 * counts on the servers, the session catalogue, and the progress reports a RecordingSink captures.
 * Tests that pause, resume or clear run the crawl on a thread of their own and drive it from the
 * test thread, polling with waitFor. The config, event sink, current database and pipeline fault
 * hook are process-wide, so tests that install a sink or a fault hook clear it again afterwards.
 */
#include "backend/orchestrator/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/api/jobs_api.h"
#include "backend/api/results_api.h"
#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/orchestrator/active_session.h"
#include "backend/orchestrator/worker_pool.h"
#include "backend/project/config.h"
#include "backend/storage/catalog.h"
#include "backend/storage/database.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/paged_query.h"
#include "backend/telemetry/logger.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::orchestrator {
namespace {

using testing::CountRows;

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// Keeps the payload of each progress report. A mutex guards the vector because the crawl's threads
// emit while the test thread reads through last and count.
class RecordingSink : public platform::EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    std::scoped_lock lock(mu);
    // Other event names are dropped, so count is a count of progress reports alone.
    if (name == "onCrawlProgress") progress.push_back(payload);
  }
  Json last() {
    std::scoped_lock lock(mu);
    // Gives a null Json before the first report; callers check is_null before reading "crawled".
    return progress.empty() ? Json() : progress.back();
  }
  size_t count() {
    std::scoped_lock lock(mu);
    return progress.size();
  }
  std::mutex mu;
  std::vector<Json> progress;
};

// A generated site: a home page linking to pages /p/1../p/N-1, each of which
// links home and onwards, plus redirects, a chain, a loop, a 404, a 500, a
// robots-blocked folder, duplicates and missing headings. The server counts
// requests in flight to check politeness.
class FixtureSite {
 public:
  // `delay` holds each page response open so that concurrent workers overlap, which is what makes
  // MaxInFlight a measure of politeness. Every route is registered here, before any request can
  // arrive.
  explicit FixtureSite(int pages, std::chrono::milliseconds delay = 0ms) : pages_(pages), delay_(delay) {
    // Disallows /private/, so /private/secret has a route but a correct crawl never requests it
    // (its Hits stay 0).
    server_.Serve("/robots.txt", TestResponse{.ContentType = "text/plain", .Body = "User-agent: *\nDisallow: /private/\n"});
    server_.Get("/", [this](const TestRequest&) { return page(0); });
    // Page numbers come from the path: "/p/12".substr(3) is "12", so page(12) is served.
    server_.Get("/p/[0-9]+", [this](const TestRequest& r) { return page(std::stoi(r.Path.substr(3))); });
    // /old ends on /p/1, /chain1 reaches /p/2 after three hops, and /loop-a and /loop-b point at
    // each other.
    server_.Serve("/old", TestResponse{.Status = 301, .Headers = {{"Location", "/p/1"}}});
    server_.Serve("/chain1", TestResponse{.Status = 301, .Headers = {{"Location", "/chain2"}}});
    server_.Serve("/chain2", TestResponse{.Status = 302, .Headers = {{"Location", "/chain3"}}});
    server_.Serve("/chain3", TestResponse{.Status = 301, .Headers = {{"Location", "/p/2"}}});
    server_.Serve("/loop-a", TestResponse{.Status = 301, .Headers = {{"Location", "/loop-b"}}});
    server_.Serve("/loop-b", TestResponse{.Status = 301, .Headers = {{"Location", "/loop-a"}}});
    server_.Serve("/error", TestResponse{.Status = 500, .Body = "<title>Oops</title>"});
    server_.Serve("/private/secret", TestResponse{.Body = "<title>Secret</title>"});
  }

  std::string URL(const std::string& path = "/") const { return server_.URL(path); }
  int Hits(const std::string& path) const { return server_.Hits(path); }
  int MaxInFlight() const { return maxInFlight_; }
  std::vector<TestRequest> Requests() const { return server_.Requests(); }

 private:
  // Builds page n and tracks how many page requests are being served at once.
  TestResponse page(int n) {
    int now = ++inFlight_;
    // Raises maxInFlight_ to `now` only when `now` is larger. On a failed exchange,
    // compare_exchange_weak reloads `seen`, so the loop ends once the stored maximum is at least
    // `now` or the swap succeeds.
    for (int seen = maxInFlight_; now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {}
    if (delay_.count()) std::this_thread::sleep_for(delay_);
    // Every page with n % 5 == 4 shares a title. Of pages 0..9, that is pages 4 and 9, which gives
    // the duplicate-title issue.
    std::string title = n % 5 == 4 ? "Shared title for several pages of the site" : "Page " + std::to_string(n) + " of the fixture site, long enough";
    std::string body = "<html><head><title>" + title + "</title></head><body>";
    // Pages with n % 3 == 2 get no H1. Of pages 0..9, that is pages 2, 5 and 8: the three 200
    // pages without an H1 that the first test expects.
    if (n % 3 != 2) body += "<h1>Heading " + std::to_string(n) + "</h1>";
    body += "<p>Some words on this page make a little visible text.</p><a href=\"/\">Home</a>";
    if (n == 0) {
      // The home page links only /p/1../p/3 (fewer on small sites), so deeper pages are reached
      // only through each page's "next" link. This makes depth grow with n.
      for (int i = 1; i < std::min(pages_, 4); ++i) body += "<a href=\"/p/" + std::to_string(i) + "\">p" + std::to_string(i) + "</a>";
      body += "<a href=\"/old\">old</a><a href=\"/chain1\">chain</a><a href=\"/loop-a\">loop</a>"
              "<a href=\"/missing\">missing</a><a href=\"/error\">error</a><a href=\"/private/secret\">secret</a>"
              "<a href=\"https://external.invalid/x\">external</a><img src=\"/img/logo.png\" alt=\"Logo\">";
    }
    // The chain of "next" links ends at the last page, pages_ - 1.
    if (n + 1 < pages_) body += "<a href=\"/p/" + std::to_string(n + 1) + "\">next</a>";
    body += "</body></html>";
    // Decremented only after the delay, so requests count as in flight for the whole time they are
    // held.
    --inFlight_;
    return TestResponse{.Body = body};
  }

  HttpTestServer server_;
  const int pages_;
  const std::chrono::milliseconds delay_;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
};


// Replaces the whole current config with a fresh CrawlConfig: no crawl delay, a 5 s timeout and
// image checks off. Tests that expect every page crawled pass 0 for maxPages, and the 400-page
// chain test passes -1 for maxDepth.
void configure(int64_t maxPages, int64_t maxPerHost = 3, int64_t maxDepth = 50) {
  project::CrawlConfig c;
  c.MaxPages = maxPages;
  c.CrawlSpeedMs = 0;
  c.MaxPerHost = maxPerHost;
  c.MaxDepth = maxDepth;
  c.TimeoutSec = 5;
  c.CrawlImages = false;
  project::SetCurrentConfig(c);
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// How many of the indexes that a crawl builds only when it ends the current
// database has: two of images, 23 sort indexes of pages (all but the id's)
// and the search table.
int64_t deferredIndexes() {
  // Counts rows of sqlite_master in the current database: the three named indexes, the sort
  // indexes other than idx_pages_sort_id, and the pages_search table.
  return testing::CountRows(
      "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'index' AND name IN "
      "('idx_images_status', 'idx_images_size', 'idx_links_external_summary')) OR (type = 'index' AND name LIKE "
      "'idx_pages_sort_%' AND name != 'idx_pages_sort_id') OR (type = 'table' AND name = 'pages_search')");
}
// The three named indexes, the 23 sort indexes and the one search table; the tests compare
// deferredIndexes against this total.
constexpr int64_t kDeferredIndexes = 3 + 23 + 1;

// How many single-column indexes of pages, which a running crawl has in
// place of the sort indexes that start with the same column, the current
// database has.
int64_t sortPrefixIndexes() {
  // Expected to be 8 (every name in the list) while a crawl runs and 0 once it has ended and built
  // its sort indexes.
  return testing::CountRows(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_pages_status', "
      "'idx_pages_indexable', 'idx_pages_depth', 'idx_pages_inlinks', 'idx_pages_canonical', 'idx_pages_title', "
      "'idx_pages_h1', 'idx_pages_body_hash')");
}

// On FixtureSite(10), the expected counts follow from the fixture's fixed shape. Its pages also
// give the later assertions on duplicate titles, missing H1s and depths.
TEST(EngineTest, SpiderCrawlStoresPagesLinksHopsAndIssues) {
  FixtureSite site(10, 5ms);
  configure(100);
  auto sink = std::make_shared<RecordingSink>();
  SetContext(sink);
  // The jobs API is used here instead of RunEngine, and returns the same result word.
  api::JobsAPI jobs;
  EXPECT_EQ(jobs.StartCrawl(site.URL("/")), "Complete");

  // 10 pages, /old, 3 chain hops, 2 loop ends, /missing, /error, the blocked
  // page, and the external link's host is never fetched.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 200"), 10);
  // /missing has no route on the server, and is the only 404 the crawl meets.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 404"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 500"), 1);
  // The blocked page still gets a row: status 0, the robots reason as its description, and not
  // indexable.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url LIKE '%/private/secret' AND status_code = 0"
                  " AND description = 'Disallowed by robots.txt' AND indexable = 0"),
            1);
  EXPECT_EQ(site.Hits("/private/secret"), 0) << "robots-blocked URLs are never fetched";
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links WHERE anchor_text = 'p1' AND target_url LIKE '%/p/1'"), 1)
      << "anchor text is stored with the link";
  // A redirect is stored as an internal link from its source, with "Redirect (<status>)" as its
  // anchor text.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links WHERE anchor_text = 'Redirect (301)' AND link_type = 'internal'"
                  " AND source_url LIKE '%/old'"),
            1);
  // At least three, because the chain /chain1 → /chain2 → /chain3 → /p/2 has three hops.
  EXPECT_GE(testing::CountRows("SELECT COUNT(*) FROM redirect_hops WHERE initial_url LIKE '%/chain1'"), 3);
  // The loop is traced from /loop-a; /loop-b is never queued because a loop
  // submits nothing.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM redirect_hops WHERE is_loop = 1"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url LIKE '%/loop-b'"), 0);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links WHERE link_type = 'external'"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE alt_text = 'Logo'"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE h1 = '' AND status_code = 200"), 3);
  // One hit each: the crawl never fetches a page twice, even though every page links home.
  for (const char* path : {"/", "/p/5", "/p/9"}) EXPECT_EQ(site.Hits(path), 1) << path;
  EXPECT_EQ(site.Hits("/img/logo.png"), 0) << "no image is checked when image crawling is off";
  // configure's default MaxPerHost is 3, and the 5 ms delay lets requests overlap.
  EXPECT_LE(site.MaxInFlight(), 3) << "never more than MaxPerHost requests at once";

  // The post-crawl analysis ran: depths and inlinks are filled in.
  EXPECT_EQ(testing::CountRows("SELECT depth FROM pages WHERE url LIKE '%/p/9'"), 9 - 2);
  // Every page links home, so the home page has more than five inlinks.
  EXPECT_GT(testing::CountRows("SELECT inlinks FROM pages WHERE url = '" + site.URL("/") + "'"), 5);
  EXPECT_GE(testing::CountRows("SELECT COUNT(*) FROM pages WHERE pagerank > 0"), 10);
  EXPECT_EQ(deferredIndexes(), kDeferredIndexes) << "built when the crawl ended";

  // The last progress report counts every stored row, not just the 200 pages, and reports an empty
  // queue.
  Json last = sink->last();
  EXPECT_EQ(last["crawled"], testing::CountRows("SELECT COUNT(*) FROM pages"));
  EXPECT_EQ(last["queueLen"], 0);
  std::vector<storage::CrawlSessionEntry> sessions = storage::GetCrawlCatalog().ListCrawls();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Status, "Complete");
  // A started session is catalogued with the database file the run wrote to.
  EXPECT_EQ(sessions[0].DBPath, storage::GetDBPath());
  EXPECT_EQ(sessions[0].PageCount, last["crawled"].get<int64_t>());
  // The finished crawl is wholly in its main file: a copy of that file alone,
  // or the file on read-only media, holds every row.
  std::error_code ec;
  // A finished crawl leaves an empty write-ahead log beside its file.
  EXPECT_EQ(std::filesystem::file_size(sessions[0].DBPath + "-wal", ec), 0u);
  SetContext(nullptr);
}

TEST(EngineTest, ImagesAreVerifiedAndHreflangValidatedAfterTheCrawl) {
  // A chain of 30 pages and a German home page, each showing the shared logo, so most of the logo's
  // rows are written after its check; English and German home pages refer
  // to each other, the French one is never annotated back and its target is
  // missing, and one code is malformed.
  constexpr int kPages = 30;
  // The site has the home page, /de/, and /p/1 to /p/29: kPages + 1 pages, each with the logo. The
  // 60 ms delay spreads the crawl out so that most logo rows arrive after the single check.
  HttpTestServer site;
  site.Serve("/img/logo.png", TestResponse{.ContentType = "image/png", .Body = std::string(2048, 'x')});
  auto page = [&](const std::string& title, const std::string& extra, int next) {
    std::string body = "<html><head><title>" + title + "</title>" + extra + "</head><body><h1>" + title +
                       "</h1><img src=\"/img/logo.png\" alt=\"Logo\">";
    // next equals kPages for /de/ and for /p/29, so neither of them links on.
    if (next < kPages) body += "<a href=\"/p/" + std::to_string(next) + "\">next</a>";
    return TestResponse{.Body = body + "</body></html>", .Delay = 60ms};
  };
  const std::string en = site.URL("/"), de = site.URL("/de/"), fr = site.URL("/fr/");
  // Besides the alternates, this extra text closes the head early and adds the link that brings
  // /de/ into the crawl. "en_GB" is the malformed code, and "de" is listed twice.
  site.Serve("/", page("Home", "<link rel=alternate hreflang=en href=/><link rel=alternate hreflang=de href=/de/>"
                               "<link rel=alternate hreflang=fr href=/fr/><link rel=alternate hreflang=en_GB href=/>"
                               "<link rel=alternate hreflang=de href=/de/></head><body><a href=/de/>Deutsch</a>",
                       1));
  site.Serve("/de/", page("Startseite", "<link rel=alternate hreflang=en href=/><link rel=alternate hreflang=de href=/de/>", kPages));
  site.Get("/p/[0-9]+", [&](const testing::TestRequest& r) {
    int n = std::stoi(r.Path.substr(3));
    return page("Page " + std::to_string(n), "", n + 1);
  });
  site.Serve("/broken", TestResponse{.Status = 404});
  site.Serve("/img/gone.png", TestResponse{.Status = 404, .ContentType = "text/html"});
  // Registered after the /p/ pattern, so that /p/7 also carries a missing image and an external
  // image while still linking /p/8.
  site.Serve("/p/7", page("Page 7", "<img src=\"/img/gone.png\"><img src=\"https://images.invalid/x.png\">", 8));

  // Two requests per host, and (with maxPages 0) every page of the chain is crawled.
  configure(0, 2);
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.CrawlImages = true; });
  EXPECT_EQ(RunEngine(CrawlMode::kSpider, en, {}), "Complete");

  // The logo appears on all 31 pages but is requested once; its result is then written to every
  // one of its rows.
  EXPECT_EQ(site.Hits("/img/logo.png"), 1) << "an image on every page is checked once";
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE image_url LIKE '%/img/logo.png'"), kPages + 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE image_url LIKE '%/img/logo.png' AND status_code = 200"
                  " AND content_type = 'image/png' AND size_bytes = 2048"),
            kPages + 1)
      << "every row of a checked image carries its result";
  EXPECT_EQ(testing::CountRows("SELECT status_code FROM images WHERE image_url LIKE '%/img/gone.png'"), 404);
  EXPECT_EQ(testing::CountRows("SELECT status_code FROM images WHERE image_url LIKE '%images.invalid%'"), 0)
      << "external images are not checked by default";

  auto hreflang = [&](const std::string& source, const std::string& lang, const std::string& target) {
    // Packs the four flags of one hreflang row into decimal digits: valid code, self reference,
    // reciprocal, target answered 200. For example, 1011 is valid, not self, reciprocal, target
    // 200.
    return testing::CountRows("SELECT is_valid_lang * 1000 + is_self_ref * 100 + is_reciprocal * 10 + (target_status = 200)"
                 " FROM hreflang_tags WHERE source_url = '" + source + "' AND lang = '" + lang +
                 "' AND target_url = '" + target + "'");
  };
  EXPECT_EQ(hreflang(en, "en", en), 1111);
  EXPECT_EQ(hreflang(en, "de", de), 1011);
  EXPECT_EQ(hreflang(de, "en", en), 1011);
  EXPECT_EQ(hreflang(en, "fr", fr), 1000) << "not annotated back, and the target was never stored";
  // 111: "en_GB" is not a valid code, but it points back to the home page itself and is
  // reciprocal.
  EXPECT_EQ(hreflang(en, "en_GB", en), 111);

  // Worked depth: the home page has depth 0 and /p/1 has depth 1, so /p/29 at the end of the chain
  // has depth 29.
  EXPECT_EQ(testing::CountRows("SELECT depth FROM pages WHERE url = '" + site.URL("/p/29") + "'"), 29);
  // /p/5 is linked only from /p/4.
  EXPECT_EQ(testing::CountRows("SELECT inlinks FROM pages WHERE url = '" + site.URL("/p/5") + "'"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 200 AND pagerank <= 0"), 0);
  EXPECT_EQ(testing::CountRows("SELECT status_code FROM image_summary WHERE image_url LIKE '%/img/gone.png'"), 404) << "summaries are rebuilt after the results";
}

// With external links not followed, a redirect chain that leaves the site
// ends there: where it lands is neither crawled as a page nor asked for its
// robots.txt. A chain that stays inside is followed.
TEST(EngineTest, ARedirectChainIsFollowedOnlyWhereItEndsInsideTheScope) {
  // A second server. The chain's end names it by "localhost" and its own port, so it lies outside
  // the site being crawled.
  HttpTestServer other;
  other.Serve("/robots.txt", TestResponse{.ContentType = "text/plain", .Body = "User-agent: *\nAllow: /\n"});
  other.Serve("/final", TestResponse{.Body = "<title>Elsewhere</title>"});
  const std::string elsewhere = "http://localhost:" + std::to_string(other.Port()) + "/final";
  HttpTestServer site;
  site.Serve("/", TestResponse{.Body = "<title>Home</title><a href=/x>away</a><a href=/inside>inside</a>"});
  site.Serve("/x", TestResponse{.Status = 301, .Headers = {{"Location", "/y"}}});
  site.Serve("/y", TestResponse{.Status = 302, .Headers = {{"Location", elsewhere}}});
  site.Serve("/inside", TestResponse{.Status = 301, .Headers = {{"Location", "/z"}}});
  site.Serve("/z", TestResponse{.Body = "<title>Z</title>"});
  configure(100);
  EXPECT_EQ(RunEngine(CrawlMode::kSpider, site.URL("/"), {}), "Complete");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url = '" + elsewhere + "'"), 0);
  EXPECT_EQ(other.Hits("/robots.txt"), 0);
  // At most one request: the redirect trace may fetch the chain's last hop, but the page is not
  // crawled.
  EXPECT_LE(other.Hits("/final"), 1) << "only the redirect trace's own request";
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url = '" + site.URL("/z") + "' AND status_code = 200"), 1);
}

// A clear while the seeding reads a slow sitemap index ends the call at
// once, the start page kept for a resume, instead of after every sitemap.
TEST(EngineTest, AClearStopsTheSeedingOfASlowSitemapIndex) {
  constexpr int kSitemaps = 20;
  // The index lists 20 child sitemaps, each answered after 1 s, so reading them all in turn would
  // take about 20 s.
  HttpTestServer site;
  std::string index = "<sitemapindex>";
  for (int i = 0; i < kSitemaps; ++i)
    index += "<sitemap><loc>" + site.URL("/s" + std::to_string(i) + ".xml") + "</loc></sitemap>";
  site.Serve("/robots.txt", TestResponse{.ContentType = "text/plain", .Body = "Sitemap: " + site.URL("/index.xml") + "\n"});
  site.Serve("/index.xml", TestResponse{.ContentType = "application/xml", .Body = index + "</sitemapindex>"});
  site.Get("/s[0-9]+\\.xml", [](const TestRequest&) {
    return TestResponse{.ContentType = "application/xml", .Body = "<urlset/>", .Delay = 1s};
  });
  site.Serve("/", TestResponse{.Body = "<title>Home</title>"});
  configure(100);
  std::string outcome;
  std::thread run([&] { outcome = RunEngine(CrawlMode::kSpider, site.URL("/"), {}); });
  // Waits until the seeding has begun reading the children, then clears.
  ASSERT_TRUE(waitFor([&] { return site.Hits("/s0.xml") > 0; }));
  const auto clearAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClearCurrentCrawl());
  run.join();
  // Much less than the 20 s the full seeding would take.
  EXPECT_LT(std::chrono::steady_clock::now() - clearAt, 5s);
  EXPECT_EQ(outcome, "Stopped");
  int sitemapsRead = 0;
  for (int i = 0; i < kSitemaps; ++i) sitemapsRead += site.Hits("/s" + std::to_string(i) + ".xml");
  EXPECT_LT(sitemapsRead, 5);
  // Seeding comes before crawling, so the start page was never fetched.
  EXPECT_EQ(site.Hits("/"), 0);
}

TEST(EngineTest, PageLimitEndsCompleteWithExactlyThatManyPagesAndStillAnalyses) {
  FixtureSite site(300, 10ms);
  // A fresh session for each limit. front() is taken as the run just finished.
  for (int64_t limit : {1, 20}) {
    // Five requests per host at once, so several pages are in flight when the limit is reached.
    configure(limit, 5);
    EXPECT_EQ(RunEngine(CrawlMode::kSpider, site.URL("/"), {}), "Complete");
    // Pages in flight when the limit is passed were counted within it: they
    // are stored, not dropped.
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), limit);
    EXPECT_EQ(storage::GetCrawlCatalog().ListCrawls().front().PageCount, limit);
  }
  // Checked after the run with limit 20, whose home page and /p/1 were both stored.
  EXPECT_GT(testing::CountRows("SELECT inlinks FROM pages WHERE url = '" + site.URL("/p/1") + "'"), 0)
      << "a run that reaches its page limit still gets inlinks and PageRank";
}

// The counts shown while a crawl writes keep up with its rows; once it has
// ended they are the exact ones, kept in the file, and the running ones agree
// with them on every count the post-crawl analysis leaves alone.
TEST(EngineTest, IssueCountsDuringACrawlAgreeWithTheExactOnesAtItsEnd) {
  FixtureSite site(40, 10ms);
  configure(100, 2);
  std::atomic<bool> done{false};
  // The crawl runs on its own thread while this thread polls the issue counts through the results
  // API.
  std::thread crawl([&] {
    EXPECT_EQ(RunEngine(CrawlMode::kSpider, site.URL("/"), {}), "Complete");
    done = true;
  });
  api::ResultsAPI results;
  int polls = 0;
  int64_t fetched = 0;
  // At most 2000 polls 5 ms apart bound the loop to roughly ten seconds, and it stops as soon as
  // the crawl has returned.
  for (int i = 0; i < 2000 && !done; ++i) {
    // Polls only while the run holds the current database, so counts are read from the running
    // crawl's file.
    if (storage::IsCurrentDatabasePinned()) {
      if (Result<storage::IssueCounts> c = results.GetIssueCounts(); c.ok()) {
        ++polls;
        // The sum of the status buckets is the number of pages fetched so far.
        int64_t now = c->Status2xxIndexable + c->Status2xxNonIndexable + c->Status3xx + c->Status4xx5xx;
        EXPECT_GE(now, fetched) << "the running counts only grow while pages are added";
        fetched = now;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  crawl.join();
  EXPECT_GT(polls, 0);

  // The counts shown after the end, which come from the stored issue_totals.
  Result<storage::IssueCounts> shown = results.GetIssueCounts();
  ASSERT_TRUE(shown.ok());
  EXPECT_GT(CountRows("SELECT COUNT(*) FROM issue_totals"), 0) << "the crawl's end keeps the exact counts";
  storage::IssueCounts running;
  // The running-count query, run directly on the finished database, for comparison with the exact
  // counts.
  ASSERT_TRUE(storage::WithDB([&](storage::Database& db) -> Error {
                Result<storage::IssueCounts> c = storage::ExecuteRunningIssueCounts(&db);
                if (c.ok()) running = *c;
                return c.error();
              }).ok());
  // With the stored totals removed, GetIssueCounts has to compute the exact counts again.
  testing::ExecSQL("DELETE FROM issue_totals");
  Result<storage::IssueCounts> exact = results.GetIssueCounts();
  ASSERT_TRUE(exact.ok());
  // The JSON dumps compare every field at once: the kept totals equal a fresh exact count.
  EXPECT_EQ(Json(*shown).dump(), Json(*exact).dump());

  using Field = int64_t storage::IssueCounts::*;
  // The counts the running query must match exactly; each must be above zero, so the comparison is
  // not vacuous.
  const std::pair<const char*, Field> kKeptUp[] = {
      {"2xx indexable", &storage::IssueCounts::Status2xxIndexable},
      {"3xx", &storage::IssueCounts::Status3xx},
      {"4xx and 5xx", &storage::IssueCounts::Status4xx5xx},
      {"blocked", &storage::IssueCounts::StatusBlocked},
      {"duplicate titles", &storage::IssueCounts::TitleDuplicate},
      {"missing H1", &storage::IssueCounts::H1Missing},
      {"redirect chains", &storage::IssueCounts::RedirectChain},
      {"redirect loops", &storage::IssueCounts::RedirectLoop},
  };
  for (const auto& [name, field] : kKeptUp) {
    SCOPED_TRACE(name);
    EXPECT_GT((*exact).*field, 0);
    EXPECT_EQ(running.*field, (*exact).*field);
  }
}

TEST(EngineTest, ListModeCrawlsOnlyTheListAndEmptyListIsRefused) {
  FixtureSite site(10);
  configure(100);
  // The empty list and the unknown mode are both refused before any session is catalogued.
  EXPECT_EQ(RunEngine(CrawlMode::kList, "", {}), "Empty List");
  EXPECT_EQ(RunEngine(ParseCrawlMode("bogus"), "", {}), "Invalid Mode");
  EXPECT_TRUE(storage::GetCrawlCatalog().ListCrawls().empty());
  // The blank " " entry is skipped, so two URLs are crawled.
  EXPECT_EQ(RunEngine(CrawlMode::kList, "", {site.URL("/p/3"), site.URL("/p/5"), " "}), "Complete");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 2);
  EXPECT_GT(testing::CountRows("SELECT COUNT(*) FROM links"), 0) << "links are recorded but not followed";
  // List mode stores the pages' links but never fetches their targets, the home page included.
  EXPECT_EQ(site.Hits("/"), 0);
}

TEST(EngineTest, EveryResponseKeepsItsTypeAndItsXRobotsTag) {
  HttpTestServer site;
  // An X-Robots-Tag of noindex makes any response non-indexable, whatever its type.
  site.Serve("/noindexed.pdf", TestResponse{.ContentType = "application/pdf", .Body = "%PDF-1.4",
                                            .Headers = {{"X-Robots-Tag", "noindex"}}});
  // A mixed-case content type is stored in lower case.
  site.Serve("/plain.pdf", TestResponse{.ContentType = "Application/PDF", .Body = "%PDF-1.4"});
  site.Serve("/page", TestResponse{.Body = "<p>no title</p>", .Headers = {{"X-Robots-Tag", "noindex"}}});
  configure(100);
  ASSERT_EQ(RunEngine(CrawlMode::kList, "", {site.URL("/noindexed.pdf"), site.URL("/plain.pdf"), site.URL("/page")}),
            "Complete");
  // One "path|type|indexable" entry per page, in URL order, with the server's prefix removed from
  // each URL.
  EXPECT_EQ(testing::QueryText("SELECT group_concat(row, ' ') FROM (SELECT replace(url, '" + site.URL("") +
                               "', '') || '|' || content_type || '|' || indexable AS row FROM pages ORDER BY url)"),
            "/noindexed.pdf|application/pdf|0 /page|text/html|0 /plain.pdf|application/pdf|1");
}

TEST(EngineTest, SitemapModeMarksPagesAndAFailedSitemapStopsTheSession) {
  FixtureSite site(10);
  HttpTestServer maps;
  // The sitemap lives on another server and lists /p/2 and /p/4 of the fixture.
  maps.Serve("/sitemap.xml", TestResponse{.ContentType = "application/xml",
                                           .Body = "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\"><url><loc>" +
                                                   site.URL("/p/2") + "</loc></url><url><loc>" + site.URL("/p/4") +
                                                   "</loc></url></urlset>"});
  configure(100);
  EXPECT_EQ(RunEngine(CrawlMode::kSitemap, maps.URL("/sitemap.xml"), {}), "Complete");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE in_sitemap = 1"), 2);
  // Two rows: the pages' links are not followed in sitemap mode.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 2);

  // A sitemap read fine whose URLs the patterns all refuse is no failure.
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.IncludeRegex = "/nothing-matches/"; });
  EXPECT_EQ(RunEngine(CrawlMode::kSitemap, maps.URL("/sitemap.xml"), {}), "Complete");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 0);
  EXPECT_EQ(storage::GetCrawlCatalog().ListCrawls().front().Status, "Complete");
  const std::string log = testing::ReadFile(telemetry::GetLogger().GetFilePath());
  EXPECT_NE(log.find("\"The crawl's rules refused every URL of the sitemap\""), std::string::npos) << log;
  EXPECT_NE(log.find("it does not match includeRegex"), std::string::npos);
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.IncludeRegex = ""; });

  // The sitemap URL does not exist on its server. The run fails, and the session it began is
  // recorded as Stopped with no pages.
  EXPECT_EQ(RunEngine(CrawlMode::kSitemap, maps.URL("/nope.xml"), {}), "Sitemap Ingestion Failed");
  storage::CrawlSessionEntry failed = storage::GetCrawlCatalog().ListCrawls().front();
  EXPECT_EQ(failed.Status, "Stopped");
  EXPECT_EQ(failed.PageCount, 0);
}

TEST(EngineTest, PauseResumeClearAndResumeTheSessionWithoutRepeats) {
  FixtureSite site(400, 20ms);
  // Unlimited pages and depth, so the 400-page chain cannot finish before the clear.
  configure(0, 3, -1);
  auto sink = std::make_shared<RecordingSink>();
  SetContext(sink);
  std::string status;
  std::thread run([&] { status = RunEngine(CrawlMode::kSpider, site.URL("/"), {}); });
  // Waits until a run is active and its database answers queries.
  ASSERT_TRUE(waitFor([] { return IsCrawlRunning() && storage::GetTotalPagesCount().ok(); }));
  ASSERT_TRUE(waitFor([&] { return !sink->last().is_null() && sink->last()["crawled"].get<int64_t>() >= 10; }));
  // A second start is refused while a run is active; the first run goes on.
  EXPECT_EQ(RunEngine(CrawlMode::kSpider, site.URL("/"), {}), "A crawl is already running");
  EXPECT_EQ(deferredIndexes(), 0) << "a running crawl writes its rows without them";
  EXPECT_EQ(sortPrefixIndexes(), 8) << "a running crawl's queries have these instead";

  ASSERT_TRUE(PauseCurrentCrawl());
  std::string id = GetActiveSessionID();
  EXPECT_EQ(storage::GetCrawlCatalog().GetSession(id)->Status, "Paused");
  // Items already taken when the pause began still finish within this second, and are reported.
  std::this_thread::sleep_for(1200ms);  // Items already taken finish and are reported.
  int64_t paused = sink->last()["crawled"];
  size_t events = sink->count();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(sink->last()["crawled"], paused) << "nothing is crawled while paused";
  // Progress reports keep arriving while paused, with the same crawled count.
  EXPECT_GT(sink->count(), events) << "progress keeps flowing while paused";
  {
    // The running crawl's table still sorts and searches, without the indexes.
    Result<std::shared_ptr<storage::Database>> db = storage::GetDB();
    ASSERT_TRUE(db.ok());
    // A search and a sort on title, run against the paused crawl's table while its deferred
    // indexes are absent.
    storage::QueryFilter f{.Search = "shared title", .SortBy = "title", .SortDesc = true, .Limit = 1000};
    Result<storage::PageResultChunk> found = storage::ExecutePagedQuery(db->get(), f);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_GT(found->TotalCount, 0);
    EXPECT_EQ(found->TotalCount,
              testing::CountRows("SELECT COUNT(*) FROM pages WHERE title LIKE 'Shared title%'"));
    Result<storage::PageResultChunk> sorted =
        storage::ExecutePagedQuery(db->get(), storage::QueryFilter{.SortBy = "title", .Limit = 1000});
    ASSERT_TRUE(sorted.ok()) << sorted.error().message();
    EXPECT_EQ(sorted->TotalCount, testing::CountRows("SELECT COUNT(*) FROM pages"));
    EXPECT_TRUE(std::is_sorted(sorted->Pages.begin(), sorted->Pages.end(),
                               [](const auto& a, const auto& b) { return a.Title < b.Title; }));
  }
  ASSERT_TRUE(ResumeCurrentCrawl());
  ASSERT_TRUE(waitFor([&] { return sink->last()["crawled"].get<int64_t>() > paused + 5; }));

  // The clear ends the run as "Stopped". It also returns to the empty default database and clears
  // the active session ID.
  EXPECT_TRUE(ClearCurrentCrawl());
  run.join();
  EXPECT_EQ(status, "Stopped");
  EXPECT_EQ(storage::GetDBPath(), storage::DefaultDBPath());
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 0);
  EXPECT_EQ(GetActiveSessionID(), "");
  storage::CrawlSessionEntry stopped = *storage::GetCrawlCatalog().GetSession(id);
  EXPECT_EQ(stopped.Status, "Stopped");

  // Resume the stopped session: it finishes the site and fetches no page
  // twice. Its open builds none of the indexes the cleared run left out,
  // which the run would drop again at once: the schema is unchanged until
  // the run ends.
  SetContext(nullptr);
  int64_t schemaBefore = -1, pagesBefore = -1;
  {
    // The stopped session's file is opened read-only, to record its schema version and page count
    // before the resume.
    Result<std::unique_ptr<storage::Connection>> file =
        storage::Connection::Open(storage::FileURI(stopped.DBPath), storage::OpenOptions{.readOnly = true});
    ASSERT_TRUE(file.ok()) << file.error().message();
    Result<int64_t> version = (*file)->QueryInt("PRAGMA schema_version");
    Result<int64_t> pages = (*file)->QueryInt("SELECT COUNT(*) FROM pages");
    ASSERT_TRUE(version.ok() && pages.ok());
    schemaBefore = *version;
    pagesBefore = *pages;
  }
  std::string resumed;
  std::thread resume([&] { resumed = ResumeEngine(id); });
  // The resume has opened the session's own file and is adding pages.
  EXPECT_TRUE(waitFor([&] {
    return storage::GetDBPath() == stopped.DBPath && CountRows("SELECT COUNT(*) FROM pages") > pagesBefore + 5;
  }));
  // Opening the session for the resume changed no schema.
  EXPECT_EQ(CountRows("PRAGMA schema_version"), schemaBefore);
  resume.join();
  EXPECT_EQ(resumed, "Complete");
  EXPECT_EQ(storage::GetDBPath(), stopped.DBPath);
  // 399: /p/1../p/399 all answered 200, the ones crawled before the clear and the ones crawled
  // after it.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url LIKE '%/p/%' AND status_code = 200"), 399);
  EXPECT_EQ(deferredIndexes(), kDeferredIndexes) << "the resumed crawl built them when it ended";
  // Zero: the single-column indexes are gone once the sort indexes exist.
  EXPECT_EQ(sortPrefixIndexes(), 0) << "the sort indexes stand in for them";
  // Only the items in flight when the crawl was cleared (at most one per
  // worker) were fetched but never recorded, and are fetched again; every
  // recorded page was fetched once. /p/1 and /p/2 are also requested by the
  // redirect tracer.
  std::map<std::string, int> hits;
  for (const TestRequest& r : site.Requests()) ++hits[r.Path];
  int repeated = 0;
  for (const auto& [path, n] : hits) {
    // Skips /p/1 and /p/2 (also requested by the redirect tracer), and every path that is neither
    // "/" nor under /p/.
    if (path == "/p/1" || path == "/p/2" || (path != "/" && path.rfind("/p/", 0) != 0)) continue;
    EXPECT_LE(n, 2) << path;
    repeated += n > 1;
  }
  EXPECT_LE(repeated, 5);
  EXPECT_EQ(storage::GetCrawlCatalog().GetSession(id)->Status, "Complete");
  // An unknown session ID gives the error text, not a result word.
  EXPECT_EQ(ResumeEngine("crawl_unknown"), "Session error: session 'crawl_unknown' not found");
}

TEST(EngineTest, AClearedListCrawlResumesWithTheRestOfItsList) {
  // Pages without links: only the stored queue can bring the rest back.
  HttpTestServer site;
  // The list pages have no links. The 40 ms delay leaves most of the list unfetched when the clear
  // comes.
  site.Get("/l/[0-9]+", [](const TestRequest& r) {
    return TestResponse{.Body = "<title>List page " + r.Path.substr(3) + "</title>", .Delay = 40ms};
  });
  std::vector<std::string> list;
  for (int i = 0; i < 40; ++i) list.push_back(site.URL("/l/" + std::to_string(i)));
  configure(0, 2);
  auto sink = std::make_shared<RecordingSink>();
  SetContext(sink);
  std::string status;
  std::thread run([&] { status = RunEngine(CrawlMode::kList, "", list); });
  ASSERT_TRUE(waitFor([&] { return !sink->last().is_null() && sink->last()["crawled"].get<int64_t>() >= 5; }));
  std::string id = GetActiveSessionID();
  EXPECT_TRUE(ClearCurrentCrawl());
  run.join();
  SetContext(nullptr);
  EXPECT_EQ(status, "Stopped");

  // The resume takes the rest of the list from the session's stored queue and finishes all 40
  // pages.
  EXPECT_EQ(ResumeEngine(id), "Complete");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 200"), 40);
  std::map<std::string, int> hits;
  for (const TestRequest& r : site.Requests())
    if (r.Path != "/robots.txt") ++hits[r.Path];
  // Each of the 40 list URLs was requested, and robots.txt is left out of the count.
  EXPECT_EQ(hits.size(), 40u);
  int repeated = 0;
  for (const auto& [path, n] : hits) repeated += n > 1;
  // Only pages in flight at the clear (one per worker at most) are fetched again.
  EXPECT_LE(repeated, 5);
}

// A new process starts with an empty sitemap registry: resuming rebuilds it,
// so the pages crawled after the restart are still marked as in the sitemap.
TEST(EngineTest, AResumedSitemapCrawlKeepsMarkingItsPagesInTheSitemap) {
  HttpTestServer site;
  site.Get("/s/[0-9]+", [](const TestRequest& r) {
    return TestResponse{.Body = "<title>Sitemap page " + r.Path.substr(3) + "</title>", .Delay = 40ms};
  });
  std::string urlset = "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (int i = 0; i < 30; ++i) urlset += "<url><loc>" + site.URL("/s/" + std::to_string(i)) + "</loc></url>";
  site.Serve("/sitemap.xml", TestResponse{.ContentType = "application/xml", .Body = urlset + "</urlset>"});
  configure(0, 2);
  auto sink = std::make_shared<RecordingSink>();
  SetContext(sink);
  std::string status;
  std::thread run([&] { status = RunEngine(CrawlMode::kSitemap, site.URL("/sitemap.xml"), {}); });
  ASSERT_TRUE(waitFor([&] { return !sink->last().is_null() && sink->last()["crawled"].get<int64_t>() >= 5; }));
  std::string id = GetActiveSessionID();
  EXPECT_TRUE(ClearCurrentCrawl());
  run.join();
  SetContext(nullptr);
  ASSERT_EQ(status, "Stopped");

  // Without the rebuild this resume does, pages crawled after this point would not be marked in
  // the sitemap.
  discovery::ResetSitemapRegistry();  // As in a new process.
  EXPECT_EQ(ResumeEngine(id), "Complete");
  // All 30 pages are marked in the sitemap, those from before the clear and those from after it.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 200 AND in_sitemap = 1"), 30);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE in_sitemap = 0"), 0);
}

TEST(EngineTest, ASettingSavedMidRunAppliesToTheNextRun) {
  FixtureSite site(30, 20ms);
  configure(0, 2);
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.UserAgent = "RunOne/1"; });
  std::string status;
  std::thread run([&] { status = RunEngine(CrawlMode::kSpider, site.URL("/"), {}); });
  // The first run is under way when its settings are changed.
  ASSERT_TRUE(waitFor([&] { return site.Hits("/p/2") > 0; }));
  project::UpdateCurrentConfig([](project::CrawlConfig& c) {
    c.UserAgent = "RunTwo/2";
    c.ExcludeRegex = "/p/";
  });
  run.join();
  EXPECT_EQ(status, "Complete");
  // The running crawl kept the exclude pattern it started with, so all 29 of /p/1../p/29 were
  // crawled.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url LIKE '%/p/%' AND status_code = 200"), 29);
  // Sitemaps are read with a user agent of their own.
  size_t firstRun = site.Requests().size();
  for (const TestRequest& r : site.Requests()) {
    if (r.Path != "/sitemap.xml") {
      EXPECT_EQ(r.Header("User-Agent"), "RunOne/1") << r.Path;
    }
  }

  // The second run uses the settings saved mid-run: /p/ is excluded, and the new user agent is
  // sent.
  EXPECT_EQ(RunEngine(CrawlMode::kSpider, site.URL("/"), {}), "Complete");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url LIKE '%/p/%'"), 0);
  std::vector<TestRequest> all = site.Requests();
  ASSERT_GT(all.size(), firstRun);
  // Only the requests made after the first run are checked.
  for (size_t i = firstRun; i < all.size(); ++i) {
    if (all[i].Path != "/sitemap.xml") {
      EXPECT_EQ(all[i].Header("User-Agent"), "RunTwo/2") << all[i].Path;
    }
  }
}

TEST(EngineTest, WordsAreReadOnceWhereTheyComeIn) {
  for (CrawlMode mode : {CrawlMode::kSpider, CrawlMode::kList, CrawlMode::kSitemap})
    EXPECT_EQ(ParseCrawlMode(CrawlModeName(mode)), mode);
  // Parsing is case-sensitive, so "Spider" is kUnknown.
  for (const char* word : {"", "Spider", "bogus"}) EXPECT_EQ(ParseCrawlMode(word), CrawlMode::kUnknown) << word;
  for (Outcome outcome : {Outcome::kComplete, Outcome::kStopped, Outcome::kInvalidMode, Outcome::kEmptyList,
                          Outcome::kSitemapFailed, Outcome::kInvalidParameters})
    EXPECT_EQ(ParseOutcome(OutcomeName(outcome)), outcome);
  EXPECT_FALSE(ParseOutcome(kAlreadyRunning).has_value());

  // A scope is applied before the mode is looked at, as it always was.
  configure(100);
  api::StartCrawlParams params =
      Json{{"mode", "bogus"}, {"scope", "subfolder"}, {"targetUrl", "http://127.0.0.1:1/"}}.get<api::StartCrawlParams>();
  EXPECT_EQ(params.Scope, api::CrawlScope::kSubfolder);
  EXPECT_EQ(api::JobsAPI().StartCrawlSession(params), "Invalid Parameters");
  // The subfolder scope was applied, switching CrawlOutsideSubfolder off, even though the start
  // was refused.
  EXPECT_FALSE(project::CurrentConfig()->CrawlOutsideSubfolder);
  params.Scope = api::ParseCrawlScope("everywhere");
  EXPECT_EQ(params.Scope, api::CrawlScope::kUnknown);
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.CrawlOutsideSubfolder = true; });
  // An unknown scope is refused before any setting is applied.
  EXPECT_EQ(api::JobsAPI().StartCrawlSession(params), "Invalid Parameters");
  EXPECT_TRUE(project::CurrentConfig()->CrawlOutsideSubfolder) << "an unknown scope changes nothing";
}

TEST(EngineTest, AFaultInOnePageIsIsolated) {
  FixtureSite site(6);
  configure(100);
  // Throws for /p/3 inside the page pipeline; the crawl must catch the throw and go on.
  SetPipelineFaultHook([](const std::string& url) {
    if (url.find("/p/3") != std::string::npos) throw std::runtime_error("injected parser fault");
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunEngine(CrawlMode::kSpider, site.URL("/"), {}), "Complete");
  std::string err = ::testing::internal::GetCapturedStderr();
  SetPipelineFaultHook(nullptr);
  EXPECT_NE(err.find("[PANIC ISOLATED] URL: " + site.URL("/p/3")), std::string::npos) << err;
  // The page whose processing threw is not stored.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE url LIKE '%/p/3'"), 0);
  // The crawl goes on with the other pages; /p/4 was linked only from /p/3.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 200"), 3);
}

}  // namespace
}  // namespace brightwren::orchestrator
