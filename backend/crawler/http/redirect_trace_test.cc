/*
 * Tests TraceFromHopContext against a local test server whose paths form a redirect loop, a chain
 * ending in a page, a numbered chain for the hop limit, a hop to a closed port, a redirect without
 * Location and a responder that honours ranges. Each trace starts from a first hop the caller
 * already has: initial URL, status 301, a latency and the first target. The trace requests only
 * what follows that hop. Results are flattened to one string and compared. Other tests check which
 * headers reach which server and that a stop request ends the trace before any request.
 */
#include "backend/crawler/http/redirect_trace.h"

#include <gtest/gtest.h>

#include "backend/project/config.h"
#include "tests/support/http_test_server.h"

namespace brightwren::http {
namespace {

using testing::HttpTestServer;
using testing::TestResponse;

// Flattens a trace into one line with the server's base URL removed from every URL, so
// expectations read as paths. For example, a first hop from base+"/a" to base+"/b" with status 301
// renders as "| 1 /a>/b 301". While rendering it also checks that every hop carries the trace's
// initial URL.
std::string render(const RedirectTrace& t, const std::string& base) {
  auto strip = [&](std::string s) {
    // Erases every occurrence of base, not just a leading one, searching again after each erase
    // until find reports npos.
    for (size_t p; (p = s.find(base)) != std::string::npos;) s.erase(p, base.size());
    return s;
  };
  std::string out = strip(t.InitialURL) + " final=" + strip(t.FinalURL) + ":" + std::to_string(t.FinalStatus);
  if (t.LoopDetected) out += " loop";
  if (t.MaxHopsReached) out += " max";
  for (const storage::RedirectHopRecord& h : t.Hops) {
    out += " | " + std::to_string(h.HopNumber) + " " + strip(h.SourceURL) + ">" + strip(h.TargetURL) + " " +
           std::to_string(h.StatusCode) + (h.IsLoop ? " loop" : "");
    EXPECT_EQ(h.InitialURL, t.InitialURL);
  }
  return out;
}

// The target is kept exactly as given, so a relative Location such as "./e" exercises the trace's
// URL resolution.
TestResponse redirect(std::string to) { return {.Status = 301, .Headers = {{"Location", std::move(to)}}}; }

class RedirectTraceTest : public ::testing::Test {
 protected:
  // /a and /b redirect to each other, /c leads through /d and the relative "./e" to a page, and /1
  // to /4 form a four-step chain for the hop limit. /dead points at a port nothing listens on,
  // /bare is a 302 with no Location, and /to-ranged leads to /ranged.
  void SetUp() override {
    server.Serve("/a", redirect("/b"));
    server.Serve("/b", redirect("/a"));
    server.Serve("/c", redirect("/d"));
    server.Serve("/d", redirect("./e"));
    server.Serve("/e", {.Body = "<p>end</p>"});
    server.Serve("/1", redirect("/2"));
    server.Serve("/2", redirect("/3"));
    server.Serve("/3", redirect("/4"));
    server.Serve("/4", {});
    server.Serve("/dead", redirect("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x"));
    server.Serve("/bare", {.Status = 302});
    server.Serve("/to-ranged", redirect("/ranged"));
    // Only a request carrying exactly "bytes=0-1024" gets the partial 206. The next test shows the
    // trace sends that header, so traces reaching /ranged see the 206, which the table expects to
    // be recorded as 200.
    server.Get("/ranged", [](const testing::TestRequest& r) {
      if (r.Header("Range") != "bytes=0-1024") return TestResponse{.Body = "<p>whole</p>"};
      return TestResponse{.Status = 206, .Body = "<p>", .Headers = {{"Content-Range", "bytes 0-2/12"}}};
    });
  }
  HttpTestServer server;
  std::string u(std::string_view path) { return server.URL(path); }
};

// Each row sets the hop limit, the initial URL and the first target. For example, "chain to a
// page" records /c>/d as given, requests /d (301 to ./e, resolved to /e), then gets 200 from /e.
// That last hop has an empty target, so there are three hops and final=/e:200.
TEST_F(RedirectTraceTest, WalksChains) {
  struct Case {
    const char* name;
    int64_t maxHops;
    std::string initial, first;
    std::string want;
  };
  const Case kCases[] = {
      {"A to B to A", 10, "/a", "/b", "/a final=/b:301 loop | 1 /a>/b 301 | 2 /b>/a 301 loop"},
      {"A to itself: nothing requested", 10, "/a", "/a", "/a final=/a:301 loop | 1 /a>/a 301 loop"},
      {"chain to a page", 10, "/c", "/d", "/c final=/e:200 | 1 /c>/d 301 | 2 /d>/e 301 | 3 /e> 200"},
      {"hop limit", 2, "/1", "/2", "/1 final=/2:301 max | 1 /1>/2 301 | 2 /2>/3 301"},
      {"failed hop", 10, "/x", "/dead", "/x final=:0 | 1 /x>/dead 301 | 2 /dead>http://127.0.0.1:"},
      {"redirect without Location", 10, "/x", "/bare", "/x final=/bare:302 | 1 /x>/bare 301 | 2 /bare> 302"},
      {"a ranged answer is a 200", 10, "/x", "/to-ranged",
       "/x final=/ranged:200 | 1 /x>/to-ranged 301 | 2 /to-ranged>/ranged 301 | 3 /ranged> 200"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh config per row keeps one row's MaxRedirectHops from reaching the next.
    auto config = std::make_shared<project::CrawlConfig>();
    config->MaxRedirectHops = c.maxHops;
    RedirectTrace t = TraceFromHopContext({.Config = config}, u(c.initial), 301, 5, u(c.first));
    std::string got = render(t, u(""));
    // The third hop is the request to the closed port. Its source is the dead URL, which becomes
    // FinalURL, with status 0 and no target, so only these fields are compared rather than the
    // rendered string.
    if (std::string_view(c.name) == "failed hop") {
      // The dead target's port is random; the rest is fixed.
      EXPECT_EQ(t.FinalStatus, 0);
      EXPECT_EQ(t.FinalURL, t.Hops.back().SourceURL);
      ASSERT_EQ(t.Hops.size(), 3u);
      EXPECT_EQ(t.Hops[2].StatusCode, 0);
      EXPECT_EQ(t.Hops[2].TargetURL, "");
      continue;
    }
    EXPECT_EQ(got, c.want);
    // The first hop keeps the latency passed in (5), since it was never re-fetched.
    EXPECT_EQ(t.Hops.front().LatencyMs, 5);
  }
  // Counted over all rows. "A to B to A" requests /b once and stops when /b points back at the
  // already-visited /a. "A to itself" loops on the given hop and requests nothing.
  EXPECT_EQ(server.Hits("/a"), 0) << "a loop's target is never requested again";
  EXPECT_EQ(server.Hits("/b"), 1);
}

// The site set holds only the test server's root. The chain is /start>/out (given), then /out on
// the site server, which redirects to the other server's /o, which answers 200, giving three hops.
// BasicAuthUser is set, yet neither server may see an Authorization header.
TEST_F(RedirectTraceTest, CustomHeadersOnlyOnHopsInsideTheSiteAndNeverCredentials) {
  auto config = std::make_shared<project::CrawlConfig>();
  config->CustomHeaders = "x-token: t";
  config->BasicAuthUser = "user";
  HttpTestServer other;
  other.Serve("/o", {});
  const std::string otherURL = "http://localhost:" + std::to_string(other.Port()) + "/o";
  server.Serve("/out", redirect(otherURL));
  RedirectTrace t = TraceFromHopContext({std::make_shared<const url::SiteSet>(std::vector<std::string>{u("/")}, false), {}, {}, config},
                                          u("/start"), 301, 1, u("/out"));
  ASSERT_EQ(t.Hops.size(), 3u);
  EXPECT_EQ(t.FinalURL, otherURL);
  // /start is the given first hop, so the only request to the site server is /out.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("X-Token"), "t");
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=0-1024");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("X-Token"));
  for (const auto& r : server.Requests()) EXPECT_FALSE(r.HasHeader("Authorization"));
  for (const auto& r : other.Requests()) EXPECT_FALSE(r.HasHeader("Authorization"));
}

// The stop is requested before the trace starts, so only the given first hop is recorded and /d is
// never fetched.
TEST_F(RedirectTraceTest, StopEndsTheTraceBeforeTheNextHop) {
  std::stop_source stop;
  stop.request_stop();
  RedirectTrace t = TraceFromHopContext({.Stop = stop.get_token()}, u("/c"), 301, 1, u("/d"));
  EXPECT_EQ(t.Hops.size(), 1u);
  EXPECT_EQ(server.Hits("/d"), 0);
}

}  // namespace
}  // namespace brightwren::http
