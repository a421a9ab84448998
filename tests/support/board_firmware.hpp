// The firmware a pseudo-terminal board runs, and what real boards print, for tests and
// benchmarks that follow a board end to end.
//
// The firmware is a real RISC-V ELF (as on the ESP32-C3) built with the cross toolchain: a defmt
// table of log statements at several levels and the application code of fixtures/board_app/,
// with debug information that names the Rust files and functions it stands for, so that korl
// decodes the board's defmt frames and resolves its panic backtrace against it as it would a Rust
// firmware's: "panicked at src/sensor.rs:12:9" comes through app::sensor::read_sensor at
// src/sensor.rs:12.
//
//   auto fw = korl_test::BoardFirmware::project(dir / "sensor");
//   korl_test::PtyBoard board;
//   board.on_reset(korl_test::board_output::boot("READY"));   // played at every reset
//   ... korl monitor --dir <fw.root> ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace korl_test {

struct BoardFirmware {
  std::filesystem::path elf;   // the project's release binary
  std::filesystem::path root;  // the project folder: the firmware's source paths lie inside it
  std::map<std::string, uint64_t> symbols;

  // A cargo project for the ESP32-C3 that logs with defmt, made in `dir`, with the firmware built
  // there from sources inside it and put where `cargo build --release` leaves the release binary.
  static BoardFirmware project(const std::filesystem::path& dir,
                               const std::string& name = "sensor");
};

namespace board_output {

// The ROM's greeting after a reset, with the reset reason line of `reset`.
std::string rom_boot(std::string_view reset = "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)");
// A text log line as esp-println writes it: "INFO - text".
std::string log(std::string_view level, std::string_view text);
// defmt frames from the firmware's table: one each at info, debug, warn and error level.
std::string defmt_logs();
// What those frames decode to, in order.
extern const char* const kDefmtTexts[4];
// The panic handler's block: its message and a backtrace through the application's functions.
std::string panic(const BoardFirmware& firmware, std::string_view message);
// A whole boot: the ROM greeting, text log lines at several levels, the defmt frames, then
// `last` as an info line.
std::string boot(std::string_view last = "READY");

}  // namespace board_output

}  // namespace korl_test
