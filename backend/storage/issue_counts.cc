#include "backend/storage/issue_counts.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/storage/query_filter.h"

namespace brightwren::storage {

namespace {

using Field = int64_t IssueCounts::*;

struct Counted {
  Field field;
  std::string condition;
};

// The counts taken in one scan of `pages`, each with the rows it counts.
std::vector<Counted> pageScanCounts() {
  const std::string internal2xx = "is_external = 0 AND status_code >= 200 AND status_code < 300";
  const std::string blocked = "is_external = 0 AND (status_code = 0 AND description LIKE '%robots.txt%')";
  auto issue = [](std::string_view key) { return std::string(IssueCondition(key)); };
  return {
      {&IssueCounts::Status2xxIndexable, internal2xx + " AND indexable = 1"},
      {&IssueCounts::Status2xxNonIndexable, internal2xx + " AND indexable = 0"},
      {&IssueCounts::Status3xx, "is_external = 0 AND status_code >= 300 AND status_code < 400"},
      {&IssueCounts::Status4xx5xx,
       "is_external = 0 AND (status_code >= 400 OR (status_code = 0 AND description NOT LIKE '%robots.txt%'))"},
      {&IssueCounts::StatusBlocked, blocked},
      {&IssueCounts::TitleMissing, issue("title_missing")},
      {&IssueCounts::TitleOver60, issue("title_over60")},
      {&IssueCounts::TitleUnder30, issue("title_under30")},
      {&IssueCounts::DescMissing, issue("desc_missing")},
      {&IssueCounts::DescOver160, issue("desc_over160")},
      {&IssueCounts::H1Missing, issue("h1_missing")},
      {&IssueCounts::H1Multiple, issue("h1_multiple")},
      {&IssueCounts::H2Missing, issue("h2_missing")},
      {&IssueCounts::Canonicalized, issue("canonicalized")},
      {&IssueCounts::Noindex, issue("noindex")},
      {&IssueCounts::BlockedRobots, blocked},
      {&IssueCounts::Orphans, issue("orphans")},
      {&IssueCounts::SitemapNonIndexable, issue("sitemap_non_indexable")},
      {&IssueCounts::ExternalBroken, "is_external = 1 AND (status_code >= 400 OR status_code = 0)"},
  };
}

std::string pageScanSQL(const std::vector<Counted>& counts) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) sql += ",\n       ";
    sql += "COUNT(CASE WHEN " + counts[i].condition + " THEN 1 END)";
  }
  return sql + "\nFROM pages";
}

// Pages sharing their value with at least one other internal 2xx page.
std::string duplicatesSQL(std::string_view column, std::string_view nonEmpty) {
  return "SELECT COALESCE(SUM(n), 0) FROM (SELECT COUNT(*) AS n FROM pages WHERE is_external = 0 AND "
         "status_code >= 200 AND status_code < 300 AND " +
         std::string(nonEmpty) + " GROUP BY " + std::string(column) + " HAVING COUNT(*) > 1)";
}

// The counts that take one query each; a failure leaves the count at zero.
std::vector<Counted> singleCounts() {
  auto pagesWith = [](std::string_view key) { return "SELECT COUNT(*) FROM pages WHERE " + std::string(IssueCondition(key)); };
  return {
      {&IssueCounts::TitleDuplicate, duplicatesSQL("title", "title != '' AND title IS NOT NULL")},
      {&IssueCounts::H1Duplicate, duplicatesSQL("h1", "h1 != '' AND h1 IS NOT NULL")},
      {&IssueCounts::BodyHashDuplicate, duplicatesSQL("body_hash", "body_hash != ''")},
      {&IssueCounts::RedirectChain,
       "SELECT COUNT(*) FROM (SELECT initial_url FROM redirect_hops GROUP BY initial_url HAVING MAX(hop_number) > 2)"},
      {&IssueCounts::RedirectLoop, "SELECT COUNT(DISTINCT initial_url) FROM redirect_hops WHERE is_loop = 1"},
      {&IssueCounts::CanonicalRedirect, pagesWith("canonical_redirect")},
      {&IssueCounts::CanonicalBroken, pagesWith("canonical_broken")},
      {&IssueCounts::CanonicalLoop, pagesWith("canonical_loop")},
      {&IssueCounts::HreflangMissingSelfRef,
       "SELECT COUNT(*) FROM (SELECT source_url FROM hreflang_tags GROUP BY source_url "
       "HAVING SUM(CASE WHEN is_self_ref = 1 THEN 1 ELSE 0 END) = 0)"},
      {&IssueCounts::HreflangNonReciprocal,
       "SELECT COUNT(DISTINCT source_url) FROM hreflang_tags WHERE is_reciprocal = 0 AND is_self_ref = 0 AND "
       "target_url IN (SELECT DISTINCT source_url FROM hreflang_tags)"},
      {&IssueCounts::HreflangInvalidLang, "SELECT COUNT(DISTINCT source_url) FROM hreflang_tags WHERE is_valid_lang = 0"},
      {&IssueCounts::HreflangTargetBroken,
       "SELECT COUNT(DISTINCT source_url) FROM hreflang_tags WHERE target_status >= 400 OR (target_status = 0 AND "
       "target_url IN (SELECT url FROM pages WHERE status_code = 0 AND description NOT LIKE '%robots.txt%'))"},
      {&IssueCounts::SchemaInvalidJSON,
       "SELECT COUNT(DISTINCT page_url) FROM structured_data WHERE is_valid = 0 AND schema_type = 'Invalid JSON'"},
      {&IssueCounts::SchemaMissingType,
       "SELECT COUNT(DISTINCT page_url) FROM structured_data WHERE is_valid = 0 AND schema_type = 'Missing @type'"},
  };
}

