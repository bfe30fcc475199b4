// The renderer with its real sidecar and a real Chromium, rendering pages
// served on 127.0.0.1. Each test stops its sidecar when it ends.

#include "backend/crawler/render/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/crawler/page/html_parser.h"
#include "backend/crawler/render/supervisor.h"
#include "backend/project/config.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace brightwren::render {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TempDir;

// A page whose title, heading and links exist only once its script ran.
constexpr const char* kScriptPage = R"(<!doctype html>
<html><head><title>Loading</title></head><body>
<script>
  document.title = 'Built by script';
  const h1 = document.createElement('h1');
  h1.textContent = 'Rendered heading';
  document.body.appendChild(h1);
  for (const path of ['/a', '/b']) {
    const a = document.createElement('a');
    a.href = path;
    a.textContent = path;
    document.body.appendChild(a);
  }
</script>
</body></html>)";

// Starts the sidecar, or says why the tests cannot run.
::testing::AssertionResult sidecarStarts() {
  // EnsureSupervisor starts a sidecar only when none runs or the current one fails its health
  // checks, so calling this in every test costs little once one is up.
  if (Error err = EnsureSupervisor()) {
    return ::testing::AssertionFailure() << "the renderer sidecar did not start (is chromium installed and the "
                                            "sidecar built? see scripts/bootstrap.sh): "
                                         << err.message();
  }
  return ::testing::AssertionSuccess();
}

// "status|title|h1|links" of a fetched page.
std::string describe(const http::FetchResult& r, std::string_view url) {
  // Links come back resolved against url, each followed by a space, which is why every expected
  // string ends with a space after its last link.
  page::HTMLDocument doc = page::ParseHTML(url, r.Body);
  std::string out = std::to_string(r.StatusCode) + "|" + doc.Metadata.Title + "|" + doc.Metadata.H1 + "|";
  for (const page::ExtractedLink& link : doc.Links) out += link.URL + " ";
  return out;
}

// One request over a fresh connection to 127.0.0.1:port, written verbatim;
// the status code and body of the answer, status 0 when none came.
std::pair<int, std::string> rawExchange(int port, const std::string& request) {
  // Bypasses CallSidecar so a test can send a request with no token, a wrong one, or a foreign
  // Host header, exactly as written.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Bounds the read loop when the sidecar keeps the connection open instead of closing it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until the peer closes, which the Connection: close header in each request asks for, or
    // until the receive time-out.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // No answer at all, or anything without an HTTP/1.1 status line, comes back as status 0.
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return {0, ""};
  size_t bodyAt = answer.find("\r\n\r\n");
  // The digits start right after the nine bytes of "HTTP/1.1 ": "HTTP/1.1 401 Unauthorized" gives
  // 401.
  return {std::atoi(answer.c_str() + 9), bodyAt == std::string::npos ? "" : answer.substr(bodyAt + 4)};
}

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A render concurrency of 2 sets the pool size that the fresh-context test counts on.
    config->RenderJS = true;
    config->TimeoutSec = 20;
    config->MaxRenderConcurrency = 2;
    // Must come before any sidecar start, since StartSupervisor reads MaxRenderConcurrency from
    // the current configuration.
    project::SetCurrentConfig(*config);  // The supervisor reads the current one.
    // Undoes a script folder that another test may have set, restoring the usual search.
    SetSidecarDir({});
    server.Serve("/js", {.Body = kScriptPage});
  }
  void TearDown() override {
    // Every test then begins with no sidecar, so the first render starts one with a new port and
    // token.
    StopSupervisor();
    SetSidecarDir({});
  }

  // Pages fetched through the renderer, as the crawl fetches them.
  http::RequestContext rendered() const { return {.Render = RenderPage, .Config = config}; }

  std::shared_ptr<project::CrawlConfig> config = std::make_shared<project::CrawlConfig>();
  HttpTestServer server;
};

