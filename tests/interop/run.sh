#!/usr/bin/env bash
# Runs the official client against the built korl. Skips (exit 77) only when Node.js is absent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "interop: node is not installed; skipping the official-client test"
  exit 77
fi
# Installed under a lock on the package list, and known whole by a mark written once npm ends:
# runs of the suite side by side on one tree would otherwise find another's install half-written,
# and an install cut short would stay so.
exec 9<"$here/package-lock.json"
flock 9
if [ ! -e "$here/node_modules/.korl-installed" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
  : >"$here/node_modules/.korl-installed"
fi
flock -u 9
exec node "$here/interop.mjs" "$1"
