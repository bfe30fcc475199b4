#include "backend/api/jobs_api.h"

#include "backend/orchestrator/engine.h"
#include "backend/project/config.h"

namespace brightwren::api {

void from_json(const Json& j, StartCrawlParams& p) {
  auto read = [&](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  read("targetUrl", p.TargetURL);
  read("mode", p.Mode);
  read("scope", p.Scope);
  read("listUrls", p.ListURLs);
  read("sitemapUrl", p.SitemapURL);
}

void JobsAPI::SetContext(std::shared_ptr<platform::EventSink> sink) { orchestrator::SetContext(std::move(sink)); }

std::string JobsAPI::StartCrawl(const std::string& url) { return orchestrator::RunEngine("spider", url, {}); }

std::string JobsAPI::StartListCrawl(const std::vector<std::string>& urls) {
  return orchestrator::RunEngine("list", "", urls);
}

std::string JobsAPI::StartSitemapCrawl(const std::string& url) { return orchestrator::RunEngine("sitemap", url, {}); }

std::string JobsAPI::StartCrawlSession(const StartCrawlParams& params) {
  const std::string& scope = params.Scope;
  if (scope == "subdomain" || scope == "subfolder" || scope == "all_subdomains") {
    project::UpdateCurrentConfig([&](project::CrawlConfig& c) {
      c.CrawlSubdomains = scope == "all_subdomains";
      c.CrawlOutsideSubfolder = scope != "subfolder";
    });
  }
  if (params.Mode == "spider") {
    if (scope == "exact_url") return StartListCrawl({params.TargetURL});
    return StartCrawl(params.TargetURL);
  }
  if (params.Mode == "list") return StartListCrawl(params.ListURLs);
  if (params.Mode == "sitemap") return StartSitemapCrawl(params.SitemapURL);
  return orchestrator::kInvalidParameters;
}

bool JobsAPI::PauseCrawl() { return orchestrator::PauseCurrentCrawl(); }
bool JobsAPI::ResumeCrawl() { return orchestrator::ResumeCurrentCrawl(); }
std::string JobsAPI::ResumeSession(const std::string& sessionID) { return orchestrator::ResumeEngine(sessionID); }
bool JobsAPI::ClearCrawl() { return orchestrator::ClearCurrentCrawl(); }

bool JobsAPI::ReAuditUrl(const std::string& url) { return orchestrator::ReAuditUrl(url).ok(); }

int64_t JobsAPI::ReAuditUrls(const std::vector<std::string>& urls) {
  int64_t stored = 0;
  for (const std::string& url : urls) stored += ReAuditUrl(url);
  return stored;
}

}  // namespace brightwren::api
