/*
 * Runs Perform against a local test server to pin down the client's promises: only http and https
 * on every pool and every redirect, connections reused per thread and counted process-wide, body
 * readers and the drain ending transfers without an error, and a stop token cutting a slow
 * transfer short. Every request is built by get, which keeps time-outs short so a hung transfer
 * fails a test quickly instead of stalling it.
 */
#include "backend/crawler/http/client.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace brightwren::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ServerOptions;
using testing::TestResponse;

Request get(std::string url) {
  Request r;
  r.URL = std::move(url);
  r.UserAgent = "test";
  r.Timeout = 2s;
  return r;
}

// Five URLs on four pools make twenty requests. Each must fail before any status arrives, whether
// the bad scheme is in the first URL or in a Location header that is followed as a redirect.
TEST(HttpClientTest, OnlyHttpAndHttpsOnEveryRequestAndRedirect) {
  HttpTestServer server;
  server.Serve("/to-file", {.Status = 302, .Headers = {{"Location", "file:///etc/hostname"}}});
  server.Serve("/to-dict", {.Status = 302, .Headers = {{"Location", "dict://127.0.0.1:1/x"}}});
  const std::string port = std::to_string(server.Port());
  const std::vector<std::string> kURLs = {"file:///etc/hostname", "ftp://127.0.0.1:" + port + "/",
                                         "gopher://127.0.0.1:" + port + "/", server.URL("/to-file"),
                                         server.URL("/to-dict")};
  for (const std::string& url : kURLs) {
    for (PoolKind pool : {PoolKind::kDefault, PoolKind::kTrace, PoolKind::kAsset, PoolKind::kFresh}) {
      SCOPED_TRACE(url);
      Request r = get(url);
      r.FollowRedirects = true;
      r.Pool = pool;
      Response resp = Perform(r);
      EXPECT_FALSE(resp.Received);
      EXPECT_EQ(resp.StatusCode, 0);
      EXPECT_FALSE(resp.Err.ok());
    }
  }
  // Not following, the redirect itself is the answer.
  Response plain = Perform(get(server.URL("/to-file")));
  EXPECT_TRUE(plain.Received);
  EXPECT_EQ(plain.StatusCode, 302);
}

// The counters are process-wide, so only the difference across these six requests is checked: one
// new connection per thread, then two reuses on each thread.
TEST(HttpClientTest, EachThreadReusesItsOwnConnections) {
  HttpTestServer server(ServerOptions{.KeepAlive = true});
  server.Serve("/p", {.Body = "<p/>"});
  auto run = [&](std::vector<bool>& fresh) {
    for (int i = 0; i < 3; ++i) fresh.push_back(Perform(get(server.URL("/p"))).NewConnection);
  };
  TransferCounters before = GetTransferCounters();
  std::vector<bool> mine, other;
  run(mine);
  // The thread is joined before the check, so other holds all three results when it is compared.
  std::thread([&] { run(other); }).join();
  EXPECT_EQ(mine, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(other, (std::vector<bool>{true, false, false})) << "a new thread opens its own connection";
  TransferCounters after = GetTransferCounters();
  EXPECT_EQ(after.Transfers - before.Transfers, 6);
  EXPECT_EQ(after.NewConnections - before.NewConnections, 2);

  Request fresh = get(server.URL("/p"));
  fresh.Pool = PoolKind::kFresh;
  EXPECT_TRUE(Perform(fresh).NewConnection);
  EXPECT_TRUE(Perform(fresh).NewConnection) << "a fresh pool never reuses";

  // Once the thread's handles are freed, the next default-pool request cannot find its idle
  // connection and must open a new one.
  CloseThreadConnections();
  EXPECT_TRUE(Perform(get(server.URL("/p"))).NewConnection);
  CloseThreadConnections();  // So the server need not wait for the idle connection.
}

// The 1 MiB body is far larger than kDrainLimit. So the reader's stop and the null-reader drain
// both end the transfer early, and neither may show up in Err.
TEST(HttpClientTest, BodyReaderAndDrainEndTransfersWithoutError) {
  HttpTestServer server;
  server.Serve("/big", {.ContentType = "application/octet-stream", .Body = std::string(1 << 20, 'b')});
  Request r = get(server.URL("/big"));
  std::string seen;
  r.OnBody = [&](int64_t status, const HeaderMap& headers, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    EXPECT_EQ(HeaderValue(headers, "content-type"), "application/octet-stream");
    seen.append(chunk);
    // Stops once at least 100 bytes are held; seen may go past 100 because the last chunk is
    // appended whole.
    return seen.size() < 100;
  };
  Response stopped = Perform(r);
  EXPECT_TRUE(stopped.Received);
  EXPECT_TRUE(stopped.Err.ok()) << stopped.Err.message();
  EXPECT_LT(seen.size(), 1u << 20);

  Response drained = Perform(get(server.URL("/big")));
  EXPECT_TRUE(drained.Received);
  EXPECT_TRUE(drained.Err.ok()) << drained.Err.message();
}

// One byte every 100 ms makes the whole body take 10 s. Timeout is raised to 30 s, so only the
// stop at 150 ms can end the transfer inside the 5 s bound.
TEST(HttpClientTest, StopAbortsATransferInFlight) {
  HttpTestServer server;
  server.Serve("/slow", {.Body = std::string(100, 's'), .ChunkBytes = 1, .ChunkDelay = 100ms});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  Request r = get(server.URL("/slow"));
  r.Timeout = 30s;
  r.Stop = stop.get_token();
  auto start = std::chrono::steady_clock::now();
  Response resp = Perform(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the whole body takes 10 s";
  EXPECT_FALSE(resp.Err.ok());
}

}  // namespace
}  // namespace brightwren::http
