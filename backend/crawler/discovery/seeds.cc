/*
 * Seeds a crawl queue in one of two ways: from a start URL plus the sitemaps its robots.txt names,
 * or from one sitemap the user gave. Both ways empty the process-wide sitemap registry first. They
 * then stream each sitemap URL through a callback that registers it and pushes it at depth 0 as
 * soon as it is read. Only URLs the queue newly admits are counted. All sitemap requests of one
 * call share one SitemapBudget, so its bounds hold across every file.
 */
#include "backend/crawler/discovery/seeds.h"

#include "backend/crawler/discovery/sitemap.h"
#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/crawler/http/fetcher.h"
#include "backend/crawler/robots/robots.h"
#include "backend/crawler/url/url.h"

namespace brightwren::discovery {
namespace {

// Sitemaps are read with the user agent the crawl's pages are fetched with.
SitemapBudget budgetFor(const project::CrawlConfig& config) {
  SitemapBudget budget;
  // An empty crawl user agent falls back to the fetcher's default, not to the sitemap one.
  budget.userAgent = config.UserAgent.empty() ? std::string(http::kDefaultUserAgent) : config.UserAgent;
  return budget;
}

}  // namespace

SeedResult IngestSeeds(std::string_view startURL, const PushFunc& push,
                       std::shared_ptr<const project::CrawlConfig> config, std::stop_token stop) {
  ResetSitemapRegistry();
  SeedResult out;
  out.StartURL = url::Normalize(startURL);
  // The start URL is pushed before any sitemap is read, even when discovery is off, and its
  // admission is not counted in Added.
  push(out.StartURL, 0);
  if (!config->AutoDiscoverSitemaps) return out;

  // Read before config is moved into the request context, after which the pointer is empty and the
  // config is reached through ctx.Config.
  const int64_t timeoutSec = config->TimeoutSec;
  auto sites = std::make_shared<const url::SiteSet>(std::vector<std::string>{out.StartURL}, config->CrawlSubdomains);
  http::RequestContext ctx{std::move(sites), stop, {}, std::move(config)};
  std::vector<std::string> sitemaps = robots::GetRobots(out.StartURL, ctx)->Sitemaps;
  if (sitemaps.empty()) sitemaps.push_back(url::ResolveAbsolute(out.StartURL, "/sitemap.xml"));
  SitemapBudget budget = budgetFor(*ctx.Config);
  for (const std::string& sitemap : sitemaps) {
    // A cap reached in one sitemap also stops the sitemaps after it, since the budget spans them
    // all.
    if (stop.stop_requested() || budget.capped) break;
    // A sitemap that cannot be read adds nothing.
    (void)StreamSitemap(sitemap, timeoutSec, budget,
                  [&](std::string url) {
                    std::string u = url::Normalize(url);
                    if (u.empty()) return;
                    RegisterSitemapURL(u);
                    // Every URL is registered, but only those on the start URL's domain, as
                    // IsSameDomain decides, are pushed.
                    if (url::IsSameDomain(out.StartURL, u) && push(u, 0)) ++out.Added;
                  },
                  stop);
  }
  return out;
}

Result<int64_t> IngestSitemap(std::string_view sitemapURL, const PushFunc& push, const project::CrawlConfig& config,
                              std::stop_token stop) {
  ResetSitemapRegistry();
  SitemapBudget budget = budgetFor(config);
  int64_t added = 0;
  bool any = false;
  Result<int64_t> read = StreamSitemap(sitemapURL, config.TimeoutSec, budget,
                                       [&](std::string url) {
                                         // The raw URL is registered; RegisterSitemapURL
                                         // normalises it itself and drops it when empty.
                                         RegisterSitemapURL(url);
                                         std::string u = url::Normalize(url);
                                         if (u.empty()) return;
                                         // Set for any usable URL, even one the queue refuses as a
                                         // duplicate, so a sitemap of already queued URLs is not
                                         // reported as empty.
                                         any = true;
                                         if (push(std::move(u), 0)) ++added;
                                       },
                                       std::move(stop));
  if (!read.ok()) return read.error();
  if (!any) return Errorf("sitemap {} lists no URLs", sitemapURL);
  return added;
}

}  // namespace brightwren::discovery
