// A whole spider crawl against a local site, as a user runs it: the default
// configuration with no crawl delay, MaxPerHost 16 and no page limit.
//
//   crawl_benchmark generate DIR [PAGES]
//       Writes a static shop site of PAGES pages (20,000 by default) under
//       DIR: a home page, 100 category pages and product pages with
//       navigation, related products, two images each, JSON-LD, some
//       hreflang, duplicate titles, missing descriptions and headings,
//       links to missing pages and to redirecting URLs under /old/, and a
//       robots.txt that blocks /private/.
//   crawl_benchmark URL [--max-per-host N]
//
// Prints the pages crawled, the time until the last page was reported and
// until the run returned (the post-crawl analysis included), pages per
// second for both, the CPU time, the peak resident memory and the size of
// the session's database. bench/bench_crawl.sh generates a site, serves it
// with nginx and runs this.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "backend/orchestrator/engine.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"

namespace {

using namespace brightwren;
using Clock = std::chrono::steady_clock;

// Remembers when the crawled count last grew.
class LastProgress : public platform::EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    if (name != "onCrawlProgress") return;
    int64_t crawled = payload.value("crawled", int64_t{0});
    if (crawled > crawled_.load()) {
      crawled_ = crawled;
      at_ = Clock::now().time_since_epoch().count();
    }
  }
  int64_t crawled() const { return crawled_; }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load())); }

 private:
  std::atomic<int64_t> crawled_{0};
  std::atomic<Clock::rep> at_{0};
};

double statusMB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double fileMB(const std::string& path) {
  std::error_code ec;
  double total = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto size = std::filesystem::file_size(path + suffix, ec);
    if (!ec) total += static_cast<double>(size);
  }
  return total / (1024.0 * 1024.0);
}

constexpr int kCategories = 100;

std::string productPath(int n) { return "/p/" + std::to_string(n) + ".html"; }

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string pageHTML(const std::string& title, const std::string& head, const std::string& h1,
                     const std::string& body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title>" + head +
         "</head><body><header><a href=\"/\">Home</a></header>" + (h1.empty() ? "" : "<h1>" + h1 + "</h1>") +
         body + "</body></html>";
}

