// The output pane that the project, board and recording pages embed: one console shown as a
// virtual list of rows under a toolbar (level filter, the record controls of the page's board,
// Follow and Clear). The view keeps no copy of the entries, only the sequence numbers of those
// its filter lets through, and brings that list up to date with the console when it renders, so
// a frame costs what changed rather than the console's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/list.hpp"

namespace korl_core::event {
struct Frame;
}
namespace korl_desktop::console {
class Console;
struct Entry;
struct Undecoded;
}  // namespace korl_desktop::console
namespace korl_desktop::store {
class Store;
}
namespace korl_desktop::session {
struct Crash;
}
namespace korl_core::cargo {
struct Diagnostic;
}

namespace korl_desktop::views::output {

enum class LevelFilter : std::uint8_t { All, Warnings, Errors };

// Whether the filter lets the entry through; kinds that make no row (bytes, diagnostics, sizes,
// pattern and flashing events) never pass.
bool passes(LevelFilter level, const console::Entry& entry);

// The record controls' state of the page's board.
struct Recorder {
  std::string board;
  // Elapsed time ("03:07") and size ("340 KB") while the board is being recorded.
  std::optional<std::pair<std::string, std::string>> recording;
  bool changing = false;
  // Where the stop goes; not part of what the controls show.
  korl_ui::WeakEntity<store::Store> store;
  bool operator==(const Recorder& o) const {
    return board == o.board && recording == o.recording && changing == o.changing;
  }
};
Recorder recorder(const korl_ui::Entity<store::Store>& store, std::string_view board);
// "MM:SS" with the minutes never folded into hours.
std::string minutes_and_seconds(std::uint64_t ms);

// How the time column reads, decided once per render and handed to every row.
struct Elapsed {
  std::int64_t since = 0;  // ms since the Unix epoch: the console's time origin
};
struct Local {
  live::TimeZone zone;
};
using Stamps = std::variant<Elapsed, Local>;

class OutputView {
 public:
  using Context = korl_ui::EntityContext<OutputView>;

  // A view of the console, following as the settings say, filtering nothing.
  static korl_ui::Entity<OutputView> create(korl_ui::App& app,
                                            korl_ui::Entity<console::Console> console,
                                            std::string empty_text);
  // The slot's view when it shows this console, else a new one put in the slot; as a cached
  // element either way.
  static ui::Element reuse(std::optional<korl_ui::Entity<OutputView>>& slot,
                           const korl_ui::Entity<console::Console>& console,
                           std::string empty_text, korl_ui::App& app);
  // The view as a child element filling its space, drawn anew only when it was notified or its
  // space changed.
  static ui::Element cached(const korl_ui::Entity<OutputView>& view);
  // Stores a recorder that differs from the view's and redraws; without a view nothing happens.
  static void set_recorder(const std::optional<korl_ui::Entity<OutputView>>& view,
                           std::optional<Recorder> recorder, korl_ui::App& app);

  OutputView(korl_ui::Entity<console::Console> console, std::string empty_text, bool follow);

  // Brings the shown entries up to date with the console; true when it had changed.
  bool sync();
  // Recomputes the shown entries from scratch, forgetting the highlight and every row height.
  void rebuild();
  // Highlights the first shown entry at or after `seq` (else the last) and scrolls to it.
  void reveal(std::uint64_t seq, Context& cx);
  // Follows the end again, as when a scrub lands where no entry is.
  void follow_end(Context& cx);
  void set_level(LevelFilter level, Context& cx);
  void set_follow(bool on, Context& cx);

  const korl_ui::Entity<console::Console>& console() const { return console_; }
  const std::string& empty_text() const { return empty_text_; }
  const std::deque<std::uint64_t>& shown() const { return shown_; }
  std::optional<std::uint64_t> revealed() const { return revealed_; }
  bool follow() const { return follow_; }
  // Whether the rows it showed while away from the end were dropped (said above the rows).
  bool rows_gone() const { return rows_gone_; }
  LevelFilter level() const { return level_; }
  const std::optional<Recorder>& recorder() const { return recorder_; }
  const std::shared_ptr<korl_ui::ListState>& list() const { return list_; }

