// gen_crawl_db: writes a synthetic crawl database of a given size.
//
//   gen_crawl_db --pages 100000 --out /tmp/crawl_100k.db [--seed 1] [--force]

#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/crawl_generator.h"

int main(int argc, char** argv) {
  brightwren::storage::SyntheticCrawlOptions options;
  std::string out;
  CLI::App app("Writes a synthetic crawl database for benchmarks and tests");
  // Only --pages and --out are required. No flag sets graphMetrics, so it keeps its default of
  // true.
  app.add_option("--pages", options.pages, "internal pages")->required();
  app.add_option("--out", out, "database file to create")->required();
  app.add_option("--seed", options.seed, "random seed; the same seed gives the same crawl");
  app.add_flag("--force", options.overwrite, "replace an existing file");
  // On a parse error or --help, this returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  // The timing covers only the generation call, not argument parsing.
  auto start = std::chrono::steady_clock::now();
  auto stats = brightwren::storage::GenerateCrawlDatabase(out, options);
  // Failures such as an existing file without --force, or fewer than 10 pages, are printed and end
  // the run with status 1.
  if (!stats.ok()) {
    std::fprintf(stderr, "gen_crawl_db: %s\n", stats.error().message().c_str());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Each count is cast to long long so it matches %lld whatever type int64_t is on the platform.
  std::printf("%s: %lld pages, %lld links, %lld redirect hops, %lld images, %lld hreflang tags, "
              "%lld structured-data blocks in %.1f s\n",
              out.c_str(), static_cast<long long>(stats->pages), static_cast<long long>(stats->links),
              static_cast<long long>(stats->redirectHops), static_cast<long long>(stats->images),
              static_cast<long long>(stats->hreflangTags), static_cast<long long>(stats->structuredData), seconds);
  return 0;
}
