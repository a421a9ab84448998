#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 and libFuzzer and runs each for a while, guided by what it
# reaches, from its seeds in fuzz/corpus/<target>; what a run finds that is new is kept in
# build-fuzz/work/<target>, and a crash's input beside its log. The test run replays the seeds
# only (scripts/test.sh); this is the run that finds what lies deeper, made apart from it.
#
#   scripts/fuzz.sh [seconds per target (60)] [target ...]   (every target by default)
#
# KORL_JOBS targets run at once (default: every processor). Exits non-zero at the first target
# that fails, with the end of its log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ "$#" -gt 0 ] && shift
jobs=${KORL_JOBS:-$(nproc)}
bash scripts/setup.sh --tests

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DKORL_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORL_FUZZ=ON \
  -DKORL_UNITY_BUILD=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target korl_fuzzers

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Each one's output goes to a log of its own, whose last lines are printed when it ends.
fuzz_run() { # target name
  local name=$1 corpus=fuzz/corpus/$1 options=fuzz/$1.options
  mkdir -p "build-fuzz/work/$name"
  # A target's own libFuzzer options (fuzz/<target>.options, one a line) come first, so that
  # the run's time and memory limits below are the same for every target.
  local args=()
  [ -f "$options" ] && mapfile -t args < <(grep -v -e '^#' -e '^$' "$options")
  args+=(-max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build-fuzz/work/$name-"
    "build-fuzz/work/$name")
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
    # The crash's report and the input that caused it are what a reader needs.
    tail -n 80 "build-fuzz/work/$name.log"
    echo "fuzz target $name failed (build-fuzz/work/$name.log)"
    [ "${#fuzzing[@]}" -eq 0 ] || kill "${!fuzzing[@]}" 2>/dev/null || true
    exit 1
  fi
}
for name in "${targets[@]}"; do
  [ "${#fuzzing[@]}" -lt "$jobs" ] || fuzz_wait
  fuzz_run "$name" &
  fuzzing[$!]=$name
done
while [ "${#fuzzing[@]}" -gt 0 ]; do fuzz_wait; done
echo "every target ran ${seconds} s without a fault"
