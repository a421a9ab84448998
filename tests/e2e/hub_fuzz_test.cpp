// The board hub under a hostile local client: a serving `korl monitor` of three boards, an honest
// `korl monitor` following one of them through it, and tests/support/hub_fuzz.py keeping eight
// connections busy with mutated requests of every kind. The server must stay up and answer a
// fresh client, give back what the connections took once they have closed, and the follower must
// print every line of its board or say where lines may be missing.
//
// KORL_HUB_FUZZ_SECONDS sets how long the fuzz runs (default 12) and KORL_HUB_FUZZ_SEED its seed
// (default 1); scripts/hub-fuzz.sh runs it for longer.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/records.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/socket_peer.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned long setting(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  unsigned long parsed = 0;
  if (value == nullptr) return fallback;
  auto [end, ec] = std::from_chars(value, value + std::char_traits<char>::length(value), parsed);
  return ec == std::errc() && *end == '\0' ? parsed : fallback;
}

// A process's resident memory in KiB, from /proc; nothing once it has gone.
std::optional<unsigned long> resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// Where the follower's printed lines of its board skip numbers with no notice before them: each
// entry reads "after N came M". A notice is a warning that names missing output or counts what
// was lost.
std::vector<std::string> silent_gaps(const std::string& printed, std::string_view prefix,
                                     std::size_t& lines) {
  std::vector<std::string> gaps;
  std::optional<unsigned long> last;
  bool told = false;
  std::size_t start = 0;
  while (start < printed.size()) {
    std::size_t end = printed.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    auto event = nlohmann::json::parse(printed.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!event.is_object()) continue;
    const std::string kind = event.value("event", "");
    if (kind == "warning") {
      const std::string message = event.value("message", "");
      if (event.contains("lost") || message.find("may be missing") != std::string::npos) {
        told = true;
      }
      continue;
    }
    if (kind != "line") continue;
    const std::string text = event.value("text", "");
    if (!text.starts_with(prefix)) continue;
    const unsigned long number = std::strtoul(text.c_str() + prefix.size(), nullptr, 10);
    ++lines;
    if (last && number != *last + 1 && !told) {
      gaps.push_back(fmt::format("after {} came {}: {}", *last, number, printed.substr(
          start > 600 ? start - 600 : 0, std::min<std::size_t>(start, 600))));
    }
    last = number;
    told = false;
  }
  return gaps;
}

