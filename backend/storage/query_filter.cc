#include "backend/storage/query_filter.h"

#include <array>
#include <utility>

namespace brightwren::storage {

namespace {

// The named conditions every table below is written in.
constexpr std::string_view kInternal = "is_external = 0";
constexpr std::string_view k2xx = "status_code >= 200 AND status_code < 300";
constexpr std::string_view k3xx = "status_code >= 300 AND status_code < 400";
constexpr std::string_view kBlocked = "(status_code = 0 AND description LIKE '%robots.txt%')";

constexpr std::string_view kSearch = "(url LIKE ? OR title LIKE ? OR h1 LIKE ? OR h2 LIKE ?)";
constexpr int kSearchPlaceholders = 4;

// Rows whose `column` value is shared by another internal 2xx page with a
// non-empty value. `nonEmpty` is the column's own emptiness test.
std::string duplicateOf(std::string_view column, std::string_view nonEmpty) {
  std::string group = std::string(kInternal) + " AND " + std::string(k2xx) + " AND " + std::string(nonEmpty);
  return group + " AND " + std::string(column) + " IN (SELECT " + std::string(column) +
         " FROM pages WHERE " + group + " GROUP BY " + std::string(column) + " HAVING COUNT(*) > 1)";
}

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

struct Tables {
  std::vector<Keyed> issues;
  std::vector<Category> categories;
};

const std::string* find(const std::vector<Keyed>& table, std::string_view key) {
  for (const Keyed& k : table)
    if (k.key == key) return &k.condition;
  return nullptr;
}

Tables buildTables() {
  const std::string internal(kInternal), ok(k2xx), redirect(k3xx), blocked(kBlocked);
  const std::string internal2xx = internal + " AND " + ok + " AND ";
  const std::string titleDuplicate = duplicateOf("title", "title != '' AND title IS NOT NULL");
  const std::string h1Duplicate = duplicateOf("h1", "h1 != '' AND h1 IS NOT NULL");
  const std::string hashDuplicate = duplicateOf("body_hash", "body_hash != ''");

  const std::string redirectLoop = "url IN (SELECT initial_url FROM redirect_hops WHERE is_loop = 1)";
  const std::string redirectChain =
      "url IN (SELECT initial_url FROM redirect_hops GROUP BY initial_url HAVING MAX(hop_number) > 2)";
  const std::string canonicalRedirect =
      "canonical != '' AND canonical IS NOT NULL AND canonical != url AND canonical IN "
      "(SELECT url FROM pages WHERE status_code >= 300 AND status_code < 400)";
  const std::string sitemapNonIndexable =
      "in_sitemap = 1 AND (indexable = 0 OR status_code >= 300 OR (status_code = 0 AND description LIKE "
      "'%robots.txt%'))";
  const std::string schemaInvalid =
      "url IN (SELECT page_url FROM structured_data WHERE is_valid = 0 AND schema_type = 'Invalid JSON')";
  const std::string schemaNoType =
      "url IN (SELECT page_url FROM structured_data WHERE is_valid = 0 AND schema_type = 'Missing @type')";
  const std::string hreflangInvalid = "url IN (SELECT source_url FROM hreflang_tags WHERE is_valid_lang = 0)";
  const std::string hreflangNoSelf =
      "url IN (SELECT source_url FROM hreflang_tags GROUP BY source_url HAVING SUM(CASE WHEN is_self_ref = 1 "
      "THEN 1 ELSE 0 END) = 0)";
  const std::string hreflangBroken =
      "url IN (SELECT source_url FROM hreflang_tags WHERE target_status >= 400 OR (target_status = 0 AND "
      "target_url IN (SELECT url FROM pages WHERE status_code = 0 AND description NOT LIKE '%robots.txt%')))";
  const std::string hreflangNonReciprocal =
      "url IN (SELECT source_url FROM hreflang_tags WHERE is_reciprocal = 0 AND is_self_ref = 0 AND target_url "
      "IN (SELECT DISTINCT source_url FROM hreflang_tags))";

  const std::string noindex =
      ok + " AND indexable = 0 AND (canonical IS NULL OR canonical = '' OR canonical = url)";
  const std::string canonicalized = ok + " AND canonical != '' AND canonical IS NOT NULL AND canonical != url";
  const std::string titleOver60 = ok + " AND length(title) > 60";
  const std::string titleMissing = ok + " AND (title IS NULL OR title = '')";
  const std::string titleUnder30 = ok + " AND title != '' AND length(title) < 30";
  const std::string descMissing = ok + " AND (description IS NULL OR description = '')";
  const std::string descOver160 = ok + " AND length(description) > 160";
  const std::string h1Missing = ok + " AND (h1 IS NULL OR h1 = '')";
  const std::string h2Missing = ok + " AND (h2 IS NULL OR h2 = '')";
  const std::string h1Multiple = ok + " AND h1_count > 1";

  Tables t;
  t.issues = {
      {"noindex", internal + " AND " + noindex},
      {"orphans", internal + " AND inlinks = 0 AND status_code != 0 AND id > 1"},
      {"h1_missing", internal + " AND " + h1Missing},
      {"h2_missing", internal + " AND " + h2Missing},
      {"h1_multiple", internal + " AND " + h1Multiple},
      {"h1_duplicate", h1Duplicate},
      {"title_missing", internal + " AND " + titleMissing},
      {"title_duplicate", titleDuplicate},
      {"title_over60", internal + " AND " + titleOver60},
      {"title_under30", internal + " AND " + titleUnder30},
      {"desc_missing", internal + " AND " + descMissing},
      {"desc_over160", internal + " AND " + descOver160},
      {"canonicalized", internal + " AND " + canonicalized},
      {"blocked_robots", internal + " AND " + blocked},
      {"canonical_loop",
       internal + " AND url IN (SELECT p1.url FROM pages p1 JOIN pages p2 ON p1.canonical = p2.url WHERE "
                  "p2.canonical = p1.url AND p1.url != p2.url)"},
      {"canonical_broken",
       internal + " AND canonical != '' AND canonical IS NOT NULL AND canonical != url AND canonical IN "
                  "(SELECT url FROM pages WHERE status_code >= 400 OR status_code = 0)"},
      {"canonical_redirect", internal + " AND " + canonicalRedirect},
      {"redirect_loop", redirectLoop},
      {"redirect_chain", redirectChain},
      {"sitemap_non_indexable", internal + " AND " + sitemapNonIndexable},
      {"response_under500", internal + " AND status_code != 0 AND response_time_ms < 500"},
      {"response_500_1000",
       internal + " AND status_code != 0 AND response_time_ms >= 500 AND response_time_ms < 1000"},
      {"response_1000_2000",
       internal + " AND status_code != 0 AND response_time_ms >= 1000 AND response_time_ms < 2000"},
      {"response_over2000", internal + " AND status_code != 0 AND response_time_ms >= 2000"},
      {"schema_invalid_json", schemaInvalid},
      {"schema_missing_type", schemaNoType},
      {"hreflang_invalid_lang", hreflangInvalid},
      {"hreflang_missing_self", hreflangNoSelf},
      {"hreflang_target_broken", hreflangBroken},
      {"hreflang_non_reciprocal", hreflangNonReciprocal},
  };

  t.categories = {
      {{"internal"},
       internal,
       {{"2xx", ok},
        {"3xx", redirect},
        {"errors", "(status_code >= 400 OR (status_code = 0 AND description NOT LIKE '%robots.txt%'))"},
        {"blocked", blocked}},
       ""},
      {{"indexability"},
       internal,
       {{"blocked", blocked},
        {"noindex", noindex},
        {"indexable", "indexable = 1 AND " + ok},
        {"canonicalized", canonicalized}},
       ""},
      {{"snippets", "titles"},
       internal,
       {{"over60", titleOver60},
        {"missing", titleMissing},
        {"under30", titleUnder30},
        {"duplicate", ok + " AND " + titleDuplicate},
        {"desc_missing", descMissing},
        {"desc_over160", descOver160}},
       ok},
      {{"content", "headings"},
       internal,
       {{"missing", h1Missing},
        {"h1_missing", h1Missing},
        {"h2_missing", h2Missing},
        {"multiple", h1Multiple},
        {"h1_multiple", h1Multiple},
        {"duplicate", ok + " AND " + h1Duplicate},
        {"h1_duplicate", ok + " AND " + h1Duplicate},
        {"duplicate_hash", ok + " AND " + hashDuplicate},
        {"low_word_count", ok + " AND word_count < 200"}},
       ok},
      {{"redirects"},
       internal,
       {{"301", "status_code = 301"},
        {"302", "status_code = 302"},
        {"loops", redirectLoop},
        {"chains", redirectChain},
        {"canonical_redirect", canonicalRedirect}},
       redirect},
      {{"architecture", "graph"},
       internal,
       {{"deep", "depth > 3"},
        {"orphans", "inlinks = 0 AND status_code != 0 AND id > 1"},
        {"no_outlinks", "outlinks = 0 AND " + ok},
        {"top_pagerank", "pagerank > 50.0"}},
       "status_code != 0"},
      {{"sitemaps"},
       internal,
       {{"in_sitemap", "in_sitemap = 1"},
        {"not_in_sitemap", "in_sitemap = 0 AND " + ok},
        {"sitemap_orphans", "in_sitemap = 1 AND inlinks = 0 AND id > 1"},
        {"sitemap_non_indexable", sitemapNonIndexable}},
       ""},
      {{"schema"},
       internal,
       {{"valid", "url IN (SELECT page_url FROM structured_data WHERE is_valid = 1)"},
        {"no_schema", ok + " AND url NOT IN (SELECT DISTINCT page_url FROM structured_data)"},
        {"invalid_json", schemaInvalid},
        {"missing_type", schemaNoType}},
       "url IN (SELECT DISTINCT page_url FROM structured_data)"},
      {{"hreflang"},
       internal,
       {{"invalid_lang", hreflangInvalid},
        {"missing_self", hreflangNoSelf},
        {"target_broken", hreflangBroken},
        {"non_reciprocal", hreflangNonReciprocal}},
       "url IN (SELECT DISTINCT source_url FROM hreflang_tags)"},
      {{"custom"},
       internal + " AND " + ok,
       {{"empty", "(custom_extractions IS NULL OR custom_extractions = '' OR custom_extractions = '{}')"},
        {"extracted", "custom_extractions != '' AND custom_extractions != '{}' AND custom_extractions IS NOT NULL"}},
       ""},
  };
  return t;
}

const Tables& tables() {
  static const Tables* t = new Tables(buildTables());  // Never destroyed: read until exit.
  return *t;
}

const Category* findCategory(std::string_view name) {
  for (const Category& c : tables().categories)
    for (const std::string& n : c.names)
      if (n == name) return &c;
  return nullptr;
}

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
  auto read = [&](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  read("category", f.Category);
  read("subFilter", f.SubFilter);
  read("activeIssue", f.ActiveIssue);
  read("search", f.Search);
  read("sortBy", f.SortBy);
  read("sortDesc", f.SortDesc);
  read("offset", f.Offset);
  read("limit", f.Limit);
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
    if (const std::string* issue = find(tables().issues, filter.ActiveIssue)) conditions.push_back(*issue);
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
  const std::string* condition = find(tables().issues, issueKey);
  return condition ? std::string_view(*condition) : std::string_view();
}

}  // namespace brightwren::storage
