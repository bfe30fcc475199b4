#include "backend/orchestrator/engine.h"

#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "backend/analysis/link_graph.h"
#include "backend/crawler/discovery/seeds.h"
#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/crawler/render/client.h"
#include "backend/crawler/url/split.h"
#include "backend/crawler/url/url.h"
#include "backend/frontier/frontier.h"
#include "backend/orchestrator/active_session.h"
#include "backend/orchestrator/asset_verifier.h"
#include "backend/orchestrator/run_context.h"
#include "backend/orchestrator/scheduler.h"
#include "backend/orchestrator/worker_pool.h"
#include "backend/platform/app_dir.h"
#include "backend/project/config.h"
#include "backend/project/project.h"
#include "backend/storage/batch_writer.h"
#include "backend/storage/catalog.h"
#include "backend/storage/database.h"
#include "backend/storage/schema.h"
#include "backend/storage/session_secrets.h"
#include "backend/storage/session_seeds.h"
#include "backend/telemetry/logger.h"
#include "backend/telemetry/metrics.h"

namespace brightwren::orchestrator {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::pair<CrawlMode, std::string_view> kModeWords[] = {
    {CrawlMode::kSpider, "spider"}, {CrawlMode::kList, "list"}, {CrawlMode::kSitemap, "sitemap"}};

constexpr std::pair<Outcome, std::string_view> kOutcomeWords[] = {
    {Outcome::kComplete, "Complete"},
    {Outcome::kStopped, "Stopped"},
    {Outcome::kInvalidMode, "Invalid Mode"},
    {Outcome::kEmptyList, "Empty List"},
    {Outcome::kSitemapFailed, "Sitemap Ingestion Failed"},
    {Outcome::kInvalidParameters, "Invalid Parameters"},
    {Outcome::kFailed, "Failed"},
};

constexpr int64_t kAssetWorkers = 6;

std::mutex sinkMu;  // Guards sink.
std::shared_ptr<platform::EventSink> sink;

std::mutex runMu;  // The active-run lock: guards activeRun.
std::shared_ptr<Scheduler> activeRun;

// A start or resume call owns the current database, the writer and the
// catalog session from its first step to its last, so a second one is
// refused and a clear waits for the whole call to return.
std::mutex busyMu;  // Guards busy, clearEpoch and seedingStop.
std::condition_variable busyCv;
bool busy = false;
uint64_t clearEpoch = 0;  // Raised by every clear; a run that sees it change stops.
// Requested by a clear: ends the seeding of the call that owns the run (its
// robots.txt and sitemap reading), before there is a scheduler to stop.
std::stop_source seedingStop;

struct BusyGuard {
  bool acquired = false;
  uint64_t epoch = 0;
  std::stop_token stop;  // Seeding's stop signal.
  BusyGuard() {
    std::scoped_lock lock(busyMu);
    acquired = !busy;
    if (!acquired) return;
    busy = true;
    epoch = clearEpoch;
    seedingStop = std::stop_source();
    stop = seedingStop.get_token();
  }
  ~BusyGuard() {
    if (!acquired) return;
    std::scoped_lock lock(busyMu);
    busy = false;
    busyCv.notify_all();
  }
  bool cleared() const {
    std::scoped_lock lock(busyMu);
    return clearEpoch != epoch;
  }
};

// Keeps the run's database current until the run returns.
struct PinGuard {
  PinGuard() { storage::PinCurrentDatabase(true); }
  ~PinGuard() { storage::PinCurrentDatabase(false); }
};

// `u` without the "user:password@" of its authority.
std::string withoutUserinfo(const std::string& u) {
  url::URLParts parts;
  if (url::SplitURL(u, parts) != nullptr || !parts.hasUserinfo) return u;
  std::string out = u;
  out.erase(static_cast<size_t>(parts.userinfo.data() - u.data()), parts.userinfo.size() + 1);
  return out;
}

// The keys of the secrets that are set, as a catalog entry lists them.
std::vector<std::string> secretKeys(const storage::SessionSecrets& s) {
  std::vector<std::string> keys;
  if (!s.BasicAuthUser.empty()) keys.emplace_back("basicAuthUser");
  if (!s.BasicAuthPassword.empty()) keys.emplace_back("basicAuthPassword");
  if (!s.CustomHeaders.empty()) keys.emplace_back("customHeaders");
  if (!s.StartURL.empty()) keys.emplace_back("startUrl");
  return keys;
}

// Starts the run's batch writer and closes it (writing what is pending) on
// every way out. Pages carry dozens of links each: with a page limit of 100
// the link buffer (five times the limit) filled every few pages, and each of
// those small transactions rewrote thousands of index pages into the WAL
// while the worker that filled it waited. With 3,000 (15,000 links) a
// 20,000-page crawl ran a third faster than with 1,000; larger limits
// gained nothing more. The 500 ms timer still bounds how stale the stored
// rows can be.
struct WriterGuard {
  std::shared_ptr<storage::BatchWriter> writer = storage::StartBatchWriter(3000, 500ms);
  ~WriterGuard() { writer->Close(); }
};

// Why a crawl should not start in the application-data folder: it cannot be
// written, or its volume has too little free space. Empty when it may.
std::string refusalToStart() {
  const std::filesystem::path dir = platform::AppDataDir();
  if (Error err = platform::EnsureDir(dir / "crawls"))
    return "Cannot create the application-data folder: " + err.message();
  if (Error err = platform::CheckWritable(dir / "crawls"))
    return fmt::format("The application-data folder \"{}\" is not writable: {}", dir.string(), err.message());
  Result<uint64_t> free = platform::FreeBytes(dir);
  if (free.ok() && *free < kMinFreeBytes)
    return fmt::format("Not enough free space: {} MB left on the volume of \"{}\", a crawl needs at least {} MB",
                       *free / (1024 * 1024), dir.string(), kMinFreeBytes / (1024 * 1024));
  return "";
}

void adoptSessionAsProject(const std::string& name, const std::string& path) {
  std::shared_ptr<project::Project> p = project::CurrentProject();
  std::unique_lock lock(p->mu);
  p->Manifest.Name = name;
  p->FilePath = path;
  p->IsDirty = false;
}

double roundedRate(int64_t done, Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return 0;
  return std::round(10.0 * static_cast<double>(done) / seconds) / 10.0;
}

std::shared_ptr<platform::EventSink> currentSink() {
  std::scoped_lock lock(sinkMu);
  return sink;
}

// A run's context: its configuration, the writer it started and the event
// sink set as it starts.
// Its site is the start URL's; a list run replaces it with its list's.
RunContext newRunContext(std::shared_ptr<const project::CrawlConfig> config, std::string startURL,
                         std::shared_ptr<storage::BatchWriter> writer) {
  auto sites = std::make_shared<const url::SiteSet>(std::vector<std::string>{startURL}, config->CrawlSubdomains);
  return RunContext{.Config = std::move(config),
                    .StartURL = std::move(startURL),
                    .Sites = std::move(sites),
                    .Writer = std::move(writer),
                    .Verifier = nullptr,
                    .Events = currentSink(),
                    .Render = render::RenderPage};
}

// The progress consumer: counts completions, emits progress every 500 ms and
// records it in the catalog every 3 s. Returns the final count.
int64_t consumeProgress(const RunContext& run, ResultQueue& results, Scheduler& scheduler,
                        const storage::CrawlSessionEntry* session, int64_t initialCount, Clock::time_point start) {
  int64_t counter = initialCount;
  auto progress = [&] {
    return CrawlProgress{counter, scheduler.maxPages(), scheduler.frontier().PendingCount(),
                         roundedRate(counter - initialCount, Clock::now() - start)};
  };
  auto emit = [&](const CrawlProgress& p) {
    if (run.Events) run.Events->Emit("onCrawlProgress", Json(p));
  };
  Clock::time_point nextEmit = start + 500ms, nextSave = start + 3s;
  for (;;) {
    CrawlResult result;
    switch (results.PopUntil(std::min(nextEmit, nextSave), &result)) {
      case ResultQueue::PopStatus::kItem:
        ++counter;
        continue;
      case ResultQueue::PopStatus::kClosed:
        if (!scheduler.IsStopped()) emit(progress());
        return counter;
      case ResultQueue::PopStatus::kTimedOut:
        break;
    }
    Clock::time_point now = Clock::now();
    if (now >= nextEmit) {
      if (!scheduler.IsStopped()) emit(progress());
      nextEmit += 500ms;
      if (nextEmit <= now) nextEmit = now + 500ms;
    }
    if (now >= nextSave) {
      if (session && !scheduler.IsStopped()) storage::GetCrawlCatalog().UpdateSessionProgress(session->ID, counter);
      nextSave += 3s;
      if (nextSave <= now) nextSave = now + 3s;
    }
  }
}

// A stopped run leaves its queue, and the items its workers dropped, in the
// session's overflow table, where a resume takes them up: list and sitemap
// URLs are not found again through links.
void keepUnfinishedWork(Scheduler& scheduler) {
  Result<int64_t> kept = scheduler.frontier().SpillPending(scheduler.TakeAbandoned());
  if (!kept.ok())
    std::fprintf(stderr, "[DB WARN] Keeping the unfinished queue failed: %s\n", kept.error().message().c_str());
}

// While a run lasts (its post-crawl analysis included), SQLite's page caches
// and sorters stay within this many bytes together. Each connection's cache
// may hold 64 MB, and the writer's, the readers' and the analysis's each
// filled with pages of the links table and its indexes, so the peak grew
// with the number of links.
constexpr int64_t kRunSqliteHeap = int64_t{32} << 20;

// Bounds a run's memory: SQLite's soft heap limit (past it, page caches give
// back their least recently used clean pages and sorters spill to temporary
// files sooner), and freed memory goes back to the system at once, so what
// the workers used is not still resident while the post-crawl analysis
// allocates its own.
struct RunMemoryGuard {
  int64_t previousHeap = sqlite3_soft_heap_limit64(kRunSqliteHeap);
  bool previousRelease = telemetry::SetPromptMemoryRelease(true);
  ~RunMemoryGuard() {
    telemetry::SetPromptMemoryRelease(previousRelease);
    sqlite3_soft_heap_limit64(previousHeap);
  }
};

// Runs fn on a connection of the current database; a failure is logged as
// "[DB WARN] <what> failed: ...".
void onCurrentDatabase(const char* what, Error (*fn)(storage::Connection&)) {
  Error err = storage::WithDB([&](storage::Database& db) -> Error {
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    return fn(**conn);
  });
  if (err) std::fprintf(stderr, "[DB WARN] %s failed: %s\n", what, err.message().c_str());
}

Outcome executeCrawlLoop(const BusyGuard& busy, RunContext& run, std::shared_ptr<frontier::Frontier> frontier,
                             std::optional<int64_t> depthOverride, const storage::CrawlSessionEntry* session,
                             int64_t initialCount) {
  RunMemoryGuard memoryBounds;
  auto scheduler = std::make_shared<Scheduler>(run.StartURL, std::move(frontier), *run.Config);
  if (depthOverride) scheduler->setMaxDepth(*depthOverride);
  if (initialCount > 0) scheduler->setCrawledCount(static_cast<int32_t>(initialCount));
  {
    std::scoped_lock lock(runMu);
    activeRun = scheduler;
  }
  if (busy.cleared()) scheduler->Stop();  // A clear arrived while the run was being seeded.
  // A write the database refuses (a full disk) ends the run: nothing more
  // could be kept.
  if (run.Writer) run.Writer->OnFailure([s = scheduler.get()](const Error&) { s->Stop(); });

  if (run.Config->CrawlImages) {
    run.Verifier = std::make_shared<AssetVerifier>(AssetVerifier::Through(run.Writer), *run.Config);
    run.Verifier->Start(kAssetWorkers);
  }

  // The run writes its pages, links and images without the indexes that
  // only the finished crawl's views use, and builds those in bulk at its end.
  onCurrentDatabase("Dropping the deferred indexes", storage::DropDeferredIndexes);

  ResultQueue results(100);
  Clock::time_point start = Clock::now();
  int64_t finalCount = initialCount;
  std::thread consumer(
      [&] { finalCount = consumeProgress(run, results, *scheduler, session, initialCount, start); });
  {
    WorkerPool pool(run, scheduler, &results);
    CompletionGroup workers;
    pool.Start(workers);
    workers.Wait();
  }
  results.Close();
  consumer.join();
  if (scheduler->IsStopped()) keepUnfinishedWork(*scheduler);

  if (run.Writer) run.Writer->Flush();
  if (run.Verifier) {
    run.Verifier->CloseAndWait();
    if (run.Writer) run.Writer->Flush();
    if (Error err = FillImageRowsFromCheckedOnes())
      std::fprintf(stderr, "[DB WARN] Filling image results failed: %s\n", err.message().c_str());
    run.Verifier.reset();  // Its set of checked URLs is not kept through the analysis.
  }

  // A cleared run's file is left as it is: clearing should not wait for a
  // sort of every link. Opening it later works without these indexes.
  if (!busy.cleared()) onCurrentDatabase("Building the deferred indexes", storage::BuildDeferredIndexes);

  // Only a run stopped by clearing skips the analysis; one that reached its
  // page limit still gets depths, inlinks and PageRank.
  if (!scheduler->IsStopped()) {
    if (Error err = analysis::RunPostCrawlAnalysis(run.StartURL, run.Config->ComputePageRank))
      std::fprintf(stderr, "[DB WARN] Post-crawl analysis failed: %s\n", err.message().c_str());
  }
  // After the analysis, whose columns (depth, inlinks, PageRank) some of
  // them sort by; the indexes the run filled row by row are sorted first,
  // and the new ones take the pages that frees.
  if (!busy.cleared()) {
    onCurrentDatabase("Repacking the crawl's indexes", storage::RepackCrawlIndexes);
    onCurrentDatabase("Building the sort and search indexes", storage::BuildDeferredPageIndexes);
  }

  const bool failed = run.Writer && run.Writer->Failure();
  if (run.Writer) run.Writer->OnFailure(nullptr);
  int32_t maxPages = scheduler->maxPages();
  bool stoppedEarly = scheduler->IsStopped() && (maxPages <= 0 || scheduler->crawledCount() < maxPages);
  const Outcome outcome = failed ? Outcome::kFailed : stoppedEarly ? Outcome::kStopped : Outcome::kComplete;
  if (session)
    storage::GetCrawlCatalog().FinalizeSession(session->ID,
                                               failed         ? storage::SessionStatus::kFailed
                                               : stoppedEarly ? storage::SessionStatus::kStopped
                                                              : storage::SessionStatus::kComplete,
                                               finalCount);
  {
    std::scoped_lock lock(runMu);
    activeRun.reset();
  }
  return outcome;
}

struct ResumeSettings {
  project::CrawlConfig Config;
  std::string StartURL;             // With its user and password, when it had them.
  storage::SessionSecrets Secrets;  // What the run has for the session's protected store.
};

// The session's settings, with its own secrets and nothing of the current
// settings' ones (those may belong to another site), then `adjust`. Fails
// when a secret the session had is neither in its store nor given.
Result<ResumeSettings> resumeSettings(const storage::CrawlSessionEntry& session, const ConfigAdjust& adjust) {
  project::CrawlConfig config = *project::CurrentConfig();
  if (!session.Config.empty()) DecodeConfigOver(Json::parse(session.Config, nullptr, false), config).Ignore();
  std::vector<std::string> required = session.SecretKeys;
  // An entry written before secrets had their store kept the user in clear
  // and the password nowhere: the user stays, the password must be given.
  std::string olderUser = !session.Config.empty() && session.SecretKeys.empty() ? config.BasicAuthUser : "";
  config.BasicAuthUser.clear();
  config.BasicAuthPassword.clear();
  if (!olderUser.empty()) {
    config.BasicAuthUser = olderUser;
    required.emplace_back("basicAuthPassword");
  }
  storage::SessionSecrets secrets = storage::LoadSessionSecrets(session.ID).value_or(storage::SessionSecrets{});
  if (!secrets.BasicAuthUser.empty()) config.BasicAuthUser = secrets.BasicAuthUser;
  if (!secrets.BasicAuthPassword.empty()) config.BasicAuthPassword = secrets.BasicAuthPassword;
  if (!secrets.CustomHeaders.empty()) config.CustomHeaders = secrets.CustomHeaders;
  const project::CrawlConfig filled = config;
  if (adjust)
    if (Error err = adjust(config)) return err;
  std::vector<std::string> missing;
  auto lacks = [&](const char* key) {
    if (std::find(missing.begin(), missing.end(), key) == missing.end()) missing.emplace_back(key);
  };
  for (const std::string& key : required) {
    if (key == "basicAuthUser" && secrets.BasicAuthUser.empty() && config.BasicAuthUser == filled.BasicAuthUser)
      lacks("basicAuthUser");
    if (key == "basicAuthPassword" && secrets.BasicAuthPassword.empty() &&
        config.BasicAuthPassword == filled.BasicAuthPassword)
      lacks("basicAuthPassword");
    if (key == "customHeaders" && secrets.CustomHeaders.empty() && config.CustomHeaders == filled.CustomHeaders)
      lacks("customHeaders");
    // A start URL's user and password can come back as the Basic-auth ones.
    if (key == "startUrl" && secrets.StartURL.empty() &&
        (config.BasicAuthUser.empty() || config.BasicAuthPassword.empty())) {
      lacks("basicAuthUser");
      lacks("basicAuthPassword");
    }
  }
  if (!missing.empty()) return Error(MissingSecretsText(session.ID, missing));
  ResumeSettings out;
  out.StartURL = secrets.StartURL.empty() ? session.StartURL : secrets.StartURL;
  out.Secrets = {.BasicAuthUser = config.BasicAuthUser,
                 .BasicAuthPassword = config.BasicAuthPassword,
                 .CustomHeaders = config.CustomHeaders,
                 .StartURL = secrets.StartURL};
  out.Config = std::move(config);
  return out;
}

// The sitemap registry of a resumed crawl, as its start built it, so the
// pages crawled from now on are marked as in a sitemap as before: the
// session's sitemaps are read again (registering, queuing nothing), and the
// stored pages already marked count too, should a sitemap no longer answer.
void rebuildSitemapRegistry(const storage::CrawlSessionEntry& session, const project::CrawlConfig& config,
                            const std::vector<std::string>& listed, std::stop_token stop) {
  const discovery::PushFunc registerOnly = [](std::string, int64_t) { return false; };
  const CrawlMode mode = ParseCrawlMode(session.Mode);
  if (mode == CrawlMode::kSitemap) {
    if (Result<int64_t> read = discovery::IngestSitemap(session.StartURL, registerOnly, config, stop);
        !read.ok())
      telemetry::LogWarn("Sitemap not read again on resume",
                         {{"url", session.StartURL}, {"error", read.error().message()}});
  } else if (mode == CrawlMode::kSpider) {
    discovery::IngestSeeds(session.StartURL, registerOnly, std::make_shared<const project::CrawlConfig>(config), stop);
  } else {
    discovery::ResetSitemapRegistry();
  }
  for (const std::string& url : listed) discovery::RegisterSitemapURL(url);
}

}  // namespace