// A rendered page must show the title, heading and links that its script built, where a plain
// fetch sees only the static markup; a rendered redirect must report the 301 itself.
TEST_F(RendererTest, RenderedPagesShowWhatTheirScriptsBuilt) {
  server.Serve("/old", {.Status = 301, .Body = "<p>moved</p>", .Headers = {{"Location", "/js"}}});
  config->UserAgent = "BrightwrenTest/1.0";
  config->CustomHeaders = "X-Probe: yes";
  ASSERT_TRUE(sidecarStarts());
  // The site is the server's root, so /js counts as inside it and receives the custom header.
  const http::RequestContext ctx{.Sites = std::make_shared<const url::SiteSet>(std::vector<std::string>{server.URL("/")}, false),
                                 .Render = RenderPage,
                                 .Config = config};
  const std::string links = server.URL("/a") + " " + server.URL("/b") + " ";
  struct Case {
    const char* name;
    bool render;
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"rendered", true, "/js", "200|Built by script|Rendered heading|" + links},
      {"plain", false, "/js", "200|Loading||"},
      // The first response is the answer, as over plain HTTP: the pipeline
      // records the redirect and traces its hops.
      {"rendered redirect", true, "/old", "301|||"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same context serves both paths; only RenderJS decides whether Fetch goes through
    // RenderPage.
    config->RenderJS = c.render;
    http::FetchResult r = Fetch(server.URL(c.path), ctx);
    EXPECT_EQ(describe(r, server.URL(c.path)), c.want);
    // The Location header must come through from the first response, on the rendered path as much
    // as on the plain one.
    EXPECT_EQ(http::HeaderValue(r.Headers, "Location"), c.path == "/old" ? "/js" : "");
    if (c.render) {
      EXPECT_EQ(r.TTFBMs, r.TotalMs) << "the render time stands for both";
    }
  }
  // Every request for /js, rendered or plain, must carry the configured agent and the custom
  // header.
  for (const testing::TestRequest& seen : server.Requests()) {
    if (seen.Path != "/js") continue;
    EXPECT_EQ(seen.Header("User-Agent"), "BrightwrenTest/1.0");
    EXPECT_EQ(seen.Header("X-Probe"), "yes");
  }
}

// Contexts are made ahead of need, but each serves one render only, with
// the options of that render: a cookie set by one render never reaches the
// next, and a change of user agent between renders is honoured at once.
TEST_F(RendererTest, EachRenderHasAFreshContextWithItsOwnOptions) {
  // The title becomes Seen only if a cookie left by an earlier render is still present in this
  // one.
  server.Serve("/fresh", {.Body = R"(<!doctype html><title>Loading</title><script>
    document.title = document.cookie.includes('seen=') ? 'Seen' : 'Fresh';
    document.cookie = 'seen=1; max-age=600; path=/';
  </script>)"});
  ASSERT_TRUE(sidecarStarts());
  // Twice as many renders as the pool holds (two, the render concurrency)
  // with the same options, then a change of options and back.
  const std::vector<std::string> agents = {"AgentA/1", "AgentA/1", "AgentA/1", "AgentA/1",
                                           "AgentB/1", "AgentA/1", "AgentA/1"};
  for (const std::string& agent : agents) {
    config->UserAgent = agent;
    // Every render must report Fresh; a context reused from an earlier render would bring its
    // cookie along and show Seen.
    http::FetchResult r = Fetch(server.URL("/fresh"), rendered());
    EXPECT_EQ(page::ParseHTML(server.URL("/fresh"), r.Body).Metadata.Title, "Fresh") << agent;
  }
  std::vector<std::string> seenAgents;
  for (const testing::TestRequest& seen : server.Requests()) {
    if (seen.Path != "/fresh") continue;
    seenAgents.push_back(seen.Header("User-Agent"));
    EXPECT_FALSE(seen.HasHeader("Cookie")) << seen.Header("Cookie");
  }
  // Equal lists in the same order prove the switch to AgentB took effect on the very next render,
  // and the switch back on the one after.
  EXPECT_EQ(seenAgents, agents);
}

TEST_F(RendererTest, ScreenshotsAreWebPFilesOnePerPage) {
  server.Serve("/other", {.Body = "<title>Other</title><p style='height:3000px'>tall</p>"});
  config->CaptureScreenshots = true;
  config->DefaultViewport = "mobile";
  ScreenshotsDir dir = GetScreenshotsDir();
  ASSERT_FALSE(dir.Err);
  EXPECT_EQ(dir.Path, testing::TestDataDir() / "screenshots");
  // Removes files from earlier runs so that only this test's screenshots are counted.
  std::filesystem::remove_all(dir.Path);

  ASSERT_TRUE(sidecarStarts());
  // /js is fetched twice but shares one file name, so the second screenshot replaces the first,
  // leaving two files, not three.
  for (const char* path : {"/js", "/js", "/other"}) {
    EXPECT_EQ(http::Fetch(server.URL(path), rendered()).StatusCode, 200) << path;
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path)) {
    files.insert(entry.path().filename().string());
    std::string bytes = testing::ReadFile(entry.path());
    // A WebP file is a RIFF container: "RIFF" at offset 0, "WEBP" at offset 8, so at least 12
    // bytes are needed to check both.
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WEBP");
  }
  EXPECT_EQ(files, (std::set<std::string>{ScreenshotFileName(server.URL("/js")),
                                           ScreenshotFileName(server.URL("/other"))}));

  // The full page is taller than the viewport.
  Result<RenderResponse> viewport = RendererClient().Render(
      {.URL = server.URL("/other"), .TimeoutMs = 20000, .CaptureScreenshot = true, .Device = "desktop"});
  // The /other page is 3000 px tall, so a full-page capture covers more than the viewport capture
  // does.
  Result<RenderResponse> full = RendererClient().Render({.URL = server.URL("/other"),
                                                         .TimeoutMs = 20000,
                                                         .CaptureScreenshot = true,
                                                         .Device = "desktop",
                                                         .FullPage = true});
  ASSERT_TRUE(viewport.ok() && full.ok());
  // The base64 lengths stand in for the image sizes, since the two are proportional.
  EXPECT_GT(full->ScreenshotBase64.size(), viewport->ScreenshotBase64.size());
}

