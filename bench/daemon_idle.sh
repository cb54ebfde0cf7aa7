#!/usr/bin/env bash
# The daemon's cost while idle between heartbeats: resident memory (VmRSS)
# and CPU time (utime + stime) over a quiet window, against the server
# double. KORVANE_BUILD_DIR names a finished build to use; otherwise build/
# is built first.
#   REGISTRY_BLOCKS=N   the working directory's nginx registry first holds
#                       the scan of a generated tree of N server blocks
#                       (made by SCAN_BENCH, scan_command_bench of any build)
#   HEARTBEAT_SECONDS=S the double asks for a heartbeat every S seconds
#                       (at least 5; the double's default otherwise)
#   KORVANE=PATH        runs that program instead of the build's (an earlier
#                       build's copy, to compare)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
window=${IDLE_SECONDS:-20}
blocks=${REGISTRY_BLOCKS:-0}

build=${KORVANE_BUILD_DIR:-}
if [ -z "$build" ]; then
  "$root/scripts/build.sh" --target korvane mirvo-double >/dev/null
  build="$root/build"
fi
korvane=${KORVANE:-$build/src/app/korvane}
double="$build/tests/support/mirvo/mirvo-double"

dir=$(mktemp -d "${TMPDIR:-/tmp}/korvane-idle.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/home" "$dir/tmp" "$dir/work"
agent=(env -C "$dir/work" HOME="$dir/home" TMPDIR="$dir/tmp" NO_COLOR=1 "$korvane")

if [ "$blocks" -gt 0 ]; then
  scan_bench=${SCAN_BENCH:-$build/bench/scan_command_bench}
  "$scan_bench" --make-registry "$dir/registry" "$blocks" "$korvane"
  mv "$dir/registry/work/config" "$dir/work/config"
fi

interval=()
[ -n "${HEARTBEAT_SECONDS:-}" ] && interval=(--interval "$HEARTBEAT_SECONDS")
"$double" --port 0 --code IDLE1 "${interval[@]}" >"$dir/double.log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^mirvo-double listening on //p' "$dir/double.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "server double did not start" >&2; exit 1; }
"${agent[@]}" activate --url "$url" --code IDLE1 >/dev/null

"${agent[@]}" daemon >"$dir/daemon.log" 2>&1 &
daemon=$!
pids+=("$daemon")

heartbeats() { grep -c 'POST /api/agent/heartbeat' "$dir/double.log" || true; }
for _ in $(seq 100); do
  [ "$(heartbeats)" -ge 1 ] && break
  sleep 0.1
done
sleep 3  # let the first heartbeat's work settle

cpu_ticks() { sed 's/.*) //' "/proc/$daemon/stat" | awk '{print $12 + $13}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$daemon/status"; }

beats_before=$(heartbeats)
ticks_before=$(cpu_ticks)
sleep "$window"
ticks_after=$(cpu_ticks)
beats_after=$(heartbeats)
rss=$(rss_kb)
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$daemon/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$daemon/status")
anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$daemon/status")
file=$(awk '/^RssFile:/ {print $2}' "/proc/$daemon/status")
hz=$(getconf CLK_TCK)

ticks=$((ticks_after - ticks_before))
echo "idle window:        ${window} s (heartbeats in it: $((beats_after - beats_before)))"
echo "resident memory:    ${rss} kB ($(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}') MB), peak ${hwm} kB, ${threads} threads"
echo "  of which:         ${anon} kB private (heap, stacks), ${file} kB mapped files (program and shared libraries)"
echo "CPU in the window:  ${ticks} ticks of 1/${hz} s ($(awk -v t="$ticks" -v h="$hz" -v w="$window" 'BEGIN {printf "%.3f s, %.3f%% of one core", t / h, 100 * t / h / w}'))"
beats=$((beats_after - beats_before))
if [ "$beats" -gt 0 ]; then
  echo "CPU per heartbeat:  $(awk -v t="$ticks" -v h="$hz" -v b="$beats" 'BEGIN {printf "%.1f ms", 1000 * t / h / b}') (registry of ${blocks} blocks)"
fi
echo "private memory:     $(awk -v k="$anon" 'BEGIN {printf "%.1f MB", k / 1024}') after the last heartbeat"
