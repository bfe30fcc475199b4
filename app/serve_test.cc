/*
 * Tests BrowserServer end to end over real HTTP on 127.0.0.1. Each test gets a fresh App whose
 * services the server registers into, then App::Startup receives the server's shell. Requests go
 * through httplib clients that carry the token header. The event stream is read by EventReader on
 * a thread of its own, and tests wait on it through a condition variable. The tests cover the
 * refusals and the ways in, the cookie exchange and served assets, call answers and malformed
 * bodies, and progress events during a crawl. They also cover many open streams, dialogs answered
 * through the Browser service, clipboard and full-screen events, directory listings, Quit, and a
 * port already taken.
 */
#include "app/serve.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "app/assets.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace brightwren::app {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// Programs send the token in this header; the page instead carries it in the brightwren_token
// cookie.
constexpr const char* kTokenHeader = "X-Brightwren-Token";

// Reads /api/events on a thread of its own, keeping each event's JSON
// ({"name": …, "payload": …}). It stops at the next keep-alive comment once
// destroyed, or when the server ends the stream.
class EventReader {
 public:
  // The reading thread starts at once and captures the port and token by value, so it depends on
  // nothing passed to the constructor.
  EventReader(int port, std::string token) {
    thread_ = std::thread([this, port, token] {
      httplib::Client client("127.0.0.1", port);
      // Ten seconds is far longer than the fixture's 200ms keep-alive, so a read times out only
      // when the server has stopped sending altogether.
      client.set_read_timeout(10s);
      client.Get(
          "/api/events", {{kTokenHeader, token}},
          [this](const httplib::Response& r) {
            // The response handler runs once the head arrives; it records the status and content
            // type and wakes WaitOpen.
            std::scoped_lock lock(mu);
            status_ = r.status;
            contentType_ = r.get_header_value("Content-Type");
            changed_.notify_all();
            return true;
          },
          [this](const char* data, size_t n) {
            // Chunks need not end on frame boundaries, so bytes gather in buffer_ and only frames
            // closed by a blank line are parsed. Example: a chunk "data: {…}\n\n:\n" yields one
            // event, and ":\n" waits for the rest of its frame.
            std::scoped_lock lock(mu);
            buffer_.append(data, n);
            // Each pass removes the frame together with its two-newline separator, which is end +
            // 2 bytes.
            for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos; buffer_.erase(0, end + 2)) {
              std::string frame = buffer_.substr(0, end);
              // Dropping the six bytes of "data: " leaves the JSON. Lines starting with ':' are
              // keep-alive comments and are only counted; any other frame is ignored.
              if (frame.starts_with("data: "))
                events_.push_back(Json::parse(frame.substr(6)));
              else if (frame.starts_with(":"))
                ++comments_;
            }
            changed_.notify_all();
            // Returning false makes httplib abandon the stream. Because this check runs only when
            // a chunk arrives, a stop takes effect at the next keep-alive comment at the latest.
            return !stop_;
          });
      // Get has returned here, whether the server ended the stream, the read failed or was
      // abandoned, so every waiter is released with ended_.
      std::scoped_lock lock(mu);
      ended_ = true;
      changed_.notify_all();
    });
  }
  // Sets stop_ under the lock and then joins, which can wait up to one keep-alive interval for the
  // next chunk.
  ~EventReader() {
    {
      std::scoped_lock lock(mu);
      stop_ = true;
    }
    thread_.join();
  }

  // The stream's status once its head arrived (the server has then
  // registered it), or 0.
  int WaitOpen() {
    std::unique_lock lock(mu);
    // Returns 0 after ten seconds with no head, or when the stream ended without one, as when the
    // connection was refused.
    changed_.wait_for(lock, 10s, [&] { return status_ != 0 || ended_; });
    return status_;
  }
  std::string ContentType() {
    std::scoped_lock lock(mu);
    return contentType_;
  }
  // The nth event named `name`, counting from 1.
  std::optional<Json> WaitFor(std::string_view name, int nth = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    std::optional<Json> found;
    // The predicate rescans every kept event on each wake and counts only those named `name`. For
    // example, with nth = 2 the first "shell:dialog" is skipped and the second is returned.
    changed_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const Json& e : events_)
        if (e["name"] == name && ++seen == nth) found = e;
      // An ended stream also stops the wait, so found stays empty when the nth event never came.
      return found.has_value() || ended_;
    });
    return found;
  }
  int WaitComments(int count) {
    std::unique_lock lock(mu);
    // Returns the count actually seen, which is below `count` after a timeout or an ended stream.
    changed_.wait_for(lock, 10s, [&] { return comments_ >= count || ended_; });
    return comments_;
  }
  bool WaitEnded(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    // wait_for with a predicate returns the predicate's value, so this is false when the stream is
    // still open after `limit`.
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  std::mutex mu;  // Guards the fields below.
  std::condition_variable changed_;
  int status_ = 0;
  std::string contentType_;
  std::string buffer_;
  std::vector<Json> events_;
  int comments_ = 0;
  // stop_ is written by the destructor and read by the content receiver; ended_ is written only by
  // the reading thread.
  bool ended_ = false, stop_ = false;
  // The thread is started in the constructor body, after every field above is initialized, and it
  // is joined before any of them is destroyed.
  std::thread thread_;
};

