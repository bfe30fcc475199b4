#pragma once

// When a page fetch is tried again and how long it waits first.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "backend/crawler/http/header_map.h"
#include "backend/error.h"

namespace brightwren::http {

// Fixed for every page fetch of the process; not a user setting.
struct RetryPolicy {
  int64_t MaxRetries;  // Attempts after the first.
  std::chrono::nanoseconds BaseDelay;
  std::chrono::nanoseconds MaxDelay;
  double Multiplier;
};

inline constexpr RetryPolicy kRetryPolicy{3, std::chrono::milliseconds(500), std::chrono::seconds(8), 2.0};

// The longest wait a Retry-After header can ask for. A server could
// otherwise park a worker for hours (or, with a huge number, overflow the
// clock arithmetic).
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// Without an error: true exactly for 429, 502, 503 and 504. With an error
// (the status is then ignored): true when its message, lower-cased, holds
// "timeout", "connection reset", "eof" or "temporary".
bool IsRetryable(int64_t statusCode, const Error& err);

// The wait before the attempt after `attempt` (0 for the first). A positive
// integer Retry-After waits that many seconds and an HTTP date in the future
// waits until then, both capped at kMaxRetryAfter; otherwise the delay is
// BaseDelay × Multiplier^attempt, capped at MaxDelay, with ±20 % jitter.
// `headers` may be null; `now` is the clock a Retry-After date is read
// against.
std::chrono::nanoseconds CalculateBackoff(int64_t attempt, const RetryPolicy& policy, const HeaderMap* headers,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An HTTP date in any of its three forms: IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT", years 69-99 in the 1900s) and the asctime form ("Sun Nov  6 08:49:37
// 1994"). Surrounding white space is allowed; anything else fails.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Sleeps for `wait` unless `stop` is requested first; true when the whole
// wait passed.
bool WaitUnlessStopped(std::chrono::nanoseconds wait, const std::stop_token& stop);

}  // namespace brightwren::http