CrawlMode ParseCrawlMode(std::string_view word) {
  for (const auto& [mode, name] : kModeWords)
    if (word == name) return mode;
  return CrawlMode::kUnknown;
}

std::string_view CrawlModeName(CrawlMode mode) {
  for (const auto& [m, name] : kModeWords)
    if (m == mode) return name;
  return "";
}

std::string_view OutcomeName(Outcome outcome) {
  for (const auto& [o, name] : kOutcomeWords)
    if (o == outcome) return name;
  return "";
}

std::optional<Outcome> ParseOutcome(std::string_view word) {
  for (const auto& [outcome, name] : kOutcomeWords)
    if (word == name) return outcome;
  return std::nullopt;
}

void to_json(Json& j, const CrawlProgress& p) {
  j = Json{{"crawled", p.Crawled}, {"maxPages", p.MaxPages}, {"queueLen", p.QueueLen}, {"rate", p.Rate}};
}

void SetContext(std::shared_ptr<platform::EventSink> eventSink) {
  std::scoped_lock lock(sinkMu);
  sink = std::move(eventSink);
}

namespace {

// A run of any mode; a list comes from `next`. When the list ends in an
// error, `discard` gets the id of the session the run began, which the
// caller removes once the run has let go of its files.
std::string runEngine(CrawlMode mode, const std::string& target, const ListSource& next, std::string& discard) {
  if (mode == CrawlMode::kUnknown) return std::string(OutcomeName(Outcome::kInvalidMode));
  BusyGuard busy;
  if (!busy.acquired) return kAlreadyRunning;
  if (std::string why = refusalToStart(); !why.empty()) return why;

  // A list's first URL names the session.
  std::string firstListed;
  if (mode == CrawlMode::kList) {
    Result<std::optional<std::string>> first = next(busy.stop);
    if (!first.ok()) return first.error().message();
    if (!*first) return std::string(OutcomeName(Outcome::kEmptyList));
    firstListed = std::move(**first);
  }
  std::string startURL = url::Normalize(mode == CrawlMode::kList ? firstListed : target);
  std::optional<storage::CrawlSessionEntry> session;
  // The configuration is read once: the run works with the one it catalogues.
  std::shared_ptr<const project::CrawlConfig> config = project::CurrentConfig();
  std::string configJSON = project::RedactedConfigJson(*config).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The catalog gets no secret: they go to the session's protected store.
  const std::string shownStart = withoutUserinfo(startURL);
  storage::SessionSecrets secrets{.BasicAuthUser = config->BasicAuthUser,
                                  .BasicAuthPassword = config->BasicAuthPassword,
                                  .CustomHeaders = config->CustomHeaders,
                                  .StartURL = shownStart != startURL ? startURL : std::string()};
  if (Result<storage::CrawlSessionEntry> created = storage::GetCrawlCatalog().CreateLiveSession(
          shownStart, std::string(CrawlModeName(mode)), configJSON, secretKeys(secrets));
      created.ok()) {
    session = std::move(*created);
    SetActiveSessionID(session->ID);
    adoptSessionAsProject(shownStart, session->DBPath);
    if (Error err = storage::SaveSessionSecrets(session->ID, secrets))
      std::fprintf(stderr, "[DB WARN] %s\n", err.message().c_str());
  } else {
    std::fprintf(stderr, "[DB WARN] Crawl runs uncatalogued: %s\n", created.error().message().c_str());
    if (Error err = storage::ResetAndClearDefaultDatabase()) return "Cannot open a crawl database: " + err.message();
  }
  // Nothing is fetched that could not be kept.
  if (Error err = storage::CheckWritable()) {
    if (session) storage::GetCrawlCatalog().FinalizeSession(session->ID, storage::SessionStatus::kFailed, 0);
    return "Cannot write the crawl database: " + err.message();
  }
  storage::SessionLock sessionLock;
  if (session) {
    if (Result<storage::SessionLock> held = storage::SessionLock::Acquire(session->DBPath); held.ok())
      sessionLock = std::move(*held);
  }
  PinGuard pin;
  WriterGuard writer;
  RunContext run = newRunContext(std::move(config), startURL, writer.writer);
  // Built now, so its overflow store binds to the session's database.
  std::shared_ptr<frontier::Frontier> frontier = frontier::NewFrontierFromConfig(*run.Config);
  discovery::PushFunc push = [&](std::string url, int64_t depth) { return frontier->Push(std::move(url), depth, 0); };

  // A list or sitemap crawl keeps its URLs with the session as it admits
  // them, in chunks: nothing else would find them again after a kill.
  std::vector<std::string> seeds;
  auto keepSeeds = [&] {
    if (!session) return;
    if (Error err = storage::AppendSessionSeeds(seeds))
      std::fprintf(stderr, "[DB WARN] Keeping the crawl's URLs failed: %s\n", err.message().c_str());
    seeds.clear();
  };
  discovery::PushFunc pushSeed = [&](std::string url, int64_t depth) {
    std::string kept = url;
    if (!frontier->Push(std::move(url), depth, 0)) return false;
    seeds.push_back(std::move(kept));
    if (seeds.size() >= 1000) keepSeeds();
    return true;
  };

  std::optional<int64_t> depthOverride;
  if (mode == CrawlMode::kSpider) {
    discovery::IngestSeeds(startURL, push, run.Config, busy.stop);
  } else if (mode == CrawlMode::kSitemap) {
    std::string refused;  // The first URL the crawl's rules refused.
    discovery::PushFunc admit = [&](std::string url, int64_t depth) {
      std::string kept = url;
      if (pushSeed(std::move(url), depth)) return true;
      if (refused.empty()) refused = std::move(kept);
      return false;
    };
    Result<int64_t> admitted = discovery::IngestSitemap(target, admit, *run.Config, busy.stop);
    keepSeeds();
    // A clear during the reading stops the run below, keeping what was read.
    if (!admitted.ok() && !busy.cleared()) {
      if (session) storage::GetCrawlCatalog().FinalizeSession(session->ID, storage::SessionStatus::kStopped, 0);
      return std::string(OutcomeName(Outcome::kSitemapFailed));
    }
    // A sitemap that was read but whose URLs the crawl's rules all refused is
    // no failure: the crawl completes with no pages, and says why.
    if (admitted.ok() && *admitted == 0) {
      const std::string why = frontier::AdmissionRules(*run.Config).Refusal(refused);
      telemetry::LogWarn("The crawl's rules refused every URL of the sitemap",
                         {{"sitemap", target}, {"firstRefused", refused}, {"reason", why}});
      std::fprintf(stderr, "Warning: the crawl's rules refused every URL of sitemap %s, so none was crawled (%s: %s).\n",
                   target.c_str(), refused.c_str(), why.c_str());
    }
    depthOverride = 0;
  } else {
    discovery::ResetSitemapRegistry();
    // Every host of the list is the crawl's site (for its credentials).
    url::SiteSet sites({}, run.Config->CrawlSubdomains);
    Error listError;
    for (std::string url = std::move(firstListed); !busy.stop.stop_requested();) {
      sites.Add(url);
      std::string normalized = url::Normalize(url);
      if (!normalized.empty()) pushSeed(std::move(normalized), 0);
      Result<std::optional<std::string>> more = next(busy.stop);
      if (!more.ok()) listError = more.error();
      if (!more.ok() || !*more) break;
      url = std::move(**more);
    }
    if (listError) {
      frontier->Stop();
      if (session) discard = session->ID;
      return listError.message();
    }
    keepSeeds();
    run.Sites = std::make_shared<const url::SiteSet>(std::move(sites));
    depthOverride = 0;
  }
  return std::string(
      OutcomeName(executeCrawlLoop(busy, run, std::move(frontier), depthOverride, session ? &*session : nullptr, 0)));
}

}  // namespace

