/*
 * Turns a crawl configuration into frontier settings and implements Queue, which builds its
 * frontier on first use and forwards each call, reading IgnoreQueryParams from the current
 * configuration every time.
 */
#include "backend/frontier/queue.h"

#include <utility>

namespace brightwren::frontier {

std::shared_ptr<Frontier> NewFrontierFromConfig(const project::CrawlConfig& config, std::shared_ptr<Clock> clock) {
  // Only a negative speed falls back, so 0 keeps a zero delay; the other two treat 0 as unset,
  // e.g. MaxPerHost 0 becomes 3.
  int64_t delayMs = config.CrawlSpeedMs < 0 ? 100 : config.CrawlSpeedMs;
  int64_t maxPerHost = config.MaxPerHost <= 0 ? 3 : config.MaxPerHost;
  int64_t maxInMemory = config.MaxQueueInMemory <= 0 ? 50000 : config.MaxQueueInMemory;
  return NewFrontier(delayMs, maxPerHost, maxInMemory, std::move(clock));
}

std::shared_ptr<Frontier> Queue::GetFrontier() {
  {
    std::scoped_lock lock(mu);
    if (f) return f;
  }
  // Built without the lock: building binds the overflow store to the
  // current database. When two threads race, the first one installed wins.
  std::shared_ptr<Frontier> built = NewFrontierFromConfig(*project::CurrentConfig());
  std::scoped_lock lock(mu);
  if (!f) f = std::move(built);
  return f;
}

bool Queue::MarkSeen(std::string_view url) {
  return GetFrontier()->MarkSeen(url, project::CurrentConfig()->IgnoreQueryParams);
}

bool Queue::Push(std::string url, int64_t depth) {
  return GetFrontier()->Push(std::move(url), depth, 0, project::CurrentConfig()->IgnoreQueryParams);
}

int64_t Queue::Len() { return GetFrontier()->PendingCount(); }

// Unlike a default Queue, this builds the frontier now, binding its overflow store to the database
// current at this call.
std::shared_ptr<Queue> NewQueue() { return std::make_shared<Queue>(NewFrontierFromConfig(*project::CurrentConfig())); }

}  // namespace brightwren::frontier
