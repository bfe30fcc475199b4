/*
 * Keeps the timings of the last kCapacity fetches in a deque behind a shared mutex. Record appends
 * under an exclusive lock, GetRecentTraces copies under a shared lock, and Traces returns one
 * process-wide collector.
 */
#include "backend/telemetry/traces.h"

#include <mutex>

namespace brightwren::telemetry {

void to_json(Json& j, const URLTrace& t) {
  j = Json{{"url", t.URL},
           {"statusCode", t.StatusCode},
           {"ttfbMs", t.TTFBMs},
           {"totalFetchMs", t.TotalFetchMs},
           {"timestamp", platform::FormatRFC3339(t.Timestamp)}};
}

void TraceCollector::Record(std::string url, int64_t statusCode, int64_t ttfbMs, int64_t totalFetchMs) {
  URLTrace trace{std::move(url), statusCode, ttfbMs, totalFetchMs, std::chrono::system_clock::now()};
  std::unique_lock lock(mu);
  // A full ring drops its oldest entry before appending, so the size never passes kCapacity; the
  // 101st Record evicts the first.
  if (static_cast<int64_t>(traces_.size()) >= kCapacity) traces_.pop_front();
  traces_.push_back(std::move(trace));
}

std::vector<URLTrace> TraceCollector::GetRecentTraces() const {
  std::shared_lock lock(mu);
  return {traces_.begin(), traces_.end()};
}

TraceCollector& Traces() {
  static TraceCollector* collector = new TraceCollector;  // Lives until exit.
  return *collector;
}

}  // namespace brightwren::telemetry
