#!/usr/bin/env bash
# Runs every test program of build/ whole, its tests in random order and the
# whole run twice, several programs at once. ctest starts each test in a
# process of its own, so only this run shows a test that leaves process-wide
# state (an override, an installed operation, a swapped clock) to the next.
# Usage: scripts/shuffle_tests.sh [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=${1:-$(nproc)}
logs="$build/Testing/shuffled"
rm -rf "$logs"
mkdir -p "$logs"

mapfile -t programs < <(find "$build/tests" -type f -name '*_tests' -perm -u+x | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no test programs under $build/tests" >&2
  exit 1
fi

# Each program runs in its own directory, as ctest runs it, and is ended
# if it outlives the time limit.
run_one() {
  local program=$1 logs=$2 name
  name=$(basename "$program")
  local start=$SECONDS
  if (cd "$(dirname "$program")" &&
      timeout --kill-after=30 1500 "$program" --gtest_shuffle --gtest_repeat=2 \
        --gtest_brief=1 >"$logs/$name.log" 2>&1); then
    echo "passed $name $((SECONDS - start))s" >"$logs/$name.result"
  else
    echo "FAILED $name $((SECONDS - start))s (exit $?)" >"$logs/$name.result"
  fi
}
export -f run_one

start=$SECONDS
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs"

failed=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  result=$(cat "$logs/$name.result" 2>/dev/null || echo "FAILED $name (no result)")
  if [[ $result != passed* ]]; then
    failed=$((failed + 1))
    echo "---- $name (last lines of $logs/$name.log)"
    tail -n 60 "$logs/$name.log" 2>/dev/null || true
  fi
done
for program in "${programs[@]}"; do cat "$logs/$(basename "$program").result" 2>/dev/null || true; done
echo "Shuffled whole-program runs: $((${#programs[@]} - failed)) of ${#programs[@]} passed in $((SECONDS - start))s"
[ "$failed" -eq 0 ]
