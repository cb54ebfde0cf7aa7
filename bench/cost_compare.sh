#!/usr/bin/env bash
# The costs of two finished builds, side by side in one run on this machine:
# nginx-scan's own share (nginx -T replayed from a recorded dump, registry
# present and fresh), the idle daemon with a registry of REGISTRY_BLOCKS
# (3,000) blocks (CPU per heartbeat and private memory), and an "update"
# that writes UPDATE_RECORDS (1,000) records (records per second, the two
# builds taking turns repetition by repetition).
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

echo "== update, ${UPDATE_RECORDS:-1000} records written, whole process"
"$after/bench/update_command_bench" --records "${UPDATE_RECORDS:-1000}" --reps "${UPDATE_REPS:-7}" \
  before="$before/src/app/korvane" after="$after/src/app/korvane"
