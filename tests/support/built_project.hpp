// A project already built, on a pseudo-terminal board that korl lists: what a test of a flash
// needs before its first korl starts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace korl_test {

// The target the built project is for (an ESP32-C6).
inline const std::string kBuiltTriple = "riscv32imac-unknown-none-elf";

// "blinky" for the ESP32-C6 in `work`, its release ELF in place so that a build has nothing to
// do; its korl.toml holds `korl_toml` unless that is empty. Its folder.
std::filesystem::path built_blinky(const TempDir& work, const std::string& korl_toml = "");

// A listing of one pseudo-terminal board with the USB serial number `serial`, for
// KORL_EXTRA_PORTS: the file's path.
std::filesystem::path board_listing(const TempDir& work, const std::filesystem::path& port,
                                    const std::string& serial);
// The same for several boards, each its port and serial number.
std::filesystem::path board_listing(
    const TempDir& work,
    const std::vector<std::pair<std::filesystem::path, std::string>>& boards);

// How a test starts korl, or the shell that types korl, beside such a board: the board's
// listing, no colour, a plain prompt and terminal, in `cwd`, with five minutes to end.
RunOptions beside_board(const std::filesystem::path& listing, const std::filesystem::path& cwd);

}  // namespace korl_test
