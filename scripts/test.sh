#!/usr/bin/env bash
# Installs what is missing, builds the sanitised debug tree and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset debug
cmake --build --preset debug
ctest --preset debug
