/*
 * Makes a cargo project with a real ELF in it, and composes the bytes a board running that
 * firmware would send. BoardFirmware::project writes the manifest, copies the Rust sources, has
 * DefmtFirmware build the ELF and reads its symbols back. The board_output functions then build on
 * the same data: defmt_logs refers to kEntries by position, and panic takes its addresses from the
 * symbols, so project has to run before panic.
 */
#include "support/board_firmware.hpp"

#include <cstdio>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/defmt_encoder.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace korl_test {
namespace fs = std::filesystem;

namespace {

// The position is the contract: entry i is what DefmtFirmware::index(i) refers to in defmt_logs,
// and kDefmtTexts[i] is its decoded text. The type in each placeholder must match the payload call
// there, as {=u8} goes with u8(71).
const std::vector<DefmtEntry> kEntries = {
    {"defmt_info", "wifi connected, ip {=str}", "app::net", "src/net.rs", 31},
    {"defmt_debug", "heap free: {=u32} bytes", "app", "src/main.rs", 20},
    {"defmt_warn", "temperature {=u8}C is high", "app::sensor", "src/sensor.rs", 58},
    {"defmt_error", "i2c read failed: {=u32}", "app::sensor", "src/sensor.rs", 77},
};

// Maps symbol names to addresses by running the toolchain's nm. When that prints nothing the map
// is empty, and panic falls back to zero addresses.
std::map<std::string, uint64_t> read_symbols(const fs::path& elf) {
  auto listed = run_program({"/usr/bin/env", "riscv64-unknown-elf-nm", elf.string()});
  std::map<std::string, uint64_t> symbols;
  std::istringstream in(listed.out);
  std::string line;
  while (std::getline(in, line)) {
    // "<address> <kind> <name>"; undefined symbols have no address.
    std::istringstream fields(line);
    std::string address, kind, name;
    // An undefined symbol yields two fields only, so the third read fails and the line is skipped.
    // A name with spaces, as the JSON names of defmt symbols can have, is cut at its first space;
    // the mangled names panic looks up have none.
    if (fields >> address >> kind >> name) symbols[name] = std::stoull(address, nullptr, 16);
  }
  return symbols;
}

std::string wire(const DefmtPayload& payload) {
  auto bytes = defmt_wire(payload.bytes());
  // Built from iterators because a frame contains zero bytes, which would end a C string early.
  return {bytes.begin(), bytes.end()};
}

}  // namespace

// Each text is the format in kEntries with the argument from defmt_logs filled in, so a change to
// one of the three needs the others changed too.
const char* const board_output::kDefmtTexts[4] = {"wifi connected, ip 192.168.4.2",
                                                  "heap free: 245760 bytes",
                                                  "temperature 71C is high", "i2c read failed: 5"};

BoardFirmware BoardFirmware::project(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir / ".cargo");
  std::FILE* f = std::fopen((dir / "Cargo.toml").c_str(), "w");
  // The doubled braces come out single, since this text passes through fmt::format.
  std::fputs(fmt::format("[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                         "[dependencies]\nesp-hal = {{ version = \"1.0.0\", features = "
                         "[\"esp32c3\"] }}\ndefmt = \"0.3\"\n",
                         name)
                 .c_str(),
             f);
  std::fclose(f);
  f = std::fopen((dir / ".cargo" / "config.toml").c_str(), "w");
  std::fputs("[build]\ntarget = \"riscv32imc-unknown-none-elf\"\n", f);
  std::fclose(f);
  // The Rust sources the firmware stands for, so that frames and log statements point at lines
  // that say what they do.
  const fs::path app = fs::path(KORL_TEST_FIXTURE_SOURCE_DIR) / "board_app";
  std::error_code copied;
  fs::copy(app / "src", dir / "src",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, copied);
  // The error code keeps a failed copy from throwing: the test is marked failed and the build
  // still goes on.
  EXPECT_FALSE(copied) << "copying the firmware's sources: " << copied.message();
  DefmtOptions options;
  options.sources = {app / "board_app.cpp"};
  auto built = DefmtFirmware::build(dir, kEntries, options);
  BoardFirmware fw;
  // The folder repeats the target triple written to .cargo/config.toml above; change both
  // together.
  fw.elf = dir / "target" / "riscv32imc-unknown-none-elf" / "release" / name;
  fw.root = dir;
  fs::create_directories(fw.elf.parent_path());
  std::error_code ec;
  fs::copy_file(built.elf, fw.elf, fs::copy_options::overwrite_existing, ec);
  // Read from the very ELF korl will find, so that the backtrace addresses resolve in it.
  fw.symbols = read_symbols(fw.elf);
  return fw;
}

namespace board_output {

std::string rom_boot(std::string_view reset) {
  return fmt::format(
      "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n{}\r\nSPIWP:0xee\r\n"
      "mode:DIO, clock div:1\r\nload:0x3fcd5820,len:0x1714\r\nload:0x403cc710,len:0x968\r\n"
      "entry 0x403cc710\r\n",
      reset);
}

std::string log(std::string_view level, std::string_view text) {
  return fmt::format("{} - {}\r\n", level, text);
}

std::string defmt_logs() {
  return wire(DefmtPayload(DefmtFirmware::index(0)).str("192.168.4.2")) +
         wire(DefmtPayload(DefmtFirmware::index(1)).u32(245760)) +
         wire(DefmtPayload(DefmtFirmware::index(2)).u8(71)) +
         wire(DefmtPayload(DefmtFirmware::index(3)).u32(5));
}

std::string panic(const BoardFirmware& firmware, std::string_view message) {
  std::string text = "\r\n\r\n====================== PANIC ======================\r\n";
  text += fmt::format("panicked at src/sensor.rs:12:9:\r\n{}\r\n\r\nBacktrace:\r\n\r\n", message);
  // The panic handler, app::sensor::read_sensor and app::main.
  for (const char* name : {"rust_begin_unwind", "_ZN3app6sensor11read_sensor17h4f1c9a2e6b3d8c75E",
                           "_ZN3app4main17hb07e5d2c19a4f386E"}) {
    auto found = firmware.symbols.find(name);
    // A name not found still prints a line, 0x00000000, so the backtrace keeps its three entries.
    uint64_t address = found == firmware.symbols.end() ? 0 : found->second;
    text += fmt::format("0x{:08x}\r\n", address);
  }
  return text;
}

std::string boot(std::string_view last) {
  // `last` closes the output, so a monitor that waits for it has been sent everything else by
  // then.
  return rom_boot() + log("INFO", "esp-hal 1.0.0 sensor v0.1.0 starting") +
         log("DEBUG", "clocks: cpu 160 MHz, apb 80 MHz") + defmt_logs() +
         log("WARN", "no calibration stored, using defaults") +
         log("ERROR", "sensor 2 did not answer, retrying") + log("INFO", last);
}

}  // namespace board_output

}  // namespace korl_test
