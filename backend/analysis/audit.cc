/*
 * Judges single crawled pages without shared state. EvaluateIndexability walks an ordered list of
 * rules and stops at the first that applies, consulting CanonicalPointsElsewhere last.
 * AuditPagination instead normalises the page, canonical and rel links through url::Normalize
 * before comparing them. The helpers below compare raw strings, so only the pagination check sees
 * normalised URLs.
 */
#include "backend/analysis/audit.h"

#include "backend/crawler/url/url.h"
#include "backend/text/text.h"

namespace brightwren::analysis {

namespace {

// A plain substring test, so "subpage=" or a "/page/" segment anywhere in the URL also counts as
// paginated.
bool isPaginatedURL(std::string_view url) {
  return url.find("page=") != std::string_view::npos || url.find("/page/") != std::string_view::npos;
}

std::string_view withoutFragment(std::string_view url) { return url.substr(0, url.find('#')); }

bool isHTTPURL(std::string_view url) {
  auto hasPrefix = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && text::EqualsIgnoreCaseASCII(url.substr(0, prefix.size()), prefix);
  };
  return hasPrefix("http://") || hasPrefix("https://");
}

}  // namespace

bool CanonicalPointsElsewhere(std::string_view canonicalURL, std::string_view pageURL) {
  std::string_view canonical = text::TrimSpace(canonicalURL);
  if (canonical.empty() || !isHTTPURL(canonical)) return false;
  return withoutFragment(canonical) != withoutFragment(text::TrimSpace(pageURL));
}

Indexability EvaluateIndexability(int64_t statusCode, bool blockedByRobots, bool noindex,
                                  std::string_view canonicalURL, std::string_view pageURL) {
  if (blockedByRobots) return {false, "Blocked by robots.txt"};
  if (statusCode >= 300 && statusCode <= 399) return {false, "Redirect (3xx)"};
  if (statusCode >= 400 && statusCode <= 499) return {false, "Client Error (4xx)"};
  if (statusCode >= 500 || statusCode == 0) return {false, "Server Error / Unreachable"};
  if (noindex) return {false, "Noindex Directive"};
  if (CanonicalPointsElsewhere(canonicalURL, pageURL)) return {false, "Canonicalised"};
  return {true, "Indexable"};
}

std::vector<std::string> AuditPagination(std::string_view pageURL, std::string_view canonicalURL,
                                         std::string_view relPrev, std::string_view relNext, int64_t statusCode) {
  std::vector<std::string> codes;
  // Only statuses 200-399 are audited, so a 404 or a 199 yields no codes even with a
  // self-referencing prev.
  if (statusCode < 200 || statusCode > 399) return codes;
  std::string url = url::Normalize(pageURL);
  std::string prev = url::Normalize(relPrev);
  std::string next = url::Normalize(relNext);
  std::string canonical = url::Normalize(canonicalURL);
  // Checked on the normalised values, so a link that normalises to empty counts as absent.
  if (prev.empty() && next.empty()) return codes;

  if ((!prev.empty() && url == prev) || (!next.empty() && url == next)) codes.emplace_back(kPaginationLoop);
  if (!prev.empty() && prev == next) codes.emplace_back(kPaginationEqualPrevNext);
  // A rel next alone does not make a plain URL paginated; a rel prev or a page marker in the URL
  // does.
  bool paginated = !prev.empty() || isPaginatedURL(url);
  if (!canonical.empty() && canonical != url && paginated && !isPaginatedURL(canonical))
    codes.emplace_back(kPaginationCanonicalToRoot);
  return codes;
}

}  // namespace brightwren::analysis
