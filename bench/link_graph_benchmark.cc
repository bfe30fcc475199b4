// The post-crawl analysis on large generated crawls.
//
//   analysis_benchmark generate <db> <pages> <links>
//       Writes a synthetic crawl: <pages> pages (about 1% failed, 2%
//       redirects, 1% not found) and exactly <links> internal link rows,
//       grouped by source page as a crawl stores them, three hreflang rows
//       on every tenth page, with the full schema and its indexes.
//   analysis_benchmark generate-shop <db> <pages>
//       Writes the shop crawl of the storage generator instead: 30 links per
//       fetched page, of which 22 internal, plus redirects, images, hreflang
//       groups and structured data; link metrics left at zero.
//   analysis_benchmark run <db>
//       Puts the link metrics back to zero, as a crawl stores them, then runs
//       the whole post-crawl analysis once from the first stored page and
//       prints the time of each step, the total, the CPU time and the peak
//       resident memory.
//   analysis_benchmark stages <db>
//       The same steps called one by one, with the CPU time of each.
//
// bench/bench_analysis.sh builds this in a release tree and runs both.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "backend/analysis/hreflang.h"
#include "backend/analysis/link_graph.h"
#include "backend/storage/database.h"
#include "backend/storage/schema.h"
#include "backend/storage/sqlite.h"
#include "backend/storage/summaries.h"
#include "tools/crawl_generator.h"

