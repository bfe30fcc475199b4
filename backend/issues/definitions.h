#pragma once

// The issues an audit reports, each defined once: the key the interface, the
// result filters and --fail-on name it by, its label, the group it is shown
// in, and the SQL condition that picks the rows having it. The filters list
// rows with the condition and the counts count with it, so a list and its
// count cannot disagree about what an issue is. The table is built on first
// use and never changes; it may be read from any thread.

#include <span>
#include <string>
#include <string_view>

namespace brightwren::issues {

// The keys, for code that names one issue.
inline constexpr std::string_view kStatus2xx = "status_2xx";
inline constexpr std::string_view kStatus3xx = "status_3xx";
inline constexpr std::string_view kStatus4xx5xx = "status_4xx_5xx";
inline constexpr std::string_view kExternalBroken = "external_broken";
inline constexpr std::string_view kResponseUnder500 = "response_under500";
inline constexpr std::string_view kResponse500To1000 = "response_500_1000";
inline constexpr std::string_view kResponse1000To2000 = "response_1000_2000";
inline constexpr std::string_view kResponseOver2000 = "response_over2000";
inline constexpr std::string_view kTitleMissing = "title_missing";
inline constexpr std::string_view kTitleDuplicate = "title_duplicate";
inline constexpr std::string_view kTitleOver60 = "title_over60";
inline constexpr std::string_view kTitleUnder30 = "title_under30";
inline constexpr std::string_view kDescMissing = "desc_missing";
inline constexpr std::string_view kDescOver160 = "desc_over160";
inline constexpr std::string_view kH1Missing = "h1_missing";
inline constexpr std::string_view kH1Duplicate = "h1_duplicate";
inline constexpr std::string_view kH1Multiple = "h1_multiple";
inline constexpr std::string_view kH2Missing = "h2_missing";
inline constexpr std::string_view kBodyHashDuplicate = "body_hash_duplicate";
inline constexpr std::string_view kCanonicalized = "canonicalized";
inline constexpr std::string_view kNoindex = "noindex";
inline constexpr std::string_view kBlockedRobots = "blocked_robots";
inline constexpr std::string_view kRedirectChain = "redirect_chain";
inline constexpr std::string_view kRedirectLoop = "redirect_loop";
inline constexpr std::string_view kCanonicalRedirect = "canonical_redirect";
inline constexpr std::string_view kCanonicalBroken = "canonical_broken";
inline constexpr std::string_view kCanonicalLoop = "canonical_loop";
inline constexpr std::string_view kSitemapNonIndexable = "sitemap_non_indexable";
inline constexpr std::string_view kImageMissingAlt = "image_missing_alt";
inline constexpr std::string_view kImageAltOver100 = "image_alt_over100";
inline constexpr std::string_view kImageBroken = "image_broken";
inline constexpr std::string_view kImageOver100KB = "image_over100kb";
inline constexpr std::string_view kHreflangMissingSelf = "hreflang_missing_self";
inline constexpr std::string_view kHreflangNonReciprocal = "hreflang_non_reciprocal";
inline constexpr std::string_view kHreflangInvalidLang = "hreflang_invalid_lang";
inline constexpr std::string_view kHreflangTargetBroken = "hreflang_target_broken";
inline constexpr std::string_view kSchemaInvalidJSON = "schema_invalid_json";
inline constexpr std::string_view kSchemaMissingType = "schema_missing_type";
inline constexpr std::string_view kOrphans = "orphans";

// The named conditions the definitions are written in, over `pages`; the
// result filters build their other tables from them too.
inline constexpr std::string_view kInternal = "is_external = 0";
inline constexpr std::string_view k2xx = "status_code >= 200 AND status_code < 300";
inline constexpr std::string_view k3xx = "status_code >= 300 AND status_code < 400";
inline constexpr std::string_view kBlocked = "(status_code = 0 AND description LIKE '%robots.txt%')";
// Pages whose response was HTML: only those can miss a title, description or
// heading. An empty type is unknown (a file written before types were kept)
// and counts as HTML.
inline constexpr std::string_view kHTML = "(content_type IS NULL OR content_type IN ('', 'text/html'))";

// The rows a condition is written over.
enum class Rows {
  kPages,   // `pages`
  kImages,  // `image_summary` or `images`: both have the columns the conditions read
};

struct Definition {
  std::string_view Key;
  std::string_view Label;
  std::string_view Group;
  Rows Over = Rows::kPages;
  std::string Condition;  // A WHERE condition over the rows of `Over`.
  // For an issue recorded in a table of its own (redirect hops, hreflang
  // tags, structured data): the SELECT of the one column of page URLs that
  // have it, and Condition is "url IN (<PageURLs>)". A URL found there that
  // was never stored as a page still has the issue. Empty for the others.
  std::string PageURLs;
};

// The duplicate issues: a row has one when another row of `Rows` shares its
// value of `Column`. `Rows` is a condition over `pages`.
struct DuplicateGroup {
  std::string_view Key;
  std::string_view Column;
  std::string Rows;
};

// The three duplicate groups: titles, first H1s and body hashes.
std::span<const DuplicateGroup> DuplicateGroups();

// A page's canonical as it is compared with URLs: the `canonical` column of
// `table` ("p1." or empty) without its fragment.
std::string CanonicalTarget(std::string_view table = "");

// Every definition, group by group in display order.
std::span<const Definition> Definitions();

// The group names in display order: each names at least one definition.
std::span<const std::string_view> Groups();

// The definition of `key`; nullptr for a key not in the table.
const Definition* Find(std::string_view key);

// The definitions as the interface reads them, in display order:
// [{"key": ..., "label": ..., "group": ...}, ...].
std::string DefinitionsJSON();

}  // namespace brightwren::issues
