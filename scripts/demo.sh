#!/usr/bin/env bash
# A first run: builds the agent and the server double, starts the double on
# 127.0.0.1 with one deployment task, pairs the agent with it, runs the
# daemon for a short while and tells what happened. Everything runs in a
# temporary directory (its own home and working directory) and everything
# started here is stopped again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${DEMO_SECONDS:-20}
domain=shop.demo.test
code=DEMO-7Q2K

# KORVANE_BUILD_DIR names a finished build to use as it is.
build=${KORVANE_BUILD_DIR:-}
if [ -z "$build" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" --target korvane mirvo-double >/dev/null
  build="$root/build"
fi
korvane="$build/src/app/korvane"
double="$build/tests/support/mirvo/mirvo-double"

demo=$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo.XXXXXX")
pids=()
forget() {
  local kept=()
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}
stop() {  # stops one process this script started, by its pid
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}
cleanup() {
  for p in "${pids[@]}"; do stop "$p"; done
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$demo/home" "$demo/tmp" "$demo/work" "$demo/cert"
# The agent in the demo's own home and working directory. env execs the
# program, so a background run's $! is the agent's own pid.
agent=(env -C "$demo/work" HOME="$demo/home" TMPDIR="$demo/tmp" NO_COLOR=1 "$korvane")

echo "== A certificate for $domain, which the double hands out as task 1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 \
  -subj "/CN=$domain" -addext "subjectAltName=DNS:$domain" \
  -keyout "$demo/cert/key.pem" -out "$demo/cert/cert.pem" 2>/dev/null

echo "== Starting the server double on 127.0.0.1 (heartbeat interval 5 s)"
"$double" --port 0 --code "$code" --task "$domain" --cert-dir "$demo/cert" --interval 5 \
  >"$demo/double.log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^mirvo-double listening on //p' "$demo/double.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the server double did not start:"; cat "$demo/double.log"; exit 1; }
echo "   $url"

echo "== Pairing: korvane activate --url $url --code-stdin"
printf '%s\n' "$code" | "${agent[@]}" activate --url "$url" --code-stdin | sed 's/^/   /'

echo "== Running korvane daemon for $seconds s"
"${agent[@]}" daemon >"$demo/daemon.log" 2>&1 &
daemon=$!
pids+=("$daemon")
sleep "$seconds"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
forget "$daemon"
echo "   daemon stopped by SIGTERM, exit status $status"

echo
echo "== What the daemon printed"
sed 's/^/   /' "$demo/daemon.log"
echo
echo "== What the server double saw"
sed 's/^/   /' "$demo/double.log"
echo
beats=$(grep -c 'POST /api/agent/heartbeat -> 200 (token ok' "$demo/double.log" || true)
refused=$(grep -c 'token refused' "$demo/double.log" || true)
result=$(grep -o '/api/agent/deploy/result -> 200 .*' "$demo/double.log" | head -n 1 || true)
outcome=$(printf '%s' "$result" | grep -o '"status":"[a-z]*","reasonCode":"[a-z_]*"' || true)
echo "== Summary"
echo "   heartbeats sent with a valid token: $beats (refused tokens: $refused)"
if [ -n "$outcome" ]; then
  echo "   task 1 ($domain): $outcome"
  case "$outcome" in
    *no_local_config*)
      echo "   The agent declined: no nginx, IIS or PEM site on this host serves $domain, and it"
      echo "   deploys only to sites configured here." ;;
  esac
else
  echo "   task 1 ($domain): no result reported"
fi
