#!/usr/bin/env bash
# Sets up, builds and runs every test: a Release build of the program and the benchmarks with
# warnings as errors, every test under AddressSanitizer and UndefinedBehaviorSanitizer, the hub's
# tests under ThreadSanitizer, and a short run of every fuzz target. Exits non-zero on the first
# failure. KORL_JOBS sets how many compilers and tests run at once (default: every processor).
#
# Each stage builds only what it runs: the tests run once, in the sanitizer build, which finds
# more than an optimised run would; the Release stage shows that what users build compiles
# cleanly. Sanitizer builds keep line tables only (-g1): their reports need lines, not variables.
# Every build compiles korl's sources, the desktop's and the tests' in batches (KORL_UNITY_BUILD,
# on by default in Release): each source instantiates much the same templates, and compiled one
# at a time they cost a two-core machine most of its run.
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

stage "Release build (program and benchmarks)"
build build korl,korl-desktop,korl_benchmarks,korl_demo_recording -DCMAKE_BUILD_TYPE=Release \
  -DKORL_TESTS=ON -DKORL_BENCH=ON
./build/korl chips --json >/dev/null
# Each benchmark, and the program that makes the README's recording, run once at its smallest size.
KORL_JOBS=$jobs bash scripts/run-benchmarks.sh build

stage "AddressSanitizer and UndefinedBehaviorSanitizer (every test)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build-asan "" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DKORL_SANITIZE=ON -DKORL_TESTS=ON -DKORL_BENCH=OFF -DKORL_UNITY_BUILD=ON
(cd build-asan && ctest --output-on-failure -j "$jobs")

if ls src/core/hub/*_test.cpp >/dev/null 2>&1; then
  stage "ThreadSanitizer (hub)"
  build build-tsan korl_hub_tests -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORL_TSAN=ON -DKORL_TESTS=ON -DKORL_BENCH=OFF -DKORL_UNITY_BUILD=ON
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/tests/korl_hub_tests
fi

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  stage "fuzz targets (short runs)"
  CC=clang-16 CXX=clang++-16 build build-fuzz korl_fuzzers -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORL_FUZZ=ON -DKORL_UNITY_BUILD=ON
  # The targets run $jobs at a time, each for its 10 s: a run in CI replays the seed corpus and
  # tries the changes of the day against it, which takes seconds; the long runs that find what
  # lies deeper are done apart from CI, where a two-core machine's minutes are not shared with
  # every other stage. Each one's output goes to a log of its own, whose last lines are printed
  # when it ends.
  fuzz_run() { # target name
    local name=$1 corpus=fuzz/corpus/$1 options=fuzz/$1.options
    mkdir -p "build-fuzz/work/$name"
    # A target's own libFuzzer options (fuzz/<target>.options, one a line) come first, so that
    # the run's time and memory limits below are the same for every target.
    local args=()
    [ -f "$options" ] && mapfile -t args < <(grep -v -e '^#' -e '^$' "$options")
    args+=(-max_total_time=10 -rss_limit_mb=2048 "build-fuzz/work/$name")
    [ -d "$corpus" ] && args+=("$corpus")
    exec "./build-fuzz/fuzz/$name" "${args[@]}" >"build-fuzz/work/$name.log" 2>&1
  }
  declare -A fuzzing=() # process id -> target name
  fuzz_wait() { # reports the next target to end; stops at the first failure
    local pid status=0
    wait -n -p pid "${!fuzzing[@]}" || status=$?
    local name=${fuzzing[$pid]}
    unset "fuzzing[$pid]"
    echo "-- $name"
    if [ "$status" -eq 0 ]; then
      tail -n 2 "build-fuzz/work/$name.log"
    else
      # The crash's report and the input that caused it are what a reader of CI's log needs.
      tail -n 80 "build-fuzz/work/$name.log"
      echo "fuzz target $name failed (build-fuzz/work/$name.log)"
      [ "${#fuzzing[@]}" -eq 0 ] || kill "${!fuzzing[@]}" 2>/dev/null || true
      exit 1
    fi
  }
  for f in fuzz/*_fuzz.cpp; do
    [ "${#fuzzing[@]}" -lt "$jobs" ] || fuzz_wait
    name=$(basename "$f" .cpp)
    fuzz_run "$name" &
    fuzzing[$!]=$name
  done
  while [ "${#fuzzing[@]}" -gt 0 ]; do fuzz_wait; done
fi

stage
echo "== time per stage"
printf '%s\n' "${times[@]}"
echo "all test runs passed"
