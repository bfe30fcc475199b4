/*
 * Decides whether a failed page fetch is retried and how long to wait before it. IsRetryable looks
 * at the error text, or at the status when there is no error. CalculateBackoff honours a
 * Retry-After header first, read as whole seconds or as an HTTP date through ParseHTTPDate and its
 * three format parsers built on Cursor. Otherwise it uses capped exponential backoff with jitter
 * from a per-thread generator. WaitUnlessStopped then sleeps for that duration but returns as soon
 * as a stop is requested.
 */
#include "backend/crawler/http/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include "backend/text/text.h"

namespace brightwren::http {
namespace {

using Clock = std::chrono::system_clock;

// A month's index is its position here, 0-based; the parsers add 1.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Weekday names are only required to be present; which weekday it is is never compared with the
// date.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A forward reader over the text of one date; every step fails softly.
class Cursor {
 public:
  // Literal and Digits leave the position unchanged when they fail. A compound step such as Time
  // may stop partway, which does not matter because every parser gives up on the first failure.
  explicit Cursor(std::string_view text) : s_(text) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& words, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(words[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly n ASCII digits, no sign. Because nothing is consumed on failure, asctime can retry the
  // day as a space plus one digit.
  bool Digits(size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // "HH:MM:SS".
  bool Time(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// month is 1-based. ymd.ok() rejects impossible days such as 31 Feb, and the range checks reject
// an hour of 25 or a 60th second.
std::optional<Clock::time_point> toTimePoint(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}

std::optional<Clock::time_point> parseIMF(std::string_view text) {
  Cursor c(text);
  int month = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  // Fixed widths throughout, the literal " GMT" zone and nothing after it, so "... UTC" fails.
  if (!(c.OneOf(kShortDays) && c.Literal(", ") && c.Digits(2, day) && c.Literal(" ") && c.OneOf(kMonths, &month) &&
        c.Literal(" ") && c.Digits(4, year) && c.Literal(" ") && c.Time(h, m, s) && c.Literal(" GMT") && c.AtEnd())) {
    return std::nullopt;
  }
  return toTimePoint(year, month + 1, day, h, m, s);
}

std::optional<Clock::time_point> parseRFC850(std::string_view text) {
  Cursor c(text);
  int month = 0, day = 0, yy = 0, h = 0, m = 0, s = 0;
  if (!(c.OneOf(kLongDays) && c.Literal(", ") && c.Digits(2, day) && c.Literal("-") && c.OneOf(kMonths, &month) &&
        c.Literal("-") && c.Digits(2, yy) && c.Literal(" ") && c.Time(h, m, s) && c.Literal(" GMT") && c.AtEnd())) {
    return std::nullopt;
  }
  // Two-digit years 69-99 map to the 1900s and 00-68 to the 2000s; "94" gives 1994.
  return toTimePoint(yy >= 69 ? 1900 + yy : 2000 + yy, month + 1, day, h, m, s);
}

std::optional<Clock::time_point> parseAsctime(std::string_view text) {
  Cursor c(text);
  int month = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  // After the month, the day is either two digits or a space and one digit. "Nov  6" passes; "Nov
  // 6" with one space fails because Digits(2) sees "6 " and the Literal(" ") sees '6'.
  if (!(c.OneOf(kShortDays) && c.Literal(" ") && c.OneOf(kMonths, &month) && c.Literal(" "))) return std::nullopt;
  if (!(c.Digits(2, day) || (c.Literal(" ") && c.Digits(1, day)))) return std::nullopt;
  if (!(c.Literal(" ") && c.Time(h, m, s) && c.Literal(" ") && c.Digits(4, year) && c.AtEnd())) return std::nullopt;
  return toTimePoint(year, month + 1, day, h, m, s);
}

// A positive base-10 integer (an optional "+" allowed) in seconds, saturated
// at `cap`; nullopt for anything else, zero included.
std::optional<std::chrono::seconds> positiveSeconds(std::string_view text, std::chrono::seconds cap) {
  // "0" or "000" ends with n == 0 and is rejected; "-5" fails on '-', and a lone "+" leaves text
  // empty. Clamping each step to cap+1 keeps n*10 far from int64 overflow. With a 60-second cap, a
  // 26-digit value stays at 61 and returns 60.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Saturate instead of overflowing: anything beyond the cap waits the cap.
    n = std::min<int64_t>(n * 10 + (ch - '0'), cap.count() + 1);
  }
  if (n <= 0) return std::nullopt;
  return std::min(std::chrono::seconds(n), cap);
}

// Each thread seeds its own engine once on first use, so no lock is needed. The result lies in [0,
// 1).
double uniformUnit() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

// A substring test on the lower-cased message: "Connection refused" matches none of the words,
// while "unexpected EOF" matches "eof". An error decides alone, so 503 with an SSL error is not
// retried.
bool IsRetryable(int64_t statusCode, const Error& err) {
  if (err) {
    std::string msg = text::ToLowerASCII(err.message());
    for (std::string_view word : {"timeout", "connection reset", "eof", "temporary"}) {
      if (msg.find(word) != std::string::npos) return true;
    }
    return false;
  }
  return statusCode == 429 || statusCode == 502 || statusCode == 503 || statusCode == 504;
}

std::chrono::nanoseconds CalculateBackoff(int64_t attempt, const RetryPolicy& policy, const HeaderMap* headers,
                                          Clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds are tried before a date. A date in the past, an unparsable value or an empty
  // value falls through to exponential backoff. A Retry-After wait gets no jitter and is not
  // limited by MaxDelay, so "12" waits exactly 12 s even with an 8 s MaxDelay.
  if (headers) {
    std::string_view value = text::TrimSpace(HeaderValue(*headers, "Retry-After"));
    if (!value.empty()) {
      if (auto secs = positiveSeconds(value, kMaxRetryAfter)) return *secs;
      if (auto when = ParseHTTPDate(value); when && *when > now) {
        return std::min<nanoseconds>(duration_cast<nanoseconds>(*when - now), kMaxRetryAfter);
      }
    }
  }
  const double maxDelay = static_cast<double>(policy.MaxDelay.count());
  double d = static_cast<double>(policy.BaseDelay.count());
  // With kRetryPolicy, attempt 2 gives 500 ms × 2 × 2 = 2 s. Attempt 10 stops multiplying once d
  // reaches 8 s. The loop ends early once the cap is reached rather than running all the attempts.
  for (int64_t i = 0; i < attempt && d < maxDelay; ++i) d *= policy.Multiplier;
  d = std::min(d, maxDelay);
  // The factor lies in [-0.2, 0.2). For a capped 8 s the result is 6.4-9.6 s, so jitter can exceed
  // MaxDelay.
  double jittered = d + (0.4 * uniformUnit() - 0.2) * d;
  // A negative result falls back to BaseDelay rather than a negative wait.
  if (jittered < 0) return policy.BaseDelay;
  return nanoseconds(static_cast<int64_t>(jittered));
}

// Each format must consume the whole trimmed text; the first one that parses wins.
std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  text = text::TrimSpace(text);
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

// The stop-token overload of wait_for returns when the time passes or a stop is requested. The
// always-false predicate makes spurious wakeups resume waiting. A zero or negative wait returns at
// once and only reports whether a stop was already requested.
bool WaitUnlessStopped(std::chrono::nanoseconds wait, const std::stop_token& stop) {
  if (wait.count() > 0) {
    std::mutex mu;  // Only for the wait: nothing is shared under it.
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, wait, [] { return false; });
  }
  return !stop.stop_requested();
}

}  // namespace brightwren::http
