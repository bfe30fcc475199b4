#!/usr/bin/env bash
# Compares two generated crawls and saves and opens a project of one, each
# run under /usr/bin/time -v for its wall time and peak memory. Builds the
# optimised tree in build/bench-projects. The second crawl is a copy of the
# first with 1% of its pages removed, 1% added, 2% answering 404 and 3%
# retitled. Keeps the crawls in build/bench-projects/data (BENCH_DATA_DIR);
# 1,000,000 pages take about 14 GB each, and the project steps as much again.
#
#   bench/bench_projects.sh            # 1,000,000 pages
#   bench/bench_projects.sh 100000
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-projects
. bench/lib/bench_build.sh
build_benchmark "$build" gen_crawl_db project_bench

pages=${1:-1000000}
data=${BENCH_DATA_DIR:-$build/data}
mkdir -p "$data"
base="$data/base_$pages.db"
curr="$data/curr_$pages.db"
if [ ! -f "$base" ]; then
  "$build/tools/gen_crawl_db" --pages "$pages" --out "$base.part" --force
  mv "$base.part" "$base"
  rm -f "$base.part-wal" "$base.part-shm"
fi
if [ ! -f "$curr" ]; then
  cp "$base" "$curr.part"
  sqlite3 "$curr.part" "
    DELETE FROM pages WHERE id % 100 = 1;
    INSERT INTO pages (url, title, status_code) SELECT url || '?v=2', title, 200 FROM pages WHERE id % 100 = 2;
    UPDATE pages SET status_code = 404 WHERE id % 50 = 3;
    UPDATE pages SET title = title || ' (new)' WHERE id % 33 = 4;"
  mv "$curr.part" "$curr"
fi

# Runs a command under time -v; prints its own line, then wall time and peak memory.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -v "$@" 2>"$log" | sed 's/^/  /'
  awk -F': ' '/Elapsed \(wall clock\)/ {print "  wall " $2} /Maximum resident set size/ {printf "  peak %.0f MB\n", $2 / 1024}' "$log"
  rm -f "$log"
}

echo "compare: two crawls of $pages pages"
measure "$build/bench/project_bench" compare "$base" "$curr"

archive="$data/project_$pages.brightwren"
work=$(mktemp -d)
echo "save: a project of $pages pages"
measure "$build/bench/project_bench" save "$base" "$archive"
ls -l "$archive" | awk '{printf "  archive %.0f MB\n", $5 / 1048576}'
echo "open: the same project"
BRIGHTWREN_DATA_DIR="$work" measure "$build/bench/project_bench" open "$archive"
rm -rf "$work" "$archive"
