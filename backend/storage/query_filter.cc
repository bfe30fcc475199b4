/*
 * Turns a page-list filter (category and sub-filter, or one issue, plus a search) into the WHERE
 * clause of a pages query, and maps sort keys to columns and their indexes. A fixed table of
 * categories supplies each view's base condition, its named sub-filters and a fallback. When the
 * stored page sets are current, BuildWhereClause swaps any condition that matches a stored set for
 * a lookup in page_sets, and the whole filter for a single set where it can. The file also builds
 * the full-text MATCH string for a search and looks up the conditions of page and image issues.
 */
#include "backend/storage/query_filter.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "backend/issues/definitions.h"
#include "backend/storage/schema.h"

namespace brightwren::storage {

namespace {

using issues::k2xx;
using issues::k3xx;
using issues::kInternal;

// The schema and hreflang tabs' conditions.
constexpr std::string_view kHasSchema = "url IN (SELECT DISTINCT page_url FROM structured_data)";
constexpr std::string_view kValidSchema = "url IN (SELECT page_url FROM structured_data WHERE is_valid = 1)";
constexpr std::string_view kHasHreflang = "url IN (SELECT DISTINCT source_url FROM hreflang_tags)";

// Pages with a 2xx status that have no structured_data row at all.
std::string noSchema() { return std::string(k2xx) + " AND url NOT IN (SELECT DISTINCT page_url FROM structured_data)"; }

constexpr std::string_view kSearch = "(url LIKE ? OR title LIKE ? OR h1 LIKE ? OR h2 LIKE ?)";
// Must equal the count of ? in kSearch: BuildWhereClause binds the same pattern once per
// placeholder.
constexpr int kSearchPlaceholders = 4;

// A sub-filter's key as the request names it, and its SQL condition.
struct Keyed {
  std::string key;
  std::string condition;
};

// The first name is the one PageViews reports; base is always applied, then one sub-filter's
// condition or else the fallback.
struct Category {
  std::vector<std::string> names;  // the key and its alias
  std::string base;
  std::vector<Keyed> subFilters;
  std::string fallback;  // for "all", empty and every unlisted key; may be empty
};

// A linear scan where the first match wins; an empty or unlisted key gives null, which sends the
// caller to the fallback.
const std::string* find(const std::vector<Keyed>& table, std::string_view key) {
  for (const Keyed& k : table)
    if (k.key == key) return &k.condition;
  return nullptr;
}

// A sub-filter that lists the rows of an issue. The category's base still
// applies; where the issue's condition holds it already, the repeat costs
// nothing.
Keyed issue(std::string key, std::string_view issueKey) {
  return {std::move(key), std::string(IssueCondition(issueKey))};
}

// Order here is the order PageViews lists the views in. Some keys share a condition (missing and
// h1_missing), so both spellings of a content sub-filter work.
std::vector<Category> buildCategories() {
  namespace i = issues;
  // Copied into std::string so the conditions below can be built with +.
  const std::string internal(kInternal), ok(k2xx), redirect(k3xx);
  return {
      {{"internal"},
       internal,
       {issue("2xx", i::kStatus2xx), issue("3xx", i::kStatus3xx), issue("errors", i::kStatus4xx5xx),
        issue("blocked", i::kBlockedRobots)},
       ""},
      {{"indexability"},
       internal,
       {issue("blocked", i::kBlockedRobots),
        issue("noindex", i::kNoindex),
        {"indexable", "indexable = 1 AND " + ok},
        issue("canonicalized", i::kCanonicalized)},
       ""},
      {{"snippets", "titles"},
       internal,
       {issue("over60", i::kTitleOver60), issue("missing", i::kTitleMissing), issue("under30", i::kTitleUnder30),
        issue("duplicate", i::kTitleDuplicate), issue("desc_missing", i::kDescMissing),
        issue("desc_over160", i::kDescOver160)},
       ok},
      {{"content", "headings"},
       internal,
       {issue("missing", i::kH1Missing),
        issue("h1_missing", i::kH1Missing),
        issue("h2_missing", i::kH2Missing),
        issue("multiple", i::kH1Multiple),
        issue("h1_multiple", i::kH1Multiple),
        issue("duplicate", i::kH1Duplicate),
        issue("h1_duplicate", i::kH1Duplicate),
        issue("duplicate_hash", i::kBodyHashDuplicate),
        {"low_word_count", ok + " AND word_count < 200"}},
       ok},
      {{"redirects"},
       internal,
       {{"301", "status_code = 301"},
        {"302", "status_code = 302"},
        issue("loops", i::kRedirectLoop),
        issue("chains", i::kRedirectChain),
        issue("canonical_redirect", i::kCanonicalRedirect)},
       redirect},
      {{"architecture", "graph"},
       internal,
       {{"deep", "depth > 3"},
        issue("orphans", i::kOrphans),
        {"no_outlinks", "outlinks = 0 AND " + ok},
        {"top_pagerank", "pagerank > 50.0"}},
       "status_code != 0"},
      {{"sitemaps"},
       internal,
       {{"in_sitemap", "in_sitemap = 1"},
        {"not_in_sitemap", "in_sitemap = 0 AND " + ok},
        {"sitemap_orphans", "in_sitemap = 1 AND inlinks = 0 AND id > 1"},
        issue("sitemap_non_indexable", i::kSitemapNonIndexable)},
       ""},
      {{"schema"},
       internal,
       {{"valid", std::string(kValidSchema)},
        {"no_schema", noSchema()},
        issue("invalid_json", i::kSchemaInvalidJSON),
        issue("missing_type", i::kSchemaMissingType)},
       std::string(kHasSchema)},
      {{"hreflang"},
       internal,
       {issue("invalid_lang", i::kHreflangInvalidLang), issue("missing_self", i::kHreflangMissingSelf),
        issue("target_broken", i::kHreflangTargetBroken), issue("non_reciprocal", i::kHreflangNonReciprocal)},
       std::string(kHasHreflang)},
      {{"custom"},
       internal + " AND " + ok,
       {{"empty", "(custom_extractions IS NULL OR custom_extractions = '' OR custom_extractions = '{}')"},
        {"extracted", "custom_extractions != '' AND custom_extractions != '{}' AND custom_extractions IS NOT NULL"}},
       ""},
  };
}

// Built on the first call; later calls return the same vector.
const std::vector<Category>& categories() {
  static const auto* c = new std::vector<Category>(buildCategories());  // Never destroyed: read until exit.
  return *c;
}

// Matches aliases too, so "titles" finds the snippets category.
const Category* findCategory(std::string_view name) {
  for (const Category& c : categories())
    for (const std::string& n : c.names)
      if (n == name) return &c;
  return nullptr;
}

// The image view's short names of the image issues.
constexpr std::pair<std::string_view, std::string_view> kImageIssueNames[] = {
    {"broken", issues::kImageBroken},
    {"over100kb", issues::kImageOver100KB},
    {"alt_over100", issues::kImageAltOver100},
    {"missing_alt", issues::kImageMissingAlt},
};

// Sort keys (PageRecord JSON keys), the columns they order by and the
// indexes that keep that order.
struct SortKey {
  std::string_view key;
  std::string_view column;
  std::string_view index;
};

// Only columns and index names listed here reach the SQL; an unlisted key falls back to id.
constexpr SortKey kSortColumns[] = {
    {"url", "url", "idx_pages_sort_url"},
    {"title", "title", "idx_pages_sort_title"},
    {"titleLen", "length(title)", "idx_pages_sort_title_len"},
    {"statusCode", "status_code", "idx_pages_sort_status"},
    {"responseTimeMs", "response_time_ms", "idx_pages_sort_response_time"},
    {"ttfbMs", "ttfb_ms", "idx_pages_sort_ttfb"},
    {"redirectUrl", "redirect_url", "idx_pages_sort_redirect_url"},
    {"links", "outlinks", "idx_pages_sort_outlinks"},
    {"h1", "h1", "idx_pages_sort_h1"},
    {"h1Count", "h1_count", "idx_pages_sort_h1_count"},
    {"h2", "h2", "idx_pages_sort_h2"},
    {"h2Count", "h2_count", "idx_pages_sort_h2_count"},
    {"wordCount", "word_count", "idx_pages_sort_word_count"},
    {"textRatio", "text_ratio", "idx_pages_sort_text_ratio"},
    {"bodyHash", "body_hash", "idx_pages_sort_body_hash"},
    {"canonical", "canonical", "idx_pages_sort_canonical"},
    {"indexable", "indexable", "idx_pages_sort_indexable"},
    {"charset", "charset", "idx_pages_sort_charset"},
    {"depth", "depth", "idx_pages_sort_depth"},
    {"inlinks", "inlinks", "idx_pages_sort_inlinks"},
    {"uniqueInlinks", "unique_inlinks", "idx_pages_sort_unique_inlinks"},
    {"pageRank", "pagerank", "idx_pages_sort_pagerank"},
    {"imagesCount", "images_count", "idx_pages_sort_images_count"},
};

// The terms of conditions that the sort indexes answer without the row.
constexpr std::string_view kStatusTerms[] = {
    kInternal,           "status_code >= 200", "status_code < 300",  "status_code >= 300",
    "status_code < 400", "status_code != 0",   "status_code = 301", "status_code = 302",
};

// Terms of the sub-filters and issues whose rows a sort index finds by its
// key, without reading the table.
constexpr std::pair<std::string_view, std::string_view> kNarrowingTerms[] = {
    {"length(title) > 60", "idx_pages_sort_title_len"},
    {"length(title) < 30", "idx_pages_sort_title_len"},
    {"(title IS NULL OR title = '')", "idx_pages_sort_title"},
    {"(h1 IS NULL OR h1 = '')", "idx_pages_sort_h1"},
    {"(h2 IS NULL OR h2 = '')", "idx_pages_sort_h2"},
    {"h1_count > 1", "idx_pages_sort_h1_count"},
    {"word_count < 200", "idx_pages_sort_word_count"},
    {"depth > 3", "idx_pages_sort_depth"},
    {"outlinks = 0", "idx_pages_sort_outlinks"},
    {"inlinks = 0", "idx_pages_sort_inlinks"},
    {"pagerank > 50.0", "idx_pages_sort_pagerank"},
};

// Calls onTerm with each term of a condition split at " AND ", until it
// returns false.
template <typename OnTerm>
bool everyTerm(std::string_view condition, OnTerm&& onTerm) {
  // Splits on the text " AND " only, without regard to parentheses; for "outlinks = 0 AND x" the
  // calls are "outlinks = 0", then "x".
  for (;;) {
    size_t split = condition.find(" AND ");
    // With no separator left, substr(0, npos) passes the whole remainder as the last term.
    if (!onTerm(condition.substr(0, split))) return false;
    if (split == std::string_view::npos) return true;
    // Five is the length of " AND ".
    condition.remove_prefix(split + 5);
  }
}

// Gives the index of the first term listed in kNarrowingTerms, stopping once found; empty when no
// term is listed.
std::string_view narrowingIndexOf(std::string_view condition) {
  std::string_view index;
  everyTerm(condition, [&](std::string_view term) {
    for (const auto& [known, name] : kNarrowingTerms)
      if (term == known) index = name;
    return index.empty();
  });
  return index;
}

// True only when every term is one of kStatusTerms; an empty condition yields one empty term,
// which is not listed, so it gives false.
bool testsStatusOnly(std::string_view condition) {
  return everyTerm(condition, [](std::string_view term) {
    return std::find(std::begin(kStatusTerms), std::end(kStatusTerms), term) != std::end(kStatusTerms);
  });
}

}  // namespace

void to_json(Json& j, const QueryFilter& f) {
  j = Json{{"category", f.Category}, {"subFilter", f.SubFilter}, {"activeIssue", f.ActiveIssue},
           {"search", f.Search},     {"sortBy", f.SortBy},       {"sortDesc", f.SortDesc},
           {"offset", f.Offset},     {"limit", f.Limit}};
}

void from_json(const Json& j, QueryFilter& f) {
  ReadField(j, "category", f.Category);
  ReadField(j, "subFilter", f.SubFilter);
  ReadField(j, "activeIssue", f.ActiveIssue);
  ReadField(j, "search", f.Search);
  ReadField(j, "sortBy", f.SortBy);
  ReadField(j, "sortDesc", f.SortDesc);
  ReadField(j, "offset", f.Offset);
  ReadField(j, "limit", f.Limit);
}

// Trims ASCII whitespace and wraps the rest in % for a LIKE substring match; "  foo " becomes
// "%foo%", and an all-space search becomes "%%". Any % or _ typed by the user stays a wildcard.
std::string SearchPattern(std::string_view search) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = search.find_first_not_of(kSpace);
  std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : search.substr(first, search.find_last_not_of(kSpace) - first + 1);
  return "%" + std::string(trimmed) + "%";
}

