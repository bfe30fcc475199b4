# Sourced by the benchmark scripts.
#
#   build_benchmark DIR TARGET...
#       Configures DIR as an optimised tree without tests (frame pointers
#       kept, so perf can walk the stacks) and builds the targets.

build_benchmark() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g -DNDEBUG -fno-omit-frame-pointer' \
    -DBRIGHTWREN_SANITIZE=OFF -DBRIGHTWREN_TESTS=OFF -DBRIGHTWREN_BENCHMARKS=ON >/dev/null
  ninja -C "$dir" ${BENCH_JOBS:+-j "$BENCH_JOBS"} "$@" >/dev/null
}
