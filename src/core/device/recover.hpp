// Reading a failed espflash run: is the board missing, did its bootloader stay silent, or did the
// upload arrive corrupted? Also the flash step's single retry at 115200 baud for a silent
// bootloader, and the outcomes that only a person can fix.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_core::recover {

// What a person has to do before the flash can work.
enum class HumanAction { DownloadMode, Replug };

std::string_view action_name(HumanAction action);  // "download_mode", "replug"

struct NeedsHuman {
  HumanAction action = HumanAction::Replug;
  std::string message;
  bool operator==(const NeedsHuman&) const = default;
};

inline constexpr std::string_view kReplugMessage =
    "the board is not on the USB bus. Ask a person to plug it in (or unplug and replug it) with a "
    "data cable, then try again.";
inline constexpr std::string_view kDownloadModeMessage =
    "korl could not get the bootloader to answer, also at 115200 baud. Ask a person to hold BOOT, "
    "tap RESET, release BOOT, and then flash again.";
inline constexpr std::string_view kRetrySentence =
    "The bootloader did not answer; trying again at 115200 baud";
inline constexpr uint32_t kSlowBaud = 115200;

void to_json(nlohmann::ordered_json& j, const NeedsHuman& n);
Result<NeedsHuman> needs_human_from_json(const nlohmann::ordered_json& j);

using Lines = std::span<const std::string>;

// UploadCorrupted naming the command whose data the bootloader rejected, when the lines show one.
std::optional<Error> upload_corrupted(Lines lines);
// The bootloader did not answer (and the port was not merely busy, nor the upload corrupted).
bool connection_failed(Lines lines);
// The board is not there at all.
bool board_missing(const Error& error, Lines lines);
// A failed flash with a corrupted upload becomes UploadCorrupted; everything else is unchanged.
Result<void> explain(Result<void> result, Lines lines);
// BoardUnreachable on `port` when a failed tool's output shows that something else holds the
// port ("Device or resource busy" is looked for in every line before "Resource busy").
std::optional<Error> busy_port(Lines lines, std::string_view port);
std::optional<NeedsHuman> diagnose(const Error& error, Lines lines, bool at_slow_baud);

// The outcome of one flash step: the last attempt's output lines and result.
struct Flashed {
  std::vector<std::string> lines;
  Result<void> result;
  bool at_slow_baud = false;

  std::optional<NeedsHuman> needs_human() const;
};

// One flash at the given speed (absent: the flash command's default), collecting its output lines.
using Attempt =
    std::function<Result<void>(std::optional<uint32_t> baud, std::vector<std::string>& lines)>;
using Report = std::function<void(std::string_view sentence)>;

// Runs `attempt`, and once more at 115200 baud when the bootloader did not answer at another
// speed and the job was not cancelled. Never fails itself: the failure is in the result.
Flashed flash_with_retry(std::optional<uint32_t> baud, const std::atomic<bool>& cancel,
                         const Report& report, const Attempt& attempt);

}  // namespace korl_core::recover
