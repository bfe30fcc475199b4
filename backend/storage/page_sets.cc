#include "backend/storage/page_sets.h"

#include <algorithm>
#include <cctype>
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

namespace {

// The SELECT that writes `set` with the sets before it written: the pages
// without structured data are the 2xx pages outside the set of those with
// it (a lookup of each page's id there, where its condition looks its URL
// up among every structured-data block's: five times quicker).
std::string writingSelect(Connection& conn, const PageSet& set) {
  if (set.Key == "#no_schema")
    return fmt::format("SELECT id FROM pages WHERE {} AND NOT {}", issues::k2xx, StoredSetCondition("#schema"));
  return PageSetSelect(conn, set);
}

// The temporary table of the pages a refresh evaluates again.
constexpr std::string_view kRefreshed = "temp.page_sets_refreshed";

// Adds to the refreshed pages those whose membership of a set can follow
// the page `url` as it stands: the page; in each duplicate group it belongs
// to (title, H1, body hash), the one other member if there is only one (with
// more, the others stay duplicates whatever the page does); the pages whose
// canonical names it (without a fragment) and those whose hreflang
// annotations target it. Each is an index lookup.
Error addRelatedPages(Connection& conn, std::string_view url) {
  const std::string add = fmt::format("INSERT OR IGNORE INTO {} (id) ", kRefreshed);
  std::vector<std::string> lookups = {add + "SELECT id FROM pages WHERE url = ?1"};
  for (const issues::DuplicateGroup& g : issues::DuplicateGroups())
    // A group's rows are told apart by its column alone: a page that shares
    // the value of one in the group is in it too.
    lookups.push_back(fmt::format("{0}SELECT MIN(id) FROM (SELECT q.id AS id FROM pages p JOIN pages q ON q.{1} = p.{1} "
                                  "WHERE p.id = (SELECT id FROM pages WHERE url = ?1 AND {2}) AND q.id != p.id LIMIT 2) "
                                  "HAVING COUNT(*) = 1",
                                  add, g.Column, g.Rows));
  // A canonical of the URL with a fragment sorts from "url#" to before "url$".
  lookups.push_back(add +
                    "SELECT id FROM pages WHERE canonical = ?1 OR (canonical >= ?1 || '#' AND canonical < ?1 || '$')");
  lookups.push_back(add +
                    "SELECT p.id FROM hreflang_tags h JOIN pages p ON p.url = h.source_url WHERE h.target_url = ?1");
  for (const std::string& sql : lookups) {
    Result<Statement> stmt = conn.Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    if (Error err = stmt->BindAll(url).Run()) return err;
  }
  return {};
}

// Where `needle` first occurs in `sql` outside parentheses and quotes, or
// npos.
size_t findTopLevel(std::string_view sql, std::string_view needle) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && sql.substr(i).starts_with(needle)) return i;
  }
  return std::string_view::npos;
}

// `subquery` (`SELECT [DISTINCT] column FROM table [WHERE ...] [GROUP BY
// ...]`) with only the rows whose column is in `among`: a row's group is
// then whole, and DISTINCT changes nothing in an IN list. Empty for another
// shape.
std::string narrowedSubquery(std::string_view subquery, std::string_view among) {
  std::string_view rest = subquery;
  if (!rest.starts_with("SELECT ")) return {};
  rest.remove_prefix(7);
  if (rest.starts_with("DISTINCT ")) rest.remove_prefix(9);
  const size_t from = rest.find(" FROM ");
  if (from == std::string_view::npos) return {};
  const std::string_view column = rest.substr(0, from);
  if (column.find_first_of("( ,") != std::string_view::npos) return {};
  const std::string narrow = fmt::format("{} IN ({})", column, among);
  std::string body(rest);
  const size_t group = std::min(findTopLevel(body, " GROUP BY "), body.size());
  if (size_t where = findTopLevel(body, " WHERE "); where < group) {
    body.insert(group, ")");
    body.insert(where + 7, narrow + " AND (");
  } else if (findTopLevel(body.substr(from + 6, group - from - 6), " ") == std::string::npos) {
    body.insert(group, " WHERE " + narrow);  // `column FROM table`, grouped or not
  } else {
    return {};
  }
  return "SELECT " + body;
}

