#!/usr/bin/env bash
# The whole suite under AddressSanitizer+UBSan (`asan-ubsan` preset) and the
# concurrency tests under ThreadSanitizer (`tsan` preset). Slow: not part of
# scripts/test.sh.
# Usage: scripts/sanitizers.sh [asan|tsan|all]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."

which="${1:-all}"
jobs=3
# Known reports from the system libraries, one reason per entry.
supp="$PWD/tests/sanitizers"

# The e2e and page tests run the instrumented launcher under Xvfb, one at a
# time; WebKit's web and network processes it starts are Debian's own
# programs, so only the launcher's process is checked.
run_suite() {
  local preset=$1
  shift
  ctest --preset "$preset" -j"$jobs" -LE 'e2e|page' "$@"
  ctest --preset "$preset" -L 'e2e|page' "$@"
}

if [[ "$which" == asan || "$which" == all ]]; then
  cmake --preset asan-ubsan
  cmake --build --preset asan-ubsan -j"$jobs"
  npm ci --prefix tests/page --no-audit --no-fund
  npm ci --prefix ui-build/icons --no-audit --no-fund
  npm ci --prefix ui-build/avatar --no-audit --no-fund
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp}"
  run_suite asan-ubsan
fi

if [[ "$which" == tsan || "$which" == all ]]; then
  # The tests whose code runs on several threads: the task runtime, the
  # long-job runner, the session guard, pack jobs and their state, the HTTP client and its test
  # server, the single-instance listener, the release download, the session
  # broker and the game's watches, the report's timed checks, and the
  # start-up self-update with its download and helper.
  concurrency='^(Runtime|OrderedRun|TaskEnd|BlockingPool|SessionTest|UpdateJob|UpdateJobShared|PackState|PackStart|PackOutcome|VerifyPack|HttpClient|FakeHttpServer|SingleInstance|Download|Broker|Launch|ExitWatch|TimedCheck|SelfUpdate)\.'
  cmake --preset tsan
  cmake --build --preset tsan -j"$jobs" --target shell_tests helpers_tests auth_tests pack_tests support_tests update_tests \
    launch_watch_tests diagnostics_tests
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  ctest --preset tsan -j"$jobs" -R "$concurrency"
fi
