#include "backend/storage/issue_counts.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/issues/definitions.h"
#include "backend/storage/page_sets.h"
#include "backend/storage/query_filter.h"
#include "backend/storage/schema.h"

namespace brightwren::storage {

namespace {

using Field = int64_t IssueCounts::*;

// A count with the issue whose rows it counts.
struct Counted {
  std::string_view key;
  Field field;
  std::string sql;  // a condition in a scan, a whole query otherwise
  bool whole = true;  // false when it counts only part of the issue's rows
  // For a condition over `pages`: an index that holds the rows it counts
  // with every column it reads (or few rows that do not), when the file has
  // it. Counting the rows there reads a small part of what a scan reads.
  std::string index = {};
};

const issues::Definition& defined(std::string_view key) {
  const issues::Definition* d = issues::Find(key);
  assert(d != nullptr && "every key named here is in the issue table");
  return *d;
}

// The stored set that holds an issue's rows, or null. The listed issues
// count distinct URLs, including some never stored as pages, so no set
// stands in for their counts.
const PageSet* setHolding(std::string_view key) {
  if (!defined(key).PageURLs.empty()) return nullptr;
  for (const PageSet& set : PageSets())
    if (set.Key == key) return &set;
  return nullptr;
}

std::string setCount(const PageSet& set) {
  return fmt::format("SELECT COUNT(*) FROM page_sets WHERE code = {}", PageSetCode(set.Key));
}

// The counts over `pages`, each with the rows it counts and the index that
// holds them: a sort index whose columns are all the condition reads (the
// status index reads a description only for the few rows without a
// response), or the issue's own partial index.
std::vector<Counted> pageScanCounts() {
  namespace i = issues;
  constexpr std::string_view kByStatus = "idx_pages_sort_status", kByIndexable = "idx_pages_sort_indexable",
                             kByTitleLength = "idx_pages_sort_title_len";
  auto issue = [](std::string_view key, Field field, std::string_view index = {}) {
    std::string own = PageIssueIndexName(key);
    return Counted{key, field, defined(key).Condition, true, own.empty() ? std::string(index) : own};
  };
  auto part = [](std::string_view key, Field field, std::string_view also, std::string_view index) {
    return Counted{key, field, defined(key).Condition + " AND " + std::string(also), /*whole=*/false,
                   std::string(index)};
  };
  return {
      part(i::kStatus2xx, &IssueCounts::Status2xxIndexable, "indexable = 1", kByIndexable),
      part(i::kStatus2xx, &IssueCounts::Status2xxNonIndexable, "indexable = 0", kByIndexable),
      issue(i::kStatus3xx, &IssueCounts::Status3xx, kByStatus),
      issue(i::kStatus4xx5xx, &IssueCounts::Status4xx5xx, kByStatus),
      issue(i::kBlockedRobots, &IssueCounts::StatusBlocked, kByStatus),
      issue(i::kTitleMissing, &IssueCounts::TitleMissing),
      issue(i::kTitleOver60, &IssueCounts::TitleOver60, kByTitleLength),
      issue(i::kTitleUnder30, &IssueCounts::TitleUnder30, kByTitleLength),
      issue(i::kDescMissing, &IssueCounts::DescMissing),
      issue(i::kDescOver160, &IssueCounts::DescOver160),
      issue(i::kH1Missing, &IssueCounts::H1Missing),
      issue(i::kH1Multiple, &IssueCounts::H1Multiple, "idx_pages_sort_h1_count"),
      issue(i::kH2Missing, &IssueCounts::H2Missing),
      issue(i::kCanonicalized, &IssueCounts::Canonicalized),
      issue(i::kNoindex, &IssueCounts::Noindex),
      issue(i::kBlockedRobots, &IssueCounts::BlockedRobots, kByStatus),
      issue(i::kOrphans, &IssueCounts::Orphans, "idx_pages_sort_inlinks"),
      issue(i::kSitemapNonIndexable, &IssueCounts::SitemapNonIndexable),
      issue(i::kExternalBroken, &IssueCounts::ExternalBroken, kByStatus),
  };
}

// Distinct image URLs, as the image view lists them; read only from the
// summary, which the views and the post-crawl analysis build.
std::vector<Counted> imageCounts() {
  namespace i = issues;
  auto issue = [](std::string_view key, Field field) { return Counted{key, field, defined(key).Condition}; };
  return {
      issue(i::kImageMissingAlt, &IssueCounts::ImageMissingAlt),
      issue(i::kImageAltOver100, &IssueCounts::ImageAltOver100),
      issue(i::kImageBroken, &IssueCounts::ImageBroken),
      issue(i::kImageOver100KB, &IssueCounts::ImageOver100KB),
  };
}

// Counts taken in one pass over a table: one column per distinct condition,
// so two counts of one issue (blocked pages are listed twice) share it. A
// FILTER skips the aggregate's step for a row that fails its condition,
// where COUNT(CASE ...) steps every row with a NULL: most conditions fail on
// most rows, and the pass takes about half the time.
struct Scan {
  std::vector<Counted> counts;
  std::vector<int> columns;  // the column each count is read from
  std::string sql;
};

Scan scanOf(std::vector<Counted> counts, std::string_view table) {
  Scan scan{std::move(counts), {}, "SELECT "};
  std::vector<std::string_view> conditions;
  for (const Counted& c : scan.counts) {
    auto at = std::find(conditions.begin(), conditions.end(), c.sql);
    if (at == conditions.end()) {
      if (!conditions.empty()) scan.sql += ",\n       ";
      scan.sql += "COUNT(*) FILTER (WHERE " + c.sql + ")";
      at = conditions.insert(conditions.end(), c.sql);
    }
    scan.columns.push_back(static_cast<int>(at - conditions.begin()));
  }
  scan.sql += fmt::format("\nFROM {}", table);
  return scan;
}

// Runs a scan (bound already) and adds its counts to `out`.
Error addScan(Statement& stmt, const Scan& scan, IssueCounts& out) {
  Result<bool> row = stmt.Step();
  if (!row.ok()) return row.error();
  for (size_t i = 0; *row && i < scan.counts.size(); ++i) out.*scan.counts[i].field += stmt.Int(scan.columns[i]);
  return {};
}

Error runScan(Connection& conn, const Scan& scan, IssueCounts& out) {
  Result<Statement> stmt = conn.Prepare(scan.sql);
  if (!stmt.ok()) return stmt.error();
  return addScan(*stmt, scan, out);
}

// The count of a condition over `pages` that WriteViewCounts kept, while no
// write has removed it.
std::optional<int64_t> keptViewCount(Connection& conn, const std::string& condition) {
  Result<Statement> stmt = conn.Prepare("SELECT value FROM issue_totals WHERE name = ?");
  if (!stmt.ok()) return std::nullopt;
  stmt->Bind(1, ViewCountName(" WHERE " + condition));
  Result<bool> row = stmt->Step();
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->Int(0);
}

// Takes counts over `pages`: each from the count the analysis kept for its
// condition, else by the rows of its index, else in one scan of the pages
// with the others. A count whose index query fails joins the scan, whose
// failure is returned.
Error countPages(Connection& conn, const std::vector<Counted>& counts, IssueCounts& out) {
  std::vector<Counted> scanned;
  for (const Counted& c : counts) {
    if (std::optional<int64_t> kept = keptViewCount(conn, c.sql)) {
      out.*c.field = *kept;
      continue;
    }
    if (!c.index.empty())
      if (Result<bool> present = HasIndex(conn, c.index); present.ok() && *present) {
        // The same condition: only the way to its rows is named.
        Result<int64_t> n =
            conn.QueryInt(fmt::format("SELECT COUNT(*) FROM pages INDEXED BY {} WHERE {}", c.index, c.sql));
        if (n.ok()) {
          out.*c.field = *n;
          continue;
        }
      }
    scanned.push_back(c);
  }
  if (scanned.empty()) return {};
  return runScan(conn, scanOf(std::move(scanned), "pages"), out);
}

// The query counting one issue: its rows, or for an issue recorded in a
// table of its own, the distinct URLs found there.
std::string countOf(std::string_view key) {
  const issues::Definition& d = defined(key);
  if (!d.PageURLs.empty()) return "WITH listed(url) AS (" + d.PageURLs + ") SELECT COUNT(DISTINCT url) FROM listed";
  // The rows of a duplicate issue are the members of the groups of more
  // than one: summing the group sizes spares a second pass over the pages.
  for (const issues::DuplicateGroup& g : issues::DuplicateGroups())
    if (g.Key == key)
      return fmt::format("SELECT COALESCE(SUM(n), 0) FROM (SELECT COUNT(*) AS n FROM pages WHERE {} GROUP BY {} "
                         "HAVING COUNT(*) > 1)",
                         g.Rows, g.Column);
  // Most pages are internal: reading them all in order beats reaching
  // nearly every row through the is_external index.
  return "SELECT COUNT(*) FROM pages NOT INDEXED WHERE " + d.Condition;
}

// The counts that take one query each; a failure leaves the count at zero.
std::vector<Counted> singleCounts() {
  namespace i = issues;
  auto issue = [](std::string_view key, Field field) { return Counted{key, field, countOf(key)}; };
  return {
      issue(i::kTitleDuplicate, &IssueCounts::TitleDuplicate),
      issue(i::kH1Duplicate, &IssueCounts::H1Duplicate),
      issue(i::kBodyHashDuplicate, &IssueCounts::BodyHashDuplicate),
      issue(i::kRedirectChain, &IssueCounts::RedirectChain),
      issue(i::kRedirectLoop, &IssueCounts::RedirectLoop),
      issue(i::kCanonicalRedirect, &IssueCounts::CanonicalRedirect),
      issue(i::kCanonicalBroken, &IssueCounts::CanonicalBroken),
      issue(i::kCanonicalLoop, &IssueCounts::CanonicalLoop),
      issue(i::kHreflangMissingSelf, &IssueCounts::HreflangMissingSelfRef),
      issue(i::kHreflangNonReciprocal, &IssueCounts::HreflangNonReciprocal),
      issue(i::kHreflangInvalidLang, &IssueCounts::HreflangInvalidLang),
      issue(i::kHreflangTargetBroken, &IssueCounts::HreflangTargetBroken),
      issue(i::kSchemaInvalidJSON, &IssueCounts::SchemaInvalidJSON),
      issue(i::kSchemaMissingType, &IssueCounts::SchemaMissingType),
  };
}

// The counts of `counts` that a stored set holds, each counted there
// (`held` true), or the others (`held` false).
std::vector<Counted> bySets(const std::vector<Counted>& counts, bool held) {
  std::vector<Counted> out;
  for (const Counted& c : counts) {
    const PageSet* set = c.whole ? setHolding(c.key) : nullptr;
    if (held && set) out.push_back({c.key, c.field, setCount(*set)});
    if (!held && !set) out.push_back(c);
  }
  return out;
}

// `counts` with those a stored set holds counted there.
std::vector<Counted> fromSets(std::vector<Counted> counts) {
  for (Counted& c : counts)
    if (const PageSet* set = c.whole ? setHolding(c.key) : nullptr) c.sql = setCount(*set);
  return counts;
}

// The counts a crawl keeps up as it writes rows, each over the rows with ids
// in (?1, ?2] of its table. Exact while rows are only added; rows updated in
// place and issues that depend on rows still to come are set right by the
// exact count after the crawl.
std::vector<Counted> runningCounts() {
  namespace i = issues;
  std::vector<Counted> out;
  const std::vector<Counted> singles = singleCounts();
  auto fieldOf = [&](std::string_view key) {
    auto at = std::find_if(singles.begin(), singles.end(), [&](const Counted& c) { return c.key == key; });
    assert(at != singles.end() && "every running count is a single count");
    return at->field;
  };
  for (const issues::DuplicateGroup& g : issues::DuplicateGroups()) {
    // Taken row by row in id order, a group of k rows adds 2 with its
    // second row and 1 with each later one: k once it is shared. So each new
    // row adds what the rows before it with its value (new ones included)
    // make of it, and only whether there are none, one or more matters: one
    // lookup of two rows at most per new row, however common its value.
    out.push_back({g.Key, fieldOf(g.Key),
                   fmt::format("SELECT COALESCE(SUM(CASE (SELECT COUNT(*) FROM (SELECT 1 FROM pages o WHERE "
                               "o.{0} = n.{0} AND o.id < n.id AND {1} LIMIT 2)) WHEN 1 THEN 2 WHEN 2 THEN 1 "
                               "ELSE 0 END), 0) FROM pages n NOT INDEXED WHERE n.id > ?1 AND n.id <= ?2 AND {1}",
                               g.Column, g.Rows)});
  }
  // URLs that gain a row with the condition and had none before.
  auto firstRows = [&](std::string_view key, std::string_view table, std::string_view column,
                       std::string_view condition) {
    out.push_back({key, fieldOf(key),
                   fmt::format("SELECT COUNT(DISTINCT {1}) FROM {0} r WHERE id > ?1 AND id <= ?2 AND {2} AND NOT "
                               "EXISTS (SELECT 1 FROM {0} o WHERE o.{1} = r.{1} AND o.id <= ?1 AND {2})",
                               table, column, condition)});
  };
  firstRows(i::kRedirectChain, "redirect_hops", "initial_url", "hop_number > 2");
  firstRows(i::kRedirectLoop, "redirect_hops", "initial_url", "is_loop = 1");
  firstRows(i::kSchemaInvalidJSON, "structured_data", "page_url", "is_valid = 0 AND schema_type = 'Invalid JSON'");
  firstRows(i::kSchemaMissingType, "structured_data", "page_url", "is_valid = 0 AND schema_type = 'Missing @type'");
  return out;
}

// The tables whose ids the running counts follow, in the order of Marks.
constexpr std::string_view kFollowed[] = {"pages", "redirect_hops", "structured_data"};

// The largest id of each followed table when the counts were taken.
struct Marks {
  int64_t ids[std::size(kFollowed)] = {};
};

// Which followed table a running count reads.
size_t followedBy(const Counted& c) {
  namespace i = issues;
  if (c.key == i::kRedirectChain || c.key == i::kRedirectLoop) return 1;
  if (c.key == i::kSchemaInvalidJSON || c.key == i::kSchemaMissingType) return 2;
  return 0;
}

struct Queries {
  Scan scan = scanOf(pageScanCounts(), "pages");
  std::string newRowsScanSQL = scan.sql + " WHERE id > ?1 AND id <= ?2";
  // With the stored sets current: the counts they hold, read there, and
  // the scan of the others.
  std::vector<Counted> scanFromSets = bySets(pageScanCounts(), true);
  Scan scanBesideSets = scanOf(bySets(pageScanCounts(), false), "pages");
  std::vector<Counted> singles = singleCounts();
  std::vector<Counted> singlesFromSets = fromSets(singles);
  Scan images = scanOf(imageCounts(), "image_summary");
  std::vector<Counted> running = runningCounts();
};

const Queries& queries() {
  static const Queries* q = new Queries;  // Never destroyed: read until exit.
  return *q;
}

void countEach(Connection& conn, const std::vector<Counted>& counts, IssueCounts& out) {
  for (const Counted& c : counts)
    if (Result<int64_t> n = conn.QueryInt(c.sql); n.ok()) out.*c.field = *n;
}

// The JSON keys, in order, with their fields; also the names of the stored
// totals.
constexpr std::pair<std::string_view, Field> kFields[] = {
    {"status2xxIndexable", &IssueCounts::Status2xxIndexable},
    {"status2xxNonIndexable", &IssueCounts::Status2xxNonIndexable},
    {"status3xx", &IssueCounts::Status3xx},
    {"status4xx5xx", &IssueCounts::Status4xx5xx},
    {"statusBlocked", &IssueCounts::StatusBlocked},
    {"titleMissing", &IssueCounts::TitleMissing},
    {"titleDuplicate", &IssueCounts::TitleDuplicate},
    {"titleOver60", &IssueCounts::TitleOver60},
    {"titleUnder30", &IssueCounts::TitleUnder30},
    {"descMissing", &IssueCounts::DescMissing},
    {"descOver160", &IssueCounts::DescOver160},
    {"h1Missing", &IssueCounts::H1Missing},
    {"h1Duplicate", &IssueCounts::H1Duplicate},
    {"h1Multiple", &IssueCounts::H1Multiple},
    {"h2Missing", &IssueCounts::H2Missing},
    {"bodyHashDuplicate", &IssueCounts::BodyHashDuplicate},
    {"canonicalized", &IssueCounts::Canonicalized},
    {"noindex", &IssueCounts::Noindex},
    {"blockedRobots", &IssueCounts::BlockedRobots},
    {"orphans", &IssueCounts::Orphans},
    {"redirectChain", &IssueCounts::RedirectChain},
    {"redirectLoop", &IssueCounts::RedirectLoop},
    {"canonicalRedirect", &IssueCounts::CanonicalRedirect},
    {"canonicalBroken", &IssueCounts::CanonicalBroken},
    {"canonicalLoop", &IssueCounts::CanonicalLoop},
    {"imageMissingAlt", &IssueCounts::ImageMissingAlt},
    {"imageAltOver100", &IssueCounts::ImageAltOver100},
    {"imageBroken", &IssueCounts::ImageBroken},
    {"imageOver100kb", &IssueCounts::ImageOver100KB},
    {"hreflangMissingSelfRef", &IssueCounts::HreflangMissingSelfRef},
    {"hreflangNonReciprocal", &IssueCounts::HreflangNonReciprocal},
    {"hreflangInvalidLang", &IssueCounts::HreflangInvalidLang},
    {"hreflangTargetBroken", &IssueCounts::HreflangTargetBroken},
    {"schemaInvalidJson", &IssueCounts::SchemaInvalidJSON},
    {"schemaMissingType", &IssueCounts::SchemaMissingType},
    {"sitemapNonIndexable", &IssueCounts::SitemapNonIndexable},
    {"externalBroken", &IssueCounts::ExternalBroken},
};

// Rows of `issue_totals` beside the counts: the schema version they were
// taken under (any change of tables or columns makes them stale) and the
// followed tables' largest ids.
constexpr std::string_view kSchemaVersion = "#schema_version";
constexpr std::string_view kMarkNames[] = {"#pages_id", "#redirect_hops_id", "#structured_data_id"};
static_assert(std::size(kMarkNames) == std::size(kFollowed));

// Reads the followed tables' largest ids.
Result<Marks> readMarks(Connection& conn) {
  Marks m;
  for (size_t i = 0; i < std::size(kFollowed); ++i) {
    Result<int64_t> id = conn.QueryInt(fmt::format("SELECT COALESCE(MAX(id), 0) FROM {}", kFollowed[i]));
    if (!id.ok()) return id.error();
    m.ids[i] = *id;
  }
  return m;
}

// The counts that PageSetSelect takes more quickly than their own query.
bool quickerCounted(std::string_view key) {
  namespace i = issues;
  return key == i::kTitleDuplicate || key == i::kH1Duplicate || key == i::kBodyHashDuplicate ||
         key == i::kCanonicalLoop;
}

// A duplicate issue's count by one walk of its column's sort index, which
// carries the status columns too: the groups come in index order, with no
// sort, no row lookups and no window over every row (three times quicker
// than the walk of PageSetSelect). None for another issue or without the
// index.
std::optional<std::string> groupedCount(Connection& conn, std::string_view key) {
  for (const issues::DuplicateGroup& g : issues::DuplicateGroups()) {
    if (g.Key != key) continue;
    std::string index = "idx_pages_sort_" + std::string(g.Column);
    Result<bool> present = HasIndex(conn, index);
    if (!present.ok() || !*present) return std::nullopt;
    return fmt::format("SELECT COALESCE(SUM(n), 0) FROM (SELECT COUNT(*) AS n FROM pages INDEXED BY {} WHERE {} "
                       "GROUP BY {} HAVING COUNT(*) > 1)",
                       index, g.Rows, g.Column);
  }
  return std::nullopt;
}

// The image counts kept apart from the others: they read the image summary
// alone, which only its rebuild writes (and which sets them), so writes to
// the tables the other counts read leave them current. A schema change that
// this build did not make (the rebuild of another build, which lays the
// summary out anew) makes them stale.
constexpr std::string_view kImageTotals = "image_issue_totals";

// The image counts by their JSON keys.
std::vector<std::pair<std::string_view, Field>> imageFields() {
  std::vector<std::pair<std::string_view, Field>> out;
  for (const Counted& c : imageCounts())
    for (const auto& [name, field] : kFields)
      if (field == c.field) out.emplace_back(name, field);
  return out;
}

// A table of kept counts by name, when they were kept under the schema as
// it is; none when they are stale or cannot be read.
std::optional<std::unordered_map<std::string, int64_t>> keptRows(Connection& conn, std::string_view table) {
  Result<Statement> stmt = conn.Prepare(fmt::format("SELECT name, value FROM {}", table));
  if (!stmt.ok()) return std::nullopt;
  Result<int64_t> version = conn.QueryInt("PRAGMA schema_version");
  if (!version.ok()) return std::nullopt;
  std::unordered_map<std::string, int64_t> rows;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return std::nullopt;
    if (!*row) break;
    rows.emplace(stmt->TextView(0), stmt->Int(1));
  }
  auto kept = rows.find(std::string(kSchemaVersion));
  if (kept == rows.end() || kept->second != *version) return std::nullopt;
  return rows;
}

// Reads the kept value `name` into `into`; false when it is not kept.
bool take(const std::unordered_map<std::string, int64_t>& rows, std::string_view name, int64_t& into) {
  auto it = rows.find(std::string(name));
  if (it == rows.end()) return false;
  into = it->second;
  return true;
}

// The kept image counts, when they are current.
std::optional<IssueCounts> keptImageCounts(Connection& conn) {
  std::optional<std::unordered_map<std::string, int64_t>> rows = keptRows(conn, kImageTotals);
  if (!rows) return std::nullopt;
  IssueCounts counts;
  for (const auto& [name, field] : imageFields())
    if (!take(*rows, name, counts.*field)) return std::nullopt;
  return counts;
}

// Puts the image counts of `counts` into `table` (the kept image counts, or
// the other kept counts), marked current under the schema as it is.
Error keepImageCounts(Connection& conn, std::string_view table, const IssueCounts& counts) {
  Result<int64_t> version = conn.QueryInt("PRAGMA schema_version");
  if (!version.ok()) return version.error();
  Result<Statement> stmt = conn.Prepare(fmt::format("INSERT OR REPLACE INTO {} (name, value) VALUES (?, ?)", table));
  if (!stmt.ok()) return stmt.error();
  auto put = [&](std::string_view name, int64_t value) {
    stmt->BindAll(name, value);
    Error err = stmt->Run();
    stmt->Reset();
    return err;
  };
  if (Error err = put(kSchemaVersion, *version)) return err;
  for (const auto& [name, field] : imageFields())
    if (Error err = put(name, counts.*field)) return err;
  return {};
}

// Every count, taken from scratch. Only the page scan's failure is returned.
Result<IssueCounts> countAll(Connection& conn) {
  IssueCounts counts;
  const Queries& q = queries();
  if (PageSetsCurrent(conn)) {
    if (Error err = countPages(conn, q.scanBesideSets.counts, counts)) return err;
    countEach(conn, q.scanFromSets, counts);
    countEach(conn, q.singlesFromSets, counts);
  } else {
    if (Error err = countPages(conn, q.scan.counts, counts)) return err;
    // The duplicate and loop counts by the quicker reading of their sets.
    for (const Counted& c : q.singles) {
      std::string sql = c.sql;
      if (std::optional<std::string> grouped = groupedCount(conn, c.key))
        sql = *grouped;
      else if (const PageSet* set = setHolding(c.key); set && quickerCounted(c.key))
        sql = "SELECT COUNT(*) FROM (" + PageSetSelect(conn, *set) + ")";
      if (Result<int64_t> n = conn.QueryInt(sql); n.ok()) counts.*c.field = *n;
    }
  }
  IssueCounts images;
  if (std::optional<IssueCounts> kept = keptImageCounts(conn))
    images = *kept;
  else if (runScan(conn, q.images, images))
    return counts;
  for (const Counted& c : q.images.counts) counts.*c.field = images.*c.field;
  return counts;
}

// A snapshot of the counts with the ids they cover.
struct Snapshot {
  IssueCounts counts;
  Marks marks;
};

// The stored totals when they are current: taken under this schema version
// and not emptied by a write since.
std::optional<Snapshot> storedTotals(Connection& conn) {
  std::optional<std::unordered_map<std::string, int64_t>> rows = keptRows(conn, "issue_totals");
  if (!rows) return std::nullopt;
  Snapshot s;
  for (size_t i = 0; i < std::size(kMarkNames); ++i)
    if (!take(*rows, kMarkNames[i], s.marks.ids[i])) return std::nullopt;
  for (const auto& [name, field] : kFields)
    if (!take(*rows, name, s.counts.*field)) return std::nullopt;
  return s;
}

// Counts from scratch in one read transaction, with the ids they cover and
// the connection's data version at the time.
Result<Snapshot> countSnapshot(Connection& conn, int64_t* dataVersion) {
  Transaction tx(conn);
  if (Error err = tx.Begin()) return err;
  Result<IssueCounts> counts = countAll(conn);
  if (!counts.ok()) return counts.error();
  Result<Marks> marks = readMarks(conn);
  if (!marks.ok()) return marks.error();
  if (dataVersion) {
    Result<int64_t> version = conn.QueryInt("PRAGMA data_version");
    *dataVersion = version.ok() ? *version : -1;
  }
  if (Error err = tx.Commit()) return err;
  return Snapshot{*counts, *marks};
}

// Writes a snapshot unless another connection has written since it was
// taken (the data version moved).
void writeTotals(Connection& conn, const Snapshot& s, int64_t dataVersion) {
  Transaction tx(conn);
  if (!tx.Begin(/*immediate=*/true).ok()) return;
  Result<int64_t> now = conn.QueryInt("PRAGMA data_version");
  Result<int64_t> version = conn.QueryInt("PRAGMA schema_version");
  if (!now.ok() || *now != dataVersion || !version.ok()) return;
  Result<Statement> stmt = conn.Prepare("INSERT OR REPLACE INTO issue_totals (name, value) VALUES (?, ?)");
  if (!stmt.ok()) return;
  auto put = [&](std::string_view name, int64_t value) {
    stmt->BindAll(name, value);
    Error err = stmt->Run();
    stmt->Reset();
    return err.ok();
  };
  bool ok = put(kSchemaVersion, *version);
  for (size_t i = 0; ok && i < std::size(kMarkNames); ++i) ok = put(kMarkNames[i], s.marks.ids[i]);
  for (size_t i = 0; ok && i < std::size(kFields); ++i) ok = put(kFields[i].first, s.counts.*kFields[i].second);
  if (ok && keepImageCounts(conn, kImageTotals, s.counts).ok()) tx.Commit().Ignore();
}

// Stores a snapshot when the file can be written at once: a busy or
// read-only file is counted again next time.
void storeTotals(Connection& conn, const Snapshot& s, int64_t dataVersion) {
  if (dataVersion < 0 || sqlite3_db_readonly(conn.raw(), "main") == 1) return;
  Result<int64_t> timeout = conn.QueryInt("PRAGMA busy_timeout");
  if (!timeout.ok() || !conn.Exec("PRAGMA busy_timeout = 0").ok()) return;
  writeTotals(conn, s, dataVersion);
  conn.Exec(fmt::format("PRAGMA busy_timeout = {}", *timeout)).Ignore();
}

// The running counts of the crawl in progress.
struct Running {
  std::mutex mu;  // Guards the fields below.
  std::string path;
  int64_t pin = -1;  // The pin they belong to; another pin starts them over.
  Snapshot snapshot;
};

Running& running() {
  static Running* r = new Running;  // Never destroyed: read until exit.
  return *r;
}

// Adds the rows written since `s` was taken, in one read transaction.
Error advance(Connection& conn, Snapshot& s) {
  Transaction tx(conn);
  if (Error err = tx.Begin()) return err;
  Result<Marks> now = readMarks(conn);
  if (!now.ok()) return now.error();
  const Queries& q = queries();
  IssueCounts& c = s.counts;
  if (now->ids[0] > s.marks.ids[0]) {
    Result<Statement> stmt = conn.Prepare(q.newRowsScanSQL);
    if (!stmt.ok()) return stmt.error();
    stmt->BindAll(s.marks.ids[0], now->ids[0]);
    if (Error err = addScan(*stmt, q.scan, c)) return err;
  }
  for (const Counted& r : q.running) {
    size_t t = followedBy(r);
    if (now->ids[t] <= s.marks.ids[t]) continue;
    Result<Statement> stmt = conn.Prepare(r.sql);
    if (!stmt.ok()) continue;
    stmt->BindAll(s.marks.ids[t], now->ids[t]);
    if (Result<bool> row = stmt->Step(); row.ok() && *row) c.*r.field += stmt->Int(0);
  }
  s.marks = *now;
  return tx.Commit();
}

}  // namespace

