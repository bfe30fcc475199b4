#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and runs it: with
# no arguments it crawls the bundled demo shop and shows the finished crawl
# in the desktop program, otherwise the arguments are
# passed to brightwren.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ $# -eq 0 ]; then
  build/release/brightwren --version
  exec build/release/brightwren demo --show
fi
exec build/release/brightwren "$@"
