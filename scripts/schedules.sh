#!/usr/bin/env bash
# Plays many random schedules of korl processes, signals and readers, and checks over each that
# every write to a board has one owner (tests/e2e/schedules_test.cpp). Prints how many schedules
# ran and the seeds of those that broke the rule; replay one with
#   KORL_SCHEDULE_SEEDS=<seed> build/tests/korl_cli_tests --gtest_filter='Seed/Schedules.*'
#
#   scripts/schedules.sh [-n COUNT | -t SECONDS] [-j JOBS] [-b BUILD_DIR] [-s FIRST_SEED] [-d]
#
# -n plays COUNT schedules (default 100), -t plays schedules until SECONDS have passed, -j plays
# up to JOBS at once (default 2), -s starts from that seed instead of a random one. Each failing
# schedule's full account is kept in BUILD_DIR/schedules/<seed>.log. -d plays only the seeds
# whose schedules korl-desktop serves (from FIRST_SEED on): build korl-desktop and
# korl_screen_grab first.
set -u

count=100
seconds=
jobs=2
build=build
first=
desktop=
while getopts "n:t:j:b:s:d" opt; do
  case "$opt" in
    n) count="$OPTARG" ;;
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    b) build="$OPTARG" ;;
    s) first="$OPTARG" ;;
    d) desktop=1 ;;
    *) echo "usage: $0 [-n COUNT | -t SECONDS] [-j JOBS] [-b BUILD_DIR] [-s FIRST_SEED] [-d]" >&2; exit 2 ;;
  esac
done

program="$build/tests/korl_cli_tests"
if [ ! -x "$program" ]; then
  echo "$program is not built: build the target korl_cli_tests first." >&2
  exit 2
fi
logs="$build/schedules"
mkdir -p "$logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export KORL_NO_UPDATE_CHECK=1

if [ -z "$first" ]; then
  first=$(( (RANDOM << 30) ^ (RANDOM << 15) ^ RANDOM ))
fi

# Plays one seed; its log stays only when it fails.
play() {
  local seed="$1"
  if KORL_SCHEDULE_SEEDS="$seed" "$program" --gtest_filter='Seed/Schedules.*' \
      > "$logs/$seed.log" 2>&1; then
    rm -f "$logs/$seed.log"
  else
    echo "$seed" >> "$logs/failed.$$"
  fi
}

# The seeds to play in turn: every seed from the first, or with -d those korl-desktop serves.
seeds=()
if [ -n "$desktop" ]; then
  # Played for a time, the list only needs to be longer than any run gets through.
  want=$count
  [ -n "$seconds" ] && want=20000
  mapfile -t seeds < <(KORL_SCHEDULE_SEEDS="desktop:$first:$want" \
    "$program" --gtest_list_tests --gtest_filter='Seed/Schedules.*' | grep -o 'Seed[0-9][0-9]*' |
    sed 's/^Seed//')
fi

: > "$logs/failed.$$"
started=$SECONDS
played=0
seed=$first
while :; do
  if [ -n "$seconds" ]; then
    (( SECONDS - started >= seconds )) && break
  else
    (( played >= count )) && break
  fi
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
  if [ -n "$desktop" ]; then
    (( played < ${#seeds[@]} )) || break
    seed=${seeds[$played]}
  fi
  play "$seed" &
  played=$((played + 1))
  seed=$((seed + 1))
done
wait

failed=$(sort -n "$logs/failed.$$")
rm -f "$logs/failed.$$"
echo "$played schedules played, seeds $first to $((seed - 1))${desktop:+, those korl-desktop serves}."
if [ -z "$failed" ]; then
  echo "None broke the rule."
else
  echo "$(echo "$failed" | wc -l) broke the rule; their accounts are in $logs/<seed>.log:"
  echo "$failed" | tr '\n' ' '
  echo
  exit 1
fi
