// Drives the real desktop window under a virtual display: a script injected
// into the page calls the services and reports every event on standard
// output, and xdotool presses the menu's accelerators as a user would.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/json.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_program.h"
#include "tests/support/test_support.h"

namespace brightwren::testing {
namespace {

using namespace std::chrono_literals;

// Reports through the test handler; calls through the same transport the
// interface uses, and wraps the page's event entry point.
constexpr const char* kScript = R"JS(
(() => {
  const report = (o) => window.webkit.messageHandlers.brightwrenTest.postMessage(JSON.stringify(o));
  const call = async (service, method, args) =>
    JSON.parse(await window.webkit.messageHandlers.brightwren.postMessage(JSON.stringify({service, method, args})));
  let tries = 0;
  const start = async () => {
    if (typeof window.__brightwrenEvent !== 'function') {
      if (++tries < 200) setTimeout(start, 50); else report({error: 'the page set up no bridge'});
      return;
    }
    const page = window.__brightwrenEvent;
    // What the page shows: its title and the names of its open dialogs.
    const shown = () => ({
      title: document.title,
      dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) =>
        d.getAttribute('aria-label') || document.getElementById(d.getAttribute('aria-labelledby') || '')?.textContent || ''),
    });
    window.__brightwrenEvent = (name, payload) => {
      report({event: name, payload});
      page(name, payload);
      if (!name.startsWith('menu:')) return;
      // After a menu command: the page once it changed, or after 5 s.
      const before = JSON.stringify(shown());
      let polls = 0;
      const poll = () => {
        if (JSON.stringify(shown()) !== before || ++polls >= 50) report({after: name, ...shown()});
        else setTimeout(poll, 100);
      };
      setTimeout(poll, 0);
    };
    try {
      await call('ResultsAPI', 'GetInlinks', ['https://example.com/']);
    } catch (e) {
      report({call: 'GetInlinks', error: String(e.message || e)});
    }
    const config = await call('SettingsAPI', 'GetConfig', []);
    report({call: 'GetConfig', userAgent: config.userAgent});
    report({call: 'StartCrawl', result: await call('JobsAPI', 'StartCrawl', [START_URL])});
  };
  start();
})();
)JS";

// The "[TEST]" lines printed so far, as JSON.
std::vector<Json> reports(const Program& program) {
  std::vector<Json> out;
  std::istringstream lines(program.OutSoFar());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[TEST] ")) out.push_back(Json::parse(line.substr(7), nullptr, false));
  return out;
}

// Waits until a report satisfies `match`.
template <typename Match>
std::optional<Json> waitForReport(const Program& program, Match match, std::chrono::seconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Json& r : reports(program))
      if (match(r)) return r;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// Presses keys in the window named "Brightwren", focusing it first (there is
// no window manager under the virtual display).
void pressKeys(const std::string& keys) {
  std::string id = run("xdotool search --onlyvisible --name '^Brightwren$' | head -1");
  ASSERT_FALSE(id.empty()) << "the window was not found";
  id.erase(id.find_last_not_of("\n") + 1);
  run("xdotool windowfocus --sync " + id + " key --clearmodifiers " + keys);
}

// The children of a process, from every one of its threads, whose command
// line contains `what`.
std::vector<pid_t> childrenOf(pid_t pid, std::string_view what) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream list(ReadFile(task.path() / "children"));
    for (pid_t child; list >> child;)
      if (ReadFile("/proc/" + std::to_string(child) + "/cmdline").find(what) != std::string::npos)
        children.push_back(child);
  }
  return children;
}

bool running(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(WindowTest, PageCallsServicesReceivesEventsAndTheMenuDrivesIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  // A small site whose pages answer slowly enough for progress events to
  // arrive while the crawl runs.
  HttpTestServer site;
  site.Get("/", [](const TestRequest&) {
    std::string body = "<title>Home</title>";
    for (int i = 0; i < 8; ++i) body += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
    return TestResponse{.Body = body};
  });
  site.Get("/p.*", [](const TestRequest& r) {
    return TestResponse{.Body = "<title>" + r.Path + "</title>", .Delay = 400ms};
  });

  TempDir dir;
  std::string script = kScript;
  script.replace(script.find("START_URL"), 9, Json(site.URL("/")).dump());
  std::ofstream(dir / "script.js") << script;
  std::ofstream(dir / "lsan.supp") << ReadFile("tests/app/window_lsan.supp");
  Program program(dir / "data", {},
                  {.Env = {"BRIGHTWREN_TEST_USER_SCRIPT=" + (dir / "script.js").string(),
                           "LSAN_OPTIONS=suppressions=" + (dir / "lsan.supp").string()}});

  std::optional<Json> refused = waitForReport(program, [](const Json& r) { return r.value("call", "") == "GetInlinks"; });
  ASSERT_TRUE(refused) << program.ErrSoFar();
  EXPECT_EQ((*refused)["error"], "database is not initialized or closed");
  std::optional<Json> config = waitForReport(program, [](const Json& r) { return r.value("call", "") == "GetConfig"; });
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["userAgent"], "Brightwren/1.0 (Mozilla/5.0 compatible)");

  std::optional<Json> done = waitForReport(program, [](const Json& r) { return r.value("call", "") == "StartCrawl"; });
  ASSERT_TRUE(done) << program.ErrSoFar();
  EXPECT_EQ((*done)["result"], "Complete");
  std::optional<Json> progress =
      waitForReport(program, [](const Json& r) { return r.value("event", "") == "onCrawlProgress"; }, 1s);
  ASSERT_TRUE(progress) << program.OutSoFar();
  EXPECT_TRUE((*progress)["payload"].contains("crawled"));

  pressKeys("ctrl+2");
  std::optional<Json> mode = waitForReport(program, [](const Json& r) { return r.value("event", "") == "menu:setMode"; }, 20s);
  ASSERT_TRUE(mode) << program.OutSoFar();
  EXPECT_EQ((*mode)["payload"], "list");

  // The File menu's project commands reach the page: New Project starts
  // over under the untitled name, Rename opens its dialog.
  auto after = [&](const std::string& event) {
    return waitForReport(program, [&](const Json& r) { return r.value("after", "") == event; }, 20s);
  };
  pressKeys("ctrl+n");
  std::optional<Json> fresh = after("menu:newProject");
  ASSERT_TRUE(fresh) << program.OutSoFar();
  EXPECT_EQ((*fresh)["title"], "Brightwren - Untitled Project");
  pressKeys("ctrl+r");
  std::optional<Json> rename = after("menu:renameCrawl");
  ASSERT_TRUE(rename) << program.OutSoFar();
  EXPECT_EQ((*rename)["dialogs"], Json::array({"Rename Crawl Session"}));
  pressKeys("Escape");

  // The renderer sidecar was started at start-up; "Exit" must stop it. On a
  // busy machine its supervisor may be restarting it after a slow health
  // check, so a new one is waited for.
  std::vector<pid_t> children = childrenOf(program.pid(), "server.js");
  for (int i = 0; i < 100 && children.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    children = childrenOf(program.pid(), "server.js");
  }
  ASSERT_FALSE(children.empty()) << "no renderer sidecar runs\n" << program.ErrSoFar();
  pressKeys("ctrl+q");
  ProgramResult result = program.Wait(30s);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  for (pid_t child : children) EXPECT_FALSE(running(child)) << "process " << child << " outlived the window";
}

}  // namespace
}  // namespace brightwren::testing