// Each test gets its own App and server, so tests share no streams, dialogs or registered
// services.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<BrowserServer>> s =
        BrowserServer::Start(app_.MutableServices(), {.KeepAlive = 200ms, .DialogTimeout = 20s});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    // No renderer sidecar is started for these tests.
    app_.Startup(server_->Shell(), {.StartRenderer = false});
  }
  // server_ is null when SetUp's assertion failed. Stop runs before Shutdown, and calling it again
  // after a test already stopped the server is harmless.
  void TearDown() override {
    if (server_) server_->Stop();
    app_.Shutdown();
  }

  // Each request gets its own client, so calls made from std::async threads never share one client
  // object.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    c->set_read_timeout(20s);
    return c;
  }
  httplib::Headers withToken() const { return {{kTokenHeader, server_->Token()}}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  // POST /api/call with the token; the status and the body.
  std::pair<int, std::string> call(const std::string& body) const {
    httplib::Result r = client()->Post("/api/call", withToken(), body, "application/json");
    // A transport failure reads as status 0, with httplib's error text as the body.
    if (!r) return {0, httplib::to_string(r.error())};
    return {r->status, r->body};
  }
  // Builds the call body the server expects: service and method strings plus an args array.
  std::pair<int, std::string> call(std::string_view service, std::string_view method, Json args) const {
    return call(
        Json{{"service", std::string(service)}, {"method", std::string(method)}, {"args", std::move(args)}}.dump());
  }

  App app_;
  std::unique_ptr<BrowserServer> server_;
};

