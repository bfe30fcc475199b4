#pragma once

// The frontier as the rest of the program holds it: a crawl run owns one
// Queue, whose frontier is built from the crawl configuration. Every push
// through the facade is a seed (priority 0), and ignoring the query follows
// the configuration at the time of the call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/frontier/frontier.h"
#include "backend/project/config.h"

namespace brightwren::frontier {

// The frontier settings of a configuration: a CrawlSpeedMs below 0 is 100, a
// MaxPerHost of 0 or less is 3, a MaxQueueInMemory of 0 or less is 50000.
std::shared_ptr<Frontier> NewFrontierFromConfig(const project::CrawlConfig& config,
                                                std::shared_ptr<Clock> clock = nullptr);

// Thread-safe. Build it (and so its frontier) outside any WithDB callback.
class Queue {
 public:
  // A queue whose frontier is built on first use.
  Queue() = default;
  explicit Queue(std::shared_ptr<Frontier> frontier) : f(std::move(frontier)) {}

  // The frontier, built from the current configuration if there is none.
  std::shared_ptr<Frontier> GetFrontier();
  // The frontier's MarkSeen with the configuration's IgnoreQueryParams.
  bool MarkSeen(std::string_view url);
  // The frontier's Push with priority 0 and the configuration's
  // IgnoreQueryParams.
  bool Push(std::string url, int64_t depth);
  // The frontier's PendingCount.
  int64_t Len();

 private:
  std::mutex mu;  // Guards f; a leaf (the frontier is built outside it).
  std::shared_ptr<Frontier> f;
};

// A queue with a frontier built from the current configuration.
std::shared_ptr<Queue> NewQueue();

}  // namespace brightwren::frontier
