#!/usr/bin/env bash
# A first run: builds the agent and the server double, starts a private
# nginx on a 127.0.0.1 high port serving the demo domain with an old
# certificate, registers it, starts the double with one deployment task for
# that domain, pairs the agent, runs the daemon until the task is reported
# and shows what changed: the certificate nginx serves before and after, and
# the journal and backup the deployment left. Everything runs in a temporary
# directory (its own home and working directory) and everything started here
# is stopped again, by its own pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${DEMO_SECONDS:-60}  # the longest the daemon runs
nginx_bin=/usr/sbin/nginx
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

certificate() {  # certificate <days> <key out> <cert out>
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days "$1" \
    -subj "/CN=$domain" -addext "subjectAltName=DNS:$domain" -keyout "$2" -out "$3" 2>/dev/null
}
served() {  # the SHA-256 fingerprint of the certificate nginx serves for the domain
  openssl s_client -connect "127.0.0.1:$port" -servername "$domain" </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f' ||
    true
}

echo "== A certificate for $domain, which the double hands out as task 1"
certificate 90 "$demo/cert/key.pem" "$demo/cert/cert.pem"

echo "== A private nginx on 127.0.0.1 serving $domain with an old certificate"
ng="$demo/nginx"
mkdir -p "$ng/conf" "$ng/logs" "$ng/temp" "$ng/ssl"
certificate 3 "$ng/ssl/$domain.key" "$ng/ssl/$domain.crt"
chmod 600 "$ng/ssl/$domain.key"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
port=""
for _ in 1 2 3 4 5; do
  try=$((20000 + RANDOM % 40000))
  cat >"$ng/conf/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $ng/logs/nginx.pid;
error_log $ng/logs/error.log notice;
$user_line
events { worker_connections 64; }
http {
    access_log $ng/logs/access.log;
    client_body_temp_path $ng/temp/body;
    proxy_temp_path $ng/temp/proxy;
    fastcgi_temp_path $ng/temp/fastcgi;
    uwsgi_temp_path $ng/temp/uwsgi;
    scgi_temp_path $ng/temp/scgi;
    server {
        listen 127.0.0.1:$try ssl;
        server_name $domain;
        ssl_certificate $ng/ssl/$domain.crt;
        ssl_certificate_key $ng/ssl/$domain.key;
        return 200 "hello from $domain\n";
    }
}
CONF
  "$nginx_bin" -p "$ng/" -c "$ng/conf/nginx.conf" -e "$ng/logs/error.log" >"$ng/logs/console.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  port=$try
  for _ in $(seq 50); do
    [ -n "$(served)" ] && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$(served)" ] && break
  stop "$nginx_pid"
  port=""
done
[ -n "$port" ] || { echo "nginx did not start:"; cat "$ng/logs/error.log"; exit 1; }
before=$(served)
echo "   nginx master pid $nginx_pid on 127.0.0.1:$port, serving $before"

echo "== Registering the site: korvane nginx-register --domain $domain ..."
"${agent[@]}" nginx-register --domain "$domain" --cert "$ng/ssl/$domain.crt" \
  --key "$ng/ssl/$domain.key" --nginx-binary "$nginx_bin" --nginx-config "$ng/conf/nginx.conf" \
  --nginx-prefix "$ng/" --verify-address "127.0.0.1:$port" | sed 's/^/   /'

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

echo "== Running korvane daemon until the task is reported (at most $seconds s)"
"${agent[@]}" daemon >"$demo/daemon.log" 2>&1 &
daemon=$!
pids+=("$daemon")
for _ in $(seq $((seconds * 10))); do
  grep -q '/api/agent/deploy/result -> 200' "$demo/double.log" && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$daemon" 2>/dev/null || true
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
outcome=$(printf '%s' "$result" | grep -oE '"status":"[a-z]*"(,"reasonCode":"[a-z_]*")?' || true)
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

after=$(served)
expected=$(sed -n 's/^task 1 for .* (fingerprint \([0-9a-f]*\))$/\1/p' "$demo/double.log" | head -n 1)
echo
echo "== The certificate nginx serves for $domain on 127.0.0.1:$port"
echo "   before: $before"
echo "   after:  $after"
echo "   task:   $expected"
echo
echo "== What the deployment left beside the certificate"
find "$ng/ssl" -mindepth 1 | sort | sed "s|^$ng/ssl/|   |"
journal=$(find "$ng/ssl" -name journal.json | sort | tail -n 1)
if [ -n "$journal" ]; then
  echo
  echo "== The journal (${journal#$ng/ssl/}; the saved file contents are left out)"
  sed -E 's/("data": ")[^"]*"/\1..."/; s/^/   /' "$journal"
fi
echo
echo "== korvane nginx-backups --domain $domain"
"${agent[@]}" nginx-backups --domain "$domain" 2>&1 | sed 's/^/   /' || true

stop "$nginx_pid"
echo
if [ -n "$after" ] && [ "$after" = "$expected" ] && [ "$after" != "$before" ]; then
  echo "== Done: nginx now serves the new certificate; everything started here is stopped."
else
  echo "== The new certificate is not served; see the logs above."
  exit 1
fi
