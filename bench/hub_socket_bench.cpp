// Round trips over the hub socket: how long one request line takes to be answered (median and
// 99th percentile), and how many answer lines per second one client receives in a stream.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/hub/serve.hpp"
#include "support/temp_home.hpp"

namespace {

using korl_core::hub::serve::Wire;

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

// Reads through the next line feed; false at the end of the stream.
bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    auto feed = buffer.find('\n');
    if (feed != std::string::npos) {
      line.assign(buffer, 0, feed);
      buffer.erase(0, feed + 1);
      return true;
    }
    char chunk[65536];
    ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

constexpr std::string_view kRequest = R"({"request":"boards"})";
// The shape of one answered event line of a read, as a board's text line travels.
const std::string kEvent =
    R"({"seq":1234,"ts":1765630000000,"event":"line","text":"I (1234) app: temperature 21.5 C, )"
    R"(humidity 40 %","level":"info","module":"app"})";

void BM_RoundTrip(benchmark::State& state) {
  korl_test::TempDir dir;
  auto server = korl_core::hub::serve::listen(dir / "hub.sock", [](Wire& wire) {
    while (auto line = wire.next_line()) {
      if (!wire.send_line(R"({"response":"boards","boards":[]})")) break;
    }
    wire.close();
  });
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  int fd = connect_to(dir / "hub.sock");
  std::string request = std::string(kRequest) + "\n";
  std::string buffer, line;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!read_line(fd, buffer, line)) {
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
BENCHMARK(BM_RoundTrip)->Iterations(20000);

// One request answered by a stream of event lines, as a read of a busy board is.
void BM_EventLines(benchmark::State& state) {
  const auto per_request = static_cast<std::size_t>(state.range(0));
  korl_test::TempDir dir;
  auto server = korl_core::hub::serve::listen(dir / "hub.sock", [per_request](Wire& wire) {
    while (auto line = wire.next_line()) {
      for (std::size_t i = 0; i < per_request; ++i) {
        if (!wire.send_line(kEvent)) return;
      }
    }
    wire.close();
  });
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  int fd = connect_to(dir / "hub.sock");
  std::string request = std::string(kRequest) + "\n";
  std::string buffer, line;
  for (auto _ : state) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (std::size_t i = 0; i < per_request; ++i) {
      if (!read_line(fd, buffer, line)) {
        state.SkipWithError("connection ended");
        break;
      }
    }
  }
  ::close(fd);
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * per_request), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventLines)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
