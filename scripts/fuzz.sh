#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang in build-fuzz/ and runs each
# from its seeds for a while: fuzz.sh [SECONDS [TARGET...]]
# (SECONDS: 10 each, the test run's; TARGET: all, e.g. irc_session).
# Two run at a time. New inputs go to build-fuzz/corpus/TARGET, never to
# the seeds in fuzz/corpus/TARGET; an input that breaks a target is kept in
# build-fuzz/artifacts/TARGET/ and the script fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}; shift || true
build=$root/build-fuzz
jobs=$(nproc)

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# The dictionary each target reads, where one helps.
dict_of() {
  case $1 in
    irc_session|irc_message|replay_filter) echo irc.dict ;;
    zeva_request|list_reply|remembered_relay) echo zeva.dict ;;
    server_config) echo kavori-irc.dict ;;
    ini_file) echo ini.dict ;;
    notify_rules) echo ktw2.dict ;;
    proc_net) echo proc-net.dict ;;
  esac
}

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
logs=$build/logs
mkdir -p "$logs"

run_one() {
  local t=$1
  local work=$build/corpus/$t art=$build/artifacts/$t/
  mkdir -p "$work" "$art"
  local opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
              -print_final_stats=1 -artifact_prefix="$art")
  local d; d=$(dict_of "$t")
  if [ -n "$d" ]; then opts+=(-dict="$root/fuzz/dict/$d"); fi
  # The targets that read and save files do it in a folder of their own,
  # in memory where there is room: a save syncs the file to disk, which on
  # a disk costs most of the run.
  local base=${TMPDIR:-/tmp}
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
  local tmp status=0
  tmp=$(mktemp -d -p "$base" tolvane-fuzz.XXXXXX)
  TMPDIR=$tmp "$build/fuzz/fuzz_$t" "${opts[@]}" "$work" "$root/fuzz/corpus/$t" >"$logs/$t.log" 2>&1 || status=$?
  rm -rf "$tmp"
  return $status
}
export -f run_one dict_of
export build root seconds logs

echo "== fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
start=$(date +%s)
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {} && echo "{}: ok" || echo "{}: FAILED"' \
  >"$logs/summary.txt"
failed=0
for t in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$logs/$t.log" | awk '{print $2}' | tail -1)
  if grep -q "^$t: ok" "$logs/summary.txt"; then
    printf '  %-18s ok      %10s runs\n' "$t" "${runs:-?}"
  else
    failed=$((failed + 1))
    printf '  %-18s FAILED  (log: %s)\n' "$t" "$logs/$t.log"
    { grep -A1 'broken promise' "$logs/$t.log" | head -2
      grep -E '^SUMMARY: |Test unit written to' "$logs/$t.log" | head -2; } | sed 's/^/    /'
  fi
done
wall=$(($(date +%s) - start))
if [ "$failed" -gt 0 ]; then
  echo "== fuzz: FAILED: $failed of ${#targets[@]} targets broke (${wall} s); inputs in $build/artifacts/"
  exit 1
fi
echo "== fuzz: all ${#targets[@]} targets ran ${seconds} s each without a fault (${wall} s)"
