/*
 * Converts between time points and RFC 3339 text. Formatting uses the process's local zone through
 * localtime_r, while parsing accepts any offset and converts through timegm; both carry
 * nanoseconds.
 */
#include "backend/platform/clock.h"

#include <ctime>

#include <fmt/format.h>

namespace brightwren::platform {

namespace {

bool readDigits(std::string_view s, size_t pos, size_t count, int* out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Integer division truncates toward zero, so before 1970 the remainder is negative: -1 ns gives
  // secs 0 and frac -1, which is adjusted to secs -1 and frac 999999999.
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm local {};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  if (frac != 0) {
    // Nine digits are written and trailing zeros then dropped, so 120000000 ns becomes ".12".
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // tm_gmtoff is the zone's offset east of UTC in seconds: 19800 prints "+05:30", -3600 prints
  // "-01:00", and leftover seconds are dropped.
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // readDigits checks its own bounds, and the size test before s[4] ensures the fixed 19-character
  // date and time exist before they are indexed.
  if (!readDigits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, &mon) ||
      s[7] != '-' || !readDigits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !readDigits(s, 11, 2, &hour) || s[13] != ':' || !readDigits(s, 14, 2, &min) || s[16] != ':' ||
      !readDigits(s, 17, 2, &sec))
    return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, truncating to nanoseconds; ".5" is padded
      // to 500000000 below.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be "+hh:mm"; the pos + 3 test keeps s[pos + 3] in bounds.
    if (!readDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, &om))
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  struct tm utc {};
  utc.tm_year = year - 1900;
  utc.tm_mon = mon - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = min;
  utc.tm_sec = sec;
  // timegm reads the fields as UTC, and subtracting the offset gives true UTC: 14:30 at +02:30
  // becomes 12:00.
  time_t secs = timegm(&utc) - offset;
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace brightwren::platform
