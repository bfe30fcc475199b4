// ParseHTML against the bare myhtml tokenizer over the same generated pages:
// realistic markup of 20-200 KB with a head, navigation, many links and
// images (some lazy, some with srcset), text, scripts, styles and JSON-LD.

#include <cstddef>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <myhtml/api.h>

#include "backend/crawler/page/html_parser.h"

namespace brightwren::crawler {
namespace {

// Builds a page of at least targetBytes by appending product cards after a fixed head and
// navigation bar, then a footer. The size check comes before each card, so the result overshoots
// the target by up to one card plus the footer.
std::string generatePage(std::size_t targetBytes) {
  // Seeding with the target size makes every run produce the same page for a given size, while the
  // three sizes get different card sequences.
  std::mt19937 rng(static_cast<unsigned>(targetBytes));
  // Returns a value in [0, n) by modulo, so n must be positive.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // pick(20) indexes this table, so its length must stay 20. Two of the entries carry character
  // references, which put entities into the text.
  static const char* kWords[] = {"widget", "garden", "shipping", "quality", "the",   "and",    "of",
                                 "premium", "review", "customer", "steel",  "blue", "delivery", "in",
                                 "warranty", "size", "&amp;",    "price",   "new",  "caf&eacute;"};
  auto sentence = [&] {
    std::string s;
    // Each sentence has 6 to 19 words.
    int n = 6 + pick(14);
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[pick(20)];
    }
    return s + ". ";
  };
  std::string html = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>Example Shop &ndash; Garden tools and more</title>
<meta name="description" content="Garden tools, delivered fast.">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="index, follow">
<link rel="canonical" href="https://shop.example.com/category/garden">
<link rel="alternate" hreflang="de" href="https://shop.example.com/de/category/garden">
<link rel="alternate" hreflang="fr" href="https://shop.example.com/fr/category/garden">
<link rel="stylesheet" href="/assets/site.css">
<style>body{font-family:sans-serif}.card{display:flex;gap:8px}.price{color:#c00}</style>
<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}gtag("js",new Date());</script>
<script type="application/ld+json">{"@context":"https://schema.org","@type":"BreadcrumbList","itemListElement":[{"@type":"ListItem","position":1,"name":"Home","item":"https://shop.example.com/"}]}</script>
</head><body>
<header><nav class="main-nav"><ul>)";
  for (int i = 0; i < 25; ++i)
    html += "<li><a href=\"/category/c" + std::to_string(i) + "/\" class=\"nav-link\">Category " + std::to_string(i) + "</a></li>";
  html += "</ul></nav></header>\n<main id=\"content\"><h1>Garden tools</h1>\n";
  for (int item = 0; html.size() < targetBytes; ++item) {
    std::string id = std::to_string(item);
    html += "<div class=\"card product\" data-id=\"" + id + "\">";
    // Picks one of three image forms with equal chance: a plain src with dimensions, a lazy
    // placeholder with data-src, or a srcset with three densities.
    switch (pick(3)) {
      case 0:
        html += "<img src=\"https://cdn.example.com/p/" + id + ".jpg\" alt=\"Product " + id + "\" width=\"300\" height=\"200\">";
        break;
      case 1:
        html += "<img src=\"/img/placeholder.gif\" data-src=\"/p/" + id + "-lazy.webp\" alt=\"\" loading=\"lazy\">";
        break;
      default:
        html += "<img src=\"/p/" + id + "-s.jpg\" srcset=\"/p/" + id + "-s.jpg 1x, /p/" + id + "-m.jpg 2x, /p/" + id +
                "-l.jpg 3x\" alt=\"Item &quot;" + id + "&quot;\">";
    }
    html += "<h2><a href=\"/product/" + id + "?ref=list&amp;pos=" + id + "\">Product " + id + "</a></h2>";
    html += "<p class=\"desc\">" + sentence() + sentence() + "<b>" + sentence() + "</b></p>";
    html += "<span class=\"price\">&euro; " + std::to_string(10 + pick(90)) + ".99</span>";
    // About one card in four gets a nofollow partner link, and one in eight gets an HTML comment.
    if (pick(4) == 0) html += "<a href=\"https://partner.example.net/r/" + id + "\" rel=\"nofollow sponsored\">Partner offer</a>";
    if (pick(8) == 0) html += "<!-- tracking slot " + id + " -->";
    html += "</div>\n";
  }
  html += "</main><footer><p>&copy; Example Shop</p><a href=\"mailto:help@example.com\">Mail</a>"
          "<iframe src=\"https://video.example.org/embed/1\"></iframe></footer>"
          "<script src=\"/assets/app.js\"></script></body></html>\n";
  return html;
}

// The three pages are built once, on the first call, so generating them is never inside a timed
// loop. The argument picks the smallest page at or above it in kilobytes: 50 gives the 80 KB page,
// and anything over 80 gives the 200 KB page.
const std::string& page(std::size_t kb) {
  static std::string pages[3] = {generatePage(20 << 10), generatePage(80 << 10), generatePage(200 << 10)};
  return kb <= 20 ? pages[0] : kb <= 80 ? pages[1] : pages[2];
}

void BM_ParseHTML(benchmark::State& state) {
  const std::string& html = page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    page::HTMLDocument doc = page::ParseHTML("https://shop.example.com/category/garden", html);
    benchmark::DoNotOptimize(doc);
  }
  // Reports throughput in bytes of input, iterations times page size, so the two benchmarks
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  // One untimed parse after the loop supplies the link and image counts as counters.
  page::HTMLDocument doc = page::ParseHTML("https://shop.example.com/category/garden", html);
  state.counters["links"] = static_cast<double>(doc.Links.size());
  state.counters["images"] = static_cast<double>(doc.Images.size());
}
// Each argument is a page size in kilobytes and maps onto one of the three generated pages.
BENCHMARK(BM_ParseHTML)->Arg(20)->Arg(80)->Arg(200);

// The same bytes through myhtml alone: tokenizer-only, no callback.
void BM_BareTokenizer(benchmark::State& state) {
  const std::string& html = page(static_cast<std::size_t>(state.range(0)));
  myhtml_t* myhtml = myhtml_create();
  myhtml_init(myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, myhtml);
  for (auto _ : state) {
    // Cleaning the tree before each parse starts every iteration from an empty tree rather than
    // adding to the previous one.
    myhtml_tree_clean(tree);
    // With this flag myhtml tokenizes without building nodes, so only the tokenizer is measured.
    myhtml_tree_parse_flags_set(tree, MyHTML_TREE_PARSE_FLAGS_WITHOUT_BUILD_TREE);
    myhtml_parse(tree, MyENCODING_UTF_8, html.data(), html.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  // The tree is destroyed before the myhtml instance it was initialized with.
  myhtml_tree_destroy(tree);
  myhtml_destroy(myhtml);
}
BENCHMARK(BM_BareTokenizer)->Arg(20)->Arg(80)->Arg(200);

}  // namespace
}  // namespace brightwren::crawler
