// A whole spider crawl against a local site, as a user runs it: the default
// configuration with no crawl delay, MaxPerHost 16 and no page limit.
//
//   crawl_benchmark generate DIR [PAGES] [--site shop|catalogue|docs]
//       Writes a static site of PAGES pages under DIR (a robots.txt that
//       blocks /private/ included):
//       shop (20,000 pages by default): a home page, 100 category pages and
//         product pages of about 5 KB with navigation, related products, two
//         images each, JSON-LD, some hreflang, duplicate titles, missing
//         descriptions and headings, links to missing pages and to
//         redirecting URLs under /old/;
//       catalogue (20,000 by default): the same shop with the product pages
//         of a real catalogue: about 28 KB of markup-heavy HTML, 34 links and
//         3 images each;
//       docs (526 by default): a documentation site whose every page carries
//         the whole table of contents, about 310 links a page.
//   crawl_benchmark URL [--max-per-host N]
//
// Prints the pages crawled, the time until the last page was reported and
// until the run returned (the post-crawl analysis included), pages per
// second for both, the CPU time and the CPU time per page, the peak
// resident memory and the size of the session's database.
// bench/bench_crawl.sh generates a site, serves it with nginx and runs this.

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

// Process CPU time so far in seconds, user plus system. The seconds are summed and the
// microseconds added as a fraction, so 3 s 500000 µs of user and 1 s 250000 µs of system give
// 4.75.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Remembers when the crawled count last grew, and the CPU time used by then.
class LastProgress : public platform::EventSink {
 public:
  // Only progress events count. A payload without a crawled field reads as 0, which never passes
  // the growth check below.
  void Emit(std::string_view name, const Json& payload) override {
    if (name != "onCrawlProgress") return;
    int64_t crawled = payload.value("crawled", int64_t{0});
    // Time and CPU are stamped only when the count grows. Repeated reports of the same count
    // therefore keep the moment the last new page arrived, which is what the crawl rate is
    // measured to.
    if (crawled > crawled_.load()) {
      crawled_ = crawled;
      // Stored as the steady clock's raw tick count, which at() turns back into a time_point of
      // the same clock.
      at_ = Clock::now().time_since_epoch().count();
      cpu_ = cpuSeconds();
    }
  }
  int64_t crawled() const { return crawled_; }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load())); }
  double cpu() const { return cpu_; }

 private:
  std::atomic<int64_t> crawled_{0};
  std::atomic<Clock::rep> at_{0};
  std::atomic<double> cpu_{0};
};

// Reads a field such as "VmHWM:" from /proc/self/status and converts its kB figure to MB: "VmHWM:
// 204800 kB" gives 204800 / 1024 = 200. It gives 0 when the file or the field is missing.
double statusMB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
  return 0;
}

// Size in MB of the database file plus its "-wal" file. A file that doesn't exist sets ec and is
// skipped instead of throwing.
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

// Product n is written at /p/n.html and linked by that same path everywhere.
std::string productPath(int n) { return "/p/" + std::to_string(n) + ".html"; }

// Creates missing directories on every call, so callers can write into dir/c, dir/p or dir/docs
// without preparing them.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every generated page is wrapped here, which adds one Home link to each. An empty h1 leaves the
// page without a heading, which is how the shop seeds pages missing one.
std::string pageHTML(const std::string& title, const std::string& head, const std::string& h1,
                     const std::string& body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title>" + head +
         "</head><body><header><a href=\"/\">Home</a></header>" + (h1.empty() ? "" : "<h1>" + h1 + "</h1>") +
         body + "</body></html>";
}

enum class Site { kShop, kCatalogue, kDocs };

const std::string kWords =
    "<p>Hand-stitched leather goods made to last, with solid brass fittings and a lifetime repair promise. "
    "Every piece is cut from full-grain hides, finished by hand and checked twice before it leaves the "
    "workshop. Care instructions, sizes and delivery times are listed below for every item in the range.</p>";

std::string link(const std::string& href, const std::string& text) {
  return "<a href=\"" + href + "\">" + text + "</a>";
}

