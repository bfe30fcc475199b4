#!/usr/bin/env bash
# Times the post-crawl analysis end to end (reading the pages and links,
# computing the metrics, writing the pages, hreflang validation and the
# summary rebuild) on generated crawls. Builds an optimised tree of its own;
# the generated crawls are kept and reused by later runs.
#
#   small       100,000 pages,  3,000,000 internal links
#   large     1,000,000 pages, 30,000,000 internal links (about 13 GB of disk)
#   shop-small  the storage generator's shop crawl of 100,000 pages
#               (3,000,000 links, 22 in 30 internal, images, hreflang, ...)
#   shop-large  the same with 1,000,000 pages (30,000,000 links)
#
#   bench/bench_analysis.sh [size ...]      (small and large by default)
#   BENCH_DATA=/some/dir bench/bench_analysis.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-analysis
. bench/lib/bench_build.sh
build_benchmark "$build" analysis_benchmark
bench="$build/bench/analysis_benchmark"

data=${BENCH_DATA:-$build/data}
mkdir -p "$data"

# run_size <file name> <generator mode> <its arguments...>
run_size() {
  local db="$data/$1"
  shift
  if [ ! -f "$db.complete" ]; then
    "$bench" "$1" "$db" "${@:2}"
    touch "$db.complete"
  fi
  "$bench" run "$db"
}

sizes=("$@")
((${#sizes[@]})) || sizes=(small large)
for size in "${sizes[@]}"; do
  case "$size" in
    small) run_size crawl_100000_3000000.db generate 100000 3000000 ;;
    large) run_size crawl_1000000_30000000.db generate 1000000 30000000 ;;
    shop-small) run_size shop_100000.db generate-shop 100000 ;;
    shop-large) run_size shop_1000000.db generate-shop 1000000 ;;
    *) echo "bench_analysis: unknown size '$size'" >&2; exit 2 ;;
  esac
done
