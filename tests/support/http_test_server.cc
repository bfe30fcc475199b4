#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <zlib.h>

namespace brightwren::testing {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strings of different lengths are never equal; the characters
  // are then compared after lowercasing each one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char keeps negative char values out of std::tolower, whose
           // argument must fit unsigned char or be EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// These deleters let unique_ptr free the OpenSSL objects on every exit path, including the throws
// in the functions below.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Copies out what has been written into a memory BIO; the buffer belongs to the BIO, so the copy
// must be taken before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// OpenSSL client-hello callback: arg points at State::handshakeDelay, so each handshake blocks its
// worker thread for that long. Unlike State::Sleep, it does not end early when the server stops.
int clientHelloDelay(SSL*, int*, void* arg) {
  std::this_thread::sleep_for(*static_cast<std::chrono::milliseconds*>(arg));
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// Scans the multimap in key order and returns the first case-insensitive match, so if "Accept" and
// "accept" were both stored, "Accept" would win because it sorts first.
std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool TestRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& kv) { return equalsIgnoreCase(kv.first, name); });
}

TLSIdentity MakeSelfSignedIdentity() {
  KeyPtr key(EVP_EC_gen("prime256v1"));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past makes the certificate already valid when it is checked right
  // after it is made.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // X509_add_ext stores its own copy of the extension, so the one made here is freed right after.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(certBio.get()), bioText(keyBio.get())};
}

// Shared with the server's worker threads and its content providers.
struct HttpTestServer::State {
  // The pattern is held through shared_ptr so that Route stays copyable, which RE2 itself is not.
  struct Route {
    std::string method;
    std::shared_ptr<const RE2> pattern;
    Handler handler;
  };

  // Waits for d unless the server is stopping; false when it is.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for with a predicate returns the predicate's value, so after negation true means the
    // full delay passed. If stopping is already set, the call returns false at once.
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Held by pointer because it is either a plain Server or an SSLServer.
  std::unique_ptr<httplib::Server> server;
  std::chrono::milliseconds handshakeDelay{0};  // Read by the TLS hello callback.
  std::mutex mu;  // Guards the three below.
  std::condition_variable cv;  // Signalled when stopping: scripted waits end at once.
  bool stopping = false;
  // Appended in registration order; dispatch scans from the back, so later routes win.
  std::vector<Route> routes;
  // Holds every request, matched or not, in the order in which dispatch took the lock.
  std::vector<TestRequest> requests;
};

HttpTestServer::HttpTestServer() : HttpTestServer(ServerOptions{}) {}

