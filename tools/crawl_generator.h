#pragma once

// Fills a new crawl database with a synthetic crawl of any size, for
// benchmarks and large tests. The crawl looks like a shop site: a home page,
// category pages and item pages with titles, descriptions, headings, body
// hashes, canonicals, response times and sitemap flags; 30 links per fetched
// page (internal navigation and body links, external, nofollow and iframe
// links); redirect chains; images shared site-wide and per item; hreflang
// groups; JSON-LD blocks; and a few fetched external URLs. Faults come in
// realistic shares (a few percent missing titles, duplicates, canonical
// loops, broken images, orphans, ...). Link-graph columns (depth, inlinks,
// unique inlinks, PageRank on 0-100) are computed from the generated links.
// The same seed gives the same file.

#include <cstdint>
#include <string>

#include "backend/error.h"

namespace brightwren::storage {

struct SyntheticCrawlOptions {
  int64_t pages = 1000;  // internal pages; fetched external URLs add 2% more rows
  uint64_t seed = 1;
  bool overwrite = false;      // replace an existing file instead of refusing
  bool graphMetrics = true;    // fill depth, inlinks, unique_inlinks and pagerank
};

// How many rows each table received.
struct SyntheticCrawlStats {
  int64_t pages = 0;  // internal and external rows of `pages`
  int64_t links = 0;
  int64_t redirectHops = 0;
  int64_t images = 0;
  int64_t hreflangTags = 0;
  int64_t structuredData = 0;
};

// Writes the crawl to a new database file at `path` with the full schema and
// its indexes; the summaries are left empty, as after a crawl before its
// analysis. Not thread-safe with other writers of the same file.
Result<SyntheticCrawlStats> GenerateCrawlDatabase(const std::string& path, const SyntheticCrawlOptions& options);

}  // namespace brightwren::storage
