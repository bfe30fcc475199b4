#pragma once

// Scripted HTTP servers on 127.0.0.1 for tests: each binds an ephemeral port
// when made and is stopped and joined when destroyed. No test needs the
// internet or a fixed port.
//
//   brightwren::testing::HttpTestServer server;
//   server.Get("/a", [](const TestRequest&) { return TestResponse{.Body = "<p>hi</p>"}; });
//   Fetch(server.URL("/a"));
//
// Routes may be added at any time, also while requests are served.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brightwren::testing {

struct TestRequest {
  std::string Method;
  std::string Path;    // Without the query.
  std::string Target;  // Path and query as sent.
  std::multimap<std::string, std::string> Headers;
  std::string Body;

  // The first value of a header (name in any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Exactly what the server answers: the library's own range slicing and
// compression never apply, so ranges and encodings are scripted here.
struct TestResponse {
  int Status = 200;
  std::string ContentType = "text/html; charset=utf-8";  // "" sends text/plain (the library insists on a type).
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::milliseconds Delay{0};  // Before the status line is sent.
  // A slow body: sent ChunkBytes at a time with ChunkDelay between pieces.
  size_t ChunkBytes = 0;
  std::chrono::milliseconds ChunkDelay{0};
  // When set, the connection is closed after this many body bytes although
  // Content-Length promised the whole Body.
  std::optional<size_t> CutAfter;
};

using Handler = std::function<TestResponse(const TestRequest&)>;

// A self-signed certificate and its private key, PEM-encoded, made at test
// time for 127.0.0.1 and localhost.
struct TLSIdentity {
  std::string CertPEM;
  std::string KeyPEM;
};
TLSIdentity MakeSelfSignedIdentity();

struct ServerOptions {
  // Off: every response closes its connection, so nothing lingers when the
  // server stops. On: connections are kept, idle ones for up to 5 s, and
  // the destructor waits until clients have closed theirs (or that long).
  bool KeepAlive = false;
  size_t Threads = 16;
  std::optional<TLSIdentity> TLS;  // Serve HTTPS with this identity.
  std::chrono::milliseconds HandshakeDelay{0};  // Added to every TLS handshake.
};

class HttpTestServer {
 public:
  HttpTestServer();
  explicit HttpTestServer(ServerOptions options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Routes match the whole path as an RE2 regular expression; the
  // latest matching route wins. A GET route also answers HEAD unless a HEAD
  // route matches. Unmatched requests get 404.
  HttpTestServer& Get(std::string pattern, Handler handler);
  HttpTestServer& Head(std::string pattern, Handler handler);
  HttpTestServer& Post(std::string pattern, Handler handler);
  // A fixed answer for GET (and HEAD).
  HttpTestServer& Serve(std::string pattern, TestResponse response);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by path.
  std::string URL(std::string_view path = "/") const;
  // Every request received so far, in arrival order.
  std::vector<TestRequest> Requests() const;
  // How many requests had this path.
  int Hits(std::string_view path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::string scheme_;
  std::thread thread_;
};

// A bare TCP listener on 127.0.0.1 that reads each request's head and then
// writes a scripted answer verbatim and closes: the n-th connection gets the
// n-th answer, the last one repeating. An empty answer closes without
// answering (an unexpected end of stream). For answers a real server would
// never send: no Content-Type, nothing at all.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::vector<std::string> answers);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const;
  int Accepted() const { return accepted_.load(); }

 private:
  void run();

  std::vector<std::string> answers_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: connecting is refused.
int ClosedPort();

// One gzip member holding data, for scripted compressed bodies and files.
std::string Gzip(std::string_view data);

}  // namespace brightwren::testing