HttpTestServer::HttpTestServer(ServerOptions options) : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.handshakeDelay = options.HandshakeDelay;
  if (options.TLS) {
    // BIO_new_mem_buf reads the PEM text in place, and options outlives both BIOs within this
    // block.
    BioPtr certBio(BIO_new_mem_buf(options.TLS->CertPEM.data(), static_cast<int>(options.TLS->CertPEM.size())));
    BioPtr keyBio(BIO_new_mem_buf(options.TLS->KeyPEM.data(), static_cast<int>(options.TLS->KeyPEM.size())));
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) throw std::runtime_error("bad test TLS identity");
    auto ssl = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (st.handshakeDelay.count() > 0) {
      // The callback gets a pointer into State, which owns the server and therefore outlives the
      // SSL context that calls it.
      SSL_CTX_set_client_hello_cb(ssl->ssl_context(), &clientHelloDelay, &st.handshakeDelay);
    }
    st.server = std::move(ssl);
    scheme_ = "https";
  } else {
    st.server = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  httplib::Server& svr = *st.server;
  const size_t threads = options.Threads;
  // The library builds its worker pool through this factory. threads is captured by value because
  // options is gone by the time the factory runs. Requests sleeping on a Delay each hold a worker,
  // so slow requests beyond this count wait in the queue.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // 1000000 stands for no practical limit on requests per connection; 1 closes each connection
  // after its first response.
  svr.set_keep_alive_max_count(options.KeepAlive ? 1000000 : 1);
  svr.set_keep_alive_timeout(options.KeepAlive ? 5 : 1);
  svr.set_tcp_nodelay(true);  // Small scripted writes must not wait on delayed acknowledgements.

  // Handlers capture only a weak_ptr, so they never keep State alive themselves; once State is
  // gone, a late request returns without doing anything.
  std::weak_ptr<State> weak = state_;
  auto dispatch = [weak](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return;
    // Built before the request is altered further down, so the record keeps Range and
    // Accept-Encoding as the client sent them.
    TestRequest tr{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      // The library adds these four address entries to the header map; dropping them leaves only
      // the headers the client sent.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") tr.Headers.emplace(k, v);
    }
    Handler handler;
    {
      std::scoped_lock lock(st->mu);
      st->requests.push_back(tr);
      // Scans newest first and needs the whole path, query excluded, to match the pattern.
      auto find = [&](std::string_view method) -> const Handler* {
        for (auto it = st->routes.rbegin(); it != st->routes.rend(); ++it) {
          if (it->method == method && RE2::FullMatch(req.path, *it->pattern)) return &it->handler;
        }
        return nullptr;
      };
      const Handler* h = find(req.method);
      // A HEAD request with no HEAD route falls back to the GET routes.
      if (!h && req.method == "HEAD") h = find("GET");
      // The handler is copied so that it can run after the lock is released. Handlers may take
      // long or add routes, and adding a route takes this same mutex. Once stopping is set, no
      // handler is chosen and the request gets 404.
      if (h && !st->stopping) handler = *h;
    }
    // The library slices ranged answers and compresses bodies by what the
    // request asks for; forgetting those parts of the request after
    // recording them leaves every answer exactly as scripted. The request
    // object is the library's own mutable local.
    auto& mutableReq = const_cast<httplib::Request&>(req);
    mutableReq.ranges.clear();
    mutableReq.headers.erase("Accept-Encoding");
    // Covers both an unmatched route and a stopping server; the request has already been recorded
    // either way.
    if (!handler) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    TestResponse r = handler(tr);
    // If the destructor signals during the delay, the wait ends at once and a bare 503 goes out
    // instead of the scripted answer.
    if (r.Delay.count() > 0 && !st->Sleep(r.Delay)) {
      res.status = 503;
      return;
    }
    res.status = r.Status;
    for (const auto& [k, v] : r.Headers) res.set_header(k, v);
    const std::string contentType = r.ContentType.empty() ? "text/plain" : r.ContentType;
    // With no chunking and no cut, the body is sent in one piece.
    if (r.ChunkBytes == 0 && !r.CutAfter) {
      res.set_content(r.Body, contentType);
      return;
    }
    // Shared so that the provider, which the library calls after dispatch has returned, owns the
    // body.
    auto body = std::make_shared<const std::string>(std::move(r.Body));
    const size_t chunk = r.ChunkBytes;
    const auto chunkDelay = r.ChunkDelay;
    // end is where sending stops. For example, a 100-byte Body with CutAfter 40 gives end 40 while
    // Content-Length still promises 100. A CutAfter of 500 is clamped to 100.
    const size_t end = r.CutAfter ? std::min(*r.CutAfter, body->size()) : body->size();
    res.set_content_provider(body->size(), contentType,
                             [weak, body, chunk, chunkDelay, end](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= end) return false;  // Cut: the connection closes early.
                               // Takes the smallest of the library's requested length, the bytes
                               // left before end, and one chunk. For example, ChunkBytes 10 at
                               // offset 30 with end 40 writes 10 bytes, and the next call, at
                               // offset 40, cuts the response.
                               size_t n = std::min({length, end - offset, chunk == 0 ? length : chunk});
                               sink.write(body->data() + offset, n);
                               // There is no delay after the final piece of the full body. The
                               // pause goes through the weak pointer, so a server being torn down
                               // ends the response instead of sleeping.
                               if (chunkDelay.count() > 0 && offset + n < body->size()) {
                                 std::shared_ptr<State> st = weak.lock();
                                 if (!st || !st->Sleep(chunkDelay)) return false;
                               }
                               return true;
                             });
  };
  // All methods go to the one dispatcher, and routing by method happens there, so routes can be
  // added after listening starts. This class adds no PUT or DELETE routes, so those requests are
  // recorded and get 404.
  svr.Get(".*", dispatch);
  svr.Post(".*", dispatch);
  svr.Put(".*", dispatch);
  svr.Delete(".*", dispatch);

  // Binding before the thread starts means the port is reserved and known when the constructor
  // returns.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind 127.0.0.1");
  // The thread holds its own shared_ptr, which keeps State and the server alive until listening
  // returns.
  thread_ = std::thread([s = state_] { s->server->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits, for at most 5 seconds, until the listener thread reports that it is running, so tests
  // can connect as soon as the constructor returns.
  while (!svr.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Order matters: stopping is set under the lock so dispatch sees it when it picks a handler; then
// sleeping responses are woken; then the library stops and the listener thread is joined.
HttpTestServer::~HttpTestServer() {
  {
    std::scoped_lock lock(state_->mu);
    state_->stopping = true;
    state_->routes.clear();  // Handlers may hold references into the test; none runs from now on.
  }
  state_->cv.notify_all();
  state_->server->stop();
  if (thread_.joinable()) thread_.join();
}

// Takes the mutex, so routes may be added while requests are being served. The pattern is compiled
// once here and reused for every match.
HttpTestServer& HttpTestServer::Get(std::string pattern, Handler handler) {
  std::scoped_lock lock(state_->mu);
  state_->routes.push_back({"GET", std::make_shared<const RE2>(pattern), std::move(handler)});
  return *this;
}

HttpTestServer& HttpTestServer::Head(std::string pattern, Handler handler) {
  std::scoped_lock lock(state_->mu);
  state_->routes.push_back({"HEAD", std::make_shared<const RE2>(pattern), std::move(handler)});
  return *this;
}

HttpTestServer& HttpTestServer::Post(std::string pattern, Handler handler) {
  std::scoped_lock lock(state_->mu);
  state_->routes.push_back({"POST", std::make_shared<const RE2>(pattern), std::move(handler)});
  return *this;
}

// The response is copied into the closure and copied again for each request, so every request gets
// the same answer.
HttpTestServer& HttpTestServer::Serve(std::string pattern, TestResponse response) {
  return Get(std::move(pattern), [response = std::move(response)](const TestRequest&) { return response; });
}

std::string HttpTestServer::URL(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy taken under the lock, so the caller can read it while the server keeps appending.
std::vector<TestRequest> HttpTestServer::Requests() const {
  std::scoped_lock lock(state_->mu);
  return state_->requests;
}

// Compares Path, which excludes the query, so "/a?x=1" counts as a hit for "/a".
int HttpTestServer::Hits(std::string_view path) const {
  std::scoped_lock lock(state_->mu);
  return static_cast<int>(
      std::count_if(state_->requests.begin(), state_->requests.end(), [&](const TestRequest& r) { return r.Path == path; }));
}

// An empty answer list becomes one empty answer, so every connection is closed unanswered. Binding
// port 0 on loopback lets the kernel choose the port, which getsockname then reads back.
RawHttpServer::RawHttpServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
  if (answers_.empty()) answers_.emplace_back();
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw test server could not listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread captures this, so the object must stay in place while the thread runs; copying is
  // deleted.
  thread_ = std::thread([this] { run(); });
}

// run rechecks stop_ at least every 20 ms, so the join waits about that long plus any send in
// progress. The listening socket is closed only after the thread has finished.
RawHttpServer::~RawHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

std::string RawHttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawHttpServer::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout makes the loop recheck stop_ even when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // accepted_ counts every accepted connection, and the index is clamped to the last answer.
    // With answers {A, B}, connections 1, 2 and 3 get A, B and B.
    const std::string& raw = answers_[std::min<size_t>(static_cast<size_t>(accepted_++), answers_.size() - 1)];
    // Read the request head (bounded in size and time), then answer.
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Reads until the blank line that ends the head, 64 KiB, two seconds, EOF or stop. The head is
    // never parsed, and any request body is left unread.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_ &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // Loops because send may write less than asked. MSG_NOSIGNAL makes a client that has already
    // closed produce an error return instead of SIGPIPE.
    size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  }
}

int ClosedPort() {
  // Binding port 0 lets the kernel pick a free loopback port, and getsockname reads which port it
  // was.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // Bound but never listening, then released: connections are refused.
  return ntohs(addr.sin_port);
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // windowBits 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib
  // wrapper; level 9 and memLevel 9 favour the smallest output.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper limit on the output size, so the single Z_FINISH call completes
  // the stream and total_out is its exact length.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace brightwren::testing
