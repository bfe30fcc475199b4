#!/usr/bin/env bash
# A spider crawl of a generated 1,000,000-page shop site (the site of
# bench_crawl.sh, made bigger) served by Debian's nginx, installed with
# apt-get when missing and run as the current user on an ephemeral loopback
# port with a configuration of its own. Prints pages per second (until the
# last page and with the post-crawl analysis), CPU time, peak resident
# memory, and the database's size in all and per page.
#
#   bench/bench_crawl_million.sh [--pages N] [--max-per-host N] [--keep-db FILE]
#
# The site takes about 4 GB and a few minutes to write: SITE_DIR=PATH keeps
# it there and reuses it on the next run (it is rewritten when its page
# count differs). The crawl takes about 0.8 ms of CPU per page, analysis
# included, and about 4.0 KB of database per page (62 links a page stored
# as URL ids): leave 6 GB free in the temporary folder. --keep-db FILE
# moves the database to FILE, and bench/db_size.sh FILE shows where its
# bytes go.
set -euo pipefail
cd "$(dirname "$0")/.."

pages=1000000 maxPerHost=16 keepDB=
while [ $# -gt 0 ]; do
  case "$1" in
    --pages) pages=$2; shift 2 ;;
    --max-per-host) maxPerHost=$2; shift 2 ;;
    --keep-db) keepDB=$2; shift 2 ;;
    *) echo "usage: $0 [--pages N] [--max-per-host N] [--keep-db FILE]" >&2; exit 2 ;;
  esac
done

. bench/lib/nginx.sh
ensure_nginx || { echo "bench_crawl_million: nginx could not be installed" >&2; exit 1; }
export PATH=$PATH:/usr/sbin

build=build/bench-crawl
. bench/lib/bench_build.sh
build_benchmark "$build" crawl_benchmark
bench="$build/bench/crawl_benchmark"

nginx_workdir

site=${SITE_DIR:-$tmp/www}
if [ "$(cat "$site/.pages" 2>/dev/null)" != "$pages" ]; then
  rm -rf "$site"
  start=$(date +%s)
  "$bench" generate "$site" "$pages" >/dev/null
  echo "$pages" >"$site/.pages"
  echo "site: $pages pages written in $(( $(date +%s) - start )) s"
fi
chmod 755 "$site"
echo "site: $(du -sh "$site" | cut -f1) in $site"
start_nginx "$tmp" "$site" 1 \
  'open_file_cache max=10000 inactive=20s;
    location /img/ { default_type image/jpeg; return 200 "not really an image, but sized like a small one"; }
    location ~ ^/old/([0-9]+)$ { return 301 /p/$1.html; }'

echo "start: $(uptime | sed 's/.*load/load/')"
set +e
"$bench" "http://127.0.0.1:$nginx_port/" --max-per-host "$maxPerHost" | tee "$tmp/out.txt"
status=${PIPESTATUS[0]}
set -e
echo "end: $(uptime | sed 's/.*load/load/')"
crawled=$(awk '/^status /{print $3}' "$tmp/out.txt" | tr -d ,)
bytes=$(find "$BRIGHTWREN_DATA_DIR" -name '*.db' -o -name '*.db-wal' | xargs -r stat -c %s | awk '{s+=$1} END{print s+0}')
if [ -n "$crawled" ] && [ "$crawled" -gt 0 ]; then
  awk -v b="$bytes" -v p="$crawled" 'BEGIN{printf "database %.1f MB for %d pages: %.2f KB per page\n", b/1048576, p, b/1024/p}'
fi
if [ -n "$keepDB" ]; then
  db=$(sed -n 's/^database .* MB (\(.*\))$/\1/p' "$tmp/out.txt")
  for suffix in "" -wal -shm; do
    rm -f "$keepDB$suffix"
    if [ -f "$db$suffix" ]; then mv "$db$suffix" "$keepDB$suffix"; fi
  done
fi
exit "$status"
