// The output console: the ordered entries that a run session, a board monitor or a replay fills
// and the output views render. It lives on the main thread; workers make entries as plain values
// and send them over their channel, and the owner's pump appends them a batch at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hub/ring.hpp"
#include "core/model/event.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop::console {

// In this order; the output views label a note with its lower-case word.
enum class NoteKind { Build, Clean, Flash, Sent, Stopped, Failed };
std::string_view label(NoteKind kind);  // "build", "clean", ...

struct Note {
  std::string title;
  std::optional<std::string> detail;
  int64_t time = 0;  // milliseconds since the Unix epoch
  NoteKind kind = NoteKind::Failed;
  bool operator==(const Note&) const = default;
};

// An event of the board or the build, kept with the time the ring gave it.
struct Event {
  korl_core::event::Event event;
  int64_t time = 0;
  // A line the decoder read from a defmt frame: it came with its level, module or location,
  // where a text line at most names its level in its text.
  bool decoded_frame = false;
  bool operator==(const Event&) const = default;
};

struct Entry {
  std::variant<Event, Note> value;

  int64_t time() const;
  const Note* note() const { return std::get_if<Note>(&value); }
  const korl_core::event::Event* event() const {
    auto* h = std::get_if<Event>(&value);
    return h ? &h->event : nullptr;
  }

  // The entry a ring event makes, if any: `bytes` and `flashing` make none, `flashed` becomes
  // the "Flashed" note, a line loses its escape sequences and, when it carries no level, a
  // leading level tag whose level it then takes.
  static std::optional<Entry> of(korl_core::hub::ring::Sequenced item);
  // A note stamped with the current time.
  static Entry note(NoteKind kind, std::string title,
                    std::optional<std::string> detail = std::nullopt);
  bool operator==(const Entry&) const = default;
};

// A line whose level was guessed from its text: the text after a leading level tag ("[INFO ] x",
// "WARN - x"), or nothing when the text does not begin with one.
std::optional<std::string_view> after_level_tag(std::string_view text);

// "{n} KB" in whole kilobytes rounded up, or "{:.1} MB" from 1024 KB on.
std::string kilobytes(uint64_t bytes);

// defmt frames the decoder could not read, tallied rather than kept as a row each: a board whose
// project is not bound sends little else, and its own warnings were lost among them. The frames
// stay in a recording's bytes, where a replay with the firmware decodes them.
struct Undecoded {
  uint64_t without_firmware = 0;  // no firmware to decode them with
  uint64_t against_firmware = 0;  // the firmware given does not match them
  // The decoder's last word on how to get them decoded, empty until it gave one: the decoder
  // that a Run's flash puts in place gives its own, about the project's firmware.
  std::string hint;
  bool any() const { return without_firmware + against_firmware > 0; }
  // Starts the counts again; the hint stays.
  void recount() { without_firmware = against_firmware = 0; }
  bool operator==(const Undecoded&) const = default;
};

// Whether a console tallies the event rather than keeping an entry for it: a replay's count of
// a recording's entries leaves these out.
bool tallied(const korl_core::event::Event& event);

// The most a bounded console keeps, as the settings say at this moment (at least 1).
uint64_t max_lines(const korl_ui::App& app);

// How many times its limit a bounded console may hold while a reader keeps rows (see
// Console::keep_rows_for).
inline constexpr uint64_t kHeldRowsFactor = 4;

class Console {
 public:
  // `bounded`: keeps at most the output setting max_lines (run sessions and monitors); a replay's
  // console keeps everything.
  explicit Console(bool bounded);

  const std::deque<Entry>& entries() const { return entries_; }
  // Entries removed from the front since creation, by trimming and by clearing.
  uint64_t dropped() const { return dropped_; }
  // Grows with every extend that adds entries and every clear: a view compares it, `dropped` and
  // `clears` with what it saw last to tell appended entries from a trimmed or cleared console.
  uint64_t generation() const { return generation_; }
  // When the console was created or last cleared.
  int64_t cleared_at() const { return cleared_at_; }
  // The time origin of the elapsed times shown beside the entries: the last clear, or the
  // earliest entry appended since when that came before it (a monitor that joins a board's
  // session begins with the output since the board's last boot). Trimming does not move it.
  int64_t time_origin() const { return time_origin_; }
  uint64_t clears() const { return clears_; }
  bool bounded() const { return bounded_; }
  // Since creation, the last clear or the last frame that decoded; the hint, once given, stays
  // until another one comes.
  const Undecoded& undecoded() const { return undecoded_; }

  // Appends a batch, trims a bounded console once to max_lines (read now; below 1 counts as 1)
  // and notifies once. The decoder's warnings of undecoded frames are tallied, not appended. An
  // empty batch changes nothing and notifies nobody.
  void extend(std::vector<Entry> batch, korl_ui::EntityContext<Console>& cx);
  // A reader away from the end (a view scrolled back) keeps the entries from the number its
  // hold says (UINT64_MAX: none) while the hold lives: a bounded console trims only what comes
  // before them, up to kHeldRowsFactor times its limit, and beyond that trims them too.
  void keep_rows_for(std::weak_ptr<const uint64_t> hold);
  void clear(korl_ui::EntityContext<Console>& cx);
  // A clear whose time origin is `origin` (a replay starting over from its recording's start).
  void clear_at(int64_t origin, korl_ui::EntityContext<Console>& cx);

 private:
  // Counts the entry when it is a warning of undecoded frames, and forgets the count when it is
  // a frame that decoded; whether it was such a warning.
  bool tally(const Entry& entry);

  std::deque<Entry> entries_;
  uint64_t dropped_ = 0;
  uint64_t generation_ = 0;
  int64_t cleared_at_ = 0;
  int64_t time_origin_ = 0;
  uint64_t clears_ = 0;
  Undecoded undecoded_;
  std::vector<std::weak_ptr<const uint64_t>> holds_;  // see keep_rows_for
  bool bounded_ = true;
};

}  // namespace korl_desktop::console
