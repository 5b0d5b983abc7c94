#!/usr/bin/env bash
# Builds the fuzz target with clang in its own folder and runs it for a bounded time.
# Usage: run_fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=${2:-30}
cmake -S "$here/target" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j1
mkdir -p "$build/corpus"
# A small valid list as the seed.
printf '\x0a\x00\x00\x09\x00\x07servers\x0a\x00\x00\x00\x01\x08\x00\x02ip\x00\x01a\x00\x00' > "$build/corpus/seed"
"$build/server_list_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -print_final_stats=1 \
  "$build/corpus"
