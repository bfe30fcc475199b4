/*
 * Drives the fetch layer against local test servers: FetchHTML's body rules, retries and back-off,
 * stop handling, truncated bodies, phase timing, TLS trust, the site scoping of credentials and
 * custom headers, the render hook's place in Fetch, FetchText, per-context configuration,
 * CheckAsset's HEAD-then-ranged-GET path and parseContentLength. Each fixture test owns an
 * HttpTestServer and one shared CrawlConfig that ctx() wraps by pointer, so changing config after
 * a context is built still changes what that context's requests use. Most tests are tables of
 * cases, each served on its own path so per-path hit counts stay separate.
 */
#include "backend/crawler/http/fetcher.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/project/config.h"
#include "tests/support/http_test_server.h"

namespace brightwren::http {
namespace {

using namespace std::chrono_literals;
using testing::Gzip;
using testing::HttpTestServer;
using testing::RawHttpServer;
using testing::ServerOptions;
using testing::TestRequest;
using testing::TestResponse;

// A handler that answers the scripted responses in turn, the last repeating.
testing::Handler inTurn(std::vector<TestResponse> responses) {
  // The counter lives behind a shared_ptr so every copy of the handler advances the same count,
  // and it is atomic so concurrent calls each take a distinct turn. The min clamps the index: with
  // three responses, calls 0, 1 and 2 get each in turn and every later call gets the third. The
  // list must not be empty.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return [n, responses = std::move(responses)](const TestRequest&) {
    return responses[std::min(n->fetch_add(1), responses.size() - 1)];
  };
}

// Elapsed wall time on the monotonic clock, used to bound how long a call blocked.
int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

class FetchTest : public ::testing::Test {
 protected:
  // A 10 s time-out for every test unless one lowers it; the trust setting is put back in both
  // SetUp and TearDown so the TLS test's trust of its self-signed certificate cannot carry into
  // another test.
  void SetUp() override {
    config->TimeoutSec = 10;
    SetTrustedCertificates("");
  }
  void TearDown() override { SetTrustedCertificates(""); }

  // A context for requests under `config`, outside any site.
  RequestContext ctx() const {
    RequestContext c;
    c.Config = config;
    return c;
  }

