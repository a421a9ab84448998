/*
 * Turns korl's messages, events and tables into text and writes it to standard output or standard
 * error. Text for people is styled through a Painter, which wraps it in seals under a key made for
 * this process; write_all then has for_terminal turn the seals into real colours and strip the
 * control characters that came with values. JSON skips that path and goes out through
 * write_escaped. Threads share two pieces of state: LINE_OPEN, which marks an unfinished progress
 * bar that end_open_line must close before other lines are printed, and the first real failure of
 * standard output, kept until someone asks for it.
 */
#include "cli/output.hpp"

#include "core/model/espflash.hpp"
#include "core/toolchain/doctor.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>

#include "core/agent/audit.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/model/boot_phrase.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/project/config/policy.hpp"

namespace korl_cli::output {

// True while a progress bar stands on standard error without its newline. draw_bar sets it and
// end_open_line clears it.
std::atomic<bool> LINE_OPEN{false};

namespace {

// Code points that take no column: combining marks, zero-width spaces and joiners, variation
// selectors.
constexpr std::pair<uint32_t, uint32_t> kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},  {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},  {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2069},  {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};
// East Asian wide and full-width ranges, and the emoji blocks terminals draw two columns wide.
constexpr std::pair<uint32_t, uint32_t> kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

// The table must be sorted upwards without overlaps, because the search gives up at the first
// range that starts above `cp`. A range added out of order would hide itself or its neighbours.
template <std::size_t N>
bool in_ranges(uint32_t cp, const std::pair<uint32_t, uint32_t> (&ranges)[N]) {
  for (const auto& [lo, hi] : ranges) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

// Terminal columns of one code point. Control characters, tab and newline among them, count as 0,
// and the zero-width table is asked before the wide one, so it wins if a code point is ever in
// both.
int columns_of(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (in_ranges(cp, kZeroWidth)) return 0;
  if (in_ranges(cp, kWide)) return 2;
  return 1;
}

// Decodes one UTF-8 sequence at `i`; an invalid byte stands for itself as one replacement
// character.
uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a stray continuation byte or a byte that
  // can't start a sequence. The caller must pass an `i` inside the text.
  std::size_t len = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
  // Also catches a sequence cut off by the end of the text. Only one byte is skipped, so the bytes
  // after it are decoded afresh and the caller's loop still moves forward.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// What opens korl's own styling in a text on its way to the writer: an application program
// command (which a terminal that met one would swallow) holding a key that only this process
// knows. A value from a file, a name or an argument cannot carry the key, so the writer can tell
// korl's colours from theirs after the two were put together in one line.
const std::string& seal_opening() {
  // Built on first use by one thread while others wait, then unchanged, so a seal made early in
  // the run still matches when the writer looks for it.
  static const std::string opening = [] {
    std::random_device random;
    return fmt::format("\x1b_korl{:08x}{:08x}:", random(), random());
  }();
  return opening;
}
// Ends a seal. visible_width and for_terminal both look for it to find where the codes stop.
constexpr std::string_view kSealClosing = "\x1b\\";

// korl's own styling with these SGR codes, as the writer alone can tell it from a value's.
std::string sealed(std::string_view codes) {
  return fmt::format("{}{}{}", seal_opening(), codes, kSealClosing);
}

// Text of a board, a recording or a tool, whose colours korl keeps as its own.
std::string keeping_colours(std::string_view text) {
  // Text without controls comes back unchanged. Otherwise keep_colours_only first reduces it to
  // colour sequences, and each of those is rewritten as a seal: ESC [32m becomes the sealed codes
  // 32. Without this step for_terminal would strip the colours with the other controls.
  std::string kept(text);
  if (korl_core::text::free_of_controls(kept)) return kept;
  korl_core::text::keep_colours_only(kept);
  std::string out;
  out.reserve(kept.size() + 32);
  std::size_t from = 0;
  for (std::size_t at; (at = kept.find("\x1b[", from)) != std::string::npos;) {
    // Counts on keep_colours_only leaving an 'm' after each ESC [ that is still there; with none,
    // end + 1 would wrap to 0 and the scan would start over.
    const std::size_t end = kept.find('m', at);
    out.append(kept, from, at - from);
    out += sealed(std::string_view(kept).substr(at + 2, end - at - 2));
    from = end + 1;
  }
  out.append(kept, from);
  return out;
}

// Digits and the separators ; and : are all that may stand between ESC [ and m. for_terminal drops
// a seal that holds anything else, so a seal can only ever become a colour or weight change.
bool sgr_codes(std::string_view codes) {
  return codes.find_first_not_of("0123456789;:") == std::string_view::npos;
}

// Weight comes first, then colour: bold green gives 1;32. Normal weight without a colour gives an
// empty string, which Painter takes as nothing to style.
std::string sgr(Style style) {
  std::string codes;
  switch (style.weight) {
    case Weight::Bold:
      codes = "1";
      break;
    case Weight::Dim:
      codes = "2";
      break;
    case Weight::Normal:
      break;
  }
  const char* color = nullptr;
  switch (style.color) {
    case Color::Green:
      color = "32";
      break;
    case Color::Yellow:
      color = "33";
      break;
    case Color::Red:
      color = "31";
      break;
    case Color::Blue:
      color = "34";
      break;
    case Color::Cyan:
      color = "36";
      break;
    case Color::None:
      break;
  }
  if (color != nullptr) {
    if (!codes.empty()) codes += ';';
    codes += color;
  }
  return codes;
}

// Closes an open progress bar first, or the message would be appended to the bar's line.
void write_line(int fd, std::string_view tag, Style tag_style, std::string_view text) {
  end_open_line();
  write_fd(fd, tagged(tag, tag_style, text, painter()));
}

}  // namespace

// The first rule that applies decides: CLICOLOR_FORCE other than 0 turns styling on, the mere
// presence of NO_COLOR turns it off, CLICOLOR=0 turns it off, and otherwise the terminal test
// decides. So CLICOLOR_FORCE=1 wins even when NO_COLOR is set.
bool decide_styling(const std::function<const char*(const char*)>& getenv, bool stdout_is_tty) {
  if (const char* force = getenv("CLICOLOR_FORCE");
      force != nullptr && std::strcmp(force, "0") != 0) {
    return true;
  }
  if (getenv("NO_COLOR") != nullptr) return false;
  if (const char* cli = getenv("CLICOLOR"); cli != nullptr && std::strcmp(cli, "0") == 0) {
    return false;
  }
  return stdout_is_tty;
}

// Decided once for the whole run from standard output, and used for lines on standard error too.
// Changing the environment later has no effect.
bool styling() {
  static const bool on = decide_styling([](const char* name) { return std::getenv(name); },
                                        ::isatty(STDOUT_FILENO) == 1);
  return on;
}

// The result holds seals, not colours, so it must go out through write_all or write_fd. The
// closing code 0 resets everything, so painting a text that already contains painted parts loses
// the outer style after the first inner part.
std::string Painter::operator()(std::string_view text, Style style) const {
  std::string codes = sgr(style);
  // Empty text stays truly empty, so a missing value adds no seals around nothing.
  if (codes.empty() || !on || text.empty()) return std::string(text);
  return fmt::format("{}{}{}", sealed(codes), text, sealed("0"));
}

Painter painter() {
  return Painter{styling()};
}

std::string paint(std::string_view text, Style style) {
  return painter()(text, style);
}

// Counts the columns the text will take once written, skipping escapes and seals. A painted "ok"
// measures 2, although its seals make it many bytes long; pad and pad_left depend on this to line
// up styled cells.
std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      // A control sequence (ESC [ parameters final-byte) or a two-byte escape.
      ++i;
      if (i < text.size() && text[i] == '_') {
        // korl's own styling, sealed until the writer turns it into a colour.
        const std::size_t end = text.find(kSealClosing, i);
        // A seal without its closing hides the rest of the text, which matches for_terminal
        // dropping that rest.
        i = end == std::string_view::npos ? text.size() : end + kSealClosing.size();
        continue;
      }
      if (i < text.size() && text[i] == '[') {
        ++i;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      }
      // Steps over the final byte of a control sequence, or over the second byte of a two-byte
      // escape. The check covers text that ends in the middle of one.
      if (i < text.size()) ++i;
      continue;
    }
    width += static_cast<std::size_t>(columns_of(next_code_point(text, i)));
  }
  return width;
}

