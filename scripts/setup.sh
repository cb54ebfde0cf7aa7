#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev openssl libcurl4-openssl-dev libsqlite3-dev liblmdb-dev libacl1-dev acl
  nlohmann-json3-dev libsimdjson-dev libcli11-dev libre2-dev libssh-dev libzip-dev libfmt-dev
  qt6-base-dev qt6-qpa-plugins xvfb xauth x11-utils fonts-noto-cjk libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light openssh-server php-cli haproxy curl procps xz-utils faketime tmux
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some nodejs builds carry npm themselves and conflict with Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)
root=$(cd "$(dirname "$0")/.." && pwd)

# The PowerShell grammar that the script syntax test parses with; the
# packages ship prebuilt linux-x64 binaries.
install_grammar() {
  local dir="$root/build/npm"
  local want="tree-sitter@0.25.1 tree-sitter-powershell@0.26.4"
  if [ -f "$dir/node_modules/tree-sitter-powershell/package.json" ] &&
     grep -q '"version": "0.26.4"' "$dir/node_modules/tree-sitter-powershell/package.json"; then
    return 0
  fi
  mkdir -p "$dir"
  (cd "$dir" && [ -f package.json ] || echo '{"private": true}' > package.json)
  (cd "$dir" && npm install --no-audit --no-fund --loglevel=error $want)
}

if [ ${#missing[@]} -eq 0 ]; then
  install_grammar
  exit 0
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Package scripts must not start the machine's own nginx or sshd.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  made_policy=1
fi
trap '[ $made_policy -eq 1 ] && $sudo rm -f "$policy"' EXIT
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_grammar
