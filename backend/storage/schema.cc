#include "backend/storage/schema.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "backend/issues/definitions.h"
#include "backend/storage/issue_counts.h"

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

// Rows of links, images and structured data carry no insertion time: nothing
// read it, and its 20 bytes of text were a sixth of every link row. Files of
// earlier builds keep their `created_at` columns, which fill themselves.
constexpr char kPagesTable[] = R"sql(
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
)sql";

// The links table of earlier builds: both URLs of every link as text.
constexpr char kLinksTable[] = R"sql(
CREATE TABLE IF NOT EXISTS links (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  source_url TEXT NOT NULL,
  target_url TEXT NOT NULL,
  anchor_text TEXT,
  link_type TEXT NOT NULL
);
)sql";

// Links by URL id: each URL is stored once in `urls`, and a link row holds
// the ids of its two ends and its type as a small integer (codes in the
// order of the type names, so that rows sort by type as the text did; a type
// without a code is kept as its text). Two URLs as text were four fifths of
// a link row and all of its index entry. Each anchor text is stored once in
// `anchors` too (NULL stays NULL): a site repeats its menus' texts on every
// page, and the text was a third of a row. `links` is a view of the rows
// with the columns of the table it replaces, which every reader of the file
// sees as before; writes to it go to the rows (the batch writer writes them
// directly).
constexpr char kLinkIdRowTables[] = R"sql(
CREATE TABLE IF NOT EXISTS urls (
  id INTEGER PRIMARY KEY,
  url TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS anchors (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS link_rows (
  id INTEGER PRIMARY KEY,
  source_id INTEGER NOT NULL,
  target_id INTEGER NOT NULL,
  anchor_id INTEGER,
  link_type NOT NULL
);
)sql";

// As SQLite keeps it in the schema after "CREATE VIEW ".
constexpr char kLinksView[] = R"sql(links (id, source_url, target_url, anchor_text, link_type) AS
  SELECT l.id, s.url, t.url, (SELECT text FROM anchors WHERE id = l.anchor_id),
    CASE l.link_type WHEN 1 THEN 'external' WHEN 2 THEN 'iframe' WHEN 3 THEN 'internal' WHEN 4 THEN 'nofollow'
      ELSE l.link_type END
  FROM link_rows l JOIN urls s ON s.id = l.source_id JOIN urls t ON t.id = l.target_id)sql";

constexpr char kLinksViewTriggers[] = R"sql(
CREATE TRIGGER IF NOT EXISTS links_insert INSTEAD OF INSERT ON links BEGIN
  INSERT OR IGNORE INTO urls (url) VALUES (new.source_url), (new.target_url);
  INSERT OR IGNORE INTO anchors (text) SELECT new.anchor_text WHERE new.anchor_text IS NOT NULL;
  INSERT INTO link_rows (id, source_id, target_id, anchor_id, link_type) VALUES (new.id,
    (SELECT id FROM urls WHERE url = new.source_url), (SELECT id FROM urls WHERE url = new.target_url),
    (SELECT id FROM anchors WHERE text = new.anchor_text),
    CASE new.link_type WHEN 'external' THEN 1 WHEN 'iframe' THEN 2 WHEN 'internal' THEN 3 WHEN 'nofollow' THEN 4
      ELSE new.link_type END);
END;
CREATE TRIGGER IF NOT EXISTS links_delete INSTEAD OF DELETE ON links BEGIN
  DELETE FROM link_rows WHERE id = old.id;
END;
)sql";

// Files of the build before kept each link's anchor text in its row.
constexpr char kTextAnchorLinkIdRowTables[] = R"sql(
CREATE TABLE IF NOT EXISTS urls (
  id INTEGER PRIMARY KEY,
  url TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS link_rows (
  id INTEGER PRIMARY KEY,
  source_id INTEGER NOT NULL,
  target_id INTEGER NOT NULL,
  anchor_text TEXT,
  link_type NOT NULL
);
)sql";

constexpr char kTextAnchorLinksView[] = R"sql(links (id, source_url, target_url, anchor_text, link_type) AS
  SELECT l.id, s.url, t.url, l.anchor_text,
    CASE l.link_type WHEN 1 THEN 'external' WHEN 2 THEN 'iframe' WHEN 3 THEN 'internal' WHEN 4 THEN 'nofollow'
      ELSE l.link_type END
  FROM link_rows l JOIN urls s ON s.id = l.source_id JOIN urls t ON t.id = l.target_id)sql";

constexpr char kTextAnchorLinksViewTriggers[] = R"sql(
CREATE TRIGGER IF NOT EXISTS links_insert INSTEAD OF INSERT ON links BEGIN
  INSERT OR IGNORE INTO urls (url) VALUES (new.source_url), (new.target_url);
  INSERT INTO link_rows (id, source_id, target_id, anchor_text, link_type) VALUES (new.id,
    (SELECT id FROM urls WHERE url = new.source_url), (SELECT id FROM urls WHERE url = new.target_url),
    new.anchor_text,
    CASE new.link_type WHEN 'external' THEN 1 WHEN 'iframe' THEN 2 WHEN 'internal' THEN 3 WHEN 'nofollow' THEN 4
      ELSE new.link_type END);
END;
CREATE TRIGGER IF NOT EXISTS links_delete INSTEAD OF DELETE ON links BEGIN
  DELETE FROM link_rows WHERE id = old.id;
END;
)sql";

constexpr char kCrawlTables[] = R"sql(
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
  raw_json TEXT NOT NULL
);
)sql";

// The images table of earlier builds: both URLs of every image as text.
constexpr char kImagesTable[] = R"sql(
CREATE TABLE IF NOT EXISTS images (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  page_url TEXT NOT NULL,
  image_url TEXT NOT NULL,
  alt_text TEXT,
  status_code INTEGER DEFAULT 0,
  content_type TEXT DEFAULT '',
  size_bytes INTEGER DEFAULT 0
);
)sql";

