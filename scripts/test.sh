#!/usr/bin/env bash
# Sets up, builds and runs every test (unit and end-to-end) with CTest.
#   (no option)  build into build/ and run the whole suite
#   --sanitize   the same under ASan+UBSan, in build-sanitize/
#   --tsan       the same under ThreadSanitizer, in build-tsan/
#   --all        the plain stages, then the stages asan and tsan
#   --fuzz       also runs every fuzz target for 25 s after the tests
#                (scripts/fuzz.sh)
# CI runs --all --fuzz. Each stage prints how long it took; a summary of all
# stages ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."

durations=()
stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== stage: $name"
  "$@"
  durations+=("$name $((SECONDS - start)) s")
  echo "== stage: $name took $((SECONDS - start)) s"
}

suite() {
  local build_dir=$1
  shift
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
}

# Suites that cannot work under ThreadSanitizer (an ERE for ctest -E), each
# with its reason; none so far.
TSAN_EXCLUDED='^$'

asan() {
  BUILD_DIR=build-sanitize ./scripts/build.sh --sanitize
  suite build-sanitize
}

tsan() {
  BUILD_DIR=build-tsan ./scripts/build.sh --tsan
  suite build-tsan -E "$TSAN_EXCLUDED"
}

mode=plain all=false fuzz=false
for arg in "$@"; do
  case "$arg" in
    --sanitize) mode=asan ;;
    --tsan) mode=tsan ;;
    --all) all=true ;;
    --fuzz) fuzz=true ;;
  esac
done

stage setup ./scripts/setup.sh
case "$mode" in
  asan) stage asan asan ;;
  tsan) stage tsan tsan ;;
  *)
    stage build ./scripts/build.sh
    stage tests suite "${BUILD_DIR:-build}"
    if $all; then
      stage asan asan
      stage tsan tsan
    fi
    ;;
esac
# 25 s per target keeps the whole CI run well inside its time; longer runs
# are for hand use (scripts/fuzz.sh --seconds N).
if $fuzz; then stage fuzz ./scripts/fuzz.sh --seconds 25; fi
printf '== durations: %s\n' "${durations[@]}"
