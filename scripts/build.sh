#!/usr/bin/env bash
# Configures and builds Corvane into build/ (or $BUILD_DIR). The program
# directory ends up in build/corvane/. Pass --sanitize for an ASan+UBSan build
# (into build-sanitize/) or --tsan for a ThreadSanitizer build (into
# build-tsan/), unless BUILD_DIR is set.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
tsan=OFF
build_dir=${BUILD_DIR:-build}
case "${1:-}" in
  --sanitize) sanitize=ON; build_dir=${BUILD_DIR:-build-sanitize} ;;
  --tsan) tsan=ON; build_dir=${BUILD_DIR:-build-tsan} ;;
esac

cmake -S . -B "$build_dir" -DCORVANE_SANITIZE=$sanitize -DCORVANE_TSAN=$tsan > /dev/null
cmake --build "$build_dir" -j "$(nproc)"
