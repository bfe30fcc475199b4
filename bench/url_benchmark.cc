// Normalize and ResolveAbsolute on typical crawl URLs.

#include <string>

#include <benchmark/benchmark.h>

#include "backend/crawler/url/url.h"

namespace brightwren::crawler {
namespace {

// Cycles through three URLs so successive iterations normalize different shapes: a query string, a
// trailing slash, and an uppercase scheme and host with a default port, a dot segment and a
// fragment.
void BM_Normalize(benchmark::State& state) {
  static const char* kURLs[] = {
      "https://www.example.com/products/garden/spade-42?utm_source=news&id=42&color=blue",
      "https://www.example.com/blog/2024/05/spring-planting-guide/",
      "HTTPS://Shop.Example.com:443/category/../tools/index.html#reviews",
  };
  std::size_t i = 0;
  for (auto _ : state) {
    // `i++ % 3` picks 0, 1, 2, 0, … in turn; passing the result to DoNotOptimize keeps the
    // compiler from discarding the call as unused work.
    std::string out = url::Normalize(kURLs[i++ % 3]);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Normalize);

// Resolves one relative reference with a parent segment and a query against a fixed base, so every
// iteration does identical work.
void BM_ResolveAbsolute(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = url::ResolveAbsolute("https://www.example.com/category/garden/page-2", "../tools/spade-42?ref=list");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveAbsolute);

}  // namespace
}  // namespace brightwren::crawler
