/*
 * Reads the detail lists for one URL from the crawl database. Most queries build their SQL,
 * sometimes picking a variant after probing which tables exist, and pass it to collect. collect
 * leases a connection, binds the arguments, steps the rows and hands each one to a row-reading
 * callback. orError then folds the gathered rows and any error into one Result. GetPagedImages
 * steps its rows by hand on one leased connection, because it first needs a count that the
 * database remembers per filter and search.
 */
#include "backend/storage/page_details.h"

#include <utility>

#include "backend/storage/query_filter.h"
#include "backend/storage/row_reader.h"
#include "backend/storage/schema.h"

namespace brightwren::storage {

namespace {

// Runs `sql` with `args` bound in order and appends readRow(reader) for each
// row to `out`. A row that cannot be read ends the query with its error when
// `skipBadRows` is false and is left out otherwise.
template <typename T, typename ReadRow, typename... Args>
Error collect(Database& db, std::string_view sql, std::vector<T>& out, bool skipBadRows, ReadRow&& readRow,
              const Args&... args) {
  // conn stays in scope until the function returns, so the prepare and every step run on the same
  // connection.
  Result<Database::Lease> conn = db.Acquire();
  if (!conn.ok()) return conn.error();
  Result<Statement> stmt = (*conn)->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  // Arguments bind to the placeholders in order, so GetInlinks passes url twice, once for each
  // half of its UNION ALL.
  stmt->BindAll(args...);
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    // Step yields false once the rows run out, which is the only normal exit; a query with no rows
    // returns an empty error and leaves out untouched.
    if (!*row) return {};
    // Each row gets a fresh reader, so an error from one bad row does not carry into the next.
    RowReader reader(*stmt);
    T value = readRow(reader);
    // A bad row is never appended, so callers passing true get fewer rows rather than a half-read
    // value.
    if (!reader.error()) {
      out.push_back(std::move(value));
    } else if (!skipBadRows) {
      return reader.error();
    }
  }
}

// Rows gathered before an error are discarded: a failure midway returns only the error.
template <typename T>
Result<std::vector<T>> orError(std::vector<T> rows, const Error& err) {
  if (err) return err;
  return rows;
}

LinkRecord readLink(RowReader& r) {
  // Anchor texts must be present; the batch writer always stores one.
  return LinkRecord{r.Text(0), r.Text(1), r.Text(2), r.Text(3)};
}

// Alt text, content type and size may be NULL and come back as empty or zero; the two URLs and the
// status code must be present or the row counts as bad.
ImageRecord readImage(RowReader& r) {
  return ImageRecord{r.Text(0), r.Text(1), r.TextOrEmpty(2), r.Int(3), r.TextOrEmpty(4), r.IntOrZero(5)};
}

// Whether the file has the table `name`.
Result<bool> hasTable(Database& db, std::string_view name) {
  // Counts the matching entries in sqlite_master, so any count above zero means the table exists;
  // a failed query returns its error instead of false.
  Result<int64_t> n = db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                                  std::string(name) + "'");
  if (!n.ok()) return n.error();
  return *n > 0;
}

}  // namespace

// images starts as an explicit empty array, so a chunk with no images still serializes a list.
void to_json(Json& j, const ImageAssetChunk& c) {
  j = Json{{"totalCount", c.TotalCount}, {"images", Json::array()}};
  for (const ImageRecord& image : c.Images) j["images"].push_back(image);
}

Result<std::vector<LinkRecord>> GetInlinks(Database& db, std::string_view url) {
  std::vector<LinkRecord> rows;
  Result<bool> imageIds = hasTable(db, kImageRowsTable);
  if (!imageIds.ok()) return imageIds.error();
  // Through the (target, type) index: rows of one type together, by id;
  // then the image's rows in the order of the images table's summary index
  // (by page URL), which rows by URL id are sorted into.
  Error err = collect(db,
                      std::string("SELECT source_url, target_url, anchor_text, link_type FROM links WHERE target_url = ? "
                                  "UNION ALL ") +
                          (*imageIds ? "SELECT * FROM (SELECT page_url, image_url, COALESCE(alt_text, ''), 'image' "
                                       "FROM images WHERE image_url = ? "
                                       "ORDER BY page_url, alt_text, status_code, content_type, size_bytes, id)"
                                     : "SELECT page_url, image_url, COALESCE(alt_text, ''), 'image' FROM images "
                                       "WHERE image_url = ?"),
                      rows, false, readLink, url, url);
  return orError(std::move(rows), err);
}

