#!/usr/bin/env bash
# Sets up, builds and runs every test: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz targets' replays and the README's recording among them), each
# benchmark once at its smallest size, and the hub's tests under ThreadSanitizer. Exits non-zero on
# the first failure. KORL_JOBS sets how many compilers and tests run at once (default: every
# processor).
#
# Each stage builds only what it runs, and a two-core machine's minutes go where they find the most:
# the tests and the benchmarks' one run are made in the sanitizer build, which finds more than an
# optimised run would. Not here: a Release build (it checks no more than the sanitizer build, which
# compiles the same sources with the same warnings), the benchmarks' figures (taken from a Release
# build: scripts/run-benchmarks.sh) and the guided fuzz runs (scripts/fuzz.sh; here each fuzz target
# replays its seeds and inputs made from them). Sanitizer builds keep line tables only (-g1): their
# reports need lines, not variables. Every build compiles korl's sources, the desktop's and the
# tests' in batches (KORL_UNITY_BUILD): each source instantiates much the same templates, and
# compiled one at a time they cost a two-core machine most of its run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
jobs=${KORL_JOBS:-$(nproc)}

build() { # folder, targets (comma-separated, empty for all), extra cmake arguments...
  local dir=$1 targets=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DKORL_WERROR=ON "$@" >/dev/null
  local args=()
  [ -n "$targets" ] && args=(--target ${targets//,/ })
  cmake --build "$dir" -j "$jobs" "${args[@]}"
}

times=()
stage_name=
stage() { # name of the next stage, or nothing at the end
  if [ -n "$stage_name" ]; then
    local took=$((SECONDS - stage_start))
    times+=("$(printf '%5d s  %s' "$took" "$stage_name")")
    echo "== $stage_name: $took s"
  fi
  stage_name=${1:-}
  stage_start=$SECONDS
  [ -z "$stage_name" ] || echo "== $stage_name"
}

stage "AddressSanitizer and UndefinedBehaviorSanitizer (every test)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build-asan "" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DKORL_SANITIZE=ON -DKORL_TESTS=ON -DKORL_BENCH=ON -DKORL_UNITY_BUILD=ON
(cd build-asan && ctest --output-on-failure -j "$jobs")
# Each benchmark once at its smallest size: one that no longer starts, or whose own checks fail,
# fails the run.
KORL_JOBS=$jobs bash scripts/run-benchmarks.sh build-asan

if ls src/core/hub/*_test.cpp >/dev/null 2>&1; then
  stage "ThreadSanitizer (hub)"
  build build-tsan korl_hub_tests -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORL_TSAN=ON -DKORL_TESTS=ON -DKORL_BENCH=OFF -DKORL_UNITY_BUILD=ON
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/tests/korl_hub_tests
fi

stage
echo "== time per stage"
printf '%s\n' "${times[@]}"
echo "all test runs passed"
