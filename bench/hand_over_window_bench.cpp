// How long a board goes unread when its serving `korl monitor` ends while a second terminal's
// `korl monitor` follows it far behind. The serving process closes the port and lets go at once;
// the follower takes the rest of the session it had not read yet, which the ring bounds, and then
// goes on through whoever serves next, here itself, which opens the port again. In between nobody
// reads the board, and a real USB serial board's output in that spell is lost.
//
// hand_over_window: the serving monitor ends on its own match with a follower that prints 2,000
// lines a second into a slow pipe, tens of thousands of lines behind. Counters: unread_ms (from
// the serving process's close of the port to the follower's open of it, as the board saw them),
// behind (lines the follower had not printed when the serving process ended), lines_lost (lines
// the follower never printed). A lost line fails the benchmark.
//
// rest_read: reading the rest of a session as it crosses the socket, a whole ring of board lines
// in one answer line, into events; the part of the spell above that the follower spends on it
// when it reads the rest before it goes on. Counter: bytes (the answer line's size).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "benchmark_main.hpp"
#include "core/hub/records.hpp"
#include "core/hub/ring.hpp"
#include "core/hub/wire.hpp"
#include "core/model/event.hpp"
#include "support/counted_output.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hub = korl_core::hub;

// A board's log line of a typical length, numbered.
std::string board_line(std::size_t n) {
  return fmt::format("I ({}) app: sample {} temperature=23.5 humidity=41 rssi=-67", 1000 + n, n);
}

void hand_over_window(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const int rounds = static_cast<int>(korl_bench::iterations(state.range(1)));
  korl_test::TempHome home;
  korl_test::TempDir work;
  for (auto _ : state) {
    std::vector<double> unread_ms;
    std::uint64_t behind = 0;
    std::uint64_t lost = 0;
    for (int round = 0; round < rounds; ++round) {
      korl_test::PtyBoard board("ttyACM0");
      nlohmann::ordered_json ports = nlohmann::ordered_json::array();
      ports.push_back({{"path", board.port().string()},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3WIN"}}},
                       {"description", "USB JTAG/serial debug unit"}});
      const std::string listed = work.write("ports.json", ports.dump()).string();
      korl_test::RunOptions options;
      options.env = {{"KORL_EXTRA_PORTS", listed}, {"NO_COLOR", "1"}};
      options.cwd = work.path();
      options.deadline = 600s;
      auto serving = korl_test::start_korl(
          {"monitor", "--json", "--port", board.port().string(), "--until", "END-OF-RUN"}, options);
      if (!korl_test::eventually(
              [&] { return std::filesystem::exists(home.korl_home() / "hub.sock"); }, 60s)) {
        state.SkipWithError(("the serving monitor did not serve: " + serving->err()).c_str());
        return;
      }
      korl_test::CountedOutput follower(
          {KORL_PROGRAM, "monitor", "--json", "--port", board.port().string()},
          {"KORL_EXTRA_PORTS=" + listed, "NO_COLOR=1"}, 2000.0);
      // Its join asks for a reset, which a pseudo-terminal refuses: that warning comes first.
      if (!follower.started() ||
          !korl_test::eventually([&] { return follower.events() >= 1; }, 60s)) {
        state.SkipWithError("the follower did not follow the board");
        return;
      }
      std::vector<std::string> run;
      run.reserve(lines + 1);
      for (std::size_t n = 0; n < lines; ++n) run.push_back(board_line(n));
      run.push_back("END-OF-RUN");
      board.play_lines(run);
      if (serving->wait(300s) != 0) {
        state.SkipWithError(("the serving monitor failed: " + serving->err()).c_str());
        return;
      }
      behind += lines + 1 - std::min<std::uint64_t>(lines + 1, follower.lines());
      if (!korl_test::eventually([&] { return !board.closed_spells().empty(); }, 120s)) {
        state.SkipWithError("nobody opened the board's port again after the hand-over");
        return;
      }
      const auto spell = board.closed_spells().front();
      unread_ms.push_back(std::chrono::duration<double, std::milli>(spell.to - spell.from).count());
      korl_test::eventually([&] { return follower.lines() >= lines + 1; }, 300s);
      lost += lines + 1 - std::min<std::uint64_t>(lines + 1, follower.lines());
      follower.signal(SIGINT);
      follower.wait();
    }
    std::sort(unread_ms.begin(), unread_ms.end());
    state.counters["unread_ms"] = unread_ms[unread_ms.size() / 2];
    state.counters["unread_ms_max"] = unread_ms.back();
    state.counters["behind"] = static_cast<double>(behind) / rounds;
    state.counters["lines_lost"] = static_cast<double>(lost);
    for (double ms : unread_ms) std::printf("[ figure ] the board went unread %.1f ms\n", ms);
    if (lost != 0) state.SkipWithError("the follower lost lines across the hand-over");
  }
}
BENCHMARK(hand_over_window)
    ->Args({5000, 5})
    ->Args({40000, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void rest_read(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(0));
  hub::wire::Response answer{hub::wire::Response::Batch{}};
  auto& batch = std::get<hub::wire::Response::Batch>(answer.value).batch;
  std::uint64_t ts = 1'700'000'000'000;
  for (std::size_t n = 0; n < events; ++n) {
    korl_core::event::Line line;
    line.text = board_line(n);
    batch.events.push_back({n, ts + n / 8, korl_core::event::Event{std::move(line)}});
  }
  batch.next = events;
  batch.ends_at = events;
  batch.handed_over = true;
  auto line = hub::wire::write_response(answer);
  if (!line) {
    state.SkipWithError(line.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto read = hub::wire::read_response(*line);
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.counters["bytes"] = static_cast<double>(line->size());
}
BENCHMARK(rest_read)
    ->Arg(30000)
    ->Arg(static_cast<std::int64_t>(hub::kRingEvents))
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
