#pragma once

// Fetching XML sitemaps, plain or gzip-compressed, and following sitemap
// indexes to a fixed depth.

#include <cstdint>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"

namespace brightwren::discovery {

// A sitemap index may nest this many levels below the file given.
inline constexpr int64_t kMaxSitemapDepth = 3;
// Sitemap files fetched at most in one ingestion, indexes included.
inline constexpr int64_t kMaxSitemapFiles = 1000;
// Sent on a sitemap request made without a crawl's user agent (see
// SitemapBudget); no custom headers or credentials are ever sent.
inline constexpr std::string_view kSitemapUserAgent = "Brightwren/1.0 (+https://brightwren.app/crawler)";

// What one ingestion (a crawl's seeding) reads at most over all its files:
// decompressed bytes and page URLs. An index of small gzip files that each
// inflate to the per-file limit would otherwise run on for gigabytes.
inline constexpr int64_t kMaxIngestBytes = 512ll * 1024 * 1024;
inline constexpr int64_t kMaxIngestURLs = 2'000'000;

// What one ingestion has read so far; shared by all the sitemaps of one
// crawl's seeding so that a file listed twice, or an index that lists
// itself or loops, is fetched once, and so that its bounds hold for the
// whole ingestion.
struct SitemapBudget {
  std::set<std::string, std::less<>> visited;  // Normalised URLs of the files fetched.
  int64_t files = 0;
  std::string userAgent;  // Of every request: the crawl's, like its pages'; kSitemapUserAgent when empty.
  int64_t bytes = 0;  // Decompressed bytes read.
  int64_t urls = 0;   // Page URLs handed over.
  int64_t maxBytes = kMaxIngestBytes;
  int64_t maxURLs = kMaxIngestURLs;
  bool capped = false;  // A bound was reached: the reading ended there, with a warning.
};

// Receives each page URL as it is read, trimmed but not normalised.
using SitemapURLSink = std::function<void(std::string url)>;

// Reads a sitemap and the sitemaps its index lists, handing every page URL
// to `sink` as it is read, in document order (this file's own first, then
// each child's); duplicates are kept and nothing is collected, so memory
// does not grow with the files. Returns the number of URLs handed over.
// Reads with timeoutSec (10 when 0 or less) per request and follows
// redirects. Fails with the depth message, the transport error, "failed to
// fetch sitemap %s: HTTP %d" for a status other than 200, or "failed to
// initialize gzip reader for %s: %w"; a failed child is skipped silently and
// malformed XML ends a file's reading without failing. A stop request, or
// the budget's byte or URL bound, ends the reading with what was handed
// over (a bound reached is logged as a warning, once).
Result<int64_t> StreamSitemap(std::string_view sitemapURL, int64_t timeoutSec, SitemapBudget& budget,
                              const SitemapURLSink& sink, std::stop_token stop = {});

// The same, collected: the page URLs in order, each also entered in the
// sitemap registry.
Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      std::stop_token stop = {});
Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      SitemapBudget& budget, std::stop_token stop = {});

// One file at the given depth and its children. A file already in the
// budget's visited set yields nothing and no error; once the budget has
// fetched kMaxSitemapFiles files, any further file fails.
Result<int64_t> parseSitemapRecursive(std::string_view sitemapURL, int64_t timeoutSec, int64_t depth,
                                      int64_t maxDepth, SitemapBudget& budget, const SitemapURLSink& sink,
                                      const std::stop_token& stop);

}  // namespace brightwren::discovery