// Fills up to `width` in columns, not bytes: "é" is two bytes but one column, so padding it to 3
// adds two spaces. Text that is already wider is returned whole, never cut.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t w = visible_width(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

// Same rule as pad, with the spaces in front, for numbers that should line up on the right.
std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t w = visible_width(text);
  std::string out = w < width ? std::string(width - w, ' ') : std::string();
  out += text;
  return out;
}

// The exchange reads and clears the flag in one step, so when several threads arrive together only
// one of them writes the newline.
void end_open_line() {
  if (LINE_OPEN.exchange(false)) write_fd(STDERR_FILENO, "\n");
}

// For callers that can't act on a failed write. A failure of standard output isn't lost:
// write_bytes records it for standard_output_failure.
void write_fd(int fd, std::string_view text) {
  (void)write_all(fd, text);
}

namespace {

// The first failed write to standard output that was not a reader going away. Writes come from
// several threads (a monitor's printing, progress, warnings).
std::mutex g_stdout_failure_mutex;
std::optional<korl_core::Error> g_stdout_failure;  // guarded by g_stdout_failure_mutex

// Writes all of `text` as it is.
korl_core::Result<void> write_bytes(int fd, std::string_view text) {
  // One write may take only part of the text, so the loop drops what was written and goes on. An
  // interrupted call is simply repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as EIO; treating it as progress
      // would loop forever.
      const int cause = n < 0 ? errno : EIO;
      const char* stream = fd == STDOUT_FILENO   ? "standard output"
                           : fd == STDERR_FILENO ? "standard error"
                                                 : "a file";
      korl_core::Error failed =
          korl_core::error::WriteFailed{stream, korl_core::IoError::from_errno(cause)};
      // EPIPE means that the reader has gone, as when output is piped into head. It is returned to
      // the caller but not recorded as a failure of the output itself.
      if (fd == STDOUT_FILENO && cause != EPIPE) {
        std::lock_guard lock(g_stdout_failure_mutex);
        // Keeps the earliest failure, since later ones are often only its consequences.
        if (!g_stdout_failure) g_stdout_failure = failed;
      }
      return korl_core::fail(std::move(failed));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it while other threads are still
// writing.
std::optional<korl_core::Error> standard_output_failure() {
  std::lock_guard lock(g_stdout_failure_mutex);
  return g_stdout_failure;
}

namespace {
// Remembers that the failure has already been reported. It is independent of the recorded failure,
// and nothing here sets it back to false.
std::atomic<bool> g_stdout_failure_told{false};
}  // namespace

void standard_output_failure_told() {
  g_stdout_failure_told.store(true);
}

bool standard_output_failure_was_told() {
  return g_stdout_failure_told.load();
}

// Splits the text at this process's seals. What lies between them loses its controls, and each
// seal becomes a real sequence, so the sealed codes 32, "ok" and the sealed codes 0 come out as
// ESC [32m, ok, ESC [0m.
std::string for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string& opening = seal_opening();
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(opening, from);
    // When no further seal is found, `at` is npos and the length is larger than what is left, so
    // substr takes the whole rest before the loop ends.
    out += korl_core::text::without_controls(text.substr(from, at - from));
    if (at == std::string_view::npos) break;
    const std::size_t codes = at + opening.size();
    const std::size_t end = text.find(kSealClosing, codes);
    // An unclosed seal can't be turned into a colour, so it is dropped with everything after it.
    if (end == std::string_view::npos) break;
    if (sgr_codes(text.substr(codes, end - codes))) {
      out += "\x1b[";
      out += text.substr(codes, end - codes);
      out += 'm';
    }
    from = end + kSealClosing.size();
  }
  return out;
}