TEST_F(ServeTest, RefusesRequestsWithoutTokenFromForeignHostsAndOrigins) {
  const std::string port = std::to_string(server_->Port());
  const std::string token = server_->Token();
  std::string sameLengthWrong = token;
  // Flips the last digit so the wrong token has the same 64-character length, which checks that
  // the comparison looks past a length match. A token ending in '0' gets '1'; any other ending
  // gets '0'.
  sameLengthWrong.back() = sameLengthWrong.back() == '0' ? '1' : '0';
  const std::string kCall = R"({"service":"SettingsAPI","method":"GetConfig","args":[]})";
  struct Case {
    const char* name;
    const char* method;  // "GET" or "POST"
    std::string path;
    httplib::Headers headers;
    int want;
  };
  // Each refused case differs from an allowed one by one detail: the token, where it is carried,
  // the Host or the Origin.
  const Case cases[] = {
      {"call without token", "POST", "/api/call", {}, 403},
      {"call with a wrong token", "POST", "/api/call", {{kTokenHeader, sameLengthWrong}}, 403},
      {"call with a short token", "POST", "/api/call", {{kTokenHeader, token.substr(1)}}, 403},
      {"call with a wrong cookie", "POST", "/api/call", {{"Cookie", "brightwren_token=" + sameLengthWrong}}, 403},
      {"token in another cookie", "POST", "/api/call", {{"Cookie", "other=" + token}}, 403},
      {"foreign host", "POST", "/api/call", {{kTokenHeader, token}, {"Host", "evil.example:" + port}}, 403},
      {"host without port", "POST", "/api/call", {{kTokenHeader, token}, {"Host", "127.0.0.1"}}, 403},
      {"foreign origin", "POST", "/api/call", {{kTokenHeader, token}, {"Origin", "http://evil.example"}}, 403},
      {"origin of another port", "POST", "/api/call", {{kTokenHeader, token}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"null origin", "POST", "/api/call", {{kTokenHeader, token}, {"Origin", "null"}}, 403},
      {"page without token", "GET", "/", {}, 403},
      {"script without token", "GET", "/app.js", {}, 403},
      {"events without token", "GET", "/api/events", {}, 403},
      {"wrong token exchange", "GET", "/?token=" + sameLengthWrong, {}, 403},
      {"empty token exchange", "GET", "/?token=", {}, 403},
      {"token exchange from a foreign host", "GET", "/?token=" + token, {{"Host", "evil.example:" + port}}, 403},
      // The allowed ways in, beside them.
      {"call with the token", "POST", "/api/call", {{kTokenHeader, token}}, 200},
      {"call with the cookie", "POST", "/api/call", {{"Cookie", "a=b; brightwren_token=" + token + "; c=d"}}, 200},
      {"own origin", "POST", "/api/call", {{kTokenHeader, token}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"localhost",
       "POST",
       "/api/call",
       {{kTokenHeader, token}, {"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
       200},
      {"missing file", "GET", "/missing.js", {{kTokenHeader, token}}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = client();
    httplib::Result r = std::string_view(c.method) == "POST"
                            ? cli->Post(c.path.c_str(), c.headers, kCall, "application/json")
                            : cli->Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.want) << r->body;
    // A refusal must never hand out the cookie and must answer with a JSON error starting
    // "forbidden: ".
    if (c.want == 403) {
      EXPECT_TRUE(r->body.starts_with(R"({"error":"forbidden: )")) << r->body;
      EXPECT_FALSE(r->has_header("Set-Cookie"));
    }
    // Refusals and misses carry the security headers too.
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
}

TEST_F(ServeTest, TheTokenExchangeSetsTheCookieThatServesThePage) {
  auto cli = client();
  httplib::Result r = cli->Get(("/?token=" + server_->Token()).c_str());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  // The exchange answers with a 303 to "/", so the page loads again without the token in its
  // query.
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  const std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, "brightwren_token=" + server_->Token() + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(server_->URL(), "http://" + host() + "/?token=" + server_->Token());
  EXPECT_EQ(server_->Token().size(), 64u);

  // Keeps only "brightwren_token=<token>", the part before the first ';', which is what a browser
  // sends back.
  const httplib::Headers withCookie = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {{"/", "text/html; charset=utf-8"},
                        {"/index.html", "text/html; charset=utf-8"},
                        {"/app.js", "text/javascript; charset=utf-8"},
                        {"/app.css", "text/css; charset=utf-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A browser asks for compression; the answer is the embedded bytes as they are.
    httplib::Headers headers = withCookie;
    // Even when gzip, deflate or br is offered, the body must be the embedded asset byte for byte,
    // with no Content-Encoding.
    headers.emplace("Accept-Encoding", "gzip, deflate, br");
    r = cli->Get(c.path.c_str(), headers);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    // "/" also resolves through FindAsset; the assertion would fail otherwise.
    ASSERT_NE(FindAsset(c.path), nullptr);
    EXPECT_EQ(r->body, FindAsset(c.path)->Body);
  }
}

TEST_F(ServeTest, CallsAnswerResultsErrorTextsAndRefuseMalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // The whole answer, or its start when it ends in "…".
  };
  // Unknown methods and wrong argument counts are answered 200 with an error text; only bodies
  // that are not a well-formed call get 400.
  std::vector<Case> cases = {
      {"unknown method", R"({"service":"Nope","method":"Nothing","args":[]})", 200,
       R"({"error":"unknown method Nope.Nothing"})"},
      {"wrong argument count", R"({"service":"ResultsAPI","method":"GetInlinks","args":[]})", 200,
       R"({"error":"ResultsAPI.GetInlinks takes 1 argument, got 0"})"},
      {"result", R"({"service":"SettingsAPI","method":"GetConfig","args":[]})", 200, R"({"result":{…)"},
      {"not JSON", "{service", 400, R"({"error":"malformed call: the body is not JSON"})"},
      {"not an object", "[1]", 400, R"({"error":"malformed call: the body is not a JSON object"})"},
      {"service not a string", R"({"service":1,"method":"GetConfig","args":[]})", 400,
       R"({"error":"malformed call: \"service\" is not a string"})"},
      {"no method", R"({"service":"SettingsAPI","args":[]})", 400,
       R"({"error":"malformed call: \"method\" is not a string"})"},
      {"no args", R"({"service":"SettingsAPI","method":"GetConfig"})", 400,
       R"({"error":"malformed call: \"args\" is not an array"})"},
      {"args an object", R"({"service":"SettingsAPI","method":"GetConfig","args":{}})", 400,
       R"({"error":"malformed call: \"args\" is not an array"})"},
  };
  // The method's own error text, unchanged; only while no database is open
  // in this process (each test runs in a process of its own under CTest).
  if (!storage::GetDB().ok())
    cases.push_back({"method error", R"({"service":"ResultsAPI","method":"GetInlinks","args":["https://s.test/"]})",
                     200, R"({"error":"database is not initialized or closed"})"});
  // "…" is three bytes in UTF-8, so the prefix is cut by its string_view size rather than by one
  // character.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = call(c.body);
    EXPECT_EQ(status, c.status);
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(body.starts_with(c.want.substr(0, c.want.size() - std::string_view("…").size()))) << body;
    } else {
      EXPECT_EQ(body, c.want);
    }
  }
  // Beyond the prefix check above, the config result must actually carry the userAgent field.
  auto [status, body] = call("SettingsAPI", "GetConfig", Json::array());
  EXPECT_TRUE(Json::parse(body)["result"].contains("userAgent")) << body;
}