// The markup of a catalogue's product page around its 34 links and 3
// images: inline style and icons, a product details table, reviews in nested
// blocks and an analytics script, about 28 KB in all.
std::string catalogueBody(int n, int products, const std::string& name) {
  // A catalogue product page has 12 nav, 2 breadcrumb, 8 related and 11 footer links, 33 in all;
  // the Home link added by pageHTML makes 34. Products with n % 100 of 11 or 23 get one more.
  std::string b = "<div class=\"site-wrap\"><div class=\"topbar\"><nav class=\"main-nav\">";
  for (int c = 0; c < 12; ++c)
    b += "<span class=\"nav-item\">" + link("/c/" + std::to_string(c) + ".html", "Category " + std::to_string(c)) + "</span>";
  b += "</nav></div><ol class=\"breadcrumbs\"><li>" + link("/", "Shop") + "</li><li>" +
       link("/c/" + std::to_string(n % kCategories) + ".html", "Category " + std::to_string(n % kCategories)) +
       "</li><li>" + name + "</li></ol>";
  // Three images; products with n % 7 == 3 leave the main image without alt text.
  b += "<div class=\"gallery\"><img src=\"/img/p" + std::to_string(n) + ".jpg\"" +
       (n % 7 == 3 ? "" : " alt=\"" + name + "\"") + " width=\"800\" height=\"800\"><img src=\"/img/p" +
       std::to_string(n) + "-side.jpg\" alt=\"" + name + " from the side\" loading=\"lazy\"><img src=\"/img/badge.png\" alt=\"Made by hand\"></div>";
  b += "<svg class=\"icons\" aria-hidden=\"true\">";
  for (int i = 0; i < 12; ++i)
    b += "<symbol id=\"icon-" + std::to_string(i) +
         "\" viewBox=\"0 0 24 24\"><path d=\"M12 2C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 "
         "18c-4.41 0-8-3.59-8-8s3.59-8 8-8 8 3.59 8 8-3.59 8-8 8zm-1-13h2v6h-2zm0 8h2v2h-2z\"/></symbol>";
  b += "</svg><div class=\"product-info\"><div class=\"price-box\"><span class=\"price\" data-price=\"" +
       std::to_string(20 + n % 300) + "\">" + std::to_string(20 + n % 300) +
       ".00 EUR</span><button class=\"btn btn-primary add-to-cart\" type=\"button\">Add to basket</button></div>";
  b += "<div class=\"description\">" + kWords + kWords + kWords + kWords + "</div><table class=\"props\"><tbody>";
  for (int i = 0; i < 60; ++i)
    b += "<tr class=\"prop-row\"><th scope=\"row\" class=\"prop-name\">Property " + std::to_string(i) +
         "</th><td class=\"prop-value\"><span>Value " + std::to_string((n + i) % 97) + " mm</span></td></tr>";
  b += "</tbody></table></div><section class=\"reviews\"><h2>Reviews</h2>";
  for (int i = 0; i < 22; ++i)
    b += "<div class=\"review\" itemprop=\"review\"><div class=\"review-head\"><span class=\"stars stars-" +
         std::to_string(1 + (n + i) % 5) + "\"></span><span class=\"author\">Customer " + std::to_string(i) +
         "</span><time datetime=\"2024-03-0" + std::to_string(1 + i % 9) +
         "\">March 2024</time></div><div class=\"review-body\"><p>Solid stitching and the leather has aged "
         "beautifully after months of daily use; the brass has kept its shine and the seams have not moved at "
         "all.</p></div></div>";
  b += "</section><section class=\"related\"><h2>You may also like</h2>";
  // Related products lie 37 apart modulo the product count, so late products wrap around: with
  // 19,899 products, product 19,890's first related link is (19890 + 37) % 19899 = 28.
  for (int k = 1; k <= 8; ++k)
    b += "<div class=\"card\">" + link(productPath((n + k * 37) % products), "Related " + std::to_string(k)) + "</div>";
  // One product in a hundred links to a page that is never written, and another to an /old/ path
  // under which no file is written.
  if (n % 100 == 11) b += link("/p/missing-" + std::to_string(n) + ".html", "Discontinued");
  if (n % 100 == 23) b += link("/old/" + std::to_string(n), "Old address");
  b += "</section><footer class=\"site-footer\">";
  // Footer links reach category pages with distinct #f fragments, so they differ as hrefs yet name
  // pages already linked above.
  for (int f = 0; f < 11; ++f) b += link("/c/" + std::to_string(f % kCategories) + ".html#f" + std::to_string(f), "Footer link " + std::to_string(f));
  // Markup weight only: the script repeats one analytics call twenty times and holds no links.
  b += "</footer></div><script>window.dataLayer=window.dataLayer||[];function track(){dataLayer.push(arguments)}";
  for (int i = 0; i < 20; ++i)
    b += "track('event','view_item',{item_id:'P" + std::to_string(n) + "',position:" + std::to_string(i) +
         ",list:'related',currency:'EUR',value:" + std::to_string(20 + n % 300) + "});";
  return b + "</script>";
}

