/*
 * Turns a batch of numbered board events into JSON objects and monitor-style text, under an event
 * limit and a byte limit. shape_events walks the batch once: it gathers a run of equal log lines
 * or of flashing reports, has object_of build one object for it, adjusts that object, and has
 * render write its text. render sees only the finished object, so changes that should show in the
 * text must come before that call. A run's count, text, object and position are committed
 * together, after the byte limit is checked. The source cache lasts for one call.
 */
#include "mcp/shape.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/model/boot_phrase.hpp"
#include "core/model/event.hpp"
#include "mcp/bounded.hpp"
#include "mcp/wording.hpp"

namespace korl_mcp::shape {

using korl_core::boot::BootReason;
using korl_core::hub::ring::Sequenced;
namespace fs = std::filesystem;
namespace event = korl_core::event;

namespace {

constexpr std::string_view kTimes = "\xC3\x97";  // ×
constexpr int kContext = 3;                      // source lines each side of a frame's line

// The lines of each source file a call has looked at; nothing when it could not be read.
using SourceCache = std::map<std::string, std::optional<std::vector<std::string>>>;

// Whether `path` lies inside `root`, component by component (both canonical).
bool inside(const fs::path& path, const fs::path& root) {
  // Whole components are compared, not characters, so /work/app2 is not inside /work/app. The root
  // itself counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // A path that runs out first, such as /a against the root /a/b, is a parent of the root. The
    // end test must come before the dereference.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Splits at line feeds and drops one carriage return before each. An empty file gives an empty
// list, unlike the nullopt of a failed read, and a final line feed opens no further line: "a\nb\n"
// gives two.
std::optional<std::vector<std::string>> source_lines(const fs::path& path) {
  // The name comes from the firmware's debug information, which the agent controls.
  auto text = bounded::read(path, kMaxSourceBytes);
  // The lines end up in JSON strings, and nlohmann's dump throws on invalid UTF-8 by default.
  if (!text || !korl_core::text::is_valid_utf8(*text)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t feed = text->find('\n', start);
    std::size_t end = feed == std::string::npos ? text->size() : feed;
    // `end > start` keeps the look-back within this line; for an empty first line `end - 1` would
    // wrap. A carriage return at the end of the file with no line feed after it stays in the text.
    std::size_t stop =
        end > start && (*text)[end - 1] == '\r' && feed != std::string::npos ? end - 1 : end;
    lines.emplace_back(*text, start, stop - start);
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  return lines;
}

// The file a frame names, when it lies inside the project once links and ".." are resolved.
std::optional<fs::path> project_file(const std::string& file, const fs::path& root) {
  // The error_code overloads turn a missing file into nullopt instead of an exception.
  std::error_code ec;
  // The root is resolved too, because a root reached through a link would not match the resolved
  // file's components.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path named(file);
  fs::path candidate = named.is_absolute() ? named : root / named;
  // canonical needs an existing file, and the resolved path is both the one checked and the one
  // returned for reading.
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec || !inside(resolved, canonical_root)) return std::nullopt;
  return resolved;
}

// Returns the numbered lines around the frame's line with '>' on the line itself, or nullopt when
// the frame, the file or the line number gives nothing to show.
std::optional<std::string> snippet(const Json& frame, const fs::path& root, SourceCache& cache) {
  auto file = frame.find("file");
  auto line = frame.find("line");
  // The type tests must precede the typed reads below. The 32-bit ceiling keeps the later signed
  // cast exact and `at + kContext` far from overflow.
  if (file == frame.end() || !file->is_string() || line == frame.end() ||
      !line->is_number_unsigned() || line->get<std::uint64_t>() > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  const std::string& name = file->get_ref<const std::string&>();
  // The key is the name as the frame spells it, so two spellings of one file are read separately.
  auto cached = cache.find(name);
  if (cached == cache.end()) {
    std::optional<std::vector<std::string>> lines;
    if (auto path = project_file(name, root)) lines = source_lines(*path);
    // A failure is stored as well, so further frames naming the same file do not try it again.
    cached = cache.emplace(name, std::move(lines)).first;
  }
  if (!cached->second) return std::nullopt;
  const auto& lines = *cached->second;
  // Signed values let `at - kContext` go below zero; unsigned ones would wrap to a huge start.
  auto at = static_cast<std::int64_t>(line->get<std::uint64_t>());
  auto count = static_cast<std::int64_t>(lines.size());
  if (at < 1 || at > count) return std::nullopt;
  std::string out;
  for (auto n = std::max<std::int64_t>(1, at - kContext); n <= std::min(count, at + kContext);
       ++n) {
    out += fmt::format("{}{:>5} | {}\n", n == at ? '>' : ' ', n,
                       lines[static_cast<std::size_t>(n - 1)]);
  }
  return out;
}

// The result is a view into the object's own string or the fallback, so it must not outlive
// either.
std::string_view string_or(const Json& object, std::string_view key, std::string_view fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

// A negative, fractional or null value reads as absent. So does a positive one assigned from a
// signed C++ integer, since nlohmann keeps it as signed.
std::optional<std::uint64_t> number(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string frame_line(const Json& frame) {
  std::string line = fmt::format("    0x{:08x} {}", number(frame, "address").value_or(0),
                                 string_or(frame, "function", "??"));
  auto file = frame.find("file");
  if (file != frame.end() && file->is_string()) {
    line += " at " + file->get<std::string>();
    if (auto n = number(frame, "line")) line += fmt::format(":{}", *n);
  }
  return line;
}

// The object's text lines and the count it adds to.
std::uint64_t Counts::*render(const Json& object, std::string& text) {
  // The counter is returned as a pointer to member and not raised here, because the caller may
  // still drop the run for its size.
  std::string_view kind = string_or(object, "event", "");
  if (kind == "line") {
    auto level = object.find("level");
    if (level != object.end() && level->is_string()) {
      std::string upper = level->get<std::string>();
      // std::toupper is undefined for negative values, hence the unsigned char parameter.
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      // Padding to five aligns "INFO " and "WARN " with "ERROR".
      text += fmt::format("[{:<5}] ", upper);
    }
    text += string_or(object, "text", "");
    auto location = object.find("location");
    if (location != object.end() && location->is_string()) {
      text += fmt::format(" ({})", location->get<std::string>());
    }
    if (auto repeat = number(object, "repeat")) text += fmt::format(" {}{}", kTimes, *repeat);
    text += '\n';
    return &Counts::lines;
  }
  if (kind == "boot") {
    // A missing or unrecognised reason falls back to the phrase for unknown, while the raw text
    // still shows.
    auto reason = boot_reason(object);
    text += fmt::format("--- boot: {} ({}) ---\n",
                        korl_core::boot::phrase(reason.value_or(BootReason::unknown)),
                        string_or(object, "raw", ""));
    return &Counts::boots;
  }
  if (kind == "reset") {
    text += "--- reset ---\n";
    return &Counts::resets;
  }
  if (kind == "panic") {
    text += fmt::format("PANIC: {}\n", korl_core::text::trim(string_or(object, "message", "")));
    write_frames(object, text);
    return &Counts::panics;
  }
  if (kind == "exception") {
    text += fmt::format("EXCEPTION: {}", string_or(object, "kind", ""));
    if (auto address = number(object, "address")) text += fmt::format(" at 0x{:08x}", *address);
    text += '\n';
    write_frames(object, text);
    return &Counts::exceptions;
  }
  if (kind == "warning") {
    text += fmt::format("warning: {}\n", string_or(object, "message", ""));
    return &Counts::warnings;
  }
  if (kind == "flashed") {
    text += fmt::format("--- flashed {} bytes in {} ms ---\n", number(object, "bytes").value_or(0),
                        number(object, "ms").value_or(0));
  } else if (kind == "flashing") {
    text += fmt::format("--- flashing {}% ---\n", number(object, "percent").value_or(0));
  } else if (kind == "detached") {
    text += fmt::format("--- {} left the USB bus ---\n", string_or(object, "path", ""));
  } else if (kind == "reconnected") {
    text += fmt::format("--- reconnected on {} ---\n", string_or(object, "path", ""));
  } else {
    // Kinds without wording of their own print their remaining fields as JSON. The keys are erased
    // from a copy because the caller keeps the object.
    Json rest = object;
    for (const char* key : {"event", "seq", "ts"}) rest.erase(key);
    text += fmt::format("{}: {}\n", kind, korl_core::json::compact(rest));
  }
  return &Counts::others;
}

// `cleaned` is used for line events only. Other kinds are written as text and parsed back, so
// write_keys has to continue the object opened here, with a comma before its first key.
Json object_of(const Sequenced& item, std::string cleaned) {
  // Log lines are most of any batch: their object is made directly, in the keys' written order,
  // with the text already clean.
  if (const auto* line = std::get_if<event::Line>(&item.event)) {
    Json object{
        {"seq", item.seq}, {"ts", item.ts}, {"event", "line"}, {"text", std::move(cleaned)}};
    if (line->level) object["level"] = line->level->name();
    if (line->module) object["module"] = *line->module;
    if (line->location) object["location"] = *line->location;
    return object;
  }
  std::string out = fmt::format(R"({{"seq":{},"ts":{})", item.seq, item.ts);
  event::write_keys(out, item.event);
  out += '}';
  return Json::parse(out);
}

// Whether two line events are one run: same level, module and cleaned text.
struct LineKey {
  // Points into the batch, which must outlive the key.
  const event::Line* line;
  std::string text;
  bool same(const LineKey& other) const {
    // The location is not compared, so a run shows that of its first line.
    return line->level == other.line->level && line->module == other.line->module &&
           text == other.text;
  }
};

}  // namespace

// Works on bytes and copies UTF-8 sequences through, except for the encoded control characters
// handled below.
std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      // Skips to a final byte from 64 to 126. In "\x1b[32mtick" that is the 'm', and the loop's
      // own step then lands on 't'.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < text.size() && (text[j] < 64 || text[j] > 126)) ++j;
        i = j;  // past the final byte, or the end of an unfinished sequence
      }
      // An escape without '[' loses only itself: "\x1bXok" becomes "Xok".
      continue;
    }
    if (c == '\t') {
      out += '\t';
      continue;
    }
    // Line feeds and carriage returns go here too, which keeps a cleaned log line on one line.
    if (c < 32 || c == 127) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Drops the second byte along with the first; left alone it would be invalid UTF-8.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::optional<BootReason> boot_reason(const Json& object) {
  auto it = object.find("reason");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto reason = korl_core::boot::reason_named(it->get_ref<const std::string&>());
  if (!reason) return std::nullopt;
  return *reason;
}

// Boots without a recognised reason are left out, so the list can be shorter than the boot count.
std::vector<BootReason> boot_reasons(const std::vector<Json>& objects) {
  std::vector<BootReason> reasons;
  for (const auto& object : objects) {
    if (string_or(object, "event", "") != "boot") continue;
    if (auto reason = boot_reason(object)) reasons.push_back(*reason);
  }
  return reasons;
}

void write_frames(const Json& object, std::string& text) {
  auto frames = object.find("frames");
  if (frames == object.end() || !frames->is_array()) return;
  // One frame line is held back until a different one arrives, so its repeats can be counted; a
  // repeat of 0 means nothing is held.
  std::string pending;
  std::uint64_t repeat = 0;
  auto flush = [&] {
    if (repeat > 1) {
      text += fmt::format("{} {}{}\n", pending, kTimes, repeat);
    } else if (repeat == 1) {
      text += pending + '\n';
    }
    repeat = 0;
  };
  for (const auto& frame : *frames) {
    if (!frame.is_object()) continue;
    std::string line = frame_line(frame);
    auto source = frame.find("source");
    if (source != frame.end() && source->is_string()) {
      // The held frame precedes this one and must be written first. Frames with source are never
      // held, so equal ones each print in full.
      flush();
      text += line + '\n';
      std::string_view snippet = source->get_ref<const std::string&>();
      while (!snippet.empty()) {
        auto feed = snippet.find('\n');
        std::string_view one = snippet.substr(0, feed);
        text += fmt::format("      {}\n", one);
        // The prefix removed includes the line feed, so a snippet ending in one adds no blank
        // line.
        snippet.remove_prefix(feed == std::string_view::npos ? snippet.size() : feed + 1);
      }
      continue;
    }
    if (repeat > 0 && line == pending) {
      ++repeat;
      continue;
    }
    flush();
    pending = std::move(line);
    repeat = 1;
  }
  // Writes the last held run, which no later frame pushed out.
  flush();
}

std::string summarize(const Counts& counts) {
  struct Part {
    std::uint64_t count;
    const char* one;
    const char* many;
  };
  // This order is the order of the output; it puts panics before exceptions, unlike the fields of
  // Counts.
  const Part parts[] = {{counts.lines, "line", "lines"},
                        {counts.boots, "boot", "boots"},
                        {counts.panics, "panic", "panics"},
                        {counts.exceptions, "exception", "exceptions"},
                        {counts.resets, "reset", "resets"},
                        {counts.warnings, "warning", "warnings"},
                        {counts.others, "other event", "other events"}};
  std::string out;
  for (const auto& part : parts) {
    if (part.count == 0) continue;
    if (!out.empty()) out += ", ";
    out += part.count == 1 ? fmt::format("1 {}", part.one)
                           : fmt::format("{} {}", part.count, part.many);
  }
  return out.empty() ? "nothing" : out;
}

Shaped shape_events(const std::vector<Sequenced>& batch, const std::optional<fs::path>& root,
                    std::size_t max_events, std::size_t max_bytes) {
  Shaped shaped;
  SourceCache cache;
  std::size_t i = 0;
  while (i < batch.size()) {
    // Tested while events remain, so reaching the limit exactly at the end of the batch is not a
    // truncation. A limit of 0 consumes nothing.
    if (shaped.events.size() >= max_events) {
      shaped.truncated = true;
      break;
    }
    // The run is [i, end), and the representative is the event whose object is shown.
    std::size_t end = i + 1;
    std::size_t representative = i;
    std::string cleaned;  // a line's text, cleaned once
    if (const auto* first = std::get_if<event::Line>(&batch[i].event)) {
      LineKey key{first, clean_text(first->text)};
      // Copied, not moved, because the key is still compared in the loop below.
      cleaned = key.text;
      while (end < batch.size()) {
        const auto* next = std::get_if<event::Line>(&batch[end].event);
        if (!next || !key.same(LineKey{next, clean_text(next->text)})) break;
        ++end;
      }
    } else if (std::holds_alternative<event::Flashing>(batch[i].event)) {
      while (end < batch.size() && std::holds_alternative<event::Flashing>(batch[end].event)) {
        ++end;
      }
      // The latest progress replaces the earlier reports, whereas a run of lines keeps its first
      // event.
      representative = end - 1;
    }

    Json object = object_of(batch[representative], std::move(cleaned));
    if (const auto* warning = std::get_if<event::Warning>(&batch[representative].event)) {
      // Reworded before render, so the object and its text carry the same message.
      object["message"] = agent_warning(warning->message);
    }
    auto text = object.find("text");
    if (!std::holds_alternative<event::Line>(batch[representative].event) && text != object.end() &&
        text->is_string()) {
      *text = clean_text(text->get<std::string>());
    }
    // Sources are attached before render, since write_frames prints them and does not collapse
    // frames that have one.
    auto frames = object.find("frames");
    if (root && frames != object.end() && frames->is_array()) {
      for (auto& frame : *frames) {
        if (!frame.is_object()) continue;
        if (auto lines = snippet(frame, *root, cache)) frame["source"] = std::move(*lines);
      }
    }
    // Flashing runs get no repeat. Three lines numbered 7 to 9 give repeat 3 and last_seq 9.
    if (end - i >= 2 && std::holds_alternative<event::Line>(batch[i].event)) {
      object["repeat"] = end - i;
      object["last_seq"] = batch[end - 1].seq;
    }

    std::string lines;
    auto count = render(object, lines);
    // The first run is exempt so that a caller continuing from `consumed` always advances, even
    // when one event exceeds the limit.
    if (!shaped.events.empty() && shaped.text.size() + lines.size() > max_bytes) {
      shaped.truncated = true;
      break;
    }
    ++(shaped.counts.*count);
    shaped.text += lines;
    shaped.events.push_back(std::move(object));
    // Skipped when a limit breaks the loop, which leaves i at the start of the refused run.
    i = end;
  }
  shaped.consumed = i;
  return shaped;
}

}  // namespace korl_mcp::shape
