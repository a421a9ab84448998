// The memory of a process that serves many busy boards, over minutes.
//
// 32 pseudo-terminal boards each send 1,000 lines of 80 bytes a second. One `korl monitor --json`
// per board follows it, with its output counted as it comes; the first one serves the hub and the
// other 31 go through it, and one of those is stopped and started again every 10 s, so that its
// board's session closes and opens again and the serving process sees connections come and go.
// The serving process's resident memory is read every 10 s for 3 minutes (`--memory_seconds=N`;
// 600 for the ten minutes a long-running desktop or agent server would see).
//
// A board's ring holds 50,000 events, which at 1,000 lines a second it reaches after 50 s; from
// then on the memory should stay flat. Counters: the serving process's resident memory once the
// rings are full and at the end, its peak, how much it grew per minute after the rings filled, and
// the resident memory per board at the end.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "board_lines.hpp"
#include "support/built_project.hpp"
#include "support/counted_output.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using korl_bench::kLineBytes;
using korl_bench::log_lines;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBoards = 32;
constexpr std::size_t kLinesPerSecond = 1000;
constexpr auto kTick = 10ms;
constexpr auto kSample = 10s;
constexpr auto kRestartEvery = 10s;
// When every board's ring holds its 50,000 events, with time to spare for a slow start.
constexpr auto kRingsFull = 60s;

// A run at the smallest size (CI) plays 20 s: the rings do not fill.
int g_memory_seconds = korl_bench::once() ? 20 : 180;

void serving_memory(benchmark::State& state) {
  korl_test::TempHome home;
  korl_test::TempDir work;
  for (auto _ : state) {
    std::vector<std::unique_ptr<korl_test::PtyBoard>> boards;
    std::vector<std::pair<fs::path, std::string>> listed;
    for (std::size_t i = 0; i < kBoards; ++i) {
      boards.push_back(std::make_unique<korl_test::PtyBoard>(fmt::format("ttyUSB{}", i)));
      listed.emplace_back(boards.back()->port(), fmt::format("MEM{}", i));
    }
    const fs::path ports = korl_test::board_listing(work, listed);
    const std::vector<std::string> env{"KORL_EXTRA_PORTS=" + ports.string(), "NO_COLOR=1"};
    auto monitor = [&](std::size_t i) {
      return std::vector<std::string>{KORL_PROGRAM, "monitor", "--port", boards[i]->port().string(),
                                      "--json"};
    };

    // The first monitor serves; the others start once it does.
    std::vector<std::optional<korl_test::CountedOutput>> monitors(kBoards);
    monitors[0].emplace(monitor(0), env);
    const fs::path socket = home.korl_home() / "hub.sock";
    if (!korl_test::eventually([&] { return fs::exists(socket); }, 60s)) {
      state.SkipWithError("the first monitor never served the hub");
      return;
    }
    const pid_t serving = monitors[0]->pid();
    for (std::size_t i = 1; i < kBoards; ++i) monitors[i].emplace(monitor(i), env);

    const std::size_t per_tick = kLinesPerSecond * kTick.count() / 1000;
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(g_memory_seconds);
    auto next_sample = started + kSample;
    auto next_restart = started + kRestartEvery;
    long full_kb = 0, peak_kb = 0, end_kb = 0;
    std::size_t tick = 0;
    while (Clock::now() < until) {
      std::this_thread::sleep_until(started + kTick * (tick + 1));
      for (std::size_t i = 0; i < kBoards; ++i) {
        boards[i]->play(log_lines(per_tick, tick * per_tick));
      }
      ++tick;
      const auto now = Clock::now();
      if (now >= next_restart) {
        next_restart += kRestartEvery;
        auto& last = monitors[kBoards - 1];
        last->signal(SIGINT);
        last->wait();
        last.reset();
        last.emplace(monitor(kBoards - 1), env);
      }
      if (now >= next_sample) {
        next_sample += kSample;
        const long kb = korl_bench::status_kb(serving, "VmRSS");
        peak_kb = std::max(peak_kb, kb);
        end_kb = kb;
        if (full_kb == 0 && now - started >= kRingsFull) full_kb = kb;
        std::fprintf(stderr, "%4.0f s: serving process %ld MB resident\n",
                     std::chrono::duration<double>(now - started).count(), kb / 1024);
      }
    }
    for (auto& m : monitors) m->signal(SIGINT);
    for (auto& m : monitors) m->wait();

    const double minutes_full =
        std::chrono::duration<double>(std::chrono::seconds(g_memory_seconds) - kRingsFull).count() /
        60;
    state.counters["rss_full_MB"] = static_cast<double>(full_kb) / 1024;
    state.counters["rss_end_MB"] = static_cast<double>(end_kb) / 1024;
    state.counters["rss_peak_MB"] = static_cast<double>(peak_kb) / 1024;
    state.counters["growth_MB_per_min"] =
        minutes_full > 0 ? static_cast<double>(end_kb - full_kb) / 1024 / minutes_full : 0;
    state.counters["MB_per_board"] = static_cast<double>(end_kb) / 1024 / kBoards;
  }
}
BENCHMARK(serving_memory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::main_with_seconds(argc, argv, "--memory_seconds=", g_memory_seconds);
}
