#!/usr/bin/env bash
# Builds the render benchmark optimised, in a build folder of its own, and
# renders 200 small script-built pages from a server on 127.0.0.1 through
# Fetch with rendering on: the renderer sidecar with Chromium, 4 renders at
# once (MAX_RENDER_CONCURRENCY) and 5 workers, as a crawl would run them.
# Prints pages per second and the sidecar's peak memory, Chromium's
# processes included.
#
#   bench/bench_render.sh [--pages N] [--concurrency C] [--workers W]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/renderer-rel
. bench/lib/bench_build.sh
build_benchmark "$build" render_benchmark
if [ ! -d backend/sidecar/node_modules ]; then
  echo "the sidecar's packages are missing: run scripts/bootstrap.sh" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export BRIGHTWREN_DATA_DIR="$tmp/data"  # Logs and screenshots stay out of the user's folder.
"$build/bench/render_benchmark" --pages 200 --concurrency 4 "$@"