// Images by URL id, as links: the page's and the image's URLs are ids into
// `urls`, and `images` is a view with the columns of the table it replaces
// (writes to it go to the rows).
constexpr char kImageIdTables[] = R"sql(
CREATE TABLE IF NOT EXISTS image_rows (
  id INTEGER PRIMARY KEY,
  page_id INTEGER NOT NULL,
  image_id INTEGER NOT NULL,
  alt_text TEXT,
  status_code INTEGER DEFAULT 0,
  content_type TEXT DEFAULT '',
  size_bytes INTEGER DEFAULT 0
);
CREATE VIEW IF NOT EXISTS images (id, page_url, image_url, alt_text, status_code, content_type, size_bytes) AS
  SELECT i.id, p.url, u.url, i.alt_text, i.status_code, i.content_type, i.size_bytes
  FROM image_rows i JOIN urls p ON p.id = i.page_id JOIN urls u ON u.id = i.image_id;
CREATE TRIGGER IF NOT EXISTS images_insert INSTEAD OF INSERT ON images BEGIN
  INSERT OR IGNORE INTO urls (url) VALUES (new.page_url), (new.image_url);
  INSERT INTO image_rows (id, page_id, image_id, alt_text, status_code, content_type, size_bytes) VALUES (new.id,
    (SELECT id FROM urls WHERE url = new.page_url), (SELECT id FROM urls WHERE url = new.image_url), new.alt_text,
    COALESCE(new.status_code, 0), COALESCE(new.content_type, ''), COALESCE(new.size_bytes, 0));
END;
CREATE TRIGGER IF NOT EXISTS images_update INSTEAD OF UPDATE ON images BEGIN
  INSERT OR IGNORE INTO urls (url) VALUES (new.page_url), (new.image_url);
  UPDATE image_rows SET page_id = (SELECT id FROM urls WHERE url = new.page_url),
    image_id = (SELECT id FROM urls WHERE url = new.image_url), alt_text = new.alt_text,
    status_code = new.status_code, content_type = new.content_type, size_bytes = new.size_bytes
  WHERE id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS images_delete INSTEAD OF DELETE ON images BEGIN
  DELETE FROM image_rows WHERE id = old.id;
END;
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

// Both summaries are read by their URL and written in its order, so their
// rows live in the URL's B-tree itself: one tree to fill instead of a table
// and its key index. Files of earlier builds have them as rowid tables until
// their next rebuild lays them out anew (ResetSummaryTables).
constexpr char kSummaryTables[] = R"sql(
CREATE TABLE IF NOT EXISTS image_summary (
  image_url TEXT NOT NULL PRIMARY KEY,
  alt_text TEXT DEFAULT '',
  status_code INTEGER DEFAULT 0,
  content_type TEXT DEFAULT '',
  size_bytes INTEGER DEFAULT 0,
  inlinks INTEGER DEFAULT 0,
  unique_inlinks INTEGER DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS external_summary (
  target_url TEXT NOT NULL PRIMARY KEY,
  anchor_text TEXT DEFAULT '',
  status_code INTEGER DEFAULT 0,
  inlinks INTEGER DEFAULT 0,
  unique_inlinks INTEGER DEFAULT 0,
  link_type TEXT DEFAULT 'external'
) WITHOUT ROWID;
)sql";

// The summary tables, in the order they are rebuilt.
constexpr std::string_view kSummaryTableNames[] = {"image_summary", "external_summary"};

constexpr char kCrawlIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_external ON pages(is_external);
CREATE INDEX IF NOT EXISTS idx_pages_sitemap ON pages(in_sitemap);
CREATE INDEX IF NOT EXISTS idx_redirect_hops_initial ON redirect_hops(initial_url);
CREATE INDEX IF NOT EXISTS idx_redirect_hops_source ON redirect_hops(source_url);
CREATE INDEX IF NOT EXISTS idx_redirect_hops_loop ON redirect_hops(is_loop);
CREATE INDEX IF NOT EXISTS idx_hreflang_source ON hreflang_tags(source_url);
CREATE INDEX IF NOT EXISTS idx_hreflang_target ON hreflang_tags(target_url);
CREATE INDEX IF NOT EXISTS idx_hreflang_valid ON hreflang_tags(is_valid_lang);
CREATE INDEX IF NOT EXISTS idx_hreflang_recip ON hreflang_tags(is_reciprocal);
CREATE INDEX IF NOT EXISTS idx_structured_data_page ON structured_data(page_url);
)sql";

// A page's outlinks are found through the runs of consecutive link rows it
// wrote (the pipeline queues all links of a page at once, so there is one
// run per page and visit): a row per run instead of an index entry per
// link, which took a fifth of the file. The trigger extends the source's
// run that ends just before the new row or starts one (the batch writer
// turns it off and records each run once itself); rows written before the
// table existed (a generated file gets its indexes last) are gathered into
// runs once. Files of earlier builds keep their source index.
constexpr char kLinkSpans[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_links_target_type ON links(target_url, link_type);
CREATE TABLE IF NOT EXISTS link_spans (
  source_url TEXT NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  PRIMARY KEY (source_url, first_id)
) WITHOUT ROWID;
INSERT INTO link_spans (source_url, first_id, last_id)
  SELECT source_url, MIN(id), MAX(id)
  FROM (SELECT id, source_url, id - ROW_NUMBER() OVER (PARTITION BY source_url ORDER BY id) AS run FROM links)
  WHERE NOT EXISTS (SELECT 1 FROM link_spans)
  GROUP BY source_url, run;
CREATE TRIGGER IF NOT EXISTS link_spans_insert AFTER INSERT ON links BEGIN
  UPDATE link_spans SET last_id = new.id WHERE source_url = new.source_url AND last_id = new.id - 1;
  INSERT INTO link_spans (source_url, first_id, last_id) SELECT new.source_url, new.id, new.id WHERE changes() = 0;
END;
)sql";

// The same for links by URL id: the target index, and the runs keyed by the
// source's id.
constexpr char kLinkIdIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_links_target_type ON link_rows(target_id, link_type);
CREATE TABLE IF NOT EXISTS link_spans (
  source_id INTEGER NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  PRIMARY KEY (source_id, first_id)
) WITHOUT ROWID;
INSERT INTO link_spans (source_id, first_id, last_id)
  SELECT source_id, MIN(id), MAX(id)
  FROM (SELECT id, source_id, id - ROW_NUMBER() OVER (PARTITION BY source_id ORDER BY id) AS run FROM link_rows)
  WHERE NOT EXISTS (SELECT 1 FROM link_spans)
  GROUP BY source_id, run;