// `condition` with each of its subqueries on a page's own URL or id (`url
// IN (...)`, `url NOT IN (...)`, `id IN (...)`) narrowed to the rows of the
// refreshed pages. SQLite reads such a subquery whole before the first row
// (a grouping or DISTINCT included); narrowed, it reads a few rows through
// its column's index. For each refreshed page the answer is the same.
std::string narrowedToRefreshed(std::string_view condition) {
  auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
  const std::string ids = fmt::format("SELECT id FROM {}", kRefreshed);
  const std::string urls = fmt::format("SELECT url FROM pages WHERE id IN ({})", ids);
  std::string out;
  size_t i = 0;
  while (i < condition.size()) {
    size_t open = std::string_view::npos;
    std::string_view among;
    if (i == 0 || !identifier(condition[i - 1]))
      for (std::string_view head : {"url IN (", "url NOT IN (", "id IN ("})
        if (condition.substr(i).starts_with(head)) {
          open = i + head.size() - 1;
          among = head.starts_with("id") ? std::string_view(ids) : std::string_view(urls);
          break;
        }
    size_t close = std::string_view::npos;
    std::string narrowed;
    if (open != std::string_view::npos)
      if (size_t length = findTopLevel(condition.substr(open), ")"); length != std::string_view::npos) {
        close = open + length;
        narrowed = narrowedSubquery(condition.substr(open + 1, length - 1), among);
      }
    if (narrowed.empty()) {
      out += condition[i++];
      continue;
    }
    out += condition.substr(i, open + 1 - i);
    out += narrowed;
    i = close;
  }
  return out;
}

// The ids of `set` among the refreshed pages. A duplicate group and a loop
// are looked up from each page; the other conditions are the set's own.
std::string refreshedSelect(const PageSet& set) {
  const std::string refreshed = fmt::format("(SELECT id FROM {})", kRefreshed);
  for (const issues::DuplicateGroup& g : issues::DuplicateGroups())
    if (g.Key == set.Key)
      return fmt::format("SELECT id FROM pages WHERE id IN {0} AND {1} AND EXISTS (SELECT 1 FROM pages q WHERE "
                         "q.{2} = pages.{2} AND q.id != pages.id AND {1})",
                         refreshed, g.Rows, g.Column);
  if (set.Key == issues::kCanonicalLoop) {
    std::string p1 = issues::CanonicalTarget("p1."), p2 = issues::CanonicalTarget("p2.");
    return fmt::format("SELECT p1.id FROM pages p1 JOIN pages p2 ON {0} = p2.url WHERE p1.id IN {3} AND p1.{2} AND "
                       "{0} != p1.url AND {1} = p1.url AND p1.url != p2.url",
                       p1, p2, issues::kInternal, refreshed);
  }
  return fmt::format("SELECT id FROM pages WHERE id IN {} AND ({})", refreshed, narrowedToRefreshed(set.Condition));
}

}  // namespace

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
                                              code, writingSelect(**conn, set))))
      return err;
  }
  std::string marker =
      fmt::format("INSERT INTO page_sets (code, page_id) VALUES ({}, 0)", PageSetCode(kPageSetsCurrent));
  if (Error err = (*conn)->Exec(marker)) return err;
  return tx.Commit();
}

Error WritePageKeepingSets(Connection& conn, std::string_view url, const std::function<Error(Connection&)>& write) {
  Transaction tx(conn);
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  const bool keep = PageSetsCurrent(conn);
  if (keep) {
    std::string create = fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0} (id INTEGER PRIMARY KEY); DELETE FROM {0}",
                                     kRefreshed);
    if (Error err = conn.Exec(create)) return err;
    if (Error err = addRelatedPages(conn, url)) return err;
  }
  if (Error err = write(conn)) return err;
  if (keep) {
    if (Error err = addRelatedPages(conn, url)) return err;
    // In the analysis's order: a set of internal pages reads the set it
    // narrows.
    for (const PageSet& set : PageSets()) {
      const int code = PageSetCode(set.Key);
      std::string sql = fmt::format(
          "DELETE FROM page_sets WHERE code = {0} AND page_id IN (SELECT id FROM {1});\n"
          "INSERT OR IGNORE INTO page_sets (code, page_id) SELECT {0}, id FROM ({2})",
          code, kRefreshed, refreshedSelect(set));
      if (Error err = conn.Exec(sql)) return err;
    }
    std::string marker = fmt::format("INSERT OR IGNORE INTO page_sets (code, page_id) VALUES ({}, 0); DELETE FROM {}",
                                     PageSetCode(kPageSetsCurrent), kRefreshed);
    if (Error err = conn.Exec(marker)) return err;
  }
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
