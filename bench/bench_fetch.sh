#!/usr/bin/env bash
# Builds the fetch benchmark optimised, in a build folder of its own, and runs
# it twice: 20,000 small HTML pages fetched through Fetch by 8 threads, first
# from a cpp-httplib server inside the benchmark process, then from an nginx
# started here on an ephemeral loopback port with a temporary configuration
# and a generated docroot (the in-process server shares the CPU with the
# client and may itself be the bottleneck). Prints requests/s and the share
# of requests that reused a connection.
#
#   bench/bench_fetch.sh [--pages N] [--threads T]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-fetch
. bench/lib/bench_build.sh
build_benchmark "$build" fetch_benchmark
bench="$build/bench/fetch_benchmark"

. bench/lib/nginx.sh
nginx_workdir  # Any fetch failure is logged here, not in the user's folder.

echo "== in-process server"
"$bench" "$@"

echo
echo "== nginx"
if ! command -v nginx >/dev/null; then
  echo "nginx is not installed; skipped"
  exit 0
fi
mkdir -p "$tmp/www"
for k in $(seq 0 99); do
  printf '<!doctype html><html><head><title>Page %d</title></head><body><h1>Page</h1><p>Small page for the fetch benchmark.</p><a href="/page%d.html">next</a></body></html>' \
    "$k" "$(((k + 1) % 100))" >"$tmp/www/page$k.html"
done
start_nginx "$tmp" "$tmp/www" 2
"$bench" --url "http://127.0.0.1:$nginx_port" "$@"
