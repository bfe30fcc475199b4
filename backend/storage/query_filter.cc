#include "backend/storage/query_filter.h"

#include <array>
#include <utility>

#include "backend/issues/definitions.h"

namespace brightwren::storage {

namespace {

using issues::k2xx;
using issues::k3xx;
using issues::kInternal;

constexpr std::string_view kSearch = "(url LIKE ? OR title LIKE ? OR h1 LIKE ? OR h2 LIKE ?)";
constexpr int kSearchPlaceholders = 4;

struct Keyed {
  std::string key;
  std::string condition;
};

struct Category {
  std::vector<std::string> names;  // the key and its alias
  std::string base;
  std::vector<Keyed> subFilters;
  std::string fallback;  // for "all", empty and every unlisted key; may be empty
};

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

std::vector<Category> buildCategories() {
  namespace i = issues;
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
       {{"valid", "url IN (SELECT page_url FROM structured_data WHERE is_valid = 1)"},
        {"no_schema", ok + " AND url NOT IN (SELECT DISTINCT page_url FROM structured_data)"},
        issue("invalid_json", i::kSchemaInvalidJSON),
        issue("missing_type", i::kSchemaMissingType)},
       "url IN (SELECT DISTINCT page_url FROM structured_data)"},
      {{"hreflang"},
       internal,
       {issue("invalid_lang", i::kHreflangInvalidLang), issue("missing_self", i::kHreflangMissingSelf),
        issue("target_broken", i::kHreflangTargetBroken), issue("non_reciprocal", i::kHreflangNonReciprocal)},
       "url IN (SELECT DISTINCT source_url FROM hreflang_tags)"},
      {{"custom"},
       internal + " AND " + ok,
       {{"empty", "(custom_extractions IS NULL OR custom_extractions = '' OR custom_extractions = '{}')"},
        {"extracted", "custom_extractions != '' AND custom_extractions != '{}' AND custom_extractions IS NOT NULL"}},
       ""},
  };
}

const std::vector<Category>& categories() {
  static const auto* c = new std::vector<Category>(buildCategories());  // Never destroyed: read until exit.
  return *c;
}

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

// Sort keys (PageRecord JSON keys) and the columns they order by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kSortColumns = {{
    {"url", "url"},
    {"title", "title"},
    {"titleLen", "length(title)"},
    {"statusCode", "status_code"},
    {"responseTimeMs", "response_time_ms"},
    {"ttfbMs", "ttfb_ms"},
    {"redirectUrl", "redirect_url"},
    {"links", "outlinks"},
    {"h1", "h1"},
    {"h1Count", "h1_count"},
    {"h2", "h2"},
    {"h2Count", "h2_count"},
    {"wordCount", "word_count"},
    {"textRatio", "text_ratio"},
    {"bodyHash", "body_hash"},
    {"canonical", "canonical"},
    {"indexable", "indexable"},
    {"charset", "charset"},
    {"depth", "depth"},
    {"inlinks", "inlinks"},
    {"uniqueInlinks", "unique_inlinks"},
    {"pageRank", "pagerank"},
    {"imagesCount", "images_count"},
}};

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

std::string SearchPattern(std::string_view search) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = search.find_first_not_of(kSpace);
  std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : search.substr(first, search.find_last_not_of(kSpace) - first + 1);
  return "%" + std::string(trimmed) + "%";
}

WhereClause BuildWhereClause(const QueryFilter& filter) {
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
  for (size_t i = 0; i < conditions.size(); ++i) {
    where.sql += i == 0 ? " WHERE " : " AND ";
    where.sql += conditions[i];
  }
  return where;
}

std::string_view MapSortColumn(std::string_view sortKey) {
  for (const auto& [key, column] : kSortColumns)
    if (key == sortKey) return column;
  return "id";
}

std::string_view IssueCondition(std::string_view issueKey) {
  const issues::Definition* d = issues::Find(issueKey);
  return d != nullptr && d->Over == issues::Rows::kPages ? std::string_view(d->Condition) : std::string_view();
}

std::string_view ImageIssueKey(std::string_view shortName) {
  for (const auto& [name, issueKey] : kImageIssueNames)
    if (name == shortName) return issueKey;
  return {};
}

std::string_view ImageIssueCondition(std::string_view issueKey) {
  const issues::Definition* d = issues::Find(issueKey);
  return d != nullptr && d->Over == issues::Rows::kImages ? std::string_view(d->Condition) : std::string_view();
}

}  // namespace brightwren::storage
