#!/usr/bin/env bash
# Times ResultsAPI.GetPagedPages through the browser server (brightwren
# serve) on a 100,000-page synthetic crawl: 10,000 calls of 250 rows over one
# keep-alive connection, with the median and 99th-percentile latency and the
# time of the query, the JSON conversion and the JSON text alone. Builds the
# release preset (build/release) and only the two programs it needs; the
# database is kept in build/release/data and reused.
#
#   bench/bench_serve.sh [PAGES [CALLS]]
#
# BENCH_DATA_DIR moves the database elsewhere. With PROFILE=1 the calls run
# under perf and the functions that took the most CPU time are listed after.
set -euo pipefail
cd "$(dirname "$0")/.."

pages=${1:-100000}
calls=${2:-10000}
build=build/release
[ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
cmake --build "$build" --target gen_crawl_db serve_calls >/dev/null

data=${BENCH_DATA_DIR:-$build/data}
mkdir -p "$data"
db="$data/crawl_$pages.db"
if [ ! -f "$db" ]; then
  "$build/tools/gen_crawl_db" --pages "$pages" --out "$db.part" --force
  mv "$db.part" "$db"
  rm -f "$db.part-wal" "$db.part-shm"
fi

# The calls need an application-data folder; never the user's own.
export BRIGHTWREN_DATA_DIR
BRIGHTWREN_DATA_DIR=$(mktemp -d)
trap 'rm -rf "$BRIGHTWREN_DATA_DIR"' EXIT

if [ "${PROFILE:-}" = 1 ]; then
  command -v perf >/dev/null || { echo "bench_serve: perf is not installed" >&2; exit 1; }
  out=${PERF_DATA:-$BRIGHTWREN_DATA_DIR/perf.data}
  perf record -q -g --call-graph dwarf -o "$out" "$build/bench/serve_calls" --db "$db" --calls "$calls"
  perf report -i "$out" --no-children -g none --percent-limit 1 --stdio 2>/dev/null | grep -v "^#" | grep -v "^$" | cut -c1-200 | head -40
else
  "$build/bench/serve_calls" --db "$db" --calls "$calls"
fi