namespace {

using namespace brightwren;

// The links indexes are built after the rows: one sort each instead of
// millions of random B-tree inserts.
constexpr std::string_view kDropLinkIndexes =
    "DROP INDEX IF EXISTS idx_links_source; DROP INDEX IF EXISTS idx_links_target;"
    "DROP INDEX IF EXISTS idx_links_target_type; DROP INDEX IF EXISTS idx_links_type_target;";

// splitmix64: fast, and the same crawl for the same sizes.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

std::string pageURL(int64_t i) { return fmt::format("https://www.example.com/c{}/product-{}.html", i % 97, i); }

int64_t statusOf(int64_t i) {
  if (i == 0) return 200;
  switch (i % 100) {
    case 13: return 0;
    case 29: case 71: return 301;
    case 47: return 404;
    default: return 200;
  }
}

int fail(const Error& err, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  return 1;
}

int generate(const std::string& path, int64_t pages, int64_t links) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<storage::Connection>> opened = storage::Connection::Open(storage::FileURI(path), {});
  if (!opened.ok()) return fail(opened.error(), "open");
  storage::Connection& conn = **opened;
  if (Error err = conn.Exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -512000;"))
    return fail(err, "pragmas");
  if (Error err = storage::InitializeSchema(conn)) return fail(err, "schema");
  if (Error err = conn.Exec(kDropLinkIndexes)) return fail(err, "drop indexes");
  if (Error err = conn.Exec("BEGIN")) return fail(err, "begin");

  Result<storage::Statement> page = conn.Prepare(
      "INSERT INTO pages (url, title, status_code, response_time_ms, h1, h1_count, description, canonical, "
      "indexable, depth, body_hash, word_count) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?)");
  if (!page.ok()) return fail(page.error(), "prepare pages");
  Random rnd;
  for (int64_t i = 0; i < pages; ++i) {
    std::string url = pageURL(i);
    int64_t status = statusOf(i);
    std::string title = fmt::format("Product {} in category {} | Example Store", i, i % 97);
    std::string description = fmt::format(
        "Buy product {} online. Free delivery on orders over 50 euros, returns within 30 days, category {}.", i,
        i % 97);
    page->BindAll(url, title, status, static_cast<int64_t>(rnd.Next() % 900 + 50), fmt::format("Product {}", i),
                  description, url, status == 200, static_cast<int64_t>(1 + i % 5),
                  fmt::format("{:016x}", rnd.Next()), static_cast<int64_t>(rnd.Next() % 2000));
    if (Error err = page->Run()) return fail(err, "insert page");
    page->Reset();
  }

  Result<storage::Statement> link = conn.Prepare(
      "INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES (?, ?, ?, 'internal')");
  if (!link.ok()) return fail(link.error(), "prepare links");
  // Each page links to a few navigation hubs, to its neighbours and to pages
  // drawn with a bias towards the older ones, as category and product pages
  // do; one link in a hundred points to a URL that was never stored.
  int64_t written = 0;
  for (int64_t i = 0; i < pages && written < links; ++i) {
    if (statusOf(i) == 0) continue;  // A failed page has no links.
    int64_t remainingPages = pages - i;
    int64_t count = (links - written + remainingPages - 1) / remainingPages;
    std::string source = pageURL(i);
    for (int64_t k = 0; k < count; ++k) {
      int64_t target;
      if (k < 6) {
        target = (k * 7919) % std::min<int64_t>(pages, 50);
      } else if (k < 10) {
        target = (i + k - 7 + pages) % pages;
      } else {
        double u = rnd.Unit();
        target = static_cast<int64_t>(u * u * static_cast<double>(pages));
      }
      std::string url = rnd.Next() % 100 == 0 ? fmt::format("https://www.example.com/gone/{}", rnd.Next() % 1000)
                                               : pageURL(target);
      link->BindAll(source, url, fmt::format("Product {}", target));
      if (Error err = link->Run()) return fail(err, "insert link");
      link->Reset();
      ++written;
    }
  }
  // One page in ten annotates itself and its next two pages as language
  // versions.
  Result<storage::Statement> hreflang =
      conn.Prepare("INSERT INTO hreflang_tags (source_url, lang, target_url) VALUES (?, ?, ?)");
  if (!hreflang.ok()) return fail(hreflang.error(), "prepare hreflang");
  for (int64_t i = 0; i < pages; i += 10) {
    if (statusOf(i) == 0) continue;
    static constexpr const char* kLangs[] = {"en", "de-DE", "fr_FR"};
    for (int64_t k = 0; k < 3; ++k) {
      hreflang->BindAll(pageURL(i), kLangs[k], pageURL((i + k) % pages));
      if (Error err = hreflang->Run()) return fail(err, "insert hreflang");
      hreflang->Reset();
    }
  }
  if (Error err = conn.Exec("COMMIT")) return fail(err, "commit");
  auto rowsDone = std::chrono::steady_clock::now();
  if (Error err = conn.Exec(storage::kLinkIdIndexScript)) return fail(err, "indexes");
  if (Error err = conn.Exec("PRAGMA journal_mode = WAL")) return fail(err, "wal");
  auto done = std::chrono::steady_clock::now();
  std::printf("generated %s: %lld pages, %lld internal links; rows %.1f s, indexes %.1f s\n", path.c_str(),
              static_cast<long long>(pages), static_cast<long long>(written),
              std::chrono::duration<double>(rowsDone - started).count(),
              std::chrono::duration<double>(done - rowsDone).count());
  return 0;
}

int generateShop(const std::string& path, int64_t pages) {
  storage::SyntheticCrawlOptions options;
  options.pages = pages;
  options.overwrite = true;
  options.graphMetrics = false;
  auto started = std::chrono::steady_clock::now();
  Result<storage::SyntheticCrawlStats> stats = storage::GenerateCrawlDatabase(path, options);
  if (!stats.ok()) return fail(stats.error(), "generate");
  std::printf("generated %s: %lld pages, %lld links, %lld hreflang rows in %.1f s\n", path.c_str(),
              static_cast<long long>(stats->pages), static_cast<long long>(stats->links),
              static_cast<long long>(stats->hreflangTags),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}

long peakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The start URL of a crawl is the first page it stored.
Result<std::string> firstPageURL(storage::Database& db) {
  Result<storage::Database::Lease> conn = db.Acquire();
  if (!conn.ok()) return conn.error();
  Result<storage::Statement> stmt = (*conn)->Prepare("SELECT url FROM pages ORDER BY id LIMIT 1");
  if (!stmt.ok()) return stmt.error();
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("no pages");
  return stmt->Text(0);
}

int run(const std::string& path) {
  if (Error err = storage::SwitchDatabase(path)) return fail(err, "open");
  Result<std::shared_ptr<storage::Database>> db = storage::GetDB();
  if (!db.ok()) return fail(db.error(), "open");
  if (Error err = (*db)->Exec("UPDATE pages SET inlinks = 0, unique_inlinks = 0, pagerank = 0 WHERE inlinks != 0 "
                              "OR unique_inlinks != 0 OR pagerank != 0;"
                              "UPDATE hreflang_tags SET is_self_ref = 0, is_reciprocal = 0, target_status = 0;"
                              "PRAGMA wal_checkpoint(TRUNCATE);"))
    return fail(err, "reset");
  Result<std::string> root = firstPageURL(**db);
  if (!root.ok()) return fail(root.error(), "root");

  long rssBefore = peakRSSKiB();
  double cpuBefore = cpuSeconds();
  analysis::AnalysisStats stats;
  auto started = std::chrono::steady_clock::now();
  Error err = analysis::RunPostCrawlAnalysis(*root, true, &stats);
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (err) return fail(err, "analysis");
  std::printf(
      "%s\n  graph: %zu pages, %zu internal links, root %s\n"
      "  read pages %.2f s, read links %.2f s, compute %.2f s, write pages %.2f s, hreflang %.2f s, "
      "summaries %.2f s, page sets %.2f s, issue counts %.2f s\n"
      "  total %.2f s (CPU %.2f s), peak RSS %.0f MiB (%.0f MiB before the analysis)\n",
      path.c_str(), stats.nodes, stats.edges, root->c_str(), stats.readPages, stats.readLinks, stats.compute,
      stats.writePages, stats.hreflang, stats.summaries, stats.pageSets, stats.counts, total, cpuSeconds() - cpuBefore, peakRSSKiB() / 1024.0,
      rssBefore / 1024.0);
  return 0;
}

struct Stage {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpuSeconds();
  void Print(const char* name) {
    auto now = std::chrono::steady_clock::now();
    std::printf("  %-12s %6.2f s wall %6.2f s CPU, peak RSS so far %.0f MiB\n", name,
                std::chrono::duration<double>(now - wall).count(), cpuSeconds() - cpu, peakRSSKiB() / 1024.0);
    wall = now;
    cpu = cpuSeconds();
  }
};

int stages(const std::string& path) {
  if (Error err = storage::SwitchDatabase(path)) return fail(err, "open");
  Result<std::shared_ptr<storage::Database>> db = storage::GetDB();
  if (!db.ok()) return fail(db.error(), "open");
  Result<std::string> root = firstPageURL(**db);
  if (!root.ok()) return fail(root.error(), "root");
  std::printf("%s\n", path.c_str());
  Stage stage;
  Result<analysis::LinkGraph> graph = analysis::LoadLinkGraph(**db, *root);
  if (!graph.ok()) return fail(graph.error(), "load");
  stage.Print("load");
  analysis::GraphMetrics metrics = analysis::ComputeGraphMetrics(*graph, true);
  stage.Print("compute");
  if (Error err = analysis::WriteGraphMetrics(**db, *graph, metrics)) return fail(err, "write");
  stage.Print("write");
  if (Error err = analysis::ValidateHreflangTags(db->get())) return fail(err, "hreflang");
  stage.Print("hreflang");
  if (Error err = storage::MaterializeResourceSummaries(db->get())) return fail(err, "summaries");
  stage.Print("summaries");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 5) return generate(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  if (mode == "generate-shop" && argc == 4) return generateShop(argv[2], std::atoll(argv[3]));
  if (mode == "run" && argc == 3) return run(argv[2]);
  if (mode == "stages" && argc == 3) return stages(argv[2]);
  std::fprintf(stderr,
               "usage: %s generate <db> <pages> <links> | generate-shop <db> <pages> | run <db> | stages <db>\n",
               argv[0]);
  return 2;
}
