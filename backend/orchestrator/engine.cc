#include "backend/orchestrator/engine.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "backend/analysis/link_graph.h"
#include "backend/crawler/discovery/seeds.h"
#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/crawler/url/url.h"
#include "backend/frontier/queue.h"
#include "backend/orchestrator/active_session.h"
#include "backend/orchestrator/asset_verifier.h"
#include "backend/orchestrator/scheduler.h"
#include "backend/orchestrator/worker_pool.h"
#include "backend/project/config.h"
#include "backend/project/project.h"
#include "backend/storage/batch_writer.h"
#include "backend/storage/catalog.h"
#include "backend/storage/database.h"

namespace brightwren::orchestrator {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kAssetWorkers = 6;

std::mutex sinkMu;  // Guards sink.
std::shared_ptr<platform::EventSink> sink;

std::mutex runMu;  // The active-run lock: guards activeRun.
std::shared_ptr<Scheduler> activeRun;

// A start or resume call owns the current database, the writer and the
// catalog session from its first step to its last, so a second one is
// refused and a clear waits for the whole call to return.
std::mutex busyMu;  // Guards busy and clearEpoch.
std::condition_variable busyCv;
bool busy = false;
uint64_t clearEpoch = 0;  // Raised by every clear; a run that sees it change stops.

struct BusyGuard {
  bool acquired = false;
  uint64_t epoch = 0;
  BusyGuard() {
    std::scoped_lock lock(busyMu);
    acquired = !busy;
    busy = true;
    epoch = clearEpoch;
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

// The progress consumer: counts completions, emits progress every 500 ms and
// records it in the catalog every 3 s. Returns the final count.
int64_t consumeProgress(ResultQueue& results, Scheduler& scheduler, const storage::CrawlSessionEntry* session,
                        int64_t initialCount, Clock::time_point start) {
  int64_t counter = initialCount;
  auto progress = [&] {
    return CrawlProgress{counter, scheduler.maxPages(), scheduler.queue().Len(),
                         roundedRate(counter - initialCount, Clock::now() - start)};
  };
  Clock::time_point nextEmit = start + 500ms, nextSave = start + 3s;
  for (;;) {
    CrawlResult result;
    switch (results.PopUntil(std::min(nextEmit, nextSave), &result)) {
      case ResultQueue::PopStatus::kItem:
        ++counter;
        continue;
      case ResultQueue::PopStatus::kClosed:
        if (!scheduler.IsStopped()) EmitProgress(progress());
        return counter;
      case ResultQueue::PopStatus::kTimedOut:
        break;
    }
    Clock::time_point now = Clock::now();
    if (now >= nextEmit) {
      if (!scheduler.IsStopped()) EmitProgress(progress());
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
  Result<int64_t> kept = scheduler.queue().GetFrontier()->SpillPending(scheduler.TakeAbandoned());
  if (!kept.ok())
    std::fprintf(stderr, "[DB WARN] Keeping the unfinished queue failed: %s\n", kept.error().message().c_str());
}

std::string executeCrawlLoop(const BusyGuard& busy, const std::string& startURL,
                             std::shared_ptr<frontier::Queue> queue, std::optional<int64_t> depthOverride,
                             const storage::CrawlSessionEntry* session, int64_t initialCount) {
  auto scheduler = std::make_shared<Scheduler>(startURL, std::move(queue));
  if (depthOverride) scheduler->setMaxDepth(*depthOverride);
  if (initialCount > 0) scheduler->setCrawledCount(static_cast<int32_t>(initialCount));
  {
    std::scoped_lock lock(runMu);
    activeRun = scheduler;
  }
  if (busy.cleared()) scheduler->Stop();  // A clear arrived while the run was being seeded.

  std::shared_ptr<AssetVerifier> verifier;
  if (project::CurrentConfig()->CrawlImages) {
    verifier = std::make_shared<AssetVerifier>();
    verifier->Start(kAssetWorkers);
  }
  SetCurrentAssetVerifier(verifier);

  ResultQueue results(100);
  Clock::time_point start = Clock::now();
  int64_t finalCount = initialCount;
  std::thread consumer([&] { finalCount = consumeProgress(results, *scheduler, session, initialCount, start); });
  {
    std::shared_ptr<const project::CrawlConfig> config = project::CurrentConfig();
    WorkerPool pool(WorkerPool::SizeFor(config->MaxPerHost, config->RenderJS, config->MaxRenderConcurrency),
                    scheduler, &results);
    CompletionGroup workers;
    pool.Start(workers);
    workers.Wait();
  }
  results.Close();
  consumer.join();
  if (scheduler->IsStopped()) keepUnfinishedWork(*scheduler);

  std::shared_ptr<storage::BatchWriter> writer = storage::CurrentBatchWriter();
  if (writer) writer->Flush();
  if (verifier) {
    SetCurrentAssetVerifier(nullptr);
    verifier->CloseAndWait();
    if (writer) writer->Flush();
    if (Error err = FillImageRowsFromCheckedOnes())
      std::fprintf(stderr, "[DB WARN] Filling image results failed: %s\n", err.message().c_str());
  }

  // Only a run stopped by clearing skips the analysis; one that reached its
  // page limit still gets depths, inlinks and PageRank.
  if (!scheduler->IsStopped()) {
    if (Error err = analysis::RunPostCrawlAnalysis(startURL))
      std::fprintf(stderr, "[DB WARN] Post-crawl analysis failed: %s\n", err.message().c_str());
  }

  int32_t maxPages = scheduler->maxPages();
  bool stoppedEarly = scheduler->IsStopped() && (maxPages <= 0 || scheduler->crawledCount() < maxPages);
  std::string status = stoppedEarly ? kStopped : kComplete;
  if (session) storage::GetCrawlCatalog().FinalizeSession(session->ID, status, finalCount);
  {
    std::scoped_lock lock(runMu);
    activeRun.reset();
  }
  return status;
}

}  // namespace

void to_json(Json& j, const CrawlProgress& p) {
  j = Json{{"crawled", p.Crawled}, {"maxPages", p.MaxPages}, {"queueLen", p.QueueLen}, {"rate", p.Rate}};
}

void SetContext(std::shared_ptr<platform::EventSink> eventSink) {
  std::scoped_lock lock(sinkMu);
  sink = std::move(eventSink);
}

void EmitProgress(const CrawlProgress& progress) {
  std::shared_ptr<platform::EventSink> target;
  {
    std::scoped_lock lock(sinkMu);
    target = sink;
  }
  if (target) target->Emit("onCrawlProgress", Json(progress));
}

std::string RunEngine(const std::string& mode, const std::string& target, const std::vector<std::string>& list) {
  if (mode == "list" && list.empty()) return kEmptyList;
  if (mode != "spider" && mode != "list" && mode != "sitemap") return kInvalidMode;
  BusyGuard busy;
  if (!busy.acquired) return kAlreadyRunning;

  std::string startURL = url::Normalize(mode == "list" ? list.front() : target);
  std::optional<storage::CrawlSessionEntry> session;
  std::string configJSON = project::RedactedConfigJson(*project::CurrentConfig()).dump();
  if (Result<storage::CrawlSessionEntry> created =
          storage::GetCrawlCatalog().CreateLiveSession(startURL, mode, configJSON);
      created.ok()) {
    session = std::move(*created);
    SetActiveSessionID(session->ID);
    adoptSessionAsProject(startURL, session->DBPath);
  } else {
    std::fprintf(stderr, "[DB WARN] Crawl runs uncatalogued: %s\n", created.error().message().c_str());
    storage::ResetAndClearDefaultDatabase().Ignore();
  }
  PinGuard pin;
  WriterGuard writer;
  std::shared_ptr<frontier::Queue> queue = frontier::NewQueue();
  queue->GetFrontier();  // Bind the overflow store to the session's database now.
  discovery::PushFunc push = [&](std::string url, int64_t depth) { return queue->Push(std::move(url), depth); };

  std::optional<int64_t> depthOverride;
  if (mode == "spider") {
    discovery::IngestSeeds(startURL, push);
  } else if (mode == "sitemap") {
    Result<std::vector<std::string>> urls = discovery::IngestSitemap(target, push);
    if (!urls.ok() || urls->empty()) {
      if (session) storage::GetCrawlCatalog().FinalizeSession(session->ID, kStopped, 0);
      return kSitemapFailed;
    }
    depthOverride = 0;
  } else {
    discovery::ResetSitemapRegistry();
    for (const std::string& url : list) {
      std::string normalized = url::Normalize(url);
      if (!normalized.empty()) queue->Push(std::move(normalized), 0);
    }
    depthOverride = 0;
  }
  return executeCrawlLoop(busy, startURL, queue, depthOverride, session ? &*session : nullptr, 0);
}

std::string ResumeEngine(const std::string& sessionID) {
  BusyGuard busy;
  if (!busy.acquired) return kAlreadyRunning;
  storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
  Result<storage::CrawlSessionEntry> found = catalog.GetSession(sessionID);
  if (!found.ok()) return "Session error: " + found.error().message();
  storage::CrawlSessionEntry session = std::move(*found);

  if (!session.Config.empty()) {
    Json stored = Json::parse(session.Config, nullptr, false);
    project::UpdateCurrentConfig([&](project::CrawlConfig& config) {
      project::CrawlConfig before = config;
      if (DecodeConfigOver(stored, config).ok()) {
        // Credentials are stored redacted; keep the ones this process has.
        if (config.BasicAuthPassword.empty()) config.BasicAuthPassword = before.BasicAuthPassword;
        if (config.CustomHeaders == project::RedactedConfigJson(before)["customHeaders"])
          config.CustomHeaders = before.CustomHeaders;
      }
    });
  }
  if (Error err = storage::SwitchDatabase(session.DBPath)) return "Database mount error: " + err.message();
  SetActiveSessionID(session.ID);
  adoptSessionAsProject(session.Name, session.DBPath);
  catalog.SetSessionStatus(session.ID, storage::kStatusInProgress);

  PinGuard pin;
  WriterGuard writer;
  std::shared_ptr<frontier::Queue> queue = frontier::NewQueue();
  queue->GetFrontier();

  // Read first, push after: pushes may spill to the database, which must not
  // happen under the shared database lock.
  std::vector<std::string> crawled, spilled;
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
    return scan(
        "SELECT l.target_url, MIN(COALESCE(p.depth, 0) + 1) FROM links l LEFT JOIN pages p ON l.source_url = p.url"
        " WHERE l.link_type = 'internal' AND l.target_url NOT IN (SELECT url FROM pages WHERE status_code != 0)"
        " GROUP BY l.target_url",
        [&](storage::Statement& s) { targets.emplace_back(s.Text(0), s.Int(1)); });
  });
  if (read) std::fprintf(stderr, "[DB WARN] Resume read failed: %s\n", read.message().c_str());

  int64_t done = 0, queued = 0;
  for (const std::string& url : crawled) {
    queue->MarkSeen(url);
    ++done;
  }
  // URLs still waiting in the overflow table come back through the
  // frontier's refill; marking them seen keeps the link targets below from
  // queuing them a second time.
  for (const std::string& url : spilled) queue->MarkSeen(url);
  for (auto& [url, depth] : targets) queued += queue->GetFrontier()->Push(url, depth, 0, project::CurrentConfig()->IgnoreQueryParams);
  queued += static_cast<int64_t>(spilled.size());
  if (done == 0 && queued == 0 && !session.StartURL.empty()) queued = queue->Push(session.StartURL, 0) ? 1 : 0;
  if (queued > 0) return executeCrawlLoop(busy, session.StartURL, queue, std::nullopt, &session, done);
  catalog.FinalizeSession(session.ID, kComplete, done);
  return kComplete;
}

bool PauseCurrentCrawl() {
  std::scoped_lock lock(runMu);
  if (!activeRun) return false;
  activeRun->Pause();
  if (std::string id = GetActiveSessionID(); !id.empty())
    storage::GetCrawlCatalog().SetSessionStatus(id, storage::kStatusPaused);
  return true;
}

bool ResumeCurrentCrawl() {
  std::scoped_lock lock(runMu);
  if (!activeRun) return false;
  activeRun->Resume();
  if (std::string id = GetActiveSessionID(); !id.empty())
    storage::GetCrawlCatalog().SetSessionStatus(id, storage::kStatusInProgress);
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
    busyCv.wait(lock, [] { return !busy; });
  }
  if (std::string id = GetActiveSessionID(); !id.empty()) {
    storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
    if (Result<storage::CrawlSessionEntry> entry = catalog.GetSession(id);
        entry.ok() && (entry->Status == storage::kStatusInProgress || entry->Status == storage::kStatusPaused))
      catalog.FinalizeSession(id, kStopped, entry->PageCount);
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