std::vector<std::string> IssuePageConditions() {
  std::vector<std::string> out;
  for (const Counted& c : bySets(pageScanCounts(), false))
    if (std::find(out.begin(), out.end(), c.sql) == out.end()) out.push_back(c.sql);
  return out;
}

void to_json(Json& j, const IssueCounts& c) {
  j = Json::object();
  for (const auto& [key, field] : kFields) j[std::string(key)] = c.*field;
}

Result<IssueCounts> ExecuteIssueCounts(Database* db) {
  if (db == nullptr) return IssueCounts{};
  Result<Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  if (std::optional<Snapshot> stored = storedTotals(**conn)) return stored->counts;
  int64_t dataVersion = -1;
  Result<Snapshot> fresh = countSnapshot(**conn, &dataVersion);
  if (!fresh.ok()) return fresh.error();
  storeTotals(**conn, *fresh, dataVersion);
  return fresh->counts;
}

std::optional<int64_t> StoredImageIssueCount(Connection& conn, std::string_view issueKey) {
  for (const Counted& c : queries().images.counts)
    if (c.key == issueKey) {
      if (std::optional<Snapshot> stored = storedTotals(conn)) return stored->counts.*c.field;
      // Other writes since leave the image counts kept.
      if (std::optional<IssueCounts> kept = keptImageCounts(conn)) return (*kept).*c.field;
    }
  return std::nullopt;
}

