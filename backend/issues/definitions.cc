/*
 * Defines the fixed catalogue of crawl issues: each entry pairs a key, label and group with an SQL
 * condition over the pages or images table, assembled with fmt from shared fragments such as
 * kInternal and k2xx. The list is built once on the first call to Definitions and kept until exit,
 * so Find can hand out pointers into it. Duplicate issues share their row filter with
 * DuplicateGroups, and DefinitionsJSON exposes only the key, label and group of each entry, in
 * list order.
 */
#include "backend/issues/definitions.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brightwren::issues {

namespace {

constexpr std::string_view kResponseCodes = "Response Codes";
constexpr std::string_view kTitlesSnippets = "Titles & Snippets";
constexpr std::string_view kHeadingsContent = "Headings & Content";
constexpr std::string_view kIndexability = "Indexability & Directives";
constexpr std::string_view kRedirectsCanonicals = "Redirects & Canonicals";
constexpr std::string_view kSitemaps = "Sitemaps";
constexpr std::string_view kImagesMedia = "Images & Media";
constexpr std::string_view kHreflang = "Hreflang & International";
constexpr std::string_view kStructuredData = "Structured Data";
constexpr std::string_view kArchitecture = "Site Architecture";

// Groups returns this array, so its order is the order callers see.
constexpr std::string_view kGroups[] = {
    kResponseCodes, kTitlesSnippets, kHeadingsContent, kIndexability, kRedirectsCanonicals,
    kSitemaps,      kImagesMedia,    kHreflang,        kStructuredData, kArchitecture,
};

// Internal 2xx pages with a non-empty value; `nonEmpty` is the column's own
// emptiness test.
DuplicateGroup duplicateGroup(std::string_view key, std::string_view column, std::string_view nonEmpty) {
  // For title the filter reads kInternal AND k2xx AND title != '' AND title IS NOT NULL.
  return {key, column, fmt::format("{} AND {} AND {}", kInternal, k2xx, nonEmpty)};
}

const std::vector<DuplicateGroup>& duplicateGroups() {
  // Initialised on the first call; the language makes that happen once even when threads race to
  // it.
  static const auto* groups = new std::vector<DuplicateGroup>{
      duplicateGroup(kTitleDuplicate, "title", "title != '' AND title IS NOT NULL"),
      duplicateGroup(kH1Duplicate, "h1", "h1 != '' AND h1 IS NOT NULL"),
      duplicateGroup(kBodyHashDuplicate, "body_hash", "body_hash != ''"),
  };  // Never destroyed: read until exit.
  return *groups;
}

// Rows whose value is shared by another row of the group.
std::string duplicateOf(std::string_view key) {
  for (const DuplicateGroup& g : duplicateGroups())
    if (g.Key == key)
      return fmt::format("{0} AND {1} IN (SELECT {1} FROM pages WHERE {0} GROUP BY {1} HAVING COUNT(*) > 1)", g.Rows,
                         g.Column);
  // An unknown key yields the condition 0, which matches no row.
  return "0";
}

// Gives the calls below a default of no table prefix.
std::string canonicalTarget(std::string_view table = "") { return CanonicalTarget(table); }

// The canonical points to another URL: only an http or https canonical
// points anywhere (one of another scheme, such as file:, is invalid), and a
// fragment plays no part.
std::string pointsElsewhere() {
  return fmt::format("(canonical LIKE 'http://%' OR canonical LIKE 'https://%') AND {} != url", canonicalTarget());
}

Definition onPages(std::string_view key, std::string_view label, std::string_view group, std::string condition) {
  // Page conditions filter the pages table directly and carry no URL subquery.
  return {key, label, group, Rows::kPages, std::move(condition), ""};
}

Definition listedIn(std::string_view key, std::string_view label, std::string_view group, std::string pageURLs) {
  // The subquery both becomes the url IN (...) condition and is kept whole as the last field.
  return {key, label, group, Rows::kPages, "url IN (" + pageURLs + ")", std::move(pageURLs)};
}

Definition onImages(std::string_view key, std::string_view label, std::string condition) {
  return {key, label, kImagesMedia, Rows::kImages, std::move(condition), ""};
}

// Lengths are SQLite's length(): characters, not bytes, of the text as
// stored, surrounding white space included.
std::vector<Definition> build() {
  const std::string internal(kInternal);
  // These prefixes end in AND so a condition can be appended to them directly.
  const std::string internal2xx = fmt::format("{} AND {} AND ", kInternal, k2xx);
  const std::string internalHTML = fmt::format("{} AND {} AND {} AND ", kInternal, k2xx, kHTML);
  const std::string responded = internal + " AND status_code != 0 AND ";
  const std::string canonicalElsewhere = "(" + pointsElsewhere() + ")";

  // Some conditions handle NULL on purpose: in Noindex a NULL canonical makes canonicalElsewhere
  // NULL, and NOT NULL would drop the row, so COALESCE turns it into 0 and the page counts. Status
  // 0 counts as an error unless its description mentions robots.txt, the response-time buckets are
  // half-open and leave out status 0, and orphans skip id 1.
  return {
      onPages(kStatus2xx, "2xx Success", kResponseCodes, fmt::format("{} AND {}", kInternal, k2xx)),
      onPages(kStatus3xx, "3xx Redirects", kResponseCodes, fmt::format("{} AND {}", kInternal, k3xx)),
      onPages(kStatus4xx5xx, "Errors 4xx/5xx", kResponseCodes,
              internal + " AND (status_code >= 400 OR (status_code = 0 AND description NOT LIKE '%robots.txt%'))"),
      // Fetched external pages; the external view lists link targets instead.
      onPages(kExternalBroken, "External: Broken Link", kResponseCodes,
              "is_external = 1 AND (status_code >= 400 OR status_code = 0)"),
      onPages(kResponseUnder500, "Response Time: Under 500 ms", kResponseCodes,
              responded + "response_time_ms < 500"),
      onPages(kResponse500To1000, "Response Time: 500 ms to 1 s", kResponseCodes,
              responded + "response_time_ms >= 500 AND response_time_ms < 1000"),
      onPages(kResponse1000To2000, "Response Time: 1 s to 2 s", kResponseCodes,
              responded + "response_time_ms >= 1000 AND response_time_ms < 2000"),
      onPages(kResponseOver2000, "Response Time: Over 2 s", kResponseCodes, responded + "response_time_ms >= 2000"),

      onPages(kTitleMissing, "Titles: Missing", kTitlesSnippets, internalHTML + "(title IS NULL OR title = '')"),
      onPages(kTitleDuplicate, "Titles: Duplicate", kTitlesSnippets,
              duplicateOf(kTitleDuplicate)),
      onPages(kTitleOver60, "Titles: Over 60 Chars", kTitlesSnippets, internal2xx + "length(title) > 60"),
      onPages(kTitleUnder30, "Titles: Under 30 Chars", kTitlesSnippets,
              internal2xx + "title != '' AND length(title) < 30"),
      onPages(kDescMissing, "Description: Missing", kTitlesSnippets,
              internalHTML + "(description IS NULL OR description = '')"),
      onPages(kDescOver160, "Description: Over 160 Chars", kTitlesSnippets,
              internal2xx + "length(description) > 160"),

      onPages(kH1Missing, "H1: Missing", kHeadingsContent, internalHTML + "(h1 IS NULL OR h1 = '')"),
      onPages(kH1Duplicate, "H1: Duplicate", kHeadingsContent, duplicateOf(kH1Duplicate)),
      onPages(kH1Multiple, "H1: Multiple", kHeadingsContent, internal2xx + "h1_count > 1"),
      onPages(kH2Missing, "H2: Missing", kHeadingsContent, internalHTML + "(h2 IS NULL OR h2 = '')"),
      onPages(kBodyHashDuplicate, "Exact Body Hash Duplicates", kHeadingsContent,
              duplicateOf(kBodyHashDuplicate)),

      onPages(kCanonicalized, "Canonicalised", kIndexability, internal2xx + canonicalElsewhere),
      onPages(kNoindex, "Noindex", kIndexability,
              internal2xx + "indexable = 0 AND NOT COALESCE(" + canonicalElsewhere + ", 0)"),
      onPages(kBlockedRobots, "Blocked by robots.txt", kIndexability, fmt::format("{} AND {}", kInternal, kBlocked)),

      listedIn(kRedirectChain, "Redirect Chains (> 1 Hop)", kRedirectsCanonicals,
               "SELECT initial_url FROM redirect_hops GROUP BY initial_url HAVING MAX(hop_number) > 2"),
      listedIn(kRedirectLoop, "Redirect Loops", kRedirectsCanonicals,
               "SELECT initial_url FROM redirect_hops WHERE is_loop = 1"),
      onPages(kCanonicalRedirect, "Canonical to Redirect", kRedirectsCanonicals,
              fmt::format("{} AND {} AND {} IN (SELECT url FROM pages WHERE {})", kInternal, canonicalElsewhere,
                          canonicalTarget(), k3xx)),
      onPages(kCanonicalBroken, "Canonical to Broken (4xx)", kRedirectsCanonicals,
              internal + " AND " + canonicalElsewhere + " AND " + canonicalTarget() +
                  " IN (SELECT url FROM pages WHERE status_code >= 400 OR status_code = 0)"),
      onPages(kCanonicalLoop, "Canonical Loops", kRedirectsCanonicals,
              fmt::format("{} AND url IN (SELECT p1.url FROM pages p1 JOIN pages p2 ON {} = p2.url WHERE "
                          "{} = p1.url AND p1.url != p2.url)",
                          kInternal, canonicalTarget("p1."), canonicalTarget("p2."))),

      onPages(kSitemapNonIndexable, "Sitemaps: Non-Indexable", kSitemaps,
              fmt::format("{} AND in_sitemap = 1 AND (indexable = 0 OR status_code >= 300 OR {})", kInternal,
                          kBlocked)),

      onImages(kImageMissingAlt, "Images: Missing Alt Text", "(alt_text IS NULL OR trim(alt_text) = '')"),
      onImages(kImageAltOver100, "Images: Alt Over 100 Chars", "length(alt_text) > 100"),
      onImages(kImageBroken, "Images: Broken (4xx/5xx)", "status_code >= 400"),
      onImages(kImageOver100KB, "Images: Size Over 100 KB", "size_bytes > 102400"),

      listedIn(kHreflangMissingSelf, "Hreflang: Missing Self-Reference", kHreflang,
               "SELECT source_url FROM hreflang_tags GROUP BY source_url HAVING SUM(CASE WHEN is_self_ref = 1 "
               "THEN 1 ELSE 0 END) = 0"),
      listedIn(kHreflangNonReciprocal, "Hreflang: Non-Reciprocal", kHreflang,
               "SELECT source_url FROM hreflang_tags WHERE is_reciprocal = 0 AND is_self_ref = 0 AND target_url "
               "IN (SELECT DISTINCT source_url FROM hreflang_tags)"),
      listedIn(kHreflangInvalidLang, "Hreflang: Invalid Language Code", kHreflang,
               "SELECT source_url FROM hreflang_tags WHERE is_valid_lang = 0"),
      listedIn(kHreflangTargetBroken, "Hreflang: Target Broken", kHreflang,
               "SELECT source_url FROM hreflang_tags WHERE target_status >= 400 OR (target_status = 0 AND "
               "target_url IN (SELECT url FROM pages WHERE status_code = 0 AND description NOT LIKE "
               "'%robots.txt%'))"),

      listedIn(kSchemaInvalidJSON, "Schema: Invalid JSON Syntax", kStructuredData,
               "SELECT page_url FROM structured_data WHERE is_valid = 0 AND schema_type = 'Invalid JSON'"),
      listedIn(kSchemaMissingType, "Schema: Missing @type", kStructuredData,
               "SELECT page_url FROM structured_data WHERE is_valid = 0 AND schema_type = 'Missing @type'"),

      // The first page stored is the start page, which needs no link.
      onPages(kOrphans, "Orphan Pages", kArchitecture, internal + " AND inlinks = 0 AND status_code != 0 AND id > 1"),
  };
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::span<const Definition> Definitions() {
  // Every call after the first returns the same storage, so spans and the pointers Find returns
  // stay valid.
  static const auto* definitions = new std::vector<Definition>(build());  // Never destroyed: read until exit.
  return *definitions;
}

std::span<const std::string_view> Groups() { return kGroups; }

std::span<const DuplicateGroup> DuplicateGroups() { return duplicateGroups(); }

std::string CanonicalTarget(std::string_view table) {
  return fmt::format("substr({0}canonical, 1, instr({0}canonical || '#', '#') - 1)", table);
}

const Definition* Find(std::string_view key) {
  // A linear scan in list order: the first entry with the key wins, and an unknown key gives
  // nullptr.
  for (const Definition& d : Definitions())
    if (d.Key == key) return &d;
  return nullptr;
}

std::string DefinitionsJSON() {
  std::string out = "[";
  for (const Definition& d : Definitions()) {
    // out starts as [ alone, so a size above 1 means an entry is already written and needs a comma
    // before the next.
    if (out.size() > 1) out += ',';
    out += "{\"key\":";
    appendJSONString(out, d.Key);
    out += ",\"label\":";
    appendJSONString(out, d.Label);
    out += ",\"group\":";
    appendJSONString(out, d.Group);
    out += '}';
  }
  return out + "]";
}

}  // namespace brightwren::issues
