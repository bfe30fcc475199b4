#pragma once

// Fetching XML sitemaps, plain or gzip-compressed, and following sitemap
// indexes to a fixed depth.

#include <cstdint>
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

// What one ingestion has read so far; shared by all the sitemaps of one
// crawl's seeding so that a file listed twice, or an index that lists
// itself or loops, is fetched once.
struct SitemapBudget {
  std::set<std::string, std::less<>> visited;  // Normalised URLs of the files fetched.
  int64_t files = 0;
  std::string userAgent;  // Of every request: the crawl's, like its pages'; kSitemapUserAgent when empty.
};

// The page URLs of a sitemap and of the sitemaps its index lists, in
// document order (this file's own first, then each child's); duplicates are
// kept. Every URL returned is also entered in the sitemap registry. Reads
// with timeoutSec (10 when 0 or less) per request and follows redirects. Fails with the depth message, the transport error, "failed
// to fetch sitemap %s: HTTP %d" for a status other than 200, or "failed to
// initialize gzip reader for %s: %w"; a failed child is skipped silently
// and malformed XML ends a file's reading without failing. A stop request
// ends the reading with what was collected.
Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      std::stop_token stop = {});
Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      SitemapBudget& budget, std::stop_token stop = {});

// One file at the given depth and its children. A file already in the
// budget's visited set yields nothing and no error; once the budget has
// fetched kMaxSitemapFiles files, any further file fails.
Result<std::vector<std::string>> parseSitemapRecursive(std::string_view sitemapURL, int64_t timeoutSec, int64_t depth,
                                                       int64_t maxDepth, SitemapBudget& budget,
                                                       const std::stop_token& stop);

}  // namespace brightwren::discovery
