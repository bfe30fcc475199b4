// The views the results service computes on request (site tree, response
// times, live preview), opening links in the browser and the on-demand
// link-graph analysis, on real crawl databases. The live preview talks to a
// recording renderer on 127.0.0.1.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/api/results_api.h"
#include "backend/crawler/render/client.h"
#include "backend/crawler/render/supervisor.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"
#include "backend/storage/flush_hook.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_crawl_db.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestCrawlDB;
using testing::TestRequest;
using testing::TestResponse;

// What call answers, or "deadlocked" when it has not returned within 20 s.
// A stuck call is left behind on its detached thread: it can never be joined.
std::string withinBound(std::function<std::string()> call) {
  // The promise is shared, so the detached thread can still set it after this function has
  // returned on a timeout.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = done->get_future();
  // The thread is detached, not joined, because joining a stuck call would hang the test itself.
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (answer.wait_for(20s) != std::future_status::ready) return "deadlocked";
  return answer.get();
}

template <typename T>
std::string reply(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  return Json(*r).dump();
}

// "name path count" of each node as the interface gets it, children in
// braces after their parent: "/ / 2 {a /a 1}".
std::string tree(const Json& j) {
  // A RowList without rows dumps as null, so an empty crawl prints "null".
  if (j.is_null()) return "null";
  std::string out;
  // Siblings are joined by spaces in the order the service returns them, so the string also checks
  // the order of children.
  for (const Json& node : j) {
    if (!out.empty()) out += " ";
    out += node["name"].get<std::string>() + " " + node["path"].get<std::string>() + " " +
           std::to_string(node["count"].get<int64_t>());
    // Leaves carry an empty children array and print without braces.
    if (!node["children"].empty()) out += " {" + tree(node["children"]) + "}";
  }
  return out;
}

TEST(SiteStructureTest, FoldersCountThePagesBelowThem) {
  {
    TestCrawlDB db;
    for (const char* path : {"/", "/blog/", "/blog/a", "/shop/b?x=1"}) {
      // Four pages are added. The query string of /shop/b?x=1 is dropped, so that page counts
      // under /shop/b.
      db.AddPage(std::string("https://s.test") + path, 200);
    }
    // The root counts all 4 pages, blog 2 (/blog/ and /blog/a) and shop 1. /blog/ ends at the blog
    // node itself and adds no child.
    EXPECT_EQ(reply(ResultsAPI().GetSiteStructure()),
              R"([{"name":"/","path":"/","count":4,"children":[)"
              R"({"name":"blog","path":"/blog","count":2,"children":[)"
              R"({"name":"a","path":"/blog/a","count":1,"children":[]}]},)"
              R"({"name":"shop","path":"/shop","count":1,"children":[)"
              R"({"name":"b","path":"/shop/b","count":1,"children":[]}]}]}])");
  }

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> pages;  // URL, status.
    std::string want;
  };
  const Case kCases[] = {
      {"empty crawl", {}, "null"},
      {"home page only", {{"https://s.test/", 200}}, "/ / 1"},
      {"byte order", {{"https://s.test/alpha", 200}, {"https://s.test/Zeta", 200}, {"https://s.test/_x", 200}},
       "/ / 3 {Zeta /Zeta 1 _x /_x 1 alpha /alpha 1}"},
      {"no response counts nowhere", {{"https://s.test/", 200}, {"https://s.test/down", 0}}, "/ / 1"},
      {"only pages without a response", {{"https://s.test/down", 0}}, "null"},
      {"host, scheme and query play no part",
       {{"https://s.test/p", 200}, {"http://other.test/p/?q=1#f", 404}, {"https://s.test", 301}},
       "/ / 3 {p /p 2}"},
      {"decoded path", {{"https://s.test/caf%C3%A9/x%20y", 200}}, "/ / 1 {café /café 1 {x y /café/x y 1}}"},
      {"slashes only", {{"https://s.test///", 200}}, "/ / 1"},
      {"inner double slash is an empty segment", {{"https://s.test/a//b/", 200}},
       "/ / 1 {a /a 1 { /a/ 1 {b /a//b 1}}}"},
      {"unparsable URLs are skipped", {{"https://s.test/ok", 200}, {"https://s.test/%zz", 200}}, "/ / 1 {ok /ok 1}"},
  };
  // Two cases need a closer look. "%zz" does not decode, so that page is skipped and not counted
  // even at the root. The double slash in /a//b/ makes an empty-named node with path /a/, whose
  // child b has path /a//b.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh database, so cases do not add to one another.
    TestCrawlDB db;
    for (const auto& [url, status] : c.pages) db.AddPage(url, status);
    Result<RowList<StructureNode>> got = ResultsAPI().GetSiteStructure();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(tree(Json(*got)), c.want);
  }
}