std::string RunEngine(CrawlMode mode, const std::string& target, const std::vector<std::string>& list) {
  if (mode != CrawlMode::kList) {
    std::string discard;
    return runEngine(mode, target, {}, discard);
  }
  size_t i = 0;
  return RunListEngine([&](std::stop_token) -> Result<std::optional<std::string>> {
    if (i == list.size()) return std::optional<std::string>();
    return std::optional<std::string>(list[i++]);
  });
}

std::string RunListEngine(const ListSource& next) {
  std::string discard;
  std::string result = runEngine(CrawlMode::kList, "", next, discard);
  if (!discard.empty()) {
    // Nothing was fetched: the session goes, once its files are let go.
    if (GetActiveSessionID() == discard) SetActiveSessionID("");
    storage::ResetAndClearDefaultDatabase().Ignore();
    project::ResetToDefault();
    if (Result<bool> gone = storage::GetCrawlCatalog().DeleteSession(discard); !gone.ok())
      std::fprintf(stderr, "[DB WARN] %s\n", gone.error().message().c_str());
  }
  return result;
}

std::string SessionBusyText(const std::string& sessionID) {
  return "crawl session \"" + sessionID + "\" is running in another process";
}

std::string MissingSecretsText(const std::string& sessionID, const std::vector<std::string>& keys) {
  std::string names, sets;
  for (const std::string& key : keys) {
    names += (names.empty() ? "" : ", ") + key;
    sets += " --set " + key + "=...";
  }
  return "the saved credentials of crawl session \"" + sessionID + "\" are missing (" + names +
         "); give them again: brightwren resume " + sessionID + sets;
}

