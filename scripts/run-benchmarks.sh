#!/usr/bin/env bash
# Runs every benchmark program of a build once at its smallest size, so that a benchmark that no
# longer starts, or whose own checks fail, fails the run. A failed program's output is shown; each program's time
# and the total are printed. KORL_JOBS programs run at once (default: every processor): much of
# a small run is waiting on a paced board or a timer, which another program's work fills.
#
#   scripts/run-benchmarks.sh [build folder]   (build by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${KORL_JOBS:-$(nproc)}

# The benchmarks written with Google Benchmark run each case for the least time, and a fixed
# count of iterations or rounds once (KORL_BENCH_ONCE; bench/benchmark_main.hpp). What else makes
# a program's run its smallest is named here: a filter over its cases for the smallest of its
# sizes, or its own options. A program not named here runs with no options.
declare -A smallest=(
  [hand_over_bench]='--benchmark_filter=/8/'
  [hand_over_window_bench]='--benchmark_filter=hand_over_window/5000/|rest_read/30000'
  [hub_socket_bench]='--benchmark_filter=BoardsRoundTrip|ReadEvents/1000/'
  [kit_frame_bench]='--frames 20 --seconds 2'
  [monitor_bench]='--benchmark_filter=monitor_throughput/2000/|paced|replay_fast/25/|replay_long_line/16 --paced_seconds=1'
  [pages_output_bench]='--seconds 1 --scroll-lines 2000'
  [pages_recording_bench]='--megabytes 1 --runs 1'
  [sessions_replay_bench]='--benchmark_filter=/10/'
  [sessions_run_bench]='--benchmark_filter=/60000/'
  [store_refresh_bench]='--cycles 10'
  [ui_frame_bench]='--benchmark_filter=-VirtualList/1000000'
  [ui_monitor_bench]='--seconds 3'
  [views_palette_bench]='--rounds 1'
  [views_settings_bench]='--rounds 1'
  [views_workspace_bench]='--ticks 3'
)
export KORL_BENCH_ONCE=1

programs=()
for program in "$build"/bench/*_bench; do
  [ -x "$program" ] && programs+=("$program")
done
if [ "${#programs[@]}" -eq 0 ]; then
  echo "no benchmark programs in $build/bench: build the korl_benchmarks target" >&2
  exit 1
fi
# A name left here after its program was renamed would let the new name run at its full size.
for name in "${!smallest[@]}"; do
  if [ ! -x "$build/bench/$name" ]; then
    echo "scripts/run-benchmarks.sh names $name, which $build/bench does not hold" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() { # name, then the command: its output to a log, its times to a file, then its status
  local name=$1
  shift
  # A program that hangs fails the run rather than holding it until CI gives up. The times are
  # the wall clock's and the processor's (user and system), which a busy machine disturbs less.
  local TIMEFORMAT='%R %U %S'
  local status=0
  { time timeout --kill-after=10 300 "$@" >"$work/$name.log" 2>&1 </dev/null || status=$?; } \
    2>"$work/$name.time"
  exit "$status"
}

declare -A running=() # process id -> name
failed=()
report() { # waits for the next program to end and reports it
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  awk -v name="$name" '{ printf "%7.1f s  %7.1f s  %s\n", $1, $2 + $3, name }' "$work/$name.time"
  if [ "$status" -ne 0 ]; then
    echo "$name FAILED (exit status $status):"
    tail -n 200 "$work/$name.log" | sed 's/^/    /'
    failed+=("$name")
  fi
}
start() { # name, then the command
  [ "${#running[@]}" -lt "$jobs" ] || report
  run "$@" &
  running[$!]=$1
}

started=$SECONDS
echo "   wall  processor  program"
for program in "${programs[@]}"; do
  name=$(basename "$program")
  read -ra options <<<"${smallest[$name]:-}"
  start "$name" "$program" "${options[@]}"
done
while [ "${#running[@]}" -gt 0 ]; do report; done

echo "$((SECONDS - started)) s in all, $jobs at a time"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