bool IssueTotalsCurrent(Connection& conn) { return storedTotals(conn).has_value(); }

Error KeepIssueTotalsAcross(Connection& conn, const std::function<Error()>& change) {
  const bool current = IssueTotalsCurrent(conn), imagesCurrent = keptImageCounts(conn).has_value();
  Error err = change();
  Result<int64_t> version = conn.QueryInt("PRAGMA schema_version");
  if (!version.ok()) return err;
  // A write since would have emptied the totals: there is then nothing to
  // mark.
  const std::pair<std::string_view, bool> kKept[] = {{"issue_totals", current}, {kImageTotals, imagesCurrent}};
  for (const auto& [table, was] : kKept)
    if (was)
      if (Result<Statement> stmt = conn.Prepare(fmt::format("UPDATE {} SET value = ? WHERE name = ?", table));
          stmt.ok())
        stmt->BindAll(*version, kSchemaVersion).Run().Ignore();
  return err;
}

void RecountStoredImageIssues(Connection& conn, bool wereCurrent) {
  auto update = [&]() -> Error {
    IssueCounts counted;
    if (Error err = runScan(conn, queries().images, counted)) return err;
    if (Error err = keepImageCounts(conn, kImageTotals, counted)) return err;
    return wereCurrent ? keepImageCounts(conn, "issue_totals", counted) : Error{};
  };
  if (update()) {
    conn.Exec("DELETE FROM issue_totals").Ignore();
    conn.Exec(fmt::format("DELETE FROM {}", kImageTotals)).Ignore();
  }
}

Result<IssueCounts> ExecuteRunningIssueCounts(Database* db) {
  if (db == nullptr) return IssueCounts{};
  Running& r = running();
  std::scoped_lock lock(r.mu);
  Result<Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  const int64_t pin = CurrentPinCount();
  if (r.pin != pin || r.path != db->path()) {
    std::optional<Snapshot> stored = storedTotals(**conn);
    if (!stored) {
      Result<Snapshot> fresh = countSnapshot(**conn, nullptr);
      if (!fresh.ok()) return fresh.error();
      stored = *fresh;
    }
    r.snapshot = *stored;
    r.path = db->path();
    r.pin = pin;
    return r.snapshot.counts;
  }
  Snapshot next = r.snapshot;
  if (Error err = advance(**conn, next)) return err;
  r.snapshot = next;
  return r.snapshot.counts;
}

}  // namespace brightwren::storage
