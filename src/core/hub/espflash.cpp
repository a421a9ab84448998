/*
 * Runs the espflash program for board info, erasing and monitoring, and turns the text it prints
 * into values and errors. A captured run has its two output streams joined into one text and split
 * into lines; a failed or unreadable run is checked first for a corrupted upload, then for
 * espflash's own error sentence. Flash output is instead read one line at a time by FlashProgress,
 * which carries open brackets, the current region and the last block from line to line. Its lines
 * must therefore arrive in order and from a single run.
 */
#include "core/hub/espflash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/device/recover.hpp"
#include "core/toolchain/env.hpp"
#include "core/toolchain/tools.hpp"

namespace korl_core::espflash {
namespace {

// What follows this prefix in a debug message is handed to FlashProgress::command.
constexpr std::string_view kWritingCommand = "Writing command: ";

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. The piece after the last feed is kept
  // even when empty: "a\r\nb\n" gives "a", "b" and "", and an empty text gives one empty line.
  std::vector<std::string_view> lines;
  while (true) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The name must be followed directly by a colon; the length test keeps line[name.size()] within
// the line. A matching line with an empty value is passed over, so a later line of the same name
// can still supply it.
std::optional<std::string> lookup(const std::vector<std::string_view>& lines,
                                  std::string_view name) {
  for (auto raw : lines) {
    std::string_view line = text::trim(raw);
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') {
      continue;
    }
    std::string_view value = text::trim(line.substr(name.size() + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// The three bracket kinds count alike and are not matched against each other, and brackets inside
// quoted text count too. "FlashData { data: [" gives 2, "] }" gives -2.
std::ptrdiff_t bracket_balance(std::string_view text) {
  std::ptrdiff_t balance = 0;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') ++balance;
    if (c == ')' || c == ']' || c == '}') --balance;
  }
  return balance;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v')) {
    s.remove_prefix(1);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

// Standard output, a line break, standard error.
std::string output_text(const exec::Captured& output) {
  // Without the line break, an unfinished last line of standard output would run into the first
  // line of standard error and hide it from searches by line start.
  return text::lossy_utf8(output.out) + "\n" + text::lossy_utf8(output.err);
}

// What a board-info run that ended well but printed no chip said, for a person to read in one
// sentence: its lines made safe to show, empty ones left out, and only the end of a long output.
std::string printed(const exec::Captured& output) {
  constexpr std::size_t kMost = 600;
  std::string joined;
  const std::string text = output_text(output);
  for (auto line : split_lines(text)) {
    const std::string shown = text::printable(line);
    const std::string_view trimmed = text::trim(shown);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined += trimmed;
  }
  if (joined.size() <= kMost) return joined;
  // The limit counts bytes: of 1000 joined bytes the text from byte 400 on is kept. Moving forward
  // over UTF-8 continuation bytes (10xxxxxx) can only shorten it, so the limit holds before the
  // ellipsis is put in front.
  std::size_t from = joined.size() - kMost;
  // Not in the middle of a character.
  while (from < joined.size() && (static_cast<unsigned char>(joined[from]) & 0xC0) == 0x80) ++from;
  return "\u2026" + joined.substr(from);
}

// espflash exited 0, so the board may well have answered: the failure is korl's reading, not the
// connection, and the person is shown what espflash printed instead of its exit status.
Error unread_board_info(const exec::Captured& output) {
  // Kept in a variable because the views below point into it.
  const std::string text = output_text(output);
  auto views = split_lines(text);
  std::vector<std::string> lines(views.begin(), views.end());
  if (auto corrupted = recover::upload_corrupted(lines)) return std::move(*corrupted);
  std::string shown = printed(output);
  if (shown.empty()) {
    return Error{error::CommandFailed{
        "`espflash board-info` gave no board info korl could read; it printed nothing"}};
  }
  return Error{error::CommandFailed{fmt::format(
      "`espflash board-info` gave no board info korl could read; it printed: {}", shown)}};
}

// With no port, no --port is passed and the choice is left to espflash; --non-interactive keeps it
// from asking a question that nobody would answer.
std::vector<std::string> tool_args(std::string_view command,
                                   std::optional<std::string_view> port) {
  std::vector<std::string> args = {std::string(command), "--non-interactive"};
  if (port) {
    args.emplace_back("--port");
    args.emplace_back(*port);
  }
  return args;
}

FlashLine written(Written w) {
  return FlashLine{.kind = FlashLine::Kind::Written, .size = 0, .written = w};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BoardInfo& info) {
  // A missing value is written as null, so the object has the same keys for every board.
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j = nlohmann::ordered_json::object();
  j["chip"] = info.chip;
  j["revision"] = opt(info.revision);
  j["crystal"] = opt(info.crystal);
  j["flash_size"] = opt(info.flash_size);
  j["features"] = opt(info.features);
  j["mac"] = opt(info.mac);
}

void to_json(nlohmann::ordered_json& j, const Written& w) {
  j = nlohmann::ordered_json::object();
  j["offset"] = w.offset;
  j["done"] = w.done;
  j["total"] = w.total;
}

// Reads back the keys that to_json writes. KORL_TRY returns at the first one that fails, so a
// partly filled Written never gets out.
Result<Written> written_from_json(const nlohmann::ordered_json& j) {
  auto reader = KORL_TRY(json::ObjectReader::of(j, "written"));
  Written w;
  w.offset = KORL_TRY(reader.integer<uint32_t>("offset"));
  w.done = KORL_TRY(reader.integer<uint32_t>("done"));
  w.total = KORL_TRY(reader.integer<uint32_t>("total"));
  return w;
}

// Only the chip line is required; the other fields stay empty when their line is missing. "Chip
// type: esp32c3 (revision v0.4)" is cut at the bracket into chip "esp32c3" and "revision v0.4)",
// which loses the closing bracket, the word and the blank to leave "v0.4".
std::optional<BoardInfo> parse_board_info(std::string_view text) {
  auto lines = split_lines(text);
  auto chip_line = lookup(lines, "Chip type");
  if (!chip_line) return std::nullopt;
  BoardInfo info;
  std::string_view value = *chip_line;
  auto bracket = value.find('(');
  if (bracket == std::string_view::npos) {
    info.chip = std::string(value);
  } else {
    info.chip = std::string(text::trim(value.substr(0, bracket)));
    std::string_view revision = value.substr(bracket + 1);
    while (revision.ends_with(')')) revision.remove_suffix(1);
    while (revision.starts_with("revision")) revision.remove_prefix(8);
    revision = text::trim(revision);
    if (!revision.empty()) info.revision = std::string(revision);
  }
  info.crystal = lookup(lines, "Crystal frequency");
  info.flash_size = lookup(lines, "Flash size");
  info.features = lookup(lines, "Features");
  info.mac = lookup(lines, "MAC address");
  return info;
}

// A run that ends well without a chip line is CommandFailed with what espflash printed, not
// "could not talk to the board": the board may well have answered.
Result<BoardInfo> board_info(std::optional<std::string_view> port) {
  auto output =
      KORL_TRY(exec::capture(exec::build_command(tools::path(tools::Tool::Espflash),
                                                 tool_args("board-info", port))));
  // Looked at before success: a run ended by a signal did not succeed either, and would otherwise
  // be reported as an unreachable board.
  if (auto signal = output.status.signal()) {
    return fail(Error{error::Interrupted{signal, "espflash board-info"}});
  }
  if (!output.status.success()) return fail(board_error(port, output));
  auto info = parse_board_info(output_text(output));
  if (!info) return fail(unread_board_info(output));
  return std::move(*info);
}

Result<void> erase_flash(std::optional<std::string_view> port, const exec::Output& output,
                         std::vector<int> held) {
  auto command =
      exec::build_command(tools::path(tools::Tool::Espflash), tool_args("erase-flash", port));
  command.held = std::move(held);
  auto status = KORL_TRY(exec::run(command, output));
  return exec::check(status, "espflash erase-flash");
}

std::vector<std::string> monitor_args(std::optional<std::string_view> port,
                                      std::optional<uint32_t> baud,
                                      const std::optional<std::filesystem::path>& elf, bool defmt,
                                      bool interactive, const std::vector<std::string>& extra) {
  // The caller's extra arguments go last, after korl's own options. Port P, baud 115200 and no
  // interaction give: monitor --monitor-baud 115200 --port P --non-interactive.
  std::vector<std::string> args = {"monitor"};
  if (baud) args.insert(args.end(), {"--monitor-baud", std::to_string(*baud)});
  if (port) args.insert(args.end(), {"--port", std::string(*port)});
  if (!interactive) args.push_back("--non-interactive");
  if (elf) args.insert(args.end(), {"--elf", elf->string()});
  if (defmt) args.insert(args.end(), {"--log-format", "defmt"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Result<void> monitor_command(std::optional<std::string_view> port, std::optional<uint32_t> baud,
                             const std::optional<std::filesystem::path>& elf, bool defmt,
                             bool interactive, const std::vector<std::string>& extra,
                             const exec::StopFlag& stop) {
  // Fetched first, so that a failure here returns before espflash is started.
  const exec::EnvMap* env = KORL_TRY(env::get());
  auto status = KORL_TRY(
      exec::run(exec::build_command(tools::path(tools::Tool::Espflash),
                                    monitor_args(port, baud, elf, defmt, interactive, extra), *env),
                exec::Inherit{stop, true}));
  return exec::check(status, "espflash monitor");
}

// The most telling cause wins: a corrupted upload, then the sentence parse_error finds, and the
// bare exit status only when neither is there.
Error board_error(std::optional<std::string_view> port, const exec::Captured& output) {
  std::string text = output_text(output);
  auto views = split_lines(text);
  std::vector<std::string> lines(views.begin(), views.end());
  if (auto corrupted = recover::upload_corrupted(lines)) return std::move(*corrupted);
  std::string detail = parse_error(text).value_or(
      fmt::format("espflash exited with {}", output.status.describe()));
  return Error{error::BoardUnreachable{
      port ? std::optional<std::string>(std::string(*port)) : std::nullopt, std::move(detail)}};
}

std::optional<std::string> parse_error(std::string_view text) {
  constexpr std::string_view kCross = "\u00d7";
  constexpr std::string_view kError = "Error:";
  // A line starting with the cross wins over an "Error:" line even when it comes later, hence two
  // passes. Within a pass the first match is final: if nothing follows its mark, the result is
  // empty and no further line is tried.
  std::optional<std::string_view> chosen;
  for (auto raw : split_lines(text)) {
    std::string_view line = text::trim(raw);
    if (line.starts_with(kCross)) {
      chosen = line.substr(kCross.size());
      break;
    }
  }
  if (!chosen) {
    for (auto raw : split_lines(text)) {
      std::string_view line = text::trim(raw);
      if (line.starts_with(kError)) {
        chosen = line.substr(kError.size());
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  std::string_view rest = text::trim(*chosen);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// "App/part. size: 1,234/4,096 bytes" is cut at the slash to "1,234" and read as 1234. The whole
// remainder must be digits, so without a slash a trailing unit makes the result empty, as does a
// number too large for 64 bits.
std::optional<uint64_t> flash_size(std::string_view line) {
  constexpr std::string_view kSize = "App/part. size:";
  line = text::trim(line);
  if (!line.starts_with(kSize)) return std::nullopt;
  std::string_view rest = text::trim(line.substr(kSize.size()));
  rest = rest.substr(0, rest.find('/'));
  std::string digits;
  for (char c : rest) {
    if (c != ',') digits.push_back(c);
  }
  std::string_view number = text::trim(digits);
  // from_chars does not accept a leading plus sign.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// The blank before the name keeps it from matching the tail of a longer one. Digits are read as
// hexadecimal, so " blocks: 1a" gives 26; no digits, or a value beyond 32 bits, gives nothing.
std::optional<uint32_t> field(std::string_view text, std::string_view name) {
  std::string needle = fmt::format(" {}: ", name);
  auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + needle.size());
  std::size_t n = 0;
  while (n < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[n]))) ++n;
  if (n == 0) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value, 16);
  if (ec != std::errc{} || end != rest.data() + n) return std::nullopt;
  return value;
}

// Gives a hidden line for debug and trace output without news, a size or progress where there is
// some, and nothing for a line it does not recognise, which is left to the caller.
std::optional<FlashLine> FlashProgress::line(std::string_view line) {
  if (depth_ >= 1 && !line.empty() &&
      (line[0] == ' ' || line[0] == '\t' || line[0] == ')' || line[0] == ']' || line[0] == '}')) {
    // A message printed over several lines is hidden as a whole: "FlashData {" leaves depth 1, an
    // indented "data: [" makes it 2, "]," 1 and "}" 0.
    depth_ += bracket_balance(line);
    return FlashLine::hidden();
  }
  // Any other line ends the message even with brackets still open, so a stray bracket in a message
  // does not hide the ordinary output after it.
  depth_ = 0;
  std::string_view trimmed = trim_start(line);
  if (trimmed.starts_with('[')) {
    std::string_view after = trimmed.substr(1);
    auto close = after.find("] ");
    if (close != std::string_view::npos) {
      std::string_view header = trim_end(after.substr(0, close));
      if (header.size() >= 6 && (header.ends_with(" DEBUG") || header.ends_with(" TRACE"))) {
        std::string_view message = after.substr(close + 2);
        if (message.empty()) return FlashLine::hidden();
        // More closing than opening brackets would go below zero; such a message has no
        // continuation lines.
        depth_ = std::max<std::ptrdiff_t>(0, bracket_balance(message));
        if (message.size() < kWritingCommand.size() || !message.starts_with(kWritingCommand)) {
          return FlashLine::hidden();
        }
        // A command without progress is hidden too, but it has still updated the region and
        // sequence.
        return command(message.substr(kWritingCommand.size()))
            .value_or(FlashLine::hidden());
      }
    }
  }
  if (auto size = flash_size(line)) {
    return FlashLine{.kind = FlashLine::Kind::Size, .size = *size, .written = {}};
  }
  return std::nullopt;
}

// One command written to the bootloader; nothing when it reports no progress.
std::optional<FlashLine> FlashProgress::command(std::string_view text) {
  std::string_view name = text.substr(0, text.find_first_of("{ "));
  if (name == "FlashBegin" || name == "FlashDeflBegin") {
    auto offset = field(text, "offset");
    auto blocks = field(text, "blocks");
    // Returns before anything is changed, so an unreadable begin leaves the previous region in
    // place.
    if (!offset || !blocks) return std::nullopt;
    region_ = Written{.offset = *offset, .done = 0, .total = *blocks};
    // Otherwise the next command could settle the new region with the old one's last block.
    sequence_.reset();
    return written(*region_);
  }
  if (name == "FlashData" || name == "FlashDeflData") {
    auto sequence = field(text, "sequence");
    if (!sequence) return std::nullopt;
    sequence_ = sequence;
    if (!region_) return std::nullopt;
    // A block's sequence number is the count of blocks before it, so sending block 3 of 10 reports
    // 3 done. Block 0 repeats the 0 already reported at the start and gives nothing.
    uint32_t done = std::min(region_->total, *sequence);
    if (done == region_->done) return std::nullopt;
    region_->done = done;
    return written(*region_);
  }
  // Any other command settles the last data block sent.
  if (!sequence_) return std::nullopt;
  // Sending block 9 of 10 reported only 9; the command after it adds one and reports 10. Sequence
  // and region are both cleared, so this happens once per region.
  uint32_t last = *sequence_;
  sequence_.reset();
  if (!region_) return std::nullopt;
  Written region = *region_;
  region_.reset();
  // Adding one to the largest value would wrap to 0 and show the region as not begun.
  uint32_t after_last = last == UINT32_MAX ? UINT32_MAX : last + 1;
  uint32_t done = std::min(region.total, after_last);
  if (done == region.done) return std::nullopt;
  return written(Written{.offset = region.offset, .done = done, .total = region.total});
}

}  // namespace korl_core::espflash
