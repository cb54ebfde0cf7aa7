#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first each
# test program whole, shuffled and twice (a test that leaves state behind
# fails there), then every test in a process of its own under ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/shuffle_tests.sh"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
