#!/bin/sh
# Runs the Secret Service tests of the given test program inside a private
# D-Bus session with a fresh HOME and a new, unlocked gnome-keyring, so they
# never touch the keyring of the person running them.
# QV_TEST_KEYRING tells the tests whether the daemon came up.
set -u
exe="$1"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/run"
export HOME="$scratch"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

if ! command -v dbus-run-session >/dev/null 2>&1; then
    QV_TEST_KEYRING=unavailable "$exe" --gtest_filter='SecretServiceStore.*'
    exit $?
fi

dbus-run-session -- sh -c '
    # An empty password would make the daemon prompt, so it gets one.
    if printf %s some-password |
        gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1; then
        QV_TEST_KEYRING=running
    else
        QV_TEST_KEYRING=unavailable
    fi
    export QV_TEST_KEYRING
    exec "$0" --gtest_filter="SecretServiceStore.*"
' "$exe"
