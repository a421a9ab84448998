/*
 * Judges a flash by the lines it left and the error it ended with, and decides whether to try
 * again slowly and whether a person must step in. flash_with_retry makes one or two attempts, lets
 * explain replace a general error when the lines show a corrupted upload, and returns the last
 * attempt's lines and result in a Flashed. Its needs_human then passes these to diagnose. The
 * decisions rest largely on fixed, case-sensitive phrases, so a change in the tool's wording can
 * change the outcome.
 */
#include "core/device/recover.hpp"

#include <array>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace korl_core::recover {
namespace {

using Patterns = std::span<const std::string_view>;

// Keep the longer text first: busy_port tries these in order and reports the first one it finds.
constexpr std::array<std::string_view, 2> kBusy = {"Device or resource busy", "Resource busy"};
constexpr std::array<std::string_view, 1> kBootloaderError = {"The bootloader returned an error"};
// These count only together with kBootloaderError. The first stops after "0x" so that it matches
// whatever number follows.
constexpr std::array<std::string_view, 5> kBadData = {
    "Other (0x", "Received message has invalid CRC", "Invalid message received", "Bad data length",
    "Bad data checksum"};
constexpr std::array<std::string_view, 6> kNoAnswer = {
    "Error while connecting to device",
    "Failed to connect to the device",
    "Download mode successfully detected, but getting no sync reply",
    "Timeout while running",
    "espflash::connection",
    "espflash::flash_connect"};
constexpr std::array<std::string_view, 4> kNoPort = {
    "Serial port not found", "Failed to open serial port", "espflash::serial_not_found",
    "espflash::no_serial"};

bool contains_any(std::string_view text, Patterns patterns) {
  for (auto p : patterns) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool any_line(Lines lines, Patterns patterns) {
  for (const auto& line : lines) {
    if (contains_any(line, patterns)) return true;
  }
  return false;
}

// The command a line says failed: the text after "Error while running " up to the next such
// phrase, which must end in " command".
std::optional<std::string_view> failed_command(std::string_view line) {
  constexpr std::string_view kRunning = "Error while running ";
  constexpr std::string_view kCommand = " command";
  auto at = line.find(kRunning);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kRunning.size());
  // Without a second phrase find gives npos and the whole rest stays: "Error while running
  // FlashData command" leaves "FlashData command", and cutting " command" gives "FlashData".
  rest = rest.substr(0, rest.find(kRunning));
  if (!rest.ends_with(kCommand)) return std::nullopt;
  return text::trim(rest.substr(0, rest.size() - kCommand.size()));
}

}  // namespace

// needs_human_from_json accepts exactly these two names, so change both places together.
std::string_view action_name(HumanAction action) {
  return action == HumanAction::DownloadMode ? "download_mode" : "replug";
}

void to_json(nlohmann::ordered_json& j, const NeedsHuman& n) {
  j = nlohmann::ordered_json::object();
  j["action"] = action_name(n.action);
  j["message"] = n.message;
}

Result<NeedsHuman> needs_human_from_json(const nlohmann::ordered_json& j) {
  auto reader = KORL_TRY(json::ObjectReader::of(j, "needs_human"));
  std::string action = KORL_TRY(reader.text("action"));
  NeedsHuman n;
  if (action == "download_mode") {
    n.action = HumanAction::DownloadMode;
  } else if (action == "replug") {
    n.action = HumanAction::Replug;
  } else {
    return fail(json::read_error("unknown human action `" + action + "`"));
  }
  n.message = KORL_TRY(reader.text("message"));
  return n;
}

// Needs three signs, which may be on different lines: the bootloader's error, a bad-data text, and
// a failed command that is one of the three below. The first such command is the one reported.
std::optional<Error> upload_corrupted(Lines lines) {
  if (!any_line(lines, kBootloaderError) || !any_line(lines, kBadData)) return std::nullopt;
  for (const auto& line : lines) {
    auto command = failed_command(line);
    if (command &&
        (*command == "FlashDeflData" || *command == "FlashData" || *command == "MemData")) {
      return Error{error::UploadCorrupted{std::string(*command)}};
    }
  }
  return std::nullopt;
}

// A busy port or a corrupted upload overrides the no-answer phrases, so neither leads to a slow
// retry or to the download-mode message.
bool connection_failed(Lines lines) {
  return any_line(lines, kNoAnswer) && !any_line(lines, kBusy) && !upload_corrupted(lines);
}

