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
  budget.userAgent = config.UserAgent.empty() ? std::string(http::kDefaultUserAgent) : config.UserAgent;
  return budget;
}

}  // namespace

SeedResult IngestSeeds(std::string_view startURL, const PushFunc& push,
                       std::shared_ptr<const project::CrawlConfig> config, std::stop_token stop) {
  ResetSitemapRegistry();
  SeedResult out;
  out.StartURL = url::Normalize(startURL);
  push(out.StartURL, 0);
  if (!config->AutoDiscoverSitemaps) return out;

  const int64_t timeoutSec = config->TimeoutSec;
  auto sites = std::make_shared<const url::SiteSet>(std::vector<std::string>{out.StartURL}, config->CrawlSubdomains);
  http::RequestContext ctx{std::move(sites), stop, {}, std::move(config)};
  std::vector<std::string> sitemaps = robots::GetRobots(out.StartURL, ctx)->Sitemaps;
  if (sitemaps.empty()) sitemaps.push_back(url::ResolveAbsolute(out.StartURL, "/sitemap.xml"));
  SitemapBudget budget = budgetFor(*ctx.Config);
  for (const std::string& sitemap : sitemaps) {
    if (stop.stop_requested()) break;
    Result<std::vector<std::string>> urls = FetchAndParseSitemap(sitemap, timeoutSec, budget, stop);
    if (!urls.ok()) continue;
    for (const std::string& url : *urls) {
      std::string u = url::Normalize(url);
      if (u.empty()) continue;
      RegisterSitemapURL(u);
      if (url::IsSameDomain(out.StartURL, u) && push(u, 0)) out.Added.push_back(std::move(u));
    }
  }
  return out;
}

Result<std::vector<std::string>> IngestSitemap(std::string_view sitemapURL, const PushFunc& push,
                                               const project::CrawlConfig& config, std::stop_token stop) {
  ResetSitemapRegistry();
  SitemapBudget budget = budgetFor(config);
  Result<std::vector<std::string>> urls = FetchAndParseSitemap(sitemapURL, config.TimeoutSec, budget, std::move(stop));
  if (!urls.ok()) return urls.error();
  std::vector<std::string> added;
  bool any = false;
  for (const std::string& url : *urls) {
    std::string u = url::Normalize(url);
    if (u.empty()) continue;
    any = true;
    if (push(u, 0)) added.push_back(std::move(u));
  }
  if (!any) return Errorf("sitemap {} lists no URLs", sitemapURL);
  return added;
}

}  // namespace brightwren::discovery
