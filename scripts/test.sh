#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test
cmake --preset ci
cmake --build --preset ci
# npm's cache goes to the tests' private home (the test presets give ctest
# that home); npm still reads the user's ~/.npmrc for its registry.
export npm_config_cache=$PWD/build/ci/test-home/.npm
npm ci --prefix tests/page --no-audit --no-fund
npm ci --prefix ui-build/icons --no-audit --no-fund
npm ci --prefix ui-build/avatar --no-audit --no-fund
ctest --preset ci
# Every parser of outside input under libFuzzer for a few seconds each;
# scripts/fuzz.sh runs them longer.
scripts/fuzz.sh 3
# The game's server list is the one binary format we read: give it longer.
scripts/fuzz.sh 30 server_list
