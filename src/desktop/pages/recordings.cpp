/*
 * Builds the page that lists the saved recordings, and the wording of counts, facts, tags and
 * moments that goes with them. A render reads the store afresh: it leaves out the files still
 * being written, sums up the rest for the header, puts the running recordings in a section of
 * their own and groups the others by day, one row each. What a row says of its content comes from
 * the summary cached in the store, which may not be there yet. Most clicks dispatch an action that
 * carries the file's path; stopping a running recording goes straight to the store.
 */
#include "desktop/pages/recordings.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/model/boot_phrase.hpp"
#include "core/monitor/recording.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::views::recordings {

namespace {

namespace core = korl_core::recording;
using korl_core::boot::BootReason;
using ui::Color;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::icon::IconName;
using ui::label::Tag;
using ui::label::TagKind;

constexpr float kTrailingWidth = 184;

// The separator is added once there is text before it, so no parts give an empty string and a
// single part stands alone.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// The time a saved recording is placed by: its start, else when its file last changed.
std::optional<std::uint64_t> placed_at(const core::Saved& saved) {
  // Both can be missing; the row then has no time and goes under "Undated".
  return saved.started ? saved.started : saved.modified;
}

// The summary cached for the file as it is now; a stale one (the file grew since) counts as none.
const store::recording::Summarized* usable_summary(const store::Store& store,
                                                   const core::Saved& saved) {
  // The size tells whether the summary still fits: one made at 1000 bytes is ignored once the file
  // has 1200. The pointer leads into the store's map, so use it within the render and do not keep
  // it.
  auto found = store.summaries.find(saved.path);
  if (found == store.summaries.end() || found->second.bytes != saved.size) return nullptr;
  return &found->second;
}

// At least 184 px, so that Play and the menus line up down the list, and wider where a row's
// problem tags need the room.
void trailing_row(korl_ui::Frame& f) {
  // Leaves the box open: the caller adds the contents and has to close it with f.end().
  f.begin();
  ui::h_flex(f);
  f.style().gap = 4;
  f.style().justify = korl_ui::Justify::End;
  f.style().min_width = korl_ui::Length::px(kTrailingWidth);
}

}  // namespace

// Takes both forms in full, so irregular plurals work as well. Only a count of exactly 1 gets the
// first; 0 gives "0 events".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", korl_core::text::thousands(count), count == 1 ? one : many);
}

// For a boot at the start and a last event 90 s later this gives "1 min 30 s · 2 events · 1 boot".
// Boots are left out when there are none, while the length and the events are there even when
// zero.
std::string facts(const core::Summary& summary) {
  std::uint64_t span = 0;
  // The times are unsigned, so a last event that is not later than the first has to leave the span
  // at 0; subtracting would wrap to a huge length.
  if (summary.first && summary.last && *summary.last > *summary.first)
    span = *summary.last - *summary.first;
  std::vector<std::string> parts{live::length(span), plural(summary.events, "event", "events")};
  if (const auto boots = summary.boots(); boots != 0)
    parts.push_back(plural(boots, "boot", "boots"));
  return joined(parts);
}

// Puts the errors first, then the reasons of boots that point to a problem, then the cut-off end.
// Panics and exceptions carry their counts; a boot reason is named once however often it occurred.
std::vector<Tag> problem_tags(const core::Summary& summary) {
  std::vector<Tag> tags;
  if (const auto n = summary.panics(); n != 0)
    tags.push_back(Tag(plural(n, "panic", "panics")).kind(TagKind::Error));
  if (const auto n = summary.exceptions(); n != 0)
    tags.push_back(Tag(plural(n, "exception", "exceptions")).kind(TagKind::Error));
  std::vector<BootReason> tagged;
  for (const BootReason reason : summary.reasons()) {
    // Other reasons, such as a software reset, get no text and are skipped below.
    const char* text = reason == BootReason::watchdog   ? "watchdog"
                       : reason == BootReason::brownout ? "brownout"
                       : reason == BootReason::panic    ? "panic reset"
                                                        : nullptr;
    // Boots by watchdog, software and watchdog again leave a single "watchdog" tag.
    if (text == nullptr || std::ranges::find(tagged, reason) != tagged.end()) continue;
    tagged.push_back(reason);
    tags.push_back(Tag(text).kind(TagKind::Warning));
  }
  // A recording that stopped mid-event (a full disk, a crash) plays all but that event.
  if (summary.cut) tags.push_back(Tag("last event cut off").kind(TagKind::Warning));
  return tags;
}