TEST(ResponseTimeBucketsTest, BandsIncludeTheirLowerBound) {
  TestCrawlDB db;
  // With no pages, every band and the total are 0, and the call still succeeds.
  EXPECT_EQ(reply(ResultsAPI().GetResponseTimeBuckets()),
            R"({"under500ms":0,"between500msAnd1s":0,"between1sAnd2s":0,"over2s":0,"total":0})");
  // Here 499 falls under 500ms, 500 and 999 fall in the second band, 1000 and 1999 in the third,
  // and 2000 and 9000 over 2s. The two status 0 rows count nowhere despite their times, so the
  // total is 7 of the 9 rows.
  db.Exec(R"sql(INSERT INTO pages (url, status_code, response_time_ms) VALUES
      ('u499', 200, 499), ('u500', 200, 500), ('u999', 404, 999), ('u1000', 200, 1000),
      ('u1999', 301, 1999), ('u2000', 200, 2000), ('u9000', 500, 9000),
      ('down-fast', 0, 10), ('down-slow', 0, 2500))sql");
  EXPECT_EQ(reply(ResultsAPI().GetResponseTimeBuckets()),
            R"({"under500ms":1,"between500msAnd1s":2,"between1sAnd2s":2,"over2s":2,"total":7})");
}

// While a crawl runs, the views count what its writer still buffers. The
// writer's flush takes the database lock itself, here exclusively (a
// checkpoint), so a view that flushed under the lock would never return.
TEST(ViewsFlushTest, TheWriterIsFlushedBeforeTheLockIsTaken) {
  TestCrawlDB db;
  db.AddPage("https://s.test/", 200);
  // The current configuration is shared by every test, so it is saved here and restored at the
  // end.
  const project::CrawlConfig saved = *project::CurrentConfig();
  // PageRank is switched off, so the dump below shows a fixed 0.0.
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.ComputePageRank = false; });
  storage::SetFlushHook([] {
    // The hook acts like the crawl writer: it takes the lock exclusively through a checkpoint,
    // then writes a page and a link.
    EXPECT_TRUE(storage::Checkpoint().ok());
    Error err = storage::WithDB([](storage::Database& d) {
      // INSERT OR IGNORE and NOT EXISTS keep repeated flushes from adding rows, since each of the
      // three calls below flushes once.
      return d.Exec(
          "INSERT OR IGNORE INTO pages (url, status_code, response_time_ms, depth) VALUES "
          "('https://s.test/new/page', 200, 700, 9);"
          "INSERT INTO links (source_url, target_url, anchor_text, link_type) SELECT 'https://s.test/', "
          "'https://s.test/new/page', '', 'internal' WHERE NOT EXISTS (SELECT 1 FROM links)");
    });
    EXPECT_TRUE(err.ok()) << err.message();
  });
  // A deadlocked call leaves the lock taken: nothing after it could run.
  ASSERT_EQ(withinBound([] {
              Result<RowList<StructureNode>> r = ResultsAPI().GetSiteStructure();
              return r.ok() ? tree(Json(*r)) : r.error().message();
            }),
            "/ / 2 {new /new 1 {page /new/page 1}}");
  ASSERT_EQ(withinBound([] { return reply(ResultsAPI().GetResponseTimeBuckets()); }),
            R"({"under500ms":1,"between500msAnd1s":1,"between1sAnd2s":0,"over2s":0,"total":2})");
  // An empty message means AnalyzeGraph returned no error.
  ASSERT_EQ(withinBound([] { return ResultsAPI().AnalyzeGraph("https://s.test/").message(); }), "");
  storage::SetFlushHook(nullptr);
  project::SetCurrentConfig(saved);
  // Depth and inlinks come from the link the flush inserted. The start page gets depth 0, and
  // new/page gets depth 1 with 1 inlink, replacing the stored depth of 9.
  EXPECT_EQ(db.Dump("SELECT url, depth, inlinks, pagerank FROM pages ORDER BY id"),
            "https://s.test/ 0 0 0.0\nhttps://s.test/new/page 1 1 0.0\n");
}

