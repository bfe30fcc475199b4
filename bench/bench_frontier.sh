#!/usr/bin/env bash
# Builds the frontier benchmark optimised, in a build folder of its own, and
# runs it: 10,000,000 distinct URLs over 1,000 hosts pushed through PushBatch
# with the default in-memory limit, then popped and released with no delay.
# Prints pushes/s, pops/s and the peak resident memory. Arguments go to the
# benchmark (--urls N --hosts H --batch B --dir PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/bench_build.sh
build_benchmark build/bench-frontier frontier_benchmark
exec build/bench-frontier/bench/frontier_benchmark "$@"
