#pragma once

// Seeding a crawl's queue: the start URL and the site's sitemap URLs (spider
// mode), or the URLs of the sitemap the user gave (sitemap mode). Both empty
// the sitemap registry first and fill it from the sitemaps read, so that it
// describes this crawl and no earlier one. They run on the thread that
// starts a crawl, before its workers.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/project/config.h"

namespace brightwren::discovery {

// The crawl queue's push: true when the URL was newly admitted.
using PushFunc = std::function<bool(std::string url, int64_t depth)>;

struct SeedResult {
  std::string StartURL;  // The normalised start URL.
  int64_t Added = 0;     // Sitemap URLs the queue admitted.
};

// Spider mode: pushes Normalize(startURL) at depth 0; then, when config has
// autoDiscoverSitemaps on, reads the sitemaps robots.txt names (fetched
// even when respectRobots is off), or /sitemap.xml when it names none, with
// one SitemapBudget; registers every URL found and pushes, at depth 0, those
// on exactly the start URL's host, each as soon as it is read. Requests are
// made under config. Failed sitemaps add nothing; never fails. A stop
// request ends the reading.
SeedResult IngestSeeds(std::string_view startURL, const PushFunc& push,
                       std::shared_ptr<const project::CrawlConfig> config, std::stop_token stop = {});

// Sitemap mode: reads the sitemap and its indexes, registers every URL and
// pushes each normalised, non-empty one at depth 0, whatever its host, as
// soon as it is read. Reads with config's time-out. Returns how many URLs
// the queue admitted; fails when the sitemap cannot be read or lists no URL.
Result<int64_t> IngestSitemap(std::string_view sitemapURL, const PushFunc& push,
                              const project::CrawlConfig& config, std::stop_token stop = {});

}  // namespace brightwren::discovery
