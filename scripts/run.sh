#!/usr/bin/env bash
# Installs what is missing, builds the launcher against the local stand-in
# services and runs it. Without a display it runs under Xvfb, signs in through
# the window as the stand-in account service's player Tester (password
# tester-password) with real key presses and clicks, waits until the home
# screen has settled and saves a screenshot to build/local/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The stand-in services build without the test frameworks, so the base
# packages are all this needs.
cmake --preset local
cmake --build --preset local --target quorvale qv-fake-services

build=build/local
"$build/tests/support/qv-fake-services" > "$build/fake-services.log" 2>&1 &
services=$!
trap 'kill "$services" 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q ready "$build/fake-services.log" 2>/dev/null && break; sleep 0.1; done

if [[ -n "${DISPLAY:-}" ]]; then
  "$build/src/lib/quorvale"
else
  # A private session bus with an unlocked keyring holds the saved sign-in.
  xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- bash -c '
    echo -n quorvale-local | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    openbox >/dev/null 2>&1 &
    python3 tests/e2e/window_driver.py --launcher "$0/src/lib/quorvale" \
      --login Tester --password tester-password --screenshot "$0/screenshot.png"
  ' "$build"
fi
