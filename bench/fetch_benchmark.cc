// Fetches many small HTML pages through Fetch from a local keep-alive
// server with several threads, and reports requests per second and the
// share of requests that reused a connection. Each thread is a crawl worker
// with its own handle, so after its first request every request should reuse
// that thread's connection.
//
//   fetch_benchmark [--pages N] [--threads T] [--url BASE]
//
// Without --url the pages come from a server inside this process; with it,
// from BASE + "/page<k>.html" (k from 0 to 99), for example an nginx started
// by bench/bench_fetch.sh.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/crawler/http/client.h"
#include "backend/crawler/http/fetcher.h"
#include "backend/project/config.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace brightwren;

std::string pageBody(int k) {
  return "<!doctype html><html><head><title>Page " + std::to_string(k) +
         "</title></head><body><h1>Page</h1><p>Small page for the fetch benchmark.</p>"
         "<a href=\"/page" + std::to_string((k + 1) % 100) + ".html\">next</a></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  int64_t pages = 20000;
  int threads = 8;
  std::string base;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--pages") {
      pages = std::atoll(argv[i + 1]);
    } else if (flag == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (flag == "--url") {
      base = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (pages < 1 || threads < 1) {
    std::fprintf(stderr, "--pages and --threads must be positive\n");
    return 2;
  }

  std::unique_ptr<testing::HttpTestServer> server;
  if (base.empty()) {
    server = std::make_unique<testing::HttpTestServer>(
        testing::ServerOptions{.KeepAlive = true, .Threads = static_cast<size_t>(threads) + 4});
    for (int k = 0; k < 100; ++k) server->Serve("/page" + std::to_string(k) + ".html", {.Body = pageBody(k)});
    base = server->URL("");
  }
  project::SetCurrentConfig(project::CrawlConfig{});

  std::atomic<int64_t> next{0};
  std::atomic<int64_t> failures{0};
  std::atomic<int64_t> bytes{0};
  const http::TransferCounters before = http::GetTransferCounters();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int64_t i; (i = next.fetch_add(1)) < pages;) {
        http::FetchResult r = http::Fetch(base + "/page" + std::to_string(i % 100) + ".html");
        if (r.StatusCode != 200 || r.Body.empty()) ++failures;
        bytes += static_cast<int64_t>(r.Body.size());
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const http::TransferCounters after = http::GetTransferCounters();

  const int64_t transfers = after.Transfers - before.Transfers;
  const int64_t opened = after.NewConnections - before.NewConnections;
  std::printf("server:              %s\n", server ? "in-process (cpp-httplib)" : base.c_str());
  std::printf("pages:               %lld with %d threads in %.3f s\n", static_cast<long long>(pages), threads, seconds);
  std::printf("requests/s:          %.0f\n", static_cast<double>(transfers) / seconds);
  std::printf("connections opened:  %lld (one per thread: %d)\n", static_cast<long long>(opened), threads);
  std::printf("reused share:        %.4f%% of %lld requests\n",
              transfers > 0 ? 100.0 * static_cast<double>(transfers - opened) / static_cast<double>(transfers) : 0.0,
              static_cast<long long>(transfers));
  std::printf("failures:            %lld\n", static_cast<long long>(failures.load()));
  std::printf("body bytes:          %lld\n", static_cast<long long>(bytes.load()));
  return failures.load() == 0 ? 0 : 1;
}
