#!/usr/bin/env bash
# Builds what the benchmarks need and runs them, each section in turn, or only
# the sections named as arguments:
#   bash scripts/bench.sh [verify] [install] [startup] [idle] [play]
# Each figure ends in a line "ratio <name> <x> load <1> <5> <15 min>": the
# launcher's time, memory or CPU over its reference's, both measured in the
# same run, with the machine's load average when it was taken.
#   QV_BENCH_PROFILE=full   the pack benchmarks on about 1 GB instead of 120 MB
#   QV_BENCH_PAIRS=N        interleaved rounds of each pack ratio (median; at least 5)
#   QV_BENCH_ROUNDS=N       interleaved rounds of each window benchmark (median; default 5)
#   QV_BENCH_IDLE=S         seconds over which idle CPU is read (default 20)
#   QV_BENCH_PACK_FILES=N   generated files of the Play benchmark's pack (default 2000,
#   QV_BENCH_PACK_BYTES=B   120 MB in all)
set -euo pipefail
cd "$(dirname "$0")/.."

sections=("$@")
for name in "${sections[@]}"; do
  case $name in verify | install | startup | idle | play) ;; *) echo "bench.sh: no section $name" >&2; exit 2 ;; esac
done
# Whether a section runs: all of them when none is named.
wants() {
  [[ ${#sections[@]} -eq 0 ]] && return 0
  local name
  for name in "${sections[@]}"; do [[ $name == "$1" ]] && return 0; done
  return 1
}
# Copies its input, adding the machine's load average to every ratio line
# that does not carry one yet.
ratio_load() {
  local line
  while IFS= read -r line; do
    if [[ $line == "ratio "* && $line != *" load "* ]]; then
      echo "$line load $(cut -d' ' -f1-3 /proc/loadavg)"
    else
      echo "$line"
    fi
  done
}

scripts/install-deps.sh --test
cmake --preset ci
cmake --build --preset ci --target quorvale qv-fake-services qv_standin_game blank_window \
  pack_verify_bench pack_update_bench

build=build/ci
wants verify && "$build/bench/pack_verify_bench" | ratio_load
wants install && "$build/bench/pack_update_bench" | ratio_load

# The window benchmarks (bench/window_bench.py) need a display and a session bus
# for the keyring; the lock keeps two benchmark runs from measuring each other.
window_bench() {
  cmake --build --preset ci --target screen_sampler
  QV_LAUNCHER="$build/src/lib/quorvale" QV_FAKE_SERVICES="$build/tests/support/qv-fake-services" \
    QV_STANDIN_JAR="$build/tests/support/standin-game.jar" QV_BLANK_WINDOW="$build/bench/blank_window" \
    QV_SCREEN_SAMPLER="$build/bench/screen_sampler" PYTHONDONTWRITEBYTECODE=1 \
    flock /tmp/qv-e2e.lock xvfb-run -a -s "-screen 0 1920x1080x24 -r" \
    dbus-run-session -- python3 bench/window_bench.py "$@"
}

# Start-up: process start to the first content and to the first screen fully
# painted, read from the screen's pixels, against the reference window.
wants startup && window_bench startup

# Idle CPU per screen and idle memory, against the reference window.
wants idle && window_bench idle

# Play to the game's Java started, against that Java started alone.
wants play && window_bench play
exit 0
