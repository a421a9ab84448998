#!/usr/bin/env bash
# Runs the official client against the built korl. Skips (exit 77) only when Node.js is absent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "interop: node is not installed; skipping the official-client test"
  exit 77
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ] || [ ! -d "$here/node_modules/ajv" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
exec node "$here/interop.mjs" "$1"
