#!/usr/bin/env bash
# Installs every Debian package that korl's build, tests, benchmarks and fuzz targets need.
# Safe to run again: packages already present are left alone.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev libre2-dev
  libserialport-dev libdw-dev libelf-dev libiberty-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  gcc-riscv64-unknown-elf gcc-xtensa-lx106 binutils-riscv64-unknown-elf
  minisign python3 procps curl
  qt6-base-dev qt6-svg-dev dbus xvfb xauth xdotool fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The official MCP client that the interop tests drive korl mcp with, pinned by its lock file.
interop_client() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/interop"
  if command -v npm >/dev/null 2>&1; then
    (cd "$dir" && npm ci --no-audit --no-fund --silent)
  else
    echo "setup: npm is missing; the interop tests will be skipped"
  fi
}
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages are installed"
  interop_client
  exit 0
fi
echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
interop_client