namespace {

// Appended to a set's key to name the set of its internal pages only.
constexpr std::string_view kInternalSuffix = "@internal";

// One set per listed issue plus the schema and hreflang conditions, keyed "#..." for the non-issue
// ones. Each also gets an "@internal" twin unless its condition already starts with the internal
// prefix.
std::vector<PageSet> buildPageSets() {
  namespace i = issues;
  std::vector<PageSet> sets;
  const std::string internalPrefix = std::string(kInternal) + " AND ";
  auto add = [&](std::string key, std::string condition) {
    bool internalAlready = condition.starts_with(internalPrefix);
    sets.push_back({key, std::move(condition)});
    // The twin's condition reads the base key's stored set rather than repeating the base
    // condition.
    if (!internalAlready)
      sets.push_back({key + std::string(kInternalSuffix), internalPrefix + StoredSetCondition(key)});
  };
  for (std::string_view key :
       {i::kTitleDuplicate, i::kH1Duplicate, i::kBodyHashDuplicate, i::kCanonicalized, i::kNoindex,
        i::kCanonicalRedirect, i::kCanonicalBroken, i::kCanonicalLoop, i::kRedirectChain, i::kRedirectLoop,
        i::kHreflangMissingSelf, i::kHreflangNonReciprocal, i::kHreflangInvalidLang, i::kHreflangTargetBroken,
        i::kSchemaInvalidJSON, i::kSchemaMissingType})
    add(std::string(key), std::string(IssueCondition(key)));
  add("#schema", std::string(kHasSchema));
  add("#schema_valid", std::string(kValidSchema));
  add("#no_schema", noSchema());
  add("#hreflang", std::string(kHasHreflang));
  return sets;
}

// The stored set of a condition, or null.
const PageSet* setOf(std::string_view condition) {
  for (const PageSet& s : PageSets())
    if (s.Condition == condition) return &s;
  return nullptr;
}

// The set that holds the internal rows of `set`: itself when its condition
// requires internal pages already.
const PageSet* internalSetOf(const PageSet& set) {
  std::string key = set.Key + std::string(kInternalSuffix);
  for (const PageSet& s : PageSets())
    if (s.Key == key) return &s;
  return &set;
}

}  // namespace

