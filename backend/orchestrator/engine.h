#pragma once

// Crawl runs: starting a spider, list or sitemap crawl as a catalogued
// session, resuming a stored session, the crawl loop with its progress
// reports, and pause, resume and clear from other threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/platform/events.h"

namespace brightwren::orchestrator {

// Result words of the start and resume operations.
inline constexpr const char* kComplete = "Complete";
inline constexpr const char* kStopped = "Stopped";
inline constexpr const char* kInvalidMode = "Invalid Mode";
inline constexpr const char* kEmptyList = "Empty List";
inline constexpr const char* kSitemapFailed = "Sitemap Ingestion Failed";
inline constexpr const char* kInvalidParameters = "Invalid Parameters";
// A second start while a run is active is refused with this text.
inline constexpr const char* kAlreadyRunning = "A crawl is already running";

// The payload of "onCrawlProgress".
struct CrawlProgress {
  int64_t Crawled = 0;
  int64_t MaxPages = 0;
  int64_t QueueLen = 0;
  double Rate = 0;
};

void to_json(Json& j, const CrawlProgress& p);

// The process-wide event sink ("onCrawlProgress"); null drops the events.
void SetContext(std::shared_ptr<platform::EventSink> sink);
void EmitProgress(const CrawlProgress& progress);

// Blocks for the whole run; returns a result word.
std::string RunEngine(const std::string& mode, const std::string& target, const std::vector<std::string>& list);
std::string ResumeEngine(const std::string& sessionID);

bool PauseCurrentCrawl();
bool ResumeCurrentCrawl();
// Stops the active run, waits for every crawl loop to end, finalises the
// session as "Stopped" when it was still running, and returns to an empty
// default database and a fresh project. Always true.
bool ClearCurrentCrawl();

// True while a crawl loop runs.
bool IsCrawlRunning();

// Fetches one URL again and brings its stored rows up to date in the current
// database: the page row (created when missing), its images and JSON-LD, or
// for a redirect its hops. Links and hreflang rows are left as they are.
// Errors: "database not initialized", the robots update's or the page
// upsert's error; a failed fetch is stored as status 0, not an error.
Error ReAuditUrl(const std::string& url);

}  // namespace brightwren::orchestrator
