#pragma once

// The crawl-control service: start, pause, resume, resume a stored session
// and clear. Start calls block for the whole run.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/json.h"
#include "backend/orchestrator/engine.h"
#include "backend/platform/events.h"

namespace brightwren::api {

// What counts as the site of a spider crawl: its host and subdomains, its
// host within the start URL's folder, all subdomains of its domain, or the
// start URL alone. kUnknown leaves the configuration as it is.
enum class CrawlScope { kUnknown, kSubdomain, kSubfolder, kAllSubdomains, kExactURL };

// "subdomain", "subfolder", "all_subdomains" or "exact_url"; any other word
// is kUnknown.
CrawlScope ParseCrawlScope(std::string_view word);
// The word of a scope; "" for kUnknown.
std::string_view CrawlScopeName(CrawlScope scope);

struct StartCrawlParams {
  std::string TargetURL;
  orchestrator::CrawlMode Mode = orchestrator::CrawlMode::kUnknown;  // JSON "mode": "spider", "list" or "sitemap"
  CrawlScope Scope = CrawlScope::kUnknown;
  std::vector<std::string> ListURLs;
  std::string SitemapURL;
  // A list read as the crawl is seeded (the command line's --list), in place
  // of ListURLs; never from JSON.
  orchestrator::ListSource ListReader;
};

void from_json(const Json& j, StartCrawlParams& p);

class JobsAPI {
 public:
  // Progress events go to `sink`.
  void SetContext(std::shared_ptr<platform::EventSink> sink);

  std::string StartCrawl(const std::string& url);
  std::string StartListCrawl(const std::vector<std::string>& urls);
  std::string StartSitemapCrawl(const std::string& url);
  // Applies the scope to the current configuration (kept for later crawls),
  // then starts the crawl its mode names.
  std::string StartCrawlSession(const StartCrawlParams& params);
  bool PauseCrawl();
  bool ResumeCrawl();
  // The result word of the resumed run; a refusal (a session running
  // elsewhere, its saved credentials missing) is an error with its text.
  Result<std::string> ResumeSession(const std::string& sessionID);
  bool ClearCrawl();
  // The catalog entry of the crawl session on screen (loaded, shown at start
  // or last run); null when there is none or the catalog no longer has it.
  Json GetActiveSession();
  // True when the page was fetched again and stored.
  bool ReAuditUrl(const std::string& url);
  // Re-audits the URLs one after the other; the number stored without error.
  int64_t ReAuditUrls(const std::vector<std::string>& urls);
};

}  // namespace brightwren::api
