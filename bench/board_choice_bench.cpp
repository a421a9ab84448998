// The offer of known boards for a board that is not attached, with a boards.toml of many names:
// each name and id is a spelling, and the cost should grow with their number, not its square.
// The counter `per_name` (seconds for each name) stays flat from a thousand names to a hundred
// thousand when it does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchmark_main.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/names.hpp"

namespace {

using korl_core::config::Attached;
using korl_core::config::Names;

Names many_names(std::int64_t count) {
  Names names;
  for (std::int64_t i = 0; i < count; ++i) {
    names.names.emplace(fmt::format("B{:07d}", i), fmt::format("board-{:05d}", i));
  }
  return names;
}

void BM_ClosestBoardsAmongManyNames(benchmark::State& state) {
  const Names names = many_names(state.range(0));
  const std::vector<Attached> attached = {{"58CF0123", "/dev/ttyACM0"}};
  std::size_t offered = 0;
  for (auto _ : state) {
    auto closest = korl_core::config::closest_boards("lab-c7", names, attached);
    offered = closest.size();
    benchmark::DoNotOptimize(closest.data());
  }
  state.counters["offered"] = double(offered);
  state.counters["per_name"] = benchmark::Counter(
      double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClosestBoardsAmongManyNames)
    ->Arg(1000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
