#!/usr/bin/env bash
# Configures and builds Corvane into build/ (or $BUILD_DIR). The program
# directory ends up in build/corvane/. Pass --sanitize for an ASan+UBSan build
# (into build-sanitize/ unless BUILD_DIR is set).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then sanitize=ON; fi
if [ "$sanitize" = ON ]; then
  build_dir=${BUILD_DIR:-build-sanitize}
else
  build_dir=${BUILD_DIR:-build}
fi

cmake -S . -B "$build_dir" -DCORVANE_SANITIZE=$sanitize > /dev/null
cmake --build "$build_dir" -j "$(nproc)"
