#!/usr/bin/env bash
# Runs the live fuzz of the board hub for longer than the test suite does: a serving korl of three
# boards, an honest follower and a hostile client on eight connections, then the server's memory
# before, at its peak and after the connections closed.
#
#   scripts/hub-fuzz.sh [BUILD_FOLDER] [SECONDS] [SEED]     (defaults: build-asan 600 1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
seconds=${2:-600}
seed=${3:-1}
tests="$build/tests/korl_cli_tests"
if [ ! -x "$tests" ]; then
  echo "no $tests: build the tests first (cmake --build $build --target korl_cli_tests)" >&2
  exit 2
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
KORL_HUB_FUZZ_SECONDS=$seconds KORL_HUB_FUZZ_SEED=$seed \
  "$tests" --gtest_filter='HubUnderFuzz.*'
