#include "backend/analysis/hreflang.h"

#include <re2/re2.h>

#include <cstdint>
#include <vector>

#include "backend/text/text.h"

namespace brightwren::analysis {

namespace {

const RE2& langPattern() {
  static const RE2* pattern =
      new RE2(R"(^(?i)(x-default|[a-z]{2,3}(-[a-z]{4})?(-([a-z]{2}|\d{3}))?)$)");  // Never destroyed.
  return *pattern;
}

struct langEntry {
  int64_t id = 0;
  bool isValid = false;
};

// The passes after the codes. Each is one statement. The derived tables are
// materialised once and SQLite indexes them automatically; NOT INDEXED keeps
// hreflang_tags as the outer scan, since the planner would otherwise loop
// over the derived table and rescan hreflang_tags for each of its rows. So
// every pass stays near linear in rows instead of comparing all pairs.
constexpr std::string_view kSelfRefPass =
    "UPDATE hreflang_tags SET is_self_ref = 1 WHERE trim(source_url, '/') = trim(target_url, '/')";

// Another row runs from R's target to R's source. A self-referencing row lies
// in its own group, so for it the group needs a second row.
constexpr std::string_view kReciprocityPass =
    "UPDATE hreflang_tags NOT INDEXED SET is_reciprocal = 1 "
    "FROM (SELECT trim(source_url, '/') AS s, trim(target_url, '/') AS t, COUNT(*) AS n "
    "      FROM hreflang_tags GROUP BY 1, 2) AS other "
    "WHERE other.s = trim(hreflang_tags.target_url, '/') AND other.t = trim(hreflang_tags.source_url, '/') "
    "  AND (other.s != other.t OR other.n > 1)";

// Only pages that some row targets are grouped, which spares sorting every
// page URL. When two stored pages match one target (with and without a
// trailing slash), the older row decides.
constexpr std::string_view kTargetStatusPass =
    "UPDATE hreflang_tags NOT INDEXED SET target_status = page.status_code "
    "FROM (SELECT trim(url, '/') AS u, status_code, MIN(id) FROM pages "
    "      WHERE trim(url, '/') IN (SELECT trim(target_url, '/') FROM hreflang_tags) GROUP BY 1) AS page "
    "WHERE page.u = trim(hreflang_tags.target_url, '/')";

Result<std::vector<langEntry>> readCodes(storage::Connection& conn) {
  Result<storage::Statement> stmt = conn.Prepare("SELECT id, lang FROM hreflang_tags");
  if (!stmt.ok()) return stmt.error();
  std::vector<langEntry> entries;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    entries.push_back({stmt->Int(0), IsValidHreflangLang(stmt->TextView(1))});
  }
  return entries;
}

void writeCodes(storage::Connection& conn, const std::vector<langEntry>& entries) {
  storage::Transaction tx(conn);
  if (tx.Begin(/*immediate=*/true)) return;
  {
    Result<storage::Statement> stmt = conn.Prepare("UPDATE hreflang_tags SET is_valid_lang = ? WHERE id = ?");
    if (stmt.ok()) {
      for (const langEntry& e : entries) {
        stmt->BindAll(e.isValid, e.id).Run().Ignore();
        stmt->Reset();
      }
    }
  }  // The statement is reset before the commit.
  tx.Commit().Ignore();
}

}  // namespace

bool IsValidHreflangLang(std::string_view code) {
  code = text::TrimSpace(code);
  return RE2::FullMatch(re2::StringPiece(code.data(), code.size()), langPattern());
}

Error ValidateHreflangTags(storage::Database* db) {
  if (db == nullptr) return {};
  Result<storage::Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  Result<std::vector<langEntry>> entries = readCodes(**conn);
  if (!entries.ok()) return entries.error();
  if (!entries->empty()) writeCodes(**conn, *entries);

  for (std::string_view pass : {kSelfRefPass, kReciprocityPass, kTargetStatusPass}) (*conn)->Exec(pass).Ignore();
  return {};
}

}  // namespace brightwren::analysis
