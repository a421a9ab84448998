/*
 * Turns events from the board or build into console entries and keeps them as a numbered log whose
 * front can be trimmed. Entry::of cleans and classifies one event; Console::extend then takes a
 * batch, pulls out the undecoded-frame warnings through tally, appends the rest and trims the
 * front. An entry's number is dropped_ plus its index in entries_, so each removal from the front
 * has to add to dropped_, or readers' holds would point at the wrong rows. Both extend and
 * clear_at bump generation_ when they change the entries, and notify through the context.
 */
#include "desktop/sessions/console.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/firmware/backtrace.hpp"
#include "core/firmware/undecoded.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::console {
namespace {

namespace event = korl_core::event;

// A plain comparison against six ASCII characters, so the result depends on no locale and a char
// with a negative value is simply not a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int64_t now() { return static_cast<int64_t>(event::now_ms()); }

}  // namespace

// Falls back to the default settings when no store has been installed as a global. The floor of 1
// means a setting of 0 still leaves the newest entry in place.
uint64_t max_lines(const korl_ui::App& app) {
  uint64_t lines = settings::Settings{}.output.max_lines;
  if (app.has_global<settings::SettingsStore>()) {
    lines = app.global<settings::SettingsStore>().settings().output.max_lines;
  }
  return std::max<uint64_t>(lines, 1);
}

std::string_view label(NoteKind kind) {
  switch (kind) {
    case NoteKind::Build: return "build";
    case NoteKind::Clean: return "clean";
    case NoteKind::Flash: return "flash";
    case NoteKind::Sent: return "sent";
    case NoteKind::Stopped: return "stopped";
    case NoteKind::Failed: return "failed";
  }
  return "failed";
}

int64_t Entry::time() const {
  return std::visit([](const auto& v) { return v.time; }, value);
}

