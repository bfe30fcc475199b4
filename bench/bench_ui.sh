#!/usr/bin/env bash
# Measures the workspace in Debian's Chromium on a generated crawl of
# 1,000,000 pages (frontend/bench/ui_bench.mjs): first paint, the rows
# calls at the start, middle and end under three sorts, frame times while
# scrolling at full speed, the JS heap before and after scrolling end to end,
# and the compressed script and style. Builds the release preset
# (build/release) and only the two programs it needs; the database is kept in
# build/release/data and reused.
#
#   bench/bench_ui.sh [PAGES] [-- UI_BENCH_OPTIONS...]
#
# BENCH_DATA_DIR moves the database elsewhere; BRIGHTWREN_UI_DEV_DIR measures
# a fresh front-end build (vite build) instead of the one built in.
set -euo pipefail
cd "$(dirname "$0")/.."

pages=1000000
if [ $# -gt 0 ] && [ "$1" != -- ]; then pages=$1; shift; fi
[ "${1:-}" = -- ] && shift

build=build/release
[ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
cmake --build "$build" -j2 --target brightwren gen_crawl_db >/dev/null
[ -d frontend/node_modules ] || (cd frontend && npm ci --no-audit --no-fund >/dev/null)

data=${BENCH_DATA_DIR:-$build/data}
mkdir -p "$data"
data=$(cd "$data" && pwd)
db="$data/crawl_$pages.db"
if [ ! -f "$db" ]; then
  "$build/tools/gen_crawl_db" --pages "$pages" --out "$db.part" --force
  mv "$db.part" "$db"
  rm -f "$db.part-wal" "$db.part-shm"
fi

exec node frontend/bench/ui_bench.mjs --exe "$PWD/$build/brightwren" --db "$db" "$@"
