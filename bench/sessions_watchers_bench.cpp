// Watchers of one busy board that does not wait for the host, read at different paces.
//
// A real board does not wait: a USB-UART bridge whose port is not read loses what its small buffer
// cannot hold. Here a pseudo-terminal board plays that part: it sends 2,000 lines of 80 bytes a
// second (160 KB/s, a fast UART) for 40 s (`--watch_seconds=N`), and what the terminal cannot
// take when a line is due is lost and counted. This process holds the hub and serves it on the
// home's socket, as the desktop does, and reads the board as the desktop's board monitor does
// (its follow loop on the hub, handing every event on). Through the socket, a fast watcher,
// `korl monitor --port … --json` with its output counted as it comes, and, in the second run, a
// slow one: the same command whose output is read 200 lines a second, as a pipe into a slow
// script would read it.
//
// Counters: the lines sent and those the port refused (lost before anybody could read them), the
// line events each watcher printed and the events it was told it lost, and the lines the
// desktop's reader got with the events missing between them.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/hub/hub.hpp"
#include "core/hub/serve.hpp"
#include "desktop/sessions/worker.hpp"
#include "board_lines.hpp"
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

constexpr std::size_t kLinesPerSecond = 2000;
constexpr double kSlowPace = 200;  // lines a second that the slow watcher's reader takes
constexpr auto kTick = 10ms;

// A run at the smallest size (CI) plays 5 s: the slow watcher does not fall out of the ring.
int g_watch_seconds = korl_bench::once() ? 5 : 40;

// The desktop's board monitor: its follow loop on the process's own hub, counting the lines it
// is handed and the events missing between them.
class DesktopReader {
 public:
  explicit DesktopReader(std::shared_ptr<korl_core::hub::Hub> hub,
                         korl_core::hub::share::Attachment& a)
      : thread_([this, hub, session = a.session(), cursor = a.attached().start]() mutable {
          std::uint64_t at = cursor;
          std::uint64_t expected = cursor;
          (void)korl_desktop::stream::follow(
              *hub, session, at, *stop_, [&](korl_core::hub::ring::Sequenced item) {
                if (item.seq > expected) missing_ += item.seq - expected;
                expected = item.seq + 1;
                if (std::holds_alternative<korl_core::event::Line>(item.event)) ++lines_;
              });
        }) {}
  ~DesktopReader() {
    stop_->store(true);
    thread_.join();
  }
  std::uint64_t lines() const { return lines_.load(); }
  std::uint64_t missing() const { return missing_.load(); }

 private:
  korl_desktop::stream::StopFlag stop_ = korl_desktop::stream::new_stop_flag();
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<std::uint64_t> missing_{0};
  std::thread thread_;
};

void watchers(benchmark::State& state) {
  const bool with_slow = state.range(0) != 0;
  korl_test::TempHome home;
  korl_test::TempDir work;
  for (auto _ : state) {
    korl_test::PtyBoard board("ttyUSB0");
    board.never_wait();
    const fs::path ports = work.write(
        "ports.json", fmt::format(R"([{{"path":"{}","usb":{{"vid":12346,"pid":4097,)"
                                  R"("serial_number":"WATCHED1"}},"description":"bench board"}}])",
                                  board.port().string()));
    korl_test::ScopedEnv extra("KORL_EXTRA_PORTS", ports.string());
    auto hub = korl_core::hub::Hub::with_system();
    auto server = korl_core::hub::serve::serve(hub, home.korl_home() / "hub.sock", "korl bench");
    if (!server) {
      state.SkipWithError(server.error().message().c_str());
      return;
    }
    auto attachment = korl_core::hub::Hub::share(hub, board.port().string(), {});
    if (!attachment) {
      state.SkipWithError(attachment.error().message().c_str());
      return;
    }
    auto ring = hub->session_ring(attachment->session());
    DesktopReader desktop(hub, *attachment);
    const std::vector<std::string> env{"KORL_EXTRA_PORTS=" + ports.string(), "NO_COLOR=1"};
    const std::vector<std::string> monitor{KORL_PROGRAM, "monitor", "--port", board.port().string(),
                                           "--json"};
    korl_test::CountedOutput fast(monitor, env);
    std::optional<korl_test::CountedOutput> slow;
    if (with_slow) slow.emplace(monitor, env, kSlowPace);
    // Every watcher waits for the board's first line.
    const std::size_t readers = with_slow ? 3 : 2;
    if (!ring || !korl_test::eventually([&] { return (*ring)->waiting() >= readers; }, 60s)) {
      state.SkipWithError("the watchers never followed the board");
      return;
    }

    const std::size_t per_tick = kLinesPerSecond * kTick.count() / 1000;
    const std::size_t ticks = static_cast<std::size_t>(g_watch_seconds) * 1000 / kTick.count();
    const auto started = Clock::now();
    for (std::size_t i = 0; i < ticks; ++i) {
      std::this_thread::sleep_until(started + kTick * (i + 1));
      board.play(log_lines(per_tick, i * per_tick));
    }
    board.wait_until_played(korl_test::PtyBoard::Deadline(60s));
    // What the fast watcher and the desktop have read by now they have printed a moment later.
    korl_test::eventually([&] { return desktop.lines() + desktop.missing() >= ticks * per_tick; },
                          30s);
    std::this_thread::sleep_for(2s);
    fast.signal(SIGINT);
    if (slow) slow->signal(SIGINT);
    fast.wait();
    if (slow) slow->wait();

    const double sent = static_cast<double>(ticks * per_tick);
    state.counters["lines_sent"] = sent;
    state.counters["port_refused_lines"] = static_cast<double>(board.refused()) / kLineBytes;
    state.counters["fast_seen"] = static_cast<double>(fast.lines());
    state.counters["fast_dropped"] = static_cast<double>(fast.dropped());
    if (slow) {
      state.counters["slow_seen"] = static_cast<double>(slow->lines());
      state.counters["slow_dropped"] = static_cast<double>(slow->dropped());
    }
    state.counters["desktop_seen"] = static_cast<double>(desktop.lines());
    state.counters["desktop_missing"] = static_cast<double>(desktop.missing());
  }
}
BENCHMARK(watchers)->ArgName("slow")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::main_with_seconds(argc, argv, "--watch_seconds=", g_watch_seconds);
}
