#!/usr/bin/env bash
# A whole spider crawl of a generated 20,000-page shop site served by nginx on
# an ephemeral loopback port with a temporary configuration: builds the crawl
# benchmark optimised in a tree of its own, generates the site, and prints
# pages per second, CPU time, peak resident memory and the database size.
# With --profile the crawl runs under perf, and the functions that took the
# most CPU time are listed afterwards (PERF_DATA=FILE keeps the recording
# for perf report).
#
#   bench/bench_crawl.sh [--pages N] [--max-per-host N] [--profile]
set -euo pipefail
cd "$(dirname "$0")/.."

pages=20000 maxPerHost=16 profile=
while [ $# -gt 0 ]; do
  case "$1" in
    --pages) pages=$2; shift 2 ;;
    --max-per-host) maxPerHost=$2; shift 2 ;;
    --profile) profile=1; shift ;;
    *) echo "usage: $0 [--pages N] [--max-per-host N] [--profile]" >&2; exit 2 ;;
  esac
done
command -v nginx >/dev/null || { echo "bench_crawl: nginx is not installed (scripts/bootstrap.sh installs it)" >&2; exit 1; }

build=build/bench-crawl
. bench/lib/bench_build.sh
build_benchmark "$build" crawl_benchmark
bench="$build/bench/crawl_benchmark"

. bench/lib/nginx.sh
tmp=$(mktemp -d)
cleanup() {
  stop_nginx
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
export BRIGHTWREN_DATA_DIR="$tmp/data"

"$bench" generate "$tmp/www" "$pages"
echo "site: $(du -sh "$tmp/www" | cut -f1) of HTML, $(find "$tmp/www" -name '*.html' | wc -l) files"
start_nginx "$tmp" "$tmp/www" 1 \
  'location /img/ { default_type image/jpeg; return 200 "not really an image, but sized like a small one"; }
    location ~ ^/old/([0-9]+)$ { return 301 /p/$1.html; }'
url="http://127.0.0.1:$nginx_port/"
if [ -n "$profile" ]; then
  perf record -e cpu-clock -F 999 -g -o "${PERF_DATA:-$tmp/perf.data}" -- "$bench" "$url" --max-per-host "$maxPerHost"
  echo
  echo "== where the CPU time goes (self time, top 40)"
  perf report -i "${PERF_DATA:-$tmp/perf.data}" --stdio --no-children --sort dso,symbol -g none --percent-limit 0.7 2>/dev/null | grep -E "^ +[0-9]" | cut -c1-110 | head -40
else
  "$bench" "$url" --max-per-host "$maxPerHost"
fi