// Plain text is written as it is, without a copy. Text with controls or characters that set the
// writing direction is filtered first; painted text takes that way too, because its seals need
// translating.
korl_core::Result<void> write_all(int fd, std::string_view text) {
  if (korl_core::text::free_of_controls(text) && !korl_core::text::sets_direction(text)) {
    return write_bytes(fd, text);
  }
  return write_bytes(fd, for_terminal(text));
}

// Writes the bytes unfiltered, so the caller answers for their being escaped already. Painted text
// must not come here: its seals would be written out raw.
korl_core::Result<void> write_escaped(int fd, std::string_view json) {
  return write_bytes(fd, json);
}

std::string tagged(std::string_view tag, Style tag_style, std::string_view text,
                   const Painter& paint) {
  std::string line = paint(tag, tag_style);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

void ok(std::string_view text) {
  write_line(STDOUT_FILENO, "ok", {Color::Green, Weight::Bold}, text);
}
// Notices go to standard error, so that standard output holds only results and can be piped or
// saved.
void status(std::string_view text) {
  write_line(STDERR_FILENO, "=>", {Color::Cyan, Weight::Bold}, text);
}
void warn(std::string_view text) {
  write_line(STDERR_FILENO, "warn:", {Color::Yellow, Weight::Normal}, text);
}
// Only reports a change. For a command or a text to paste, the heading goes to standard error and
// the content alone to standard output, so it can be redirected. `printed` matters only for a file
// change: true shows the text, false says that it was added.
void print_mcp_install(const korl_core::clients::Change& change, std::string_view client,
                       bool printed) {
  namespace clients = korl_core::clients;
  if (const auto* command = std::get_if<clients::Command>(&change)) {
    status(fmt::format("run this to add korl to {}:", client));
    write_fd(STDOUT_FILENO, clients::shell_line(command->program, command->args) + "\n");
  } else if (const auto* write = std::get_if<clients::Write>(&change)) {
    if (printed) {
      status(fmt::format("add this to {}:", write->path.string()));
      write_fd(STDOUT_FILENO, write->text);
    } else {
      ok(fmt::format("added korl to {} in {}", client, write->path.string()));
      write_fd(STDOUT_FILENO, fmt::format("  restart {} to load it\n", client));
    }
  } else {
    ok(fmt::format("korl is already set up in {}", client));
  }
}

void error(const korl_core::Error& error) {
  write_line(STDERR_FILENO, "error:", {Color::Red, Weight::Bold}, error.message());
}
void needs_person(std::string_view text) {
  write_line(STDERR_FILENO, "needs a person:", {Color::Yellow, Weight::Bold}, text);
}
void update_available(std::string_view latest, std::string_view current) {
  write_line(STDERR_FILENO, "update:", {Color::Yellow, Weight::Bold},
             fmt::format("korl {} is available (you have {}). Run {}.",
                         paint(korl_core::text::printable(latest), {Color::None, Weight::Bold}),
                         current, paint("korl update", {Color::None, Weight::Bold})));
}

korl_core::Result<void> print_json(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // An exception from the JSON library becomes a WriteFailed, so callers have a single kind of
    // failure to handle.
    text = korl_core::json::pretty(value);
  } catch (const nlohmann::json::exception& e) {
    return korl_core::fail(
        korl_core::error::WriteFailed{"standard output", korl_core::IoError::other(e.what())});
  }
  text += '\n';
  auto written = write_escaped(STDOUT_FILENO, text);
  if (!written) {
    const korl_core::IoError* io = written.error().source();
    // A reader that closed the pipe early is no error for a single document. write_event_line does
    // pass EPIPE on, so a caller that streams events can learn that nobody is reading.
    if (io != nullptr && io->errno_value == EPIPE) return {};
  }
  return written;
}