TEST(AnalyzeGraphTest, PageRankFollowsTheConfiguration) {
  const project::CrawlConfig saved = *project::CurrentConfig();
  // Runs twice on a fresh database, once with PageRank on and once with it off.
  for (bool pageRank : {true, false}) {
    SCOPED_TRACE(pageRank);
    TestCrawlDB db;
    db.AddPage("a", 200, 5);
    db.AddPage("b", 200, 5);
    db.AddLink("a", "b");
    project::UpdateCurrentConfig([&](project::CrawlConfig& c) { c.ComputePageRank = pageRank; });
    // Recomputes from "a": a gets depth 0, and b, linked from a, gets depth 1 with one inlink.
    Error err = ResultsAPI().AnalyzeGraph("a");
    ASSERT_TRUE(err.ok()) << err.message();
    // With PageRank on, b, the only page linked to, scores 100.0 and a scores 60.1; with it off,
    // both stay 0.0.
    EXPECT_EQ(db.Dump("SELECT url, depth, inlinks, printf('%.1f', pagerank) FROM pages ORDER BY id"),
              pageRank ? "a 0 0 60.1\nb 1 1 100.0\n" : "a 0 0 0.0\nb 1 1 0.0\n");
  }
  project::SetCurrentConfig(saved);
}

// A stand-in for the renderer's sidecar that only answers its health check,
// so the supervisor counts it as running; the renders themselves go to the
// recording server the client is then pointed at.
constexpr const char* kHealthOnlySidecar = R"(
  require('http').createServer((req, res) => res.end('ok')).listen(Number(process.env.PORT), '127.0.0.1');
)";

class LivePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests change the time-out, user agent and headers, so the configuration is saved first
    // and restored in TearDown.
    saved_ = *project::CurrentConfig();
    // A default reply for renders until a test sets its own.
    answer(R"({"statusCode":200})");
    std::filesystem::create_directories(sidecar_ / "dist");
    // Writes the health-only script as dist/server.js in the sidecar folder the supervisor is
    // given.
    std::ofstream(sidecar_ / "dist" / "server.js") << kHealthOnlySidecar;
    render::SetSidecarDir(sidecar_.path());
    Error err = render::EnsureSupervisor();
    ASSERT_TRUE(err.ok()) << "node must be installed: " << err.message();
    // Renders then go to the recording server, with a token, instead of to the sidecar.
    render::RendererClient().SetEndpoint(renderer_.URL(""), "test-token");
  }
  void TearDown() override {
    render::StopSupervisor();
    render::SetSidecarDir({});
    project::SetCurrentConfig(saved_);
  }

  // What the renderer answers from now on.
  void answer(std::string body) {
    // Replaces the /render handler, so each call changes the reply for every later render.
    renderer_.Post("/render", [body](const TestRequest&) {
      return TestResponse{.ContentType = "application/json", .Body = body};
    });
  }
  // The body of the latest render request; "" when none came.
  std::string lastRequest() const {
    std::vector<TestRequest> seen = renderer_.Requests();
    // Only the latest request body is returned, so each case checks the request it just made.
    return seen.empty() ? "" : seen.back().Body;
  }

  project::CrawlConfig saved_;
  TestCrawlDB db_;
  TempDir sidecar_;
  testing::HttpTestServer renderer_;
  ResultsAPI api_;
};

