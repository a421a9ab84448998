// korl mcp over its standard input and output, as an agent's client drives it: the round trip
// of a short tool call (`chips`), median and 99th percentile over 10,000 calls, and 16 calls sent
// at once, which the server answers on threads of their own rather than one after another.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerWithin = std::chrono::seconds(10);

std::string chips_call(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"chips","arguments":{{}}}}}})",
      id);
}

// A started and initialized korl mcp in a private home.
std::unique_ptr<korl_test::Running> start_server(const korl_test::TempHome& home) {
  korl_test::RunOptions options;
  options.cwd = home.root();
  auto child = korl_test::start_korl({"mcp"}, options);
  child->write_input(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  child->next_line(kAnswerWithin);
  child->write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  return child;
}

void BM_ChipsRoundTrip(benchmark::State& state) {
  korl_test::TempHome home;
  auto child = start_server(home);
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    auto started = Clock::now();
    child->write_input(chips_call(id++) + "\n");
    if (!child->next_line(kAnswerWithin)) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  child->close_input();
  child->wait(kAnswerWithin);
}
BENCHMARK(BM_ChipsRoundTrip)->Iterations(10'000)->Unit(benchmark::kMicrosecond);

// 16 calls in flight at once, then their 16 answers.
void BM_SixteenConcurrentChips(benchmark::State& state) {
  korl_test::TempHome home;
  auto child = start_server(home);
  int id = 1;
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += chips_call(id++) + "\n";
    child->write_input(batch);
    for (int i = 0; i < 16; ++i) {
      if (!child->next_line(kAnswerWithin)) state.SkipWithError("no answer");
    }
  }
  child->close_input();
  child->wait(kAnswerWithin);
}
BENCHMARK(BM_SixteenConcurrentChips)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
