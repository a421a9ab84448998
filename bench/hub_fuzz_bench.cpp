// The memory of a serving korl under a hostile local client, before, during and after.
//
// Three pseudo-terminal boards send 100 numbered lines a second each; a `korl monitor --json` of
// the first serves the hub, another follows the second through it, and tests/support/hub_fuzz.py
// keeps eight connections busy with mutated requests of every kind for `--fuzz_seconds=N`
// (default 120; 5 in a run at the smallest size), with the seed `--fuzz_seed=N` (default 11).
// The serving process's resident memory is read before the fuzz, every 100 ms during it, and once
// every connection has closed and the process has had a few seconds to give back what they took.
//
// What stays after the connections close should be the rings of the three boards filling at
// 100 lines a second (some 11 MB each once full, after 500 s), not what the connections made.
// Counters: the resident memory before, at its peak and after, in MB, and after less before.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "board_lines.hpp"
#include "support/built_project.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/socket_peer.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBoards = 3;
constexpr auto kLineGap = 10ms;
// How long the server is given, once the fuzz has ended, to give back what the connections took:
// a connection's thread ends a moment after its client has gone.
constexpr auto kSettle = 5s;

int g_fuzz_seconds = korl_bench::once() ? 5 : 120;
int g_fuzz_seed = 11;

double megabytes(long kb) { return static_cast<double>(kb) / 1024; }

void hub_under_fuzz(benchmark::State& state) {
  korl_test::TempHome home;
  korl_test::TempDir work;
  for (auto _ : state) {
    std::vector<std::unique_ptr<korl_test::PtyBoard>> boards;
    std::vector<std::pair<fs::path, std::string>> listed;
    for (std::size_t i = 0; i < kBoards; ++i) {
      boards.push_back(std::make_unique<korl_test::PtyBoard>(fmt::format("ttyACM{}", i)));
      boards.back()->drop_while_closed(20ms);
      listed.emplace_back(boards.back()->port(), fmt::format("FUZZ{}", i));
    }
    const fs::path ports = korl_test::board_listing(work, listed);
    korl_test::RunOptions options;
    // The address sanitizer keeps what is freed in a quarantine of 256 MB by default before it
    // reuses it: a server under a flood of large requests would look as if it held all of that.
    // A small one leaves the figures to what korl holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {{"KORL_EXTRA_PORTS", ports.string()},
                   {"NO_COLOR", "1"},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4"}};
    options.cwd = work.path();
    options.deadline = std::chrono::seconds(g_fuzz_seconds + 300);
    const fs::path socket = home.korl_home() / "hub.sock";

    auto serving = korl_test::start_korl(
        {"monitor", "--json", "--port", boards[0]->port().string()}, options);
    if (!korl_test::eventually([&] { return fs::exists(socket); }, 60s)) {
      state.SkipWithError("the first monitor never served the hub");
      return;
    }
    auto follower = korl_test::start_korl(
        {"monitor", "--json", "--port", boards[1]->port().string()}, options);
    if (!follower->wait_for_err("going through it", 60s)) {
      state.SkipWithError("the follower never went through the serving monitor");
      return;
    }
    const std::size_t count =
        static_cast<std::size_t>(g_fuzz_seconds + 30) * (1000 / kLineGap.count());
    for (std::size_t b = 0; b < kBoards; ++b) {
      std::vector<std::string> lines;
      lines.reserve(count);
      for (std::size_t n = 0; n < count; ++n) lines.push_back(fmt::format("board {} line {}", b, n));
      boards[b]->play_lines(lines, kLineGap);
    }
    if (!follower->wait_for_out("board 1 line", 60s)) {
      state.SkipWithError("the follower printed no line of its board");
      return;
    }
    const long before = korl_bench::status_kb(serving->pid(), "VmRSS");

    std::atomic<bool> fuzzing{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (fuzzing.load()) {
        peak = std::max(peak.load(), korl_bench::status_kb(serving->pid(), "VmRSS"));
        std::this_thread::sleep_for(100ms);
      }
    });
    korl_test::RunOptions fuzz_options;
    fuzz_options.deadline = std::chrono::seconds(g_fuzz_seconds + 120);
    const std::string script = fs::path(KORL_TEST_BIN_DIR).parent_path() / "hub_fuzz.py";
    auto fuzz = korl_test::run_program(
        {"/usr/bin/python3", script, socket.string(), std::to_string(g_fuzz_seconds),
         std::to_string(g_fuzz_seed), ports.string(), work.path().string()},
        fuzz_options);
    fuzzing = false;
    sampler.join();
    if (fuzz.status != 0) {
      std::fprintf(stderr, "%s", fuzz.err.c_str());
      state.SkipWithError("the fuzz failed");
      return;
    }
    if (!korl_test::process_runs(serving->pid())) {
      state.SkipWithError("the serving monitor died under the fuzz");
      return;
    }
    // The server still answers a fresh client.
    korl_test::SocketPeer fresh(socket);
    auto hello = fresh.connected() ? fresh.ask(R"({"request":"hello","client":"bench","version":5})")
                                   : std::nullopt;
    if (!hello || !hello->starts_with(R"({"response":"hello")")) {
      state.SkipWithError("the serving monitor did not answer after the fuzz");
      return;
    }
    fresh.disconnect();
    std::this_thread::sleep_for(kSettle);
    const long after = korl_bench::status_kb(serving->pid(), "VmRSS");
    std::fprintf(stderr, "%s; serving process: %.1f MB before, %.1f MB at its peak, %.1f MB after\n",
                 fuzz.out.substr(0, fuzz.out.find('\n')).c_str(), megabytes(before),
                 megabytes(peak.load()), megabytes(after));

    serving->signal(SIGINT);
    follower->signal(SIGINT);
    (void)serving->wait(60s);
    (void)follower->wait(60s);
    state.counters["rss_before_MB"] = megabytes(before);
    state.counters["rss_peak_MB"] = megabytes(peak.load());
    state.counters["rss_after_MB"] = megabytes(after);
    state.counters["kept_MB"] = megabytes(after - before);
  }
}
BENCHMARK(hub_under_fuzz)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The seed is taken out of the arguments here; the seconds by the shared helper.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--fuzz_seed=")) {
      g_fuzz_seed = std::atoi(argv[i] + std::string_view("--fuzz_seed=").size());
    } else {
      argv[kept++] = argv[i];
    }
  }
  return korl_bench::main_with_seconds(kept, argv, "--fuzz_seconds=", g_fuzz_seconds);
}
