#!/usr/bin/env bash
# Installs the Debian packages that building korl needs. Safe to run again: packages already
# present are left alone.
#
#   scripts/setup.sh             what the `korl` program needs: 17 packages, which with the
#                                packages they depend on come to 93 on a minimal Debian 12
#                                (about 95 MB to download)
#   scripts/setup.sh --desktop   and what korl-desktop needs: Qt 6, ICU, a font and xdg-open
#   scripts/setup.sh --tests     and what the tests, benchmarks and fuzz targets need, the
#                                desktop's packages included (the tests build korl-desktop): the
#                                cross compilers for the firmware fixtures, clang 16, a virtual X
#                                display with a clipboard tool, and Node.js with the official MCP
#                                client
#   scripts/setup.sh --list      prints the packages it names, one a line, and installs nothing
set -euo pipefail
usage="usage: scripts/setup.sh [--desktop] [--tests] [--list]"
desktop=0 tests=0 list=0
for arg in "$@"; do
  case "$arg" in
    --desktop) desktop=1 ;;
    --tests) tests=1 desktop=1 ;;
    --list) list=1 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev libre2-dev
  libserialport-dev libdw-dev libelf-dev libbz2-dev libiberty-dev libsodium-dev
  curl ca-certificates
)
if [ "$desktop" -eq 1 ]; then
  # xdg-utils: xdg-open shows folders in the file manager and opens web addresses.
  packages+=(qt6-base-dev qt6-svg-dev libicu-dev fonts-dejavu-core xdg-utils)
fi
if [ "$tests" -eq 1 ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-16 libclang-rt-16-dev
    gcc-riscv64-unknown-elf gcc-xtensa-lx106 binutils-riscv64-unknown-elf
    git minisign python3 procps dbus xvfb xauth x11-utils xdotool xclip mold
  )
  # A Node.js that is already there (from another source) is used as it is.
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: the ${#packages[@]} named packages and what they depend on are installed"
else
  echo "setup: installing ${missing[*]}, with the packages they depend on"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  echo "setup: done"
fi

# The official MCP client that the interop tests drive korl mcp with, pinned by its lock file.
if [ "$tests" -eq 1 ]; then
  interop="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/interop"
  (cd "$interop" && npm ci --no-audit --no-fund --silent)
fi
