#pragma once

// The timing of the most recent page fetches, kept in a ring of 100.

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/json.h"
#include "backend/platform/clock.h"

namespace brightwren::telemetry {

struct URLTrace {
  std::string URL;
  int64_t StatusCode = 0;  // 0 when the fetch failed.
  int64_t TTFBMs = 0;
  int64_t TotalFetchMs = 0;
  platform::TimePoint Timestamp{};
};

void to_json(Json& j, const URLTrace& t);

// Thread-safe: crawl workers record, the settings service reads.
class TraceCollector {
 public:
  static constexpr int64_t kCapacity = 100;

  void Record(std::string url, int64_t statusCode, int64_t ttfbMs, int64_t totalFetchMs);
  // A copy, oldest first.
  std::vector<URLTrace> GetRecentTraces() const;

 private:
  mutable std::shared_mutex mu;  // Guards traces_.
  std::deque<URLTrace> traces_;
};

// The process-wide collector.
TraceCollector& Traces();

}  // namespace brightwren::telemetry
