/*
 * Gates a run's work across threads: a worker takes an item with AcquireWork, counts it with
 * RegisterWork, then releases it with CompleteWork, and discovered links re-enter through
 * SubmitDiscoveredLinksWithPriority. The stop, pause and limit flags are atomics that all threads
 * share.
 */
#include "backend/orchestrator/scheduler.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace brightwren::orchestrator {

Scheduler::Scheduler(std::string startURL, std::shared_ptr<frontier::Frontier> frontier,
                     const project::CrawlConfig& config)
    : frontier_(std::move(frontier)),
      startURL_(std::move(startURL)),
      maxPages_(static_cast<int32_t>(std::clamp<int64_t>(config.MaxPages, INT32_MIN, INT32_MAX))),
      maxDepth_(config.MaxDepth) {}

std::optional<frontier::Item> Scheduler::AcquireWork() {
  while (!IsStopped() && !LimitReached()) {
    if (IsPaused()) {
      // The pause flag is polled rather than waited on, so Resume takes effect within about 120
      // ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      continue;
    }
    return frontier_->Pop(stop_.get_token());
  }
  return std::nullopt;
}

bool Scheduler::RegisterWork() {
  if (IsStopped()) return false;
  int32_t n = ++crawledCount_;
  // A limit of zero or less means no limit; with maxPages 10 the tenth call returns true and the
  // eleventh false.
  if (maxPages_ <= 0 || n <= maxPages_) return true;
  // Pages still in flight were counted within the limit: they finish and
  // are stored. Only waiting workers are woken, to end.
  if (!limitReached_.exchange(true)) frontier_->Stop();
  return false;
}

void Scheduler::CompleteWork(const frontier::Item& item) { frontier_->Release(item); }

void Scheduler::Abandon(const frontier::Item& item) {
  std::scoped_lock lock(abandonedMu);
  abandoned_.push_back(item);
}

std::vector<frontier::Item> Scheduler::TakeAbandoned() {
  std::scoped_lock lock(abandonedMu);
  return std::exchange(abandoned_, {});
}

void Scheduler::SubmitDiscoveredLinksWithPriority(std::vector<std::string> urls, int64_t parentDepth,
                                                  int64_t priority) {
  if (IsStopped() || LimitReached() || urls.empty()) return;
  int64_t maxDepth = maxDepth_;
  // A negative maxDepth disables the check; with maxDepth 2, links from a depth-1 page (depth 2)
  // are queued and links from a depth-2 page are dropped.
  if (maxDepth >= 0 && parentDepth + 1 > maxDepth) return;
  std::vector<frontier::Item> items;
  items.reserve(urls.size());
  for (std::string& url : urls) items.push_back({std::move(url), parentDepth + 1, priority});
  frontier_->PushBatch(std::move(items));
}

void Scheduler::Stop() {
  int32_t expected = 0;
  // Only the first caller wins the exchange, so repeated Stop calls signal the token and the
  // frontier just once.
  if (!isStopped_.compare_exchange_strong(expected, 1)) return;
  stop_.request_stop();
  frontier_->Stop();
}

}  // namespace brightwren::orchestrator
