#!/usr/bin/env bash
# Times the exports of a whole generated crawl: the CSV file, the XLSX
# workbook and the clipboard text, each in a process of its own so that its
# peak memory is its own. Builds the optimised tree in build/bench-export,
# writes the crawl database once (kept in build/bench-export/data) and runs
# export_bench for each target.
#
#   bench/bench_export.sh            # 1,000,000 pages
#   bench/bench_export.sh 100000     # another size
#   BENCH_JOBS=2 bench/bench_export.sh   # build with two compile jobs
#
# BENCH_DATA_DIR moves the databases elsewhere. Goal for CSV on a million
# pages: under 10 s and under 100 MB, the memory flat in the row count.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-export
. bench/lib/bench_build.sh
build_benchmark "$build" gen_crawl_db export_bench

data=${BENCH_DATA_DIR:-$build/data}
mkdir -p "$data"
pages=${1:-1000000}
db="$data/crawl_$pages.db"
if [ ! -f "$db" ]; then
  "$build/tools/gen_crawl_db" --pages "$pages" --out "$db.part" --force
  mv "$db.part" "$db"
  rm -f "$db.part-wal" "$db.part-shm"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for mode in csv xlsx clipboard; do
  rm -rf "${out:?}"/*
  /usr/bin/time -f "          %e s wall, %U s user, peak RSS %M KB" \
    "$build/bench/export_bench" --db "$db" --mode "$mode" --out "$out"
done