uint8_t progress_percent(uint32_t done, uint32_t total) {
  // Nothing to do counts as finished, which also keeps the division below from meeting zero.
  if (total == 0) return 100;
  // Multiplied in 64 bits, as 32 would overflow once `done` passes about 42.9 million. The result
  // rounds down: 3 of 8 gives 37.
  return static_cast<uint8_t>(static_cast<uint64_t>(std::min(done, total)) * 100 / total);
}

namespace {

// The 40 cells of a bar, `done` of `total` filled (both already clamped, total at least 1), with
// a head while it is under way.
std::string bar_cells(uint64_t done, uint64_t total, const Painter& paint) {
  // For 1 of 3 this gives 40 / 3 = 13 filled cells, then one head and 26 spaces. `done` must not
  // exceed `total`, or the count of spaces below would wrap around.
  auto filled = static_cast<std::size_t>(done * 40 / total);
  std::size_t head = done != 0 && filled < 40 ? 1 : 0;
  std::string bar(filled, '=');
  bar.append(head, '>');
  bar.append(40 - bar.size(), ' ');
  return paint(bar, {Color::Cyan, Weight::Normal});
}

// Draws a bar line on standard error when it is a terminal, over the one before it; the line
// stays open until the bar is full, so that the next line of any kind ends it first. The carriage
// return is the writer's own, put before the filtered text in the same write.
void draw_bar(std::string_view text, bool open) {
  std::string line = "\r" + for_terminal(text);
  if (!open) line += '\n';
  (void)write_bytes(STDERR_FILENO, line);
  // A full bar has just written its own newline, so it stores false and the next line needs none.
  LINE_OPEN.store(open);
}

}  // namespace

// Totals of 0 and 1 are both shown as 1, which keeps the division in bar_cells valid. `done` is
// clamped to the total and right-aligned to its digits: 5 of 120 ends in "  5/120".
std::string progress_bar(uint32_t offset, uint32_t done, uint32_t total, const Painter& paint) {
  uint64_t shown_total = total < 2 ? 1 : total;
  uint64_t shown_done = std::min<uint64_t>(done, shown_total);
  std::string count = std::to_string(shown_total);
  return fmt::format("{:<9} [{}] {:>{}}/{}", fmt::format("0x{:x}", offset),
                     bar_cells(shown_done, shown_total, paint), shown_done, count.size(), count);
}

