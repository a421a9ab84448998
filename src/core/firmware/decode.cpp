#include "core/firmware/decode.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/base/heap.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/firmware/undecoded.hpp"
#include "core/model/boot.hpp"

namespace korl_core::decode {
namespace {

using event::Event;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A finished line: its text lossy UTF-8 without the carriage returns that end it. A carriage
// return inside the line stays, so a lone one never ends a line. Nearly every line a board sends
// is plain ASCII: one look for what JSON escapes settles its UTF-8 as well, and what it found
// stays with the line for the ring and the JSON writer.
event::Line line_of(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  event::Line line{heap::text_for(raw.size()), {}, {}, {}};
  bool plain = false;
  line.text.resize_and_overwrite(raw.size(), [&](char* text, std::size_t size) {
    plain = json::copy_verbatim(text, raw);
    return size;
  });
  if (plain) {
    line.plain_size = raw.size();
  } else {
    text::assign_lossy_utf8(line.text, raw);
  }
  return line;
}

// How many bytes at the end of `s` begin a UTF-8 character that has not fully arrived.
size_t cut_character(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if (c < 0x80) return 0;
    if (c < 0xC0) continue;  // a continuation byte: keep looking for the lead
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

event::Line Lines::take() {
  event::Line out = line_of(buffer_);
  buffer_.clear();
  return out;
}

event::Line Lines::take_whole_characters() {
  size_t keep = cut_character(buffer_);
  event::Line out = line_of(std::string_view(buffer_).substr(0, buffer_.size() - keep));
  buffer_.erase(0, buffer_.size() - keep);
  return out;
}

std::vector<event::Frame> resolve(const backtrace::Symbols* symbols, const Path& root,
                                  std::span<const uint64_t> addresses) {
  std::vector<event::Frame> frames;
  frames.reserve(addresses.size());
  for (uint64_t a : addresses) {
    if (symbols == nullptr) {
      frames.push_back(event::Frame{a, {}, {}, {}});
      continue;
    }
    for (event::Frame& f : symbols->resolve(a, root)) frames.push_back(std::move(f));
  }
  return frames;
}

Event Signals::crashed(const backtrace::Symbols* symbols, const Path& root,
                       const backtrace::Panicked& block) {
  crash_seen = true;
  auto dump = backtrace::exception(block.message);
  if (!dump) return event::Panic{block.message, resolve(symbols, root, block.addresses)};
  // The program counter leads; the backtrace repeats it, and once is enough.
  std::vector<uint64_t> addresses;
  addresses.reserve(block.addresses.size() + 1);
  if (dump->pc) addresses.push_back(*dump->pc);
  for (uint64_t a : block.addresses) {
    if (!dump->pc || a != *dump->pc) addresses.push_back(a);
  }
  return event::Exception{dump->kind, dump->address, resolve(symbols, root, addresses)};
}

namespace {

// A line goes into `out` as it is, never first into an event of its own: a board sending flat
// out gives hundreds of thousands of lines, and each move of an event and the destruction of
// what it leaves behind is a measurable share of the reader's time.
void push_line(Signals& signals, const backtrace::Symbols* symbols, const Path& root,
               event::Line&& line, Events& out) {
  const std::string& t = line.text;
  std::string_view lead = t;
  while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
  // Each marker is looked for only behind its first letter: nearly every line is none of them.
  const char first = lead.empty() ? '\0' : lead.front();
  // The same goes for the panic marker while no block is open, on a line found plain: it holds
  // no escape sequence for the tracker to look through, and no white space but the ASCII space.
  if (!signals.tracker.idle() || !line.found_plain() || first == '=') {
    if (auto block = signals.tracker.feed(t)) out.push_back(signals.crashed(symbols, root, *block));
  }
  if (first == 'e' && lead.starts_with("ets ")) {
    signals.esp_rom = false;
  } else if (first == 'E' && lead.starts_with("ESP-ROM:")) {
    signals.esp_rom = true;
  }
  // Only a reset line starts with "rst:"; skip the parser for every other line.
  if (first == 'r' && lead.starts_with("rst:")) {
    if (auto reset = boot::parse(t, signals.esp_rom)) {
      auto [reason, code] = *reset;
      if (reason == boot::BootReason::software && signals.crash_seen) {
        reason = boot::BootReason::panic;
      }
      signals.crash_seen = false;
      out.push_back(event::Boot{reason, code, std::string(text::trim(t))});
    }
  }
  out.emplace_back(std::move(line));
}

}  // namespace

void push_event(Signals& signals, const backtrace::Symbols* symbols, const Path& root, Event e,
                Events& out) {
  if (auto* line = std::get_if<event::Line>(&e)) {
    push_line(signals, symbols, root, std::move(*line), out);
    return;
  }
  out.push_back(std::move(e));
}

namespace {

// What the hint about undecodable frames says, by what the decoder was given: the folder it was
// pointed at (a monitor's --dir, else the working folder) and what that folder lacks, and which
// project's firmware would decode the board's frames.
std::string frames_hint(const Path& elf, const Path& root) {
  if (!root) return hint_text({Lacking::Folder, {}});
  std::error_code ec;
  if (!std::filesystem::exists(*root / "Cargo.toml", ec)) {
    return hint_text({Lacking::Project, root->string()});
  }
  return hint_text({elf ? Lacking::Defmt : Lacking::Firmware, root->string()});
}

}  // namespace

Decoder::Decoder(Path elf, bool defmt, Path root, Events& out)
    : elf_(std::move(elf)), root_(std::move(root)) {
  if (defmt && !elf_) {
    out.push_back(event::Warning{
        root_ ? fmt::format("{} logs with defmt but has no built firmware to decode the frames "
                            "with; run `korl build` there. Showing raw bytes.",
                            root_->string())
              : std::string("this project logs with defmt but has no release binary to decode "
                            "the frames with; run `korl build`, or pass --dir. Showing raw "
                            "bytes.")});
  }
  if (defmt && elf_) {
    auto frames = defmt::Frames::load(*elf_);
    if (frames) {
      frames_.emplace(std::move(*frames));
    } else {
      out.push_back(event::Warning{frames.error() + ". Showing raw bytes."});
    }
  }
  if (!defmt) hint_ = frames_hint(elf_, root_);
  if (elf_) {
    auto symbols = backtrace::Symbols::load(*elf_);
    if (symbols) {
      symbols_.emplace(std::move(*symbols));
    } else {
      out.push_back(event::Warning{symbols.error() + ". Backtraces will not be resolved."});
    }
  }
}

void Decoder::feed(std::span<const uint8_t> chunk, Events& out) {
  bool failed = false;
  // One pointer in the capture keeps the sink free of an allocation on every read.
  struct Turn {
    Decoder* self;
    bool* failed;
    Events* out;
  } turn{this, &failed, &out};
  delimiter_.feed(chunk, [t = &turn](bool is_frame, std::span<const uint8_t> bytes) {
    if (is_frame) {
      t->self->frame(bytes, *t->failed, *t->out);
    } else {
      t->self->text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    *t->out);
    }
  });
  if (!failed) return;
  out.push_back(event::Warning{
      "a defmt frame did not decode against " + elf_->string() +
      "; the board may be running a different build. Showing raw bytes from here on."});
  frames_.reset();
  mismatched_ = true;
}

void Decoder::frame(std::span<const uint8_t> bytes, bool& failed, Events& out) {
  if (frames_) {
    if (auto line = frames_->decode(bytes, root_)) {
      push_event(signals_, symbols_ ? &*symbols_ : nullptr, root_, std::move(*line), out);
      return;
    }
    failed = true;
  } else if (!defmt::well_formed(bytes)) {
    // Not a frame after all: the markers and bytes were text (noise, most likely).
    std::string raw("\xFF\x00", 2);
    raw.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    raw.push_back('\0');
    text(raw, out);
    return;
  }
  undecoded(bytes, out);
}

// A frame that cannot be read is one row saying so, never its bytes as text (they stay in a
// recording's raw bytes, where a replay with the firmware can still decode them).
void Decoder::undecoded(std::span<const uint8_t> bytes, Events& out) {
  if (mismatched_ || frames_) {
    out.push_back(
        event::Warning{fmt::format("{}{} bytes{}", kFramePrefix, bytes.size(), kAgainstFirmware)});
    return;
  }
  out.push_back(
      event::Warning{fmt::format("{}{} bytes{}", kFramePrefix, bytes.size(), kWithoutFirmware)});
  if (hint_.empty()) return;
  out.push_back(event::Warning{std::move(hint_)});
  hint_.clear();
}

void Decoder::text(std::string_view bytes, Events& out) {
  const backtrace::Symbols* symbols = symbols_ ? &*symbols_ : nullptr;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    size_t end = nl ? static_cast<const char*>(nl) - bytes.data() : bytes.size();
    std::string_view piece = bytes.substr(0, end);
    // Noise without line breaks (a board at the wrong speed) must not grow the buffer without
    // bound: a full buffer is handed out as a line of its own.
    while (lines_.size() + piece.size() > Lines::kMaxLine) {
      size_t room = Lines::kMaxLine - lines_.size();
      lines_.append(piece.substr(0, room));
      piece.remove_prefix(room);
      push_line(signals_, symbols, root_, lines_.take_whole_characters(), out);
    }
    if (nl == nullptr) {
      lines_.append(piece);
      return;
    }
    if (lines_.empty()) {
      // The common case: the whole line is in this chunk and needs no copy into the buffer.
      push_line(signals_, symbols, root_, line_of(piece), out);
    } else {
      lines_.append(piece);
      complete_line(out);
    }
    bytes.remove_prefix(end + 1);
  }
}

void Decoder::complete_line(Events& out) {
  push_line(signals_, symbols_ ? &*symbols_ : nullptr, root_, lines_.take(), out);
}

void Decoder::tick(Events& out) {
  if (!frames_ && (!delimiter_.empty() || delimiter_.in_frame())) {
    std::string held = delimiter_.in_frame() ? std::string("\xFF\x00", 2) : std::string();
    for (uint8_t b : delimiter_.take_pending()) held.push_back(static_cast<char>(b));
    text(held, out);
  }
  if (!lines_.empty()) complete_line(out);
  if (auto block = signals_.tracker.flush()) {
    out.push_back(signals_.crashed(symbols_ ? &*symbols_ : nullptr, root_, *block));
  }
}

}  // namespace korl_core::decode