TEST_F(LivePreviewTest, OnlyPagesThatAnswered200OrAreNotStoredAreRendered) {
  struct Case {
    const char* name;
    int64_t stored;  // -1: no row.
    std::string want;
  };
  // What a reply of only statusCode 200 becomes: the requested URL, empty fields and no error key.
  const std::string kRendered = R"({"url":"https://s.test/p","html":"","statusCode":200,"headers":{},)"
                                R"("responseTimeMs":0,"screenshot":""})";
  const Case kCases[] = {
      {"stored 404", 404,
       R"({"url":"https://s.test/p","html":"","statusCode":404,"headers":{},"responseTimeMs":0,"screenshot":"",)"
       R"j("error":"Render preview skipped: HTTP 404 is not eligible for visual rendering (requires 200 OK)"})j"},
      {"stored redirect", 301,
       R"({"url":"https://s.test/p","html":"","statusCode":301,"headers":{},"responseTimeMs":0,"screenshot":"",)"
       R"j("error":"Render preview skipped: HTTP 301 is not eligible for visual rendering (requires 200 OK)"})j"},
      {"stored 200", 200, kRendered},
      {"stored without a response", 0, kRendered},
      {"not crawled yet", -1, kRendered},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears pages, so each case sees only its own stored row.
    db_.Exec("DELETE FROM pages");
    if (c.stored >= 0) db_.AddPage("https://s.test/p", c.stored);
    const int before = renderer_.Hits("/render");
    EXPECT_EQ(Json(api_.RenderLivePreview("https://s.test/p", "desktop", true)).dump(), c.want);
    // A skipped page makes no render request and a rendered one makes exactly one. Only stored
    // codes other than 0 and 200 are skipped, and the skip reports the stored code.
    EXPECT_EQ(renderer_.Hits("/render") - before, c.want == kRendered ? 1 : 0);
  }
}

TEST_F(LivePreviewTest, TheRequestCarriesTheConfiguration) {
  struct Case {
    const char* name;
    int64_t timeoutSec;
    std::string userAgent, customHeaders, device;
    bool fullPage;
    std::string want;
  };
  // A 10 s time-out is raised to 20000 ms and 45 s stays 45000 ms. Header lines without a colon,
  // or with a space in the name, are dropped. Names and values are trimmed and names are
  // case-sensitive, so a later X-A replaces an earlier one, giving 3. A line starting with # is
  // kept as a header. An empty user agent, no headers and fullPage false leave those keys out.
  const Case kCases[] = {
      {"short time-out raised, headers read like the crawl's renders", 10, "UA/1",
       "X-A: 1\nno colon here\nx-a: 2\n X-A :  3 \n#Note: kept\nSpaced Name: dropped", "mobile", true,
       R"({"url":"https://s.test/p","timeoutMs":20000,"userAgent":"UA/1",)"
       R"("headers":{"#Note":"kept","X-A":"3","x-a":"2"},"captureScreenshot":true,"device":"mobile","fullPage":true})"},
      {"long time-out kept, no user agent", 45, "", "", "tablet", false,
       R"({"url":"https://s.test/p","timeoutMs":45000,"captureScreenshot":true,"device":"tablet"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    project::UpdateCurrentConfig([&](project::CrawlConfig& config) {
      config.TimeoutSec = c.timeoutSec;
      config.UserAgent = c.userAgent;
      config.CustomHeaders = c.customHeaders;
    });
    // An empty Error means the render succeeded.
    EXPECT_EQ(api_.RenderLivePreview("https://s.test/p", c.device, c.fullPage).Error, "");
    EXPECT_EQ(lastRequest(), c.want);
  }
}