// Forty hover rules placed in the head of every catalogue product page; the plain shop gets an
// empty string instead.
std::string catalogueStyle() {
  std::string css = "<style>";
  for (int i = 0; i < 40; ++i)
    css += ".c" + std::to_string(i) + " .card:hover{box-shadow:0 2px 8px rgba(0,0,0,.15);transform:translateY(-1px)}";
  return css + "</style>";
}

void writeShop(const std::filesystem::path& dir, int pages, Site site) {
  // Pages left over after the home page and the 100 category pages become products: the default
  // 20,000 gives 20000 - 1 - 100 = 19,899. The minimum of 201 in generate leaves at least one
  // product per category.
  const int products = pages - 1 - kCategories;
  std::string nav = "<nav>";
  for (int c = 0; c < 20; ++c) nav += link("/c/" + std::to_string(c) + ".html", "Category " + std::to_string(c));
  nav += "</nav>";
  std::string footer = "<footer>";
  for (int f = 0; f < 30; ++f) footer += link("/c/" + std::to_string(f % kCategories) + ".html#f" + std::to_string(f), "Footer link " + std::to_string(f));
  footer += "</footer>";

  std::string home = nav;
  for (int c = 0; c < kCategories; ++c) home += link("/c/" + std::to_string(c) + ".html", "All of category " + std::to_string(c));
  writeFile(dir / "index.html", pageHTML("Leather goods workshop", "<meta name=\"description\" content=\"Leather goods\">",
                                         "Workshop", home + kWords));

  // Ceiling division, so every product lands in a category: (19899 + 99) / 100 = 199 per category,
  // and the bound below leaves the last category with 198.
  const int perCategory = (products + kCategories - 1) / kCategories;
  for (int c = 0; c < kCategories; ++c) {
    std::string body = nav + kWords;
    for (int j = 0; j < perCategory; ++j)
      if (int n = c * perCategory + j; n < products) body += link(productPath(n), "Product " + std::to_string(n));
    // Every category also links into /private/, which the robots.txt written by generate
    // disallows.
    body += link("/private/c" + std::to_string(c), "Trade prices");
    writeFile(dir / "c" / (std::to_string(c) + ".html"),
              pageHTML("Category " + std::to_string(c) + " of the leather goods range",
                       "<meta name=\"description\" content=\"Category " + std::to_string(c) + "\">",
                       "Category " + std::to_string(c), body));
  }

  // Built once and shared by every product page; empty unless the site is the catalogue.
  const std::string style = site == Site::kCatalogue ? catalogueStyle() : "";
  for (int n = 0; n < products; ++n) {
    const std::string name = "Product " + std::to_string(n);
    // Seeded problems by product number: n % 50 == 7 shares one title, n % 9 == 4 has no
    // description, n % 10 == 0 adds hreflang alternates, and n % 13 == 5 (at the write below) has
    // no h1. So product 7 has the shared title, product 4 lacks a description and product 5 a
    // heading.
    std::string title = n % 50 == 7 ? "Leather goods on sale" : name + " in full-grain leather, hand-stitched";
    std::string head = n % 9 == 4 ? "" : "<meta name=\"description\" content=\"" + name + " with brass fittings\">";
    head += "<link rel=\"canonical\" href=\"" + productPath(n) + "\">";
    // The second alternate points under /de, where no page is written.
    if (n % 10 == 0)
      head += "<link rel=\"alternate\" hreflang=\"en\" href=\"" + productPath(n) +
              "\"><link rel=\"alternate\" hreflang=\"de\" href=\"/de" + productPath(n) + "\">";
    head += "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Product\","
            "\"name\":\"" + name + "\",\"offers\":{\"@type\":\"Offer\",\"price\":\"" + std::to_string(20 + n % 300) +
            ".00\",\"priceCurrency\":\"EUR\"}}</script>" + style;
    std::string body;
    if (site == Site::kCatalogue) {
      body = catalogueBody(n, products, name);
    } else {
      body = nav + "<img src=\"/img/logo.png\" alt=\"Workshop\"><img src=\"/img/p" + std::to_string(n) + ".jpg\"" +
             (n % 7 == 3 ? "" : " alt=\"" + name + "\"") + ">" + kWords + kWords + kWords + kWords;
      // Plain shop pages carry 20 nav, 5 related and 30 footer links plus Home, 56 in all, and two
      // images.
      for (int k = 1; k <= 5; ++k) body += link(productPath((n + k * 37) % products), "Related " + std::to_string(k));
      if (n % 100 == 11) body += link("/p/missing-" + std::to_string(n) + ".html", "Discontinued");
      if (n % 100 == 23) body += link("/old/" + std::to_string(n), "Old address");
      body += footer;
    }
    writeFile(dir / "p" / (std::to_string(n) + ".html"), pageHTML(title, head, n % 13 == 5 ? "" : name, body));
  }
}

