#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test
cmake --preset ci
cmake --build --preset ci
npm ci --prefix tests/page --no-audit --no-fund
npm ci --prefix ui-build/icons --no-audit --no-fund
npm ci --prefix ui-build/avatar --no-audit --no-fund
ctest --preset ci
