// A run session following a board that sends as fast as its pseudo-terminal carries (and, for
// comparison, at 1 MB/s), into a console of 4,000 lines: the events per second that reach the console through the 50 ms pump,
// whether every line arrived (the console trims, which is no loss), and the process's memory
// while the console stays full.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "benchmark_main.hpp"
#include "core/hub/hub.hpp"
#include "core/model/espflash.hpp"
#include "core/project/cargo.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/store.hpp"
#include "support/board_firmware.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korl_desktop::session::Job;
using korl_desktop::session::RunSession;

// Runs the main thread's loop as the desktop's host would: whatever is ready, then a sleep until
// the next timer.
double longest_turn_ms = 0;
void turn(korl_ui::App& app) {
  const auto begun = std::chrono::steady_clock::now();
  app.foreground().run_ready();
  longest_turn_ms = std::max(longest_turn_ms, std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - begun)
                                                  .count());
  if (auto next = app.foreground().next_deadline()) std::this_thread::sleep_until(*next);
}

void BM_RunSessionFollowsABoardFlatOut(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const bool paced = state.range(1) != 0;
  for (auto _ : state) {
    korl_test::TempHome home;
    korl_test::FakePrograms fakes;
    korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash", "cargo-espflash"});
    korl_test::PtyBoard board{"ttyACM0"};
    auto firmware = korl_test::BoardFirmware::project(fs::canonical(home.root()) / "sensor");
    home.dir().write("sensor/korl.toml", "[board]\nid = \"BENCH\"\n");
    auto ports = nlohmann::ordered_json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = board.port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "BENCH"},
        .description = "bench board"});
    korl_test::ScopedEnv extra("KORL_EXTRA_PORTS",
                               home.dir().write("ports.json", ports.dump()).string());
    fakes.script("cargo", "exit 0\n");

    korl_ui::App app;
    korl_desktop::settings::LoadResult loaded;
    loaded.saving = false;
    loaded.settings.output.max_lines = 4000;
    app.set_global(korl_desktop::settings::SettingsStore("unused.toml", std::move(loaded)));
    auto session = app.make<RunSession>(app);
    auto project = korl_core::cargo::Project::open(firmware.root);
    app.update(session, [&](RunSession& r, auto& cx) {
      r.start(Job::Run, *project, korl_core::hub::Hub::with_system(), 115200, true, cx);
    });
    const auto setup_deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::holds_alternative<korl_desktop::session::phase::Running>(session.read().phase())) {
      if (std::chrono::steady_clock::now() > setup_deadline ||
          !korl_desktop::session::working(session.read().phase())) {
        state.SkipWithError("the run never reached its running phase");
        return;
      }
      turn(app);
    }

    // Numbered lines of a typical length, written into the terminal as fast as it takes them.
    std::string payload;
    for (std::size_t i = 0; i < lines; ++i) {
      payload += fmt::format("I ({}) sensor: sample {} temperature 21.5 C humidity 40 %\r\n", i, i);
    }
    const auto& console = session.read().console();
    auto appended = [&] { return console.read().dropped() + console.read().entries().size(); };
    const uint64_t before = appended();
    uint64_t batches = 0;
    auto counting = app.observe(console, [&](korl_ui::App&) { ++batches; });
    auto last_number = [&]() -> long long {
      const auto& entries = console.read().entries();
      if (entries.empty()) return -1;
      auto* event = entries.back().event();
      auto* line = event ? std::get_if<korl_core::event::Line>(event) : nullptr;
      if (!line || !line->text.starts_with("I (")) return -1;
      return std::stoll(line->text.substr(3));
    };
    const double payload_bytes = static_cast<double>(payload.size());
    std::size_t rss_half = 0;
    std::size_t rss_quarter = 0;
    longest_turn_ms = 0;
    const auto start = std::chrono::steady_clock::now();
    if (paced) {
      // 1 MB/s: a thousand bytes each millisecond.
      for (std::size_t at = 0; at < payload.size(); at += 1000) {
        board.play(payload.substr(at, 1000), 1ms);
      }
      payload = {};
    } else {
      board.play(std::move(payload));
    }
    const auto deadline = start + 120s;
    while (last_number() != static_cast<long long>(lines) - 1 &&
           std::chrono::steady_clock::now() < deadline) {
      turn(app);
      // Memory with a full console, a quarter and half of the way through.
      if (rss_quarter == 0 && appended() - before >= lines / 4) {
        rss_quarter = korl_test::resident_bytes();
      }
      if (rss_half == 0 && appended() - before >= lines / 2) rss_half = korl_test::resident_bytes();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t rss_end = korl_test::resident_bytes();
    const double longest = longest_turn_ms;
    const uint64_t received = appended() - before;
    const bool last_arrived = last_number() == static_cast<long long>(lines) - 1;

    app.update(session, [](RunSession& r, auto& cx) { r.stop(cx); });
    while (korl_desktop::session::working(session.read().phase()) &&
           std::chrono::steady_clock::now() < deadline + 10s) {
      turn(app);
    }

    state.counters["lines_sent"] = static_cast<double>(lines);
    state.counters["events_received"] = static_cast<double>(received);
    state.counters["lines_missing"] = static_cast<double>(lines > received ? lines - received : 0);
    state.counters["events_per_s"] = static_cast<double>(received) / seconds;
    state.counters["MB_per_s"] = payload_bytes / seconds / 1e6;
    state.counters["longest_main_turn_ms"] = longest;
    state.counters["pump_batches"] = static_cast<double>(batches);
    state.counters["console_entries"] = static_cast<double>(console.read().entries().size());
    state.counters["console_dropped"] = static_cast<double>(console.read().dropped());
    state.counters["rss_MiB_quarter"] = static_cast<double>(rss_quarter) / (1 << 20);
    state.counters["rss_MiB_half"] = static_cast<double>(rss_half) / (1 << 20);
    state.counters["rss_MiB_end"] = static_cast<double>(rss_end) / (1 << 20);
    // The console trims its oldest lines, which is no loss; lines that never reached it are.
    if (!last_arrived || received < lines) state.SkipWithError("lines did not reach the console");
  }
}
// Flat out (as fast as the terminal takes it), and at the 1 MB/s of a fast USB serial board.
BENCHMARK(BM_RunSessionFollowsABoardFlatOut)
    ->Args({1'000'000, 0})
    ->Args({60'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return korl_bench::run_benchmarks(argc, argv); }
