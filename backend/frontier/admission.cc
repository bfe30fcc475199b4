/*
 * Decides whether the crawler may queue a URL. judge splits the URL and runs checks in a fixed
 * order: http or https with a host, length, distinct query names, crawl-trap heuristics, then the
 * exclude and include patterns; the first check that fails gives the verdict. Permits reduces the
 * verdict to a bool, and Refusal turns it into a message. isCrawlTrap looks for repetition among
 * decoded path segments and among query names. Compiled patterns are shared across rule sets
 * through one process-wide cache guarded by a mutex.
 */
#include "backend/frontier/admission.h"
#include "backend/text/text.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace brightwren::frontier {
namespace {

// Paths with more than this many segments are traps, and the same bound sizes the fixed arrays in
// judgePath, so splitting needs no allocation.
constexpr size_t kMaxSegments = 16;

// Compiled patterns by their text; a pattern that does not compile maps to
// null. Compiling is what costs, and a crawl uses one or two patterns.
std::shared_ptr<const re2::RE2> compilePattern(const std::string& pattern) {
  // An empty pattern means no filter: null makes judge skip that check.
  if (pattern.empty()) return nullptr;
  static std::mutex mu;  // Guards the cache below; a leaf.
  // Allocated and never freed, so the cache stays usable during static destruction.
  static auto* cache = new std::unordered_map<std::string, std::shared_ptr<const re2::RE2>>;
  std::scoped_lock lock(mu);
  if (auto it = cache->find(pattern); it != cache->end()) return it->second;
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  // A pattern that fails to compile is cached as null too, so it is not compiled again and judge
  // skips it.
  std::shared_ptr<const re2::RE2> entry = re->ok() ? re : nullptr;
  // Clearing bounds the cache at 64 entries; pointers already returned keep their patterns alive.
  if (cache->size() >= 64) cache->clear();
  cache->emplace(pattern, entry);
  return entry;
}

// Visits the decoded names of a form-encoded query, pairs separated by '&'.
// Returns false when any pair does not decode (a malformed escape, or a ';'
// in the pair); the well-formed names are visited anyway.
template <typename F>
bool forEachQueryName(std::string_view query, F&& visit) {
  bool ok = true;
  std::string name, value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no '&' left, this pair is the last one.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding ';' is skipped and marks the whole query malformed.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are skipped without marking the query malformed.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The value is decoded only to check that it decodes; only the name is visited. The two
    // buffers are reused across pairs.
    if (!url::PercentDecode(rawName, true, name) || !url::PercentDecode(rawValue, true, value)) {
      ok = false;
      continue;
    }
    visit(name);
  }
  return ok;
}

// The highest number of times one name occurs (0 for none), or the number of
// distinct names.
struct NameStats {
  // Example: "a=1&b=2&a=3&a" visits a, b, a, a, so maxRepeat is 3 and distinct is 2. wellFormed is
  // false when any pair failed to decode.
  size_t maxRepeat = 0;
  size_t distinct = 0;
  bool wellFormed = true;
};

NameStats queryNameStats(std::string_view query) {
  std::vector<std::string> names;
  NameStats stats;
  stats.wellFormed = forEachQueryName(query, [&](const std::string& name) { names.push_back(name); });
  // Sorting puts equal names next to each other, so one pass counts each run.
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size();) {
    size_t j = i;
    while (j < names.size() && names[j] == names[i]) ++j;
    stats.maxRepeat = std::max(stats.maxRepeat, j - i);
    ++stats.distinct;
    i = j;
  }
  return stats;
}

// kRoot ends the trap check as not a trap without looking at the query.
enum class PathVerdict { kRoot, kTrap, kClean };

PathVerdict judgePath(std::string_view rawPath) {
  // Reused per thread. decoded may point into it, and judgePath returns before any later call can
  // overwrite it.
  thread_local std::string buffer;
  std::string_view decoded = rawPath;
  if (rawPath.find('%') != std::string_view::npos) {
    // A path that fails to decode is judged clean.
    if (!url::PercentDecode(rawPath, false, buffer)) return PathVerdict::kClean;  // Escapes were validated.
    decoded = buffer;
  }
  std::string_view path = decoded;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "", "/" and "///" all count as the root.
  if (path.empty()) return PathVerdict::kRoot;

  // Counted on the decoded path, so escaped semicolons count too.
  if (std::count(decoded.begin(), decoded.end(), ';') >= 3) return PathVerdict::kTrap;

  std::array<std::string_view, kMaxSegments> segments;
  size_t n = 0;
  for (std::string_view rest = path;;) {
    // Sixteen segments are already stored and text remains, so the path has at least seventeen.
    if (n == kMaxSegments) return PathVerdict::kTrap;  // A 17th segment exists.
    size_t slash = rest.find('/');
    segments[n++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }

  struct Seen {
    std::string_view key;
    int count;
  };
  std::array<Seen, kMaxSegments> seen;
  size_t distinct = 0;
  for (size_t i = 0; i < n; ++i) {
    // The key is trimmed and cut at ';', so "a;x=1" and "a" count as the same segment. Empty
    // segments from "//" are skipped.
    std::string_view key = text::TrimSpace(segments[i]);
    key = key.substr(0, key.find(';'));
    if (key.empty()) continue;
    // A pair repeated back to back: in "/x/y/x/y", at i=3 the key y equals segments[1] and
    // segments[2] equals segments[0].
    if (i >= 3 && text::EqualsIgnoreCaseASCII(key, segments[i - 2]) && text::EqualsIgnoreCaseASCII(segments[i - 1], segments[i - 3]))
      return PathVerdict::kTrap;
    size_t k = 0;
    while (k < distinct && !text::EqualsIgnoreCaseASCII(seen[k].key, key)) ++k;
    if (k == distinct) seen[distinct++] = {key, 0};
    // A third occurrence anywhere, ignoring case, is a trap: "/a/b/a/c/A" trips at its last
    // segment.
    if (++seen[k].count >= 3) return PathVerdict::kTrap;
  }
  return PathVerdict::kClean;
}

}  // namespace

