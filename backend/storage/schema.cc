#include "backend/storage/schema.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>

#include <sqlite3.h>

namespace brightwren::storage {

namespace {

// Concatenates string literals at compile time, so the overflow table is
// written once yet runs as part of the table and index scripts.
template <size_t... N>
constexpr auto joined(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  return out;
}

template <size_t N>
constexpr std::string_view viewOf(const std::array<char, N>& text) {
  return std::string_view(text.data(), N - 1);
}

constexpr char kCrawlTables[] = R"sql(
CREATE TABLE IF NOT EXISTS pages (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  url TEXT UNIQUE,
  title TEXT,
  status_code INTEGER,
  response_time_ms INTEGER DEFAULT 0,
  ttfb_ms INTEGER DEFAULT 0,
  redirect_url TEXT,
  outlinks INTEGER DEFAULT 0,
  h1 TEXT,
  h1_count INTEGER DEFAULT 0,
  h2 TEXT DEFAULT '',
  h2_count INTEGER DEFAULT 0,
  word_count INTEGER DEFAULT 0,
  text_ratio REAL DEFAULT 0.0,
  body_hash TEXT DEFAULT '',
  description TEXT,
  canonical TEXT,
  indexable BOOLEAN,
  charset TEXT,
  depth INTEGER DEFAULT 0,
  inlinks INTEGER DEFAULT 0,
  unique_inlinks INTEGER DEFAULT 0,
  pagerank REAL DEFAULT 0.0,
  custom_extractions TEXT DEFAULT '{}',
  images_count INTEGER DEFAULT 0,
  rel_prev TEXT DEFAULT '',
  rel_next TEXT DEFAULT '',
  screenshot_path TEXT DEFAULT '',
  in_sitemap BOOLEAN DEFAULT 0,
  is_external BOOLEAN DEFAULT 0,
  content_type TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS links (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  source_url TEXT NOT NULL,
  target_url TEXT NOT NULL,
  anchor_text TEXT,
  link_type TEXT NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS redirect_hops (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  initial_url TEXT NOT NULL,
  hop_number INTEGER NOT NULL,
  source_url TEXT NOT NULL,
  target_url TEXT NOT NULL,
  status_code INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  is_loop BOOLEAN DEFAULT 0
);
CREATE TABLE IF NOT EXISTS images (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  page_url TEXT NOT NULL,
  image_url TEXT NOT NULL,
  alt_text TEXT,
  status_code INTEGER DEFAULT 0,
  content_type TEXT DEFAULT '',
  size_bytes INTEGER DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS hreflang_tags (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  source_url TEXT NOT NULL,
  lang TEXT NOT NULL,
  target_url TEXT NOT NULL,
  is_valid_lang BOOLEAN DEFAULT 1,
  is_self_ref BOOLEAN DEFAULT 0,
  is_reciprocal BOOLEAN DEFAULT 0,
  target_status INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS structured_data (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  page_url TEXT NOT NULL,
  schema_type TEXT NOT NULL,
  is_valid BOOLEAN DEFAULT 1,
  error_msg TEXT DEFAULT '',
  raw_json TEXT NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr char kOverflowTable[] = R"sql(
CREATE TABLE IF NOT EXISTS queue_overflow (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  host TEXT NOT NULL,
  url TEXT NOT NULL,
  depth INTEGER NOT NULL,
  priority INTEGER NOT NULL
);
)sql";

constexpr char kSummaryTables[] = R"sql(
CREATE TABLE IF NOT EXISTS image_summary (
  image_url TEXT NOT NULL PRIMARY KEY,
  alt_text TEXT DEFAULT '',
  status_code INTEGER DEFAULT 0,
  content_type TEXT DEFAULT '',
  size_bytes INTEGER DEFAULT 0,
  inlinks INTEGER DEFAULT 0,
  unique_inlinks INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS external_summary (
  target_url TEXT NOT NULL PRIMARY KEY,
  anchor_text TEXT DEFAULT '',
  status_code INTEGER DEFAULT 0,
  inlinks INTEGER DEFAULT 0,
  unique_inlinks INTEGER DEFAULT 0,
  link_type TEXT DEFAULT 'external'
);
)sql";

constexpr char kCrawlIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_status ON pages(status_code);
CREATE INDEX IF NOT EXISTS idx_pages_indexable ON pages(indexable);
CREATE INDEX IF NOT EXISTS idx_pages_depth ON pages(depth);
CREATE INDEX IF NOT EXISTS idx_pages_inlinks ON pages(inlinks);
CREATE INDEX IF NOT EXISTS idx_pages_canonical ON pages(canonical);
CREATE INDEX IF NOT EXISTS idx_pages_title ON pages(title);
CREATE INDEX IF NOT EXISTS idx_pages_h1 ON pages(h1);
CREATE INDEX IF NOT EXISTS idx_pages_body_hash ON pages(body_hash);
CREATE INDEX IF NOT EXISTS idx_pages_external ON pages(is_external);
CREATE INDEX IF NOT EXISTS idx_pages_sitemap ON pages(in_sitemap);
CREATE INDEX IF NOT EXISTS idx_links_source ON links(source_url);
CREATE INDEX IF NOT EXISTS idx_links_target_type ON links(target_url, link_type);
CREATE INDEX IF NOT EXISTS idx_redirect_hops_initial ON redirect_hops(initial_url);
CREATE INDEX IF NOT EXISTS idx_redirect_hops_source ON redirect_hops(source_url);
CREATE INDEX IF NOT EXISTS idx_redirect_hops_loop ON redirect_hops(is_loop);
CREATE INDEX IF NOT EXISTS idx_images_page ON images(page_url);
CREATE INDEX IF NOT EXISTS idx_images_url_page ON images(image_url, page_url);
CREATE INDEX IF NOT EXISTS idx_hreflang_source ON hreflang_tags(source_url);
CREATE INDEX IF NOT EXISTS idx_hreflang_target ON hreflang_tags(target_url);
CREATE INDEX IF NOT EXISTS idx_hreflang_valid ON hreflang_tags(is_valid_lang);
CREATE INDEX IF NOT EXISTS idx_hreflang_recip ON hreflang_tags(is_reciprocal);
CREATE INDEX IF NOT EXISTS idx_structured_data_page ON structured_data(page_url);
)sql";

// Indexes of `links` and `images` that no query of a running crawl needs
// (page details look links up by source and target, images by page and URL;
// the views fall back to their summaries). A crawl drops them as it starts
// and builds them in bulk as it ends: one sort each instead of a random
// B-tree insert for every row and every image check.
constexpr char kDeferredIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_links_type_target ON links(link_type, target_url);
CREATE INDEX IF NOT EXISTS idx_images_status ON images(status_code);
CREATE INDEX IF NOT EXISTS idx_images_size ON images(size_bytes);
)sql";

constexpr char kDropDeferredIndexes[] = R"sql(
DROP INDEX IF EXISTS idx_links_type_target;
DROP INDEX IF EXISTS idx_images_status;
DROP INDEX IF EXISTS idx_images_size;
)sql";

// Older files have these; each is a prefix of another index.
constexpr char kDropRedundantIndexes[] = R"sql(
DROP INDEX IF EXISTS idx_links_target;
DROP INDEX IF EXISTS idx_images_image;
)sql";

constexpr char kOverflowIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_overflow_order ON queue_overflow(priority ASC, depth ASC, id ASC);
CREATE INDEX IF NOT EXISTS idx_overflow_host ON queue_overflow(host);
)sql";

constexpr char kSummaryIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_img_sum_unique ON image_summary(unique_inlinks DESC, image_url ASC);
CREATE INDEX IF NOT EXISTS idx_ext_sum_unique ON external_summary(unique_inlinks DESC, target_url ASC);
)sql";

