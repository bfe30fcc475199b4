#pragma once

// The browser mode: the service registry and the embedded interface served
// over HTTP on 127.0.0.1 to the user's own browser, without a window.
//
// The server is a security boundary: any local program and any web page the
// user visits can reach 127.0.0.1. Every request must carry the run's random
// token (the page gets it as a cookie by opening the printed URL once, and
// programs send it as a header), name this server as its Host (so a rebound
// DNS name cannot reach it) and, for a POST, come from this server's origin.
// Dialogs, the clipboard and full screen become events the page answers.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/registry.h"
#include "app/service_pool.h"
#include "backend/error.h"
#include "backend/platform/shell.h"

namespace brightwren::app {

struct ServeOptions {
  int Port = 0;       // 0: any free port.
  bool Open = false;  // Open the URL with the user's default browser.
  // Start the renderer sidecar at startup (see App::StartupOptions).
  bool StartRenderer = true;
};

// What the browser server needs; tests shorten the waits.
struct BrowserServerOptions {
  int Port = 0;  // On 127.0.0.1; 0: any free port.
  // An event stream with nothing to send gets a comment line this often, so
  // that proxies keep it open and a vanished client is noticed.
  std::chrono::milliseconds KeepAlive{15000};
  // How long a file dialog waits for the page's answer before it answers
  // "" (cancelled).
  std::chrono::milliseconds DialogTimeout{std::chrono::minutes(30)};
};

// One HTTP server on 127.0.0.1 for one run of the browser mode. Requests run
// on a ServicePool, so a call that blocks for a whole crawl and the event
// streams that stay open hold up nothing else. Not copyable; Stop may be
// called from any thread.
class BrowserServer {
 public:
  // Binds the port, registers the "Browser" service (the page's file
  // listing and its dialog answers) in `services` and starts serving.
  // `services` must outlive every call made through the server.
  static Result<std::unique_ptr<BrowserServer>> Start(Registry& services, const BrowserServerOptions& options);
  // Stops serving; calls still running keep what they use alive.
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  int Port() const;
  // 64 hexadecimal digits, new for every server.
  const std::string& Token() const;
  // "http://127.0.0.1:PORT/?token=…": opening it sets the page's cookie.
  std::string URL() const;
  // The shell the services see: each event goes to every open event
  // stream, dialogs are asked of the page, and Quit stops the server.
  std::shared_ptr<platform::Shell> Shell() const;

  // Ends the event streams and waiting dialogs, stops accepting requests
  // and waits for the listening thread. Connections already inside a call
  // end when it returns.
  void Stop();
  // True once Stop or the shell's Quit was called.
  bool Stopped() const;

 private:
  struct State;
  explicit BrowserServer(std::shared_ptr<State> state);

  // Declared first so it dies last: the listener hands it connections until
  // it is joined.
  ServicePool pool_;
  std::shared_ptr<State> state_;  // Shared with the connections in flight.
  std::mutex stopMu;              // Guards listener_ while it is joined.
  std::thread listener_;
};

// Runs the browser mode until SIGINT or SIGTERM, or the shell's Quit: starts
// the server on options.Port, hands its shell to app.Startup, prints the URL
// as one line on standard output and opens it when options.Open, then
// stops the server and calls app.Shutdown. Blocks SIGINT and SIGTERM in the
// calling thread first, so call it before any other thread starts: every
// thread then inherits the mask and the signals are taken here, never in a
// handler. Returns the exit status: 0 after a stop, 2 when the server could
// not start.
int RunServe(App& app, const ServeOptions& options);

}  // namespace brightwren::app
