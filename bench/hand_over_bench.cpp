// A bench of boards with one `korl monitor --json --until END-OF-RUN` per board, as a script or a
// test farm checks each board: the first monitor serves the hub and the rest go through it, every
// board sends about 1,000 lines a second, and board 0 ends first, so that the serving monitor
// ends while the others follow their boards through it and hands the boards over.
//
// Counters, over the rounds: lines_lost (lines a monitor never printed, END-OF-RUN included),
// longest_gap_ms (the longest time between two lines of one board as its monitor printed them),
// gaps_announced (monitors that said board output may be missing), failed (monitors that did not
// end with status 0 on their own END-OF-RUN) and hand_overs (hand-overs the monitors went through).
// A line lost, a gap announced or a monitor failed fails the benchmark.
#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmark_main.hpp"
#include "support/board_farm.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

void hand_over(benchmark::State& state) {
  const auto boards = static_cast<std::size_t>(state.range(0));
  // One round at the smallest size: the rounds are there for the figures, not the checks.
  const int rounds = static_cast<int>(korl_bench::iterations(state.range(1)));
  korl_test::TempHome home;
  for (auto _ : state) {
    std::size_t lost = 0;
    std::size_t announced = 0;
    std::size_t failed = 0;
    std::size_t hand_overs = 0;
    std::chrono::milliseconds longest{0};
    for (int round = 0; round < rounds; ++round) {
      auto played = korl_test::play_farm_round(
          {.boards = boards, .first_lines = 2000, .other_lines = 4000, .pace = 1ms});
      if (!played.failure.empty()) {
        state.SkipWithError(played.failure.c_str());
        return;
      }
      lost += played.lines_lost();
      longest = std::max(longest, played.longest_silence());
      for (const auto& monitor : played.monitors) {
        announced += monitor.gaps_announced > 0 ? 1 : 0;
        failed += monitor.status == 0 ? 0 : 1;
        hand_overs += monitor.hand_overs;
      }
    }
    state.counters["lines_lost"] = static_cast<double>(lost);
    state.counters["longest_gap_ms"] = static_cast<double>(longest.count());
    state.counters["gaps_announced"] = static_cast<double>(announced);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["hand_overs"] = static_cast<double>(hand_overs);
    // The serving monitor's end costs the others no line, no gap and no end of their own.
    if (lost != 0 || announced != 0 || failed != 0) {
      state.SkipWithError("a monitor lost lines, announced a gap or failed");
    }
  }
}
BENCHMARK(hand_over)->Args({8, 3})->Args({32, 3})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