TEST_F(ServeTest, EventsCarryCrawlProgressWhileOtherCallsRun) {
  // Three slow pages: the crawl call stays busy for a while.
  HttpTestServer site;
  // Each page is delayed 300ms, and the root links to /a and /b, so with MaxPages 3 the StartCrawl
  // call stays busy for several delays.
  site.Get("/", [](const TestRequest&) {
    return TestResponse{.Body = "<title>Home of the fixture</title><a href=\"/a\">a</a><a href=\"/b\">b</a>",
                        .Delay = 300ms};
  });
  site.Get("/[ab]", [](const TestRequest&) { return TestResponse{.Body = "<title>Leaf</title>", .Delay = 300ms}; });
  project::CrawlConfig config;
  config.MaxPages = 3;
  config.CrawlSpeedMs = 0;
  config.TimeoutSec = 5;
  config.CrawlImages = false;
  // The config must be set before StartCrawl, which runs with the current config.
  project::SetCurrentConfig(config);

  // The stream is opened and registered before the crawl starts, so no progress event can be sent
  // before anyone listens.
  EventReader events(server_->Port(), server_->Token());
  ASSERT_EQ(events.WaitOpen(), 200);
  EXPECT_EQ(events.ContentType(), "text/event-stream");
  // std::launch::async puts the blocking crawl call on its own thread while this thread keeps
  // calling.
  std::future<std::pair<int, std::string>> crawl =
      std::async(std::launch::async, [&] { return call("JobsAPI", "StartCrawl", Json::array({site.URL("/")})); });
  // While the crawl call holds its thread, and the stream its own, other
  // calls are answered.
  ASSERT_TRUE(events.WaitFor("onCrawlProgress").has_value()) << "no progress event";
  auto [status, body] = call("SettingsAPI", "GetConfig", Json::array());
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.starts_with(R"({"result":)")) << body;
  // The crawl call answers only when the crawl ends, with the result "Complete".
  ASSERT_EQ(crawl.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(crawl.get(), std::make_pair(200, std::string(R"({"result":"Complete"})")));
  // The reader keeps every event, so this returns the first progress event again for its payload
  // check.
  std::optional<Json> progress = events.WaitFor("onCrawlProgress");
  ASSERT_TRUE(progress);
  EXPECT_TRUE((*progress)["payload"].contains("crawled")) << progress->dump();
  // Quiet streams still get their keep-alive comment.
  EXPECT_GE(events.WaitComments(1), 1);
}

