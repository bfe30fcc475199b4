/*
 * Runs the crawl's worker threads so that a fault in one page ends neither its worker nor the
 * process. Start spawns SizeFor threads through SafeGo, and each of them repeatedly acquires and
 * registers an item with the Scheduler, then processes it inside ExecuteWithRecovery. A worker
 * returns once the scheduler hands out nothing or refuses an item.
 */
#include "backend/orchestrator/worker_pool.h"

#include <execinfo.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace brightwren::orchestrator {

namespace {

std::string stackTrace() {
  void* frames[64];
  // At most 64 frames are captured; backtrace_symbols returns one malloc'd block holding every
  // string, hence the single free, and a null result leaves the trace empty.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  free(symbols);
  return out;
}

std::string describe(std::exception_ptr fault) {
  try {
    // Rethrowing is the only way to read an exception_ptr: a std::exception yields its what()
    // text, anything else a fixed message.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void to_json(Json& j, const CrawlResult& r) {
  j = Json{{"url", r.URL}, {"title", r.Title}, {"description", r.Description}, {"h1", r.H1}, {"h1Count", r.H1Count}};
  // The h2 through bodyHash fields and the last two are omitted when empty or zero; the rest are
  // always written.
  if (!r.H2.empty()) j["h2"] = r.H2;
  if (r.H2Count != 0) j["h2Count"] = r.H2Count;
  if (r.WordCount != 0) j["wordCount"] = r.WordCount;
  if (r.TextRatio != 0) j["textRatio"] = r.TextRatio;
  if (!r.BodyHash.empty()) j["bodyHash"] = r.BodyHash;
  j["canonical"] = r.Canonical;
  j["indexable"] = r.Indexable;
  j["charset"] = r.Charset;
  j["links"] = r.Links;
  j["statusCode"] = r.StatusCode;
  j["redirectUrl"] = r.RedirectURL;
  j["responseTimeMs"] = r.ResponseTimeMs;
  j["ttfbMs"] = r.TTFBMs;
  j["blockedByRobots"] = r.BlockedByRobots;
  if (!r.CustomExtractions.empty()) j["customExtractions"] = r.CustomExtractions;
  if (!r.ScreenshotPath.empty()) j["screenshotPath"] = r.ScreenshotPath;
}

void SafeGo(CompletionGroup& group, std::function<void()> task) {
  group.Add(std::thread([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      std::string fault = describe(std::current_exception());
      std::fprintf(stderr, "[PANIC RECOVERED] Worker encountered critical error: %s\nStack Trace:\n%s",
                   fault.c_str(), stackTrace().c_str());
    }
  }));
}

Error ExecuteWithRecovery(const std::string& url, const std::function<void()>& task) {
  try {
    task();
    return {};
  } catch (...) {
    std::string fault = describe(std::current_exception());
    std::fprintf(stderr, "[PANIC ISOLATED] URL: %s\nError: %s\n%s", url.c_str(), fault.c_str(),
                 stackTrace().c_str());
    return Errorf("runtime panic while auditing {}: {}", url, fault);
  }
}

WorkerPool::WorkerPool(const RunContext& run, std::shared_ptr<Scheduler> scheduler, ResultQueue* results)
    : run_(run),
      concurrency_(SizeFor(run.Config->MaxPerHost, run.Config->RenderJS, run.Config->MaxRenderConcurrency)),
      scheduler_(std::move(scheduler)),
      results_(results) {}

int64_t WorkerPool::SizeFor(int64_t maxPerHost, bool renderJS, int64_t maxRenderConcurrency) {
  int64_t n = maxPerHost;
  if (renderJS && maxRenderConcurrency > n) n = maxRenderConcurrency;
  // maxPerHost 3 with rendering on and maxRenderConcurrency 8 gives 8; maxPerHost 2 without
  // rendering gives 5.
  return n < 5 ? 5 : n;
}

void WorkerPool::Start(CompletionGroup& group) {
  for (int64_t i = 0; i < concurrency_; ++i) SafeGo(group, [this] { runWorker(); });
}

void WorkerPool::runWorker() {
  while (!scheduler_->IsStopped()) {
    std::optional<frontier::Item> item = scheduler_->AcquireWork();
    if (!item) return;
    if (!scheduler_->RegisterWork()) {
      // Only a stop marks the item abandoned so it can be handed back later; an item refused for
      // the page limit is just released, and either way the worker ends.
      if (scheduler_->IsStopped()) scheduler_->Abandon(*item);
      scheduler_->CompleteWork(*item);
      return;
    }
    // The fault has already been logged, so its error is dropped and the loop goes on to the next
    // item.
    ExecuteWithRecovery(item->URL, [&] { processItem(*item); }).Ignore();
  }
}

}  // namespace brightwren::orchestrator