TEST(HubUnderFuzz, TheServerStaysUpGivesBackWhatConnectionsTookAndTheFollowerHearsOfEveryGap) {
  const unsigned long seconds = setting("KORL_HUB_FUZZ_SECONDS", 12);
  const unsigned long seed = setting("KORL_HUB_FUZZ_SEED", 1);
  SCOPED_TRACE(fmt::format("KORL_HUB_FUZZ_SEED={} KORL_HUB_FUZZ_SECONDS={}", seed, seconds));
  korl_test::TempHome home;
  korl_test::TempDir work;
  std::vector<std::unique_ptr<korl_test::PtyBoard>> boards;
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (int i = 0; i < 3; ++i) {
    boards.push_back(std::make_unique<korl_test::PtyBoard>(fmt::format("ttyACM{}", i)));
    // A real board does not wait for its port to be opened again after a borrower let go.
    boards.back()->drop_while_closed(20ms);
    ports.push_back({{"path", boards.back()->port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001},
                              {"serial_number", fmt::format("C3FUZZ{}", i)}}},
                     {"description", "USB JTAG/serial debug unit"}});
  }
  const fs::path listed = work.write("ports.json", ports.dump());
  korl_test::RunOptions options;
  // A small quarantine, so that the sanitizer's own keeping of freed memory does not pass for
  // memory the server holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {{"KORL_EXTRA_PORTS", listed.string()},
                 {"NO_COLOR", "1"},
                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4"}};
  options.cwd = work.path();
  options.deadline = std::chrono::seconds(seconds + 240);
  const fs::path socket = home.korl_home() / "hub.sock";

  auto serving = korl_test::start_korl({"monitor", "--json", "--port", boards[0]->port().string()},
                                       options);
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(socket); }, 60s)) << serving->err();
  auto follower = korl_test::start_korl(
      {"monitor", "--json", "--port", boards[1]->port().string()}, options);
  ASSERT_TRUE(follower->wait_for_err("going through it", 60s)) << follower->err();

  // Numbered lines at 100 a second from each board, for the fuzz and a little after it.
  const std::size_t count = (seconds + 20) * 100;
  for (std::size_t b = 0; b < boards.size(); ++b) {
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t n = 0; n < count; ++n) lines.push_back(fmt::format("board {} line {}", b, n));
    boards[b]->play_lines(lines, 10ms);
  }
  ASSERT_TRUE(follower->wait_for_out("board 1 line", 60s)) << follower->err();
  const unsigned long before = resident_kib(serving->pid()).value_or(0);
  const auto measured_from = std::chrono::steady_clock::now();

  std::atomic<bool> fuzzing{true};
  std::atomic<unsigned long> peak{before};
  std::thread sampler([&] {
    while (fuzzing.load()) {
      if (auto now = resident_kib(serving->pid())) peak = std::max(peak.load(), *now);
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string script = fs::path(KORL_TEST_BIN_DIR).parent_path() / "hub_fuzz.py";
  korl_test::RunOptions fuzz_options;
  fuzz_options.deadline = std::chrono::seconds(seconds + 60);
  auto fuzz = korl_test::run_program(
      {"/usr/bin/python3", script, socket.string(), std::to_string(seconds), std::to_string(seed),
       listed.string(), work.path().string()},
      fuzz_options);
  fuzzing = false;
  sampler.join();
  ASSERT_EQ(fuzz.status, 0) << fuzz.err;
  ASSERT_TRUE(korl_test::process_runs(serving->pid())) << serving->err();

  // A fresh client is answered.
  korl_test::SocketPeer fresh(socket);
  ASSERT_TRUE(fresh.connected());
  auto hello = fresh.ask(R"({"request":"hello","client":"after","version":5})");
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->starts_with(R"({"response":"hello")")) << *hello;
  fresh.disconnect();

  // What the connections took is given back once they have closed: the server settles to its
  // level before the fuzz, give or take the boards' rings filling meanwhile and what the
  // allocator keeps beside them. The address sanitizer puts red zones around each line and gives
  // back only the pages that hold nothing: the lines the boards sent during the fuzz share its
  // pages with what the connections freed, and the shadow of every page it gave back stays.
  // A 12 s fuzz leaves it 20 to 30 MiB above its level; the test of connections that held large
  // requests holds the giving back itself.
#if defined(__SANITIZE_ADDRESS__)
  constexpr unsigned long kCachedKib = 32 * 1024;
  constexpr unsigned long kLineBytes = 1024;
#else
  constexpr unsigned long kCachedKib = 8 * 1024;
  constexpr unsigned long kLineBytes = 512;
#endif
  unsigned long after = 0;
  unsigned long allowed = 0;
  unsigned long lowest = peak;
  korl_test::eventually(
      [&] {
        const auto lines = static_cast<unsigned long>(
            boards.size() * 100 *
            std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from)
                .count());
        allowed = before + kCachedKib +
                  std::min(lines * kLineBytes, 2 * boards.size() * korl_core::hub::kRingBytes) /
                      1024;
        after = resident_kib(serving->pid()).value_or(0);
        lowest = std::min(lowest, after);
        return after <= allowed;
      },
      30s);
  std::cout << fmt::format("{}; resident memory of the server: {} KiB before, {} KiB at its peak, "
                           "{} KiB after\n",
                           fuzz.out.substr(0, fuzz.out.find('\n')), before, peak.load(), after);
  EXPECT_LE(after, allowed) << "before " << before << " KiB, peak " << peak << " KiB, lowest after "
                            << lowest << " KiB";

  // What the follower printed while the server served: the hand-over at the server's end has
  // rules of its own (a board unread for a moment), which the hand-over's tests hold.
  const std::string followed = follower->out();
  serving->signal(SIGINT);
  EXPECT_EQ(serving->wait(60s), 130) << serving->err();
  follower->signal(SIGINT);
  EXPECT_EQ(follower->wait(60s), 130) << follower->err();

  std::size_t lines = 0;
  const auto gaps = silent_gaps(followed, "board 1 line ", lines);
  EXPECT_GT(lines, 100u) << follower->err();
  std::string listed_gaps;
  for (std::size_t i = 0; i < gaps.size() && i < 5; ++i) listed_gaps += "\n  " + gaps[i];
  EXPECT_TRUE(gaps.empty()) << "the follower skipped lines without a word, " << gaps.size()
                            << " times:" << listed_gaps << "\n"
                            << follower->err();
}