TEST_F(LivePreviewTest, TheAnswerBecomesThePreview) {
  answer(R"({"url":"https://s.test/final","html":"<p>hi</p>","statusCode":200,"headers":{"Content-Type":"text/html"},)"
         R"("responseTimeMs":1234,"screenshotBase64":"iVBORw0KGgo="})");
  // The preview keeps the requested URL, not the renderer's final one, and turns screenshotBase64
  // into a data URL.
  EXPECT_EQ(Json(api_.RenderLivePreview("https://s.test/p", "desktop", true)).dump(),
            R"({"url":"https://s.test/p","html":"<p>hi</p>","statusCode":200,"headers":{"Content-Type":"text/html"},)"
            R"("responseTimeMs":1234,"screenshot":"data:image/png;base64,iVBORw0KGgo="})");

  struct Case {
    const char* name;
    std::string answer;
    std::string wantScreenshot, wantError;
  };
  // The image type in the data URL follows the base64 text the renderer sent, with jpeg for
  // anything not recognised as png or webp. An empty string gives no screenshot, and the
  // renderer's own error passes through unchanged.
  const Case kCases[] = {
      {"webp", R"({"screenshotBase64":"UklGRg=="})", "data:image/webp;base64,UklGRg==", ""},
      {"anything else is jpeg", R"({"screenshotBase64":"/9j/4AAQ"})", "data:image/jpeg;base64,/9j/4AAQ", ""},
      {"none", R"({"screenshotBase64":""})", "", ""},
      {"the renderer's own failure", R"({"statusCode":0,"error":"net::ERR_NAME_NOT_RESOLVED"})", "",
       "net::ERR_NAME_NOT_RESOLVED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    LivePreviewResult got = api_.RenderLivePreview("https://s.test/p", "desktop", false);
    EXPECT_EQ(got.Screenshot, c.wantScreenshot);
    EXPECT_EQ(got.Error, c.wantError);
  }
}

TEST_F(LivePreviewTest, RendererFailuresArriveInTheErrorField) {
  // A reply that is not JSON arrives as an Error, prefixed with the connection error and the parse
  // failure.
  answer("<html>not JSON</html>");
  LivePreviewResult garbled = api_.RenderLivePreview("https://s.test/p", "desktop", true);
  EXPECT_EQ(garbled.Error.rfind("Sidecar connection error: invalid render response: ", 0), 0u) << garbled.Error;

  // No sidecar can be started at all.
  render::StopSupervisor();
  // With the supervisor stopped and an empty sidecar folder, the next render has to start a
  // sidecar and cannot.
  TempDir empty;
  render::SetSidecarDir(empty.path());
  LivePreviewResult unreachable = api_.RenderLivePreview("https://s.test/p", "desktop", true);
  EXPECT_EQ(unreachable.Error.rfind("Sidecar connection error: sidecar startup failed: ", 0), 0u)
      << unreachable.Error;
  // Apart from the error, a failed preview keeps the URL and leaves every other field empty or
  // zero.
  Json j = unreachable;
  j.erase("error");
  EXPECT_EQ(j.dump(),
            R"({"url":"https://s.test/p","html":"","statusCode":0,"headers":{},"responseTimeMs":0,"screenshot":""})");
}

// The opener is a script that appends its first argument to a log, so what
// the browser would get is visible whole.
TEST(OpenBrowserURLTest, OnlyWebURLsReachTheOpenerAsOneArgument) {
  TempDir dir;
  const std::filesystem::path opener = dir / "opener.sh";
  const std::filesystem::path log = dir / "opened.log";
  // The opener writes its first argument alone on a line, so a URL split into several arguments
  // would not match.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  // The script needs execute permission before it can run as the opener.
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  ::setenv("BRIGHTWREN_OPENER", opener.c_str(), 1);

  struct Case {
    std::string url;
    bool want;
  };
  // A script scheme, a file URL, an https URL without a host and a relative path are all refused.
  // The URL holding &, ^, quotes and ; must reach the opener unchanged as one argument.
  const Case kCases[] = {
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https:///no-host", false},
      {"/relative/path", false},
      {"https://s.test/a?x=1&y=^2&z=\"q\";rm -rf", true},
      {"http://s.test/plain", true},
  };
  // A multiset, since the detached openers can write in any order.
  std::multiset<std::string> want;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ResultsAPI().OpenBrowserURL(c.url), c.want);
    if (c.want) want.insert(c.url);
  }
  // The openers run detached and in any order.
  std::multiset<std::string> opened;
  // Polls the log for up to 5 s, until it holds at least as many lines as expected.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    opened.clear();
    std::istringstream lines(testing::ReadFile(log));
    for (std::string line; std::getline(lines, line);) opened.insert(line);
    if (opened.size() >= want.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  ::unsetenv("BRIGHTWREN_OPENER");
  // Only the two web URLs were opened, each once and whole.
  EXPECT_EQ(opened, want);
}

}  // namespace
}  // namespace brightwren::api