int generate(const std::filesystem::path& dir, int pages) {
  const int products = pages - 1 - kCategories;
  if (products < kCategories) {
    std::fprintf(stderr, "generate: at least %d pages\n", 2 * kCategories + 1);
    return 2;
  }
  const std::string words =
      "<p>Hand-stitched leather goods made to last, with solid brass fittings and a lifetime repair promise. "
      "Every piece is cut from full-grain hides, finished by hand and checked twice before it leaves the "
      "workshop. Care instructions, sizes and delivery times are listed below for every item in the range.</p>";
  std::string nav = "<nav>";
  for (int c = 0; c < 20; ++c) nav += "<a href=\"/c/" + std::to_string(c) + ".html\">Category " + std::to_string(c) + "</a>";
  nav += "</nav>";
  std::string footer = "<footer>";
  for (int f = 0; f < 30; ++f) footer += "<a href=\"/c/" + std::to_string(f % kCategories) + ".html#f" + std::to_string(f) + "\">Footer link " + std::to_string(f) + "</a>";
  footer += "</footer>";

  std::string home = nav;
  for (int c = 0; c < kCategories; ++c) home += "<a href=\"/c/" + std::to_string(c) + ".html\">All of category " + std::to_string(c) + "</a>";
  writeFile(dir / "index.html", pageHTML("Leather goods workshop", "<meta name=\"description\" content=\"Leather goods\">",
                                         "Workshop", home + words));
  writeFile(dir / "robots.txt", "User-agent: *\nDisallow: /private/\n");

  const int perCategory = (products + kCategories - 1) / kCategories;
  for (int c = 0; c < kCategories; ++c) {
    std::string body = nav + words;
    for (int j = 0; j < perCategory; ++j)
      if (int n = c * perCategory + j; n < products) body += "<a href=\"" + productPath(n) + "\">Product " + std::to_string(n) + "</a>";
    body += "<a href=\"/private/c" + std::to_string(c) + "\">Trade prices</a>";
    writeFile(dir / "c" / (std::to_string(c) + ".html"),
              pageHTML("Category " + std::to_string(c) + " of the leather goods range",
                       "<meta name=\"description\" content=\"Category " + std::to_string(c) + "\">",
                       "Category " + std::to_string(c), body));
  }

  for (int n = 0; n < products; ++n) {
    const std::string name = "Product " + std::to_string(n);
    std::string title = n % 50 == 7 ? "Leather goods on sale" : name + " in full-grain leather, hand-stitched";
    std::string head = n % 9 == 4 ? "" : "<meta name=\"description\" content=\"" + name + " with brass fittings\">";
    head += "<link rel=\"canonical\" href=\"" + productPath(n) + "\">";
    if (n % 10 == 0)
      head += "<link rel=\"alternate\" hreflang=\"en\" href=\"" + productPath(n) +
              "\"><link rel=\"alternate\" hreflang=\"de\" href=\"/de" + productPath(n) + "\">";
    head += "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Product\","
            "\"name\":\"" + name + "\",\"offers\":{\"@type\":\"Offer\",\"price\":\"" + std::to_string(20 + n % 300) +
            ".00\",\"priceCurrency\":\"EUR\"}}</script>";
    std::string body = nav + "<img src=\"/img/logo.png\" alt=\"Workshop\"><img src=\"/img/p" + std::to_string(n) +
                       ".jpg\"" + (n % 7 == 3 ? "" : " alt=\"" + name + "\"") + ">" + words + words + words + words;
    for (int k = 1; k <= 5; ++k) body += "<a href=\"" + productPath((n + k * 37) % products) + "\">Related " + std::to_string(k) + "</a>";
    if (n % 100 == 11) body += "<a href=\"/p/missing-" + std::to_string(n) + ".html\">Discontinued</a>";
    if (n % 100 == 23) body += "<a href=\"/old/" + std::to_string(n) + "\">Old address</a>";
    writeFile(dir / "p" / (std::to_string(n) + ".html"), pageHTML(title, head, n % 13 == 5 ? "" : name, body + footer));
  }
  std::printf("%d pages in %s\n", pages, dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "generate")
    return generate(argv[2], argc >= 4 ? std::atoi(argv[3]) : 20000);
  if (argc < 2) {
    std::fprintf(stderr, "usage: crawl_benchmark generate DIR [PAGES] | crawl_benchmark URL [--max-per-host N]\n");
    return 2;
  }
  std::string url = argv[1];
  int64_t maxPerHost = 16;
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--max-per-host") maxPerHost = std::atoll(argv[i + 1]);

  project::CrawlConfig config;
  config.CrawlSpeedMs = 0;
  config.MaxPerHost = maxPerHost;
  config.MaxPages = 0;
  project::SetCurrentConfig(config);
  auto progress = std::make_shared<LastProgress>();
  orchestrator::SetContext(progress);

  Clock::time_point start = Clock::now();
  std::string status = orchestrator::RunEngine(orchestrator::CrawlMode::kSpider, url, {});
  Clock::time_point end = Clock::now();
  orchestrator::SetContext(nullptr);

  double crawlSec = std::chrono::duration<double>(progress->at() - start).count();
  double totalSec = std::chrono::duration<double>(end - start).count();
  int64_t pages = progress->crawled();
  fmt::print("status {}, {} pages, MaxPerHost {}\n", status, pages, maxPerHost);
  fmt::print("crawl    {:7.2f} s  {:8.0f} pages/s (until the last page was reported)\n", crawlSec,
             static_cast<double>(pages) / crawlSec);
  fmt::print("total    {:7.2f} s  {:8.0f} pages/s (post-crawl analysis included)\n", totalSec,
             static_cast<double>(pages) / totalSec);
  fmt::print("cpu      {:7.2f} s\n", cpuSeconds());
  fmt::print("peak resident memory (VmHWM) {:.1f} MB\n", statusMB("VmHWM:"));
  fmt::print("database {:.1f} MB ({})\n", fileMB(storage::GetDBPath()), storage::GetDBPath());
  return status == "Complete" ? 0 : 1;
}
