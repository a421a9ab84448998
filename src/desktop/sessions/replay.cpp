/*
 * Turns a recording file into console entries, either a whole range at once or one by one with the
 * recorded spacing. index() scans the file in the background, and read_done then shows everything
 * or starts playing. After that there are two paths into the console: deliver reads a range and
 * appends it directly, while spawn starts a worker whose updates travel through a channel to
 * apply. Both move position_, the number of the next event to deliver, so a running worker is
 * halted before position_ is changed by hand and a new worker starts from it. Event numbers leave
 * out raw byte events throughout.
 */
#include "desktop/sessions/replay.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/channel.hpp"
#include "core/firmware/decode.hpp"
#include "core/hub/ring.hpp"
#include "core/monitor/monitor.hpp"
#include "desktop/sessions/timeline_math.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::replay {
namespace {

namespace event = korl_core::event;
using korl_core::Result;
using korl_core::monitor::RecordingReader;

// Events a playing worker reads ahead of the one it waits for.
constexpr std::size_t kPlayPiece = 1024;

bool is_bytes(const event::Stamped& s) {
  return std::holds_alternative<event::Bytes>(s.event);
}

// The console entry of one event of the recording. A line longer than the live monitor ever
// makes of a board's output (a board at the wrong speed sends noise without line breaks) keeps
// that much, with how much it leaves out: one row of hundreds of megabytes held the desktop busy
// laying it out.
std::optional<console::Entry> entry_of(std::uint64_t seq, event::Stamped s) {
  if (auto* line = std::get_if<event::Line>(&s.event);
      line != nullptr && line->text.size() > korl_core::decode::Lines::kMaxLine) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that the cut keeps whole letters. If
    // a two-byte letter begins at kMaxLine - 1, text[kMaxLine] is its second byte and keep drops
    // by one. That first read is in range because the text is longer than kMaxLine.
    std::size_t keep = korl_core::decode::Lines::kMaxLine;
    while (keep > 0 && (static_cast<unsigned char>(line->text[keep]) & 0xC0) == 0x80) --keep;
    const std::size_t left_out = line->text.size() - keep;
    line->text.resize(keep);
    line->text += fmt::format(" … ({} more)", console::kilobytes(left_out));
    line->text.shrink_to_fit();
  }
  // The result is empty for an event that makes no row, yet the event still uses up its seq.
  return console::Entry::of(korl_core::hub::ring::Sequenced{seq, s.ts, std::move(s.event)});
}

// A reader placed before event `from` of the index (byte events are not counted).
Result<RecordingReader> reader_at(const Index& index, std::uint64_t from) {
  auto reader = KORL_TRY(RecordingReader::open(index.path));
  // For from = 130 this is mark 2, which stands at event 128, and two more events are then
  // skipped.
  const std::uint64_t mark = from / Index::kStride;
  // With 128 events there are only marks 0 and 1, so from = 128 leaves the reader at the start of
  // the file. Callers must not read from it when from is at or past index.events: read_events
  // returns earlier and play_from starts with ended set.
  if (mark >= index.marks.size()) return reader;
  KORL_CHECK(reader.seek(index.marks[mark].offset));
  for (std::uint64_t skip = from - mark * Index::kStride; skip > 0;) {
    auto stamped = KORL_TRY(reader.next());
    if (!stamped) break;
    if (!is_bytes(*stamped)) --skip;
  }
  return reader;
}