// A boot without a known reason is just "Boot". Whatever is not a boot, panic or exception falls
// through to "Unplugged", so a new kind of moment needs its own branch here.
std::string moment_label(const core::Moment& moment) {
  const auto& kind = moment.kind.value;
  if (const auto* boot = std::get_if<core::MomentKind::Boot>(&kind))
    return boot->reason ? "Boot, " + std::string(korl_core::boot::phrase(*boot->reason)) : "Boot";
  if (const auto* panic = std::get_if<core::MomentKind::Panic>(&kind))
    return "Panic: " + panic->message;
  if (const auto* exception = std::get_if<core::MomentKind::Exception>(&kind))
    return "Exception: " + exception->kind;
  return "Unplugged";
}

// Gives the count, the size and at most one limit: three recordings kept a week read "3
// recordings", their size and "kept a week". An age limit hides the space limit, even if both are
// set.
std::string summary_text(std::uint64_t count, std::uint64_t bytes,
                         const settings::RecordingSettings& settings) {
  using settings::KeepRecordings;
  using settings::RecordingSpace;
  std::vector<std::string> parts{plural(count, "recording", "recordings"),
                                 wording::size_text(bytes)};
  switch (settings.keep) {
    case KeepRecordings::ThreeMonths:
      parts.emplace_back("kept 3 months");
      break;
    case KeepRecordings::Month:
      parts.emplace_back("kept a month");
      break;
    case KeepRecordings::Week:
      parts.emplace_back("kept a week");
      break;
    case KeepRecordings::Forever:
      // Without an age limit the space limit is what decides how long a recording stays.
      switch (settings.space) {
        case RecordingSpace::Mb250:
          parts.emplace_back("up to 250 MB kept");
          break;
        case RecordingSpace::Gb1:
          parts.emplace_back("up to 1 GB kept");
          break;
        case RecordingSpace::Gb5:
          parts.emplace_back("up to 5 GB kept");
          break;
        // With neither limit set there is nothing to add, and the text ends with the size.
        case RecordingSpace::Unlimited:
          break;
      }
      break;
  }
  return joined(parts);
}

// Turns the store's replays, which go by id, into a lookup by file, as a row knows only its path.
// If two replays had the same path, the first one met would be kept.
std::map<std::filesystem::path, Page> open_pages(const store::Store& store) {
  std::map<std::filesystem::path, Page> pages;
  for (const auto& [id, replay] : store.replays)
    pages.emplace(replay.read().path(), Page(page::Recording{id}));
  return pages;
}

