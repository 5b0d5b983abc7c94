#!/usr/bin/env bash
# Builds the libFuzzer programs (the `fuzz` preset: clang, ASan+UBSan) and runs
# each for a bounded time, one after another, starting from its seeds in
# tests/fuzz/corpus/<name>. New inputs go to build/fuzz/corpus/<name>, crashes
# to build/fuzz/findings/.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [name...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j3

bin_dir=build/fuzz/tests/fuzz
work_dir=build/fuzz/corpus
findings=build/fuzz/findings
mkdir -p "$work_dir" "$findings"

names=("$@")
if ((${#names[@]} == 0)); then
  for program in "$bin_dir"/fuzz_*; do
    [[ -x "$program" ]] && names+=("${program##*/fuzz_}")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for name in "${names[@]}"; do
  seeds="tests/fuzz/corpus/$name"
  mkdir -p "$work_dir/$name"
  echo "== fuzz_$name for ${seconds}s"
  if ! "$bin_dir/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/$name-" "$work_dir/$name" "$seeds" >"$findings/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 40 "$findings/$name.log"
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$findings/$name.log" | tail -n 2 || true
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz findings in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
