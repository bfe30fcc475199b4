#pragma once

// The sitemap registry: the normalised URLs that the current crawl's
// sitemaps list, which the page pipeline marks as in a sitemap. It belongs
// to one crawl at a time: seeding a crawl empties it first (see seeds.h),
// and a crawl that is seeded otherwise (a list crawl) empties it with
// ResetSitemapRegistry. Process-wide; safe for concurrent use (lookups
// share the lock).

#include <string_view>

namespace brightwren::discovery {

// Adds Normalize(url); an empty result is not stored.
void RegisterSitemapURL(std::string_view url);

// True when Normalize(url) is registered; never for an empty result.
bool IsInSitemap(std::string_view url);

// Empties the registry, for a new crawl.
void ResetSitemapRegistry();

}  // namespace brightwren::discovery
