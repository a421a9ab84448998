/*
 * Stores and reads back what surrounds a recorded session: the path it goes to, a small TOML
 * sidecar of details, a sorted list, a summary, and deletion. Recordings are grouped in one folder
 * per board, and a file's stem is its start time in milliseconds, which next_path writes and
 * saved_in parses back. Pruning is built on that list: it walks the order saved_in gives from the
 * back and hands each victim to remove. Summaries, whether from a whole vector or from a file read
 * event by event, go through the same Summarizer, so both number and merge moments alike.
 */
#include "core/monitor/recording.hpp"

#include <algorithm>
#include <charconv>

#include <toml++/toml.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/monitor/monitor.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::recording {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kNameChars = 80;
// Inclusive: a boot event exactly 2000 ms after a reset still belongs to that reset.
constexpr std::uint64_t kBootFollowsResetMs = 2000;
// Three short keys; a sidecar larger than this is not one korl wrote.
constexpr std::uint64_t kSidecarLimit = 64 * 1024;

fs::path sidecar(const fs::path& recording) {
  fs::path p = recording;
  return p.replace_extension("toml");
}

// Accepts only a string made wholly of decimal digits that fits 64 bits. "12a" stops the parse
// before the end and an overflowing number sets ec, so both give nothing, and the caller then
// falls back to the modification time.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> modified_ms(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto system = std::chrono::file_clock::to_sys(time);
  auto since = system.time_since_epoch();
  // A time before 1970 would wrap to a huge unsigned value and sort as the newest recording.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The start time wins because the modification time moves whenever the file is written or copied
// over. A file with neither sorts last and can't be judged by age.
std::optional<std::uint64_t> time_of(const Saved& s) { return s.started ? s.started : s.modified; }

// Precondition: the event holds a Boot, otherwise std::get throws.
std::optional<boot::BootReason> reason_of(const event::Event& e) {
  return std::get<event::Boot>(e).reason;
}

}  // namespace

// Counts resets and reconnects too, since Summarizer records those as Boot moments even when no
// boot event follows.
std::size_t Summary::boots() const {
  return std::count_if(moments.begin(), moments.end(), [](const Moment& m) {
    return std::holds_alternative<MomentKind::Boot>(m.kind.value);
  });
}
std::size_t Summary::panics() const {
  return std::count_if(moments.begin(), moments.end(), [](const Moment& m) {
    return std::holds_alternative<MomentKind::Panic>(m.kind.value);
  });
}
std::size_t Summary::exceptions() const {
  return std::count_if(moments.begin(), moments.end(), [](const Moment& m) {
    return std::holds_alternative<MomentKind::Exception>(m.kind.value);
  });
}
// Can be shorter than boots(), because a moment without a reason is skipped.
std::vector<boot::BootReason> Summary::reasons() const {
  std::vector<boot::BootReason> out;
  for (const auto& m : moments) {
    const auto* b = std::get_if<MomentKind::Boot>(&m.kind.value);
    if (b && b->reason) out.push_back(*b->reason);
  }
  return out;
}

fs::path board_folder(const fs::path& sessions, const board::BoardId& board) {
  std::string name = board.file_name();
  // An id with nothing safe in it would otherwise put its recordings straight into `sessions`,
  // where no listing or pruning ever finds them.
  if (name.empty()) name = kUnnamedBoardFolder;
  return sessions / name;
}

fs::path next_path(const board::BoardId& board) {
  return board_folder(paths::sessions(), board) / (std::to_string(event::now_ms()) + ".jsonl");
}

Details read_details(const fs::path& recording) {
  Details details;
  // Anyone can put a file there: a FIFO must not stop the list, nor a link to /dev/zero fill
  // memory, so only a small regular file is read.
  auto text = files::read_all(sidecar(recording), kSidecarLimit);
  if (!text) return details;
  try {
    toml::table table = toml::parse(*text);
    if (auto v = table["name"].value<std::string>()) details.name = *v;
    if (auto v = table["board"].value<std::string>()) {
      // The desktop once stored the name as it showed it, isolated.
      details.board = text::without_isolate(*v);
    }
    if (auto v = table["project"].value<std::string>()) details.project = *v;
  } catch (const std::exception&) {
    // A fresh object, so a file that fails to parse gives no details at all.
    return Details{};
  }
  return details;
}