// The worker thread: hands the events from `from` on over with their recorded spacing, a piece
// at a time. Each piece after the first starts with the last event of the one before, handed to
// nobody, so that the wait for the piece's first new event keeps its recorded gap.
void play_from(const korl_core::Sender<Update>& updates, const Index& index,
               const std::atomic<bool>& stop, std::uint32_t speed, std::uint64_t from) {
  auto reader = reader_at(index, from);
  if (!reader) {
    updates.send(Broken{wording::error(reader.error())});
    return;
  }
  // The number of the next event to hand over; the carried event does not advance it.
  std::uint64_t p = from;
  std::optional<event::Stamped> previous;
  // Starting at or past the end skips the loop, so Finished is sent at once.
  bool ended = from >= index.events;
  while (!ended && !stop.load(std::memory_order_acquire)) {
    std::vector<event::Stamped> piece;
    if (previous) piece.push_back(std::move(*previous));
    // 0 for the first piece and 1 afterwards, when the carried event is in front.
    const std::size_t fresh_from = piece.size();
    while (piece.size() - fresh_from < kPlayPiece) {
      auto stamped = reader->next();
      if (!stamped) {
        updates.send(Broken{wording::error(stamped.error())});
        return;
      }
      if (!*stamped) {
        ended = true;
        break;
      }
      if (!is_bytes(**stamped)) piece.push_back(std::move(**stamped));
    }
    // Only the carried event is left. A recording of exactly 1024 events gets here on its second
    // piece, because the first one filled up before the end of the file was seen.
    if (piece.size() == fresh_from) break;
    std::size_t handed = 0;
    bool sent = true;
    korl_core::monitor::play_at(piece, false, speed, stop, [&](const event::Stamped& s) {
      if (handed++ < fresh_from) return true;
      const std::uint64_t seq = p++;
      // Events without an entry are sent too, so that the position and time still advance over
      // them. p is already incremented here and so names the event after this one.
      sent = updates.send(Entries{entry_of(seq, s), p, s.ts});
      return sent;
    });
    if (!sent || stop.load(std::memory_order_acquire)) return;
    // The piece holds at least one new event here, so back() is the last event handed over and not
    // the old carried one.
    previous = std::move(piece.back());
  }
  if (!stop.load(std::memory_order_acquire)) updates.send(Finished{});
}

}  // namespace

// silent is in ascending order, so the lower bound counts the silent events before i. With silent
// events 1 and 4, event 5 has 5 - 2 = 3 entries before it.
std::uint64_t Index::entries_before(std::uint64_t i) const {
  auto silent_before = std::lower_bound(silent.begin(), silent.end(), i) - silent.begin();
  return i - static_cast<std::uint64_t>(silent_before);
}

Result<Index> index(const std::filesystem::path& path) {
  auto reader = KORL_TRY(RecordingReader::open(path));
  Index index;
  index.path = path;
  korl_core::recording::Summarizer summarizer;
  for (;;) {
    // Taken before next(), so that a mark points at the start of the event's own line and a seek
    // there reads that event again.
    const std::uint64_t offset = reader.offset();
    auto stamped = KORL_TRY(reader.next());
    if (!stamped) break;
    if (is_bytes(*stamped)) continue;
    if (index.events % Index::kStride == 0) index.marks.push_back({offset, stamped->ts});
    // This list has to match the events for which entry_of gives nothing. One missing or extra
    // would shift the entry number of each later event.
    if (std::holds_alternative<event::Flashing>(stamped->event) ||
        console::tallied(stamped->event))
      index.silent.push_back(index.events);
    summarizer.add(*stamped);
    ++index.events;
  }
  index.summary = summarizer.take();
  // Set after take(), whose assignment replaces the whole summary.
  index.summary.cut = reader.cut();
  return index;
}

// The range is clamped to the indexed events, and an empty or reversed one gives an empty list
// without opening the file. Fewer events than asked for come back if the file now ends earlier.
Result<std::vector<event::Stamped>> read_events(const Index& index, std::uint64_t from,
                                                std::uint64_t to) {
  to = std::min(to, index.events);
  std::vector<event::Stamped> events;
  if (from >= to) return events;
  auto reader = KORL_TRY(reader_at(index, from));
  events.reserve(to - from);
  while (events.size() < to - from) {
    auto stamped = KORL_TRY(reader.next());
    if (!stamped) break;
    if (!is_bytes(*stamped)) events.push_back(std::move(*stamped));
  }
  return events;
}

