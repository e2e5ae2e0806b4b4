#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and end-to-end) with CTest.
# Pass --sanitize to build and test under ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
./scripts/build.sh "$@"
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=${BUILD_DIR:-build-sanitize}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
else
  build_dir=${BUILD_DIR:-build}
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