const std::vector<PageSet>& PageSets() {
  static const auto* sets = new std::vector<PageSet>(buildPageSets());  // Never destroyed: read until exit.
  return *sets;
}

// Every category bare, each of its sub-filters (aliases included), then every issue over page
// rows.
std::vector<QueryFilter> PageViews() {
  std::vector<QueryFilter> out;
  for (const Category& c : categories()) {
    out.push_back({.Category = c.names.front()});
    for (const Keyed& sub : c.subFilters) out.push_back({.Category = c.names.front(), .SubFilter = sub.key});
  }
  for (const issues::Definition& d : issues::Definitions())
    if (d.Over == issues::Rows::kPages) out.push_back({.ActiveIssue = std::string(d.Key)});
  return out;
}

std::string StoredSetCondition(std::string_view key) {
  return "id IN (SELECT page_id FROM page_sets WHERE code = " + std::to_string(PageSetCode(key)) + ")";
}

// An ActiveIssue overrides the category; an issue with no page condition, or an unknown category,
// adds nothing, leaving only the search or no WHERE at all.
WhereClause BuildWhereClause(const QueryFilter& filter, bool setsCurrent) {
  std::vector<std::string_view> conditions;
  WhereClause where;
  if (!filter.Search.empty()) {
    conditions.push_back(kSearch);
    where.args.assign(kSearchPlaceholders, SearchPattern(filter.Search));
  }
  if (!filter.ActiveIssue.empty()) {
    if (std::string_view c = IssueCondition(filter.ActiveIssue); !c.empty()) conditions.push_back(c);
  } else if (const Category* category = findCategory(filter.Category)) {
    conditions.push_back(category->base);
    if (const std::string* sub = find(category->subFilters, filter.SubFilter)) {
      conditions.push_back(*sub);
    } else if (!category->fallback.empty()) {
      conditions.push_back(category->fallback);
    }
  }
  std::vector<std::string> setConditions;
  // Each pushed string is viewed from `conditions`, so setConditions must not reallocate; one push
  // per condition at most fits this capacity.
  setConditions.reserve(conditions.size() + 1);  // `conditions` views its strings
  if (setsCurrent) {
    // The search's condition comes first and has no set.
    size_t first = filter.Search.empty() ? 0 : 1;
    // The set that alone stands for the entire filter, if any.
    const PageSet* whole = nullptr;
    for (size_t i = first; i < conditions.size(); ++i)
      if (const PageSet* s = setOf(conditions[i])) {
        // A lone set condition, as with an ActiveIssue that has a stored set.
        if (conditions.size() == 1) whole = s;
        // [kInternal, a set's condition], as with indexability/noindex, becomes that set's
        // "@internal" twin; the schema category with no sub-filter becomes "#schema@internal"
        // through its fallback.
        if (conditions.size() == 2 && i == 1 && conditions[0] == kInternal) whole = internalSetOf(*s);
        setConditions.push_back(StoredSetCondition(s->Key));
        conditions[i] = setConditions.back();
      }
    // Only without a search, whose condition has no set; the filter then collapses to one
    // page_sets lookup, and storedSet names it.
    if (whole != nullptr && first == 0) {
      where.storedSet = whole->Key;
      setConditions.assign(1, StoredSetCondition(whole->Key));
      conditions.assign(1, setConditions.back());
    }
  }
  for (size_t i = 0; i < conditions.size(); ++i) {
    where.sql += i == 0 ? " WHERE " : " AND ";
    where.sql += conditions[i];
  }
  where.statusOnly = filter.Search.empty() && std::all_of(conditions.begin(), conditions.end(), testsStatusOnly);
  // Taken from the first condition that has one; a swapped-in page_sets lookup never does, nor do
  // any status-only terms.
  for (std::string_view c : conditions)
    if (where.narrowingIndex.empty()) where.narrowingIndex = narrowingIndexOf(c);
  return where;
}