CREATE TRIGGER IF NOT EXISTS link_spans_insert AFTER INSERT ON link_rows BEGIN
  UPDATE link_spans SET last_id = new.id WHERE source_id = new.source_id AND last_id = new.id - 1;
  INSERT INTO link_spans (source_id, first_id, last_id) SELECT new.source_id, new.id, new.id WHERE changes() = 0;
END;
)sql";

// Indexes of `images` that no query of a running crawl needs (page details
// look images up by page and URL; the views fall back to their summaries).
// A crawl drops them as it starts and builds them in bulk as it ends: one
// sort each instead of a random B-tree insert for every row and every image
// check.
constexpr char kDeferredIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_status ON images(status_code);
CREATE INDEX IF NOT EXISTS idx_images_size ON images(size_bytes);
)sql";

// The image references without alt text, as a partial index of their ids
// (its condition is the issue's, word for word, which is what lets SQLite
// use it): their list counts and pages through these entries alone instead
// of reading every image row. Deferred like the indexes above; a file that
// has rows already gains it when opened.
constexpr char kImageIssueIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_missing_alt ON images(id) WHERE (alt_text IS NULL OR trim(alt_text) = '');
)sql";

// The same on image rows by URL id.
constexpr char kImageIdIssueIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_missing_alt ON image_rows(id) WHERE (alt_text IS NULL OR trim(alt_text) = '');
)sql";

constexpr char kImageIdDeferredIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_status ON image_rows(status_code);
CREATE INDEX IF NOT EXISTS idx_images_size ON image_rows(size_bytes);
)sql";

// The indexes a file gets with its images: by page, and the summary's.
constexpr char kImageIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_page ON images(page_url);
CREATE INDEX IF NOT EXISTS idx_images_summary ON images(image_url, page_url, alt_text, status_code, content_type, size_bytes);
)sql";

constexpr char kImageIdIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_page ON image_rows(page_id);
CREATE INDEX IF NOT EXISTS idx_images_summary ON image_rows(image_id, page_id, alt_text, status_code, content_type, size_bytes);
)sql";

// Files of earlier builds also have a (link_type, target_url) index of every
// link, a sixth of their size. Only the raw external view read it, and the
// partial index of the external summary serves that view; a crawl resumed
// in such a file drops it and does not build it again.
constexpr char kDropOldDeferredIndexes[] = "DROP INDEX IF EXISTS idx_links_type_target;";

constexpr char kOverflowIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_overflow_order ON queue_overflow(priority ASC, depth ASC, id ASC);
)sql";

constexpr char kSummaryIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_img_sum_unique ON image_summary(unique_inlinks DESC, image_url ASC);
CREATE INDEX IF NOT EXISTS idx_ext_sum_unique ON external_summary(unique_inlinks DESC, target_url ASC);
)sql";

// What the summary rebuild reads, in the order it groups by: with these it
// walks an index instead of sorting millions of image and link rows. New
// files have the images one from the start, where it also serves the
// lookups by image URL (files of earlier builds have an (image_url,
// page_url) index for those, a prefix of this one).
constexpr char kSummarySourceIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_summary ON images(image_url, page_url, alt_text, status_code, content_type, size_bytes);
)sql";

constexpr char kImageIdSummarySourceIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_summary ON image_rows(image_id, page_id, alt_text, status_code, content_type, size_bytes);
)sql";

constexpr char kLinksSummaryIndex[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_links_external_summary ON links(target_url, source_url, anchor_text, link_type)
  WHERE link_type IN ('external', 'nofollow');
)sql";

// By target and source id; external and nofollow have the codes 1 and 4.
constexpr char kLinkIdsSummaryIndex[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_links_external_summary ON link_rows(target_id, source_id, anchor_id, link_type)
  WHERE link_type IN (1, 4);
)sql";

// The external summary's source index is deferred like the indexes above: a
// crawl drops it as it starts, and builds it as it ends (the views of a
// running crawl read the raw rows without it).
constexpr char kDropExternalSummaryIndex[] = "DROP INDEX IF EXISTS idx_links_external_summary;";

constexpr char kTextAnchorLinkIdsSummaryIndex[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_links_external_summary ON link_rows(target_id, source_id, anchor_text, link_type)
  WHERE link_type IN (1, 4);
)sql";

constexpr auto kTableText =
    joined(kPagesTable, kLinksTable, kCrawlTables, kImagesTable, kOverflowTable, kSummaryTables);
constexpr auto kIndexText =
    joined(kCrawlIndexes, kImageIndexes, kLinkSpans, kDeferredIndexes, kOverflowIndexes, kSummaryIndexes);
constexpr auto kLinkIdTableText =
    joined(kPagesTable, kLinkIdRowTables, "CREATE VIEW IF NOT EXISTS ", kLinksView, ";", kLinksViewTriggers,
           kCrawlTables, kImageIdTables, kOverflowTable, kSummaryTables);
// Files of the build before this one's images: anchor ids, images as text.
constexpr auto kTextImageLinkIdTableText =
    joined(kPagesTable, kLinkIdRowTables, "CREATE VIEW IF NOT EXISTS ", kLinksView, ";", kLinksViewTriggers,
           kCrawlTables, kImagesTable, kOverflowTable, kSummaryTables);
constexpr auto kLinksViewText = joined("CREATE VIEW ", kLinksView);
constexpr auto kTextAnchorLinkIdTableText =
    joined(kPagesTable, kTextAnchorLinkIdRowTables, "CREATE VIEW IF NOT EXISTS ", kTextAnchorLinksView, ";",
           kTextAnchorLinksViewTriggers, kCrawlTables, kImagesTable, kOverflowTable, kSummaryTables);
constexpr auto kTextAnchorLinksViewText = joined("CREATE VIEW ", kTextAnchorLinksView);
constexpr auto kLinkIdIndexText =
    joined(kCrawlIndexes, kImageIdIndexes, kLinkIdIndexes, kImageIdDeferredIndexes, kOverflowIndexes, kSummaryIndexes);
// For files whose images are kept as text (either build before this one).
constexpr auto kTextImageLinkIdIndexText =
    joined(kCrawlIndexes, kImageIndexes, kLinkIdIndexes, kDeferredIndexes, kOverflowIndexes, kSummaryIndexes);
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

// Indexes that earlier files carry and nothing reads any more (the first
// two are prefixes of other indexes).
constexpr char kRetiredIndexes[] = R"sql(
DROP INDEX IF EXISTS idx_links_target;
DROP INDEX IF EXISTS idx_images_image;
DROP INDEX IF EXISTS idx_overflow_host;
)sql";

