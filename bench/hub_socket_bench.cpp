// The hub served over its socket, against a real hub with a pseudo-terminal board: how long a
// `boards` request takes to be answered (median and 99th percentile), and how many events per
// second one client receives when it reads a busy board's ring through `read` requests.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmark_main.hpp"
#include "core/hub/hub.hpp"
#include "core/hub/serve.hpp"
#include "support/pty_board.hpp"
#include "support/scripted_backend.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using namespace korl_core;

constexpr std::string_view kBoard = "PTY0001";

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Reads through the next line feed; false at the end of the stream.
bool read_line(int fd, std::string& buffer, std::string& line) {
  std::size_t scanned = 0;
  for (;;) {
    auto feed = buffer.find('\n', scanned);
    if (feed != std::string::npos) {
      line.assign(buffer, 0, feed);
      buffer.erase(0, feed + 1);
      return true;
    }
    scanned = buffer.size();
    char chunk[65536];
    ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// The `next` cursor of a batch answer, which the server writes after the events.
std::optional<std::uint64_t> next_cursor(std::string_view answer) {
  constexpr std::string_view kKey = R"("next":)";
  auto at = answer.rfind(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t next = 0;
  const char* begin = answer.data() + at + kKey.size();
  auto [end, ec] = std::from_chars(begin, answer.data() + answer.size(), next);
  if (ec != std::errc()) return std::nullopt;
  return next;
}

// A served hub with one board on a pseudo-terminal.
struct ServedBoard {
  korl_test::TempHome home;
  korl_test::PtyBoard board;
  std::shared_ptr<korl_test::ScriptedBackend> backend =
      std::make_shared<korl_test::ScriptedBackend>(board);
  std::shared_ptr<hub::Hub> hub = hub::Hub::with_backend(backend);
  std::filesystem::path socket = home.korl_home() / "hub.sock";
  Result<hub::serve::Server> server = hub::serve::serve(hub, socket, "korl bench");
};

void BM_BoardsRoundTrip(benchmark::State& state) {
  ServedBoard served;
  if (!served.server) {
    state.SkipWithError(served.server.error().message().c_str());
    return;
  }
  int fd = connect_to(served.socket);
  const std::string request = "{\"request\":\"boards\"}\n";
  std::string buffer, line;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!send_all(fd, request) || !read_line(fd, buffer, line)) {
      state.SkipWithError("connection ended");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ::close(fd);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_BoardsRoundTrip)->Iterations(korl_bench::iterations(20000))->UseRealTime();

// The board has already filled its ring with log lines; each iteration reads all of them through
// the socket in batches of `max`, as a client that catches up with a busy board does.
void BM_ReadEvents(benchmark::State& state) {
  constexpr std::uint64_t kLines = 20'000;
  const auto max = static_cast<std::uint64_t>(state.range(0));
  ServedBoard served;
  if (!served.server) {
    state.SkipWithError(served.server.error().message().c_str());
    return;
  }
  auto attachment = hub::Hub::share(served.hub, kBoard, hub::MonitorOptions{});
  if (!attachment) {
    state.SkipWithError(attachment.error().message().c_str());
    return;
  }
  const hub::SessionId session = attachment->session();
  const std::uint64_t start = attachment->attached().start;
  std::vector<std::string> lines;
  for (std::uint64_t i = 0; i < kLines; ++i) {
    lines.push_back("I (" + std::to_string(i) + ") wifi: connected to ap, rssi -52 dBm, ch 6");
  }
  served.board.play_lines(lines);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (served.hub->end(session).value_or(0) < start + kLines) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the board's lines did not all arrive");
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::uint64_t until = *served.hub->end(session);

  int fd = connect_to(served.socket);
  std::string buffer, line;
  std::uint64_t events = 0;
  for (auto _ : state) {
    std::uint64_t cursor = start;
    while (cursor < until) {
      std::string request = "{\"request\":\"read\",\"session\":" + std::to_string(session) +
                            ",\"cursor\":" + std::to_string(cursor) +
                            ",\"max\":" + std::to_string(max) + ",\"wait_ms\":0,\"filter\":{}}\n";
      auto next =
          send_all(fd, request) && read_line(fd, buffer, line) ? next_cursor(line) : std::nullopt;
      if (!next || *next <= cursor) {
        state.SkipWithError("the read was not answered with a batch");
        ::close(fd);
        return;
      }
      events += *next - cursor;
      cursor = *next;
    }
  }
  ::close(fd);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadEvents)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return korl_bench::run_benchmarks(argc, argv);
}
