#include "app/serve.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/assets.h"
#include "app/menu.h"
#include "backend/text/text.h"

namespace brightwren::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookieName = "brightwren_token";
constexpr const char* kTokenHeader = "X-Brightwren-Token";
constexpr const char* kJSONType = "application/json; charset=utf-8";

// Events waiting for one slow stream; past this the stream is ended and the
// page's EventSource reconnects, rather than the queue growing without end.
constexpr size_t kMaxPendingEvents = 1024;

// A page makes many calls over its few connections; each open connection
// holds a pool thread anyway, so the count of requests per connection needs
// no small bound.
constexpr size_t kKeepAliveRequests = 100000;

// The largest call body: a list crawl of many URLs fits.
constexpr size_t kMaxBody = 64u << 20;

// 256 random bits as 64 hexadecimal digits.
Result<std::string> newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("failed making the access token: no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

// Compares in time that depends only on the lengths, which are public.
bool sameSecret(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string errorBody(std::string_view message) {
  return Json{{"error", std::string(message)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void setJSON(httplib::Response& res, std::string body) {
  res.body = std::move(body);
  res.set_header("Content-Type", kJSONType);
}

httplib::Server::HandlerResponse refuse(httplib::Response& res, std::string_view why) {
  res.status = 403;
  setJSON(res, errorBody(fmt::format("forbidden: {}", why)));
  return httplib::Server::HandlerResponse::Handled;
}

// True when one of the request's cookies named kCookieName holds `token`.
bool cookieHolds(const httplib::Request& req, std::string_view token) {
  bool found = false;
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = text::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      // Every candidate is compared, so the time taken says nothing of which one matched.
      if (eq != std::string_view::npos && pair.substr(0, eq) == kCookieName)
        found |= sameSecret(pair.substr(eq + 1), token);
    }
  }
  return found;
}

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// httplib's connections run on the service pool, so a call that blocks for a
// whole crawl, or an event stream that stays open, never waits behind or
// holds up another request: the pool starts a thread whenever all are busy.
// Each task keeps the server's state alive, so a connection still inside a
// call after Stop finds it intact; hence shutdown need not wait for them.
class PoolTaskQueue final : public httplib::TaskQueue {
 public:
  PoolTaskQueue(ServicePool& pool, std::shared_ptr<void> keep) : pool_(pool), keep_(std::move(keep)) {}

  void enqueue(std::function<void()> fn) override {
    // The pool refuses only once the server is gone, when nothing accepts.
    pool_.Submit([keep = keep_, fn = std::move(fn)] { fn(); });
  }
  void shutdown() override {}

 private:
  ServicePool& pool_;  // Owned by the BrowserServer, which joins the listener (and so this queue) first.
  std::shared_ptr<void> keep_;
};

// The shell of the browser mode: events fan out to every open event stream;
// dialogs become "shell:dialog" events that the page answers through the
// Browser service. Thread-safe; shared by the server, the services and the
// registry's Browser binding, so it may outlive the server.
class BrowserShell final : public platform::Shell {
 public:
  // One open event stream. Its fields are guarded by the shell's mu.
  struct Stream {
    std::deque<std::string> frames;  // Framed events, oldest first.
    bool ended = false;              // Overrun: it ends once its frames are sent.
  };

  BrowserShell(std::chrono::milliseconds dialogTimeout, std::function<void()> quit)
      : dialogTimeout_(dialogTimeout), quit_(std::move(quit)) {}

  void Emit(std::string_view name, const Json& payload) override {
    {
      std::scoped_lock lock(mu);
      if (streams_.empty()) return;  // Nobody listens: not even worth the framing.
    }
    // One line of JSON: a dump has no line breaks, so one data field holds it.
    std::string frame = "data: {\"name\":";
    frame += Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
    frame += ",\"payload\":";
    frame += payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    frame += "}\n\n";
    std::scoped_lock lock(mu);
    for (const std::shared_ptr<Stream>& s : streams_) {
      if (s->ended) continue;
      if (s->frames.size() >= kMaxPendingEvents) {
        s->ended = true;
      } else {
        s->frames.push_back(frame);
      }
    }
    changed_.notify_all();
  }

  Result<std::string> SaveFileDialog(const platform::DialogOptions& o) override { return askDialog("save", o); }
  Result<std::string> OpenFileDialog(const platform::DialogOptions& o) override { return askDialog("open", o); }
  Result<std::string> OpenDirectoryDialog(const platform::DialogOptions& o) override { return askDialog("folder", o); }

  Error SetClipboardText(std::string text) override {
    Emit("shell:clipboard", Json{{"text", std::move(text)}});
    return {};
  }
  void ToggleFullScreen() override { Emit("shell:toggleFullScreen", Json(nullptr)); }
  void Quit() override { quit_(); }

  // Browser.ListDirectory: the folder's entries, folders first, then by
  // name. "" and "~" are the home folder, "~/x" a folder in it.
  Result<Json> ListDirectory(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path dir = path;
    if (path.empty() || path == "~" || path.starts_with("~/")) {
      fs::path home = homeFolder();
      if (home.empty()) return Error("failed listing the home folder: it is unknown");
      dir = path.size() > 2 ? home / path.substr(2) : home;
    }
    if (!dir.is_absolute()) return Errorf("failed listing '{}': not an absolute path", path);
    std::error_code ec;
    fs::path real = fs::canonical(dir, ec);
    if (ec) return Errorf("failed listing '{}': {}", dir.string(), text::ToLowerASCII(ec.message()));
    if (!fs::is_directory(real, ec)) return Errorf("failed listing '{}': not a folder", real.string());

    struct Entry {
      std::string name, key;  // key: the name in lower case, for the order.
      bool isDir = false;
      uintmax_t size = 0;
    };
    std::vector<Entry> entries;
    fs::directory_iterator it(real, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entryEC;  // An entry that cannot be read is listed as an empty file.
      Entry e;
      e.name = it->path().filename().string();
      e.key = text::ToLowerASCII(e.name);
      e.isDir = it->is_directory(entryEC);
      if (!e.isDir && it->is_regular_file(entryEC)) e.size = it->file_size(entryEC);
      if (entryEC) e.size = 0;
      entries.push_back(std::move(e));
    }
    if (ec) return Errorf("failed listing '{}': {}", real.string(), text::ToLowerASCII(ec.message()));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.isDir != b.isDir) return a.isDir;
      return std::tie(a.key, a.name) < std::tie(b.key, b.name);
    });
    Json list = Json::array();
    for (const Entry& e : entries) list.push_back(Json{{"name", e.name}, {"isDir", e.isDir}, {"size", e.size}});
    std::string parent = real == real.root_path() ? "" : real.parent_path().string();
    return Json{{"path", real.string()}, {"parent", parent}, {"entries", std::move(list)}};
  }

  // Browser.AnswerDialog: the page's answer to dialog `id`, "" for cancel.
  // False when no dialog with that id waits (answered, timed out or never
  // asked).
  Result<bool> AnswerDialog(int64_t id, const std::string& path) {
    if (!path.empty() && !std::filesystem::path(path).is_absolute())
      return Errorf("failed answering dialog {}: '{}' is not an absolute path", id, path);
    std::scoped_lock lock(mu);
    auto it = dialogs_.find(id);
    if (it == dialogs_.end() || it->second) return false;
    it->second = path;
    changed_.notify_all();
    return true;
  }

  // Null once the shell is closed.
  std::shared_ptr<Stream> OpenStream() {
    std::scoped_lock lock(mu);
    if (closed_) return nullptr;
    return streams_.emplace_back(std::make_shared<Stream>());
  }

  void CloseStream(const std::shared_ptr<Stream>& stream) {
    std::scoped_lock lock(mu);
    std::erase(streams_, stream);
  }

  // Waits up to `wait` for events of `stream` and appends their frames to
  // `out`. False once the stream is over: the shell closed or it overran.
  bool TakeEvents(Stream& stream, std::chrono::milliseconds wait, std::string& out) {
    std::unique_lock lock(mu);
    changed_.wait_for(lock, wait, [&] { return closed_ || stream.ended || !stream.frames.empty(); });
    for (const std::string& frame : stream.frames) out += frame;
    stream.frames.clear();
    return !closed_ && !stream.ended;
  }

  // Ends every stream and answers every waiting dialog "": the server stops.
  void Close() {
    std::scoped_lock lock(mu);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  Result<std::string> askDialog(std::string_view kind, const platform::DialogOptions& o) {
    int64_t id = 0;
    {
      std::scoped_lock lock(mu);
      // With no page connected nobody could answer: cancel at once rather
      // than hold the calling service for the whole time-out.
      if (closed_ || streams_.empty()) return std::string();
      id = ++lastDialog_;
      dialogs_.emplace(id, std::nullopt);
    }
    Json filters = Json::array();
    for (const platform::FileFilter& f : o.Filters)
      filters.push_back(Json{{"displayName", f.DisplayName}, {"pattern", f.Pattern}});
    Emit("shell:dialog", Json{{"id", id},
                              {"kind", std::string(kind)},
                              {"title", o.Title},
                              {"defaultDirectory", o.DefaultDirectory},
                              {"defaultFilename", o.DefaultFilename},
                              {"filters", std::move(filters)}});
    std::unique_lock lock(mu);
    changed_.wait_for(lock, dialogTimeout_, [&] { return closed_ || dialogs_.at(id).has_value(); });
    std::string path = dialogs_.at(id).value_or("");
    dialogs_.erase(id);
    return path;
  }

  const std::chrono::milliseconds dialogTimeout_;
  const std::function<void()> quit_;

  std::mutex mu;  // Guards the four fields below the condition variable.
  // Signalled whenever a stream, a dialog or the closed flag changes.
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::map<int64_t, std::optional<std::string>> dialogs_;  // Waiting dialogs by id, with the answer once given.
  int64_t lastDialog_ = 0;
  bool closed_ = false;
};

}  // namespace