// One index per sort key of the results table: the key, then the id as the
// tie-break, then the two columns of the category filters. A table sorted
// within a category walks it in order without touching the rows it skips
// (the title length index carries the title too: SQLite reads a column that
// an indexed expression names from the row otherwise).
constexpr char kLiveSortIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_sort_id ON pages(id, is_external, status_code);
)sql";

// The other sort keys' indexes, which a running crawl goes without: each page
// row would otherwise update all of them, at random places, as it is written.
// A running crawl's table sorts the matching ids instead.
constexpr char kCrawlSortIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_sort_url ON pages(url, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_title ON pages(title, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_title_len ON pages(length(title), id, is_external, status_code, title);
CREATE INDEX IF NOT EXISTS idx_pages_sort_status ON pages(status_code, id, is_external);
CREATE INDEX IF NOT EXISTS idx_pages_sort_response_time ON pages(response_time_ms, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_ttfb ON pages(ttfb_ms, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_redirect_url ON pages(redirect_url, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_outlinks ON pages(outlinks, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_h1 ON pages(h1, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_h1_count ON pages(h1_count, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_h2 ON pages(h2, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_h2_count ON pages(h2_count, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_word_count ON pages(word_count, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_text_ratio ON pages(text_ratio, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_body_hash ON pages(body_hash, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_canonical ON pages(canonical, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_indexable ON pages(indexable, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_charset ON pages(charset, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_depth ON pages(depth, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_inlinks ON pages(inlinks, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_unique_inlinks ON pages(unique_inlinks, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_pagerank ON pages(pagerank, id, is_external, status_code);
CREATE INDEX IF NOT EXISTS idx_pages_sort_images_count ON pages(images_count, id, is_external, status_code);
)sql";


constexpr auto kSortIndexText = joined(kLiveSortIndexes, kCrawlSortIndexes);

// Indexes of one `pages` column whose sort index above starts with the same
// column, and serves every query they would: a running crawl, which goes
// without the sort indexes, has these instead (a sixth of the pages' index
// bytes when both were kept).
constexpr char kSortPrefixIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_status ON pages(status_code);
CREATE INDEX IF NOT EXISTS idx_pages_indexable ON pages(indexable);
CREATE INDEX IF NOT EXISTS idx_pages_depth ON pages(depth);
CREATE INDEX IF NOT EXISTS idx_pages_inlinks ON pages(inlinks);
CREATE INDEX IF NOT EXISTS idx_pages_canonical ON pages(canonical);
CREATE INDEX IF NOT EXISTS idx_pages_title ON pages(title);
CREATE INDEX IF NOT EXISTS idx_pages_h1 ON pages(h1);
CREATE INDEX IF NOT EXISTS idx_pages_body_hash ON pages(body_hash);
)sql";

// The search box's index: every three-character run of the URL, title, H1
// and H2 of each page, kept current by triggers as pages are written. It
// only narrows a search (the LIKE patterns decide), and page ids are never
// reused, so the entries of deleted pages find nothing and deletes need no
// trigger: clearing a crawl keeps its quick truncation and empties the index
// itself. It keeps which pages hold a run but not where (a search asks for
// all of its runs and the patterns check their order): a third of the size
// with positions.
constexpr char kSearchIndex[] = R"sql(
CREATE VIRTUAL TABLE pages_search USING fts5(url, title, h1, h2, content='pages', content_rowid='id',
  tokenize='trigram', detail=none, columnsize=0);
CREATE TRIGGER pages_search_insert AFTER INSERT ON pages BEGIN
  INSERT INTO pages_search(rowid, url, title, h1, h2) VALUES (new.id, new.url, new.title, new.h1, new.h2);
END;
CREATE TRIGGER pages_search_update AFTER UPDATE OF url, title, h1, h2 ON pages BEGIN
  INSERT INTO pages_search(pages_search, rowid, url, title, h1, h2)
    VALUES ('delete', old.id, old.url, old.title, old.h1, old.h2);
  INSERT INTO pages_search(rowid, url, title, h1, h2) VALUES (new.id, new.url, new.title, new.h1, new.h2);
END;
INSERT INTO pages_search(pages_search) VALUES ('rebuild');
)sql";

constexpr char kDropSearchIndex[] = R"sql(
DROP TRIGGER IF EXISTS pages_search_insert;
DROP TRIGGER IF EXISTS pages_search_update;
DROP TABLE IF EXISTS pages_search;
)sql";

// The index of searches too short for three-character runs: every character
// and every pair of adjacent characters of the same columns, whose tokenizer
// folds case exactly as LIKE does. Only this program's connections have the
// tokenizer, so no trigger writes the index: any write of those columns
// (by another program too) marks it stale instead, and searches skip a stale
// index until the next open or crawl end rebuilds it. A crawl drops it with
// the other deferred indexes, so it is stale only after outside edits.
constexpr char kShortSearchIndex[] = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS pages_search_short USING fts5(url, title, h1, h2, content='pages',
  content_rowid='id', tokenize='short_runs', detail=none, columnsize=0);
CREATE TABLE IF NOT EXISTS pages_search_short_current (current INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS pages_search_short_insert AFTER INSERT ON pages
  WHEN EXISTS (SELECT 1 FROM pages_search_short_current) BEGIN DELETE FROM pages_search_short_current; END;
CREATE TRIGGER IF NOT EXISTS pages_search_short_update AFTER UPDATE OF url, title, h1, h2 ON pages
  WHEN EXISTS (SELECT 1 FROM pages_search_short_current) BEGIN DELETE FROM pages_search_short_current; END;
INSERT INTO pages_search_short(pages_search_short) VALUES ('rebuild');
INSERT INTO pages_search_short_current VALUES (1);
)sql";

constexpr char kDropShortSearchIndex[] = R"sql(
DROP TRIGGER IF EXISTS pages_search_short_insert;
DROP TRIGGER IF EXISTS pages_search_short_update;
DROP TABLE IF EXISTS pages_search_short_current;
DROP TABLE IF EXISTS pages_search_short;
)sql";

// The statements that drop the indexes an index script creates.
std::string dropScriptOf(std::string_view createScript) {
  constexpr std::string_view kCreate = "CREATE INDEX IF NOT EXISTS ";
  std::string sql;
  for (size_t at = createScript.find(kCreate); at != std::string_view::npos;
       at = createScript.find(kCreate, at + kCreate.size())) {
    size_t name = at + kCreate.size();
    sql += "DROP INDEX IF EXISTS " + std::string(createScript.substr(name, createScript.find(' ', name) - name)) + ";\n";
  }
  return sql;
}

// A trigger named `prefix`_`table`_`event` that runs `clear` after `event`
// on `table` (of `columns` only, when given) while `kept` holds: it marks a
// stored result stale when a write changes what the result was read from.
std::string staleTrigger(std::string_view prefix, std::string_view table, std::string_view event,
                         std::string_view columns, std::string_view kept, std::string_view clear) {
  std::string name = fmt::format("{}_{}_{}", prefix, table, event);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fmt::format("CREATE TRIGGER IF NOT EXISTS {} AFTER {}{}{} ON {} WHEN {} BEGIN {}; END;\n", name, event,
                     columns.empty() ? "" : " OF ", columns, table, kept, clear);
}

Result<bool> hasObject(Connection& conn, std::string_view type, std::string_view name) {
  return conn.HasObject(type, name);
}
// The tables whose rows the issue counts read, and the writes that make the
// stored totals stale. Deletes from `pages` are left out: a trigger would
// cost a clear its quick truncation, and the clear empties the totals itself.
// The image summary is left out too: only its rebuild writes it, and that
// sets the image counts itself rather than pay a trigger on every row.
struct CountedWrites {
  const char* table;
  std::initializer_list<const char*> events;
};

constexpr CountedWrites kCountedWrites[] = {
    {"pages", {"INSERT", "UPDATE"}},
    {"redirect_hops", {"INSERT", "UPDATE", "DELETE"}},
    {"hreflang_tags", {"INSERT", "UPDATE", "DELETE"}},
    {"structured_data", {"INSERT", "UPDATE", "DELETE"}},
};

}  // namespace

const std::string_view kTableScript = viewOf(kTableText);
const std::string_view kIndexScript = viewOf(kIndexText);
const std::string_view kLinkIdTableScript = viewOf(kLinkIdTableText);
const std::string_view kLinkIdIndexScript = viewOf(kLinkIdIndexText);
const std::string_view kLinksViewSQL = viewOf(kLinksViewText);
const std::string_view kTextAnchorLinkIdTableScript = viewOf(kTextAnchorLinkIdTableText);
const std::string_view kTextAnchorLinksViewSQL = viewOf(kTextAnchorLinksViewText);
const std::string_view kTextImageLinkIdIndexScript = viewOf(kTextImageLinkIdIndexText);
const std::string_view kQueueOverflowScript = viewOf(kOverflowText);
const std::string_view kDeferredIndexScript = kDeferredIndexes;

namespace {

// Runs `build` with a small page cache and temporary files on disk: the
// sorter of CREATE INDEX holds up to a page cache's worth of keys before it
// writes a sorted run to a file (SQLite reads the size when a statement
// starts), but keeps every key in memory while temporary storage is memory.
template <typename Build>
Error withSortCache(Connection& conn, Build build) {
  Result<int64_t> cache = conn.QueryInt("PRAGMA cache_size");
  if (!cache.ok()) return cache.error();
  Result<int64_t> store = conn.QueryInt("PRAGMA temp_store");
  if (!store.ok()) return store.error();
  if (Error err = conn.Exec("PRAGMA cache_size = -8192; PRAGMA temp_store = FILE")) return err;
  Error err = build();
  conn.Exec("PRAGMA cache_size = " + std::to_string(*cache) + "; PRAGMA temp_store = " + std::to_string(*store))
      .Ignore();
  return err;
}

// The page issues whose rows no sort index holds with the columns their
// conditions read: each gets a partial index of its own rows, whose WHERE is
// the issue's condition word for word, so that counting its entries counts
// the issue without reading a page. The key is `is_external`, 0 in every
// entry of these internal pages' issues, which takes no bytes in a record.
constexpr std::string_view kIssueIndexKeys[] = {
    issues::kTitleMissing, issues::kDescMissing, issues::kDescOver160,
    issues::kH1Missing,    issues::kH2Missing,   issues::kSitemapNonIndexable,
};

const std::string& issueIndexScript() {
  static const auto* script = new std::string([] {  // Never destroyed: read until exit.
    std::string sql;
    for (std::string_view key : kIssueIndexKeys)
      sql += fmt::format("CREATE INDEX IF NOT EXISTS {} ON pages(is_external) WHERE {};\n", PageIssueIndexName(key),
                         issues::Find(key)->Condition);
    return sql;
  }());
  return *script;
}

}  // namespace

namespace {

Error dropDeferredIndexes(Connection& conn) {
  if (Error err = conn.Exec(kDropOldDeferredIndexes)) return err;
  if (Error err = conn.Exec(kDropExternalSummaryIndex)) return err;
  if (Error err = conn.Exec(dropScriptOf(kDeferredIndexes))) return err;
  if (Error err = conn.Exec(dropScriptOf(kImageIssueIndexes))) return err;
  // A resumed crawl's rows are sorted into them, within the bounds of a
  // deferred index's build.
  if (Error err = withSortCache(conn, [&] { return conn.Exec(kSortPrefixIndexes); })) return err;
  if (Error err = conn.Exec(dropScriptOf(kCrawlSortIndexes))) return err;
  if (Error err = conn.Exec(dropScriptOf(issueIndexScript()))) return err;
  if (Error err = conn.Exec(kDropShortSearchIndex)) return err;
  return conn.Exec(kDropSearchIndex);
}

// The partial indexes of image issues, on the images of either layout.
Error addImageIssueIndexes(Connection& conn) {
  Result<bool> imageIds = HasImageIds(conn);
  if (!imageIds.ok()) return imageIds.error();
  return conn.Exec(*imageIds ? kImageIdIssueIndexes : kImageIssueIndexes);
}

Error buildDeferredIndexes(Connection& conn) {
  Result<bool> imageIds = HasImageIds(conn);
  if (!imageIds.ok()) return imageIds.error();
  return withSortCache(conn, [&] {
    if (Error err = conn.Exec(*imageIds ? kImageIdDeferredIndexes : kDeferredIndexes)) return err;
    if (Error err = addImageIssueIndexes(conn)) return err;
    // The summary rebuild of the analysis that follows reads them.
    return AddSummarySourceIndexes(conn);
  });
}

Error buildDeferredPageIndexes(Connection& conn) {
  return withSortCache(conn, [&] {
    if (Error err = AddSortIndexes(conn)) return err;
    // Dropped before the search indexes are built, which take their pages.
    if (Error err = conn.Exec(dropScriptOf(kSortPrefixIndexes))) return err;
    if (Error err = AddSearchIndex(conn)) return err;
    return AddShortSearchIndex(conn);
  });
}

}  // namespace

// Index builds and drops change no row: counts kept current stay so.
Error DropDeferredIndexes(Connection& conn) {
  return KeepIssueTotalsAcross(conn, [&] { return dropDeferredIndexes(conn); });
}

Error BuildDeferredIndexes(Connection& conn) {
  return KeepIssueTotalsAcross(conn, [&] { return buildDeferredIndexes(conn); });
}

Error BuildDeferredPageIndexes(Connection& conn) {
  return KeepIssueTotalsAcross(conn, [&] { return buildDeferredPageIndexes(conn); });
}

namespace {

constexpr std::string_view kCrawlFilledIndexes[] = {
    "idx_links_target_type", "sqlite_autoindex_urls_1", "sqlite_autoindex_anchors_1", "sqlite_autoindex_pages_1",
    "idx_images_page",       "idx_images_summary",      "idx_structured_data_page",
};

}  // namespace

Error RepackCrawlIndexes(Connection& conn) {
  return KeepIssueTotalsAcross(conn, [&] {
    return withSortCache(conn, [&]() -> Error {
      for (std::string_view index : kCrawlFilledIndexes) {
        Result<bool> present = HasIndex(conn, index);
        if (!present.ok()) return present.error();
        if (*present)
          if (Error err = conn.Exec(fmt::format("REINDEX {}", index))) return err;
      }
      return {};
    });
  });
}

Error AddSummarySourceIndexes(Connection& conn) {
  Result<bool> ids = HasLinkIds(conn);
  if (!ids.ok()) return ids.error();
  Result<bool> anchorIds = HasAnchorIds(conn);
  if (!anchorIds.ok()) return anchorIds.error();
  Result<bool> imageIds = HasImageIds(conn);
  if (!imageIds.ok()) return imageIds.error();
  if (Error err = conn.Exec(*imageIds ? kImageIdSummarySourceIndexes : kSummarySourceIndexes)) return err;
  return conn.Exec(!*ids ? kLinksSummaryIndex : *anchorIds ? kLinkIdsSummaryIndex : kTextAnchorLinkIdsSummaryIndex);
}

Error ResetSummaryTables(Connection& conn) {
  // Emptied without their sort indexes, the tables take their rows as
  // appends in URL order; the indexes are sorted once afterwards.
  if (Error err = conn.Exec(dropScriptOf(kSummaryIndexes))) return err;
  for (std::string_view table : kSummaryTableNames) {
    Result<int64_t> keyed = conn.QueryInt(fmt::format(
        "SELECT COUNT(*) FROM pragma_table_list WHERE schema = 'main' AND name = '{}' AND wr = 1", table));
    if (!keyed.ok()) return keyed.error();
    // A rowid table of an earlier build is replaced; an emptied one keeps
    // whatever triggers were put on it.
    if (Error err = conn.Exec((*keyed > 0 ? "DELETE FROM " : "DROP TABLE IF EXISTS ") + std::string(table)))
      return err;
  }
  return conn.Exec(kSummaryTables);
}

Error BuildSummaryIndexes(Connection& conn) {
  return withSortCache(conn, [&] { return conn.Exec(kSummaryIndexes); });
}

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

Error DropRetiredIndexes(Connection& conn) { return conn.Exec(kRetiredIndexes); }

std::string PageIssueIndexName(std::string_view issueKey) {
  for (std::string_view key : kIssueIndexKeys)
    if (key == issueKey) return "idx_pages_issue_" + std::string(key);
  return {};
}

Error AddSortIndexes(Connection& conn) {
  if (Error err = conn.Exec(viewOf(kSortIndexText))) return err;
  return conn.Exec(issueIndexScript());
}

Error AddSearchIndex(Connection& conn) {
  Result<bool> present = hasObject(conn, "table", kSearchTable);
  if (!present.ok()) return present.error();
  if (*present) return {};
  Transaction tx(conn);
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  if (Error err = conn.Exec(kSearchIndex)) return err;
  return tx.Commit();
}

Result<bool> HasSearchIndex(Connection& conn) { return hasObject(conn, "table", kSearchTable); }

Error AddShortSearchIndex(Connection& conn) {
  Result<bool> current = HasShortSearchIndex(conn);
  if (!current.ok()) return current.error();
  if (*current) return {};
  Transaction tx(conn);
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  if (Error err = conn.Exec(kShortSearchIndex)) return err;
  return tx.Commit();
}

Result<bool> HasShortSearchIndex(Connection& conn) {
  Result<bool> present = hasObject(conn, "table", kShortSearchCurrentTable);
  if (!present.ok() || !*present) return present;
  Result<int64_t> current =
      conn.QueryInt("SELECT EXISTS (SELECT 1 FROM " + std::string(kShortSearchCurrentTable) + ")");
  if (!current.ok()) return current.error();
  return *current != 0;
}

Result<bool> HasLinkSpans(Connection& conn) { return hasObject(conn, "table", kLinkSpansTable); }

Result<bool> HasLinkIds(Connection& conn) { return hasObject(conn, "table", kLinkRowsTable); }

Result<bool> HasAnchorIds(Connection& conn) { return hasObject(conn, "table", kAnchorsTable); }

Result<bool> HasImageIds(Connection& conn) { return hasObject(conn, "table", kImageRowsTable); }

std::string_view ImageCheckUpdateSQL(bool imageIds) {
  return imageIds ? "UPDATE image_rows SET status_code = ?, content_type = ?, size_bytes = ? "
                    "WHERE image_id = (SELECT id FROM urls WHERE url = ?)"
                  : "UPDATE images SET status_code = ?, content_type = ?, size_bytes = ? WHERE image_url = ?";
}

std::string_view FillCheckedImagesSQL(bool imageIds) {
  // One result per checked URL is collected first, so an image shown on
  // thousands of pages costs one lookup per unchecked row, not a scan of
  // its rows for each.
  return imageIds ? "WITH checked AS MATERIALIZED (SELECT image_id, status_code, content_type, size_bytes "
                    "FROM image_rows WHERE status_code != 0 GROUP BY image_id)"
                    " UPDATE image_rows SET status_code = checked.status_code, content_type = checked.content_type,"
                    " size_bytes = checked.size_bytes FROM checked"
                    " WHERE image_rows.status_code = 0 AND image_rows.image_id = checked.image_id"
                  : "WITH checked AS MATERIALIZED (SELECT image_url, status_code, content_type, size_bytes FROM images"
                    "  WHERE status_code != 0 GROUP BY image_url)"
                    " UPDATE images SET status_code = checked.status_code, content_type = checked.content_type,"
                    " size_bytes = checked.size_bytes FROM checked"
                    " WHERE images.status_code = 0 AND images.image_url = checked.image_url";
}

std::string ImagesSource(bool imageIds) {
  // Each URL is looked up only where a query reads it: a count without a
  // search reads the image rows (or an index of them) alone, which joins to
  // `urls`, even left joins, would not let it.
  return imageIds ? "(SELECT i.id AS id, (SELECT url FROM urls WHERE id = i.page_id) AS page_url, "
                    "(SELECT url FROM urls WHERE id = i.image_id) AS image_url, i.alt_text AS alt_text, "
                    "i.status_code AS status_code, i.content_type AS content_type, i.size_bytes AS size_bytes "
                    "FROM image_rows i)"
                  : "images";
}

std::string AnchorTextOf(bool anchorIds, std::string_view row) {
  return anchorIds ? fmt::format("(SELECT text FROM {} WHERE id = {}.anchor_id)", kAnchorsTable, row)
                   : fmt::format("{}.anchor_text", row);
}

namespace {
// In the order of their codes, from 1 (the view `links` spells them out too).
constexpr std::string_view kLinkTypes[] = {"external", "iframe", "internal", "nofollow"};
}  // namespace

int LinkTypeCode(std::string_view type) {
  for (size_t i = 0; i < std::size(kLinkTypes); ++i)
    if (kLinkTypes[i] == type) return static_cast<int>(i) + 1;
  return 0;
}

std::string LinkTypeName(std::string_view column) {
  std::string sql = fmt::format("CASE {}", column);
  for (size_t i = 0; i < std::size(kLinkTypes); ++i) sql += fmt::format(" WHEN {} THEN '{}'", i + 1, kLinkTypes[i]);
  return sql + fmt::format(" ELSE {} END", column);
}

Result<bool> HasIndex(Connection& conn, std::string_view name) { return hasObject(conn, "index", name); }

Error AddIssueTotals(Connection& conn) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS issue_totals (name TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL) "
      "WITHOUT ROWID;\n"
      // The image counts, which writes to the tables above leave current.
      "CREATE TABLE IF NOT EXISTS image_issue_totals (name TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL) "
      "WITHOUT ROWID;\n"
      // Files of earlier builds had the image summary's.
      "DROP TRIGGER IF EXISTS issue_totals_stale_image_summary_insert;\n"
      "DROP TRIGGER IF EXISTS issue_totals_stale_image_summary_update;\n";
  for (const CountedWrites& w : kCountedWrites)
    for (const char* event : w.events)
      sql += staleTrigger("issue_totals_stale", w.table, event, "", "EXISTS (SELECT 1 FROM issue_totals)",
                          "DELETE FROM issue_totals");
  return conn.Exec(sql);
}

// The columns and tables the stored page sets read (see PageSets): a write
// to any of them leaves the sets stale. Graph metrics, written after every
// crawl, are not among them.
constexpr std::string_view kPageSetColumns =
    "url, title, status_code, h1, body_hash, canonical, is_external, description";

namespace {

// The stored sets by code (see PageSets in query_filter.h), the marker
// first. Files keep the codes: a new set takes a new code at the end, and a
// code is never given to another set.
constexpr std::string_view kPageSetNames[] = {
    kPageSetsCurrent,
    "title_duplicate",
    "title_duplicate@internal",
    "h1_duplicate",
    "h1_duplicate@internal",
    "body_hash_duplicate",
    "body_hash_duplicate@internal",
    "canonicalized",
    "canonicalized@internal",
    "noindex",
    "noindex@internal",
    "canonical_redirect",
    "canonical_redirect@internal",
    "canonical_broken",
    "canonical_broken@internal",
    "canonical_loop",
    "canonical_loop@internal",
    "redirect_chain",
    "redirect_chain@internal",
    "redirect_loop",
    "redirect_loop@internal",
    "hreflang_missing_self",
    "hreflang_missing_self@internal",
    "hreflang_non_reciprocal",
    "hreflang_non_reciprocal@internal",
    "hreflang_invalid_lang",
    "hreflang_invalid_lang@internal",
    "hreflang_target_broken",
    "hreflang_target_broken@internal",
    "schema_invalid_json",
    "schema_invalid_json@internal",
    "schema_missing_type",
    "schema_missing_type@internal",
    "#schema",
    "#schema@internal",
    "#schema_valid",
    "#schema_valid@internal",
    "#no_schema",
    "#no_schema@internal",
    "#hreflang",
    "#hreflang@internal",
};

// `CASE column WHEN ... END`, from the code in `column` to the set's name, or
// (byName) from the name to the code; NULL for one not in the list.
std::string pageSetCase(std::string_view column, bool byName) {
  std::string sql = fmt::format("CASE {}", column);
  for (size_t i = 0; i < std::size(kPageSetNames); ++i)
    sql += byName ? fmt::format(" WHEN '{}' THEN {}", kPageSetNames[i], i)
                  : fmt::format(" WHEN {} THEN '{}'", i, kPageSetNames[i]);
  return sql + " END";
}

// The sets' table: each entry its set's code and the page id. The name is
// worked out from the code where a query reads it, and takes no space.
std::string pageSetTable() {
  return fmt::format(
      "CREATE TABLE page_sets (code INTEGER NOT NULL, page_id INTEGER NOT NULL, "
      "name TEXT GENERATED ALWAYS AS ({}) VIRTUAL, PRIMARY KEY (code, page_id)) WITHOUT ROWID",
      pageSetCase("code", /*byName=*/false));
}

// The tables other than `pages` whose writes leave the sets stale.
constexpr std::string_view kPageSetTables[] = {"redirect_hops", "hreflang_tags", "structured_data"};

}  // namespace

int PageSetCode(std::string_view name) {
  for (size_t i = 0; i < std::size(kPageSetNames); ++i)
    if (kPageSetNames[i] == name) return static_cast<int>(i);
  return -1;
}

Error AddPageSets(Connection& conn) {
  Result<bool> present = hasObject(conn, "table", "page_sets");
  if (!present.ok()) return present.error();
  Result<int64_t> coded = conn.QueryInt("SELECT COUNT(*) FROM pragma_table_xinfo('page_sets') WHERE name = 'code'");
  if (!coded.ok()) return coded.error();
  const bool byName = *present && *coded == 0;
  std::string sql;
  if (!*present) {
    sql = pageSetTable() + ";\n";
  } else if (byName) {
    // Earlier builds kept each entry's set by name: their entries move to
    // codes (and sets this build does not know go), and the triggers that
    // read the name are made anew below. The sets stay as current as they
    // were.
    sql = "SAVEPOINT page_set_codes;\n"
          "DROP TRIGGER IF EXISTS page_sets_stale_pages_insert;\n"
          "DROP TRIGGER IF EXISTS page_sets_stale_pages_update;\n";
    for (std::string_view table : kPageSetTables)
      for (std::string_view event : {"insert", "update", "delete"})
        sql += fmt::format("DROP TRIGGER IF EXISTS page_sets_stale_{}_{};\n", table, event);
    sql += fmt::format(
        "CREATE TEMP TABLE page_sets_by_code AS SELECT code, page_id FROM "
        "(SELECT {} AS code, page_id FROM page_sets) WHERE code IS NOT NULL;\n"
        "DROP TABLE page_sets;\n{};\n"
        "INSERT INTO page_sets (code, page_id) SELECT code, page_id FROM temp.page_sets_by_code;\n"
        "DROP TABLE temp.page_sets_by_code;\n",
        pageSetCase("name", /*byName=*/true), pageSetTable());
  }
  const int marker = PageSetCode(kPageSetsCurrent);
  const std::string kept = fmt::format("EXISTS (SELECT 1 FROM page_sets WHERE code = {})", marker);
  const std::string clear = fmt::format("DELETE FROM page_sets WHERE code = {}", marker);
  auto trigger = [&](std::string_view table, std::string_view event, std::string_view columns) {
    sql += staleTrigger("page_sets_stale", table, event, columns, kept, clear);
  };
  trigger("pages", "INSERT", "");
  trigger("pages", "UPDATE", kPageSetColumns);
  for (std::string_view table : kPageSetTables)
    for (std::string_view event : {"INSERT", "UPDATE", "DELETE"}) trigger(table, event, "");
  if (!byName) return conn.Exec(sql);
  sql += "RELEASE page_set_codes;\n";
  Error err = conn.Exec(sql);
  if (err) conn.Exec("ROLLBACK TO page_set_codes; RELEASE page_set_codes;").Ignore();
  return err;
}

namespace {

Error upgradeIndexes(Connection& conn, bool firstRun, bool skipPageIndexes) {
  if (Error err = AddIssueTotals(conn))
    std::fprintf(stderr, "[DB WARN] Issue totals warning: %s\n", err.message().c_str());
  if (Error err = AddPageSets(conn))
    std::fprintf(stderr, "[DB WARN] Page sets warning: %s\n", err.message().c_str());
  // Files of earlier builds gain what the result queries need.
  for (auto step : {DropRetiredIndexes, buildDeferredPageIndexes}) {
    if (step == buildDeferredPageIndexes && skipPageIndexes) continue;
    if (Error err = step(conn))
      std::fprintf(stderr, "[DB WARN] Index creation warning: %s\n", err.message().c_str());
  }
  // A new file gets it when its crawl ends.
  if (!firstRun && !skipPageIndexes)
    if (Error err = withSortCache(conn, [&] { return addImageIssueIndexes(conn); }))
      std::fprintf(stderr, "[DB WARN] Index creation warning: %s\n", err.message().c_str());
  return {};
}

}  // namespace

Error InitializeSchema(Connection& conn, bool skipPageIndexes) {
  Result<int64_t> hadPages =
      conn.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='pages'");
  bool firstRun = !hadPages.ok() || *hadPages == 0;
  // A file that has a links table of its own keeps it, and one with the
  // anchor texts in its link rows keeps them there; a new one stores links
  // and their anchor texts by id.
  Result<bool> linksTable = hasObject(conn, "table", "links");
  if (!linksTable.ok()) return Wrap(linksTable.error(), "table schema initialization failed");
  Result<int64_t> textAnchors =
      conn.QueryInt("SELECT COUNT(*) FROM pragma_table_info('link_rows') WHERE name = 'anchor_text'");
  if (!textAnchors.ok()) return Wrap(textAnchors.error(), "table schema initialization failed");
  // Images likewise: a file with an images table keeps it.
  Result<bool> imagesTable = hasObject(conn, "table", "images");
  if (!imagesTable.ok()) return Wrap(imagesTable.error(), "table schema initialization failed");
  const bool ids = !*linksTable;
  if (Error err = conn.Exec(!ids                ? kTableScript
                            : *textAnchors > 0  ? kTextAnchorLinkIdTableScript
                            : *imagesTable      ? viewOf(kTextImageLinkIdTableText)
                                                : kLinkIdTableScript))
    return Wrap(err, "table schema initialization failed");
  if (Error err = AddMissingColumns(conn))
    std::fprintf(stderr, "[DB WARN] Column migration warning: %s\n", err.message().c_str());
  if (firstRun) {
    if (Error err = conn.Exec(!ids ? kIndexScript : *imagesTable ? kTextImageLinkIdIndexScript : kLinkIdIndexScript))
      std::fprintf(stderr, "[DB WARN] Index creation warning: %s\n", err.message().c_str());
  }
  // A file opened read-only is read as it is: its issues are counted from
  // scratch and its queries do without the sort and search indexes.
  if (sqlite3_db_readonly(conn.raw(), "main") == 1) return {};
  // What follows changes no row: counts kept current stay so.
  return KeepIssueTotalsAcross(conn, [&] { return upgradeIndexes(conn, firstRun, skipPageIndexes); });
}

}  // namespace brightwren::storage
