// A large recording for the desktop's replay benchmarks, written as korl records a board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace korl_bench {

// Lines of a busy sensor firmware with levels and modules, about 110 bytes each, with a boot now
// and then, until the file holds `bytes`.
inline std::filesystem::path write_recording(const std::filesystem::path& path,
                                             std::uint64_t bytes) {
  std::ofstream out(path);
  std::uint64_t written = 0;
  std::uint64_t ts = 1'800'000'000'000;
  for (std::uint64_t i = 0; written < bytes; ++i, ts += 3) {
    std::string line =
        i % 50'000 == 0
            ? fmt::format(
                  R"j({{"ts":{},"event":"boot","reason":"power_on","code":1,"raw":"rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)"}})j",
                  ts)
            : fmt::format(
                  R"({{"ts":{},"event":"line","text":"sample {} temperature=21.{} humidity=48.{}","level":"info","module":"sensor::read"}})",
                  ts, i, i % 10, i % 7);
    out << line << '\n';
    written += line.size() + 1;
  }
  return path;
}

}  // namespace korl_bench
