/*
 * Turns start-crawl requests into orchestrator calls and passes the other crawl controls straight
 * through. The JSON reader keeps mode and scope as words and maps them to enums. StartCrawlSession
 * first writes the scope into the current configuration, then picks a start call by mode. The
 * start calls hand back the orchestrator's result word unchanged.
 */
#include "backend/api/jobs_api.h"

#include "backend/orchestrator/active_session.h"
#include "backend/project/config.h"
#include "backend/storage/catalog.h"

namespace brightwren::api {

namespace {

// The one table behind both ParseCrawlScope and CrawlScopeName, so the two always agree; kUnknown
// has no entry, so any other word parses to it and it names as "".
constexpr std::pair<CrawlScope, std::string_view> kScopeWords[] = {
    {CrawlScope::kSubdomain, "subdomain"},
    {CrawlScope::kSubfolder, "subfolder"},
    {CrawlScope::kAllSubdomains, "all_subdomains"},
    {CrawlScope::kExactURL, "exact_url"},
};

}  // namespace

CrawlScope ParseCrawlScope(std::string_view word) {
  for (const auto& [scope, name] : kScopeWords)
    if (word == name) return scope;
  return CrawlScope::kUnknown;
}

std::string_view CrawlScopeName(CrawlScope scope) {
  for (const auto& [s, name] : kScopeWords)
    if (s == scope) return name;
  return "";
}

// Mode and scope are read as text and parsed afterwards, so an unrecognised word becomes kUnknown
// rather than failing; ListReader is never set here.
void from_json(const Json& j, StartCrawlParams& p) {
  std::string mode, scope;
  ReadField(j, "targetUrl", p.TargetURL);
  ReadField(j, "mode", mode);
  ReadField(j, "scope", scope);
  ReadField(j, "listUrls", p.ListURLs);
  ReadField(j, "sitemapUrl", p.SitemapURL);
  p.Mode = orchestrator::ParseCrawlMode(mode);
  p.Scope = ParseCrawlScope(scope);
}

void JobsAPI::SetContext(std::shared_ptr<platform::EventSink> sink) { orchestrator::SetContext(std::move(sink)); }

std::string JobsAPI::StartCrawl(const std::string& url) {
  return orchestrator::RunEngine(orchestrator::CrawlMode::kSpider, url, {});
}

std::string JobsAPI::StartListCrawl(const std::vector<std::string>& urls) {
  return orchestrator::RunEngine(orchestrator::CrawlMode::kList, "", urls);
}

std::string JobsAPI::StartSitemapCrawl(const std::string& url) {
  return orchestrator::RunEngine(orchestrator::CrawlMode::kSitemap, url, {});
}

std::string JobsAPI::StartCrawlSession(const StartCrawlParams& params) {
  const CrawlScope scope = params.Scope;
  // Mapping of scope to the two flags: kSubdomain gives false/true, kSubfolder false/false,
  // kAllSubdomains true/true; kExactURL and kUnknown leave the configuration unchanged.
  if (scope == CrawlScope::kSubdomain || scope == CrawlScope::kSubfolder || scope == CrawlScope::kAllSubdomains) {
    project::UpdateCurrentConfig([&](project::CrawlConfig& c) {
      c.CrawlSubdomains = scope == CrawlScope::kAllSubdomains;
      c.CrawlOutsideSubfolder = scope != CrawlScope::kSubfolder;
    });
  }
  switch (params.Mode) {
    case orchestrator::CrawlMode::kSpider:
      // An exact-URL spider request runs as a list crawl of that one URL.
      if (scope == CrawlScope::kExactURL) return StartListCrawl({params.TargetURL});
      return StartCrawl(params.TargetURL);
    case orchestrator::CrawlMode::kList:
      // A set reader takes precedence over ListURLs, which is then ignored.
      if (params.ListReader) return orchestrator::RunListEngine(params.ListReader);
      return StartListCrawl(params.ListURLs);
    case orchestrator::CrawlMode::kSitemap:
      return StartSitemapCrawl(params.SitemapURL);
    case orchestrator::CrawlMode::kUnknown:
      break;
  }
  // An unknown mode gets the invalid-parameters word, though a valid scope has already been
  // written to the configuration above.
  return std::string(orchestrator::OutcomeName(orchestrator::Outcome::kInvalidParameters));
}

bool JobsAPI::PauseCrawl() { return orchestrator::PauseCurrentCrawl(); }
bool JobsAPI::ResumeCrawl() { return orchestrator::ResumeCurrentCrawl(); }
Result<std::string> JobsAPI::ResumeSession(const std::string& sessionID) {
  std::string word = orchestrator::ResumeEngine(sessionID);
  // Only a recognised outcome word counts as a run; any other text is the refusal message and
  // becomes the error.
  if (!orchestrator::ParseOutcome(word)) return Error(word);
  return word;
}
bool JobsAPI::ClearCrawl() { return orchestrator::ClearCurrentCrawl(); }

Json JobsAPI::GetActiveSession() {
  std::string id = orchestrator::GetActiveSessionID();
  if (id.empty()) return nullptr;
  Result<storage::CrawlSessionEntry> entry = storage::GetCrawlCatalog().GetSession(id);
  // A session id the catalog cannot find yields null, not an error.
  return entry.ok() ? Json(*entry) : Json(nullptr);
}

bool JobsAPI::ReAuditUrl(const std::string& url) { return orchestrator::ReAuditUrl(url).ok(); }

int64_t JobsAPI::ReAuditUrls(const std::vector<std::string>& urls) {
  int64_t stored = 0;
  // Each success adds 1; a failed URL does not stop the loop.
  for (const std::string& url : urls) stored += ReAuditUrl(url);
  return stored;
}

}  // namespace brightwren::api
