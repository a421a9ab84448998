// Makes the recording that the README replays: a pseudo-terminal board running the test firmware
// boots, logs at several levels (text and defmt), panics and comes back up, while `korl monitor
// --record` follows it with the firmware's ELF. The frames are resolved when recorded, so the
// recording replays anywhere without the ELF.
//
//   korl_demo_recording examples/demo.jsonl
//
// The pseudo-terminal cannot be reset; korl's warning about that is left out of the file, and the
// events are spaced as a real boot would space them so that a replay in time looks like one.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/model/espflash.hpp"
#include "support/board_firmware.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace output = korl_test::board_output;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korl_demo_recording <recording.jsonl>\n";
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  korl_test::TempHome home;
  korl_test::TempDir work;
  korl_test::PtyBoard board("ttyACM0");
  const auto firmware = korl_test::BoardFirmware::project(work / "sensor");
  const fs::path project = firmware.root;
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  ports.push_back(korl_core::espflash::Port{
      .path = board.port().string(),
      .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "C3SENSOR"},
      .description = "USB JTAG/serial debug unit"});
  const fs::path listing = work.write("ports.json", ports.dump());
  board.on_reset(output::boot("ready, sampling every second") +
                 output::panic(firmware, "sensor channel out of range") +
                 output::rom_boot("rst:0xc (SW_CPU_RESET),boot:0xc (SPI_FAST_FLASH_BOOT)") +
                 output::log("INFO", "back up after the panic"));
  const fs::path raw = work / "raw.jsonl";
  korl_test::RunOptions options;
  options.env = {{"KORL_EXTRA_PORTS", listing.string()}, {"NO_COLOR", "1"}};
  options.cwd = project;
  auto r = korl_test::run_korl(
      {"monitor", "--record", raw.string(), "--until", "back up after the panic"}, options);
  if (r.status != 0) {
    std::cerr << r.err;
    return 1;
  }
  std::ifstream in(raw);
  std::ofstream file(out, std::ios::trunc);
  std::string line;
  uint64_t ts = 0;
  while (std::getline(in, line)) {
    auto event = nlohmann::ordered_json::parse(line);
    if (event.at("event") == "warning") continue;
    if (ts == 0) ts = event.at("ts").get<uint64_t>();
    ts += event.at("event") == "bytes" ? 0 : 40;
    event["ts"] = ts;
    file << event.dump() << "\n";
  }
  std::cout << "wrote " << out.string() << "\n";
  return 0;
}