// As JSON, each step is an event on standard output. For a person it is a bar, and only when
// standard error is a terminal, because redrawing with carriage returns would clutter a file. The
// bar's line is closed once `done` reaches `total`.
void flash_progress_step(uint32_t offset, uint32_t done, uint32_t total, bool json) {
  if (json) {
    (void)write_event_line(korl_core::event::Flashing{progress_percent(done, total), offset});
    return;
  }
  if (::isatty(STDERR_FILENO) != 1) return;
  draw_bar(progress_bar(offset, done, total, painter()), done < total);
}

// An unknown size of 0 is raised to 1 for the cells only; the label still shows the real size. The
// received amount is padded to the label's width: 100 KB of 12.0 MB gets one space in front.
std::string download_bar(uint64_t received, uint64_t size, const Painter& paint) {
  uint64_t shown_size = std::max<uint64_t>(size, 1);
  uint64_t shown = std::min(received, shown_size);
  std::string total = human_bytes(size);
  return fmt::format("[{}] {}/{}", bar_cells(shown, shown_size, paint),
                     pad_left(human_bytes(std::min(received, size)), total.size()), total);
}

void download_progress(uint64_t received, uint64_t size) {
  if (::isatty(STDERR_FILENO) != 1) return;
  draw_bar(download_bar(received, size, painter()), received < size);
}

// Passes on one line from a tool, given without its newline. The tool's colours survive, its other
// control sequences don't.
void tool_line(std::string_view line) {
  end_open_line();
  std::string text = keeping_colours(line);
  text += '\n';
  write_fd(STDERR_FILENO, text);
}

namespace {

using namespace korl_core::event;

constexpr Style kStatusTag{Color::Cyan, Weight::Bold};
constexpr Style kWarnTag{Color::Yellow, Weight::Normal};
constexpr Style kBold{Color::None, Weight::Bold};
constexpr Style kDim{Color::None, Weight::Dim};
constexpr Style kRedBold{Color::Red, Weight::Bold};

// The tags are all seven characters wide, so messages line up behind them. The error case leaves
// the switch for the final return, which also covers a value outside the enumeration.
std::pair<std::string_view, Style> level_tag(Level level) {
  switch (level.value) {
    case Level::trace:
      return {"[TRACE]", kDim};
    case Level::debug:
      return {"[DEBUG]", {Color::Blue, Weight::Normal}};
    case Level::info:
      return {"[INFO ]", {Color::Green, Weight::Normal}};
    case Level::warn:
      return {"[WARN ]", {Color::Yellow, Weight::Bold}};
    case Level::error:
      break;
  }
  return {"[ERROR]", kRedBold};
}

// Visitor that turns one event into a stream and its text without writing anything. Empty text
// means that a person gets no line for the event. std::visit needs a match for each alternative,
// so a new kind of event needs an overload here. `paint` is a reference and must outlive the
// visit.
struct EventRenderer {
  const Painter& paint;

  Rendered out(std::string text) const { return {STDOUT_FILENO, std::move(text)}; }
  Rendered status(std::string_view text) const {
    return {STDERR_FILENO, tagged("=>", kStatusTag, text, paint)};
  }
  Rendered warn(std::string_view text) const {
    return {STDERR_FILENO, tagged("warn:", kWarnTag, text, paint)};
  }

