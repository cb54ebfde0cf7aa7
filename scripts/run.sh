#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" --target korvane >/dev/null
exec "$root/build/src/app/korvane" "$@"
