/*
 * Tests the retry rules: which statuses and error messages are retryable, and the backoff ranges
 * with and without Retry-After. It also checks parsing of the three HTTP date forms and that a
 * wait ends promptly once a stop is requested.
 */
#include "backend/crawler/http/retry.h"

#include <thread>

#include <gtest/gtest.h>

namespace brightwren::http {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(RetryTest, RetryableStatusesAndErrorWords) {
  struct Case {
    const char* name;
    int64_t status;
    const char* err;  // nullptr: no error.
    bool want;
  };
  const Case kCases[] = {
      {"429", 429, nullptr, true},
      {"502", 502, nullptr, true},
      {"503", 503, nullptr, true},
      {"504", 504, nullptr, true},
      {"500", 500, nullptr, false},
      {"200", 200, nullptr, false},
      {"timeout", 0, "timeout: Operation timed out after 1000 milliseconds", true},
      {"reset", 0, "request failed: Recv failure: Connection reset by peer", true},
      {"eof", 0, "unexpected EOF: Server returned nothing", true},
      {"temporary", 0, "Temporary failure in name resolution", true},
      {"refused", 0, "request failed: Failed to connect to 127.0.0.1 port 1: Connection refused", false},
      {"error wins over status", 503, "request failed: SSL certificate problem", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryable(c.status, c.err ? Error(c.err) : Error()), c.want);
  }
}

// Formats t in UTC with strftime to build Retry-After dates in each accepted form. %e pads a
// one-digit day with a space, as the asctime form requires.
std::string format(system_clock::time_point t, const char* pattern) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), pattern, &tm);
  return buf;
}

TEST(RetryTest, RetryAfterSecondsAndDatesAreCappedAndElseExponential) {
  // Truncated to whole seconds so a date formatted at second precision parses back to exactly
  // now+5s, allowing exact 5 s bounds. It is also passed as CalculateBackoff's clock.
  const auto now = time_point_cast<seconds>(system_clock::now());
  const auto in5 = now + 5s;
  struct Case {
    const char* name;
    std::string retryAfter;  // "" sends no header.
    int64_t attempt;
    nanoseconds lo, hi;
  };
  // Without a usable Retry-After the bounds are ±20 % of 500 ms × 2^attempt. For example,
  // "garbage" at attempt 1 gives 1 s, so 800-1200 ms. Retry-After rows use equal bounds because
  // those waits carry no jitter.
  const Case kCases[] = {
      {"no header, first wait", "", 0, 400ms, 600ms},
      {"no header, third wait", "", 2, 1600ms, 2400ms},
      {"no header, capped at 8 s", "", 10, 6400ms, 9600ms},
      {"seconds, not capped by MaxDelay", "12", 0, 12s, 12s},
      {"plus sign", "+3", 0, 3s, 3s},
      {"zero falls back", "0", 0, 400ms, 600ms},
      {"negative falls back", "-5", 0, 400ms, 600ms},
      {"garbage falls back", "soon", 1, 800ms, 1200ms},
      {"huge seconds capped", "99999999999999999999999999", 0, kMaxRetryAfter, kMaxRetryAfter},
      {"imf date", format(in5, "%a, %d %b %Y %H:%M:%S GMT"), 0, 5s, 5s},
      {"rfc 850 date", format(in5, "%A, %d-%b-%y %H:%M:%S GMT"), 0, 5s, 5s},
      {"asctime date", format(in5, "%a %b %e %H:%M:%S %Y"), 0, 5s, 5s},
      {"past date falls back", format(now - 60s, "%a, %d %b %Y %H:%M:%S GMT"), 0, 400ms, 600ms},
      {"far date capped", format(now + hours(24 * 400), "%a, %d %b %Y %H:%M:%S GMT"), 0, kMaxRetryAfter,
       kMaxRetryAfter},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + std::string(": ") + c.retryAfter);
    HeaderMap headers;
    if (!c.retryAfter.empty()) headers["Retry-After"] = {c.retryAfter};
    nanoseconds got = CalculateBackoff(c.attempt, kRetryPolicy, &headers, now);
    EXPECT_GE(got, c.lo);
    EXPECT_LE(got, c.hi);
  }
  // Without headers and with the default clock, only the upper jitter bound of the first wait (500
  // ms + 20 %) is checked.
  EXPECT_LE(CalculateBackoff(0, kRetryPolicy, nullptr), 600ms);
}

TEST(RetryTest, HTTPDateForms) {
  const auto want = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT "}) {
    SCOPED_TRACE(text);
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // Rejected inputs: an empty string, a non-GMT zone, an impossible date, hour 25, asctime with a
  // single space before a one-digit day, and a partial date.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", "Sun Nov 6 08:49:37 1994", "06 Nov 1994"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHTTPDate(text).has_value());
  }
}

// A helper thread requests the stop after 50 ms while the wait asks for the full Retry-After cap.
// The wait must report false and end well under 5 s. A default stop_token can never be stopped, so
// a 1 ms wait passes in full.
TEST(RetryTest, WaitEndsEarlyWhenStopped) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = steady_clock::now();
  EXPECT_FALSE(WaitUnlessStopped(kMaxRetryAfter, stop.get_token()));
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_TRUE(WaitUnlessStopped(1ms, std::stop_token()));
}

}  // namespace
}  // namespace brightwren::http