  Rendered operator()(const Line& e) const {
    // A line without a recognised level is shown as the board sent it, with no tag and no
    // location.
    if (!e.level) return out(keeping_colours(e.text) + "\n");
    auto [tag, style] = level_tag(*e.level);
    std::string text = paint(tag, style) + " " + keeping_colours(e.text);
    if (e.location) text += " " + paint("(" + *e.location + ")", kDim);
    return out(text + "\n");
  }
  Rendered operator()(const Reset&) const { return status("board reset"); }
  // Events the reader did not get are korl's account of the stream, told as its other notices
  // of a hand-over are; any other warning is a fault to look into.
  Rendered operator()(const Warning& e) const {
    return e.lost ? status(e.message) : warn(e.message);
  }
  Rendered operator()(const Panic& e) const {
    return out(paint("panic: " + e.message, kRedBold) + "\n" + render_frames(e.frames, paint));
  }
  Rendered operator()(const Bytes&) const { return {}; }
  Rendered operator()(const Boot& e) const {
    using korl_core::boot::BootReason;
    std::string text =
        fmt::format("board booted: {} ({})", korl_core::boot::phrase(e.reason), e.raw);
    // These three reasons mean that the board restarted because something went wrong, so they are
    // shown as warnings; other reasons are ordinary notices.
    bool alarming = e.reason == BootReason::watchdog || e.reason == BootReason::brownout ||
                    e.reason == BootReason::panic;
    return alarming ? warn(text) : status(text);
  }
  Rendered operator()(const Exception& e) const {
    std::string head = "exception: " + e.kind;
    if (e.address) head += fmt::format(" at 0x{:08x}", *e.address);
    return out(paint(head, kRedBold) + "\n" + render_frames(e.frames, paint));
  }
  Rendered operator()(const Diagnostic& boxed) const {
    const auto& e = *boxed;
    // The rendered form is used as it stands, with no newline added; only the short fallback below
    // supplies its own.
    if (e.rendered) return {STDERR_FILENO, keeping_colours(*e.rendered)};
    return {STDERR_FILENO, e.level + ": " + e.message + "\n"};
  }
  Rendered operator()(const Size& e) const {
    // Without a partition size, or with a size of 0, the share can't be computed and the shorter
    // line is used. Otherwise 262144 bytes in a partition of 1048576 read as 256 KB of 1.0 MB
    // (25%), rounded down.
    if (e.app_partition && *e.app_partition != 0) {
      return status(fmt::format("image {} of a {} app partition ({}%), {} of static RAM",
                                human_bytes(e.flash), human_bytes(*e.app_partition),
                                e.flash * 100 / *e.app_partition, human_bytes(e.ram)));
    }
    return status(
        fmt::format("image {}, {} of static RAM", human_bytes(e.flash), human_bytes(e.ram)));
  }
  Rendered operator()(const Expected& e) const {
    // The index counts from 0, while people see the first expectation as 1.
    return status(fmt::format("expectation {} met: `{}`", e.index + 1, e.pattern));
  }
  // The empty results here hide these events from a person only; write_event_line still writes
  // them as JSON.
  Rendered operator()(const Rejected&) const { return {}; }
  Rendered operator()(const Matched&) const { return {}; }
  Rendered operator()(const Timeout&) const { return {}; }
  Rendered operator()(const Done&) const { return {}; }
  Rendered operator()(const Attached& e) const {
    // A port without USB details leaves this empty; the padding below still fills the column, so
    // the description stays in line.
    std::string usb = e.port().usb ? e.port().usb->describe() : std::string();
    // The device writes its own description.
    return out(fmt::format("{} {} {} {}\n", paint("attached", {Color::Green, Weight::Normal}),
                           pad(paint(korl_core::text::isolated(e.port().path), kBold), 40),
                           pad(paint(usb, {Color::Cyan, Weight::Normal}), 14),
                           paint(korl_core::text::isolated(e.port().description), kDim)));
  }
  Rendered operator()(const Detached& e) const {
    return out(fmt::format("{} {}\n", paint("detached", {Color::Yellow, Weight::Normal}),
                           paint(korl_core::text::isolated(e.path), kBold)));
  }
  Rendered operator()(const Reconnected& e) const { return status("reconnected on " + e.path); }
  Rendered operator()(const Flashing& e) const {
    // A step that names an offset gets no line of its own, since flash_progress_step draws such
    // steps as a bar.
    if (e.offset) return {};
    return status(fmt::format("flashing {}%", e.percent));
  }
  Rendered operator()(const Flashed& e) const {
    // A byte count of 0 means that the amount isn't known, so the line says "the app" instead. The
    // time is in milliseconds: 2500 prints as 2.5s.
    std::string what = e.bytes != 0 ? fmt::format("{} bytes", e.bytes) : "the app";
    return status(fmt::format("flashed {} in {:.1f}s", what, static_cast<double>(e.ms) / 1000.0));
  }
};

}  // namespace

// Units are multiples of 1024, with one decimal from 1048576 bytes upwards: 1572864 gives 1.5 MB
// and 524288 gives 512 KB. Small values round to whole KB, so 100 bytes show as 0 KB.
std::string human_bytes(uint64_t bytes) {
  if (bytes >= 1048576) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  }
  return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
}

std::string render_frames(const std::vector<Frame>& frames, const Painter& paint) {
  std::string text;
  for (const auto& f : frames) {
    std::string where = !f.file ? "??" : f.line ? fmt::format("{}:{}", *f.file, *f.line) : *f.file;
    text += fmt::format("  {} {}\n      at {}\n",
                        paint(fmt::format("0x{:08x}", f.address), {Color::Yellow, Weight::Normal}),
                        f.function ? paint(*f.function, kBold) : "??", paint(where, kDim));
  }
  return text;
}

Rendered render_event(const Event& event, const Painter& paint) {
  // Events carry what a board sent or a recording holds, which may set the window title or write
  // the clipboard: the writer lets only colours through.
  return std::visit(EventRenderer{paint}, event);
}

// Closes an open bar before rendering, so even an event that prints nothing ends the bar's line.
// The write's result is returned, so that the caller can stop when output fails.
korl_core::Result<void> print_event(const Event& event) {
  end_open_line();
  Rendered r = render_event(event, painter());
  if (r.text.empty()) return {};
  return write_all(r.fd, r.text);
}