  // Shared by pointer with every context ctx() returns, which is how a test can turn on RenderJS
  // or change the user agent after building a context.
  std::shared_ptr<project::CrawlConfig> config = std::make_shared<project::CrawlConfig>();
  HttpTestServer server;
};

TEST_F(FetchTest, ReturnsOnlyHTMLBodiesOfNonRedirects) {
  // 12 << 20 is 12582912 bytes; FetchHTML must cut it to kMaxPageBytes, 10485760.
  const std::string big(12 << 20, 'x');
  struct Case {
    const char* name;
    TestResponse response;
    int64_t wantStatus;
    std::string wantBody;
  };
  // A TestResponse without ContentType yields a body, so the default served type counts as HTML;
  // xhtml and upper-case "TEXT/HTML" do not, since the check is a case-sensitive search for
  // "text/html". The 301 keeps its status but loses its body.
  const Case kCases[] = {
      {"html page", {.Body = "<p>hi</p>"}, 200, "<p>hi</p>"},
      {"error page keeps its body", {.Status = 404, .Body = "<p>gone</p>"}, 404, "<p>gone</p>"},
      {"redirect with an HTML body", {.Status = 301, .Body = "<a>moved</a>", .Headers = {{"Location", "/b"}}}, 301, ""},
      {"xhtml is not html", {.ContentType = "application/xhtml+xml", .Body = "<p/>"}, 200, ""},
      {"the test is case-sensitive", {.ContentType = "TEXT/HTML", .Body = "<p/>"}, 200, ""},
      {"gzip decoded", {.Body = Gzip("<p>packed</p>"), .Headers = {{"Content-Encoding", "gzip"}}}, 200, "<p>packed</p>"},
      {"12 MiB cut at 10 MiB", {.Body = big}, 200, big.substr(0, kMaxPageBytes)},
      {"not retried: 500", {.Status = 500, .Body = "<p>oops</p>"}, 500, "<p>oops</p>"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = "/case" + std::to_string(n++);
    server.Serve(path, c.response);
    HTMLResult r = FetchHTML(server.URL(path), ctx());
    EXPECT_EQ(r.StatusCode, c.wantStatus);
    // Sizes are compared first and bodies through EXPECT_TRUE, so a mismatch on the 10 MiB case
    // reports two lengths instead of printing megabytes of text.
    EXPECT_EQ(r.Body.size(), c.wantBody.size());
    EXPECT_TRUE(r.Body == c.wantBody);
    // One hit per path shows none of these statuses, 500 included, is retried.
    EXPECT_EQ(server.Hits(path), 1);
    EXPECT_GE(r.Timing.TotalMs, r.Timing.TTFBMs);
  }
  // Case index 2 is the 301: its body is dropped but its headers are kept, and the lower-case
  // lookup of Location works because HeaderMap ignores case.
  HTMLResult redirect = FetchHTML(server.URL("/case2"), ctx());
  EXPECT_EQ(HeaderValue(redirect.Headers, "location"), "/b");

  // The raw server sends exactly these bytes, so the response has no Content-Type header at all
  // and the 200 comes back without a body.
  RawHttpServer untyped({"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n<p>hi</p>"});
  HTMLResult r = FetchHTML(untyped.URL("/"), ctx());
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Body, "") << "no Content-Type: not HTML";
}

TEST_F(FetchTest, RetriesTransientFailuresWithBackoff) {
  struct Case {
    const char* name;
    std::vector<TestResponse> answers;
    int wantHits;
    int64_t wantStatus;
    int64_t minTotalMs;
  };
  // A 1 s time-out makes the case whose first answer is delayed 2 s time out and be retried.
  config->TimeoutSec = 1;
  const TestResponse ok{.Body = "<p>ok</p>"};
  // minTotalMs is the least the waits alone add: the two back-offs after the 503s together at
  // least 1200 ms, and Retry-After: 1 at least 1000 ms.
  const Case kCases[] = {
      {"503 twice, exponential waits", {{.Status = 503}, {.Status = 503}, ok}, 3, 200, 1200},
      {"429 waits what Retry-After asks", {{.Status = 429, .Headers = {{"Retry-After", "1"}}}, ok}, 2, 200, 1000},
      {"a time-out is retried", {{.Delay = 2s}, ok}, 2, 200, 1000},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = "/r" + std::to_string(n++);
    server.Get(path, inTurn(c.answers));
    HTMLResult r = FetchHTML(server.URL(path), ctx());
    EXPECT_EQ(server.Hits(path), c.wantHits);
    EXPECT_EQ(r.StatusCode, c.wantStatus);
    EXPECT_EQ(r.Body, "<p>ok</p>");
    EXPECT_GE(r.Timing.TotalMs, c.minTotalMs) << "TotalMs spans every attempt and wait";
    // With TotalMs spanning the waits, a TTFBMs under half of it shows TTFBMs is measured for the
    // last attempt only and not summed.
    EXPECT_LT(r.Timing.TTFBMs, r.Timing.TotalMs / 2) << "TTFBMs is the last attempt's";
  }

  // A connection closed without an answer is retried.
  RawHttpServer eof({"", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok"});
  HTMLResult r = FetchHTML(eof.URL("/"), ctx());
  EXPECT_EQ(eof.Accepted(), 2);
  EXPECT_EQ(r.Body, "ok");

  // A refused connection is not, and comes back as status 0 without timing.
  TransferCounters before = GetTransferCounters();
  HTMLResult refused = FetchHTML("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/", ctx());
  EXPECT_EQ(GetTransferCounters().Transfers - before.Transfers, 1);
  EXPECT_EQ(refused.StatusCode, 0);
  EXPECT_TRUE(refused.Body.empty() && refused.Headers.empty());
  EXPECT_EQ(refused.Timing.TCPConnectMs + refused.Timing.TLSHandshakeMs + refused.Timing.TTFBMs, 0);
}

TEST_F(FetchTest, StopEndsARetryAfterWait) {
  // Retry-After: 3600 would hold the retry for an hour; the stopper thread requests a stop after
  // 100 ms, and the 10 s bound shows the wait ended early. The jthread joins when the test ends.
  server.Serve("/busy", {.Status = 503, .Body = "<p>busy</p>", .Headers = {{"Retry-After", "3600"}}});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The context carries only the stop token and the configuration, no sites and no renderer.
  HTMLResult r = FetchHTML(server.URL("/busy"), {.Stop = stop.get_token(), .Config = config});
  EXPECT_LT(msSince(start), 10000);
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_EQ(r.Body, "<p>busy</p>") << "the last answer is handled as final";
  // A single hit shows no second request followed the stop, and the 503's body is still returned.
  EXPECT_EQ(server.Hits("/busy"), 1);
}

// A page whose body does not arrive whole is a failed fetch, not a page
// without content: past the time-out, or with the connection closed before
// its Content-Length. An answer did arrive, so nothing is retried.
TEST_F(FetchTest, ABodyNotReadToItsEndIsAFailedFetch) {
  // /slow sends 20 bytes as ten 2-byte chunks 200 ms apart, about 1.8 s or more, past the 1 s
  // time-out; /cut closes after 10 of its announced 1000 bytes. /cut.txt is plain text because
  // FetchText reads any type.
  config->TimeoutSec = 1;
  server.Serve("/slow", {.Body = std::string(20, 'z'), .ChunkBytes = 2, .ChunkDelay = 200ms});
  server.Serve("/cut", {.Body = std::string(1000, 'y'), .CutAfter = 10});
  server.Serve("/cut.txt", {.ContentType = "text/plain", .Body = std::string(1000, 'y'), .CutAfter = 10});
  for (const char* path : {"/slow", "/cut"}) {
    SCOPED_TRACE(path);
    HTMLResult r = FetchHTML(server.URL(path), ctx());
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(r.Body, "");
    EXPECT_TRUE(r.Headers.empty());
    EXPECT_EQ(server.Hits(path), 1);
  }
  // FetchText applies the same rule: a body cut short is status 0, not a short file.
  TextResult text = FetchText(server.URL("/cut.txt"), ctx());
  EXPECT_EQ(text.StatusCode, 0);
  EXPECT_EQ(text.Body, "");
}

TEST_F(FetchTest, MeasuresPhases) {
  // Delaying the answer by 120 ms puts a floor under the measured TTFBMs.
  server.Serve("/late", {.Body = "<p/>", .Delay = 120ms});
  HTMLResult r = FetchHTML(server.URL("/late"), ctx());
  EXPECT_GE(r.Timing.TTFBMs, 120);
  EXPECT_EQ(r.Timing.DNSLookupMs, 0) << "a literal address needs no lookup";
  EXPECT_EQ(r.Timing.TLSHandshakeMs, 0);
  EXPECT_GE(r.Timing.TotalMs, r.Timing.TTFBMs);
  // The dump is compared as an exact string, which pins to_json's key names and their order;
  // TCPConnectMs, TTFBMs and TotalMs vary from run to run, so they are filled in from the result.
  Json j = r.Timing;
  EXPECT_EQ(j.dump(), "{\"dnsLookupMs\":0,\"tcpConnectMs\":" + std::to_string(r.Timing.TCPConnectMs) +
                          ",\"tlsHandshakeMs\":0,\"ttfbMs\":" + std::to_string(r.Timing.TTFBMs) +
                          ",\"totalMs\":" + std::to_string(r.Timing.TotalMs) + "}");
}

TEST_F(FetchTest, TLSHandshakeIsMeasuredAndAnUntrustedCertificateFailsCleanly) {
  // The server pauses 60 ms during its handshake so that phase has a measurable floor.
  testing::TLSIdentity identity = testing::MakeSelfSignedIdentity();
  HttpTestServer tls(ServerOptions{.TLS = identity, .HandshakeDelay = 60ms});
  tls.Serve("/", {.Body = "<p>secure</p>"});

  TransferCounters before = GetTransferCounters();
  HTMLResult untrusted = FetchHTML(tls.URL("/"), ctx());
  EXPECT_EQ(untrusted.StatusCode, 0);
  EXPECT_EQ(untrusted.Body, "");
  // Zero hits: the failed handshake stops the request before it reaches the handler, and the
  // counter shows it was attempted once.
  EXPECT_EQ(tls.Hits("/"), 0);
  EXPECT_EQ(GetTransferCounters().Transfers - before.Transfers, 1) << "a certificate failure is not retried";

  // Trusting the identity's own certificate makes the same server succeed, so the earlier failure
  // came from trust alone.
  SetTrustedCertificates(identity.CertPEM);
  HTMLResult trusted = FetchHTML(tls.URL("/"), ctx());
  EXPECT_EQ(trusted.StatusCode, 200);
  EXPECT_EQ(trusted.Body, "<p>secure</p>");
  EXPECT_GE(trusted.Timing.TLSHandshakeMs, 60) << "the server's pause before its hello counts as handshake";
  EXPECT_EQ(trusted.Timing.DNSLookupMs, 0);
  EXPECT_GE(trusted.Timing.TotalMs, trusted.Timing.TCPConnectMs + trusted.Timing.TLSHandshakeMs);
}

TEST_F(FetchTest, CredentialsAndCustomHeadersOnlyInsideTheSite) {
  config->BasicAuthUser = "user";
  config->BasicAuthPassword = "pw";
  // Custom headers are newline-separated "Name: value" lines; the lower-case user-agent line
  // replaces the User-Agent inside the site, which is why wantAgent is Custom/1 there.
  config->CustomHeaders = "X-Token: t\nuser-agent: Custom/1";
  server.Serve("/p", {.Body = "<p/>"});
  const std::string port = std::to_string(server.Port());
  HttpTestServer otherPort;  // The same host on another port is another site.
  otherPort.Serve("/p", {.Body = "<p/>"});
  // Builds a fixture context limited to the given sites; the flag is the SiteSet's subdomains
  // setting.
  auto within = [&](std::vector<std::string> sites, bool subdomains) {
    RequestContext c = ctx();
    c.Sites = std::make_shared<const url::SiteSet>(std::move(sites), subdomains);
    return c;
  };
  struct Case {
    const char* name;
    RequestContext ctx;
    std::string wantAuth, wantToken, wantAgent;
  };
  // The User-Agent expected whenever the custom header lines are not applied.
  const std::string agent = "Brightwren/1.0 (Mozilla/5.0 compatible)";
  // Only the site's scheme, host and port matter, so a site given as server.URL("/x") still covers
  // /p. The failing cases each differ in one part: host, port, scheme, or an IP address that
  // subdomain matching does not widen.
  const Case kCases[] = {
      {"inside the site", within({server.URL("/")}, false), "Basic dXNlcjpwdw==", "t", "Custom/1"},
      {"any listed site", within({"https://elsewhere.example/", server.URL("/x")}, false), "Basic dXNlcjpwdw==", "t",
       "Custom/1"},
      {"another site", within({"https://elsewhere.example/"}, true), "", "", agent},
      {"the site's host on another port", within({otherPort.URL("/")}, true), "", "", agent},
      {"an https site's host over http", within({"https://127.0.0.1:" + port + "/"}, true), "", "", agent},
      {"an IP address has no subdomains", within({"http://127.1.0.1:" + port + "/"}, true), "", "", agent},
      {"no site given", ctx(), "", "", agent},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = server.Requests().size();
    // Fetch with no renderer sends exactly one request, so the last request the server recorded is
    // this case's.
    FetchResult r = Fetch(server.URL("/p"), c.ctx);
    ASSERT_EQ(r.StatusCode, 200);
    std::vector<TestRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Header("Authorization"), c.wantAuth);
    EXPECT_EQ(seen.back().Header("X-Token"), c.wantToken);
    EXPECT_EQ(seen.back().Header("User-Agent"), c.wantAgent);
  }
}

TEST_F(FetchTest, RenderHookComesFirstWhenRenderingIsOn) {
  server.Serve("/p", {.Body = "<p>plain</p>"});
  std::atomic<int> calls{0};
  std::atomic<bool> succeed{true};
  // Built before RenderJS is turned on; because it shares config, the later change applies to it.
  RequestContext rendering = ctx();
  rendering.Render = [&](std::string_view url, const project::CrawlConfig&, const RequestContext&)
      -> std::optional<FetchResult> {
    ++calls;
    if (!succeed) return std::nullopt;
    // Both TotalMs and TTFBMs are 7, the value checked below.
    return FetchResult{"<p>rendered " + std::string(url) + "</p>", 200, {}, 7, 7};
  };
  EXPECT_EQ(Fetch(server.URL("/p"), rendering).Body, "<p>plain</p>") << "rendering off";
  EXPECT_EQ(calls, 0);

  config->RenderJS = true;
  EXPECT_EQ(Fetch(server.URL("/p"), ctx()).Body, "<p>plain</p>") << "no renderer in the context";
  FetchResult rendered = Fetch(server.URL("/p"), rendering);
  EXPECT_EQ(rendered.Body, "<p>rendered " + server.URL("/p") + "</p>");
  EXPECT_EQ(rendered.TotalMs, 7);
  succeed = false;
  EXPECT_EQ(Fetch(server.URL("/p"), rendering).Body, "<p>plain</p>") << "a failed render falls back to plain HTTP";
  // Two renderer calls: the successful one and the failed one; the call with rendering off and the
  // context without a renderer never reach it. Three hits: those two plain fetches plus the
  // fallback after the failed render.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(server.Hits("/p"), 3);
}

TEST_F(FetchTest, FetchTextReadsAnyStatusUpToItsLimit) {
  server.Serve("/gone.txt", {.Status = 404, .ContentType = "text/plain", .Body = "missing"});
  // 600 << 10 is 614400 bytes, to be cut to kMaxTextBytes, 524288.
  server.Serve("/big.txt", {.ContentType = "text/plain", .Body = std::string(600 << 10, 'r')});
  TextResult gone = FetchText(server.URL("/gone.txt"), ctx());
  EXPECT_EQ(gone.StatusCode, 404);
  EXPECT_EQ(gone.Body, "missing");
  EXPECT_EQ(FetchText(server.URL("/big.txt"), ctx()).Body.size(), static_cast<size_t>(kMaxTextBytes));
  TextResult refused = FetchText("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/robots.txt", ctx());
  EXPECT_EQ(refused.StatusCode, 0);
  EXPECT_EQ(refused.Body, "");
  // A file URL is refused with status 0 rather than read from disk.
  EXPECT_EQ(FetchText("file:///etc/hostname", ctx()).StatusCode, 0) << "only http and https";
}

TEST_F(FetchTest, TheContextsConfigurationDecidesNotTheCurrentOne) {
  server.Serve("/p", {.Body = "<p/>"});
  project::CrawlConfig current;
  current.UserAgent = "Current/1";
  // A process-wide configuration with an agent no case expects, so any request that read it would
  // fail the check; it is put back to the default at the end so later tests do not see it.
  project::SetCurrentConfig(current);
  auto other = std::make_shared<project::CrawlConfig>();
  other->UserAgent = "Other/2";
  config->UserAgent = "Run/1";
  struct Case {
    const char* name;
    RequestContext ctx;
    std::string wantAgent;
  };
  // An empty context falls back to a default-constructed configuration, not to the current one.
  const Case kCases[] = {
      {"the run's configuration", ctx(), "Run/1"},
      {"another run's", {.Config = other}, "Other/2"},
      {"none: the defaults", {}, std::string(project::CrawlConfig{}.UserAgent)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Fetch(server.URL("/p"), c.ctx).StatusCode, 200);
    EXPECT_EQ(server.Requests().back().Header("User-Agent"), c.wantAgent);
    ASSERT_EQ(FetchText(server.URL("/p"), c.ctx).StatusCode, 200);
    EXPECT_EQ(server.Requests().back().Header("User-Agent"), c.wantAgent);
  }
  project::SetCurrentConfig(project::CrawlConfig{});
}

TEST_F(FetchTest, CheckAssetPrefersHeadThenRangedGet) {
  const TestResponse refused405{.Status = 405};
  // The parameter after the media type is dropped in the result, which expects plain image/png.
  server.Serve("/img.png", {.ContentType = "image/png; q=1", .Body = std::string(3000, 'p')});
  // HEAD refused with 405 forces the ranged GET, whose 206 carries a Content-Range total of 5000;
  // the 1025-byte body is exactly bytes 0 to 1024.
  server.Head("/ranged.jpg", [&](const TestRequest&) { return refused405; });
  server.Serve("/ranged.jpg", {.Status = 206, .ContentType = "image/jpeg", .Body = std::string(1025, 'j'),
                               .Headers = {{"Content-Range", "bytes 0-1024/5000"}}});
  // A 501 on HEAD also falls back to GET; that answer is a plain 200 and its 777-byte length
  // becomes the size.
  server.Head("/no-head.gif", [](const TestRequest&) { return TestResponse{.Status = 501}; });
  server.Serve("/no-head.gif", {.ContentType = "image/gif", .Body = std::string(777, 'g')});
  server.Serve("/old.png", {.Status = 301, .Headers = {{"Location", "/img.png"}}});
  server.Serve("/to-file.png", {.Status = 302, .Headers = {{"Location", "file:///etc/hostname"}}});
  server.Serve("/loop.png", {.Status = 302, .Headers = {{"Location", "/loop.png"}}});

  struct Case {
    const char* name;
    std::string url;
    AssetResult want;
  };
  const Case kCases[] = {
      {"head answers", server.URL("/img.png"), {200, "image/png", 3000}},
      {"405, then 206 with the total size", server.URL("/ranged.jpg"), {200, "image/jpeg", 5000}},
      {"501, then a plain GET", server.URL("/no-head.gif"), {200, "image/gif", 777}},
      {"redirects followed", server.URL("/old.png"), {200, "image/png", 3000}},
      {"redirect to another scheme fails", server.URL("/to-file.png"), {0, "", 0}},
      {"endless redirects fail", server.URL("/loop.png"), {0, "", 0}},
      {"refused", "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x.png", {0, "", 0}},
      {"not http", "ftp://127.0.0.1/x.png", {0, "", 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fixture's configuration never reaches CheckAsset, so the credentials and custom headers
    // of other tests cannot apply here.
    EXPECT_EQ(CheckAsset(c.url, 10, ""), c.want);
  }
  std::vector<TestRequest> seen = server.Requests();
  // Every request from the table used the asset agent, none carried Authorization, and only GETs
  // asked for bytes=0-1024.
  for (const TestRequest& r : seen) {
    SCOPED_TRACE(r.Method + " " + r.Path);
    EXPECT_EQ(r.Header("User-Agent"), kAssetUserAgent);
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.Header("Range"), r.Method == "GET" ? "bytes=0-1024" : "");
  }
  // A non-empty agent replaces kAssetUserAgent; this request comes after the loop above, so it is
  // not held to that check.
  CheckAsset(server.URL("/img.png"), 10, "Probe/2");
  EXPECT_EQ(server.Requests().back().Header("User-Agent"), "Probe/2");
}

TEST(ContentLengthTest, ParsesOnlyPlainNonNegativeNumbers) {
  // A leading plus is accepted as part of the number; twenty nines exceed int64_t's maximum of
  // about 9.22e18 and so give 0, as do a sign of minus, letters and "*".
  const std::pair<const char*, int64_t> kCases[] = {{"", 0},  {" 42 ", 42}, {"-5", 0}, {"abc", 0},
                                                    {"+7", 7}, {"*", 0},     {"99999999999999999999", 0}};
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parseContentLength(in), want);
  }
}

}  // namespace
}  // namespace brightwren::http
