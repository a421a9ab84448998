// A simulated ESP32-C3 on a pseudo-terminal, for trying korl without a board:
//
//   korl-sim-board <folder>
//
// The folder receives ports.json (a port record for KORL_EXTRA_PORTS, written once the board is
// listening) and sensor/, a cargo project holding the board's firmware as its release binary, so
// that korl decodes the board's defmt frames and resolves its panic backtrace. Every time korl
// opens the port (which resets a board) the board boots, logs as text and with defmt, panics and
// boots again; then it reports a sample every two seconds. It answers each line it receives:
// "panic" makes it panic again, "status" reports its uptime, anything else is echoed.
//
// It runs until Ctrl+C or SIGTERM and then removes ports.json, so that a korl still pointed at
// it says the file is gone instead of opening a port that no longer exists.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/espflash.hpp"
#include "support/board_firmware.hpp"
#include "support/defmt_encoder.hpp"
#include "support/pty_board.hpp"

namespace fs = std::filesystem;
namespace output = korl_test::board_output;
using namespace std::chrono;

namespace {

constexpr const char* kBoardId = "C3SIM0001";

// Written beside and renamed into place: korl may list the ports while the file is written.
bool write_ports(const fs::path& file, const fs::path& port) {
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  ports.push_back(korl_core::espflash::Port{
      .path = port.string(),
      .usb = korl_core::espflash::Usb{.vid = 0x303A,
                                      .pid = 0x1001,
                                      .serial_number = kBoardId,
                                      .manufacturer = "Espressif",
                                      .product = "USB JTAG/serial debug unit"},
      .description = "Espressif USB JTAG/serial debug unit"});
  const fs::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << ports.dump(2) << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(partial, file, ec);
  return !ec;
}

std::string panic_and_reboot(const korl_test::BoardFirmware& firmware) {
  return output::panic(firmware, "sensor channel out of range") +
         output::rom_boot("rst:0xc (SW_CPU_RESET),boot:0xc (SPI_FAST_FLASH_BOOT)") +
         output::log("INFO", "back up after the panic");
}

// What the board's loop reports: text lines, and a defmt frame from the firmware's table every
// third time.
std::string sample(unsigned n) {
  if (n % 3 == 2) {
    auto frame = korl_test::defmt_wire(
        korl_test::DefmtPayload(korl_test::DefmtFirmware::index(1)).u32(245760 - 128 * n).bytes());
    return {frame.begin(), frame.end()};
  }
  return output::log("INFO", fmt::format("sample {}: {}.{} C", n, 21 + n % 4, n % 10));
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view usage = "usage: korl-sim-board <folder>\n";
  // An option is never a folder: a mistyped one would otherwise build a project under its name.
  // A folder whose name begins with "-" follows "--".
  std::vector<std::string> rest;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && (arg == "--help" || arg == "-h")) {
      std::cout << usage
                << "Plays a simulated ESP32-C3 on a pseudo-terminal; the folder receives "
                   "ports.json (for KORL_EXTRA_PORTS) and the board's firmware project.\n";
      return 0;
    } else if (!options_end && arg.size() > 1 && arg.front() == '-') {
      std::cerr << "korl-sim-board: unknown option " << arg << "\n" << usage;
      return 2;
    } else {
      rest.emplace_back(arg);
    }
  }
  if (rest.size() != 1) {
    std::cerr << usage;
    return 2;
  }
  // Signals are taken by the main loop, so that the board's thread never sees one and the
  // pseudo-terminal is closed and ports.json removed on the way out.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const fs::path folder = fs::absolute(rest.front());
  std::error_code ec;
  fs::create_directories(folder, ec);
  const auto firmware = korl_test::BoardFirmware::project(folder / "sensor");
  if (!fs::is_regular_file(firmware.elf)) {
    std::cerr << "korl-sim-board: could not build the board's firmware (is "
                 "riscv64-unknown-elf-gcc installed? run scripts/setup.sh --tests)\n";
    return 1;
  }

  korl_test::PtyBoard board("ttyACM0");
  const auto started = steady_clock::now();
  // Called on the board's thread only, which owns `typed`.
  board.on_receive([&, typed = std::string()](std::string_view got) mutable {
    std::string reply;
    for (char c : got) {
      if (c != '\r' && c != '\n') {
        typed += c;
        continue;
      }
      if (typed.empty()) continue;
      if (typed == "panic") {
        reply += panic_and_reboot(firmware);
      } else if (typed == "status") {
        auto up = duration_cast<seconds>(steady_clock::now() - started).count();
        reply += output::log("INFO", fmt::format("up {} s, board {}", up, kBoardId));
      } else {
        reply += output::log("INFO", fmt::format("received `{}`", typed));
      }
      typed.clear();
    }
    return reply;
  });

  const fs::path ports = folder / "ports.json";
  if (!write_ports(ports, board.port())) {
    std::cerr << "korl-sim-board: could not write " << ports.string() << "\n";
    return 1;
  }
  std::cout << "simulated ESP32-C3 " << kBoardId << " on " << board.port().string() << "\n"
            << "firmware project: " << firmware.root.string() << "\n"
            << "export KORL_EXTRA_PORTS=" << ports.string() << "\n"
            << "Ctrl+C stops the board." << std::endl;

  int resets = 0;
  unsigned samples = 0;
  auto next_sample = steady_clock::now();
  for (;;) {
    // A reset started the boot: the loop's samples follow it.
    if (board.wait_for_resets(resets + 1, korl_test::PtyBoard::Deadline(milliseconds(100)))) {
      resets = board.resets();
      board.clear_received();
      board.play(output::boot("ready, sampling every 2 s"), milliseconds(400));
      board.play(panic_and_reboot(firmware), milliseconds(400));
      next_sample = steady_clock::now() + seconds(3);
    }
    // Samples are played only when the board has sent everything before them: while no one
    // reads the port, they would otherwise pile up and come out stale after the next boot.
    if (steady_clock::now() >= next_sample &&
        board.wait_until_played(korl_test::PtyBoard::Deadline(milliseconds(0)))) {
      board.play(sample(samples++));
      next_sample = steady_clock::now() + seconds(2);
    }
    const timespec poll{};
    if (sigtimedwait(&stop, nullptr, &poll) > 0) break;
  }
  fs::remove(ports, ec);
  std::cout << "stopped" << std::endl;
  return 0;
}