Error CheckResume(const std::string& sessionID, const ConfigAdjust& adjust) {
  Result<storage::CrawlSessionEntry> session = storage::GetCrawlCatalog().GetSession(sessionID);
  if (!session.ok()) return session.error();
  if (!storage::SessionLock::Acquire(session->DBPath).ok()) return Error(SessionBusyText(sessionID));
  Result<ResumeSettings> settings = resumeSettings(*session, adjust);
  return settings.ok() ? Error() : settings.error();
}

std::string ResumeEngine(const std::string& sessionID, const ConfigAdjust& adjust) {
  BusyGuard busy;
  if (!busy.acquired) return kAlreadyRunning;
  if (std::string why = refusalToStart(); !why.empty()) return why;
  storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
  Result<storage::CrawlSessionEntry> found = catalog.GetSession(sessionID);
  if (!found.ok()) return "Session error: " + found.error().message();
  storage::CrawlSessionEntry session = std::move(*found);
  Result<storage::SessionLock> sessionLock = storage::SessionLock::Acquire(session.DBPath);
  if (!sessionLock.ok()) return SessionBusyText(sessionID);
  // A list or sitemap crawl stays one: its own URLs, and links recorded but
  // never followed.
  const CrawlMode mode = ParseCrawlMode(session.Mode);
  const bool fixedURLs = mode == CrawlMode::kList || mode == CrawlMode::kSitemap;

  Result<ResumeSettings> settings = resumeSettings(session, adjust);
  if (!settings.ok()) return settings.error().message();
  project::SetCurrentConfig(settings->Config);
  const std::string startURL = settings->StartURL;
  if (adjust)
    if (Error err = storage::SaveSessionSecrets(session.ID, settings->Secrets))
      std::fprintf(stderr, "[DB WARN] %s\n", err.message().c_str());
  // The run drops the sort and search indexes as it starts and builds them
  // as it ends; an open that built the ones a stopped run left out would
  // sort every page for nothing.
  if (Error err = storage::SwitchDatabase(session.DBPath, storage::OpenOptions{.skipPageIndexes = true}))
    return "Database mount error: " + err.message();
  if (Error err = storage::CheckWritable()) return "Cannot write the crawl database: " + err.message();
  SetActiveSessionID(session.ID);
  adoptSessionAsProject(session.Name, session.DBPath);
  catalog.SetSessionStatus(session.ID, storage::SessionStatus::kInProgress);

  PinGuard pin;
  WriterGuard writer;
  RunContext run = newRunContext(project::CurrentConfig(), startURL, writer.writer);
  std::shared_ptr<frontier::Frontier> frontier = frontier::NewFrontierFromConfig(*run.Config);

  // Read first, push after: pushes may spill to the database, which must not
  // happen under the shared database lock.
  std::vector<std::string> crawled, spilled, listed;
  std::vector<std::pair<std::string, int64_t>> targets;
  Error read = storage::WithDB([&](storage::Database& db) -> Error {
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    auto scan = [&](const char* sql, auto&& row) -> Error {
      Result<storage::Statement> stmt = (*conn)->Prepare(sql);
      if (!stmt.ok()) return stmt.error();
      for (;;) {
        Result<bool> more = stmt->Step();
        if (!more.ok()) return more.error();
        if (!*more) return {};
        row(*stmt);
      }
    };
    if (Error err = scan("SELECT url FROM pages WHERE status_code != 0",
                         [&](storage::Statement& s) { crawled.push_back(s.Text(0)); }))
      return err;
    if (Error err = scan("SELECT url FROM queue_overflow", [&](storage::Statement& s) { spilled.push_back(s.Text(0)); }))
      return err;
    if (Error err = scan("SELECT url FROM pages WHERE in_sitemap = 1",
                         [&](storage::Statement& s) { listed.push_back(s.Text(0)); }))
      return err;
    if (fixedURLs) return {};
    // By URL id the rows are read directly (3 is the code of internal).
    Result<bool> ids = storage::HasLinkIds(**conn);
    if (!ids.ok()) return ids.error();
    return scan(
        *ids ? "SELECT t.url, MIN(COALESCE(p.depth, 0) + 1) FROM link_rows l JOIN urls t ON t.id = l.target_id"
               " JOIN urls s ON s.id = l.source_id LEFT JOIN pages p ON s.url = p.url"
               " WHERE l.link_type = 3 AND t.url NOT IN (SELECT url FROM pages WHERE status_code != 0)"
               " GROUP BY l.target_id"
             : "SELECT l.target_url, MIN(COALESCE(p.depth, 0) + 1) FROM links l LEFT JOIN pages p ON l.source_url = p.url"
               " WHERE l.link_type = 'internal' AND l.target_url NOT IN (SELECT url FROM pages WHERE status_code != 0)"
               " GROUP BY l.target_url",
        [&](storage::Statement& s) { targets.emplace_back(s.Text(0), s.Int(1)); });
  });
  if (read) std::fprintf(stderr, "[DB WARN] Resume read failed: %s\n", read.message().c_str());

  rebuildSitemapRegistry(session, *run.Config, listed, busy.stop);

  int64_t done = 0, queued = 0;
  for (const std::string& url : crawled) {
    frontier->MarkSeen(url);
    ++done;
  }
  // URLs still waiting in the overflow table come back through the
  // frontier's refill; marking them seen keeps the link targets below from
  // queuing them a second time.
  for (const std::string& url : spilled) frontier->MarkSeen(url);
  for (auto& [url, depth] : targets) queued += frontier->Push(url, depth, 0);
  // The seeds already crawled, or waiting in the overflow table, are seen.
  // They are read in chunks, so a long list is never held whole; every host
  // of a list is the crawl's site.
  if (fixedURLs) {
    url::SiteSet sites({}, run.Config->CrawlSubdomains);
    Error err = storage::ForEachSessionSeedChunk([&](std::vector<std::string>& chunk) {
      for (std::string& url : chunk) {
        if (mode == CrawlMode::kList) sites.Add(url);
        queued += frontier->Push(std::move(url), 0, 0);
      }
    });
    if (err) std::fprintf(stderr, "[DB WARN] Reading the crawl's URLs failed: %s\n", err.message().c_str());
    if (mode == CrawlMode::kList && !sites.empty()) run.Sites = std::make_shared<const url::SiteSet>(std::move(sites));
  }
  queued += static_cast<int64_t>(spilled.size());
  if (done == 0 && queued == 0 && !startURL.empty() && mode != CrawlMode::kSitemap)
    queued = frontier->Push(startURL, 0, 0) ? 1 : 0;
  Outcome outcome = Outcome::kComplete;
  if (queued > 0)
    outcome = executeCrawlLoop(busy, run, std::move(frontier), fixedURLs ? std::optional<int64_t>(0) : std::nullopt,
                               &session, done);
  else {
    // Nothing was left to crawl; a cleared run may have left the file
    // without the indexes a finished crawl has.
    onCurrentDatabase("Building the deferred indexes", storage::BuildDeferredIndexes);
    onCurrentDatabase("Building the sort and search indexes", storage::BuildDeferredPageIndexes);
    catalog.FinalizeSession(session.ID, storage::SessionStatus::kComplete, done);
  }
  return std::string(OutcomeName(outcome));
}

