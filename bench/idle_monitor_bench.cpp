// What a monitor costs once its board was unplugged and stays away.
//
// `korl monitor --port … --json` follows a pseudo-terminal board, serving the hub itself as a lone
// monitor does; once it has printed the board's first line the board is unplugged and the port
// listing no longer shows it. The monitor then waits for the board to come back, looking for it
// every second or two. After a minute of that (`--settle_seconds=N`) the monitor's processor time
// and how often its threads woke are read from /proc over the next minute (`--window_seconds=N`).
// A run at the smallest size (CI) settles 5 s and measures 5 s.
//
// Counters: the processor time over the window (user and system, in the system's clock ticks of
// usually 10 ms) and as a share of one core, and the times the monitor's threads gave up the
// processor each second (voluntary context switches: each is a wait that ended, a wake-up).
// Standard error shows each thread's share.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "board_lines.hpp"
#include "support/counted_output.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_settle_seconds = korl_bench::once() ? 5 : 60;
int g_window_seconds = korl_bench::once() ? 5 : 60;

std::string read_file(const fs::path& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char piece[4096];
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) text.append(piece, n);
    std::fclose(f);
  }
  return text;
}

// One thread's name, processor time in clock ticks and voluntary context switches.
struct Thread {
  std::string name;
  long ticks = 0;
  long switches = 0;
};

// Every thread of the process, by id.
std::map<std::string, Thread> threads_of(pid_t pid) {
  std::map<std::string, Thread> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const std::string stat = read_file(task.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Thread t;
    t.name = stat.substr(open + 1, close - open - 1);
    // After the name: state is field 3, utime field 14 and stime field 15 of the whole line.
    std::vector<std::string> fields;
    std::string_view rest = std::string_view(stat).substr(close + 2);
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      fields.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (fields.size() < 13) continue;
    t.ticks = std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
    const std::string status = read_file(task.path() / "status");
    const auto at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) {
      t.switches = std::atol(status.c_str() + at + sizeof("\nvoluntary_ctxt_switches:") - 1);
    }
    out[task.path().filename().string()] = t;
  }
  return out;
}

void idle_monitor(benchmark::State& state) {
  korl_test::TempHome home;
  korl_test::TempDir work;
  for (auto _ : state) {
    korl_test::PtyBoard board("ttyUSB0");
    const fs::path ports = work.write(
        "ports.json", fmt::format(R"([{{"path":"{}","usb":{{"vid":12346,"pid":4097,)"
                                  R"("serial_number":"IDLE1"}},"description":"bench board"}}])",
                                  board.port().string()));
    korl_test::CountedOutput monitor(
        {KORL_PROGRAM, "monitor", "--port", board.port().string(), "--json"},
        {"KORL_EXTRA_PORTS=" + ports.string(), "NO_COLOR=1"});
    // Lines until the monitor shows one: it may take a moment to open the port.
    std::size_t sent = 0;
    if (!korl_test::eventually([&] {
          board.play(korl_bench::log_lines(1, sent++));
          return monitor.lines() > 0;
        })) {
      state.SkipWithError("the monitor never showed the board's output");
      return;
    }
    board.unplug();
    work.write("ports.json", "[]");

    std::this_thread::sleep_for(std::chrono::seconds(g_settle_seconds));
    const auto before = threads_of(monitor.pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_window_seconds));
    const auto after = threads_of(monitor.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    if (before.empty() || after.empty()) {
      state.SkipWithError("the monitor ended while its board was away");
      return;
    }

    long ticks = 0, switches = 0;
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& [id, now] : after) {
      const auto was = before.find(id);
      const long t = now.ticks - (was == before.end() ? 0 : was->second.ticks);
      const long s = now.switches - (was == before.end() ? 0 : was->second.switches);
      ticks += t;
      switches += s;
      std::fprintf(stderr, "  thread %-16s %6.0f ms, %6.1f wake-ups a second\n", now.name.c_str(),
                   static_cast<double>(t) * tick_ms, static_cast<double>(s) / seconds);
    }
    const double cpu_ms = static_cast<double>(ticks) * tick_ms;
    state.counters["cpu_ms"] = cpu_ms;
    state.counters["core_percent"] = cpu_ms / (seconds * 1000) * 100;
    state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
    state.counters["window_s"] = seconds;

    monitor.signal(SIGINT);
    monitor.wait();
  }
}
BENCHMARK(idle_monitor)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Taken out of the arguments before the library sees them; --window_seconds= below.
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kSettle = "--settle_seconds=";
    if (std::string_view(argv[i]).starts_with(kSettle)) {
      g_settle_seconds = std::max(1, std::atoi(argv[i] + kSettle.size()));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  return korl_bench::main_with_seconds(argc, argv, "--window_seconds=", g_window_seconds);
}