// Connections that each leave the server holding a request line of a megabyte, the longest it
// reads, not yet ended: once they close, the server's memory goes back to where it was, whatever
// the allocator does with blocks of that size (the system's keeps them at the top of a heap that
// a connection's thread shares, the address sanitizer's in its quarantine).
TEST(HubUnderFuzz, WhatConnectionsHeldIsGivenBackOnceTheyClose) {
  constexpr int kConnections = 32;
  korl_test::TempHome home;
  korl_test::TempDir work;
  korl_test::PtyBoard board("ttyACM0");
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  ports.push_back({{"path", board.port().string()},
                   {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3HELD"}}},
                   {"description", "USB JTAG/serial debug unit"}});
  korl_test::RunOptions options;
  // As in the test above: the sanitizer's quarantine keeps up to 256 MB of what was freed
  // resident by default, and how much of the connections' megabytes sits there when the server
  // is measured depends on how busy the machine is (once 496 MB after, on two busy cores).
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {{"KORL_EXTRA_PORTS", work.write("ports.json", ports.dump()).string()},
                 {"NO_COLOR", "1"},
                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=4"}};
  options.cwd = work.path();
  const fs::path socket = home.korl_home() / "hub.sock";
  auto serving = korl_test::start_korl({"monitor", "--json", "--port", board.port().string()},
                                       options);
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(socket); }, 60s)) << serving->err();
  {
    korl_test::SocketPeer first(socket);
    ASSERT_TRUE(first.ask(R"({"request":"hello","client":"before","version":5})"));
  }
  const unsigned long before = resident_kib(serving->pid()).value_or(0);

  const std::string unfinished =
      R"({"request":"hello","client":")" + std::string(1000 * 1000, 'x');
  std::vector<std::unique_ptr<korl_test::SocketPeer>> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<korl_test::SocketPeer>(socket));
    ASSERT_TRUE(peers.back()->connected());
    peers.back()->send(unfinished);
  }
  // The server has read them: it holds some 32 MB more.
  unsigned long held = 0;
  ASSERT_TRUE(korl_test::eventually(
      [&] {
        held = resident_kib(serving->pid()).value_or(0);
        return held >= before + 24 * 1024;
      },
      60s))
      << "before " << before << " KiB, now " << held << " KiB";
  peers.clear();

  // What a heap's top keeps for reuse (8 MiB), the reserve of the board's reader kept beside it,
  // and a little the allocator keeps elsewhere. The address sanitizer keeps the shadow of what
  // it gave back, an eighth of it.
  unsigned long allowed = before + 16 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  allowed += (held - before) / 8;
#endif
  unsigned long after = 0;
  korl_test::eventually(
      [&] {
        after = resident_kib(serving->pid()).value_or(0);
        return after <= allowed;
      },
      30s);
  EXPECT_LE(after, allowed) << "before " << before << " KiB, holding " << held << " KiB";
  std::cout << fmt::format("resident memory of the server: {} KiB before, {} KiB holding the "
                           "connections' requests, {} KiB after\n",
                           before, held, after);
  serving->signal(SIGINT);
  EXPECT_EQ(serving->wait(60s), 130) << serving->err();
}

}  // namespace