bool isCrawlTrap(const url::URLParts& parts) {
  PathVerdict verdict = judgePath(parts.path);
  // The query is checked only after a clean path, and a malformed query never counts as a trap.
  if (verdict != PathVerdict::kClean) return verdict == PathVerdict::kTrap;
  if (parts.query.empty()) return false;
  NameStats stats = queryNameStats(parts.query);
  return stats.wellFormed && stats.maxRepeat >= 3;
}

bool isCrawlTrap(std::string_view url) {
  url::URLParts parts;
  // A URL that SplitURL rejects is not reported as a trap.
  if (url::SplitURL(text::TrimSpace(url), parts)) return false;
  return isCrawlTrap(parts);
}

AdmissionRules::AdmissionRules() : AdmissionRules(project::CrawlConfig{}) {}

// judge treats a zero or negative limit as no limit.
AdmissionRules::AdmissionRules(const project::CrawlConfig& config)
    : maxURLLength(config.MaxURLLength),
      maxQueryParams(config.MaxQueryParams),
      include(compilePattern(config.IncludeRegex)),
      exclude(compilePattern(config.ExcludeRegex)) {}

AdmissionRules::Verdict AdmissionRules::judge(std::string_view url, url::URLParts& parts) const {
  // The split uses trimmed text, while the length and pattern checks use url as given.
  if (url::SplitURL(text::TrimSpace(url), parts)) return Verdict::kNotWeb;
  if (!text::EqualsIgnoreCaseASCII(parts.scheme, "http") && !text::EqualsIgnoreCaseASCII(parts.scheme, "https"))
    return Verdict::kNotWeb;
  if (!parts.hasAuthority || parts.host.empty()) return Verdict::kNotWeb;
  if (maxURLLength > 0 && url.size() > static_cast<uint64_t>(maxURLLength)) return Verdict::kTooLong;
  // Counts distinct names, so "a=1&a=2" is one parameter. The count applies whether or not the
  // query decoded fully.
  if (maxQueryParams > 0 && queryNameStats(parts.query).distinct > static_cast<uint64_t>(maxQueryParams))
    return Verdict::kTooManyParams;
  if (isCrawlTrap(parts)) return Verdict::kTrap;
  re2::StringPiece text(url.data(), url.size());
  // PartialMatch finds a match anywhere unless the pattern is anchored. Exclude is tested first,
  // so it wins over include.
  if (exclude && re2::RE2::PartialMatch(text, *exclude)) return Verdict::kExcluded;
  if (include && !re2::RE2::PartialMatch(text, *include)) return Verdict::kNotIncluded;
  return Verdict::kAdmitted;
}

// Fills the caller's parts through judge, so a caller can reuse the split.
bool AdmissionRules::Permits(std::string_view url, url::URLParts& parts) const {
  return judge(url, parts) == Verdict::kAdmitted;
}

bool AdmissionRules::Permits(std::string_view url) const {
  url::URLParts parts;
  return Permits(url, parts);
}

// An empty string means the URL is admitted.
std::string AdmissionRules::Refusal(std::string_view url) const {
  url::URLParts parts;
  switch (judge(url, parts)) {
    case Verdict::kAdmitted: return "";
    case Verdict::kNotWeb: return "it is not an http or https URL with a host";
    case Verdict::kTooLong: return fmt::format("it is longer than maxURLLength, {} bytes", maxURLLength);
    case Verdict::kTooManyParams: return fmt::format("it has more query parameters than maxQueryParams, {}", maxQueryParams);
    case Verdict::kTrap: return "it looks like a crawl trap";
    case Verdict::kExcluded: return "it matches excludeRegex";
    case Verdict::kNotIncluded: return "it does not match includeRegex";
  }
  // Reached only for a value outside the listed verdicts.
  return "";
}

}  // namespace brightwren::frontier
