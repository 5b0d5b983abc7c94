#!/usr/bin/env bash
# Kills pack installs and repairs and the update helper with SIGKILL at random
# points for many rounds (the test command runs a few): each round checks that
# nothing is left torn and that the next run cleans up and completes. Half the
# helper's rollbacks are killed within the restore of the previous launcher,
# which the next start or the next helper must finish.
# Usage: scripts/crash.sh [rounds, default 500] [seed, default from the clock]
# A failure prints its QV_CRASH_SEED; run again with that seed to replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

export QV_CRASH_ROUNDS="${1:-500}"
if [[ -n "${2:-}" ]]; then export QV_CRASH_SEED="$2"; fi

cmake --preset ci >/dev/null
cmake --build --preset ci -j3 --target pack_tests update_tests

build=build/ci/tests
"$build/pack/pack_tests" --gtest_filter='KilledPackJobs.AtRandomPoints'
"$build/update/update_tests" --gtest_filter='KilledHelper.AtRandomMoments'