// Every page carries the table of contents (300 entries spread over the
// whole site), its previous and next page and eight cross-references.
void writeDocs(const std::filesystem::path& dir, int pages) {
  auto docPath = [](int n) { return "/docs/" + std::to_string(n) + ".html"; };
  // With fewer than 300 pages, entries equals pages, so j * pages / entries is just j and every
  // chapter is listed once.
  const int entries = std::min(300, pages);
  std::string toc = "<nav class=\"toc\"><ul>";
  for (int j = 0; j < entries; ++j) {
    // Entries are spread evenly, with the product taken in 64 bits so it can't overflow int. With
    // 526 pages, entry 1 is chapter 1, entry 150 is 78900 / 300 = 263, and entry 299 is chapter
    // 524.
    int n = static_cast<int>(static_cast<int64_t>(j) * pages / entries);
    toc += "<li>" + link(docPath(n), "Chapter " + std::to_string(n)) + "</li>";
  }
  toc += "</ul></nav>";
  writeFile(dir / "index.html", pageHTML("Documentation", "<meta name=\"description\" content=\"Documentation\">",
                                         "Documentation", toc + kWords));
  for (int n = 0; n < pages; ++n) {
    std::string body = toc + "<main>" + kWords + kWords;
    // Previous and next links chain all chapters, so each is reachable even when the contents skip
    // it.
    if (n > 0) body += link(docPath(n - 1), "Previous");
    if (n + 1 < pages) body += link(docPath(n + 1), "Next");
    // Cross-references spread by (n * 13 + k * 41) % pages: chapter 0 links to 41, 82 and so on up
    // to 328, and chapter 10 starts at (130 + 41) % 526 = 171.
    for (int k = 1; k <= 8; ++k) body += link(docPath((n * 13 + k * 41) % pages), "See also " + std::to_string(k));
    writeFile(dir / "docs" / (std::to_string(n) + ".html"),
              pageHTML("Chapter " + std::to_string(n) + " of the manual",
                       "<meta name=\"description\" content=\"Chapter " + std::to_string(n) + "\">",
                       "Chapter " + std::to_string(n), body + "</main>"));
  }
}

