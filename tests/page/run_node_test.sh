#!/bin/sh
# Runs one page test file with Node's test runner. A test without the npm
# packages it needs is skipped (exit 77) with the reason, instead of failing.
node="$1"
file="$2"
if grep -q 'harness/browser' "$file" && [ ! -d "$(dirname "$0")/node_modules/playwright-core" ]; then
    echo "SKIPPED: $(basename "$file") drives the browser through playwright-core;" \
         "run 'npm ci --prefix tests/page --no-audit --no-fund' first (scripts/test.sh does)"
    exit 77
fi
if grep -q 'ui-build/avatar/' "$file" && [ ! -d "$(dirname "$0")/../../ui-build/avatar/node_modules/skinview3d" ]; then
    echo "SKIPPED: $(basename "$file") loads the avatar kit from ui-build/avatar;" \
         "run 'npm ci --prefix ui-build/avatar --no-audit --no-fund' first (scripts/test.sh does)"
    exit 77
fi
exec "$node" --test "$file"
