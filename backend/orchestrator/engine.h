#pragma once

// Crawl runs: starting a spider, list or sitemap crawl as a catalogued
// session, resuming a stored session, the crawl loop with its progress
// reports, and pause, resume and clear from other threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/platform/events.h"
#include "backend/project/config.h"

namespace brightwren::orchestrator {

// Where a run's URLs come from: links from a start URL, a list, or a
// sitemap.
enum class CrawlMode { kUnknown, kSpider, kList, kSitemap };

// "spider", "list" or "sitemap"; any other word is kUnknown.
CrawlMode ParseCrawlMode(std::string_view word);
// The word of a mode; "" for kUnknown.
std::string_view CrawlModeName(CrawlMode mode);

// How a start or resume ended, or why it did not start.
// kFailed: the crawl database refused a write, so the run stopped; what was
// written and the queue stay for a resume once that is mended.
enum class Outcome { kComplete, kStopped, kInvalidMode, kEmptyList, kSitemapFailed, kInvalidParameters, kFailed };

// The result word: "Complete", "Stopped", "Invalid Mode", "Empty List",
// "Sitemap Ingestion Failed", "Invalid Parameters" or "Failed".
std::string_view OutcomeName(Outcome outcome);
// The outcome a result word names; none for any other text, such as a
// refusal or an error.
std::optional<Outcome> ParseOutcome(std::string_view word);

// A start or resume is refused when the volume of the application-data
// folder has less free space than this: a crawl would soon fill it.
inline constexpr uint64_t kMinFreeBytes = 32ull * 1024 * 1024;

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

// The process-wide event sink ("onCrawlProgress"); null drops the events. A
// run sends its progress to the sink set when it started.
void SetContext(std::shared_ptr<platform::EventSink> sink);

// Blocks for the whole run; returns a result word (OutcomeName), or the text
// of a refusal or an error. An unknown mode is "Invalid Mode".
std::string RunEngine(CrawlMode mode, const std::string& target, const std::vector<std::string>& list);

// The URLs of a list crawl, read one at a time: the next URL, none at the
// end of the list (or once `stop` fires while it waits for input), or why
// the list cannot be crawled.
using ListSource = std::function<Result<std::optional<std::string>>(std::stop_token stop)>;

// A list crawl of the URLs `next` gives. They go to the frontier (which
// spills to the crawl database) and to the session as they are read, so a
// list is never held whole; a list that ends in an error crawls nothing, and
// the session it began is removed. A list without a URL is "Empty List".
std::string RunListEngine(const ListSource& next);
// Changes the settings a resume runs with (the command line's --set); an
// error refuses the resume with its text.
using ConfigAdjust = std::function<Error(project::CrawlConfig&)>;

// Runs with the session's own settings and secrets (its protected store),
// never the current ones; `adjust` may change them, and the secrets it gives
// are kept for the session. When a secret the session had is missing, the
// resume is refused with MissingSecretsText. A resume of a list or sitemap
// crawl crawls what is left of its own URLs (kept with the session when it
// started) and follows no link, like the crawl it continues. A session
// running in another process is refused with SessionBusyText.
std::string ResumeEngine(const std::string& sessionID, const ConfigAdjust& adjust = {});

// Whether ResumeEngine would refuse the session (unknown, running elsewhere,
// or missing secrets), without starting anything: the refusal's text.
Error CheckResume(const std::string& sessionID, const ConfigAdjust& adjust = {});

// "the saved credentials of crawl session \"<id>\" are missing (<keys>);
// give them again: brightwren resume <id> --set <key>=..."
std::string MissingSecretsText(const std::string& sessionID, const std::vector<std::string>& keys);

// "crawl session \"<id>\" is running in another process".
std::string SessionBusyText(const std::string& sessionID);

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
