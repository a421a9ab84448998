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
#
# The tests leave much of the processors idle while they wait on boards, programs and timers: the
# benchmarks compile while the tests run, and the hub's ThreadSanitizer build while the benchmarks
# run, each at the lowest priority so that it takes only what the tests leave.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
jobs=${KORL_JOBS:-$(nproc)}

# The two sanitizer builds and the tests' files take about 8 GB: a fuller disk is said first, so
# that a build which then stops on a write is not taken for a fault of the code.
free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ -n "$free_kb" ] && [ "$free_kb" -lt $((10 * 1024 * 1024)) ]; then
  echo "== only $((free_kb / 1024)) MB free on the disk the builds go to; a full run needs about" \
    "8 GB and may stop with \"No space left on device\"" >&2
fi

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

behind=() # builds going on in the background: process id, then its log
trap 'for pid in "${behind[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
background() { # log, then the build's arguments: starts it at the lowest priority
  local log=$1
  shift
  nice -n 19 "$@" >"$log" 2>&1 &
  behind+=("$!")
}
finish() { # log: waits for the background build writing it, and shows it if it failed
  local pid=${behind[0]} status=0
  behind=("${behind[@]:1}")
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 100 "$1"
    echo "the build logged in $1 failed" >&2
    exit "$status"
  fi
}

stage "AddressSanitizer and UndefinedBehaviorSanitizer (every test)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build-asan "" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DKORL_SANITIZE=ON -DKORL_TESTS=ON -DKORL_BENCH=ON -DKORL_BENCH_IN_ALL=OFF -DKORL_UNITY_BUILD=ON
echo "== built in $((SECONDS - stage_start)) s"
background build-asan/benchmarks.log cmake --build build-asan -j "$jobs" --target korl_benchmarks
tested=$SECONDS
(cd build-asan && ctest --output-on-failure -j "$jobs")
echo "== tests ran in $((SECONDS - tested)) s"
finish build-asan/benchmarks.log
hub_tests=$(ls src/core/hub/*_test.cpp 2>/dev/null || true)
if [ -n "$hub_tests" ]; then
  cmake -S . -B build-tsan -G Ninja -DKORL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORL_TSAN=ON -DKORL_TESTS=ON \
    -DKORL_BENCH=OFF -DKORL_UNITY_BUILD=ON >/dev/null
  background build-tsan.log cmake --build build-tsan -j "$jobs" --target korl_hub_tests
fi
# Each benchmark once at its smallest size: one that no longer starts, or whose own checks fail,
# fails the run.
KORL_JOBS=$jobs bash scripts/run-benchmarks.sh build-asan

if [ -n "$hub_tests" ]; then
  stage "ThreadSanitizer (hub)"
  finish build-tsan.log
  echo "== built in $((SECONDS - stage_start)) s more"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/tests/korl_hub_tests
fi

stage
echo "== time per stage"
printf '%s\n' "${times[@]}"
echo "all test runs passed"
