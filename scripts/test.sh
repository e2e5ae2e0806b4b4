#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and end-to-end) with CTest.
# Pass --sanitize to build and test under ASan+UBSan, --fuzz to run every
# fuzz target for a bounded time after the tests (scripts/fuzz.sh).
# Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== stage: $name"
  "$@"
  echo "== stage: $name took $((SECONDS - start)) s"
}

if [ "${1:-}" = "--sanitize" ]; then
  build_dir=${BUILD_DIR:-build-sanitize}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
else
  build_dir=${BUILD_DIR:-build}
fi

stage setup ./scripts/setup.sh
stage build ./scripts/build.sh "$@"
stage tests ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
if [[ " $* " == *" --fuzz "* ]]; then stage fuzz ./scripts/fuzz.sh; fi
