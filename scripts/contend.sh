#!/usr/bin/env bash
# Runs the test suite of a built sanitizer folder the way a busy two-core machine would, again and
# again, to find the tests that depend on timing: each run is the whole suite (ctest) pinned to two
# processors that it shares with as many CPU-bound processes of normal priority, and, when given,
# the hub's ThreadSanitizer tests after it on the same processors. Runs go on until RUNS of them in
# a row have passed or one fails; nothing is retried, rerun or skipped. Several runs may go side
# by side (LANES), each on a pair of processors of its own.
#
#   scripts/contend.sh [-n RUNS] [-l LANES] [-t TSAN_HUB_TESTS] BUILD_FOLDER
#
#   BUILD_FOLDER     a built folder with tests, as scripts/test.sh makes build-asan (nothing is
#                    built here)
#   -n RUNS          passing runs in a row that end it (default 10)
#   -l LANES         runs side by side (default 1); lane k uses the k-th pair of the processors
#                    this script may run on
#   -t TSAN_HUB_TESTS  the ThreadSanitizer build's korl_hub_tests, run after each suite
#
# Prints each run's time and result; on a failure the failed tests and their output, and exits 1.
# Each run's whole output stays in BUILD_FOLDER/contend/.
set -euo pipefail

runs=10
lanes=1
tsan=
usage() {
  sed -n '9,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while getopts "n:l:t:h" option; do
  case $option in
    n) runs=$OPTARG ;;
    l) lanes=$OPTARG ;;
    t) tsan=$(realpath "$OPTARG") ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
build=$(realpath "$1")
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build holds no ctest tests: build it first" >&2; exit 2; }
[ -z "$tsan" ] || [ -x "$tsan" ] || { echo "$tsan is not a program" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ && $lanes =~ ^[1-9][0-9]*$ ]] || usage

# The processors this script may use, one per word, in order.
cpus=()
for range in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
  if [[ $range == *-* ]]; then
    for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$range")
  fi
done
if [ $((lanes * 2)) -gt ${#cpus[@]} ]; then
  echo "$lanes lanes need $((lanes * 2)) processors; this script may use ${#cpus[@]}" >&2
  exit 2
fi

# What CI runs the tests with.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

logs="$build/contend/$(date -u +%Y%m%dT%H%M%S)-$$"
mkdir -p "$logs"
passed="$logs/passed"  # a line for each run that passed
failed="$logs/failed"  # the log of the first run that failed
: >"$passed"

# The output of one failed ctest test: from its result line to the next test's line.
failed_output() { # log, test name
  awk -v name="$2" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = index($0, " " name " ") > 0 }
    /^ *Start +[0-9]+: / { show = 0 }
    show' "$1"
}

# One lane: its processors kept busy by two spinning processes, and runs until the others have
# passed enough or one failed.
lane() { # number, processors (a,b)
  local number=$1 pair=$2 run=0
  for _ in 1 2; do
    taskset -c "$pair" bash -c 'while :; do :; done' &
  done
  while [ ! -e "$logs/stop" ]; do
    run=$((run + 1))
    local log="$logs/lane$number-run$run.log" start=$SECONDS status=0
    (cd "$build" && taskset -c "$pair" ctest --output-on-failure -j 2) >"$log" 2>&1 || status=$?
    if [ "$status" -eq 0 ] && [ -n "$tsan" ]; then
      echo "== ThreadSanitizer (hub)" >>"$log"
      (cd "$(dirname "$tsan")" && taskset -c "$pair" "$tsan") >>"$log" 2>&1 || status=$?
    fi
    local took=$((SECONDS - start))
    [ -e "$logs/stop" ] && break  # ended from outside while it ran
    if [ "$status" -ne 0 ]; then
      echo "lane $number (processors $pair) run $run: FAILED after $took s (log: $log)"
      if [ ! -e "$failed" ]; then cp "$log" "$failed"; fi
      : >"$logs/stop"
      break
    fi
    echo "$number $run $took" >>"$passed"
    echo "lane $number (processors $pair) run $run: passed in $took s" \
      "($(wc -l <"$passed") in a row)"
    if [ "$(wc -l <"$passed")" -ge "$runs" ]; then : >"$logs/stop"; fi
  done
  kill $(jobs -p) 2>/dev/null || true
}

echo "== $runs runs in a row of $build under contention, $lanes side by side; logs in $logs"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
for ((k = 0; k < lanes; k++)); do
  pair="${cpus[$((2 * k))]},${cpus[$((2 * k + 1))]}"
  # A process group of its own, so that the lane's runs and spinners end with it.
  setsid bash -c "$(declare -f lane); logs='$logs' passed='$passed' failed='$failed' \
    build='$build' tsan='$tsan' runs=$runs lane $k $pair" &
  pids+=("$!")
done
# Waits until enough runs passed or one failed, then ends the runs still going.
while [ ! -e "$logs/stop" ]; do
  alive=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ "$alive" -eq 1 ] || break
  sleep 5
done
cleanup
wait 2>/dev/null || true

if [ -e "$failed" ]; then
  echo "== a run failed after $(wc -l <"$passed") passing runs"
  sed -n '/The following tests FAILED:/,$p' "$failed"
  for name in $(sed -n '/The following tests FAILED:/,$p' "$failed" |
                  sed -n 's/^[[:space:]]*[0-9]\+ - \([^ ]*\) .*/\1/p'); do
    echo "== output of $name"
    failed_output "$failed" "$name"
  done
  # A ThreadSanitizer failure has no ctest summary: its report is at the log's end.
  if ! grep -q "The following tests FAILED:" "$failed"; then tail -n 200 "$failed"; fi
  exit 1
fi
count=$(wc -l <"$passed")
if [ "$count" -lt "$runs" ]; then
  echo "== the lanes ended after $count passing runs, before $runs" >&2
  exit 1
fi
echo "== $count runs in a row passed; each run's time:"
awk '{ printf "  lane %s run %s: %d s\n", $1, $2, $3 }' "$passed"
