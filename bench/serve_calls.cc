// serve_calls: times ResultsAPI.GetPagedPages as the page in a browser calls
// it through `brightwren serve`: one keep-alive connection to the browser
// server, the token header, 250 rows a call at offsets spread over the table.
//
//   serve_calls --db /tmp/crawl_100k.db [--calls 10000]
//
// Prints the median and 99th-percentile latency of the HTTP calls, and beside
// them where the time of one call goes, each part measured alone on this
// thread: the query (the service method), the conversion of its rows to JSON
// and the JSON text, so that HTTP is what the whole call adds to their sum.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "app/app.h"
#include "app/serve.h"
#include "backend/api/results_api.h"
#include "backend/storage/database.h"

namespace brightwren {
namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median = 0, p99 = 0, mean = 0, max = 0;
};

Stats summarise(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.median = ms[ms.size() / 2];
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  for (double m : ms) s.mean += m;
  s.mean /= static_cast<double>(ms.size());
  s.max = ms.back();
  return s;
}

void print(const char* name, size_t count, const Stats& s) {
  std::printf("%-44s %7zu %9.2f %9.2f %9.2f %9.2f\n", name, count, s.median, s.p99, s.mean, s.max);
  std::fflush(stdout);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The offset of call i: a stride that visits the whole table in a scattered
// order, every offset a multiple of the chunk.
int64_t offsetOf(int i, int64_t pages) {
  const int64_t chunks = std::max<int64_t>(1, pages / 250);
  return (static_cast<int64_t>(i) * 7919 % chunks) * 250;
}

Json filterOf(int i, int64_t pages) { return Json{{"offset", offsetOf(i, pages)}, {"limit", 250}}; }

int run(const std::string& path, int calls) {
  if (Error err = storage::SwitchDatabase(path)) {
    std::fprintf(stderr, "serve_calls: %s\n", err.message().c_str());
    return 1;
  }
  Result<int64_t> pages = storage::GetTotalPagesCount();
  if (!pages.ok() || *pages < 250) {
    std::fprintf(stderr, "serve_calls: %s has too few pages\n", path.c_str());
    return 1;
  }
  app::App application;
  Result<std::unique_ptr<app::BrowserServer>> server = app::BrowserServer::Start(application.MutableServices(), {});
  if (!server.ok()) {
    std::fprintf(stderr, "serve_calls: %s\n", server.error().message().c_str());
    return 1;
  }
  application.Startup((*server)->Shell(), {.StartRenderer = false});
  std::printf("%s: %lld pages with a response, %d calls, load average %s\n\n", path.c_str(),
              static_cast<long long>(*pages), calls, loadAverage().c_str());
  std::printf("%-44s %7s %9s %9s %9s %9s\n", "ms per call", "calls", "median", "p99", "mean", "max");

  httplib::Client client("127.0.0.1", (*server)->Port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(std::chrono::seconds(30));
  const httplib::Headers headers = {{"X-Brightwren-Token", (*server)->Token()}};
  std::vector<double> http;
  http.reserve(calls);
  Clock::time_point began = Clock::now();
  for (int i = 0; i < calls; ++i) {
    std::string body =
        Json{{"service", "ResultsAPI"}, {"method", "GetPagedPages"}, {"args", Json::array({filterOf(i, *pages)})}}
            .dump();
    Clock::time_point start = Clock::now();
    httplib::Result r = client.Post("/api/call", headers, body, "application/json");
    http.push_back(msSince(start));
    if (!r || r->status != 200 || !r->body.starts_with("{\"result\":{")) {
      std::fprintf(stderr, "serve_calls: call %d failed: %s\n", i,
                   r ? r->body.substr(0, 200).c_str() : httplib::to_string(r.error()).c_str());
      return 1;
    }
  }
  double seconds = msSince(began) / 1000;

  // The parts alone, on fewer calls, with the database pages as warm as the
  // HTTP calls left them.
  const int partCalls = std::max(1, calls / 10);
  api::ResultsAPI results;
  std::vector<double> query, convert, text;
  size_t bytes = 0;
  for (int i = 0; i < partCalls; ++i) {
    storage::QueryFilter filter = filterOf(i, *pages);
    Clock::time_point start = Clock::now();
    Result<storage::PageResultChunk> chunk = results.GetPagedPages(filter);
    query.push_back(msSince(start));
    if (!chunk.ok()) {
      std::fprintf(stderr, "serve_calls: %s\n", chunk.error().message().c_str());
      return 1;
    }
    start = Clock::now();
    Json j = std::move(*chunk);
    convert.push_back(msSince(start));
    start = Clock::now();
    bytes += j.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    text.push_back(msSince(start));
  }
  print("query (ResultsAPI.GetPagedPages)", query.size(), summarise(query));
  print("rows to JSON", convert.size(), summarise(convert));
  print("JSON to text", text.size(), summarise(text));
  print("HTTP call (the whole round trip)", http.size(), summarise(http));
  std::printf("\n%.0f calls/s over one connection; %.0f KB of JSON per call on average\n", calls / seconds,
              static_cast<double>(bytes) / partCalls / 1024);
  Stats whole = summarise(http);
  std::printf("median %.2f ms, p99 %.2f ms: %s\n", whole.median, whole.p99,
              whole.median < 20 ? "within the 20 ms goal" : "MISSES the 20 ms goal");
  (*server)->Stop();
  application.Shutdown();
  return 0;
}

}  // namespace
}  // namespace brightwren

int main(int argc, char** argv) {
  std::string db;
  int calls = 10000;
  CLI::App app("Times ResultsAPI.GetPagedPages through the browser server");
  app.add_option("--db", db, "crawl database")->required();
  app.add_option("--calls", calls, "HTTP calls to make")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  return brightwren::run(db, calls);
}