// Builds one stamped event with its newline before writing, so each event takes one line and is
// handed over in one piece. It leaves an open bar alone, since the bar is on standard error.
korl_core::Result<void> write_event_line(const Event& event) {
  std::string line;
  line.reserve(128);
  write_json(line, stamp(event));
  line += '\n';
  return write_escaped(STDOUT_FILENO, line);
}

// The sinks capture nothing, so they can be kept or passed to another thread without anything
// having to outlive them.
EventSink event_sink(bool json) {
  if (json) return [](const Event& e) { return write_event_line(e); };
  return [](const Event& e) { return print_event(e); };
}

std::string chips_table(const Painter& paint) {
  std::string text = paint("Supported chips:", kBold) + "\n";
  for (const auto& chip : korl_core::chips::catalog()) {
    text += fmt::format("  {} {} {} {} {}\n", pad(paint(chip.id, kBold), 10), pad(chip.name, 10),
                        pad(paint(korl_core::chips::arch_name(chip.arch), kDim), 7),
                        pad(chip.rust_target, 30),
                        chip.stable ? paint("stable", {Color::Green, Weight::Normal})
                                    : paint("preview", {Color::Yellow, Weight::Normal}));
  }
  return text;
}

void print_board(const korl_core::boards::Board& board) {
  std::string text = fmt::format("{} ({})\nchip: {}\n", board.name, board.id, board.chip);
  // A board without an LED pin still has a kind to print, which then stands alone.
  text += board.led ? fmt::format("LED: GPIO{} ({})\n", *board.led, board.led_kind)
                    : fmt::format("LED: {}\n", board.led_kind);
  text += fmt::format("button: GPIO{} (BOOT, active-low)\n", board.button);
  text += fmt::format("UART: TX GPIO{}, RX GPIO{}\n", board.uart_tx, board.uart_rx);
  for (const auto& usb : board.usb) text += fmt::format("USB: {:04X}:{:04X}\n", usb.vid, usb.pid);
  text += fmt::format("{}\n", board.link);
  write_fd(STDOUT_FILENO, text);
}

void print_named(std::string_view id, std::string_view name) {
  ok(fmt::format("{} is now {}", korl_core::text::isolated(id),
                 paint(korl_core::text::isolated(name), kBold)));
}

// The rights depend on the board list: with no board allowed, flash and erase read "no" even if
// their flags are set. Reset has no flag of its own and is "yes" as soon as one board is listed.
// `defaulted` adds a note on where the list came from, or why it is empty.
std::string policy_lines(std::string_view file, const korl_core::config::AgentPolicy& policy,
                         const korl_core::config::Names& names, bool defaulted,
                         const Painter& paint) {
  const bool any = !policy.boards.empty();
  std::string boards;
  for (const auto& id : policy.boards) {
    if (!boards.empty()) boards += ", ";
    // Ids and names come from korl.toml and boards.toml, which anyone may have edited.
    auto name = names.name_of(id);
    boards += name ? fmt::format("{} ({})", korl_core::text::isolated(id),
                                 korl_core::text::isolated(*name))
                   : korl_core::text::isolated(id);
  }
  if (!any) boards = paint("none", kDim);
  if (defaulted) {
    boards +=
        any ? " (the project's [board] id)" : " (no boards list, and no [board] id to default to)";
  }
  return fmt::format(
      "agents working in {} may:\n  boards: {}\n  flash:  {}\n  erase:  {}\n  reset:  {}\n", file,
      boards, yes_no(policy.flash && any, paint), yes_no(policy.erase && any, paint),
      yes_no(any, paint));
}

// Worked example: 1700000000000 ms is day 19675 plus 80000 seconds, or 22:13:20. The steps below
// give era 5, day 8658 of the era, year 23 and day 258 of that year, hence 2023-11-14.
// Milliseconds are dropped.
std::string utc_time(uint64_t ms_since_epoch) {
  // Days to a civil date on the proleptic Gregorian calendar, in eras of 400 years; unlike
  // gmtime it cannot fail, however far in the future a damaged log line's time lies.
  const uint64_t secs = ms_since_epoch / 1000;
  const int64_t days = static_cast<int64_t>(secs / 86400);
  const uint64_t day_secs = secs % 86400;
  // Moves day 0 to 1 March of year 0. Years then start in March and a leap day falls at their end,
  // where it shifts no month. The input is unsigned, so `z` is never negative and plain division
  // finds the era.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365; otherwise the last days of some years would be
  // counted into the next.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0. Five months from March hold 153 days, so this division and its
  // inverse on the next line follow the pattern of 31 and 30 days without a table.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", year, month, day, day_secs / 3600,
                     day_secs / 60 % 60, day_secs % 60);
}

