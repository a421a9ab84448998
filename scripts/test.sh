#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the hub's tests under ThreadSanitizer, and a short run of
# every fuzz target. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

build() { # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== normal build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$jobs")

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build-asan -DCMAKE_BUILD_TYPE=Debug -DKORL_SANITIZE=ON -DKORL_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j "$jobs")

if ls src/core/hub/*_test.cpp >/dev/null 2>&1; then
  echo "== ThreadSanitizer (hub)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORL_TSAN=ON -DKORL_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target korl_hub_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/tests/korl_hub_tests
fi

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== fuzz targets (short runs)"
  CC=clang-16 CXX=clang++-16 build build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKORL_FUZZ=ON
  for f in fuzz/*_fuzz.cpp; do
    name=$(basename "$f" .cpp)
    corpus=fuzz/corpus/$name
    mkdir -p build-fuzz/work/$name
    args=(-max_total_time=20 -rss_limit_mb=2048 build-fuzz/work/$name)
    [ -d "$corpus" ] && args+=("$corpus")
    echo "-- $name"
    ./build-fuzz/fuzz/$name "${args[@]}" 2>&1 | tail -n 2
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $name failed"; exit 1; }
  done
fi
echo "all test runs passed"