TEST(RenderProtocolTest, RequestsAndResponses) {
  // Every field left empty or false is left out of the JSON.
  EXPECT_EQ(Json(RenderRequest{.URL = "http://a/", .TimeoutMs = 5000}).dump(),
            R"({"url":"http://a/","timeoutMs":5000})");
  // std::map orders keys by byte, so "A" comes before "b" whatever the order of the initializer.
  EXPECT_EQ(Json(RenderRequest{.URL = "http://a/",
                               .TimeoutMs = 1,
                               .UserAgent = "UA",
                               .Headers = {{"b", "2"}, {"A", "1"}},
                               .CaptureScreenshot = true,
                               .Device = "tablet",
                               .FullPage = true})
                .dump(),
            R"({"url":"http://a/","timeoutMs":1,"userAgent":"UA","headers":{"A":"1","b":"2"},)"
            R"("captureScreenshot":true,"device":"tablet","fullPage":true})");

  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "status|html|headers|error", or the decoding error.
  };
  const Case kCases[] = {
      {"a page", R"({"url":"u","html":"<p>","statusCode":200,"headers":{"location":"/x","n":1},"responseTimeMs":9,"more":1})",
       "200|<p>|location=/x |"},
      {"only an error", R"({"error":"boom"})", "0|||boom"},
      {"not JSON", "<html>", "invalid render response: [json.exception.parse_error.101]"},
      {"a wrong type", R"({"statusCode":"200"})", "invalid render response: [json.exception.type_error.302]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<RenderResponse> r = ParseRenderResponse(c.body);
    if (!r.ok()) {
      // Compared on the start only, because the JSON library's message goes on with position
      // details.
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
      continue;
    }
    std::string headers;
    for (const auto& [name, value] : r->Headers) headers += name + "=" + value + " ";
    EXPECT_EQ(std::to_string(r->StatusCode) + "|" + r->HTML + "|" + headers + "|" + r->Error, c.want);
  }
}

TEST(ScreenshotTest, NamesAndRefusals) {
  // The name is 32 hex digits, 16 bytes of the hash, followed by .webp.
  EXPECT_EQ(ScreenshotFileName("http://example.com/"), "2a1b402420ef46577471cdc7409b0fa2.webp");
  // Empty base64 succeeds with an empty path and writes no file.
  Result<std::filesystem::path> none = SaveScreenshot("http://example.com/", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::filesystem::path());

  struct Case {
    const char* in;
    const char* want;  // Decoded, or the error's start.
  };
  // Unpadded input fails at its length (6), a foreign character at its own offset (3), and a
  // padding sign in the middle at its offset too (3).
  const Case kCases[] = {
      {"UklGRg==", "RIFF"},
      {"UklG\r\nRg==", "RIFF"},
      {"YWI=", "ab"},
      {"UklGRg", "illegal base64 data at input byte 6"},
      {"Ukl*Rg==", "illegal base64 data at input byte 3"},
      {"Uk=GRg==", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = DecodeBase64(c.in);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
  Result<std::filesystem::path> bad = SaveScreenshot("http://example.com/", "not base64!");
  // SaveScreenshot passes on the decoder's error behind its own prefix; the space at offset 3 is
  // the first illegal byte.
  EXPECT_EQ(bad.error().message(), "failed decoding screenshot base64: illegal base64 data at input byte 3");
}

TEST_F(RendererTest, AKilledSidecarIsReplacedOnANewPort) {
  ASSERT_TRUE(sidecarStarts());
  const std::string want = "200|Built by script|Rendered heading|" + server.URL("/a") + " " + server.URL("/b") + " ";
  EXPECT_EQ(describe(http::Fetch(server.URL("/js"), rendered()), server.URL("/js")), want);
  std::optional<SidecarInfo> first = CurrentSidecar();
  ASSERT_TRUE(first);
  // SIGKILL gives the sidecar no chance to shut down, so only the exit watcher can notice that it
  // is gone.
  ASSERT_EQ(::kill(first->Pid, SIGKILL), 0);
  // The exit watcher clears the supervisor.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       CurrentSidecar() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  // The watcher has cleared the sidecar from the supervisor, so the next render cannot be sent to
  // the dead port.
  EXPECT_FALSE(CurrentSidecar());

  // The fetch finds no current sidecar, so EnsureSupervisor starts a new one before rendering.
  EXPECT_EQ(describe(http::Fetch(server.URL("/js"), rendered()), server.URL("/js")), want);
  std::optional<SidecarInfo> second = CurrentSidecar();
  ASSERT_TRUE(second);
  EXPECT_NE(second->Pid, first->Pid);
  EXPECT_NE(second->Port, first->Port);
  // StartSupervisor points the shared client at the new port, with its token, before returning.
  EXPECT_EQ(RendererClient().GetEndpoint(), "http://127.0.0.1:" + std::to_string(second->Port));
}

TEST_F(RendererTest, TheSidecarAnswersOnlyItsOwner) {
  ASSERT_TRUE(sidecarStarts());
  std::optional<SidecarInfo> sidecar = CurrentSidecar();
  ASSERT_TRUE(sidecar);
  const int port = static_cast<int>(sidecar->Port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string render = "{\"url\":\"" + server.URL("/js") + "\",\"timeoutMs\":20000}";
  // An empty token leaves the header out entirely, which differs from sending an empty one.
  auto request = [](std::string method, std::string path, std::string hostName, std::string token, std::string body) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + hostName + "\r\nConnection: close\r\n";
    if (!token.empty()) r += "X-Brightwren-Token: " + token + "\r\n";
    return r + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
    std::string wantInBody;
  };
  const Case kCases[] = {
      {"health, owner", request("GET", "/health", host, sidecar->Token, ""), 200, "ok"},
      {"health without token", request("GET", "/health", host, "", ""), 401, "token"},
      {"render without token", request("POST", "/render", host, "", render), 401, "token"},
      {"render with a wrong token", request("POST", "/render", host, std::string(48, 'f'), render), 401, "token"},
      {"a host name that resolves here", request("POST", "/render", "localhost:" + std::to_string(port),
                                                 sidecar->Token, render), 403, "host"},
      {"a rebound host name", request("GET", "/health", "evil.example:" + std::to_string(port), sidecar->Token, ""),
       403, "host"},
      {"a file URL", request("POST", "/render", host, sidecar->Token, "{\"url\":\"file:///etc/passwd\"}"), 400,
       "only http and https"},
      {"owner renders", request("POST", "/render", host, sidecar->Token, render), 200, "Rendered heading"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = rawExchange(port, c.request);
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_NE(body.find(c.wantInBody), std::string::npos) << body;
  }
  // Each refused request stops before any rendering, so only the last case reaches the page.
  EXPECT_EQ(server.Hits("/js"), 1) << "only the owner's render reached the page";
}

TEST_F(RendererTest, AMissingScriptFailsTheRenderAndFetchFallsBack) {
  TempDir empty;
  // With an override set, the empty folder is the only place searched, and it has no script.
  SetSidecarDir(empty.path());
  Result<RenderResponse> r = RendererClient().Render({.URL = server.URL("/js"), .TimeoutMs = 1000});
  // Render reports the start failure wrapped, naming the script path it looked for.
  EXPECT_EQ(r.error().message(),
            "sidecar startup failed: renderer sidecar script not found at '" +
                (empty.path() / "dist" / "server.js").string() +
                "'. Please run 'npm install && npm run build' inside the 'renderer' directory");
  // RenderPage fails, so Fetch falls back to plain HTTP, and the title stays the unscripted
  // Loading.
  EXPECT_EQ(describe(http::Fetch(server.URL("/js"), rendered()), server.URL("/js")), "200|Loading||");
  // A start that failed before spawning leaves no sidecar recorded.
  EXPECT_FALSE(CurrentSidecar());
}

TEST_F(RendererTest, ASidecarThatNeverAnswersHealthIsStopped) {
  // Records how it was started, ignores SIGINT (noting it) and never listens.
  TempDir dir;
  std::filesystem::create_directories(dir / "dist");
  std::ofstream(dir / "dist" / "server.js") << R"(
    const fs = require('fs');
    fs.writeFileSync('launch.json', JSON.stringify({
      pid: process.pid, script: process.argv[1], cwd: process.cwd(), port: process.env.PORT,
      concurrency: process.env.MAX_RENDER_CONCURRENCY, tokenLength: (process.env.BRIGHTWREN_RENDERER_TOKEN || '').length,
    }));
    process.on('SIGINT', () => fs.writeFileSync('sigint', ''));
    setInterval(() => {}, 1000);
  )";
  SetSidecarDir(dir.path());
  // Read by StartSupervisor at spawn time and passed on as MAX_RENDER_CONCURRENCY.
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.MaxRenderConcurrency = 3; });
  ::setenv("PORT", "1", 1);  // Inherited values are overridden.
  // Runs the full health loop, 30 checks 200 ms apart, then the stop sequence, so this call takes
  // several seconds.
  Error err = StartSupervisor();
  ::unsetenv("PORT");

  // launch.json sits in dir, which shows the sidecar was started with dir as its working folder.
  Json launch = Json::parse(testing::ReadFile(dir / "launch.json"), nullptr, false);
  ASSERT_TRUE(launch.is_object());
  EXPECT_EQ(err.message(),
            "node sidecar failed healthcheck on port " + launch["port"].get<std::string>() + " within timeout");
  // childEnvironment drops the inherited PORT=1 and appends the port it chose.
  EXPECT_NE(launch["port"], "1");
  // Compared against the canonical path, since the temporary folder's path may pass through a
  // symlink that node's reports resolve.
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  EXPECT_EQ(launch["script"], (real / "dist" / "server.js").string());
  EXPECT_EQ(launch["cwd"], real.string());
  EXPECT_EQ(launch["concurrency"], "3");
  // 24 random bytes written as hex give 48 characters.
  EXPECT_EQ(launch["tokenLength"], 48);
  // The stub ignores SIGINT, so the stop waits out its 3 s grace period before SIGKILL; the file
  // proves SIGINT came first.
  EXPECT_TRUE(std::filesystem::exists(dir / "sigint")) << "asked to stop before being killed";
  // kill with signal 0 fails once the process has been reaped, so the pid no longer exists.
  EXPECT_EQ(::kill(launch["pid"].get<pid_t>(), 0), -1) << "killed and reaped";
  EXPECT_FALSE(CurrentSidecar());
}

}  // namespace
}  // namespace brightwren::render