// Builds the row of one file. The index only makes the ids of the row and its buttons unique, so
// it must not repeat within a page. A null open means that the recording has no page.
ui::list::ListItem row(std::size_t index, const core::Saved& saved,
                       const korl_ui::Entity<store::Store>& entity, const live::Now& now,
                       const Page* open) {
  const store::Store& store = entity.read();
  const auto at = placed_at(saved);
  // An empty text stands for "no time" in the checks that follow.
  const std::string time = at ? now.hour_of(*at) : std::string();
  std::string title;
  // The title is the name, else the time of day, else what the replay's own title function makes
  // of the path.
  if (saved.details.name)
    title = korl_core::text::isolated(*saved.details.name);
  else if (!time.empty())
    title = time;
  else
    title = replay::title(std::nullopt, std::nullopt, saved.path, now);

  // Two pointers tell three cases apart: no entry means that the file is still to be read, an
  // entry without a summary means that reading failed, and with both the facts can be shown.
  const auto* summarized = usable_summary(store, saved);
  const auto* summary = summarized ? std::get_if<core::Summary>(&summarized->summary) : nullptr;
  std::vector<std::string> parts;
  // Without a name the time is already the title, so it joins the description only when a name
  // took its place.
  if (saved.details.name && !time.empty()) parts.push_back(time);
  parts.push_back(store.saved_board(saved));
  if (saved.details.project)
    parts.push_back(std::filesystem::path(*saved.details.project).filename().string());
  parts.emplace_back(summarized == nullptr ? "reading…"
                     : summary == nullptr  ? "could not be read"
                                           : facts(*summary));
  parts.push_back(wording::size_text(saved.size));

  std::vector<Tag> tags;
  // No tags while the summary is missing: a row still being read must not look like one with a
  // problem.
  if (summarized != nullptr)
    tags = summary != nullptr ? problem_tags(*summary)
                              : std::vector<Tag>{Tag("unreadable").kind(TagKind::Warning)};

  // Copied, because saved refers to the store's list, while the actions and the callback below are
  // used on a later click, when that list may have changed.
  const auto path = saved.path;
  ui::menu::MenuEntry rename = ui::menu::MenuEntry::action("Rename…", RenameRecording(path));
  rename.leading = ui::menu::Leading::with_icon(IconName::pencil);
  ui::menu::MenuEntry show(std::string(wording::system_words().show_file),
                           [path](korl_ui::Window& w, korl_ui::App& app) {
                             ui::opener::reveal(app, w.id(), path);
                           });
  show.leading = ui::menu::Leading::with_icon(IconName::folder);
  ui::menu::MenuEntry remove = ui::menu::MenuEntry::action("Delete…", ConfirmDeleteRecording(path));
  remove.leading = ui::menu::Leading::with_icon(IconName::trash);
  remove.color = Color::Error;
  auto menu = ui::menu::DropdownMenu(fmt::format("recording-menu-{}", index), IconName::ellipsis)
                  .entry(std::move(rename))
                  .entry(std::move(show))
                  .entry(std::move(remove));
  // Play sends a different action from a click on the row itself, which only shows the recording.
  auto play = Button(fmt::format("recording-play-{}", index), "Play")
                  .icon(IconName::play)
                  .size(ButtonSize::Small)
                  .style(ButtonStyle::Secondary)
                  .on_click(dispatch(PlayRecording(path)));

  auto item = ui::list::ListItem(fmt::format("recording-file-{}", index), title)
                  .description(joined(parts))
                  .compact()
                  .trailing([tags = std::move(tags), play = std::move(play),
                             menu = std::move(menu)](korl_ui::Frame& f) {
                    // Opens the box that the f.end() below closes; tags come first, so Play and
                    // the menu stay at the right edge.
                    trailing_row(f);
                    for (const auto& tag : tags) tag.render(f);
                    play.render(f);
                    menu.render(f);
                    f.end();
                  })
                  .on_click(dispatch(ShowRecording(path)));
  if (open != nullptr) item.badge(ui::element(Tag("open").kind(TagKind::Accent)));
  return item;
}

// Lists the recordings in progress, each with a stop button. Returns nothing when there are none,
// so the page gets no heading over an empty list.
std::optional<ui::Element> live_section(const korl_ui::Entity<store::Store>& entity) {
  const store::Store& store = entity.read();
  const auto now = store.recordings_now();
  if (now.empty()) return std::nullopt;
  ui::list::List list;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const auto& r = *now[i];
    // Measured up to the store's last refresh, not the present moment. A recording that began
    // after that refresh, say at 7000 with the refresh at 5000, shows a length of 0 and not a
    // wrapped difference.
    const std::uint64_t length =
        store.refreshed_at > r.started ? store.refreshed_at - r.started : 0;
    // A stop only: the recording may have ended on its own since this frame was drawn, and a
    // click then must not start a new one.
    auto stop = Button(fmt::format("recording-now-stop-{}", i), "Stop")
                    .icon(IconName::stop)
                    .color(Color::Error)
                    .size(ButtonSize::Small)
                    .style(ButtonStyle::Secondary)
                    .loading(store.recording_changing(r.board))
                    .on_click(on_store(
                        entity, [board = r.board](store::Store& s, store::Store::Context& cx) {
                          // Uses the board captured by value, since the click comes after this
                          // render and r belongs to it.
                          s.stop_recording(board, cx);
                        }));
    list.child(
        ui::list::ListItem(fmt::format("recording-now-{}", i), store.live.label(r.board))
            .leading(ui::element(ui::icon::Indicator(Color::Error).pulse(true)))
            .description(output::minutes_and_seconds(length) + " · " + wording::size_text(r.bytes))
            .compact()
            .trailing([stop = std::move(stop)](korl_ui::Frame& f) {
              trailing_row(f);
              stop.render(f);
              f.end();
            }));
  }
  return ui::Element([list = std::move(list)](korl_ui::Frame& f) {
    f.begin();
    ui::v_flex(f);
    ui::layout::Section("Recording now").first().render(f);
    list.render(f);
    f.end();
  });
}

