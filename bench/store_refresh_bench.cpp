// The desktop store's once-a-second refresh at a busy desk: 8 boards plugged in, 20 open
// projects with their korl.toml files, and a 10 MB agent log that agents keep writing to. It
// prints how long the refresh's background read takes and how long the main thread is busy with
// the turn that applies a snapshot, which must stay well inside a 60 Hz frame (16.7 ms; the goal
// is a p99 under 2 ms).
//
// The store runs as in the application: its own refresh loop on the application's executors, on
// the test clock, so that each second passes at once. One agent call is logged before every
// cycle, so each snapshot differs from the last and is applied in full.
//
// The run fails when the store does not see every board and project, or a cycle's snapshot is
// never applied.
//
//   store_refresh_bench [--cycles N]   (refresh cycles and background reads; 300 and 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/audit.hpp"
#include "core/hub/hub.hpp"
#include "core/model/event.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/store/live.hpp"
#include "desktop/store/store.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace audit = korl_core::audit;
using Clock = std::chrono::steady_clock;
using korl_desktop::store::Store;

constexpr int kBoards = 8;
constexpr int kProjects = 20;
constexpr std::size_t kLogBytes = 10 * 1024 * 1024;

audit::Entry call(uint64_t ts, int n) {
  audit::Entry entry;
  entry.ts = ts;
  entry.client = n % 3 == 0 ? "codex" : "claude-code";
  entry.tool = n % 2 == 0 ? "monitor" : "flash";
  entry.board = "SER" + std::to_string(n % kBoards);
  entry.project = "~/work/p" + std::to_string(n % kProjects);
  entry.args = nlohmann::ordered_json{{"port", "/dev/ttyACM" + std::to_string(n % kBoards)},
                                      {"baud", 115200},
                                      {"pattern", "boot: hello from the firmware " +
                                                      std::to_string(n)}};
  entry.ms = 20 + n % 700;
  return entry;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50, p99, max;
};
Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.50), at(0.99), samples.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 300, steady_reads = 100;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0) {
      cycles = std::max(1, std::atoi(argv[i + 1]));
      steady_reads = std::min(steady_reads, cycles);
    }
  }
  korl_test::TempHome home;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};

  auto ports = nlohmann::ordered_json::array();
  for (int i = 0; i < kBoards; ++i) {
    ports.push_back({{"path", "/dev/ttyACM" + std::to_string(i)},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001},
                              {"serial_number", "SER" + std::to_string(i)}}},
                     {"description", "bench board"}});
  }
  ports_dir.write("ports.json", ports.dump());

  std::vector<fs::path> folders;
  for (int i = 0; i < kProjects; ++i) {
    const std::string name = "p" + std::to_string(i);
    home.dir().write("work/" + name + "/Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    home.dir().write("work/" + name + "/korl.toml",
                     "[board]\nid = \"SER" + std::to_string(i % kBoards) +
                         "\"\n\n[agent]\nflash = true\nerase = false\n");
    folders.push_back(home.dir() / ("work/" + name));
  }

  {
    const uint64_t start = korl_core::event::now_ms() - 3'600'000;
    std::ofstream log(home.korl_home() / "agent.log", std::ios::binary);
    std::size_t written = 0;
    for (int n = 0; written < kLogBytes; ++n) {
      const std::string line = audit::log_line(call(start + n * 50, n));
      log << line;
      written += line.size();
    }
  }

  auto clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock, 2};
  app.set_global(korl_desktop::settings::SettingsStore(home.korl_home() / "desktop.toml", {}));
  app.update_global<korl_desktop::settings::SettingsStore>(
      [](korl_desktop::settings::SettingsStore& s, korl_ui::App&) {
        korl_desktop::settings::update(s, [](korl_desktop::settings::Settings& x) {
          x.toolchain.check_at_launch = false;
          x.layout.reopen_projects = false;
        });
      });
  auto store = Store::create(app);
  const Store& seen = store.read();
  for (const auto& folder : folders) {
    app.update(store, [&](Store& s, Store::Context& cx) { s.open_dir(folder, cx); });
    korl_test::eventually([&] {
      app.foreground().run_until_idle();
      return !seen.opening.pending();
    });
  }

  // Every turn of the main loop is timed; the one that changed refreshed_at applied a snapshot.
  std::vector<double> applies;
  const auto cycle_started = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    (void)audit::append(call(korl_core::event::now_ms(), i));
    const uint64_t before = seen.refreshed_at;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(std::chrono::seconds(1));
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    for (bool applied = false; !applied;) {
      if (Clock::now() > give_up) {
        std::fprintf(stderr, "cycle %d: the store applied no snapshot within 30 s\n", i);
        return 1;
      }
      const auto turn = Clock::now();
      app.foreground().run_ready();
      const auto took = Clock::now() - turn;
      if (seen.refreshed_at != before) {
        applies.push_back(ms(took));
        applied = true;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  const double per_cycle = ms(Clock::now() - cycle_started) / cycles;

  // The background read on its own, with a fresh reader's first read (the whole window of the
  // 10 MB log) apart from the steady reads that follow.
  auto hub = korl_core::hub::Hub::with_system();
  korl_desktop::live::Readers readers;
  const auto bounds = seen.bound();
  auto started = Clock::now();
  auto first = korl_desktop::live::Live::read(false, *hub, readers, folders, bounds);
  const double first_read = ms(Clock::now() - started);
  std::vector<double> reads;
  for (int i = 0; i < steady_reads; ++i) {
    (void)audit::append(call(korl_core::event::now_ms(), i));
    started = Clock::now();
    auto live = korl_desktop::live::Live::read(false, *hub, readers, folders, bounds);
    reads.push_back(ms(Clock::now() - started));
  }

  const auto a = figures(applies);
  const auto r = figures(reads);
  std::printf("store refresh: %d boards, %zu open projects, %.1f MB agent log, %zu entries kept\n",
              static_cast<int>(seen.live.boards.size()), seen.projects.size(),
              kLogBytes / 1048576.0, seen.live.entries.size());
  std::printf("main-thread apply turn over %d cycles: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              cycles, a.p50, a.p99, a.max);
  std::printf("background read: first %.2f ms; then over %d reads p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms\n",
              first_read, steady_reads, r.p50, r.p99, r.max);
  std::printf("one whole cycle on the test clock (read, apply, bench overhead): %.2f ms\n",
              per_cycle);
  (void)first;
  // Figures of a desk short of its boards or projects would say nothing of the desk described.
  if (seen.live.boards.size() != std::size_t(kBoards) ||
      seen.projects.size() != std::size_t(kProjects)) {
    std::fprintf(stderr, "the store saw %zu of %d boards and %zu of %d projects\n",
                 seen.live.boards.size(), kBoards, seen.projects.size(), kProjects);
    return 1;
  }
  return 0;
}
