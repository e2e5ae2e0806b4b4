#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, into build-fuzz/ with clang, ASan and
# UBSan) and runs each for a bounded time, two at a time. Each run starts
# from a copy of the target's seed corpus (fuzz/corpus/<target>/, never
# written to) with its dictionary (fuzz/dict/<target>.dict) when there is
# one. Any finding (crash, leak, timeout, out of memory, sanitizer report)
# fails the script: the input's path and the report are printed.
#
#   scripts/fuzz.sh [--seconds N] [--jobs N] [--build-only] [--list] [target...]
#
# --seconds N   time per target (default 45)
# --jobs N      targets run at the same time (default 2)
# --build-only  build the targets, run nothing
# --list        name the targets and what they drive, run nothing
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=45
jobs=2
build_only=""
list_only=""
selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-only) build_only=yes; shift ;;
    --list) list_only=yes; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) selected+=("$1"); shift ;;
  esac
done

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
# Absolute: some targets change into their scratch folder.
runs_dir=${FUZZ_RUNS_DIR:-$PWD/$build_dir/runs}

# The longest input per target: a little above what the parser bounds, so
# the bounds themselves are reached.
declare -A max_len=(
  [fuzz_request_head]=20000 [fuzz_uri]=5000 [fuzz_range_date]=512
  [fuzz_cgi_header]=8192 [fuzz_fastcgi_records]=8192
  [fuzz_settings]=8192 [fuzz_cfg_tables]=8192 [fuzz_htaccess]=4096
  [fuzz_ftp_command]=4096 [fuzz_dns_message]=1024 [fuzz_dns_records]=4096
  [fuzz_crontab]=2048 [fuzz_url_client]=4096 [fuzz_http2_session]=20000
  [fuzz_acme_answer]=8192
)

all_targets() {
  local source
  for source in fuzz/fuzz_*.cpp; do basename "$source" .cpp; done
}

if [ -n "$list_only" ]; then
  for target in $(all_targets); do
    # The first comment line of the source says what the target drives.
    printf '%-22s %s\n' "$target" "$(sed -n '1s|^// *||p' "fuzz/$target.cpp")"
  done
  exit 0
fi

if ! command -v clang++ > /dev/null; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

build_start=$SECONDS
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g" > /dev/null
# Only the targets: the program directory is not needed for fuzzing.
mapfile -t fuzz_targets < <(all_targets)
cmake --build "$build_dir" -j "$(nproc)" --target "${fuzz_targets[@]}"
echo "fuzz: build took $((SECONDS - build_start)) s"
[ -n "$build_only" ] && exit 0

if [ ${#selected[@]} -eq 0 ]; then
  mapfile -t selected < <(all_targets)
fi

symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14 || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target's run in runs/<target>/: corpus/ (the copy), log, and any
# crash-, leak-, timeout- or oom- file. Its exit status is the fuzzer's.
run_target() {
  local target=$1
  local dir="$runs_dir/$target"
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  if [ -d "fuzz/corpus/$target" ]; then cp -r "fuzz/corpus/$target/." "$dir/corpus/"; fi
  local options=(-max_total_time="$seconds" -max_len="${max_len[$target]:-4096}" -timeout=10
                 -rss_limit_mb=2048 -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$dir/")
  if [ -f "fuzz/dict/$target.dict" ]; then options+=(-dict="$PWD/fuzz/dict/$target.dict"); fi
  local status=0
  "$build_dir/fuzz/$target" "${options[@]}" "$dir/corpus" > "$dir/log" 2>&1 &
  local pid=$!
  trap 'kill "$pid" 2> /dev/null' TERM INT
  wait "$pid" || status=$?
  # A run that crashed left its scratch folder behind.
  rm -rf /dev/shm/corvane-fuzz-"$pid"-* /tmp/corvane-fuzz-"$pid"-*
  return "$status"
}

report_target() {
  local target=$1 status=$2
  local dir="$runs_dir/$target"
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if [ "$status" -eq 0 ]; then
    printf 'fuzz: %-22s ok       %10s executions in %s s\n' "$target" "${execs:-?}" "$seconds"
    return 0
  fi
  printf 'fuzz: %-22s FINDING  %10s executions (exit %s)\n' "$target" "${execs:-?}" "$status"
  local artifact
  for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*; do
    [ -e "$artifact" ] && echo "fuzz: input: $artifact"
  done
  echo "----- $target report ($dir/log)"
  # The report starts at the sanitizer's or the harness's first line (else
  # the log's end tells what went wrong).
  local report
  report=$(awk '/^(==[0-9]+==|FUZZ FINDING|.*runtime error:|ALARM|INFO: libFuzzer timeout)/ { on = 1 } on' \
    "$dir/log" | head -n 120)
  if [ -n "$report" ]; then echo "$report"; else tail -n 20 "$dir/log"; fi
  echo "-----"
  return 1
}

declare -A pids=()
failed=0
# An interrupted script stops the runs it started.
trap 'for p in "${!pids[@]}"; do kill "$p" 2> /dev/null; done' EXIT
finish_one() {
  local pid target status=0
  wait -n -p pid "${!pids[@]}" || status=$?
  target=${pids[$pid]}
  unset "pids[$pid]"
  report_target "$target" "$status" || failed=1
}

for target in "${selected[@]}"; do
  if [ ! -x "$build_dir/fuzz/$target" ]; then
    echo "fuzz: no target $target" >&2
    failed=1
    continue
  fi
  while [ ${#pids[@]} -ge "$jobs" ]; do finish_one; done
  run_target "$target" &
  pids[$!]=$target
done
while [ ${#pids[@]} -gt 0 ]; do finish_one; done

if [ "$failed" -ne 0 ]; then
  echo "fuzz: FAILED (inputs and logs in $runs_dir/)"
  exit 1
fi
echo "fuzz: every target ran ${seconds} s without a finding"