void RecordingsPage::render(korl_ui::Frame& f) const {
  const store::Store& store = store_.read();
  // Built once for all rows and kept in a local, because the rows are given pointers into it.
  const auto pages = open_pages(store);
  const auto now = live::Now::system();
  // Pairs a row's index with a pointer into the store's list, which is good for this render only.
  std::vector<std::pair<std::size_t, const core::Saved*>> shown;
  const auto in_progress = store.recordings_now();
  for (const auto& saved : store.saved) {
    const bool writing =
        std::ranges::any_of(in_progress, [&](const auto* r) { return r->path == saved.path; });
    // The index is the number of rows taken so far, so skipped files leave no gap: if the first
    // file is being written, the second gets 0.
    if (!writing) shown.emplace_back(shown.size(), &saved);
  }

  ui::layout::Page page;
  std::optional<std::string> summary;
  // The header's second line, with the Settings button, depends on this: with nothing to list it
  // is left out altogether. The size counts the listed files and not those in progress.
  if (!shown.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& [i, saved] : shown) bytes += saved->size;
    summary = summary_text(shown.size(), bytes, store::Store::settings_of(f.app()).recordings);
  }
  page.child([summary](korl_ui::Frame& f) {
    f.begin();
    ui::v_flex(f);
    f.style().gap = 4;
    f.style().padding.bottom = 8;
    f.begin();
    ui::h_flex(f);
    f.begin();
    ui::h_flex(f);
    // Lets the title's box take the free width, which pushes the Open button to the right edge.
    f.style().grow = 1;
    ui::label::Headline("Recordings").render(f);
    f.end();
    Button("recordings-open", "Open file…")
        .icon(IconName::folder_open)
        .size(ButtonSize::Small)
        .style(ButtonStyle::Ghost)
        .on_click(dispatch(OpenRecording()))
        .render(f);
    f.end();
    if (summary) {
      f.begin();
      ui::h_flex(f);
      f.style().gap = 4;
      ui::label::Label(*summary).color(Color::Muted).size(ui::label::LabelSize::Small).render(f);
      Button("recordings-settings", "Settings")
          .size(ButtonSize::Small)
          .style(ButtonStyle::Ghost)
          .on_click(dispatch(ShowRecordingSettings()))
          .render(f);
      f.end();
    }
    f.end();
  });
  if (auto section = live_section(store_)) page.child(std::move(*section));

  if (shown.empty()) {
    page.child(ui::layout::EmptyState(IconName::record, "No recordings yet",
                                      "Record a running project or a board's monitor."));
  }
  // Only neighbours share a day: the list is newest first, so a day never comes back.
  std::optional<std::string> day;
  ui::list::List list;
  // Adds the finished day's heading and rows to the page. On the first call there is no day yet
  // and nothing is added. The list is assigned anew because its content was moved away.
  auto close_day = [&] {
    if (day) {
      page.child(ui::layout::Section(*day));
      page.child(std::move(list));
    }
    list = ui::list::List();
  };
  for (const auto& [index, saved] : shown) {
    const auto at = placed_at(*saved);
    std::string label = at ? now.day(*at) : "Undated";
    // An empty day differs from any label, so the first row starts a section too.
    if (label != day) {
      // Has to come before day changes, as the rows collected so far belong under the old label.
      // For rows of days A, A, B it adds A with two rows on reaching B.
      close_day();
      day = std::move(label);
    }
    auto open = pages.find(saved->path);
    list.child(row(index, *saved, store_, now, open == pages.end() ? nullptr : &open->second));
  }
  // No further row follows to close the last day, so without this call its rows would be missing.
  // With no rows at all it adds nothing.
  close_day();
  page.render(f);
}

}  // namespace korl_desktop::views::recordings