// Returns a column from the fixed table, never the given text; unknown or empty keys sort by id.
std::string_view MapSortColumn(std::string_view sortKey) {
  for (const SortKey& k : kSortColumns)
    if (k.key == sortKey) return k.column;
  return "id";
}

// Same lookup as MapSortColumn, giving the index that keeps that order.
std::string_view SortIndexName(std::string_view sortKey) {
  for (const SortKey& k : kSortColumns)
    if (k.key == sortKey) return k.index;
  return "idx_pages_sort_id";
}

namespace {

// The characters of `text` as LIKE reads them: a UTF-8 lead byte with the
// continuation bytes after it, or a lone byte.
std::vector<std::string_view> charactersOf(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = at + 1;
    if (static_cast<unsigned char>(text[at]) >= 0xC0)
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// A quoted full-text string: one token of either index.
std::string ftsString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// A long search names this many of its runs at most: any of them narrows as
// well as all of them.
constexpr size_t kMaxRuns = 32;

}  // namespace

// Builds a MATCH string from the LIKE pattern: each part between wildcards yields its
// three-character runs, quoted and joined with AND. "abcd" gives "abc" AND "bcd" with Short false.
// If no part reaches three characters, the whole parts are used instead and Short is true: "ab_c"
// gives "ab" AND "c". An empty search returns the default result.
SearchIndexQuery SearchIndexMatch(std::string_view search) {
  std::string pattern = SearchPattern(search);
  // Drops the leading and trailing % that SearchPattern always adds, so the pattern is never
  // shorter than two.
  std::string_view text = std::string_view(pattern).substr(1, pattern.size() - 2);
  // The query language ends a string at a NUL.
  if (text.find('\0') != std::string_view::npos) return {};
  // Every match holds each part between the wildcards.
  std::vector<std::vector<std::string_view>> parts(1);
  for (std::string_view c : charactersOf(text)) {
    if (c == "%" || c == "_") {
      // Repeated or leading wildcards do not open empty parts.
      if (!parts.back().empty()) parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  std::vector<std::string> runs;
  auto add = [&](std::string run) {
    // Skips repeats and stops adding after kMaxRuns runs.
    if (runs.size() < kMaxRuns && std::find(runs.begin(), runs.end(), run) == runs.end())
      runs.push_back(std::move(run));
  };
  auto joined = [&] {
    std::string match;
    for (const std::string& run : runs) match += (match.empty() ? "" : " AND ") + ftsString(run);
    return match;
  };
  for (const auto& part : parts)
    for (size_t i = 0; i + 3 <= part.size(); ++i)
      add(std::string(part[i]) + std::string(part[i + 1]) + std::string(part[i + 2]));
  if (!runs.empty()) return {.Short = false, .Match = joined()};
  for (const auto& part : parts) {
    std::string run;
    for (std::string_view c : part) run += c;
    if (!run.empty()) add(std::move(run));
  }
  if (runs.empty()) return {};
  return {.Short = true, .Match = joined()};
}

// Empty for an unknown key and for issues over image rows.
std::string_view IssueCondition(std::string_view issueKey) {
  const issues::Definition* d = issues::Find(issueKey);
  return d != nullptr && d->Over == issues::Rows::kPages ? std::string_view(d->Condition) : std::string_view();
}

// Empty for a short name not in kImageIssueNames.
std::string_view ImageIssueKey(std::string_view shortName) {
  for (const auto& [name, issueKey] : kImageIssueNames)
    if (name == shortName) return issueKey;
  return {};
}

// The image-row counterpart of IssueCondition: empty unless the issue is over images.
std::string_view ImageIssueCondition(std::string_view issueKey) {
  const issues::Definition* d = issues::Find(issueKey);
  return d != nullptr && d->Over == issues::Rows::kImages ? std::string_view(d->Condition) : std::string_view();
}

}  // namespace brightwren::storage
