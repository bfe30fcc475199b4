// Renders many small script-built pages through Fetch with rendering on, as
// crawl workers do, and reports pages per second and the renderer sidecar's
// peak memory: the proportional set size (PSS) and the resident set size
// (RSS) summed over the sidecar and every process below it (Chromium's), so
// that shared pages are counted once in PSS and per process in RSS.
//
//   render_benchmark [--pages N] [--concurrency C] [--workers W] [--sample-ms MS]
//
// The pages come from a server inside this process on 127.0.0.1. The
// sidecar's start (Chromium's launch included) is reported apart and not
// counted in the rate.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/crawler/http/fetcher.h"
#include "backend/crawler/page/html_parser.h"
#include "backend/crawler/render/client.h"
#include "backend/crawler/render/supervisor.h"
#include "backend/project/config.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace brightwren;
using namespace std::chrono_literals;

std::string pageBody(int k) {
  return "<!doctype html><html><head><title>Loading</title></head><body><p>Page " + std::to_string(k) +
         "</p><script>document.title = 'Page " + std::to_string(k) +
         "';const h = document.createElement('h1');h.textContent = 'Built';document.body.appendChild(h);"
         "const a = document.createElement('a');a.href = '/p/" + std::to_string(k + 1) +
         "';a.textContent = 'next';document.body.appendChild(a);</script></body></html>";
}

// "Pss:" or "Rss:" of /proc/<pid>/smaps_rollup in KiB; 0 when unreadable.
int64_t rollupKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  }
  return 0;
}

// pid and all processes below it.
std::set<int> processTree(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(std::stoi(name));
  }
  std::set<int> out;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    if (!out.insert(pid).second) continue;
    for (int child : children[pid]) todo.push_back(child);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 200;
  int concurrency = 4;
  int workers = 5;  // A crawl's worker count with rendering on: max(per-host limit, concurrency, 5).
  int sampleMs = 500;  // Reading smaps_rollup of every process costs CPU of its own.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--pages") pages = value;
    if (flag == "--concurrency") concurrency = value;
    if (flag == "--workers") workers = value;
    if (flag == "--sample-ms") sampleMs = value;
  }

  // Without keep-alive: each render is a fresh browser context with
  // connections of its own, so none would be reused anyway.
  testing::HttpTestServer server;
  server.Get("/p/[0-9]+", [](const testing::TestRequest& r) {
    return testing::TestResponse{.Body = pageBody(std::atoi(r.Path.c_str() + 3))};
  });
  auto config = std::make_shared<project::CrawlConfig>();
  config->RenderJS = true;
  config->TimeoutSec = 30;
  config->MaxRenderConcurrency = concurrency;
  project::SetCurrentConfig(*config);  // The supervisor reads the current one.
  const http::RequestContext rendering{.Render = render::RenderPage, .Config = config};

  auto t0 = std::chrono::steady_clock::now();
  if (Error err = render::StartSupervisor()) {
    std::fprintf(stderr, "sidecar did not start: %s\n", err.message().c_str());
    return 1;
  }
  const double startS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int sidecarPid = render::CurrentSidecar()->Pid;

  std::atomic<bool> done{false};
  int64_t peakPss = 0, peakRss = 0, peakProcesses = 0;
  std::thread sampler([&] {
    while (!done) {
      int64_t pss = 0, rss = 0;
      std::set<int> tree = processTree(sidecarPid);
      for (int pid : tree) {
        pss += rollupKiB(pid, "Pss:");
        rss += rollupKiB(pid, "Rss:");
      }
      peakPss = std::max(peakPss, pss);
      peakRss = std::max(peakRss, rss);
      peakProcesses = std::max<int64_t>(peakProcesses, static_cast<int64_t>(tree.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(sampleMs > 0 ? sampleMs : 500));
    }
  });

  std::atomic<int> next{0}, rendered{0}, failed{0};
  t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int k; (k = next.fetch_add(1)) < pages;) {
        std::string url = server.URL("/p/" + std::to_string(k));
        http::FetchResult r = http::Fetch(url, rendering);
        bool ok = r.StatusCode == 200 && page::ParseHTML(url, r.Body).Metadata.Title == "Page " + std::to_string(k);
        ++(ok ? rendered : failed);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  render::StopSupervisor();
  // The sidecar and Chromium, every process of theirs reaped by the time the
  // sidecar itself was; the start is included.
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const double cpuS = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                      static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;

  std::printf("pages %d, rendered %d, failed or not rendered %d\n", pages, rendered.load(), failed.load());
  std::printf("workers %d, MAX_RENDER_CONCURRENCY %d\n", workers, concurrency);
  std::printf("sidecar start %.2f s (Chromium's launch included)\n", startS);
  std::printf("rendering %.2f s: %.1f pages/s\n", seconds, pages / seconds);
  std::printf("sidecar and Chromium CPU %.1f s: %.0f ms per page, start included\n", cpuS, 1000 * cpuS / pages);
  std::printf("sidecar peak memory: PSS %.0f MiB, RSS sum %.0f MiB, up to %lld processes\n", peakPss / 1024.0,
              peakRss / 1024.0, static_cast<long long>(peakProcesses));
  return failed.load() == 0 ? 0 : 1;
}