bool unreachable_detail_missing(std::string_view detail) {
  // Busy is tested first because a port in use is present, even if the same detail also says "not
  // found".
  if (contains_any(detail, kBusy)) return false;
  constexpr std::array<std::string_view, 2> kGone = {"not found", "No such file"};
  return contains_any(detail, kGone) || contains_any(detail, kNoPort);
}

bool board_missing(const Error& error, Lines lines) {
  if (const auto* unreachable = error.get<error::BoardUnreachable>()) {
    return unreachable_detail_missing(unreachable->detail);
  }
  // With no ports to choose from, nothing is attached; with some listed, the person only has to
  // pick one.
  if (const auto* required = error.get<error::PortRequired>()) return required->ports.empty();
  if (error.is<error::BoardNotAttached>()) return true;
  // A flash through another process's hub comes back as that hub's report: decide by its code,
  // with the sentence standing in for the data, so both kinds of hub diagnose alike.
  if (const auto* remote = error.get<error::Remote>()) {
    const std::string& sentence = remote->value.message;
    switch (remote->value.code) {
      case ErrorCode::BoardUnreachable:
        return unreachable_detail_missing(sentence);
      case ErrorCode::PortRequired:
        // The remote report has a sentence but no port list, so it is compared with the sentence
        // built from a default PortRequired.
        return sentence == Error{error::PortRequired{}}.message();
      case ErrorCode::BoardNotAttached:
        return true;
      default:
        break;
    }
  }
  return any_line(lines, kNoPort) && !any_line(lines, kBusy);
}

Result<void> explain(Result<void> result, Lines lines) {
  // Success and interruption pass through as they are, so a cancelled flash is never reported as
  // corrupted.
  if (result || result.error().is<error::Interrupted>()) return result;
  if (auto corrupted = upload_corrupted(lines)) return fail(std::move(*corrupted));
  return result;
}

std::optional<Error> busy_port(Lines lines, std::string_view port) {
  // The longer text first, over all lines: a line saying only "Resource busy" must not hide a
  // later, fuller one.
  for (std::string_view detail : kBusy) {
    for (const auto& line : lines) {
      if (line.find(detail) != std::string_view::npos) {
        // The detail is the matched phrase, not the line, and unreachable_detail_missing reads it
        // as a port that is present.
        return Error{error::BoardUnreachable{std::string(port), std::string(detail)}};
      }
    }
  }
  return std::nullopt;
}

std::optional<NeedsHuman> diagnose(const Error& error, Lines lines, bool at_slow_baud) {
  if (error.is<error::UploadCorrupted>() || upload_corrupted(lines)) return std::nullopt;
  if (board_missing(error, lines)) {
    return NeedsHuman{HumanAction::Replug, std::string(kReplugMessage)};
  }
  // Before the slow speed has been tried a retry may still help, so the download-mode message
  // waits for it.
  if (at_slow_baud && connection_failed(lines)) {
    return NeedsHuman{HumanAction::DownloadMode, std::string(kDownloadModeMessage)};
  }
  return std::nullopt;
}

std::optional<NeedsHuman> Flashed::needs_human() const {
  if (result || result.error().is<error::Interrupted>()) return std::nullopt;
  return diagnose(result.error(), lines, at_slow_baud);
}

Flashed flash_with_retry(std::optional<uint32_t> baud, const std::atomic<bool>& cancel,
                         const Report& report, const Attempt& attempt) {
  Flashed flashed{.lines = {}, .result = {}, .at_slow_baud = baud == kSlowBaud};
  // The lines are read only after the attempt has filled them.
  Result<void> first = attempt(baud, flashed.lines);
  flashed.result = explain(std::move(first), flashed.lines);
  // An absent baud does not equal kSlowBaud and so may be retried, while a first attempt already
  // at the slow speed is final.
  bool retry = !flashed.result && !flashed.result.error().is<error::Interrupted>() &&
               connection_failed(flashed.lines) && !flashed.at_slow_baud;
  // A cancel that arrives between attempts keeps the first attempt's lines and error.
  if (retry && !cancel.load(std::memory_order_acquire)) {
    report(kRetrySentence);
    // Phrases left from the first attempt would otherwise be counted against the second, here in
    // explain and later in needs_human.
    flashed.lines.clear();
    Result<void> second = attempt(kSlowBaud, flashed.lines);
    flashed.result = explain(std::move(second), flashed.lines);
    flashed.at_slow_baud = true;
  }
  return flashed;
}

}  // namespace korl_core::recover
