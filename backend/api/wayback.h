#pragma once

// A page's history in the web archive: the years with captures, the days of
// one year, the captures of one day, and the archived HTML of one capture
// with a base link so that its relative links resolve against the archive.
// Nothing here touches the crawl database.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"

namespace brightwren::api {

struct WaybackYearSummary {
  int64_t Year = 0;
  int64_t Count = 0;  // Captures in that year.

  bool operator==(const WaybackYearSummary&) const = default;
};

void to_json(Json& j, const WaybackYearSummary& y);

struct WaybackSnapshot {
  std::string Timestamp;      // 14 digits, YYYYMMDDhhmmss.
  std::string DateFormatted;  // YYYY-MM-DD
  std::string TimeFormatted;  // "hh:mm:ss UTC"; left out of the JSON when empty.
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  std::string OriginalURL;  // The target as asked of the archive.
  int64_t StatusCode = 0;
  std::string MimeType;  // Always empty.
  int64_t Length = 0;    // Calendar entries: captures that day; day entries: 0.
  std::string ArchiveURL;
  std::string PreviewURL;  // The raw capture, for a frame.

  bool operator==(const WaybackSnapshot&) const = default;
};

void to_json(Json& j, const WaybackSnapshot& s);

// The archive host used unless the application sets another: the value of
// BRIGHTWREN_WAYBACK_URL when set, else the public Wayback Machine.
std::string DefaultWaybackBaseURL();

// The target of a URL: trimmed, without a leading "https://" or else
// "http://" (case-sensitive), without one trailing "/".
std::string StripScheme(std::string_view url);

// The other spelling of a target: without its leading "www.", or with one.
std::string WwwTwin(std::string_view target);

// An integer from a JSON value: integers as they are, other numbers
// truncated toward zero, decimal strings parsed (0 when they do not parse),
// anything else 0.
int64_t ToInt(const Json& value);

// The first value of a capture listing as text: strings unchanged, numbers
// in their shortest round-trip form, which turns to exponent form from
// 1,000,000 on ("1.2e+06").
std::string CaptureCodeText(const Json& value);

// The lookups against one archive host, with their two caches. Safe to call
// from many threads: each cache has its own readers-writer lock, and the
// requests run outside the locks.
class WaybackBrowser {
 public:
  // `baseURL`: scheme, host and optional port of the archive, no path.
  explicit WaybackBrowser(std::string baseURL);

  // Years with captures, ascending; none (JSON null) when nothing was found.
  // Lookup failures are never errors. Cached per target, empty results too.
  std::vector<WaybackYearSummary> GetYears(const std::string& url);
  // Days with captures in `year` (below 1: this year), by month and day.
  // Cached per target and year when not empty.
  std::vector<WaybackSnapshot> GetCalendar(const std::string& url, int64_t year);
  // Captures of one day, "YYYY-MM-DD" or "YYYYMMDD", by timestamp. Fails
  // only for a malformed date.
  Result<std::vector<WaybackSnapshot>> GetDaySnapshots(const std::string& url, const std::string& date);
  // The calendar of the earliest year with captures, else of this year.
  std::vector<WaybackSnapshot> GetSnapshots(const std::string& url);
  // The capture's HTML with <base href> injected. Only URLs on the archive
  // host are fetched, and redirects are followed only while they stay there.
  Result<std::string> GetSnapshotHTML(const std::string& snapshotURL);
  // Forgets the cached years and calendars of the URL's target.
  bool ClearCache(const std::string& url);

  const std::string& baseURL() const { return baseURL_; }

 private:
  Result<std::string> get(const std::string& url, std::string_view accept, size_t maxBytes, bool snapshot);
  // The captures calendar's answer for target, else for its www twin: the
  // first with items, and the address that gave it (null answer: neither).
  struct Captures {
    Json Answer;
    std::string Target;
  };
  Captures calendarCaptures(const std::string& target, const std::string& dateQuery);

  const std::string baseURL_;

  std::shared_mutex yearsMu_;  // Guards years_.
  std::map<std::string, std::vector<WaybackYearSummary>, std::less<>> years_;
  std::shared_mutex calendarMu_;  // Guards calendar_.
  std::map<std::string, std::vector<WaybackSnapshot>, std::less<>> calendar_;
};

// The process's browser, on DefaultWaybackBaseURL(), made on first use.
WaybackBrowser& ProcessWayback();

}  // namespace brightwren::api
