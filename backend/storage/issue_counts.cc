#include "backend/storage/issue_counts.h"

#include <cassert>
#include <string>
#include <string_view>
#include <vector>

#include "backend/issues/definitions.h"

namespace brightwren::storage {

namespace {

using Field = int64_t IssueCounts::*;

struct Counted {
  Field field;
  std::string sql;  // a condition in the page scan, a whole query otherwise
};

const issues::Definition& defined(std::string_view key) {
  const issues::Definition* d = issues::Find(key);
  assert(d != nullptr && "every key named here is in the issue table");
  return *d;
}

// The counts taken in one scan of `pages`, each with the rows it counts.
std::vector<Counted> pageScanCounts() {
  auto issue = [](std::string_view key) { return defined(key).Condition; };
  namespace i = issues;
  return {
      {&IssueCounts::Status2xxIndexable, issue(i::kStatus2xx) + " AND indexable = 1"},
      {&IssueCounts::Status2xxNonIndexable, issue(i::kStatus2xx) + " AND indexable = 0"},
      {&IssueCounts::Status3xx, issue(i::kStatus3xx)},
      {&IssueCounts::Status4xx5xx, issue(i::kStatus4xx5xx)},
      {&IssueCounts::StatusBlocked, issue(i::kBlockedRobots)},
      {&IssueCounts::TitleMissing, issue(i::kTitleMissing)},
      {&IssueCounts::TitleOver60, issue(i::kTitleOver60)},
      {&IssueCounts::TitleUnder30, issue(i::kTitleUnder30)},
      {&IssueCounts::DescMissing, issue(i::kDescMissing)},
      {&IssueCounts::DescOver160, issue(i::kDescOver160)},
      {&IssueCounts::H1Missing, issue(i::kH1Missing)},
      {&IssueCounts::H1Multiple, issue(i::kH1Multiple)},
      {&IssueCounts::H2Missing, issue(i::kH2Missing)},
      {&IssueCounts::Canonicalized, issue(i::kCanonicalized)},
      {&IssueCounts::Noindex, issue(i::kNoindex)},
      {&IssueCounts::BlockedRobots, issue(i::kBlockedRobots)},
      {&IssueCounts::Orphans, issue(i::kOrphans)},
      {&IssueCounts::SitemapNonIndexable, issue(i::kSitemapNonIndexable)},
      {&IssueCounts::ExternalBroken, issue(i::kExternalBroken)},
  };
}

std::string pageScanSQL(const std::vector<Counted>& counts) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) sql += ",\n       ";
    sql += "COUNT(CASE WHEN " + counts[i].sql + " THEN 1 END)";
  }
  return sql + "\nFROM pages";
}

// The query counting one issue: its rows, or for an issue recorded in a
// table of its own, the distinct URLs found there.
std::string countOf(std::string_view key) {
  const issues::Definition& d = defined(key);
  if (d.Over == issues::Rows::kImages) return "SELECT COUNT(*) FROM image_summary WHERE " + d.Condition;
  if (!d.PageURLs.empty()) return "WITH listed(url) AS (" + d.PageURLs + ") SELECT COUNT(DISTINCT url) FROM listed";
  return "SELECT COUNT(*) FROM pages WHERE " + d.Condition;
}

// The counts that take one query each; a failure leaves the count at zero.
std::vector<Counted> singleCounts() {
  namespace i = issues;
  return {
      {&IssueCounts::TitleDuplicate, countOf(i::kTitleDuplicate)},
      {&IssueCounts::H1Duplicate, countOf(i::kH1Duplicate)},
      {&IssueCounts::BodyHashDuplicate, countOf(i::kBodyHashDuplicate)},
      {&IssueCounts::RedirectChain, countOf(i::kRedirectChain)},
      {&IssueCounts::RedirectLoop, countOf(i::kRedirectLoop)},
      {&IssueCounts::CanonicalRedirect, countOf(i::kCanonicalRedirect)},
      {&IssueCounts::CanonicalBroken, countOf(i::kCanonicalBroken)},
      {&IssueCounts::CanonicalLoop, countOf(i::kCanonicalLoop)},
      {&IssueCounts::HreflangMissingSelfRef, countOf(i::kHreflangMissingSelf)},
      {&IssueCounts::HreflangNonReciprocal, countOf(i::kHreflangNonReciprocal)},
      {&IssueCounts::HreflangInvalidLang, countOf(i::kHreflangInvalidLang)},
      {&IssueCounts::HreflangTargetBroken, countOf(i::kHreflangTargetBroken)},
      {&IssueCounts::SchemaInvalidJSON, countOf(i::kSchemaInvalidJSON)},
      {&IssueCounts::SchemaMissingType, countOf(i::kSchemaMissingType)},
  };
}

// Distinct image URLs, as the image view lists them; read only from the
// summary, which the views and the post-crawl analysis build.
std::vector<Counted> imageCounts() {
  namespace i = issues;
  return {
      {&IssueCounts::ImageMissingAlt, countOf(i::kImageMissingAlt)},
      {&IssueCounts::ImageAltOver100, countOf(i::kImageAltOver100)},
      {&IssueCounts::ImageBroken, countOf(i::kImageBroken)},
      {&IssueCounts::ImageOver100KB, countOf(i::kImageOver100KB)},
  };
}

struct Queries {
  std::vector<Counted> scan = pageScanCounts();
  std::string scanSQL = pageScanSQL(scan);
  std::vector<Counted> singles = singleCounts();
  std::vector<Counted> images = imageCounts();
};

const Queries& queries() {
  static const Queries* q = new Queries;  // Never destroyed: read until exit.
  return *q;
}

void countEach(Connection& conn, const std::vector<Counted>& counts, IssueCounts& out) {
  for (const Counted& c : counts)
    if (Result<int64_t> n = conn.QueryInt(c.sql); n.ok()) out.*c.field = *n;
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
    countEach(**conn, q.images, counts);
  return counts;
}

}  // namespace brightwren::storage
