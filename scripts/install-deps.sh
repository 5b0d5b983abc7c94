#!/usr/bin/env bash
# Installs the Debian 12 packages the launcher needs; only what is missing.
# Usage: scripts/install-deps.sh [--test]   (--test adds what the tests need)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libbrotli-dev zlib1g-dev libsecret-1-dev libicu-dev libzip-dev
  # Xlib and Composite keep the window off the screen until its page has painted.
  libx11-dev libxext-dev libxcomposite-dev
  xvfb xauth openbox xdotool x11-utils imagemagick dbus gnome-keyring python3
  # The page's fonts in place of the Windows families its style sheet names;
  # librsvg draws the brand pictures (tools/brand/render.sh).
  fonts-inter fonts-dejavu-core librsvg2-bin
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
    dbus-x11 chromium openjdk-17-jdk-headless clang unzip
    # The references of the benchmarks (scripts/bench.sh).
    curl openssl
  )
  # A machine may carry its own Node.js build, which Debian's npm package conflicts with.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
# Through env: sudo would drop a variable set before it.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
