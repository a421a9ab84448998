// The cross-compiled firmware fixtures built with the tests: real ELF files with DWARF, and the
// symbol listings that tell tests where each function landed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace korl_test {

// The path of a built fixture file ("riscv.elf", "riscv.nm").
std::filesystem::path fixture(const std::string& name);
// A fixture's symbol listing (nm output): each symbol's address by name.
std::map<std::string, uint64_t> symbol_listing(const std::string& name);

}  // namespace korl_test
