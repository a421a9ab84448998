// A replay of a large recording shown whole: the time from opening the file to the console
// holding its last entry, and how much the process's peak memory grew for it, against
// `korl replay --fast` playing the same file to /dev/null (its time and its peak memory). Two
// sizes show whether the memory stays flat as the recording grows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_main.hpp"
#include "desktop/figures.hpp"
#include "desktop/recording_file.hpp"
#include "desktop/sessions/replay.hpp"
#include "support/temp_home.hpp"

// Two benchmarks each write a recording into their own temporary directory and make one timed pass
// over it. The first opens it in this process and turns the app's foreground loop by hand until
// the replay leaves its reading state; the second spawns the command-line program and takes its
// figures when the child exits. Both report time under the same counter name so the rows compare
// directly, but memory is growth over a baseline in one and the child's whole peak in the other.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korl_desktop::replay::Replay;

using korl_bench::peak_kb;
using korl_bench::reset_peak;

void BM_ReplayShowsALargeRecordingWhole(benchmark::State& state) {
  korl_test::TempDir dir;
  const auto megabytes = static_cast<std::uint64_t>(state.range(0));
  // The shift turns the argument into bytes: 10 asks for 10,485,760.
  const fs::path path = korl_bench::write_recording(dir / "1800000000000.jsonl", megabytes << 20);
  for (auto _ : state) {
    korl_ui::App app;
    // Taken once the app exists, so building it counts neither in the memory baseline nor in the
    // time.
    reset_peak();
    const long before = peak_kb();
    const auto start = std::chrono::steady_clock::now();
    auto replay = Replay::open(app, 1, path, {}, true);
    // Nothing else in this loop runs the foreground queue; the sleep can add about a millisecond
    // to the result.
    while (std::holds_alternative<korl_desktop::replay::Reading>(replay.read().state())) {
      app.foreground().run_ready();
      std::this_thread::sleep_for(1ms);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto& entries = replay.read().console().read().entries();
    // Leaving the reading state is not yet success: any state but Shown, or an empty console,
    // becomes an error instead of a flatteringly short time.
    if (!std::holds_alternative<korl_desktop::replay::Shown>(replay.read().state()) ||
        entries.empty()) {
      state.SkipWithError("the recording was not shown");
      return;
    }
    state.counters["to_last_entry_s"] = seconds;
    state.counters["peak_growth_MB"] = static_cast<double>(peak_kb() - before) / 1024.0;
    state.counters["events"] = static_cast<double>(replay.read().position());
    state.counters["kept_entries"] = static_cast<double>(entries.size());
  }
}
BENCHMARK(BM_ReplayShowsALargeRecordingWhole)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_KorlReplayFast(benchmark::State& state) {
  korl_test::TempDir dir;
  const auto megabytes = static_cast<std::uint64_t>(state.range(0));
  const fs::path path = korl_bench::write_recording(dir / "1800000000000.jsonl", megabytes << 20);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {KORL_PROGRAM, "replay", "--fast", path.string()};
    std::vector<char*> argv;
    // These pointers borrow from the strings in args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Started before the spawn, so process start-up is part of the figure.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, KORL_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("korl did not start");
      return;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("korl replay failed");
      return;
    }
    state.counters["to_last_entry_s"] = seconds;
    // wait4 filled usage for this child alone; Linux gives ru_maxrss in kilobytes, so 20480 reads
    // as 20.
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(BM_KorlReplayFast)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
