#!/usr/bin/env bash
# Configures and builds into build/ (ccache keeps rebuilds cheap).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" "$@"