// Checks the shape of the tag and not the word in it: "- x" passes with no letters at all, so
// Entry::of asks Level::of_text first. For "[INFO ] ready" it passes the bracket, the letters and
// the padding, needs the closing bracket, then skips one space and returns "ready". The result is
// a view into the argument.
std::optional<std::string_view> after_level_tag(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool bracketed = i < text.size() && text[i] == '[';
  if (bracketed) ++i;
  while (i < text.size() && is_letter(text[i])) ++i;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size() || text[i] != (bracketed ? ']' : '-')) return std::nullopt;
  ++i;
  // One space belongs to the tag; further ones are the line's own indentation, so "debug -  two
  // spaces" gives " two spaces".
  if (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

std::optional<Entry> Entry::of(korl_core::hub::ring::Sequenced item) {
  auto time = static_cast<int64_t>(item.ts);
  if (std::holds_alternative<event::Bytes>(item.event) ||
      std::holds_alternative<event::Flashing>(item.event)) {
    return std::nullopt;
  }
  // For example, 524288 bytes in 3456 ms reads "512 KB in 3.5 s".
  if (auto* flashed = std::get_if<event::Flashed>(&item.event)) {
    return Entry{Note{"Flashed",
                      fmt::format("{} in {:.1f} s", kilobytes(flashed->bytes),
                                  static_cast<double>(flashed->ms) / 1000.0),
                      time, NoteKind::Flash}};
  }
  bool decoded_frame = false;
  if (auto* line = std::get_if<event::Line>(&item.event)) {
    // Must be worked out before the level is taken from the text below. Otherwise a text line such
    // as "[INFO ] booted" would pass for a decoded frame and make tally reset the counts.
    decoded_frame = line->level || line->module || line->location;
    // Most lines carry no escape sequence: they keep their text without a copy.
    if (line->text.find('\x1b') != std::string::npos) {
      line->text = korl_core::backtrace::without_ansi(line->text);
    }
    if (!line->level) {
      if (auto level = event::Level::of_text(line->text)) {
        if (auto rest = after_level_tag(line->text)) {
          // The view points into line->text itself, so it is copied to a string of its own before
          // the assignment replaces that text.
          line->text = std::string(*rest);
          line->level = level;
        }
      }
    }
  }
  return Entry{Event{std::move(item.event), time, decoded_frame}};
}

Entry Entry::note(NoteKind kind, std::string title, std::optional<std::string> detail) {
  return Entry{Note{std::move(title), std::move(detail), now(), kind}};
}

std::string kilobytes(uint64_t bytes) { return wording::size_text(bytes); }

// time_origin_ is initialized from cleared_at_, which works because the class declares cleared_at_
// first; members are initialized in declaration order.
Console::Console(bool bounded) : cleared_at_(now()), time_origin_(cleared_at_), bounded_(bounded) {}

void Console::extend(std::vector<Entry> batch, korl_ui::EntityContext<Console>& cx) {
  const Undecoded before = undecoded_;
  // The predicate also does the counting, so it must run once per entry and before the size
  // checks: tallied warnings take no room in the console.
  std::erase_if(batch, [this](const Entry& entry) { return tally(entry); });
  if (batch.empty()) {
    // A batch made up of warnings leaves the entries and generation_ alone, but observers still
    // have to hear of a changed tally.
    if (undecoded_ != before) cx.notify();
    return;
  }
  for (const auto& entry : batch) {
    // Entries without a positive time are passed over, as a 0 would pull the origin back to 1970.
    // This runs before trimming, so an entry that is dropped straight away still counts towards
    // the origin.
    if (const int64_t t = entry.time(); t > 0) time_origin_ = std::min(time_origin_, t);
  }
  const uint64_t keep = bounded_ ? max_lines(cx.app()) : UINT64_MAX;
  // The first entry a reader keeps, if one does.
  uint64_t held_from = UINT64_MAX;
  std::erase_if(holds_, [](const auto& hold) { return hold.expired(); });
  for (const auto& weak : holds_) {
    // The number behind a hold is read afresh at each extend, and the lowest one wins, since
    // keeping from there on covers the other readers too.
    if (auto hold = weak.lock()) held_from = std::min(held_from, *hold);
  }
  // A hold at or past the end of what exists after this batch protects nothing, and neither does
  // UINT64_MAX. Such a console is trimmed to its normal limit.
  const bool held = bounded_ && held_from < dropped_ + entries_.size() + batch.size();
  const uint64_t limit =
      held && keep < UINT64_MAX / kHeldRowsFactor ? keep * kHeldRowsFactor : keep;
  auto first = batch.begin();
  // With a limit of 100, an empty console and a batch of 250, first lands on index 150, dropped_
  // grows by 150 and 100 entries are appended. An unbounded console has UINT64_MAX as its limit
  // and does not come through here.
  if (batch.size() >= limit) {
    // A board sending flat out fills a whole console in one batch: what the trim would remove
    // at once is never appended, which leaves the same entries and counts.
    first = batch.end() - static_cast<std::ptrdiff_t>(limit);
    dropped_ += entries_.size() + static_cast<uint64_t>(first - batch.begin());
    entries_.clear();
  }
  for (auto it = first; it != batch.end(); ++it) entries_.push_back(std::move(*it));
  if (first != batch.begin()) {
    // Freeing a flood of entries that were never shown is left to a background thread, so that
    // the main thread's turn stays short.
    cx.app().background().submit([doomed = std::move(batch)] {});
  }
  if (entries_.size() > keep) {
    size_t excess = entries_.size() - keep;
    if (held) {
      // Only what comes before the reader's rows, unless even the larger bound is passed.
      const uint64_t before = held_from > dropped_ ? held_from - dropped_ : 0;
      excess = std::min<uint64_t>(excess, before);
      // With keep 100, limit 400, 450 entries and 20 of them before the reader's row, the excess
      // is first cut from 350 to 20. That would leave 430, so it is raised to 50 and the reader
      // loses 30 rows.
      if (entries_.size() - excess > limit) excess = entries_.size() - limit;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped_ += excess;
  }
  ++generation_;
  cx.notify();
}

// Takes effect at the next extend, which is also where expired holds are removed.
void Console::keep_rows_for(std::weak_ptr<const uint64_t> hold) {
  holds_.push_back(std::move(hold));
}

void Console::clear(korl_ui::EntityContext<Console>& cx) { clear_at(now(), cx); }

bool tallied(const event::Event& e) {
  const auto* warning = std::get_if<event::Warning>(&e);
  return warning != nullptr &&
         korl_core::decode::undecoded(*warning) != korl_core::decode::Undecoded::None;
}

// Order within a batch matters: a decoded frame wipes the warnings counted before it, while those
// after it count from zero. The frame itself returns false and is therefore kept as an entry.
bool Console::tally(const Entry& entry) {
  if (const auto* held = std::get_if<Event>(&entry.value); held && held->decoded_frame) {
    // The decoder has the firmware now: what it could not read before is no longer the case.
    undecoded_.recount();
    return false;
  }
  const auto* shown = entry.event();
  const auto* warning = shown ? std::get_if<event::Warning>(shown) : nullptr;
  if (warning == nullptr) return false;
  switch (korl_core::decode::undecoded(*warning)) {
    case korl_core::decode::Undecoded::None: return false;
    case korl_core::decode::Undecoded::WithoutFirmware: ++undecoded_.without_firmware; break;
    case korl_core::decode::Undecoded::AgainstFirmware: ++undecoded_.against_firmware; break;
    // A hint replaces the previous one and raises neither count, so any() can be false while a
    // hint is present.
    case korl_core::decode::Undecoded::Hint: undecoded_.hint = warning->message; break;
  }
  return true;
}

// Cleared entries go into dropped_ before the deque is emptied, so numbering continues: after 300
// entries and a clear, the next entry is number 300. generation_ and clears_ grow even when there
// was nothing to remove. The tally restarts, but its hint stays.
void Console::clear_at(int64_t origin, korl_ui::EntityContext<Console>& cx) {
  undecoded_.recount();
  dropped_ += entries_.size();
  entries_.clear();
  ++generation_;
  cleared_at_ = origin;
  time_origin_ = origin;
  ++clears_;
  cx.notify();
}

}  // namespace korl_desktop::console
