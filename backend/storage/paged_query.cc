#include "backend/storage/paged_query.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/storage/issue_counts.h"
#include "backend/storage/page_sets.h"
#include "backend/storage/row_reader.h"
#include "backend/storage/schema.h"
#include "backend/storage/summaries.h"

namespace brightwren::storage {

namespace {

constexpr std::string_view kPageColumns =
    "url, title, status_code, response_time_ms, ttfb_ms, redirect_url, outlinks, h1, h1_count, h2, h2_count, "
    "word_count, text_ratio, body_hash, description, canonical, indexable, charset, depth, inlinks, "
    "unique_inlinks, pagerank, custom_extractions, images_count, in_sitemap, is_external, content_type";

// The raw external rows, with the constant status the summary would give
// them, so that the status sub-filters mean the same on both sources.
constexpr std::string_view kRawExternal =
    "(SELECT id, target_url, anchor_text, 0 AS status_code, link_type FROM links "
    "WHERE link_type IN ('external', 'nofollow'))";

// The same rows by URL id (external and nofollow are the codes 1 and 4). The
// left join lets a count without a search skip the URLs and count the
// entries of the summary index.
std::string rawExternalByID(bool anchorIds) {
  return "(SELECT l.id AS id, t.url AS target_url, " + AnchorTextOf(anchorIds, "l") +
         " AS anchor_text, 0 AS status_code, " +
         LinkTypeName("l.link_type") +
         " AS link_type FROM link_rows l LEFT JOIN urls t ON t.id = l.target_id WHERE l.link_type IN (1, 4))";
}

struct Keyed {
  std::string_view key;
  std::string_view value;
};

std::string_view lookup(std::span<const Keyed> table, std::string_view key, std::string_view otherwise) {
  for (const Keyed& k : table)
    if (k.key == key) return k.value;
  return otherwise;
}

constexpr Keyed kImageSorts[] = {
    {"url", "image_url"},         {"altText", "alt_text"},       {"inlinks", "inlinks"},
    {"sizeBytes", "size_bytes"},  {"statusCode", "status_code"}, {"contentType", "content_type"},
};

constexpr Keyed kExternalFilters[] = {
    {"2xx", "status_code >= 200 AND status_code < 300"},
    {"3xx", "status_code >= 300 AND status_code < 400"},
    {"http", "target_url LIKE 'http://%'"},
    {"broken", "(status_code >= 400 OR status_code = 0)"},
    {"errors", "(status_code >= 400 OR status_code = 0)"},
    {"nofollow", "link_type = 'nofollow'"},
};

constexpr Keyed kExternalSorts[] = {
    {"url", "target_url"},
    {"title", "anchor_text"},
    {"inlinks", "inlinks"},
    {"statusCode", "status_code"},
};

// Conditions joined the way BuildWhereClause joins them.
std::string whereOf(std::span<const std::string_view> conditions) {
  std::string sql;
  for (size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  return sql;
}

// The summary views' direction: ascending only on request for a named key.
std::string_view summaryDirection(const QueryFilter& f) {
  return !f.SortDesc && !f.SortBy.empty() ? "ASC" : "DESC";
}

// A statement prepared for this call only: filter texts vary, and the
// connection's cache would keep every variant ever asked for.
Result<Statement> prepareOnce(Connection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return SqliteError(conn.raw(), rc);
  return Statement(StmtPtr(raw));
}

// Binds `args` from placeholder 1 on; returns the next free placeholder.
int bindArgs(Statement& stmt, const std::vector<std::string>& args) {
  int index = 0;
  for (const std::string& arg : args) stmt.Bind(++index, arg);
  return index + 1;
}

Result<int64_t> countRows(Connection& conn, const std::string& sql, const std::vector<std::string>& args) {
  Result<Statement> stmt = prepareOnce(conn, sql);
  if (!stmt.ok()) return stmt.error();
  bindArgs(*stmt, args);
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  return *row ? stmt->Int(0) : 0;
}

// Runs `sql` with `args`, then the limit and the offset, calling
// readRow(reader) for each row. A failure before the first row is the query's
// failure; one after it, or a row that cannot be read, is a scan failure.
struct RowsError {
  Error query;
  Error scan;
};

// Calls readRow(reader) for each row of a bound statement.
template <typename ReadRow>
RowsError readRows(Statement& stmt, ReadRow&& readRow) {
  for (bool first = true;; first = false) {
    Result<bool> row = stmt.Step();
    if (!row.ok()) return first ? RowsError{row.error(), {}} : RowsError{{}, row.error()};
    if (!*row) return {};
    RowReader reader(stmt);
    readRow(reader);
    if (reader.error()) return {{}, reader.error()};
  }
}

template <typename ReadRow>
RowsError forEachRow(Connection& conn, const std::string& sql, const std::vector<std::string>& args,
                     int64_t limit, int64_t offset, ReadRow&& readRow) {
  Result<Statement> stmt = prepareOnce(conn, sql);
  if (!stmt.ok()) return {stmt.error(), {}};
  int next = bindArgs(*stmt, args);
  stmt->Bind(next, limit).Bind(next + 1, offset);
  return readRows(*stmt, readRow);
}

// The JSON object text of `custom_extractions`; anything else decodes to an
// empty map.
std::map<std::string, std::string> decodeExtractions(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

PageRecord readPage(RowReader& r) {
  PageRecord p;
  p.URL = r.TextOrEmpty(0);
  p.Title = r.TextOrEmpty(1);
  p.StatusCode = r.Int(2);
  p.ResponseTimeMs = r.Int(3);
  p.TTFBMs = r.Int(4);
  p.RedirectURL = r.TextOrEmpty(5);
  p.Outlinks = r.Int(6);
  p.H1 = r.TextOrEmpty(7);
  p.H1Count = r.Int(8);
  p.H2 = r.TextOrEmpty(9);
  p.H2Count = r.Int(10);
  p.WordCount = r.Int(11);
  p.TextRatio = r.Double(12);
  p.BodyHash = r.TextOrEmpty(13);
  p.Description = r.TextOrEmpty(14);
  p.Canonical = r.TextOrEmpty(15);
  p.Indexable = r.Bool(16);
  p.Charset = r.TextOrEmpty(17);
  p.Depth = r.Int(18);
  p.Inlinks = r.Int(19);
  p.UniqueInlinks = r.Int(20);
  p.PageRank = r.Double(21);
  p.CustomExtractions = decodeExtractions(r.TextOrEmpty(22));
  p.ImagesCount = r.Int(23);
  p.InSitemap = r.Bool(24);
  p.IsExternal = r.Bool(25);
  p.ContentType = r.TextOrEmpty(26);
  return p;
}

// What names a query with its arguments among the values a database
// remembers until its next commit.
std::string memoKey(const std::string& sql, const std::vector<std::string>& args) {
  std::string key = sql;
  for (const std::string& arg : args) key += '\x1f' + arg;
  return key;
}

// The view's count, remembered until the next write.
Result<int64_t> viewCount(Database& db, Connection& conn, const std::string& sql,
                          const std::vector<std::string>& args) {
  return db.RememberedCount(memoKey(sql, args), [&] { return countRows(conn, sql, args); });
}

// The count WriteViewCounts stored for a view, if it is still there.
std::optional<int64_t> storedViewCount(Connection& conn, const std::string& whereSQL) {
  Result<Statement> stmt = conn.Prepare("SELECT value FROM issue_totals WHERE name = ?");
  if (!stmt.ok()) return std::nullopt;
  stmt->Bind(1, ViewCountName(whereSQL));
  Result<bool> row = stmt->Step();
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->Int(0);
}

// About how many pages there are: page ids only grow, and a crawl's are
// nearly contiguous. (Each bound alone is one step down the table's tree.)
Result<int64_t> pageIdSpan(Connection& conn) {
  return conn.QueryInt("SELECT COALESCE((SELECT MAX(id) FROM pages) - (SELECT MIN(id) FROM pages) + 1, 0)");
}

// Whether a search index's query names few enough pages to read them one by
// one: that costs about four times as much a page as reading every page, so
// a query that a quarter of the pages or more answer is left to the scan
// (which then stops early in many rows, as what such a search looks for is
// common). Remembered until the next write, like the counts.
Result<bool> namesFewPages(Database& db, Connection& conn, const std::string& table, const std::string& match) {
  Result<int64_t> span = pageIdSpan(conn);
  if (!span.ok()) return span.error();
  const int64_t enough = *span / 4;
  const std::string sql = "SELECT COUNT(*) FROM (SELECT 1 FROM " + table + " WHERE " + table + " MATCH ? LIMIT " +
                          std::to_string(enough) + ")";
  Result<int64_t> named = viewCount(db, conn, sql, {match});
  if (!named.ok()) return named.error();
  return *named < enough;
}

// `pages` read through the named index when the file has it.
Result<std::string> pagesThrough(Connection& conn, std::string_view index) {
  if (index.empty()) return std::string("pages");
  Result<bool> present = HasIndex(conn, index);
  if (!present.ok()) return present.error();
  return *present ? "pages INDEXED BY " + std::string(index) : std::string("pages");
}

// Slices this far into a view walk from the nearest row found by earlier
// slices; nearer an end they simply walk from there.
constexpr int64_t kAnchoredFrom = 2048;
// Anchors kept per view at most: a table scrolled end to end leaves two per
// chunk it showed.
constexpr size_t kMaxAnchors = 8192;
// Views at least this long also get anchors laid along their whole length in
// the background, so that even the first jump deep into one walks little:
// about a thousand of them, a few hundred kilobytes at most for each view.
constexpr int64_t kLaidFrom = 8192;
constexpr int64_t kLaidAnchors = 1024;

// The keys and ids of a view's rows, in the order of its sort index (the
// rows an anchored slice walks). It names the view's anchors.
std::string viewWalk(const std::string& source, const std::string& conditions, const std::string& column) {
  return "SELECT " + column + " AS slice_key, id AS slice_id FROM " + source + conditions;
}

// Queues a walk of the whole view that leaves an anchor every 1,024 rows or
// more (about a thousand in all), once per view and commit. It yields to any write, and to a later
// view's walk.
void layAnchorsLater(Database& db, uint64_t generation, const std::string& walk, const std::string& column,
                     const std::vector<std::string>& args, int64_t total) {
  Result<Database::AnchorsPtr> anchors = db.RememberedAnchors(memoKey(walk, args), generation);
  if (!anchors.ok() || !*anchors) return;
  Database::AnchorsPtr known = *anchors;
  {
    std::scoped_lock lock(known->Mu);
    if (std::exchange(known->Laying, true)) return;
  }
  const int64_t step = std::max<int64_t>(1024, total / kLaidAnchors);
  std::string sql = walk + " ORDER BY " + column + " ASC, id ASC";
  db.InBackground(generation, [known, sql = std::move(sql), args, step](Connection& conn,
                                                                        const std::function<bool()>& keepGoing) {
    using Anchor = Database::SortAnchors::Anchor;
    Result<Statement> stmt = conn.Prepare(sql);
    if (!stmt.ok()) return;
    bindArgs(*stmt, args);
    std::vector<std::pair<int64_t, Anchor>> found;
    auto publish = [&] {
      std::scoped_lock lock(known->Mu);
      for (auto& [pos, anchor] : found)
        if (known->At.size() < kMaxAnchors) known->At.try_emplace(pos, std::move(anchor));
      found.clear();
    };
    for (int64_t pos = 0;; ++pos) {
      Result<bool> row = stmt->Step();
      if (!row.ok() || !*row) break;
      if (pos == 0 || pos % step != 0) continue;
      if (!keepGoing()) return;
      sqlite3_value* key = sqlite3_column_value(stmt->get(), 0);
      if (sqlite3_value_type(key) == SQLITE_NULL) continue;
      Database::SortAnchors::Value copy(sqlite3_value_dup(key));
      if (copy) found.emplace_back(pos, Anchor{std::move(copy), stmt->Int(1)});
      if (found.size() == 32) publish();
    }
    if (keepGoing()) publish();
  });
}

// Reads `take` rows of a view of `total` rows, from ascending position
// `ascending`, into `chunk`. The walk to the slice starts at the nearest row
// of the sort order known so far: an end of the view, or a row that an
// earlier slice of it began or ended on or that a background walk laid
// (remembered as anchors until the next commit). False when it cannot serve
// the slice: a read-only file, or rows with a NULL key that a walk from above
// never reaches.
Result<bool> anchoredSlice(Database& db, Connection& conn, uint64_t generation, const std::string& walk,
                           const std::string& conditions, const std::string& column,
                           const std::vector<std::string>& args, int64_t total, int64_t ascending, int64_t take,
                           PageResultChunk& chunk) {
  using Anchor = Database::SortAnchors::Anchor;
  Result<Database::AnchorsPtr> anchors = db.RememberedAnchors(memoKey(walk, args), generation);
  if (!anchors.ok()) return anchors.error();
  if (!*anchors) return false;
  Database::SortAnchors& known = **anchors;
  std::scoped_lock lock(known.Mu);

  const int64_t last = ascending + take - 1;
  int64_t fromPos = 0, toPos = total - 1;  // the view's ends need no anchor
  const Anchor* from = nullptr;
  const Anchor* to = nullptr;
  if (auto it = known.At.upper_bound(ascending); it != known.At.begin()) {
    --it;
    fromPos = it->first;
    from = &it->second;
  }
  if (auto it = known.At.lower_bound(last); it != known.At.end()) {
    toPos = it->first;
    to = &it->second;
  }
  const bool up = ascending - fromPos <= toPos - last;
  const Anchor* start = up ? from : to;
  const char* direction = up ? " ASC" : " DESC";
  std::string sql = "SELECT " + std::string(kPageColumns) + ", slice_key, slice_id FROM (" + walk;
  if (start != nullptr)
    sql += std::string(conditions.empty() ? " WHERE (" : " AND (") + column + ", id) " + (up ? ">=" : "<=") + " (?, ?)";
  sql += " ORDER BY " + column + direction + ", id" + direction + " LIMIT ? OFFSET ?) CROSS JOIN pages ON pages.id = slice_id";

  Result<Statement> stmt = prepareOnce(conn, sql);
  if (!stmt.ok()) return stmt.error();
  int next = bindArgs(*stmt, args);
  if (start != nullptr) {
    sqlite3_bind_value(stmt->get(), next++, start->Key.get());
    stmt->Bind(next++, start->Id);
  }
  stmt->Bind(next, take).Bind(next + 1, up ? ascending - fromPos : toPos - last);
  const int keyColumn = stmt->ColumnCount() - 2;
  auto remember = [&](int64_t pos) {
    sqlite3_value* value = sqlite3_column_value(stmt->get(), keyColumn);
    if (sqlite3_value_type(value) == SQLITE_NULL || known.At.size() >= kMaxAnchors || known.At.count(pos) ||
        db.WriteGeneration() != generation)
      return;
    Database::SortAnchors::Value copy(sqlite3_value_dup(value));
    if (copy) known.At.emplace(pos, Anchor{std::move(copy), stmt->Int(keyColumn + 1)});
  };
  int64_t rows = 0;
  RowsError err = readRows(*stmt, [&](RowReader& r) {
    chunk.Pages.push_back(readPage(r));
    if (++rows == 1) remember(up ? ascending : last);
    if (rows == take) remember(up ? last : ascending);
  });
  if (err.query) return err.query;
  if (err.scan) return Wrap(err.scan, "failed scanning page row");
  if (rows < take) {
    chunk.Pages.clear();
    return false;
  }
  if (!up) std::reverse(chunk.Pages.begin(), chunk.Pages.end());
  return true;
}

// The page rows of a view, in the order of its sort key with `id` breaking
// ties. The ids of the wanted slice come first: from the key's sort index when
// the view's conditions need nothing else (the walk skips rows without
// reading them), else from a sort of the matching ids alone, found through the
// search index or an index that narrows the view where there is one. Deep in
// a view read through its sort index, a walk starts at the nearest row found
// by earlier walks; otherwise a slice in the far half of the view is read from
// the other end. Then the slice's rows.
Result<PageResultChunk> pageBranch(Database& db, Connection& conn, const QueryFilter& f, int64_t limit,
                                   int64_t offset) {
  WhereClause where = BuildWhereClause(f, PageSetsCurrent(conn));
  std::vector<std::string> args;
  std::string conditions = where.sql;
  SearchIndexQuery search = f.Search.empty() ? SearchIndexQuery() : SearchIndexMatch(f.Search);
  bool searched = false;
  if (!search.Match.empty()) {
    Result<bool> searchable = search.Short ? HasShortSearchIndex(conn) : HasSearchIndex(conn);
    if (!searchable.ok()) return Wrap(searchable.error(), "failed to execute count query");
    const std::string table(search.Short ? kShortSearchTable : kSearchTable);
    if (*searchable) searchable = namesFewPages(db, conn, table, search.Match);
    if (!searchable.ok()) return Wrap(searchable.error(), "failed to execute count query");
    if (*searchable) {
      // The full-text index narrows the rows; the LIKE patterns still decide.
      conditions = " WHERE id IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?) AND " +
                   where.sql.substr(7);
      args.push_back(search.Match);
      searched = true;
    }
  }
  args.insert(args.end(), where.args.begin(), where.args.end());

  // SQLite would pick the index of is_external, which nearly every page row
  // passes, over one that a condition bounds: name the narrower one.
  Result<std::string> narrowed =
      pagesThrough(conn, where.statusOnly || searched ? std::string_view() : where.narrowingIndex);
  if (!narrowed.ok()) return Wrap(narrowed.error(), "failed to execute count query");
  uint64_t generation = db.WriteGeneration();
  // A view that a stored set holds whole is counted there; one without a
  // search may have its count stored by the post-crawl analysis.
  Result<int64_t> total = 0;
  if (!where.storedSet.empty()) {
    const std::string code = std::to_string(PageSetCode(where.storedSet));
    total = viewCount(db, conn, "SELECT COUNT(*) FROM page_sets WHERE code = " + code, {});
  } else if (std::optional<int64_t> stored = f.Search.empty() ? storedViewCount(conn, where.sql) : std::nullopt) {
    total = *stored;
  } else {
    total = viewCount(db, conn, "SELECT COUNT(*) FROM " + *narrowed + conditions, args);
  }
  if (!total.ok()) return Wrap(total.error(), "failed to execute count query");
  PageResultChunk chunk;
  if (*total == 0) return chunk;
  chunk.TotalCount = *total;
  if (offset >= *total) return chunk;

  int64_t take = std::min(limit, *total - offset);
  std::string column(MapSortColumn(f.SortBy));
  std::string orderTerm = column;
  Result<std::string> source = std::string("pages");
  if (where.statusOnly) {
    source = pagesThrough(conn, SortIndexName(f.SortBy));
  } else if (column != "id") {
    // Sorting the matching ids beats walking a key's whole order past rows
    // the conditions reject. (In id order SQLite reads the ids that an index
    // or the search yields in order, and stops at the slice.)
    orderTerm = "+" + orderTerm;
    source = narrowed;
  }
  if (!source.ok()) return Wrap(source.error(), "failed to execute paged query");
  // A view that a stored set holds whole, in id order, walks the set's own
  // entries (kept in page id order under its name): a slice skips entries of
  // the set rather than looking every page it skips up in the set's list.
  if (!where.storedSet.empty() && column == "id") {
    source = "(SELECT page_id AS id FROM page_sets WHERE code = " + std::to_string(PageSetCode(where.storedSet)) + ")";
    conditions.clear();
  }

  // Deep in a view walked in the order of an index (its sort index, or the
  // ids), the walk starts at the nearest known row (a descending slice is read
  // ascending and turned).
  const bool walkable = where.statusOnly || column == "id";
  const std::string walk = walkable ? viewWalk(*source, conditions, column) : std::string();
  if (walkable && *total >= kLaidFrom) layAnchorsLater(db, generation, walk, column, args, *total);
  if (int64_t ascending = f.SortDesc ? *total - offset - take : offset; walkable && ascending >= kAnchoredFrom) {
    Result<bool> anchored =
        anchoredSlice(db, conn, generation, walk, conditions, column, args, *total, ascending, take, chunk);
    if (!anchored.ok()) return Wrap(anchored.error(), "failed to execute paged query");
    if (*anchored) {
      if (f.SortDesc) std::reverse(chunk.Pages.begin(), chunk.Pages.end());
      return chunk;
    }
  }

  bool desc = f.SortDesc;
  int64_t skip = offset;
  bool reversed = offset + take / 2 > *total / 2;
  if (reversed) {
    desc = !desc;
    skip = *total - offset - take;
  }
  // A search that many pages answer is sliced by walking its key's sort
  // index, checking each row it passes, until the slice is full: that reads
  // about (skip + take) * pages / total rows in the key's order, against
  // every matching page for a sort of their ids (read one by one, at about
  // four times the cost of a page of a scan, when the search index names
  // them). The walk leaves the search index out: the row decides anyway.
  if (!f.Search.empty() && !where.statusOnly && column != "id") {
    Result<int64_t> span = pageIdSpan(conn);
    if (!span.ok()) return Wrap(span.error(), "failed to execute paged query");
    const double walked = static_cast<double>(skip + take) * static_cast<double>(*span) / static_cast<double>(*total);
    const double sorted = searched ? 4.0 * static_cast<double>(*total) : static_cast<double>(*span);
    Result<std::string> index = pagesThrough(conn, SortIndexName(f.SortBy));
    if (!index.ok()) return Wrap(index.error(), "failed to execute paged query");
    if (8 * walked < sorted && *index != "pages") {
      source = std::move(index);
      orderTerm = column;
      conditions = where.sql;
      args = where.args;
    }
  }
  const char* direction = desc ? " DESC" : " ASC";
  std::string sql = "SELECT " + std::string(kPageColumns) + " FROM (SELECT id AS slice_id FROM " + *source +
                    conditions + " ORDER BY " + orderTerm + direction + ", id" + direction +
                    " LIMIT ? OFFSET ?) CROSS JOIN pages ON pages.id = slice_id";
  RowsError err = forEachRow(conn, sql, args, take, skip,
                             [&](RowReader& r) { chunk.Pages.push_back(readPage(r)); });
  if (err.query) return Wrap(err.query, "failed to execute paged query");
  if (err.scan) return Wrap(err.scan, "failed scanning page row");
  if (reversed) std::reverse(chunk.Pages.begin(), chunk.Pages.end());
  return chunk;
}

Result<PageResultChunk> imageBranch(Database& db, Connection& conn, const QueryFilter& f, int64_t limit,
                                    int64_t offset) {
  Result<int64_t> summaryRows = countRows(conn, "SELECT EXISTS (SELECT 1 FROM image_summary)", {});
  if (!summaryRows.ok()) return Wrap(summaryRows.error(), "failed to count images");
  bool summary = *summaryRows > 0;
  if (!summary) checkAndTriggerMaterialization(&db);

  std::vector<std::string_view> conditions;
  std::vector<std::string> args;
  if (!f.Search.empty()) {
    conditions.push_back("(image_url LIKE ? OR alt_text LIKE ?)");
    args.assign(2, SearchPattern(f.Search));
  }
  // The image issues are listed by their keys and by their short names.
  std::string_view key = f.ActiveIssue.empty() ? f.SubFilter : f.ActiveIssue;
  std::string_view issueKey = ImageIssueKey(key);
  if (std::string_view c = ImageIssueCondition(issueKey.empty() ? key : issueKey); !c.empty())
    conditions.push_back(c);
  std::string where = whereOf(conditions);
  std::string table = "image_summary";
  if (!summary) {
    Result<bool> imageIds = HasImageIds(conn);
    if (!imageIds.ok()) return Wrap(imageIds.error(), "failed to count images");
    table = ImagesSource(*imageIds);
  }

  // An issue's list without a search is as long as its kept count.
  std::string_view imageIssue = issueKey.empty() ? key : issueKey;
  std::optional<int64_t> kept =
      summary && f.Search.empty() && conditions.size() == 1 ? StoredImageIssueCount(conn, imageIssue) : std::nullopt;
  Result<int64_t> total =
      kept ? Result<int64_t>(*kept) : viewCount(db, conn, "SELECT COUNT(*) FROM " + table + " " + where, args);
  if (!total.ok()) return Wrap(total.error(), "failed to count images");
  PageResultChunk chunk;
  if (*total == 0) return chunk;
  chunk.TotalCount = *total;

  std::string sql =
      summary ? "SELECT image_url, alt_text, status_code, content_type, size_bytes, inlinks, unique_inlinks "
                "FROM image_summary" + where + " ORDER BY " +
                    std::string(lookup(kImageSorts, f.SortBy, "unique_inlinks")) + " " +
                    std::string(summaryDirection(f)) + ", image_url ASC LIMIT ? OFFSET ?"
              : "SELECT image_url, alt_text, status_code, content_type, size_bytes, 1, 1 FROM " + table + where +
                    " ORDER BY id DESC LIMIT ? OFFSET ?";
  RowsError err = forEachRow(conn, sql, args, limit, offset, [&](RowReader& r) {
    PageRecord p;
    p.URL = r.TextOrEmpty(0);
    p.AltText = r.TextOrEmpty(1);
    p.Description = p.AltText;
    p.StatusCode = r.Int(2);
    p.ContentType = r.TextOrEmpty(3);
    p.Charset = p.ContentType;
    p.SizeBytes = r.Int(4);
    p.Inlinks = r.Int(5);
    p.UniqueInlinks = r.Int(6);
    chunk.Pages.push_back(std::move(p));
  });
  if (err.query) return Wrap(err.query, "failed to query image summaries");
  if (err.scan) return Wrap(err.scan, "failed scanning image summary row");
  return chunk;
}

Result<PageResultChunk> externalBranch(Database& db, Connection& conn, const QueryFilter& f, int64_t limit,
                                       int64_t offset) {
  Result<int64_t> summaryRows = countRows(conn, "SELECT EXISTS (SELECT 1 FROM external_summary)", {});
  if (!summaryRows.ok()) return Wrap(summaryRows.error(), "failed to count external links");
  bool summary = *summaryRows > 0;
  if (!summary) checkAndTriggerMaterialization(&db);

  std::vector<std::string_view> conditions;
  std::vector<std::string> args;
  if (!f.Search.empty()) {
    conditions.push_back("(target_url LIKE ? OR anchor_text LIKE ?)");
    args.assign(2, SearchPattern(f.Search));
  }
  if (std::string_view c = lookup(kExternalFilters, f.SubFilter, ""); !c.empty()) conditions.push_back(c);
  std::string where = whereOf(conditions);
  std::string table = "external_summary";
  if (!summary) {
    Result<bool> ids = HasLinkIds(conn);
    if (!ids.ok()) return Wrap(ids.error(), "failed to count external links");
    Result<bool> anchorIds = HasAnchorIds(conn);
    if (!anchorIds.ok()) return Wrap(anchorIds.error(), "failed to count external links");
    table = *ids ? rawExternalByID(*anchorIds) : std::string(kRawExternal);
  }

  Result<int64_t> total = viewCount(db, conn, "SELECT COUNT(*) FROM " + table + " " + where, args);
  if (!total.ok()) return Wrap(total.error(), "failed to count external links");
  PageResultChunk chunk;
  if (*total == 0) return chunk;
  chunk.TotalCount = *total;

  std::string sql =
      summary ? "SELECT target_url, anchor_text, status_code, inlinks, unique_inlinks, link_type "
                "FROM external_summary" + where + " ORDER BY " +
                    std::string(lookup(kExternalSorts, f.SortBy, "unique_inlinks")) + " " +
                    std::string(summaryDirection(f)) + ", target_url ASC LIMIT ? OFFSET ?"
              : "SELECT target_url, anchor_text, status_code, 1, 1, link_type FROM " + table + where +
                    " ORDER BY id DESC LIMIT ? OFFSET ?";
  RowsError err = forEachRow(conn, sql, args, limit, offset, [&](RowReader& r) {
    PageRecord p;
    p.URL = r.TextOrEmpty(0);
    p.Title = r.TextOrEmpty(1);
    p.StatusCode = r.Int(2);
    p.Inlinks = r.Int(3);
    p.UniqueInlinks = r.Int(4);
    p.RedirectURL = r.TextOrEmpty(5);
    p.IsExternal = true;
    p.Indexable = false;
    chunk.Pages.push_back(std::move(p));
  });
  if (err.query) return Wrap(err.query, "failed to query external summaries");
  if (err.scan) return Wrap(err.scan, "failed scanning external summary row");
  return chunk;
}

}  // namespace

void to_json(Json& j, const PageResultChunk& c) {
  j = Json{{"totalCount", c.TotalCount}, {"pages", Json::array()}};
  for (const PageRecord& p : c.Pages) j["pages"].push_back(p);
}

Result<PageResultChunk> ExecutePagedQuery(Database* db, const QueryFilter& filter) {
  if (db == nullptr) return PageResultChunk{};
  int64_t limit = filter.Limit < 1 ? kDefaultPageLimit : filter.Limit;
  int64_t offset = filter.Offset < 0 ? 0 : filter.Offset;

  Result<Database::Lease> conn = db->Acquire();
  // Every branch starts with a count; a pool that cannot lend a connection
  // fails it.
  if (!conn.ok()) {
    if (filter.Category == "images") return Wrap(conn.error(), "failed to count images");
    if (filter.Category == "external") return Wrap(conn.error(), "failed to count external links");
    return Wrap(conn.error(), "failed to execute count query");
  }
  if (filter.Category == "images") return imageBranch(*db, **conn, filter, limit, offset);
  if (filter.Category == "external") return externalBranch(*db, **conn, filter, limit, offset);
  return pageBranch(*db, **conn, filter, limit, offset);
}

}  // namespace brightwren::storage