// What the summary rebuild reads, in the order it groups by: with these it
// walks an index instead of sorting millions of image and link rows.
constexpr char kSummarySourceIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_summary ON images(image_url, page_url, alt_text, status_code, content_type, size_bytes);
CREATE INDEX IF NOT EXISTS idx_links_external_summary ON links(target_url, source_url, anchor_text, link_type)
  WHERE link_type IN ('external', 'nofollow');
)sql";

constexpr auto kTableText = joined(kCrawlTables, kOverflowTable, kSummaryTables);
constexpr auto kIndexText = joined(kCrawlIndexes, kDeferredIndexes, kOverflowIndexes, kSummaryIndexes);
constexpr auto kOverflowText = joined(kOverflowTable, kOverflowIndexes);

struct UpgradeColumn {
  const char* name;
  const char* definition;
};

// Note that `indexable` and `description` get other defaults here than in a
// fresh table: rows of older files count as indexable.
constexpr UpgradeColumn kUpgradeColumns[] = {
    {"response_time_ms", "INTEGER DEFAULT 0"}, {"ttfb_ms", "INTEGER DEFAULT 0"},
    {"redirect_url", "TEXT DEFAULT ''"},       {"outlinks", "INTEGER DEFAULT 0"},
    {"h1", "TEXT DEFAULT ''"},                 {"h1_count", "INTEGER DEFAULT 0"},
    {"h2", "TEXT DEFAULT ''"},                 {"h2_count", "INTEGER DEFAULT 0"},
    {"word_count", "INTEGER DEFAULT 0"},       {"text_ratio", "REAL DEFAULT 0.0"},
    {"body_hash", "TEXT DEFAULT ''"},          {"description", "TEXT DEFAULT ''"},
    {"canonical", "TEXT DEFAULT ''"},          {"indexable", "BOOLEAN DEFAULT 1"},
    {"charset", "TEXT DEFAULT ''"},            {"depth", "INTEGER DEFAULT 0"},
    {"inlinks", "INTEGER DEFAULT 0"},          {"unique_inlinks", "INTEGER DEFAULT 0"},
    {"pagerank", "REAL DEFAULT 0.0"},          {"custom_extractions", "TEXT DEFAULT '{}'"},
    {"images_count", "INTEGER DEFAULT 0"},     {"rel_prev", "TEXT DEFAULT ''"},
    {"rel_next", "TEXT DEFAULT ''"},           {"screenshot_path", "TEXT DEFAULT ''"},
    {"in_sitemap", "BOOLEAN DEFAULT 0"},       {"is_external", "BOOLEAN DEFAULT 0"},
    {"content_type", "TEXT DEFAULT ''"},
};

