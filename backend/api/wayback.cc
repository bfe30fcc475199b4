/*
 * Looks up a page's capture history on one web archive host and fetches archived pages from it.
 * The private get sends every request, keeps redirects on the archive's origin, caps body size and
 * spreads one ten-second budget across all redirect hops. GetYears reads the sparkline endpoint.
 * GetCalendar and GetDaySnapshots read the captures calendar through calendarCaptures, and each of
 * these tries the target and then its www twin. Years and calendars are cached in two maps, each
 * guarded by its own shared mutex and never locked during a request. GetSnapshots chains GetYears
 * into GetCalendar, and GetSnapshotHTML injects a base tag into a fetched capture.
 */
#include "backend/api/wayback.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backend/crawler/http/client.h"
#include "backend/crawler/url/split.h"
#include "backend/crawler/url/url.h"
#include "backend/text/text.h"

namespace brightwren::api {

namespace {

constexpr const char* kPublicArchive = "https://web.archive.org";
constexpr const char* kArchiveName = "Wayback Machine";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kJSONAccept = "application/json, text/plain, */*";
constexpr std::string_view kHTMLAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
// The body callback in get keeps at most this many bytes and returns false once the buffer is
// full.
constexpr size_t kMaxLookupBytes = 10 * 1024 * 1024;
constexpr size_t kMaxSnapshotBytes = 15 * 1024 * 1024;
// A single deadline covers the first request and every redirect after it; it is not renewed per
// hop.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// With hop counting from 0, ten redirects are followed and an eleventh Location header fails the
// call.
constexpr int kMaxRedirects = 10;

// Escapes text as a query value: unreserved bytes stay, a space becomes "+",
// every other byte is percent-encoded.
std::string queryEscape(std::string_view text) {
  // Example: "a b/c" becomes "a+b%2Fc".
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned char cast keeps bytes above 0x7F inside isalnum's defined range.
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Each byte is encoded on its own, so the UTF-8 bytes C3 A9 become "%C3%A9".
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// "scheme://host:port" of an absolute http or https URL, lower case, with
// the scheme's default port filled in; nullopt for anything else.
std::optional<std::string> originOf(std::string_view u, const char** why = nullptr) {
  url::URLParts parts;
  // SplitURL returns a non-null message on failure; a URL rejected below for its scheme or host
  // leaves why untouched.
  if (const char* err = url::SplitURL(text::TrimSpace(u), parts)) {
    if (why) *why = err;
    return std::nullopt;
  }
  std::string scheme = text::ToLowerASCII(parts.scheme);
  if ((scheme != "http" && scheme != "https") || !parts.hasAuthority || parts.host.empty()) return std::nullopt;
  std::string port(parts.port);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + text::ToLowerASCII(parts.host) + ":" + port;
}

// Uses local time, so around New Year it can differ from the UTC year.
int64_t currentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// Decimal value of digits, 0 when they do not all parse.
int64_t decimal(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size() ? v : 0;
}

// Parses a decimal integer with an optional sign; nullopt unless all of it
// is one that fits.
std::optional<int64_t> parseInteger(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer refers into answer and stays valid only while answer is alive and unchanged. An
// empty items array counts as no answer, so calendarCaptures moves on to the twin.
const Json* itemsOf(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("items");
  if (it == answer.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

}  // namespace

void to_json(Json& j, const WaybackYearSummary& y) { j = Json{{"year", y.Year}, {"count", y.Count}}; }

// Calendar entries never set TimeFormatted, so they lack the "timeFormatted" key, while day
// entries always carry it.
void to_json(Json& j, const WaybackSnapshot& s) {
  j = Json{{"timestamp", s.Timestamp}, {"dateFormatted", s.DateFormatted}};
  if (!s.TimeFormatted.empty()) j["timeFormatted"] = s.TimeFormatted;
  j["year"] = s.Year;
  j["month"] = s.Month;
  j["day"] = s.Day;
  j["originalUrl"] = s.OriginalURL;
  j["statusCode"] = s.StatusCode;
  j["mimeType"] = s.MimeType;
  j["length"] = s.Length;
  j["archiveUrl"] = s.ArchiveURL;
  j["previewUrl"] = s.PreviewURL;
}

std::string DefaultWaybackBaseURL() {
  const char* custom = std::getenv("BRIGHTWREN_WAYBACK_URL");
  std::string base = custom && *custom ? custom : kPublicArchive;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string StripScheme(std::string_view url) {
  std::string_view t = text::TrimSpace(url);
  if (t.starts_with("https://")) {
    t.remove_prefix(8);
  } else if (t.starts_with("http://")) {
    t.remove_prefix(7);
  }
  if (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

std::string WwwTwin(std::string_view target) {
  if (target.starts_with("www.")) return std::string(target.substr(4));
  return "www." + std::string(target);
}

// Unsigned values above INT64_MAX clamp to INT64_MAX.
int64_t ToInt(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      uint64_t u = value.get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    // 3.9 gives 3 and -3.9 gives -3. The bound 9.2e18 sits just under 2^63, so the cast cannot
    // overflow, and NaN fails the comparison and gives 0.
    double d = std::trunc(value.get<double>());
    if (!(std::fabs(d) < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) return parseInteger(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// Booleans, null, arrays and objects give "". Integers pass through double before formatting.
std::string CaptureCodeText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_number()) return "";
  double v = value.get<double>();
  char buf[64];
  // Shortest round-trip digits; the form is fixed unless the decimal
  // exponent is below -4 or at least 6, as %g would choose with six digits.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  size_t e = text.find('e');
  int exponent = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
  // Examples: 123456 has exponent 5 and gives "123456", 1234567 gives "1.234567e+06", 0.0001 gives
  // "0.0001" and 0.00001 gives "1e-05".
  if (v == 0 || (exponent >= -4 && exponent < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return text;
}

// The URL is stored as given. If it is not an http or https URL, originOf fails and every get is
// refused.
WaybackBrowser::WaybackBrowser(std::string baseURL) : baseURL_(std::move(baseURL)) {}

Result<std::string> WaybackBrowser::get(const std::string& address, std::string_view accept, size_t maxBytes,
                                        bool snapshot) {
  const std::optional<std::string> archive = originOf(baseURL_);
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string current = address;
  // A redirect restarts the loop with the resolved address. The host and deadline checks run again
  // on each pass.
  for (int hop = 0;; ++hop) {
    // Only the archive's own host is asked, on the first request and after
    // every redirect: a capture's address comes from the interface.
    if (!archive || originOf(current) != archive) {
      Error refused = Errorf("{} is not on the archive host {}", current, baseURL_);
      return snapshot ? Wrap(refused, "failed fetching snapshot") : refused;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This timeout error is not wrapped, even for snapshots.
    if (left.count() <= 0) return Errorf("timed out after {} s", kRequestTimeout.count());

    std::string body;
    http::Request request;
    request.URL = current;
    request.UserAgent = kUserAgent;
    request.Headers = {{"Accept", std::string(accept)}, {"Accept-Language", "en-US,en;q=0.9"}};
    request.Timeout = left;
    // body lives inside the loop, so each redirect hop starts empty. body never grows past
    // maxBytes, so room cannot underflow. Example: with maxBytes 10, 8 bytes held and a 5-byte
    // chunk, 2 bytes are appended and false is returned.
    request.OnBody = [&](int64_t, const http::HeaderMap&, std::string_view chunk) {
      size_t room = maxBytes - body.size();
      body.append(chunk.substr(0, room));
      return body.size() < maxBytes;
    };
    http::Response response = http::Perform(request);
    if (!response.Received) {
      Error cause = response.Err ? response.Err : Errorf("no response");
      return snapshot ? Wrap(cause, "failed fetching snapshot") : cause;
    }
    int64_t status = response.StatusCode;
    // A 3xx with no Location, or an empty one, falls through and is judged as a final response.
    if (status >= 300 && status < 400) {
      auto location = response.Headers.find("Location");
      if (location != response.Headers.end() && !location->second.empty()) {
        if (hop >= kMaxRedirects) {
          Error cause = Errorf("stopped after {} redirects", kMaxRedirects);
          return snapshot ? Wrap(cause, "failed fetching snapshot") : cause;
        }
        // Only the first Location value is used. It is resolved against the current address, so
        // relative targets work, and the next pass checks its host.
        current = url::ResolveAbsolute(current, location->second.front());
        continue;
      }
    }
    // Snapshots accept any status below 400, while API lookups require exactly 200. An error
    // reported with a received response still fails the call.
    if (snapshot) {
      if (status >= 400) return Errorf("{} returned HTTP {} for this snapshot", kArchiveName, status);
      if (response.Err) return Wrap(response.Err, "failed reading snapshot content");
    } else {
      if (status != 200) return Errorf("Wayback API returned HTTP {}", status);
      if (response.Err) return response.Err;
    }
    return body;
  }
}

WaybackBrowser::Captures WaybackBrowser::calendarCaptures(const std::string& target, const std::string& dateQuery) {
  // Attempts whose request fails are skipped silently. Parsing without exceptions turns malformed
  // text into a value that itemsOf rejects, so those attempts are skipped too. If neither spelling
  // answers, the returned Captures holds a null Answer.
  for (const std::string& t : {target, WwwTwin(target)}) {
    Result<std::string> body = get(
        fmt::format("{}/__wb/calendarcaptures/2?url={}&date={}", baseURL_, queryEscape(t), dateQuery), kJSONAccept,
        kMaxLookupBytes, false);
    if (!body.ok()) continue;
    Json parsed = Json::parse(*body, nullptr, false);
    if (itemsOf(parsed) != nullptr) return {std::move(parsed), t};
  }
  return {};
}

// Two threads that miss the cache together both fetch, and the later write stores the same key.
std::vector<WaybackYearSummary> WaybackBrowser::GetYears(const std::string& url) {
  std::string target = StripScheme(url);
  if (target.empty()) return {};
  {
    std::shared_lock lock(yearsMu_);
    if (auto it = years_.find(target); it != years_.end()) return it->second;
  }
  std::vector<WaybackYearSummary> years;
  for (const std::string& t : {target, WwwTwin(target)}) {
    Result<std::string> body =
        get(fmt::format("{}/__wb/sparkline?output=json&url={}&collection=web", baseURL_, queryEscape(t)), kJSONAccept,
            kMaxLookupBytes, false);
    if (!body.ok()) continue;
    Json answer = Json::parse(*body, nullptr, false);
    // Each value under "years" must be an array of counts. Example: {"2019":[0,3,2]} gives {2019,
    // 5}. Keys that do not parse, years below 1 and sums of 0 or less are dropped.
    if (!answer.is_object() || !answer.contains("years") || !answer["years"].is_object()) continue;
    for (const auto& [key, counts] : answer["years"].items()) {
      std::optional<int64_t> year = parseInteger(key);
      if (!year || *year < 1 || !counts.is_array()) continue;
      int64_t sum = 0;
      for (const Json& c : counts) sum += ToInt(c);
      if (sum > 0) years.push_back({*year, sum});
    }
    // The twin is asked only when the target yields no year, and the two results are never merged.
    if (!years.empty()) break;
  }
  // Order comes from the numeric Year, not from the key text.
  std::sort(years.begin(), years.end(), [](const auto& a, const auto& b) { return a.Year < b.Year; });
  std::unique_lock lock(yearsMu_);
  // An empty result is cached too, so a target with no captures is not asked again until
  // ClearCache.
  years_[target] = years;
  return years;
}

std::vector<WaybackSnapshot> WaybackBrowser::GetCalendar(const std::string& url, int64_t year) {
  std::string target = StripScheme(url);
  if (target.empty()) return {};
  // A year below 1 is replaced before the key is built, so year 0 and the current year share one
  // cache entry.
  if (year < 1) year = currentYear();
  const std::string key = fmt::format("{}_{}", target, year);
  {
    std::shared_lock lock(calendarMu_);
    if (auto it = calendar_.find(key); it != calendar_.end()) return it->second;
  }
  // "&groupby=day" lands after date= and becomes its own query parameter.
  auto [answer, answered] = calendarCaptures(target, fmt::format("{}&groupby=day", year));
  const Json* items = itemsOf(answer);
  // A missing answer returns empty without being cached.
  if (items == nullptr) return {};

  std::vector<WaybackSnapshot> days;
  for (const Json& item : *items) {
    if (!item.is_array() || item.empty()) continue;
    // The code is either MMDD or YYYYMMDD. Example: 315 gives month 3, day 15, and 20240315 gives
    // (315)/100 = 3 and 15. The year always comes from the request.
    int64_t code = ToInt(item[0]);
    int64_t day = code % 100;
    int64_t month = code < 10000000 ? code / 100 : (code % 10000) / 100;
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    // A missing or non-positive status becomes 200, and a missing or non-positive count becomes 1.
    // Timestamps are set to midnight.
    int64_t status = item.size() > 1 ? ToInt(item[1]) : 0;
    int64_t count = item.size() > 2 ? ToInt(item[2]) : 0;
    std::string date = fmt::format("{:04d}{:02d}{:02d}", year, month, day);
    days.push_back({.Timestamp = date + "000000",
                    .DateFormatted = fmt::format("{:04d}-{:02d}-{:02d}", year, month, day),
                    .Year = year,
                    .Month = month,
                    .Day = day,
                    .OriginalURL = answered,
                    .StatusCode = status >= 1 ? status : 200,
                    .Length = count >= 1 ? count : 1,
                    .ArchiveURL = fmt::format("{}/web/{}/{}", baseURL_, date, answered),
                    .PreviewURL = fmt::format("{}/web/{}000000if_/{}", baseURL_, date, answered)});
  }
  // A stable sort keeps the archive's order among entries for the same day.
  std::stable_sort(days.begin(), days.end(),
                   [](const auto& a, const auto& b) { return std::tie(a.Month, a.Day) < std::tie(b.Month, b.Day); });
  std::unique_lock lock(calendarMu_);
  calendar_[key] = days;
  return days;
}

Result<std::vector<WaybackSnapshot>> WaybackBrowser::GetDaySnapshots(const std::string& url, const std::string& date) {
  std::string target = StripScheme(url);
  std::string digits(text::TrimSpace(date));
  // Removing dashes turns "2024-03-15" into "20240315". Only the length is checked, so the slices
  // of a non-digit string such as "abcdefgh" all decode to 0.
  std::erase(digits, '-');
  if (digits.size() != 8) return Errorf("invalid date format: expected YYYYMMDD");

  auto [answer, answered] = calendarCaptures(target, digits);
  const Json* items = itemsOf(answer);
  if (items == nullptr) return std::vector<WaybackSnapshot>{};

  const int64_t year = decimal(std::string_view(digits).substr(0, 4));
  const int64_t month = decimal(std::string_view(digits).substr(4, 2));
  const int64_t day = decimal(std::string_view(digits).substr(6, 2));
  const std::string dateFormatted = fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
  std::vector<WaybackSnapshot> captures;
  for (const Json& item : *items) {
    if (!item.is_array() || item.empty()) continue;
    std::string code = CaptureCodeText(item[0]);
    // Example: "123456.5" becomes "123456".
    if (size_t dot = code.find('.'); dot != std::string::npos) code.erase(dot);
    WaybackSnapshot s;
    std::string hh, mm, ss;
    // A code of 14 characters is used whole. A code under 6 characters means midnight of the
    // requested day. Otherwise the last six characters are read as hhmmss: "123456" gives 12:34:56
    // UTC.
    if (code.size() == 14) {
      s.Timestamp = code;
      hh = code.substr(8, 2), mm = code.substr(10, 2), ss = code.substr(12, 2);
    } else if (code.size() < 6) {
      s.Timestamp = fmt::format("{:04d}{:02d}{:02d}000000", year, month, day);
      // Setting this here stops the formatting below from overwriting it with empty fields.
      s.TimeFormatted = "00:00:00 UTC";
    } else {
      std::string hms = code.substr(code.size() - 6);
      s.Timestamp = fmt::format("{:04d}{:02d}{:02d}{}", year, month, day, hms);
      hh = hms.substr(0, 2), mm = hms.substr(2, 2), ss = hms.substr(4, 2);
    }
    if (s.TimeFormatted.empty()) s.TimeFormatted = fmt::format("{}:{}:{} UTC", hh, mm, ss);
    int64_t status = item.size() > 1 ? ToInt(item[1]) : 0;
    s.DateFormatted = dateFormatted;
    s.Year = year;
    s.Month = month;
    s.Day = day;
    s.OriginalURL = answered;
    s.StatusCode = status >= 1 ? status : 200;
    s.ArchiveURL = fmt::format("{}/web/{}/{}", baseURL_, s.Timestamp, answered);
    s.PreviewURL = fmt::format("{}/web/{}if_/{}", baseURL_, s.Timestamp, answered);
    captures.push_back(std::move(s));
  }
  // For 14-digit timestamps, text order is time order. Results are never cached, and Length stays
  // 0.
  std::stable_sort(captures.begin(), captures.end(),
                   [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  return captures;
}

std::vector<WaybackSnapshot> WaybackBrowser::GetSnapshots(const std::string& url) {
  std::vector<WaybackYearSummary> years = GetYears(url);
  // Years come back ascending, so front() is the earliest year. Both lookups use their caches.
  return GetCalendar(url, years.empty() ? currentYear() : years.front().Year);
}

Result<std::string> WaybackBrowser::GetSnapshotHTML(const std::string& snapshotURL) {
  std::string address(text::TrimSpace(snapshotURL));
  if (address.empty()) return Errorf("empty snapshot URL");
  url::URLParts parts;
  // Parsing first gives a readable error for a malformed URL; get would refuse the same URL only
  // by host.
  if (const char* why = url::SplitURL(address, parts)) return Errorf("invalid snapshot URL {}: {}", address, why);
  Result<std::string> body = get(address, kHTMLAccept, kMaxSnapshotBytes, true);
  if (!body.ok()) return body.error();

  // Escaping keeps a quote in the address from closing the href attribute.
  std::string base = fmt::format("<base href=\"{}\" />", text::EscapeHTML(address));
  // The lowercased copy has the body's length, so its offsets index body. Only a bare "<head>"
  // matches; a head tag with attributes leads to the tag being put at the very start.
  std::string lower = text::ToLowerASCII(*body);
  if (size_t head = lower.find("<head>"); head != std::string::npos) {
    body->insert(head + 6, "\n" + base);
  } else {
    body->insert(0, base + "\n");
  }
  return std::move(*body);
}

// Both the stripped target and the raw trimmed URL are erased as keys. Calendar keys have the form
// "target_year", so prefix matching clears every year of the target. The two locks are taken one
// after the other, never nested. The result is always true.
bool WaybackBrowser::ClearCache(const std::string& url) {
  const std::string target = StripScheme(url);
  const std::string trimmed(text::TrimSpace(url));
  {
    std::unique_lock lock(yearsMu_);
    years_.erase(target);
    years_.erase(trimmed);
  }
  std::unique_lock lock(calendarMu_);
  std::erase_if(calendar_, [&](const auto& entry) {
    return entry.first.starts_with(target) || entry.first.starts_with(trimmed);
  });
  return true;
}

// The function-local static is built once, in a thread-safe way, so the environment variable is
// read only on first use.
WaybackBrowser& ProcessWayback() {
  static WaybackBrowser browser(DefaultWaybackBaseURL());
  return browser;
}

}  // namespace brightwren::api
