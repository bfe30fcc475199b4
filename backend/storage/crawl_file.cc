#include "backend/storage/crawl_file.h"

#include <filesystem>
#include <system_error>

#include "backend/storage/schema.h"

namespace brightwren::storage {

std::string ReadOnlyURI(const std::string& path) { return FileURI(path) + "?mode=ro"; }

Result<std::unique_ptr<Connection>> OpenCrawlFileReadOnly(const std::string& path) {
  // SQLite's read-only open of a missing file says only "unable to open
  // database file"; name the file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Errorf("no crawl database file at '{}'", path);
  return Connection::Open(ReadOnlyURI(path), OpenOptions{.defensive = true, .readOnly = true, .bare = true});
}

namespace {

// Whether `links` is a view of links by URL id that this build creates (or
// the one before created, with anchor texts in the rows), word for word,
// over tables.
bool linksViewIsOurs(Connection& conn) {
  Result<Statement> stmt = conn.Prepare(
      "SELECT CASE (SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'links') "
      "WHEN ?1 THEN (SELECT COUNT(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND "
      "name IN ('urls', 'link_rows', 'anchors')) = 3 "
      "WHEN ?2 THEN (SELECT COUNT(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND "
      "name IN ('urls', 'link_rows')) = 2 ELSE 0 END");
  if (!stmt.ok()) return false;
  stmt->Bind(1, kLinksViewSQL);
  stmt->Bind(2, kTextAnchorLinksViewSQL);
  Result<bool> row = stmt->Step();
  return row.ok() && *row && stmt->Int(0) == 1;
}

}  // namespace

Error CheckCrawlDatabase(Connection& conn) {
  // pragma_table_list tells tables from views, virtual and shadow tables
  // without evaluating any of them.
  Result<Statement> stmt =
      conn.Prepare("SELECT lower(name), type FROM pragma_table_list WHERE schema = 'main' AND lower(name) IN ('pages', 'links')");
  if (!stmt.ok()) return stmt.error();
  bool pages = false, links = false;
  for (int i = 0; i < 4; ++i) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    std::string name = stmt->Text(0), type = stmt->Text(1);
    if (type != "table" && !(name == "links" && type == "view" && linksViewIsOurs(conn)))
      return Errorf("not a crawl database: \"{}\" is a {}", name, type);
    (name == "pages" ? pages : links) = true;
  }
  if (!pages || !links) return Error("not a crawl database: it has no pages and links tables");
  return {};
}

Error VerifyCrawlFile(const std::string& path) {
  Result<std::unique_ptr<Connection>> conn = OpenCrawlFileReadOnly(path);
  if (!conn.ok()) return conn.error();
  return CheckCrawlDatabase(**conn);
}

}  // namespace brightwren::storage