TEST_F(ServeTest, ManyOpenStreamsHoldUpNoCall) {
  // More open streams than a fixed pool of the library's size would have
  // threads: each holds one for as long as it is open.
  std::vector<std::unique_ptr<EventReader>> streams;
  for (int i = 0; i < 12; ++i) {
    streams.push_back(std::make_unique<EventReader>(server_->Port(), server_->Token()));
    // Waiting for each stream's head before opening the next makes sure all twelve hold a server
    // thread at once.
    ASSERT_EQ(streams.back()->WaitOpen(), 200) << i;
  }
  auto cli = client();
  // Five seconds lets a call stuck behind busy stream threads fail quickly instead of after the
  // default 20.
  cli->set_read_timeout(5s);
  httplib::Result r = cli->Post("/api/call", withToken(), R"({"service":"SettingsAPI","method":"GetConfig","args":[]})",
                                "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServeTest, DialogsAreAskedOfThePageAndAnsweredThroughTheBrowserService) {
  platform::DialogOptions options{.Title = "Save the project",
                                  .DefaultDirectory = "/tmp",
                                  .DefaultFilename = "shop.brightwren",
                                  .Filters = {{"Brightwren Project (*.brightwren)", "*.brightwren"}}};
  std::shared_ptr<platform::Shell> shell = server_->Shell();
  // With no page connected nobody can answer: cancelled at once.
  Result<std::string> unanswered = shell->SaveFileDialog(options);
  ASSERT_TRUE(unanswered.ok());
  EXPECT_EQ(*unanswered, "");

  EventReader events(server_->Port(), server_->Token());
  ASSERT_EQ(events.WaitOpen(), 200);
  // The dialog blocks until the page answers, so it is run on a thread of its own.
  std::future<Result<std::string>> chosen =
      std::async(std::launch::async, [&] { return shell->SaveFileDialog(options); });
  std::optional<Json> asked = events.WaitFor("shell:dialog");
  ASSERT_TRUE(asked);
  Json payload = (*asked)["payload"];
  // The id differs from run to run, so it is taken out before the payload is compared as text.
  const int64_t id = payload["id"];
  payload.erase("id");
  EXPECT_EQ(
      payload.dump(),
      R"({"kind":"save","title":"Save the project","defaultDirectory":"/tmp","defaultFilename":"shop.brightwren",)"
      R"j("filters":[{"displayName":"Brightwren Project (*.brightwren)","pattern":"*.brightwren"}]})j");
  // A relative path is refused with an error, and the dialog keeps waiting for a usable answer.
  EXPECT_EQ(call("Browser", "AnswerDialog", Json::array({id, "relative/shop.brightwren"})).second,
            R"({"error":"failed answering dialog )" + std::to_string(id) +
                R"(: 'relative/shop.brightwren' is not an absolute path"})");
  // An id with no waiting dialog answers false rather than an error.
  EXPECT_EQ(call("Browser", "AnswerDialog", Json::array({id + 1, "/tmp/other.brightwren"})).second,
            R"({"result":false})");
  // The right id with an absolute path answers true and releases the waiting SaveFileDialog.
  EXPECT_EQ(call("Browser", "AnswerDialog", Json::array({id, "/tmp/shop.brightwren"})).second, R"({"result":true})");
  ASSERT_EQ(chosen.wait_for(10s), std::future_status::ready);
  Result<std::string> path = chosen.get();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "/tmp/shop.brightwren");
  // Once answered, the same id is no longer waiting, so a late answer gets false.
  EXPECT_EQ(call("Browser", "AnswerDialog", Json::array({id, "/tmp/late.brightwren"})).second, R"({"result":false})");

  // A dialog still waiting when the server stops answers "cancelled".
  std::future<Result<std::string>> folder =
      std::async(std::launch::async, [&] { return shell->OpenDirectoryDialog({.Title = "Pick"}); });
  // The first "shell:dialog" is still in the reader's list, so the second one is the folder
  // dialog.
  ASSERT_TRUE(events.WaitFor("shell:dialog", 2));
  // Stop cancels the still-waiting dialog with "" and ends the event stream.
  server_->Stop();
  ASSERT_EQ(folder.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*folder.get(), "");
  EXPECT_TRUE(events.WaitEnded()) << "the event stream outlived the server";
}

