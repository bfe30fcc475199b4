#!/usr/bin/env bash
# Where the bytes of a crawl database go: every table and index with its
# size, its share of the file, its bytes per stored page, its entries and
# bytes per entry, read from SQLite's dbstat table with Debian's sqlite3.
#
#   bench/db_size.sh FILE
set -euo pipefail
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 FILE" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "db_size: sqlite3 is not installed" >&2; exit 1; }

# A read-only copy's WAL would be left out: fold it in first (a crawl's
# database is closed by now).
sqlite3 "$1" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
sqlite3 -readonly "$1" <<'SQL'
.mode column
.headers on
CREATE TEMP TABLE t AS
  SELECT d.name, COALESCE(m.tbl_name, d.name) AS tbl, sum(d.pgsize) AS bytes,
         sum(CASE WHEN d.pagetype = 'leaf' THEN d.ncell ELSE 0 END) AS entries,
         sum(d.payload) AS payload
  FROM dbstat d LEFT JOIN sqlite_master m ON m.name = d.name GROUP BY d.name;
CREATE TEMP TABLE f AS
  SELECT (SELECT page_count * page_size FROM pragma_page_count, pragma_page_size) AS size,
         (SELECT COUNT(*) FROM pages WHERE is_external = 0) AS pages;
SELECT printf('%.1f MB, %d pages (internal), %.0f bytes per page', size / 1e6, pages, 1.0 * size / pages) AS file FROM f;
SELECT tbl AS "table", name AS "b-tree", printf('%9.1f', bytes / 1e6) AS MB,
       printf('%5.1f', 100.0 * bytes / (SELECT size FROM f)) AS "%",
       printf('%7.0f', 1.0 * bytes / (SELECT pages FROM f)) AS "B/page",
       entries, printf('%6.1f', 1.0 * bytes / max(entries, 1)) AS "B/entry",
       printf('%3.0f', 100.0 * payload / max(bytes, 1)) AS "fill%"
FROM t ORDER BY tbl, bytes DESC;
SQL
