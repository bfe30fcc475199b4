#pragma once

// The per-page judgements: whether a page is indexable, and the pagination
// codes of a page that declares rel prev or next. Pure functions, safe on any
// thread. Every other issue is judged over the stored crawl by the conditions
// of the issue definitions, so it never depends on the order pages arrive in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brightwren::analysis {

inline constexpr std::string_view kPaginationLoop = "pagination_loop";
inline constexpr std::string_view kPaginationEqualPrevNext = "pagination_equal_prev_next";
inline constexpr std::string_view kPaginationCanonicalToRoot = "pagination_canonical_to_root";

// The indexable flag stored with a page, and why. Callers use the flag; the
// reason is informational and points at a static text.
struct Indexability {
  bool indexable = false;
  std::string_view reason;
};

// True when the canonical makes the page canonicalised: an http or https
// URL that differs from the page URL once both are trimmed of white space and
// of their fragments. A canonical of another scheme (file:, say) is invalid
// and points nowhere.
bool CanonicalPointsElsewhere(std::string_view canonicalURL, std::string_view pageURL);

// The first rule that applies: blocked by robots.txt, a 3xx, a 4xx, a 5xx or
// no response (status 0), a noindex directive (meta robots or X-Robots-Tag,
// combined by the caller), a canonical that points elsewhere
// (CanonicalPointsElsewhere); otherwise indexable (statuses 1-199 included).
Indexability EvaluateIndexability(int64_t statusCode, bool blockedByRobots, bool noindex,
                                  std::string_view canonicalURL, std::string_view pageURL);

// The pagination codes of a 2xx or 3xx page that declares rel prev or rel
// next, compared after URL normalisation: a link to itself, prev equal to
// next, and a paginated page whose canonical points to a page that is not
// paginated.
std::vector<std::string> AuditPagination(std::string_view pageURL, std::string_view canonicalURL,
                                         std::string_view relPrev, std::string_view relNext, int64_t statusCode);

}  // namespace brightwren::analysis