Result<void> write_details(const fs::path& recording, const Details& details) {
  const fs::path target = sidecar(recording);
  // With nothing to store, no sidecar is kept. Removing one that doesn't exist sets no error, so
  // clearing twice succeeds.
  if (!details.name && !details.board && !details.project) {
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return fail(error::WriteFailed{target.string(), IoError::from(ec)});
    return {};
  }
  std::string text;
  auto put = [&](std::string_view key, const std::optional<std::string>& value) {
    // An unset field writes no key, which read_details turns back into an unset field.
    if (value) text += std::string(key) + " = " + text::toml_string(*value) + "\n";
  };
  put("name", details.name);
  put("board", details.board);
  put("project", details.project);
  // Through "<stem>.toml.new", which is the sibling every whole-file rewrite uses. A link put in
  // the sidecar's place is replaced, never written through to whatever it names.
  return files::write_atomic(target, text, fs::perms(0666), files::Links::replace);
}

// Works in two passes: words are joined by single spaces, then the result is cut by characters,
// not bytes. "  a \t b " becomes "a b".
std::optional<std::string> clean_name(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                      c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(text.substr(start, i - start));
    }
  }
  // Cut at 80 characters, counting UTF-8 lead bytes.
  std::size_t chars = 0;
  std::size_t cut = joined.size();
  for (std::size_t b = 0; b < joined.size(); ++b) {
    // Continuation bytes have the form 10xxxxxx and aren't counted. The cut falls on the lead byte
    // of the 81st character, so no character is split.
    if ((static_cast<unsigned char>(joined[b]) & 0xC0) != 0x80) {
      if (chars == kNameChars) {
        cut = b;
        break;
      }
      ++chars;
    }
  }
  joined.resize(cut);
  // The cut can leave a space at the end: a 79-letter word followed by another word is cut right
  // after the space between them.
  std::string trimmed(text::trim(joined));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Reads first because write_details replaces the whole sidecar, and board and project must survive
// a new name. A name of white space alone clears the name, just as passing none does.
Result<Details> rename(const fs::path& recording, std::optional<std::string_view> name) {
  Details details = read_details(recording);
  details.name = name ? clean_name(*name) : std::nullopt;
  KORL_CHECK(write_details(recording, details));
  return details;
}

std::vector<Saved> saved() { return saved_in(paths::sessions()); }

std::vector<Saved> saved_in(const fs::path& sessions) {
  std::vector<Saved> list;
  std::error_code ec;
  fs::directory_iterator boards(sessions, ec);
  if (ec) return list;
  for (const auto& entry : boards) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    const std::string board = text::lossy_utf8(entry.path().filename().string());
    std::error_code inner_ec;
    fs::directory_iterator files(entry.path(), inner_ec);
    if (inner_ec) continue;
    for (const auto& file : files) {
      if (file.path().extension() != ".jsonl") continue;
      std::error_code size_ec;
      if (!file.is_regular_file(size_ec)) continue;
      auto size = file.file_size(size_ec);
      // Empty files are left out, so pruning, which works from this list, doesn't touch them
      // either.
      if (size_ec || size == 0) continue;
      Saved s;
      s.started = parse_u64(file.path().stem().string());
      s.modified = modified_ms(file.path());
      s.path = file.path();
      s.board = board;
      s.details = read_details(file.path());
      s.size = size;
      list.push_back(std::move(s));
    }
  }
  // Dated recordings come first, newest to oldest, then undated ones, with ties broken by path.
  // prune_in relies on this order when it walks the list backwards.
  std::stable_sort(list.begin(), list.end(), [](const Saved& a, const Saved& b) {
    auto ta = time_of(a);
    auto tb = time_of(b);
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta && *ta != *tb) return *ta > *tb;
    return a.path < b.path;
  });
  return list;
}

void Summarizer::add(const event::Stamped& stamped) {
  const event::Event& e = stamped.event;
  // Returns before index_ moves, so a moment's index matches its position in Opened::events, from
  // which byte events are erased.
  if (std::holds_alternative<event::Bytes>(e)) return;
  Summary& summary = summary_;
  if (!summary.first) summary.first = stamped.ts;
  summary.last = stamped.ts;
  ++summary.events;
  auto add = [&](MomentKind kind) {
    summary.moments.push_back(Moment{std::move(kind), index_, stamped.ts});
  };
  if (const auto* line = std::get_if<event::Line>(&e)) {
    ++summary.lines;
    auto level = line->level ? line->level : event::Level::of_text(line->text);
    if (level == event::Level::warn) ++summary.warnings;
    if (level == event::Level::error) ++summary.errors;
  } else if (std::holds_alternative<event::Reset>(e) ||
             std::holds_alternative<event::Reconnected>(e)) {
    add(MomentKind{MomentKind::Boot{}});
    // An index rather than a pointer, since later moments can reallocate the vector. A second
    // reset before any boot takes over as the pending one.
    pending_reset_ = summary.moments.size() - 1;
  } else if (std::holds_alternative<event::Boot>(e)) {
    bool completes = false;
    if (pending_reset_) {
      Moment& reset = summary.moments[*pending_reset_];
      // A boot stamped earlier than its reset counts as 0 ms after it. With a reset at 5000, a
      // boot at 6500 is 1500 ms later and fills in the reset's reason, while one at 7500 gets its
      // own moment.
      std::uint64_t after = stamped.ts > reset.ts ? stamped.ts - reset.ts : 0;
      if (after <= kBootFollowsResetMs) {
        std::get<MomentKind::Boot>(reset.kind.value).reason = reason_of(e);
        completes = true;
      }
    }
    if (!completes) add(MomentKind{MomentKind::Boot{reason_of(e)}});
    // Cleared whether or not the boot matched, so one reset absorbs at most one boot.
    pending_reset_.reset();
  } else if (const auto* panic = std::get_if<event::Panic>(&e)) {
    add(MomentKind{MomentKind::Panic{panic->message}});
  } else if (const auto* exception = std::get_if<event::Exception>(&e)) {
    add(MomentKind{MomentKind::Exception{exception->kind}});
  } else if (std::holds_alternative<event::Detached>(e)) {
    add(MomentKind{MomentKind::Detached{}});
  }
  ++index_;
}

