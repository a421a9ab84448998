// The firmware's footprint after a build, as the `size` event carries it: measured from the ELF
// file's sections against the chip's flash-mapped address windows, and compared with the app
// partition that espflash.toml gives (a partition table, or the flash size).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_core::json {
class Writer;
}

namespace korl_core::size {

struct Size {
  uint64_t flash = 0;                     // bytes of the image written to flash
  uint64_t ram = 0;                       // bytes of RAM the firmware's sections occupy
  std::optional<uint64_t> app_partition;  // the partition it must fit, when known

  bool operator==(const Size&) const = default;
};

// One entry of a partition table.
struct Partition {
  std::string name;
  uint64_t size = 0;
  bool app = false;  // of type application
  bool operator==(const Partition&) const = default;
};

// A measurement that could not be made is no failure of the build: its text becomes a warning.
template <typename T>
using Measured = std::expected<T, std::string>;

// The firmware at `firmware` for `target`, with the app partition of the project in `project_dir`.
// Fails with "could not read <path>: <reason>" or "could not size <path>: <measure's text>".
Measured<Size> read(const std::filesystem::path& firmware, std::string_view target,
                    const std::filesystem::path& project_dir);

// The ELF file's (flash, ram) for a target triple: allocated sections with file contents count in
// flash wherever they live; allocated sections outside the target's flash windows count in RAM,
// except a contents-less ".stack". Fails with "no memory map for <target>" for a triple without
// windows, or with the ELF reader's message.
Measured<std::pair<uint64_t, uint64_t>> measure(std::string bytes, std::string_view target);

// The size of the partition the application is flashed into, from the folder's espflash.toml;
// never fails: anything unreadable gives fewer keys, and then a default or nothing.
std::optional<uint64_t> app_partition(const std::filesystem::path& project_dir);

// A partition table as CSV text (name, type, subtype, offset, size, flags); unreadable lines are
// skipped.
std::vector<Partition> csv_table(std::string_view text);
// A partition table in its binary form: 32-byte entries up to the first without the 0xAA 0x50
// magic.
std::vector<Partition> binary_table(std::string_view bytes);

// "4M", "4 MB", "4096K", "0x400000", "4194304" (quoted or not) as bytes; nothing for anything
// else, including a result beyond 64 bits.
std::optional<uint64_t> parse_size(std::string_view text);

// Writes `flash`, `ram`, `app_partition` (null when absent) into an open object.
void write_keys(json::Writer& w, const Size& s);
// `flash` and `ram` required; `app_partition` may be missing or null; other keys ignored.
Result<Size> read_size(const nlohmann::ordered_json& j);

}  // namespace korl_core::size
