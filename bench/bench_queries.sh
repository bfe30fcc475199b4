#!/usr/bin/env bash
# Times the result queries (paged tables, issue counts, summary rebuild) on
# synthetic crawls. Builds the optimised tree in build/bench-queries, writes
# one crawl database per size (kept in build/bench-queries/data and reused)
# and runs query_bench on each.
#
#   bench/bench_queries.sh                 # 100,000 pages
#   bench/bench_queries.sh 100000 1000000  # both sizes (the large one takes a while)
#
# BENCH_DATA_DIR moves the databases elsewhere; BENCH_RUNS sets runs per query.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-queries
. bench/lib/bench_build.sh
build_benchmark "$build" gen_crawl_db query_bench

data=${BENCH_DATA_DIR:-$build/data}
mkdir -p "$data"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000)
for pages in "${sizes[@]}"; do
  db="$data/crawl_$pages.db"
  if [ ! -f "$db" ]; then
    "$build/tools/gen_crawl_db" --pages "$pages" --out "$db.part" --force
    mv "$db.part" "$db"
    rm -f "$db.part-wal" "$db.part-shm"
  fi
  "$build/bench/query_bench" --db "$db" --runs "${BENCH_RUNS:-3}"
  echo
done