 private:
  friend class Painter;
  void scroll_to_end();

  korl_ui::Entity<console::Console> console_;
  std::string empty_text_;
  std::shared_ptr<korl_ui::ListState> list_;
  std::deque<std::uint64_t> shown_;
  std::optional<std::uint64_t> revealed_;
  std::uint64_t seen_generation_ = 0;
  std::uint64_t seen_clears_ = 0;
  std::uint64_t seen_end_ = 0;
  bool follow_ = true;
  // Whether the list was scrolled to its end when last drawn: coming there turns Follow on.
  bool was_at_end_ = false;
  LevelFilter level_ = LevelFilter::All;
  std::optional<Recorder> recorder_;
  // The first entry this view keeps in its console while it is away from the end (UINT64_MAX
  // while it follows): the rows a person reads are not trimmed from under them.
  std::shared_ptr<std::uint64_t> hold_ = std::make_shared<std::uint64_t>(UINT64_MAX);
  // The console trimmed the rows this view showed, past even what it keeps for a reader.
  bool rows_gone_ = false;
  // The time-stamp mode (0 off, 1 elapsed, 2 local) and rem size the rows were measured at.
  std::optional<std::pair<int, float>> measured_;
  std::vector<korl_ui::Subscription> subscriptions_;
  std::shared_ptr<korl_ui::View> painter_;
};

// The notice above the rows that stands for the console's undecoded defmt frames, in place of a
// warning row each: a count that grows and, when the decoder gave it, how to get them decoded.
struct UndecodedNotice {
  std::string title;
  std::optional<std::string> hint;
  bool operator==(const UndecodedNotice&) const = default;
};
std::optional<UndecodedNotice> undecoded_notice(const console::Undecoded& undecoded);

// ---- rows

// A second line under a marker: in the interface font, or in the monospace font.
struct Detail {
  std::string text;
  bool code = false;
  bool operator==(const Detail&) const = default;
};

// The list's item renderer: the shown entry at `position`; empty when the view is gone, the
// position is past the end or the console no longer holds the entry.
void row(const korl_ui::WeakEntity<OutputView>& view, std::size_t position,
         const std::optional<Stamps>& stamps, korl_ui::Frame& f);
// The time column's text: "00:03.4" since the clear, or the time of day in the zone.
std::optional<std::string> time(std::int64_t ms, const std::optional<Stamps>& stamps);
void marker(korl_ui::Frame& f, std::int64_t time, const std::optional<Stamps>& stamps,
            const ui::Element& tag, std::string text, std::optional<Detail> detail);
void crash(korl_ui::Frame& f, std::string tag, std::string message,
           const std::vector<korl_core::event::Frame>& frames);
// "at main  src/main.rs:12", "0x4200a1b2", ...
std::string frame_line(const korl_core::event::Frame& frame);
// The file and line of the first frame that has both.
std::optional<std::string> location(const std::vector<korl_core::event::Frame>& frames);
// What a marker row says of the entry: tag text, tone (none, accent, success, warning, error),
// text and detail; none for a line, a crash or a kind that makes no row.
struct MarkerText {
  std::string tag;
  int tone = 0;
  std::string text;
  std::optional<Detail> detail;
  bool operator==(const MarkerText&) const = default;
};
std::optional<MarkerText> marker_text(const console::Entry& entry);
// One row of a project's problem list.
void problem(korl_ui::Frame& f, std::size_t index,
             const std::variant<korl_core::cargo::Diagnostic, session::Crash>& problem);
// The problem's tag text and whether it counts as an error.
std::pair<std::string, bool> problem_tag(
    const std::variant<korl_core::cargo::Diagnostic, session::Crash>& problem);

}  // namespace korl_desktop::views::output

namespace korl_desktop::views {
using output::OutputView;
}