// Distinct image URLs, as the image view lists them; read only from the
// summary, which the views and the post-crawl analysis build.
const std::vector<Counted>& imageCounts() {
  static const auto* counts = new std::vector<Counted>{
      {&IssueCounts::ImageMissingAlt,
       "SELECT COUNT(*) FROM image_summary WHERE alt_text IS NULL OR trim(alt_text) = ''"},
      {&IssueCounts::ImageAltOver100, "SELECT COUNT(*) FROM image_summary WHERE length(alt_text) > 100"},
      {&IssueCounts::ImageBroken, "SELECT COUNT(*) FROM image_summary WHERE status_code >= 400"},
      {&IssueCounts::ImageOver100KB, "SELECT COUNT(*) FROM image_summary WHERE size_bytes > 102400"},
  };
  return *counts;
}

struct Queries {
  std::vector<Counted> scan = pageScanCounts();
  std::string scanSQL = pageScanSQL(scan);
  std::vector<Counted> singles = singleCounts();
};

const Queries& queries() {
  static const Queries* q = new Queries;  // Never destroyed: read until exit.
  return *q;
}

void countEach(Connection& conn, const std::vector<Counted>& counts, IssueCounts& out) {
  for (const Counted& c : counts)
    if (Result<int64_t> n = conn.QueryInt(c.condition); n.ok()) out.*c.field = *n;
}

}  // namespace

void to_json(Json& j, const IssueCounts& c) {
  j = Json{
      {"status2xxIndexable", c.Status2xxIndexable},
      {"status2xxNonIndexable", c.Status2xxNonIndexable},
      {"status3xx", c.Status3xx},
      {"status4xx5xx", c.Status4xx5xx},
      {"statusBlocked", c.StatusBlocked},
      {"titleMissing", c.TitleMissing},
      {"titleDuplicate", c.TitleDuplicate},
      {"titleOver60", c.TitleOver60},
      {"titleUnder30", c.TitleUnder30},
      {"descMissing", c.DescMissing},
      {"descOver160", c.DescOver160},
      {"h1Missing", c.H1Missing},
      {"h1Duplicate", c.H1Duplicate},
      {"h1Multiple", c.H1Multiple},
      {"h2Missing", c.H2Missing},
      {"bodyHashDuplicate", c.BodyHashDuplicate},
      {"canonicalized", c.Canonicalized},
      {"noindex", c.Noindex},
      {"blockedRobots", c.BlockedRobots},
      {"orphans", c.Orphans},
      {"redirectChain", c.RedirectChain},
      {"redirectLoop", c.RedirectLoop},
      {"canonicalRedirect", c.CanonicalRedirect},
      {"canonicalBroken", c.CanonicalBroken},
      {"canonicalLoop", c.CanonicalLoop},
      {"imageMissingAlt", c.ImageMissingAlt},
      {"imageAltOver100", c.ImageAltOver100},
      {"imageBroken", c.ImageBroken},
      {"imageOver100kb", c.ImageOver100KB},
      {"hreflangMissingSelfRef", c.HreflangMissingSelfRef},
      {"hreflangNonReciprocal", c.HreflangNonReciprocal},
      {"hreflangInvalidLang", c.HreflangInvalidLang},
      {"hreflangTargetBroken", c.HreflangTargetBroken},
      {"schemaInvalidJson", c.SchemaInvalidJSON},
      {"schemaMissingType", c.SchemaMissingType},
      {"sitemapNonIndexable", c.SitemapNonIndexable},
      {"externalBroken", c.ExternalBroken},
  };
}

Result<IssueCounts> ExecuteIssueCounts(Database* db) {
  IssueCounts counts;
  if (db == nullptr) return counts;
  Result<Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  const Queries& q = queries();
  {
    Result<Statement> stmt = (*conn)->Prepare(q.scanSQL);
    if (!stmt.ok()) return stmt.error();
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    for (size_t i = 0; *row && i < q.scan.size(); ++i) counts.*q.scan[i].field = stmt->Int(static_cast<int>(i));
  }
  countEach(**conn, q.singles, counts);
  if (Result<int64_t> summaryRows = (*conn)->QueryInt("SELECT COUNT(*) FROM image_summary");
      summaryRows.ok() && *summaryRows > 0)
    countEach(**conn, imageCounts(), counts);
  return counts;
}

}  // namespace brightwren::storage