// What the connections share with the server object. Route handlers live
// inside `http` and so refer to it by plain pointer; connections hold it by
// reference count through their pool tasks.
struct BrowserServer::State {
  State(Registry& services, std::string token, const BrowserServerOptions& options)
      : services(services), token(std::move(token)), keepAlive(options.KeepAlive) {}

  void setPort(int p) {
    port = p;
    hostByIP = fmt::format("127.0.0.1:{}", p);
    hostByName = fmt::format("localhost:{}", p);
  }

  // Idempotent; safe from any thread, also from inside a call.
  void stopServing() {
    if (stopping.exchange(true)) return;
    shell->Close();
    http.stop();
  }

  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) const {
    // A page on another site can make the browser send requests here under a
    // name of its own that resolves to 127.0.0.1 (DNS rebinding); the Host
    // header still carries that name.
    std::string host = req.get_header_value("Host");
    if (req.get_header_value_count("Host") != 1 || (host != hostByIP && host != hostByName))
      return refuse(res, "the host header does not name this server");
    if (req.method == "POST" && req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + hostByIP && origin != "http://" + hostByName)
        return refuse(res, "the request comes from another origin");
    }
    // Opening the printed URL trades its token for the cookie, and the
    // redirect takes the token out of the address bar and the history.
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!sameSecret(req.get_param_value("token"), token)) return refuse(res, "wrong access token");
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, token));
      return httplib::Server::HandlerResponse::Handled;
    }
    bool byHeader = sameSecret(req.get_header_value(kTokenHeader), token);
    bool byCookie = cookieHolds(req, token);
    if (!byHeader && !byCookie) return refuse(res, "the access token is missing or wrong");
    // Over loopback, compressing costs more time than it saves (the library
    // would use Brotli's slowest level), and the library has no switch for
    // it but the request's Accept-Encoding. The request is the library's own
    // mutable object, handed to this hook as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void call(const httplib::Request& req, httplib::Response& res) const {
    Json body = Json::parse(req.body, nullptr, false);
    const char* problem = nullptr;
    if (body.is_discarded()) {
      problem = "the body is not JSON";
    } else if (!body.is_object()) {
      problem = "the body is not a JSON object";
    } else if (!body.contains("service") || !body["service"].is_string()) {
      problem = "\"service\" is not a string";
    } else if (!body.contains("method") || !body["method"].is_string()) {
      problem = "\"method\" is not a string";
    } else if (!body.contains("args") || !body["args"].is_array()) {
      problem = "\"args\" is not an array";
    }
    if (problem) {
      res.status = 400;
      setJSON(res, errorBody(fmt::format("malformed call: {}", problem)));
      return;
    }
    Result<Json> result = services.Call(body["service"].get_ref<const std::string&>(),
                                        body["method"].get_ref<const std::string&>(), body["args"]);
    if (!result.ok()) {
      setJSON(res, errorBody(result.error().message()));
      return;
    }
    // Crawled text may hold invalid UTF-8; it is replaced rather than
    // failing the whole answer.
    std::string text = "{\"result\":";
    text += result->dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '}';
    setJSON(res, std::move(text));
  }

  void events(httplib::Response& res) const {
    std::shared_ptr<BrowserShell::Stream> stream = shell->OpenStream();
    if (!stream) {
      res.status = 503;
      setJSON(res, errorBody("the server is stopping"));
      return;
    }
    BrowserShell* s = shell.get();  // The State, which owns the shell, outlives the response.
    std::chrono::milliseconds wait = keepAlive;
    res.set_chunked_content_provider(
        "text/event-stream",
        [s, stream, wait](size_t, httplib::DataSink& sink) {
          std::string out;
          bool open = s->TakeEvents(*stream, wait, out);
          if (open && out.empty()) out = ": keep-alive\n\n";
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (!open) sink.done();
          return true;
        },
        [s, stream](bool) { s->CloseStream(stream); });
  }

  static void asset(const httplib::Request& req, httplib::Response& res) {
    const Asset* a = FindAsset(req.path);
    if (!a) {
      res.status = 404;
      setJSON(res, errorBody(fmt::format("no file {}", req.path)));
      return;
    }
    res.set_content(a->Body.data(), a->Body.size(), std::string(a->ContentType));
  }

  httplib::Server http;
  const Registry& services;
  std::shared_ptr<BrowserShell> shell;
  const std::string token;
  const std::chrono::milliseconds keepAlive;
  // Set once before the listener starts; read-only afterwards.
  int port = 0;
  std::string hostByIP, hostByName;  // "127.0.0.1:PORT", "localhost:PORT"
  std::atomic<bool> stopping{false};
};

Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(Registry& services, const BrowserServerOptions& options) {
  Result<std::string> token = newToken();
  if (!token.ok()) return token.error();
  auto state = std::make_shared<State>(services, std::move(*token), options);
  std::weak_ptr<State> weak = state;
  state->shell = std::make_shared<BrowserShell>(options.DialogTimeout, [weak] {
    if (std::shared_ptr<State> s = weak.lock()) s->stopServing();
  });

  httplib::Server& http = state->http;
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which would
  // let a second server share the port and take half the connections.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The library writes the head and the body separately; with Nagle's
  // algorithm the body would wait for the delayed acknowledgement.
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_payload_max_length(kMaxBody);
  http.set_default_headers({
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  State* s = state.get();  // The handlers live inside s->http.
  http.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) { return s->guard(req, res); });
  http.Post("/api/call", [s](const httplib::Request& req, httplib::Response& res) { s->call(req, res); });
  http.Get("/api/events", [s](const httplib::Request&, httplib::Response& res) { s->events(res); });
  http.Get(".*", [](const httplib::Request& req, httplib::Response& res) { State::asset(req, res); });

  int port = options.Port;
  if (port == 0) {
    port = http.bind_to_any_port("127.0.0.1");
  } else if (!http.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return Errorf("failed listening on 127.0.0.1:{}: the port is taken or not allowed", options.Port);
  state->setPort(port);

  std::unique_ptr<BrowserServer> server(new BrowserServer(state));
  ServicePool* pool = &server->pool_;
  http.new_task_queue = [pool, weak] { return new PoolTaskQueue(*pool, weak.lock()); };
  services.Bind("Browser", "ListDirectory", state->shell, &BrowserShell::ListDirectory);
  services.Bind("Browser", "AnswerDialog", state->shell, &BrowserShell::AnswerDialog);
  // The page's own menu bar shows the window's menu, and its "Exit" ends
  // the browser mode.
  services.Add("Browser", "GetMenu", [](const Json&) -> Result<Json> { return MenuJSON(); });
  services.Add("Browser", "Quit", [shell = std::weak_ptr<BrowserShell>(state->shell)](const Json&) -> Result<Json> {
    if (std::shared_ptr<BrowserShell> s = shell.lock()) s->Quit();
    return Json(true);
  });
  server->listener_ = std::thread([state] { state->http.listen_after_bind(); });
  // Stop does nothing to a server that is not running yet, so wait for it.
  for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(1ms);
  if (!http.is_running()) return Error("failed starting the browser server: it did not start listening");
  return server;
}

BrowserServer::BrowserServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

BrowserServer::~BrowserServer() { Stop(); }

int BrowserServer::Port() const { return state_->port; }

const std::string& BrowserServer::Token() const { return state_->token; }

std::string BrowserServer::URL() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", state_->port, state_->token);
}

