#!/usr/bin/env bash
# Installs what is missing, builds the launcher against the local stand-in
# services and runs it. Without a display it runs under Xvfb with a private
# home, session bus and keyring, signs in through the window as the stand-in
# account service's player Tester (password tester-password) with real key
# presses and clicks, waits until the home screen has settled and saves a
# screenshot to build/local/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The launcher and the stand-in services build without the test frameworks,
# so the base packages are all this needs.
cmake --preset local
cmake --build --preset local --target quorvale qv-fake-services

build=$PWD/build/local
log=$build/fake-services.log
# Free ports: the services print their addresses (NAME=address lines the
# launcher reads from its environment), then "ready".
"$build/tests/support/qv-fake-services" > "$log" 2>&1 &
services=$!
trap 'kill "$services" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -qx ready "$log" && break
  kill -0 "$services" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qx ready "$log"; then
  echo "run.sh: the stand-in services did not start:" >&2
  cat "$log" >&2
  exit 1
fi
while IFS= read -r line; do
  if [[ $line =~ ^(QUORVALE_(ACCOUNT|CONTENT|STATUS)_SERVICE)=(http://127\.0\.0\.1:[0-9]+)$ ]]; then
    export "${BASH_REMATCH[1]}=${BASH_REMATCH[3]}"
  fi
done < "$log"
for name in QUORVALE_ACCOUNT_SERVICE QUORVALE_CONTENT_SERVICE QUORVALE_STATUS_SERVICE; do
  if [[ -z ${!name:-} ]]; then
    echo "run.sh: the stand-in services did not say where $name listens:" >&2
    cat "$log" >&2
    exit 1
  fi
done

if [[ -n "${DISPLAY:-}" ]]; then
  "$build/src/lib/quorvale"
  exit
fi

# A private user for the headless run, made afresh each time: the launcher's
# data, logs and saved sign-in never reach the real home or keyring.
private=$build/headless
rm -rf "$private"
for sub in home home/.local/share home/.local/state home/.cache home/.config run; do
  mkdir -p -m 0700 "$private/$sub"
done
export HOME=$private/home XDG_DATA_HOME=$private/home/.local/share XDG_STATE_HOME=$private/home/.local/state \
  XDG_CACHE_HOME=$private/home/.cache XDG_CONFIG_HOME=$private/home/.config XDG_RUNTIME_DIR=$private/run \
  NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# Its own session bus with a new keyring, unlocked, for the saved sign-in.
xvfb-run -a -s "-screen 0 1600x900x24 -r" dbus-run-session -- bash -c '
  set -e
  echo -n quorvale-local | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  openbox >/dev/null 2>&1 &
  python3 tests/e2e/window_driver.py --launcher "$0/src/lib/quorvale" \
    --login Tester --password tester-password --screenshot "$0/screenshot.png"
' "$build"
