// Driving espflash for the two operations that run on a board's port directly (reading what the
// board says about itself, erasing its flash), reading espflash's failure output, and following a
// flash run's output for progress and the image size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/sys/exec.hpp"

namespace korl_core::espflash {

// What a connected board reports about itself, as espflash printed it.
struct BoardInfo {
  std::string chip;
  std::optional<std::string> revision;
  std::optional<std::string> crystal;
  std::optional<std::string> flash_size;
  std::optional<std::string> features;
  std::optional<std::string> mac;
  bool operator==(const BoardInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BoardInfo& info);

// Progress of writing one flash region, counted in blocks.
struct Written {
  uint32_t offset = 0;
  uint32_t done = 0;
  uint32_t total = 0;
  bool operator==(const Written&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Written& w);
Result<Written> written_from_json(const nlohmann::ordered_json& j);

// One line of a flash run's output as handed to the caller: its text (lent for the call) or the
// progress it carried.
struct OutputLine {
  std::string_view text;
};
using FlashOutput = std::variant<OutputLine, Written>;

// What one output line of a flash run means.
struct FlashLine {
  enum class Kind { Size, Written, Hidden };
  Kind kind = Kind::Hidden;
  uint64_t size = 0;  // Size: the firmware image's bytes
  Written written{};  // Written: the progress to report

  static FlashLine hidden() { return {}; }
  bool operator==(const FlashLine&) const = default;
};

// Follows one flash run's output, in the order espflash printed it, turning the debug log of the
// commands sent to the bootloader into per-region progress.
class FlashProgress {
 public:
  // Nothing for an ordinary line, which is passed on to people as it is.
  std::optional<FlashLine> line(std::string_view line);

 private:
  std::optional<FlashLine> command(std::string_view text);

  std::optional<Written> region_;
  std::optional<uint32_t> sequence_;
  std::ptrdiff_t depth_ = 0;  // brackets left open by a multi-line debug print
};

// espflash's board-info command on `port` (espflash picks one when absent), run from korl's bin
// folder with this process's environment while the hub has lent the port.
Result<BoardInfo> board_info(std::optional<std::string_view> port);
// espflash's erase-flash command on `port`; `output` decides where its output goes, and `held`
// is what the tool holds along with this process (exec::Command::held: the port's lock).
Result<void> erase_flash(std::optional<std::string_view> port, const exec::Output& output,
                         std::vector<int> held = {});

// The arguments of espflash's monitor: the speed, the port, --non-interactive unless a person
// is at the terminal, the ELF for backtraces and the defmt log format, then `extra` unchanged.
std::vector<std::string> monitor_args(std::optional<std::string_view> port,
                                      std::optional<uint32_t> baud,
                                      const std::optional<std::filesystem::path>& elf, bool defmt,
                                      bool interactive, const std::vector<std::string>& extra);
// espflash's own monitor in this terminal, with the toolchain environment, until it exits:
// CommandFailed naming "espflash monitor" for a non-zero exit, Interrupted for a signal. With a
// stop flag it runs in a process group of its own that holds the terminal, ended by the flag.
Result<void> monitor_command(std::optional<std::string_view> port, std::optional<uint32_t> baud,
                             const std::optional<std::filesystem::path>& elf, bool defmt,
                             bool interactive, const std::vector<std::string>& extra,
                             const exec::StopFlag& stop = {});
std::optional<BoardInfo> parse_board_info(std::string_view text);
// The error a failed board-info run stands for: a corrupted upload, else BoardUnreachable with
// espflash's own explanation or its exit status.
Error board_error(std::optional<std::string_view> port, const exec::Captured& output);
// The one-line explanation espflash printed for a failure.
std::optional<std::string> parse_error(std::string_view text);
// The image size from espflash's "App/part. size:" summary line.
std::optional<uint64_t> flash_size(std::string_view line);
// A hexadecimal field `name` of a command's debug print ("sequence: 1a" gives 26).
std::optional<uint32_t> field(std::string_view text, std::string_view name);

}  // namespace korl_core::espflash