TEST_F(ServeTest, ClipboardAndFullScreenBecomeEvents) {
  EventReader events(server_->Port(), server_->Token());
  ASSERT_EQ(events.WaitOpen(), 200);
  std::shared_ptr<platform::Shell> shell = server_->Shell();
  // The trailing 0xFF byte is not valid UTF-8; the event must still arrive, with the replacement
  // character encoded as EF BF BD.
  EXPECT_TRUE(shell->SetClipboardText("https://s.test/\xff").ok());
  // Full screen cannot be toggled from the server, so it becomes an event with a null payload.
  shell->ToggleFullScreen();
  std::optional<Json> clip = events.WaitFor("shell:clipboard");
  std::optional<Json> full = events.WaitFor("shell:toggleFullScreen");
  ASSERT_TRUE(clip && full);
  // Invalid UTF-8 is replaced rather than losing the event.
  EXPECT_EQ(clip->dump(), "{\"name\":\"shell:clipboard\",\"payload\":{\"text\":\"https://s.test/\xef\xbf\xbd\"}}");
  EXPECT_EQ(full->dump(), R"({"name":"shell:toggleFullScreen","payload":null})");
}

TEST_F(ServeTest, ListDirectoryShowsFoldersFirstThenByName) {
  TempDir dir;
  // The server answers canonical paths (for example, "zoo/.." resolves to the root), so the
  // expected paths are built from the canonical directory.
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(root / "zoo");
  std::filesystem::create_directory(root / "Cats");
  std::ofstream(root / "b.txt") << "abc";
  std::ofstream(root / "A.csv");

  auto [status, body] = call("Browser", "ListDirectory", Json::array({root.string()}));
  ASSERT_EQ(status, 200);
  Json listing = Json::parse(body)["result"];
  EXPECT_EQ(listing["path"], root.string());
  EXPECT_EQ(listing["parent"], root.parent_path().string());
  std::string entries;
  for (const Json& e : listing["entries"])
    entries += e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ":" + e["size"].dump()) + " ";
  EXPECT_EQ(entries, "Cats/ zoo/ A.csv:0 b.txt:3 ");

  struct Case {
    std::string path;
    std::string want;  // The listed path, or the error.
  };
  // Each case checks either the resolved path or the exact error text for a relative, missing or
  // non-folder path.
  const Case cases[] = {
      {root.string() + "/zoo/..", root.string()},
      {"/", "/"},
      {"relative/folder", "error: failed listing 'relative/folder': not an absolute path"},
      {(root / "missing").string(),
       "error: failed listing '" + (root / "missing").string() + "': no such file or directory"},
      {(root / "b.txt").string(), "error: failed listing '" + (root / "b.txt").string() + "': not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json answer = Json::parse(call("Browser", "ListDirectory", Json::array({c.path})).second);
    EXPECT_EQ(answer.contains("error") ? "error: " + answer["error"].get<std::string>()
                                       : answer["result"]["path"].get<std::string>(),
              c.want);
  }
  Json root1 = Json::parse(call("Browser", "ListDirectory", Json::array({"/"})).second)["result"];
  // The root has no parent, which is answered as "".
  EXPECT_EQ(root1["parent"], "");
  // Both "" and "~" list the home folder; this is checked only when HOME is set and not empty.
  if (const char* home = std::getenv("HOME"); home && *home) {
    for (const char* path : {"", "~"}) {
      Json answer = Json::parse(call("Browser", "ListDirectory", Json::array({path})).second);
      EXPECT_EQ(answer["result"]["path"], std::filesystem::canonical(home).string()) << answer.dump();
    }
  }
}

TEST_F(ServeTest, QuitStopsTheServerAndEndsItsStreams) {
  EventReader events(server_->Port(), server_->Token());
  ASSERT_EQ(events.WaitOpen(), 200);
  EXPECT_FALSE(server_->Stopped());
  // Quit marks the server stopped before it returns.
  server_->Shell()->Quit();
  EXPECT_TRUE(server_->Stopped());
  EXPECT_TRUE(events.WaitEnded());
  // Quit only marks the stop; this Stop also joins the listening thread.
  server_->Stop();  // Joins the listener; a second stop is harmless.
  httplib::Result r = client()->Post("/api/call", withToken(), "{}", "application/json");
  EXPECT_FALSE(r) << "still answering after quit: " << r->status;
}

// Binding an address already in use must fail with a readable error and leave the first server
// answering.
TEST_F(ServeTest, ASecondServerCannotShareThePort) {
  App other;
  Result<std::unique_ptr<BrowserServer>> second =
      BrowserServer::Start(other.MutableServices(), {.Port = server_->Port()});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "failed listening on " + host() + ": the port is taken or not allowed");
  EXPECT_EQ(call("SettingsAPI", "GetConfig", Json::array()).first, 200);
}

}  // namespace
}  // namespace brightwren::app