Summary summarize(std::span<const event::Stamped> events) {
  Summarizer summarizer;
  for (const auto& stamped : events) summarizer.add(stamped);
  return summarizer.take();
}

Result<Opened> open(const fs::path& recording) {
  auto read = KORL_TRY(monitor::read_recording(recording));
  auto& all = read.events;
  std::erase_if(all, [](const event::Stamped& s) {
    return std::holds_alternative<event::Bytes>(s.event);
  });
  Opened opened;
  // Must run before the events are moved out below.
  opened.summary = summarize(all);
  opened.summary.cut = read.cut;
  opened.events = std::move(all);
  return opened;
}

// Holds one event at a time, unlike open, which keeps the whole list in memory.
Result<Summary> summary(const fs::path& recording) {
  auto reader = KORL_TRY(monitor::RecordingReader::open(recording));
  Summarizer summarizer;
  while (auto stamped = KORL_TRY(reader.next())) summarizer.add(*stamped);
  Summary made = summarizer.take();
  // Summarizer never sees the cut line, so it is set here from the reader, which has by now
  // reached the end.
  made.cut = reader.cut();
  return made;
}

// A file that is already gone is no error, so a call that failed halfway can be repeated. If the
// event file can't be deleted, the sidecar stays with it.
Result<void> remove(const fs::path& recording) {
  for (const fs::path& file : {recording, sidecar(recording)}) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return fail(error::DeleteFailed{file.string(), IoError::from(ec)});
  }
  std::error_code ec;
  const fs::path folder = recording.parent_path();
  // Failure here is ignored, as the recording itself is gone. fs::remove doesn't delete a folder
  // with content, so a recording that appears after the check survives.
  if (!folder.empty() && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  return {};
}

std::vector<fs::path> prune(const Limits& limits, std::span<const fs::path> keep) {
  return prune_in(paths::sessions(), limits, event::now_ms(), keep);
}

std::vector<fs::path> prune_in(const fs::path& sessions, const Limits& limits,
                               std::uint64_t now_ms, std::span<const fs::path> keep) {
  std::vector<fs::path> deleted;
  if (!limits.max_age && !limits.max_bytes) return deleted;
  auto list = saved_in(sessions);
  std::uint64_t total = 0;
  // Named and kept recordings count towards the total although they are never deleted, so the
  // total can stay above the limit after every other recording is gone.
  for (const auto& s : list) total += s.size;
  std::optional<std::uint64_t> cutoff;
  if (limits.max_age && limits.max_age->count() >= 0) {
    auto age = static_cast<std::uint64_t>(limits.max_age->count());
    // An age longer than the clock's value gives 0, and no time is below that. With now 10000 and
    // an age of 3000 the cutoff is 7000: 6999 is dropped, 7000 stays.
    cutoff = now_ms > age ? now_ms - age : 0;
  }
  // From the back: undated recordings first, then the oldest. They can go only for size.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->details.name) continue;
    if (std::find(keep.begin(), keep.end(), it->path) != keep.end()) continue;
    // Checked anew for each recording against the shrinking total. With sizes 50, 40 and 30 from
    // the oldest and a limit of 80, deleting the 50 brings 120 down to 70 and the other two stay.
    const bool over_size = limits.max_bytes && total > *limits.max_bytes;
    auto time = time_of(*it);
    bool drop = over_size;
    if (cutoff && time && *time < *cutoff) drop = true;
    if (!drop) continue;
    // The qualified name matters: a plain remove(path) would also find std::filesystem::remove
    // through its argument and be ambiguous.
    if (!recording::remove(it->path)) continue;
    total = total > it->size ? total - it->size : 0;
    deleted.push_back(it->path);
  }
  return deleted;
}

}  // namespace korl_core::recording
