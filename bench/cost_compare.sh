#!/usr/bin/env bash
# The nginx side's costs of two finished builds, side by side in one run on
# this machine: nginx-scan's own share (nginx -T replayed from a recorded
# dump, registry present and fresh) and the idle daemon with a registry of
# REGISTRY_BLOCKS (3,000) blocks: CPU per heartbeat and private memory.
#   bench/cost_compare.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
blocks=${REGISTRY_BLOCKS:-3000}
scan_bench="$after/bench/scan_command_bench"

echo "== nginx-scan, ${blocks} blocks, whole process (nginx -T replayed)"
"$scan_bench" --program before="$before/src/app/korvane" --program after="$after/src/app/korvane" "$blocks"

for side in before after; do
  build=$before
  [ "$side" = after ] && build=$after
  echo "== daemon idle, ${side}"
  KORVANE_BUILD_DIR="$build" REGISTRY_BLOCKS="$blocks" HEARTBEAT_SECONDS="${HEARTBEAT_SECONDS:-5}" \
    IDLE_SECONDS="${IDLE_SECONDS:-30}" SCAN_BENCH="$scan_bench" "$root/bench/daemon_idle.sh"
done
