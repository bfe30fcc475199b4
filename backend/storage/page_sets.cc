#include "backend/storage/page_sets.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/issues/definitions.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/query_filter.h"
#include "backend/storage/schema.h"

namespace brightwren::storage {

std::string PageSetSelect(Connection& conn, const PageSet& set) {
  for (const issues::DuplicateGroup& g : issues::DuplicateGroups()) {
    if (g.Key != set.Key) continue;
    // Group sizes by one walk of the column's sort index (it carries the
    // status columns too) instead of a grouping per row.
    std::string index = "idx_pages_sort_" + std::string(g.Column);
    Result<bool> present = HasIndex(conn, index);
    std::string source = present.ok() && *present ? "pages INDEXED BY " + index : std::string("pages");
    return fmt::format("SELECT id FROM (SELECT id, COUNT(*) OVER (PARTITION BY {0}) AS n FROM {1} WHERE {2}) "
                       "WHERE n > 1",
                       g.Column, source, g.Rows);
  }
  if (set.Key == issues::kCanonicalLoop) {
    // Only a page whose canonical names another URL can be in a loop: the
    // partner is looked up for those alone.
    std::string p1 = issues::CanonicalTarget("p1."), p2 = issues::CanonicalTarget("p2.");
    return fmt::format("SELECT p1.id FROM pages p1 JOIN pages p2 ON {0} = p2.url WHERE p1.{2} AND {0} != p1.url "
                       "AND {1} = p1.url AND p1.url != p2.url",
                       p1, p2, issues::kInternal);
  }
  return "SELECT id FROM pages WHERE " + set.Condition;
}

Error WritePageSets(Database* db) {
  if (db == nullptr) return {};
  Result<Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  Transaction tx(**conn);
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  if (Error err = (*conn)->Exec("DELETE FROM page_sets")) return err;
  for (const PageSet& set : PageSets()) {
    const int code = PageSetCode(set.Key);
    if (code <= 0) return Errorf("page set {} has no code", set.Key);  // The transaction rolls back.
    // The conditions are the views' own.
    if (Error err = (*conn)->Exec(fmt::format("INSERT OR IGNORE INTO page_sets (code, page_id) SELECT {}, id FROM ({})",
                                              code, PageSetSelect(**conn, set))))
      return err;
  }
  std::string marker =
      fmt::format("INSERT INTO page_sets (code, page_id) VALUES ({}, 0)", PageSetCode(kPageSetsCurrent));
  if (Error err = (*conn)->Exec(marker)) return err;
  return tx.Commit();
}

std::string ViewCountName(std::string_view whereSQL) { return "#view" + std::string(whereSQL); }

Error WriteViewCounts(Database* db) {
  if (db == nullptr) return {};
  Result<Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  Transaction tx(**conn);
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  const bool sets = PageSetsCurrent(**conn);
  std::vector<std::string> wheres;
  for (const QueryFilter& f : PageViews()) {
    WhereClause where = BuildWhereClause(f, sets);
    if (where.storedSet.empty() && std::find(wheres.begin(), wheres.end(), where.sql) == wheres.end())
      wheres.push_back(where.sql);
  }
  // The issue counts' own conditions, in the same pass: the count that the
  // analysis takes next reads them here instead of reading the pages again.
  for (const std::string& condition : IssuePageConditions())
    if (std::string where = " WHERE " + condition; std::find(wheres.begin(), wheres.end(), where) == wheres.end())
      wheres.push_back(std::move(where));
  std::string sql = "SELECT ";
  for (size_t i = 0; i < wheres.size(); ++i) {
    std::string_view condition = wheres[i];
    condition.remove_prefix(std::min<size_t>(condition.size(), 7));  // " WHERE "
    // A FILTER steps the count only for the rows that pass (as the issue
    // counts' scan does).
    sql += fmt::format("{}COUNT(*) FILTER (WHERE {})", i ? ", " : "", condition.empty() ? "1" : condition);
  }
  sql += " FROM pages";
  std::vector<int64_t> counts;
  {
    Result<Statement> scan = (*conn)->Prepare(sql);
    if (!scan.ok()) return scan.error();
    Result<bool> row = scan->Step();
    if (!row.ok()) return row.error();
    for (size_t i = 0; *row && i < wheres.size(); ++i) counts.push_back(scan->Int(static_cast<int>(i)));
  }
  Result<Statement> put = (*conn)->Prepare("INSERT OR REPLACE INTO issue_totals (name, value) VALUES (?, ?)");
  if (!put.ok()) return put.error();
  for (size_t i = 0; i < counts.size(); ++i) {
    put->BindAll(ViewCountName(wheres[i]), counts[i]);
    if (Error err = put->Run()) return err;
    put->Reset();
  }
  return tx.Commit();
}

bool PageSetsCurrent(Connection& conn) {
  // A file of an earlier build opened read-only keeps its sets by name, which
  // this build does not read: the query fails, and the views evaluate their
  // conditions.
  Result<int64_t> current = conn.QueryInt(
      fmt::format("SELECT EXISTS (SELECT 1 FROM page_sets WHERE code = {})", PageSetCode(kPageSetsCurrent)));
  return current.ok() && *current == 1;
}

}  // namespace brightwren::storage