int generate(const std::filesystem::path& dir, int pages, Site site) {
  // A shop needs the home page, 100 categories and at least one product per category, 201 pages;
  // docs need at least two chapters. Both failures return 2, like the usage error.
  if (site != Site::kDocs && pages < 2 * kCategories + 1) {
    std::fprintf(stderr, "generate: at least %d pages\n", 2 * kCategories + 1);
    return 2;
  }
  if (site == Site::kDocs && pages < 2) {
    std::fprintf(stderr, "generate: at least 2 pages\n");
    return 2;
  }
  // Written for every site, so a crawler that follows robots.txt leaves the /private/ links alone.
  writeFile(dir / "robots.txt", "User-agent: *\nDisallow: /private/\n");
  if (site == Site::kDocs)
    writeDocs(dir, pages);
  else
    writeShop(dir, pages, site);
  std::printf("%d pages in %s\n", pages, dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: crawl_benchmark generate DIR [PAGES] [--site shop|catalogue|docs] | crawl_benchmark URL "
      "[--max-per-host N]\n";
  if (argc >= 3 && std::string(argv[1]) == "generate") {
    Site site = Site::kShop;
    int pages = 0;
    for (int i = 3; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--site" && i + 1 < argc) {
        std::string name = argv[++i];
        if (name == "shop") {
          site = Site::kShop;
        } else if (name == "catalogue") {
          site = Site::kCatalogue;
        } else if (name == "docs") {
          site = Site::kDocs;
        } else {
          std::fprintf(stderr, "%s", usage);
          return 2;
        }
      } else {
        // Any argument after DIR other than --site NAME is the page count; the last one wins, and
        // a non-number reads as 0.
        pages = std::atoi(arg.c_str());
      }
    }
    // A zero or negative count, including an absent one, falls back to the default for the chosen
    // site.
    if (pages <= 0) pages = site == Site::kDocs ? 526 : 20000;
    return generate(argv[2], pages, site);
  }
  if (argc < 2) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::string url = argv[1];
  int64_t maxPerHost = 16;
  // Options are read in pairs after the URL; an unrecognised pair is ignored, and a trailing lone
  // argument is never read.
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--max-per-host") maxPerHost = std::atoll(argv[i + 1]);

  // No delay between requests and MaxPages 0 for no page limit; the configuration is installed
  // before the engine starts so that the run uses it.
  project::CrawlConfig config;
  config.CrawlSpeedMs = 0;
  config.MaxPerHost = maxPerHost;
  config.MaxPages = 0;
  project::SetCurrentConfig(config);
  auto progress = std::make_shared<LastProgress>();
  // The sink is attached before the run so every progress event reaches it, and it is detached
  // after the run, before its figures are read.
  orchestrator::SetContext(progress);

  Clock::time_point start = Clock::now();
  // Blocks until the crawl and its post-crawl analysis have finished; the returned status also
  // decides the exit code.
  std::string status = orchestrator::RunEngine(orchestrator::CrawlMode::kSpider, url, {});
  Clock::time_point end = Clock::now();
  orchestrator::SetContext(nullptr);

  // Timed to the last growth of the crawled count rather than to the return, so the crawl rate
  // leaves out the analysis that totalSec includes.
  double crawlSec = std::chrono::duration<double>(progress->at() - start).count();
  double totalSec = std::chrono::duration<double>(end - start).count();
  int64_t pages = progress->crawled();
  fmt::print("status {}, {} pages, MaxPerHost {}\n", status, pages, maxPerHost);
  fmt::print("crawl    {:7.2f} s  {:8.0f} pages/s (until the last page was reported)\n", crawlSec,
             static_cast<double>(pages) / crawlSec);
  fmt::print("total    {:7.2f} s  {:8.0f} pages/s (post-crawl analysis included)\n", totalSec,
             static_cast<double>(pages) / totalSec);
  // Turns seconds into milliseconds per page: 30 s of CPU over 20,000 pages gives 30 * 1000 /
  // 20000 = 1.5 ms. With no pages it is 0, so nothing divides by zero.
  const double perPage = pages > 0 ? 1000.0 / static_cast<double>(pages) : 0;
  fmt::print("cpu      {:7.2f} s  {:8.3f} ms/page until the last page, {:.3f} ms/page in all (user+sys)\n",
             cpuSeconds(), progress->cpu() * perPage, cpuSeconds() * perPage);
  // VmHWM is the peak resident size, read at the end so it covers the whole run.
  fmt::print("peak resident memory (VmHWM) {:.1f} MB\n", statusMB("VmHWM:"));
  fmt::print("database {:.1f} MB ({})\n", fileMB(storage::GetDBPath()), storage::GetDBPath());
  // Only a "Complete" status exits 0, so a calling script can tell a finished crawl from any other
  // outcome.
  return status == "Complete" ? 0 : 1;
}