std::shared_ptr<platform::Shell> BrowserServer::Shell() const { return state_->shell; }

void BrowserServer::Stop() {
  state_->stopServing();
  std::scoped_lock lock(stopMu);
  if (listener_.joinable()) listener_.join();
}

bool BrowserServer::Stopped() const { return state_->stopping.load(); }

int RunServe(App& app, const ServeOptions& options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // The terminal closed.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Result<std::unique_ptr<BrowserServer>> server = BrowserServer::Start(app.MutableServices(), {.Port = options.Port});
  if (!server.ok()) {
    std::fprintf(stderr, "brightwren: %s\n", server.error().message().c_str());
    return 2;
  }
  app.Startup((*server)->Shell(), {.StartRenderer = options.StartRenderer});
  std::string url = (*server)->URL();
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  std::fprintf(stderr,
               "Serving Brightwren to your browser at the address above (only on this computer). "
               "Press Ctrl+C to stop.\n");
  if (options.Open && !platform::OpenWithDefaultProgram(url))
    std::fprintf(stderr, "brightwren: no browser could be started; open the address yourself\n");

  // A short tick, so that a Quit from the page is noticed soon.
  const timespec tick{0, 200 * 1000 * 1000};
  while (!(*server)->Stopped())
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
  (*server)->Stop();
  app.Shutdown();
  return 0;
}

}  // namespace brightwren::app