Result<std::vector<LinkRecord>> GetOutlinks(Database& db, std::string_view url) {
  std::vector<LinkRecord> rows;
  Result<bool> spans = hasTable(db, kLinkSpansTable);
  if (!spans.ok()) return spans.error();
  Result<bool> ids = hasTable(db, kLinkRowsTable);
  if (!ids.ok()) return ids.error();
  Result<bool> anchorIds = hasTable(db, kAnchorsTable);
  if (!anchorIds.ok()) return anchorIds.error();
  // There are three layouts. Without link_spans, links is read directly by source_url. With
  // link_rows, the URL is resolved to an id and each span's first_id..last_id range is joined to
  // link_rows. With spans only, those ranges select rows of links. All three order by link id.
  const std::string sql =
      !*spans ? "SELECT source_url, target_url, anchor_text, link_type FROM links WHERE source_url = ? ORDER BY id"
      : *ids  ? "SELECT u.url, t.url, " + AnchorTextOf(*anchorIds, "l") + ", " + LinkTypeName("l.link_type") +
                   " FROM urls u JOIN link_spans s ON s.source_id = u.id"
                   " JOIN link_rows l ON l.id BETWEEN s.first_id AND s.last_id JOIN urls t ON t.id = l.target_id"
                   " WHERE u.url = ? ORDER BY l.id"
              : "SELECT l.source_url, l.target_url, l.anchor_text, l.link_type FROM link_spans s "
                "JOIN links l ON l.id BETWEEN s.first_id AND s.last_id WHERE s.source_url = ? ORDER BY l.id";
  // Each of the three forms has one placeholder, so url is bound once.
  Error err = collect(db, sql, rows, false, readLink, url);
  return orError(std::move(rows), err);
}

Result<std::vector<RedirectHopRecord>> GetRedirectHops(Database& db, std::string_view url) {
  std::vector<RedirectHopRecord> rows;
  // url fills both placeholders, matching hops of chains that began at it and hops whose source is
  // it; only hop_number sorts, so equal numbers from different chains come in no set order.
  Error err = collect(
      db,
      "SELECT initial_url, hop_number, source_url, target_url, status_code, latency_ms, is_loop "
      "FROM redirect_hops WHERE initial_url = ? OR source_url = ? ORDER BY hop_number ASC",
      rows, false,
      [](RowReader& r) {
        return RedirectHopRecord{r.Text(0), r.Int(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5), r.Bool(6)};
      },
      url, url);
  return orError(std::move(rows), err);
}

Result<std::vector<std::string>> GetOrphanPages(Database& db, std::string_view rootURL) {
  std::vector<std::string> rows;
  // NOT EXISTS rather than NOT IN: target_url is never NULL, so both select
  // the same pages, and this form probes the (target_url, link_type) index
  // per page instead of materialising every internal target.
  // By URL id, the type is its code (3, internal).
  Result<bool> ids = hasTable(db, kLinkRowsTable);
  if (!ids.ok()) return ids.error();
  // status_code != 0 keeps only pages that got a response, and rootURL is left out. With
  // link_rows, the type is compared as its numeric code; otherwise it is compared as the text
  // 'internal'.
  Error err = collect(db,
                      *ids ? "SELECT url FROM pages WHERE url != ? AND status_code != 0 AND NOT EXISTS "
                             "(SELECT 1 FROM urls u JOIN link_rows l ON l.target_id = u.id "
                             "WHERE u.url = pages.url AND l.link_type = 3) ORDER BY id"
                           : "SELECT url FROM pages WHERE url != ? AND status_code != 0 AND NOT EXISTS "
                             "(SELECT 1 FROM links WHERE links.target_url = pages.url AND links.link_type = 'internal') "
                             "ORDER BY id",
                      rows, true, [](RowReader& r) { return r.Text(0); }, rootURL);
  return orError(std::move(rows), err);
}

Result<std::vector<ImageRecord>> GetPageImages(Database& db, std::string_view pageURL) {
  std::vector<ImageRecord> rows;
  Error err = collect(db,
                      "SELECT page_url, image_url, alt_text, status_code, content_type, size_bytes FROM images "
                      "WHERE page_url = ? ORDER BY id ASC",
                      rows, false, readImage, pageURL);
  return orError(std::move(rows), err);
}

