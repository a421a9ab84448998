// Everything korl writes to the terminal: the tagged message lines, styling, padded table
// columns, the flash progress bar, JSON documents and the yes/no question. Results go to standard
// output; progress, warnings, errors and questions to standard error. Each operation builds its
// whole text first and writes it with one write, so lines of different threads never interleave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/agent/connect.hpp"
#include "core/base/error.hpp"
#include "core/model/event.hpp"

namespace korl_core {
class Error;
namespace config {
struct AgentPolicy;
struct Names;
}  // namespace config
namespace audit {
struct Entry;
}
namespace boards {
struct Board;
}
namespace doctor {
struct Check;
}
namespace espflash {
struct Port;
}
}  // namespace korl_core

namespace korl_cli::output {

enum class Color { None, Green, Yellow, Red, Blue, Cyan };
enum class Weight { Normal, Bold, Dim };
struct Style {
  Color color = Color::None;
  Weight weight = Weight::Normal;
};

// The styling decision from the environment and whether standard output is a terminal:
// CLICOLOR_FORCE other than "0" turns it on, else NO_COLOR (any value) or CLICOLOR=0 turn it off,
// else it follows the terminal.
bool decide_styling(const std::function<const char*(const char*)>& getenv, bool stdout_is_tty);
// The decision for this process, made on first use.
bool styling();

// Styles text, or leaves it plain when styling is off. The renderers below take one so that what
// they produce depends on their arguments alone.
struct Painter {
  bool on = false;
  std::string operator()(std::string_view text, Style style) const;
};
// The painter of this process (see `styling`).
Painter painter();
// `text` in `style` when this process styles its output, plain otherwise.
std::string paint(std::string_view text, Style style);
// The columns a text takes on a terminal: escape sequences take none, wide characters two.
std::size_t visible_width(std::string_view text);
// `text` followed by spaces up to `width` visible columns; a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width);
// Spaces first, so that the text ends at `width` visible columns.
std::string pad_left(std::string_view text, std::size_t width);

// True while the flash progress line is drawn on standard error without its newline.
extern std::atomic<bool> LINE_OPEN;
// Ends an open progress line with a newline on standard error; every other writer calls it first.
void end_open_line();

// Every text for people that korl writes to standard output or standard error passes through the
// two writers below, and they pass it through `for_terminal`: whatever it came from (a board, a
// recording, a project's korl.toml, a board's name, the user's own argument echoed in a refusal),
// it keeps its colours, line feeds and tabs and loses every other control sequence, so that none
// can set the window's title, write the clipboard or clear the screen.
std::string for_terminal(std::string_view text);

// Writes all of `text` to standard output or standard error. A closed reader is not an error of
// korl's; any other failure on standard output is kept for the command's end (see
// `standard_output_failure`).
void write_fd(int fd, std::string_view text);
// The same for output that goes on until its reader has seen enough (events as they come): a
// reader that went away ends the command, so a failed write is WriteFailed naming the stream.
korl_core::Result<void> write_all(int fd, std::string_view text);
// write_all for text that korl's JSON writers made: they escape every control character (DEL and
// the C1 controls included), so the text has nothing for the filter to take and goes as it is.
korl_core::Result<void> write_escaped(int fd, std::string_view json);

// The first write to standard output that failed for another reason than a reader that went away
// (a full disk, /dev/full), through any writer here, whether or not its caller looked at the
// outcome. A command that otherwise succeeded fails with it: output that never arrived is not a
// success.
std::optional<korl_core::Error> standard_output_failure();
// The command has said that standard output failed, where it went on without it: its end then
// has the failure's status without saying it again.
void standard_output_failure_told();
bool standard_output_failure_was_told();

// The tagged lines: "ok" on standard output; "=>", "warn:", "error:", "needs a person:" and
// "update:" on standard error.
std::string tagged(std::string_view tag, Style tag_style, std::string_view text,
                   const Painter& paint);
void ok(std::string_view text);
void status(std::string_view text);
void warn(std::string_view text);
void error(const korl_core::Error& error);
void needs_person(std::string_view text);
// "update: korl 0.2.0 is available (you have 0.1.1). Run korl update."
void update_available(std::string_view latest, std::string_view current);

// One JSON document with two-space indentation on standard output. A document that cannot be
// written is an error (WriteFailed naming standard output), not a quiet success; a reader that
// has gone away is not korl's failure.
korl_core::Result<void> print_json(const nlohmann::ordered_json& value);

// An event for people: which stream it goes to and the text, or no text for the kinds that
// print nothing (raw bytes, the watcher's own outcomes, flash progress with an offset).
struct Rendered {
  int fd = -1;
  std::string text;
};
Rendered render_event(const korl_core::event::Event& event, const Painter& paint);
// Two lines per frame: the address and function, then where it is.
std::string render_frames(const std::vector<korl_core::event::Frame>& frames, const Painter& paint);
// Byte counts as people read them: "512 KB", "1.0 MB".
std::string human_bytes(uint64_t bytes);
// Writes an event's human rendering, after ending an open progress line.
korl_core::Result<void> print_event(const korl_core::event::Event& event);
// Writes the event stamped with the current time as one compact JSON line on standard output.
korl_core::Result<void> write_event_line(const korl_core::event::Event& event);
// The callback builds, flashes and watches report events to: JSON lines or human rendering,
// each event as it arrives. A write that fails is its failure (see write_all).
using EventSink = std::function<korl_core::Result<void>(const korl_core::event::Event&)>;
EventSink event_sink(bool json);

// One step of the flashing tool's progress. The human bar is drawn only when standard error is a
// terminal, on one line that each step redraws.
std::string progress_bar(uint32_t offset, uint32_t done, uint32_t total, const Painter& paint);
// With `json`, a `flashing` event line on standard output; otherwise the bar.
void flash_progress_step(uint32_t offset, uint32_t done, uint32_t total, bool json);
// A download of `size` bytes of which `received` have arrived: the bar and both counts as people
// read them ("[====>   ]  512 KB/1.0 MB"). Drawn only when standard error is a terminal, on one
// line that each call redraws and that ends once everything has arrived.
std::string download_bar(uint64_t received, uint64_t size, const Painter& paint);
void download_progress(uint64_t received, uint64_t size);
// A line of the flashing tool's own output, in both modes.
void tool_line(std::string_view line);
// The percent a progress step reports in JSON mode.
uint8_t progress_percent(uint32_t done, uint32_t total);

// The chip catalog for people: a bold heading, then one line per chip with its id, name,
// architecture, firmware target and whether its support is stable.
std::string chips_table(const Painter& paint);

// A catalog board's page, plain: name and id, chip, LED, BOOT button, UART pins, USB identities
// and the guide's link.
void print_board(const korl_core::boards::Board& board);
// The ok line of `boards name`: "<id> is now <name in bold>".
void print_named(std::string_view id, std::string_view name);

// What agents may do in a project, for people: the project file, the boards agents may touch
// (with their names) and whether they may flash, erase and reset them. `defaulted` says the list
// was not written in the file, so it came from the project's [board] id, or is empty for lack of
// one. Flash and erase need a board to act on, so an empty list says no to all three.
std::string policy_lines(std::string_view file, const korl_core::config::AgentPolicy& policy,
                         const korl_core::config::Names& names, bool defaulted,
                         const Painter& paint);
// The audit log for people: one line per call (time in UTC, client, tool, outcome, duration,
// board) and, for a denied or failed call, a second line with its error; a line saying there is
// no activity when there are no entries.
std::string log_lines(std::span<const korl_core::audit::Entry> entries, const Painter& paint);
void print_log(std::span<const korl_core::audit::Entry> entries);
// "YYYY-MM-DD HH:MM:SSZ" in the proleptic Gregorian calendar; milliseconds are dropped.
std::string utc_time(uint64_t ms_since_epoch);

// The doctor report: one line per check (mark, name padded to 30, what was found or how to fix
// it), then the update text after an empty line when there is one.
std::string doctor_lines(std::span<const korl_core::doctor::Check> checks,
                         const std::optional<std::string>& update_text, const Painter& paint);
// What `mcp install` did or asks the person to do: the command line to run, the file it wrote,
// the file text it would write (`printed`), or that the client already starts korl.
void print_mcp_install(const korl_core::clients::Change& change, std::string_view client,
                       bool printed);

// "yes" in green or "no" in yellow.
std::string yes_no(bool value, const Painter& paint);
// Whether an answer read from the terminal means yes.
bool is_yes(std::string_view answer);
// Asks on standard error and reads one line of standard input; anything but a yes is no.
bool confirm(std::string_view question);

}  // namespace korl_cli::output