bool PauseCurrentCrawl() {
  std::scoped_lock lock(runMu);
  if (!activeRun) return false;
  activeRun->Pause();
  if (std::string id = GetActiveSessionID(); !id.empty())
    storage::GetCrawlCatalog().SetSessionStatus(id, storage::SessionStatus::kPaused);
  return true;
}

bool ResumeCurrentCrawl() {
  std::scoped_lock lock(runMu);
  if (!activeRun) return false;
  activeRun->Resume();
  if (std::string id = GetActiveSessionID(); !id.empty())
    storage::GetCrawlCatalog().SetSessionStatus(id, storage::SessionStatus::kInProgress);
  return true;
}

bool ClearCurrentCrawl() {
  {
    std::scoped_lock lock(runMu);
    if (activeRun) activeRun->Stop();
  }
  {
    std::unique_lock lock(busyMu);
    ++clearEpoch;
    seedingStop.request_stop();
    busyCv.wait(lock, [] { return !busy; });
  }
  if (std::string id = GetActiveSessionID(); !id.empty()) {
    storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
    if (Result<storage::CrawlSessionEntry> entry = catalog.GetSession(id); entry.ok()) {
      std::optional<storage::SessionStatus> status = storage::ParseSessionStatus(entry->Status);
      if (status == storage::SessionStatus::kInProgress || status == storage::SessionStatus::kPaused)
        catalog.FinalizeSession(id, storage::SessionStatus::kStopped, entry->PageCount);
    }
    SetActiveSessionID("");
  }
  if (std::shared_ptr<storage::BatchWriter> writer = storage::CurrentBatchWriter()) writer->Flush();
  storage::ResetAndClearDefaultDatabase().Ignore();
  project::ResetToDefault();
  return true;
}

bool IsCrawlRunning() {
  std::scoped_lock lock(busyMu);
  return busy;
}

}  // namespace brightwren::orchestrator