std::string log_lines(std::span<const korl_core::audit::Entry> entries, const Painter& paint) {
  using Kind = korl_core::audit::Outcome::Kind;
  if (entries.empty()) {
    return "No agent activity yet. Entries appear here when an agent calls korl through `korl "
           "mcp`.\n";
  }
  using korl_core::text::isolated;  // every field comes from agent.log as it lies on disk
  std::string text;
  for (const auto& entry : entries) {
    const Kind kind = entry.outcome.kind();
    // Green for done and yellow for denied; every other outcome is red.
    const Style outcome_style = kind == Kind::Ok       ? Style{Color::Green, Weight::Normal}
                                : kind == Kind::Denied ? Style{Color::Yellow, Weight::Normal}
                                                       : Style{Color::Red, Weight::Normal};
    // The board stands last because an entry may have none, and a gap there moves no other column.
    text += fmt::format(
        "{} {} {} {} {} {}\n", paint(utc_time(entry.ts), kDim), pad(isolated(entry.client), 14),
        pad(paint(isolated(entry.tool), kBold), 14),
        pad(paint(entry.outcome.name(), outcome_style), 7),
        pad_left(paint(fmt::format("{}ms", entry.ms), kDim), 7),
        entry.board ? paint(isolated(*entry.board), {Color::Cyan, Weight::Normal}) : std::string());
    if (const auto* detail = entry.outcome.detail()) {
      text += fmt::format("    {}\n", paint(isolated(detail->message), kDim));
    }
  }
  return text;
}

void print_log(std::span<const korl_core::audit::Entry> entries) {
  write_fd(STDOUT_FILENO, log_lines(entries, painter()));
}

std::string yes_no(bool value, const Painter& paint) {
  return value ? paint("yes", {Color::Green, Weight::Normal})
               : paint("no", {Color::Yellow, Weight::Normal});
}

// Accepts exactly these four spellings after trimming. Anything else, "Yes" and an empty answer
// included, counts as no.
bool is_yes(std::string_view answer) {
  answer = korl_core::text::trim(answer);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// One line per check. An outdated tool is marked even when it is optional, because that case is
// tested first; a missing one is dimmed if optional and red if required.
std::string doctor_lines(std::span<const korl_core::doctor::Check> checks,
                         const std::optional<std::string>& update_text, const Painter& paint) {
  namespace status = korl_core::doctor::status;
  const Style bold{Color::None, Weight::Bold};
  const Style dim{Color::None, Weight::Dim};
  std::string out;
  for (const auto& check : checks) {
    std::string mark, name = pad(check.name, 30), text;
    if (const auto* ok = std::get_if<status::Ok>(&check.status)) {
      mark = paint("ok", {Color::Green, Weight::Bold});
      text = paint(ok->detail, dim);
    } else if (const auto* old = std::get_if<status::Outdated>(&check.status)) {
      mark = paint("!!", {Color::Yellow, Weight::Bold});
      text = fmt::format("{} installed, {} available: run {}", old->installed, old->latest,
                         paint(check.fix, bold));
    } else if (check.optional) {
      mark = paint("--", dim);
      name = paint(name, dim);
      text = paint(fmt::format("not installed ({})", check.fix), dim);
    } else {
      mark = paint("!!", {Color::Red, Weight::Bold});
      text = fmt::format("missing: run {}", paint(check.fix, bold));
    }
    out += fmt::format("  {} {} {}\n", mark, name, text);
  }
  if (update_text) {
    out += fmt::format("\n{} {}\n", paint("update", {Color::Yellow, Weight::Bold}), *update_text);
  }
  return out;
}

// Asks on standard error, so the question doesn't mix with results, and takes no as the default.
bool confirm(std::string_view question) {
  end_open_line();
  write_fd(STDERR_FILENO, fmt::format("{} {} {} ", paint("?", {Color::Cyan, Weight::Bold}),
                                      question, paint("[y/N]", {Color::None, Weight::Dim})));
  // Read byte by byte so that nothing after the answer's line is taken from standard input.
  std::string answer;
  char c;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A failed read can't be consent, so it counts as no.
    if (n < 0) return false;
    // End of input closes the answer like a newline: "y" without a newline is still a yes, while
    // no input at all is a no.
    if (n == 0) break;
    if (c == '\n') break;
    answer += c;
  }
  return is_yes(answer);
}

}  // namespace korl_cli::output
