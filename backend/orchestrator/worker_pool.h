#pragma once

// The crawl workers: each takes items from the scheduler, runs the page
// pipeline on them in isolation, and signals one completion per finished
// page.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/orchestrator/bounded_queue.h"
#include "backend/orchestrator/run_context.h"
#include "backend/orchestrator/scheduler.h"

namespace brightwren::orchestrator {

// The completion signal of one page.
struct CrawlResult {
  std::string URL;
  std::string Title;
  std::string Description;
  std::string H1;
  int64_t H1Count = 0;
  std::string H2;
  int64_t H2Count = 0;
  int64_t WordCount = 0;
  double TextRatio = 0;
  std::string BodyHash;
  std::string Canonical;
  bool Indexable = false;
  std::string Charset;
  int64_t Links = 0;
  int64_t StatusCode = 0;
  std::string RedirectURL;
  int64_t ResponseTimeMs = 0;
  int64_t TTFBMs = 0;
  bool BlockedByRobots = false;
  std::map<std::string, std::string> CustomExtractions;
  std::string ScreenshotPath;
};

void to_json(Json& j, const CrawlResult& r);

using ResultQueue = BoundedQueue<CrawlResult>;

// A group of threads the caller waits for.
class CompletionGroup {
 public:
  ~CompletionGroup() { Wait(); }
  void Add(std::thread t) { threads_.push_back(std::move(t)); }
  void Wait() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// Runs `task` on a new thread (joined through `group`); a fault that escapes
// it is written to stderr as "[PANIC RECOVERED]" with a stack trace.
void SafeGo(CompletionGroup& group, std::function<void()> task);

// Runs `task`; a fault that escapes it becomes the returned error and a
// "[PANIC ISOLATED]" line with the URL and a stack trace on stderr.
Error ExecuteWithRecovery(const std::string& url, const std::function<void()>& task);

// A stage that may throw, for tests that inject a fault into one page.
using FaultHook = std::function<void(const std::string& pageURL)>;
void SetPipelineFaultHook(FaultHook hook);

class WorkerPool {
 public:
  // The pool is SizeFor the run's configuration. `run` and `results` belong
  // to the caller and must outlive the pool's workers.
  WorkerPool(const RunContext& run, std::shared_ptr<Scheduler> scheduler, ResultQueue* results);

  void Start(CompletionGroup& group);

  // The pool size for a configuration: MaxPerHost, raised to
  // MaxRenderConcurrency when rendering is on, never below 5.
  static int64_t SizeFor(int64_t maxPerHost, bool renderJS, int64_t maxRenderConcurrency);

 private:
  void runWorker();
  void processItem(const frontier::Item& item);

  const RunContext& run_;
  const int64_t concurrency_;
  const std::shared_ptr<Scheduler> scheduler_;
  ResultQueue* const results_;
};

}  // namespace brightwren::orchestrator
