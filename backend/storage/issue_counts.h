#pragma once

// How many URLs have each issue, for the issue sidebar and the sub-filter
// menus. Each count uses the condition of its issue definition, the one the
// filters list rows with, so a count and its list agree; the exceptions are
// the issues recorded in a table of their own (redirect hops, hreflang tags,
// structured data), counted as the distinct URLs found there, and the image
// counts, read only from the image summary.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/storage/database.h"

namespace brightwren::storage {

// A plain value; JSON keys in field order, lower camel case.
struct IssueCounts {
  int64_t Status2xxIndexable = 0;
  int64_t Status2xxNonIndexable = 0;
  int64_t Status3xx = 0;
  int64_t Status4xx5xx = 0;
  int64_t StatusBlocked = 0;
  int64_t TitleMissing = 0;
  int64_t TitleDuplicate = 0;
  int64_t TitleOver60 = 0;
  int64_t TitleUnder30 = 0;
  int64_t DescMissing = 0;
  int64_t DescOver160 = 0;
  int64_t H1Missing = 0;
  int64_t H1Duplicate = 0;
  int64_t H1Multiple = 0;
  int64_t H2Missing = 0;
  int64_t BodyHashDuplicate = 0;
  int64_t Canonicalized = 0;
  int64_t Noindex = 0;
  int64_t BlockedRobots = 0;
  int64_t Orphans = 0;
  int64_t RedirectChain = 0;
  int64_t RedirectLoop = 0;
  int64_t CanonicalRedirect = 0;
  int64_t CanonicalBroken = 0;
  int64_t CanonicalLoop = 0;
  int64_t ImageMissingAlt = 0;
  int64_t ImageAltOver100 = 0;
  int64_t ImageBroken = 0;
  int64_t ImageOver100KB = 0;
  int64_t HreflangMissingSelfRef = 0;
  int64_t HreflangNonReciprocal = 0;
  int64_t HreflangInvalidLang = 0;
  int64_t HreflangTargetBroken = 0;
  int64_t SchemaInvalidJSON = 0;
  int64_t SchemaMissingType = 0;
  int64_t SitemapNonIndexable = 0;
  int64_t ExternalBroken = 0;

  bool operator==(const IssueCounts&) const = default;
};

void to_json(Json& j, const IssueCounts& c);

// The conditions over `pages` that the counts test row by row while the
// stored sets are current (the others are read from the sets or from other
// tables). WriteViewCounts keeps the
// count of each beside the views', and a count from scratch reads them there
// while they are current.
std::vector<std::string> IssuePageConditions();

// Every count of `db`. With no handle: all zero. Only the failure of the
// first query (the nineteen counts over `pages`) is reported; a later query
// that fails leaves its count at zero. The image counts stay zero until the
// image summary has rows. Takes no database lock of its own.
//
// The counts are kept in the file (`issue_totals`) once taken, and read from
// there until a table they count is written or the schema changes; a file
// that cannot be written at once is counted again on the next call.
Result<IssueCounts> ExecuteIssueCounts(Database* db);

// The count of an image issue (its key) kept in the file, while the kept
// image counts are current; none for any other key. It is the number of image
// summary rows the issue lists.
std::optional<int64_t> StoredImageIssueCount(Connection& conn, std::string_view issueKey);

// Whether the counts kept in the file are current: taken under the schema
// as it is and not made stale by a write since.
bool IssueTotalsCurrent(Connection& conn);

// Runs `change`, a change of the schema that leaves every row as it was
// (indexes built or dropped), and keeps the kept counts current across it
// when they were before, whether or not it succeeds.
Error KeepIssueTotalsAcross(Connection& conn, const std::function<Error()>& change);

// For the summary rebuild, within its transaction and after it: counts the
// image issues of the new summary and keeps them, apart from the other
// counts, until the next rebuild (writes to other tables leave them be); when
// the other kept counts were current before it (`wereCurrent`), puts them
// there too and keeps those current under the schema the rebuild left. A
// failure empties every kept count.
void RecountStoredImageIssues(Connection& conn, bool wereCurrent);

// The counts during a crawl, kept up as it writes: the first call of a pin
// (PinCurrentDatabase) takes them whole, later ones add what the rows
// written since bring. Rows updated in place and issues that depend on pages
// still to come (canonical targets, orphans, hreflang, which the post-crawl
// analysis settles) wait for the exact count after the crawl. Calls are
// serialised; takes no database lock of its own.
Result<IssueCounts> ExecuteRunningIssueCounts(Database* db);

}  // namespace brightwren::storage
