#!/usr/bin/env bash
# Builds what the benchmarks need and runs them all. Each figure ends in a line
# "ratio <name> <x>": the launcher's time or memory over its reference's,
# both measured in the same run (the pack ratios add "load" and the load average).
#   QV_BENCH_PROFILE=full   the pack benchmarks on about 1 GB instead of 120 MB
#   QV_BENCH_PAIRS=N        interleaved rounds of each pack ratio (median; at least 5)
#   QV_BENCH_ROUNDS=N       rounds of each window benchmark (median; default 7)
#   QV_BENCH_IDLE=S         idle seconds before memory is read (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test
cmake --preset ci
cmake --build --preset ci --target quorvale qv-fake-services qv_standin_game blank_window \
  pack_verify_bench pack_update_bench

build=build/ci
"$build/bench/pack_verify_bench"
"$build/bench/pack_update_bench"

# The window benchmarks need a display and a session bus for the keyring; the
# lock keeps two benchmark runs from measuring each other.
export QV_LAUNCHER="$build/src/lib/quorvale" QV_FAKE_SERVICES="$build/tests/support/qv-fake-services" \
  QV_STANDIN_JAR="$build/tests/support/standin-game.jar" QV_BLANK_WINDOW="$build/bench/blank_window" \
  PYTHONDONTWRITEBYTECODE=1
flock /tmp/qv-e2e.lock xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- python3 bench/window_bench.py
