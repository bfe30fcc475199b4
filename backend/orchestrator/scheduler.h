#pragma once

// A crawl run's limits and flags: hands frontier items to the workers, keeps
// the page and depth limits, and stops, pauses and resumes the run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/frontier/frontier.h"
#include "backend/frontier/item.h"
#include "backend/project/config.h"

namespace brightwren::orchestrator {

// One per run; shared by the workers, the loop and the pause/clear calls.
// Every member is thread-safe.
class Scheduler {
 public:
  // maxPages and maxDepth come from the run's configuration.
  Scheduler(std::string startURL, std::shared_ptr<frontier::Frontier> frontier, const project::CrawlConfig& config);

  // The next item, or none once stopped, once the page limit is reached, or
  // when the frontier runs dry.
  // Sleeps in 120 ms steps while paused.
  std::optional<frontier::Item> AcquireWork();
  // Counts the item against the page limit; false when the limit is passed
  // or the run is stopped. Passing the limit ends the handing out of work,
  // but the items counted within it are still processed and stored.
  bool RegisterWork();
  // Releases the item in the frontier.
  void CompleteWork(const frontier::Item& item);
  // Notes an item taken but left unfinished because the run was stopped;
  // TakeAbandoned hands them over once the workers have ended.
  void Abandon(const frontier::Item& item);
  std::vector<frontier::Item> TakeAbandoned();
  // Queues discovered URLs at parentDepth + 1 unless that passes maxDepth.
  void SubmitDiscoveredLinksWithPriority(std::vector<std::string> urls, int64_t parentDepth, int64_t priority);
  void SubmitDiscoveredLinks(std::vector<std::string> urls, int64_t parentDepth) {
    SubmitDiscoveredLinksWithPriority(std::move(urls), parentDepth, 1);
  }

  void Stop();
  void Pause() { isPaused_ = 1; }
  void Resume() { isPaused_ = 0; }
  bool IsPaused() const { return isPaused_ == 1; }
  bool IsStopped() const { return isStopped_ == 1; }
  // True once an item was refused for passing the page limit.
  bool LimitReached() const { return limitReached_; }

  const std::string& startURL() const { return startURL_; }
  frontier::Frontier& frontier() { return *frontier_; }
  std::stop_token stopToken() const { return stop_.get_token(); }
  int32_t crawledCount() const { return crawledCount_; }
  void setCrawledCount(int32_t n) { crawledCount_ = n; }
  int32_t maxPages() const { return maxPages_; }
  int64_t maxDepth() const { return maxDepth_; }
  void setMaxDepth(int64_t depth) { maxDepth_ = depth; }

 private:
  const std::shared_ptr<frontier::Frontier> frontier_;
  std::stop_source stop_;
  const std::string startURL_;
  std::atomic<int32_t> crawledCount_{0};
  int32_t maxPages_;
  std::atomic<int64_t> maxDepth_;
  std::atomic<int32_t> isStopped_{0};
  std::atomic<int32_t> isPaused_{0};
  std::atomic<bool> limitReached_{false};
  std::mutex abandonedMu;  // Guards abandoned_.
  std::vector<frontier::Item> abandoned_;
};

}  // namespace brightwren::orchestrator