Result<std::vector<HreflangRecord>> GetPageHreflangs(Database& db, std::string_view pageURL) {
  std::vector<HreflangRecord> rows;
  Error err = collect(
      db,
      "SELECT source_url, lang, target_url, is_valid_lang, is_self_ref, is_reciprocal, target_status "
      "FROM hreflang_tags WHERE source_url = ? ORDER BY id ASC",
      rows, false,
      [](RowReader& r) {
        return HreflangRecord{r.Text(0), r.Text(1), r.Text(2), r.Bool(3), r.Bool(4), r.Bool(5), r.Int(6)};
      },
      pageURL);
  return orError(std::move(rows), err);
}

Result<std::vector<StructuredDataRecord>> GetPageStructuredData(Database& db, std::string_view pageURL) {
  std::vector<StructuredDataRecord> rows;
  Error err = collect(
      db,
      "SELECT page_url, schema_type, is_valid, error_msg, raw_json FROM structured_data WHERE page_url = ? "
      "ORDER BY id ASC",
      rows, false,
      [](RowReader& r) { return StructuredDataRecord{r.Text(0), r.Text(1), r.Bool(2), r.Text(3), r.Text(4)}; },
      pageURL);
  return orError(std::move(rows), err);
}

Result<ImageAssetChunk> GetPagedImages(Database& db, std::string_view filterKey, std::string_view search,
                                       int64_t offset, int64_t limit) {
  // 1=1 lets every later condition be appended with AND, whichever ones apply.
  std::string where = " WHERE 1=1";
  std::string pattern;
  if (!search.empty()) {
    where += " AND (image_url LIKE ? OR alt_text LIKE ?)";
    // The same pattern fills both LIKE placeholders, so a search matches either the image URL or
    // the alt text.
    pattern = "%" + std::string(search) + "%";
  }
  // An empty fragment, as for a key outside the four handled ones, adds nothing to the filter.
  if (std::string_view c = ImageIssueCondition(ImageIssueKey(filterKey)); !c.empty()) where += " AND " + std::string(c);
  // For example, a limit of 0 with an offset of -5 becomes limit 80 and offset 0, which is the
  // first page of 80.
  if (limit <= 0) limit = 80;
  if (offset < 0) offset = 0;

  Result<Database::Lease> conn = db.Acquire();
  if (!conn.ok()) return ImageAssetChunk{};
  Result<bool> imageIds = HasImageIds(**conn);
  if (!imageIds.ok()) return imageIds.error();
  // The count and the page query both read from this source, so TotalCount and Images come from
  // the same rows.
  const std::string images = ImagesSource(*imageIds);
  ImageAssetChunk chunk;
  // The count of a filter is remembered until the next write: paging through
  // the list counts it once.
  std::string countSQL = "SELECT COUNT(*) FROM " + images + where;
  // The key joins the count SQL and the search pattern with a unit separator, so the same filter
  // with different searches is remembered separately. The lambda binds only the patterns, because
  // the count has no LIMIT or OFFSET.
  Result<int64_t> total = db.RememberedCount(countSQL + '\x1f' + pattern, [&]() -> Result<int64_t> {
    Result<Statement> count = (*conn)->Prepare(countSQL);
    if (!count.ok()) return count.error();
    if (!search.empty()) count->BindAll(pattern, pattern);
    Result<bool> row = count->Step();
    if (!row.ok()) return row.error();
    // COUNT(*) yields one row; the false branch only guards against a missing row by giving zero.
    return *row ? count->Int(0) : 0;
  });
  // A failed count returns the empty chunk rather than its error, and a zero count skips the page
  // query.
  if (!total.ok() || *total == 0) return chunk;
  chunk.TotalCount = *total;
  Result<Statement> stmt = (*conn)->Prepare(
      "SELECT page_url, image_url, alt_text, status_code, content_type, size_bytes FROM " + images + where +
      " ORDER BY id ASC LIMIT ? OFFSET ?");
  if (!stmt.ok()) return stmt.error();
  // Placeholders are numbered from 1. With a search, the patterns take 1 and 2, and limit and
  // offset take 3 and 4; without one, limit and offset take 1 and 2.
  int next = 1;
  if (!search.empty()) {
    stmt->Bind(next++, pattern);
    stmt->Bind(next++, pattern);
  }
  stmt->Bind(next, limit).Bind(next + 1, offset);
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return chunk;
    RowReader reader(*stmt);
    ImageRecord image = readImage(reader);
    // Unreadable rows are skipped, so a page can hold fewer than limit images while TotalCount
    // still includes them.
    if (!reader.error()) chunk.Images.push_back(std::move(image));
  }
}

}  // namespace brightwren::storage
