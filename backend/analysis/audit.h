#pragma once

// The per-page judgements made while a crawl runs: whether a page is
// indexable, and which on-page issues it shows at the moment it arrives. All
// pure functions, safe on any thread; only the duplicate checks read the
// shared tracker.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/analysis/duplicate_tracker.h"

namespace brightwren::analysis {

// Issue codes, the same words as the issue keys of the result filters.
inline constexpr std::string_view kBlockedRobots = "blocked_robots";
inline constexpr std::string_view kTitleMissing = "title_missing";
inline constexpr std::string_view kTitleOver60 = "title_over60";
inline constexpr std::string_view kTitleUnder30 = "title_under30";
inline constexpr std::string_view kTitleDuplicate = "title_duplicate";
inline constexpr std::string_view kH1Missing = "h1_missing";
inline constexpr std::string_view kH1Duplicate = "h1_duplicate";
inline constexpr std::string_view kH1Multiple = "h1_multiple";
inline constexpr std::string_view kNoindex = "noindex";
inline constexpr std::string_view kCanonicalized = "canonicalized";
inline constexpr std::string_view kPaginationLoop = "pagination_loop";
inline constexpr std::string_view kPaginationEqualPrevNext = "pagination_equal_prev_next";
inline constexpr std::string_view kPaginationCanonicalToRoot = "pagination_canonical_to_root";

// Title lengths in UTF-8 bytes; fixed, whatever the crawl configuration says.
inline constexpr size_t kTitleMaxBytes = 60;
inline constexpr size_t kTitleMinBytes = 30;

// The indexable flag stored with a page, and why. Callers use the flag; the
// reason is informational and points at a static text.
struct Indexability {
  bool indexable = false;
  std::string_view reason;
};

// The first rule that applies: blocked by robots.txt, a 3xx, a 4xx, a 5xx or
// no response (status 0), a noindex directive (meta robots or X-Robots-Tag,
// combined by the caller), a canonical that differs from the page URL once
// both are trimmed of white space; otherwise indexable (statuses 1-199
// included).
Indexability EvaluateIndexability(int64_t statusCode, bool blockedByRobots, bool noindex,
                                  std::string_view canonicalURL, std::string_view pageURL);

// What the audit reads of one page.
struct PageAuditInput {
  std::string_view url;
  std::string_view title;
  std::string_view h1;  // The first h1's text.
  std::string_view canonical;
  int64_t h1Count = 0;
  int64_t statusCode = 0;
  bool blockedByRobots = false;
  bool noindex = false;
};

// The on-page issue codes of one page, in a fixed order: a page blocked by
// robots.txt gets "blocked_robots" alone, a page without a 2xx status gets
// none; otherwise the title codes, the h1 codes, "noindex" and
// "canonicalized". The duplicate codes need a tracker in which the page was
// recorded first; without one (nullptr) they are never raised.
std::vector<std::string> AuditPage(const PageAuditInput& page, const DuplicateTracker* tracker);

// The pagination codes of a 2xx or 3xx page that declares rel prev or rel
// next, compared after URL normalisation: a link to itself, prev equal to
// next, and a paginated page whose canonical points to a page that is not
// paginated.
std::vector<std::string> AuditPagination(std::string_view pageURL, std::string_view canonicalURL,
                                         std::string_view relPrev, std::string_view relNext, int64_t statusCode);

}  // namespace brightwren::analysis
