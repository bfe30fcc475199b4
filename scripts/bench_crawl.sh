#!/usr/bin/env bash
# A whole spider crawl of a generated 20,000-page shop site served by nginx on
# an ephemeral loopback port with a temporary configuration: builds the crawl
# benchmark optimised in a tree of its own, generates the site, and prints
# pages per second, CPU time, peak resident memory and the database size.
# With --profile the crawl runs under perf, and the functions that took the
# most CPU time are listed afterwards.
#
#   scripts/bench_crawl.sh [--pages N] [--max-per-host N] [--profile]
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
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g -DNDEBUG -fno-omit-frame-pointer' \
  -DBRIGHTWREN_SANITIZE=OFF -DBRIGHTWREN_TESTS=OFF -DBRIGHTWREN_BENCHMARKS=ON >/dev/null
ninja -C "$build" crawl_benchmark >/dev/null
bench="$build/backend/orchestrator/crawl_benchmark"

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
export BRIGHTWREN_DATA_DIR="$tmp/data"

"$bench" generate "$tmp/www" "$pages"
echo "site: $(du -sh "$tmp/www" | cut -f1) of HTML, $(find "$tmp/www" -name '*.html' | wc -l) files"
mkdir -p "$tmp/logs"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  types { text/html html; text/plain txt; }
  server {
    listen 127.0.0.1:$port;
    root $tmp/www;
    location /img/ { default_type image/jpeg; return 200 "not really an image, but sized like a small one"; }
    location ~ ^/old/([0-9]+)\$ { return 301 /p/\$1.html; }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

url="http://127.0.0.1:$port/"
if [ -n "$profile" ]; then
  perf record -e cpu-clock -F 999 -g -o "${PERF_DATA:-$tmp/perf.data}" -- "$bench" "$url" --max-per-host "$maxPerHost"
  echo
  echo "== where the CPU time goes (self time, top 40)"
  perf report -i "${PERF_DATA:-$tmp/perf.data}" --stdio --no-children --sort dso,symbol -g none --percent-limit 0.7 2>/dev/null | grep -E "^ +[0-9]" | cut -c1-110 | head -40
else
  "$bench" "$url" --max-per-host "$maxPerHost"
fi