std::vector<console::Entry> entries(std::vector<event::Stamped> events, std::uint64_t from) {
  std::vector<console::Entry> made;
  made.reserve(events.size());
  std::uint64_t seq = from;
  for (auto& s : events) {
    if (auto entry = entry_of(seq, std::move(s))) made.push_back(std::move(*entry));
    // Counts events that made no entry as well, which keeps seq equal to the event number.
    ++seq;
  }
  return made;
}

std::optional<std::uint64_t> started_of(const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  std::string_view digits = stem;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last digit is 5 and the
    // value so far equals the limit, so it passes; with a last digit of 6 the limit is one lower
    // and the name is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

korl_ui::Entity<Replay> Replay::open(korl_ui::App& app, ReplayId id, std::filesystem::path path,
                                     korl_core::recording::Details details, bool saved) {
  auto console = app.make<console::Console>(false);
  auto replay = app.make<Replay>(id, path, std::move(details), saved, console);
  app.update(replay, [&](Replay& r, Cx& cx) {
    auto weak = cx.weak();
    // The callback holds only a weak handle, so a replay closed during the read is not kept alive
    // by it and the result is dropped.
    r.reading_ = app.spawn_background<Result<Index>>(
        [path] { return index(path); },
        [weak](korl_ui::App& app, Result<Index> read) {
          auto entity = weak.upgrade();
          if (!entity) return;
          app.update(*entity, [&](Replay& r, Cx& cx) { r.read_done(std::move(read), cx); });
        });
  });
  return replay;
}

Replay::Replay(ReplayId id, std::filesystem::path path, korl_core::recording::Details details,
               bool saved, korl_ui::Entity<console::Console> console)
    : path_(std::move(path)),
      details_(std::move(details)),
      console_(std::move(console)),
      stop_(stream::new_stop_flag()),
      id_(id),
      saved_(saved) {}

Replay::~Replay() {
  // The worker is not waited for. It shares ownership of the flag and the index, so both outlive
  // this object for as long as it needs them.
  stop_->store(true, std::memory_order_release);
}

const korl_core::recording::Summary* Replay::summary() const {
  return index_ ? &index_->summary : nullptr;
}

std::uint64_t Replay::count() const {
  return index_ ? index_->events : 0;
}

void Replay::read_done(Result<Index> read, Cx& cx) {
  if (!read) {
    state_ = Failed{wording::error(read.error())};
    cx.notify();
    return;
  }
  index_ = std::make_shared<const Index>(std::move(*read));
  reading_.detach();
  // The state is still Reading here, so play takes its branch without a pending event and starts
  // at event 0.
  if (play_when_read_) {
    play_when_read_ = false;
    play(cx);
  } else {
    show_all(cx);
  }
}

void Replay::play_when_read(Cx& cx) {
  // In other states the flag would never be consumed, since only read_done looks at it.
  if (!std::holds_alternative<Reading>(state_)) return;
  play_when_read_ = true;
  cx.notify();
}

// Stops the worker without waiting for it and lets go of the pump. position_ counts only applied
// updates, so events the worker had sent but nobody applied are read again by the next spawn.
void Replay::halt() {
  stop_->store(true, std::memory_order_release);
  pump_ = korl_ui::Task();
}

// Empties the console and puts the playback back at event 0, with any worker halted first so that
// it cannot add to the cleared console. The console's time origin is the first event's time, else
// the start time in the file name, else 0.
void Replay::restart(Cx& cx) {
  halt();
  std::int64_t origin = 0;
  if (index_ && index_->summary.first) {
    origin = static_cast<std::int64_t>(*index_->summary.first);
  } else if (auto started = started_of(path_)) {
    origin = static_cast<std::int64_t>(*started);
  }
  // Entry numbers are absolute, so the count of dropped entries right after the clear is the
  // number event 0 gets. entry_number adds to it.
  first_entry_ = cx.app().update(console_, [&](console::Console& c, auto& ccx) {
    c.clear_at(origin, ccx);
    return static_cast<std::int64_t>(c.dropped());
  });
  position_ = 0;
  last_ts_.reset();
}

// Appends events [from, to) at once and leaves position_ at to. On a read error it sets Failed
// without notifying, so callers check the state before they spawn and do the notifying themselves.
void Replay::deliver(std::uint64_t from, std::uint64_t to, Cx& cx) {
  to = std::min(to, count());
  if (from >= to) {
    position_ = std::min(from, count());
    return;
  }
  auto events = read_events(*index_, from, to);
  if (!events) {
    halt();
    state_ = Failed{wording::error(events.error())};
    return;
  }
  // Taken before the events are moved into entries below.
  if (!events->empty()) last_ts_ = events->back().ts;
  position_ = to;
  auto made = entries(std::move(*events), from);
  cx.app().update(console_,
                  [&](console::Console& c, auto& ccx) { c.extend(std::move(made), ccx); });
}

void Replay::spawn(std::uint64_t from, Cx& cx) {
  if (!index_) return;
  // A fresh flag for each worker: the previous one may still be running and has to keep seeing its
  // own flag set.
  stop_ = stream::new_stop_flag();
  auto [tx, rx] = korl_core::channel<Update>();
  // The worker gets its own copies and shared handles and never touches the Replay. The speed is
  // fixed at this point, which is why set_speed has to start a new worker.
  auto started = stream::spawn(
      "korl-replay", [tx = std::move(tx), index = index_, stop = stop_, speed = speed_, from] {
        play_from(tx, *index, *stop, speed, from);
      });
  if (!started) {
    state_ = Failed{fmt::format("Could not play the recording: {}", started.error().message())};
    cx.notify();
    return;
  }
  state_ = Playing{};
  pump_ = stream::pump(
      cx.app(), cx.weak(), std::move(rx),
      [](Replay& r, std::vector<Update> batch, Cx& rcx) { r.apply(std::move(batch), rcx); });
  cx.notify();
}

void Replay::apply(std::vector<Update> batch, Cx& cx) {
  std::vector<console::Entry> made;
  bool finished = false;
  std::optional<std::string> broken;
  for (auto& update : batch) {
    if (auto* e = std::get_if<Entries>(&update)) {
      if (e->entry) made.push_back(std::move(*e->entry));
      position_ = e->next;
      last_ts_ = e->ts;
    } else if (std::holds_alternative<Finished>(update)) {
      finished = true;
    } else {
      broken = std::get<Broken>(update).message;
    }
  }
  // Entries that came in the same batch before a Broken or Finished are still shown.
  cx.app().update(console_,
                  [&](console::Console& c, auto& ccx) { c.extend(std::move(made), ccx); });
  if (std::holds_alternative<Playing>(state_)) {
    if (broken) {
      halt();
      state_ = Failed{*broken};
    } else if (finished) {
      state_ = Ended{};
    }
  }
  cx.notify();
}

// Only Shown has a pending event to start from; in other states playing begins at event 0. Without
// an index, as after a failed read, spawn does nothing and the state stays Failed.
void Replay::play(Cx& cx) {
  std::optional<std::uint64_t> from;
  if (std::holds_alternative<Shown>(state_)) {
    from = std::exchange(pending_, std::nullopt);
  } else {
    pending_.reset();
  }
  restart(cx);
  if (index_ && from) {
    // With event 4 pending, events 0 to 3 appear at once and the worker starts at event 4.
    deliver(0, std::min(*from, count()), cx);
    if (std::holds_alternative<Failed>(state_)) {
      cx.notify();
      return;
    }
    spawn(position_, cx);
  } else {
    spawn(0, cx);
  }
}

void Replay::pause(Cx& cx) {
  if (!std::holds_alternative<Playing>(state_)) return;
  halt();
  state_ = Paused{};
  cx.notify();
}

void Replay::resume(Cx& cx) {
  if (!std::holds_alternative<Paused>(state_)) return;
  spawn(position_, cx);
}

void Replay::show_all(Cx& cx) {
  if (!index_) return;
  const std::uint64_t n = count();
  // Nothing delivered yet, or everything shown already: the console is built anew from event 0.
  // Otherwise only the rest is appended.
  if (position_ == 0 || std::holds_alternative<Shown>(state_)) {
    restart(cx);
    deliver(0, n, cx);
  } else {
    // Remembered before deliver moves position_ to the end. Stopped at event 4 of 10, events 4 to
    // 9 are appended and the next play starts at 4 again.
    pending_ = position_ < n ? std::optional(position_) : std::nullopt;
    pending_ts_ = pending_ ? time_of(*pending_) : std::nullopt;
    halt();
    deliver(position_, n, cx);
  }
  if (!std::holds_alternative<Failed>(state_)) state_ = Shown{};
  cx.notify();
}

// While playing or paused, delivers up to and including the event; while shown or ended, only
// marks where the next play starts. Returns the entry number of the event, or nothing when it lies
// past the last one.
std::optional<std::uint64_t> Replay::seek(std::uint64_t event, Cx& cx) {
  if (!index_) return std::nullopt;
  const std::uint64_t n = count();
  const std::uint64_t t = std::min(event, n);
  const bool playing = std::holds_alternative<Playing>(state_);
  if (playing || std::holds_alternative<Paused>(state_)) {
    halt();
    // An earlier event has been delivered already: the console is built again up to it, as a
    // scrub back does, so that the playhead stands on it and playing goes on after it.
    if (t < position_) restart(cx);
    // Going back to 42 from position 301, the restart has set position_ to 0, so events 0 to 42
    // are delivered and position_ becomes 43.
    deliver(position_, std::min(t + 1, n), cx);
    if (playing && !std::holds_alternative<Failed>(state_)) spawn(position_, cx);
    cx.notify();
  } else if (std::holds_alternative<Shown>(state_) || std::holds_alternative<Ended>(state_)) {
    pending_ = t;
    pending_ts_ = time_of(t);
    // Ended becomes Shown because play uses pending_ only in that state.
    state_ = Shown{};
    cx.notify();
  }
  return entry_of(t);
}

std::optional<std::uint64_t> Replay::scrub(float fraction, Cx& cx) {
  if (!index_) return std::nullopt;
  const auto& summary = index_->summary;
  const std::uint64_t start = summary.first.value_or(0);
  const std::uint64_t duration = summary.first && summary.last && *summary.last > *summary.first
                                     ? *summary.last - *summary.first
                                     : 0;
  const std::uint64_t target = start + ui::layout::part_of(duration, fraction);
  // The first event at or after the target: the marks narrow it to one stretch of the file.
  const auto& marks = index_->marks;
  // Counts the marks earlier than the target, which relies on times that do not go backwards. With
  // 200 events 1 ms apart from time 0 and a target of 100, the marks at 0 and 64 are earlier, so
  // events 64 to 127 are read and event 100 is found.
  const auto before = static_cast<std::uint64_t>(
      std::partition_point(marks.begin(), marks.end(),
                           [&](const Index::Mark& m) { return m.ts < target; }) -
      marks.begin());
  const std::uint64_t n = count();
  std::uint64_t i = 0;
  if (before > 0) {
    const std::uint64_t from = (before - 1) * Index::kStride;
    // The answer if no event in the stretch reaches the target: the event of the next mark, or n
    // past the end.
    i = std::min(before * Index::kStride, n);
    if (auto stretch = read_events(*index_, from, i)) {
      for (std::size_t k = 0; k < stretch->size(); ++k) {
        if ((*stretch)[k].ts >= target) {
          i = from + k;
          break;
        }
      }
    }
  }
  const bool playing = std::holds_alternative<Playing>(state_);
  if (playing || std::holds_alternative<Paused>(state_)) {
    halt();
    // Unlike seek, this stops just before event i, which becomes the next one to play.
    if (i < position_) {
      restart(cx);
      deliver(0, i, cx);
    } else {
      deliver(position_, i, cx);
    }
    if (playing && !std::holds_alternative<Failed>(state_)) spawn(i, cx);
    cx.notify();
    return std::nullopt;
  }
  if (std::holds_alternative<Shown>(state_) || std::holds_alternative<Ended>(state_)) {
    pending_ = i < n ? std::optional(i) : std::nullopt;
    pending_ts_ = pending_ ? time_of(*pending_) : std::nullopt;
    state_ = Shown{};
    cx.notify();
    if (n == 0) return std::nullopt;
    // i may equal n, which has no row, so the last event's row is named instead.
    return entry_number(std::min(i, n - 1));
  }
  return std::nullopt;
}

void Replay::set_speed(std::uint32_t speed, Cx& cx) {
  if (speed == speed_) return;
  speed_ = speed;
  if (std::holds_alternative<Playing>(state_)) {
    halt();
    spawn(position_, cx);
  }
  cx.notify();
}

void Replay::set_details(korl_core::recording::Details details, Cx& cx) {
  details_ = std::move(details);
  cx.notify();
}

std::optional<std::uint64_t> Replay::time_of(std::uint64_t event) const {
  if (!index_) return std::nullopt;
  auto one = read_events(*index_, event, event + 1);
  if (!one || one->empty()) return std::nullopt;
  return one->front().ts;
}

// With first_entry_ at 10 and one silent event before event 3, its row is 10 + 3 - 1 = 12.
std::uint64_t Replay::entry_number(std::uint64_t event) const {
  const std::int64_t number =
      first_entry_ + static_cast<std::int64_t>(index_ ? index_->entries_before(event) : 0);
  return number < 0 ? 0 : static_cast<std::uint64_t>(number);
}

std::optional<std::uint64_t> Replay::entry_of(std::uint64_t event) const {
  if (event >= count()) return std::nullopt;
  return entry_number(event);
}

std::optional<float> Replay::playhead() const {
  if (std::holds_alternative<Reading>(state_) || std::holds_alternative<Failed>(state_)) {
    return std::nullopt;
  }
  if (std::holds_alternative<Ended>(state_)) return 1.0f;
  const std::uint64_t n = count();
  const auto* summary = index_ ? &index_->summary : nullptr;
  const bool has_span =
      summary && summary->first && summary->last && *summary->last > *summary->first;
  const std::uint64_t start = summary && summary->first ? *summary->first : 0;
  const std::uint64_t duration = has_span ? *summary->last - *summary->first : 0;
  // Divides by duration, so it may be called only when that is not zero; both uses below check
  // this first. Times before the start count as 0 and later ones than the end as 1. Event 4 of ten
  // events 100 ms apart gives 400 / 900.
  auto fraction = [&](std::optional<std::uint64_t> ts) {
    const std::uint64_t at = ts.value_or(start);
    const double past = at > start ? static_cast<double>(at - start) : 0.0;
    return static_cast<float>(std::min(1.0, past / static_cast<double>(duration)));
  };
  if (std::holds_alternative<Shown>(state_)) {
    if (!pending_ || *pending_ >= n) return 1.0f;
    if (!summary || !summary->first || duration == 0) return 0.0f;
    return fraction(pending_ts_);
  }
  if (has_span) {
    if (position_ == 0) return 0.0f;
    return fraction(last_ts_);
  }
  // Without a time span there is nothing to measure, so the playhead is at the start until the
  // last event is delivered.
  return position_ < n ? 0.0f : 1.0f;
}

}  // namespace korl_desktop::replay
