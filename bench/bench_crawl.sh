#!/usr/bin/env bash
# A whole spider crawl of a generated site served by nginx on an ephemeral
# loopback port with a temporary configuration: builds the crawl benchmark
# optimised in a tree of its own, generates the site, and prints pages per
# second, CPU time (and per page), peak resident memory and the database
# size. --site picks the site (crawl_benchmark.cc describes them): shop, a
# 20,000-page shop (the default); catalogue, the same shop with 28 KB
# product pages of 34 links and 3 images; docs, 526 pages of about 310 links
# each. --runs N crawls N times and ends with the median rate. With
# --profile the crawl runs under perf, and the functions that took the most
# CPU time are listed afterwards (PERF_DATA=FILE keeps the recording for perf
# report). --keep-db FILE moves the last run's database to FILE, and
# bench/db_size.sh FILE shows where its bytes go.
#
#   bench/bench_crawl.sh [--site shop|catalogue|docs] [--pages N] [--max-per-host N] [--runs N] [--profile]
#                        [--keep-db FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

site=shop pages= maxPerHost=16 runs=1 profile= keepDB=
usage="usage: $0 [--site shop|catalogue|docs] [--pages N] [--max-per-host N] [--runs N] [--profile] [--keep-db FILE]"
while [ $# -gt 0 ]; do
  case "$1" in
    --site) site=$2; shift 2 ;;
    --pages) pages=$2; shift 2 ;;
    --max-per-host) maxPerHost=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --profile) profile=1; shift ;;
    --keep-db) keepDB=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
case "$site" in shop|catalogue|docs) ;; *) echo "$usage" >&2; exit 2 ;; esac
command -v nginx >/dev/null || { echo "bench_crawl: nginx is not installed (scripts/bootstrap.sh installs it)" >&2; exit 1; }

build=build/bench-crawl
. bench/lib/bench_build.sh
build_benchmark "$build" crawl_benchmark
bench="$build/bench/crawl_benchmark"

. bench/lib/nginx.sh
nginx_workdir

"$bench" generate "$tmp/www" $pages --site "$site"
echo "site: $(du -sh "$tmp/www" | cut -f1) of HTML, $(find "$tmp/www" -name '*.html' | wc -l) files"
start_nginx "$tmp" "$tmp/www" 1 \
  'location /img/ { default_type image/jpeg; return 200 "not really an image, but sized like a small one"; }
    location ~ ^/old/([0-9]+)$ { return 301 /p/$1.html; }'
url="http://127.0.0.1:$nginx_port/"
if [ -n "$profile" ]; then
  perf record -e cpu-clock -F ${PERF_FREQ:-999} --call-graph ${PERF_CALLGRAPH:-fp} -o "${PERF_DATA:-$tmp/perf.data}" -- "$bench" "$url" --max-per-host "$maxPerHost"
  echo
  echo "== where the CPU time goes (self time, top 40)"
  perf report -i "${PERF_DATA:-$tmp/perf.data}" --stdio --no-children --sort dso,symbol -g none --percent-limit 0.7 2>/dev/null | grep -E "^ +[0-9]" | cut -c1-110 | head -40
else
  rates=()
  for run in $(seq 1 "$runs"); do
    [ "$runs" -gt 1 ] && echo "== run $run of $runs, $(uptime | sed 's/.*load/load/')"
    rm -rf "$BRIGHTWREN_DATA_DIR"
    out=$("$bench" "$url" --max-per-host "$maxPerHost")
    echo "$out"
    rates+=("$(echo "$out" | awk '/^crawl /{print $4}')")
    if [ -n "$keepDB" ]; then
      db=$(echo "$out" | sed -n 's/^database .* MB (\(.*\))$/\1/p')
      for suffix in "" -wal -shm; do
        rm -f "$keepDB$suffix"
        if [ -f "$db$suffix" ]; then mv "$db$suffix" "$keepDB$suffix"; fi
      done
    fi
  done
  if [ "$runs" -gt 1 ]; then
    echo "median $(printf '%s\n' "${rates[@]}" | sort -n | awk '{a[NR]=$1} END{print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}') pages/s until the last page (${rates[*]})"
  fi
fi
echo "$(uptime | sed 's/.*load/load/')"