// The tables whose rows the issue counts read, and the writes that make the
// stored totals stale. Deletes from `pages` are left out: a trigger would
// cost a clear its quick truncation, and the clear empties the totals itself.
struct CountedWrites {
  const char* table;
  std::initializer_list<const char*> events;
};

constexpr CountedWrites kCountedWrites[] = {
    {"pages", {"INSERT", "UPDATE"}},
    {"redirect_hops", {"INSERT", "UPDATE", "DELETE"}},
    {"hreflang_tags", {"INSERT", "UPDATE", "DELETE"}},
    {"structured_data", {"INSERT", "UPDATE", "DELETE"}},
    {"image_summary", {"INSERT", "UPDATE"}},
};

}  // namespace

const std::string_view kTableScript = viewOf(kTableText);
const std::string_view kIndexScript = viewOf(kIndexText);
const std::string_view kQueueOverflowScript = viewOf(kOverflowText);
const std::string_view kDeferredIndexScript = kDeferredIndexes;

Error DropDeferredIndexes(Connection& conn) { return conn.Exec(kDropDeferredIndexes); }

Error BuildDeferredIndexes(Connection& conn) {
  // The sorter holds up to a page cache's worth of keys before it writes a
  // sorted run to a file; SQLite reads the size when a statement starts.
  Result<int64_t> previous = conn.QueryInt("PRAGMA cache_size");
  if (!previous.ok()) return previous.error();
  if (Error err = conn.Exec("PRAGMA cache_size = -8192")) return err;
  Error err = conn.Exec(kDeferredIndexes);
  conn.Exec("PRAGMA cache_size = " + std::to_string(*previous)).Ignore();
  return err;
}

Error AddSummarySourceIndexes(Connection& conn) { return conn.Exec(kSummarySourceIndexes); }

Error AddMissingColumns(Connection& conn) {
  std::set<std::string> present;
  {
    Result<Statement> stmt = conn.Prepare("PRAGMA table_info(pages)");
    if (!stmt.ok()) return stmt.error();
    for (;;) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      std::string name = stmt->Text(1);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      present.insert(std::move(name));
    }
  }
  for (const UpgradeColumn& col : kUpgradeColumns) {
    if (present.count(col.name)) continue;
    std::string sql = std::string("ALTER TABLE pages ADD COLUMN ") + col.name + " " + col.definition + ";";
    if (Error err = conn.Exec(sql))
      std::fprintf(stderr, "[DB WARN] Could not add column %s: %s\n", col.name, err.message().c_str());
  }
  return {};
}

Error AddIssueTotals(Connection& conn) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS issue_totals (name TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL) "
      "WITHOUT ROWID;\n";
  for (const CountedWrites& w : kCountedWrites)
    for (const char* event : w.events) {
      std::string name = std::string("issue_totals_stale_") + w.table + "_" + event;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      sql += "CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + event + " ON " + w.table +
             " WHEN EXISTS (SELECT 1 FROM issue_totals) BEGIN DELETE FROM issue_totals; END;\n";
    }
  return conn.Exec(sql);
}

Error InitializeSchema(Connection& conn) {
  Result<int64_t> hadPages =
      conn.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='pages'");
  bool firstRun = !hadPages.ok() || *hadPages == 0;
  if (Error err = conn.Exec(kTableScript)) return Wrap(err, "table schema initialization failed");
  if (Error err = AddMissingColumns(conn))
    std::fprintf(stderr, "[DB WARN] Column migration warning: %s\n", err.message().c_str());
  if (firstRun) {
    if (Error err = conn.Exec(kIndexScript))
      std::fprintf(stderr, "[DB WARN] Index creation warning: %s\n", err.message().c_str());
  } else if (Result<int64_t> redundant = conn.QueryInt(
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_links_target', "
                 "'idx_images_image')");
             redundant.ok() && *redundant > 0 && sqlite3_db_readonly(conn.raw(), "main") == 0) {
    if (Error err = conn.Exec(kDropRedundantIndexes))
      std::fprintf(stderr, "[DB WARN] Index removal warning: %s\n", err.message().c_str());
  }
  // A file opened read-only is counted from scratch instead.
  if (sqlite3_db_readonly(conn.raw(), "main") != 1)
    if (Error err = AddIssueTotals(conn))
      std::fprintf(stderr, "[DB WARN] Issue totals warning: %s\n", err.message().c_str());
  return {};
}

}  // namespace brightwren::storage
