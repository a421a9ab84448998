// The serial decoder: turns the bytes one board sends into events. Text lines, ROM reset lines
// (boot events), panic blocks and exception dumps with resolved frames, and, for firmware that
// logs with defmt, binary frames decoded against the firmware's ELF file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/firmware/backtrace.hpp"
#include "core/firmware/defmt.hpp"
#include "core/model/event.hpp"

namespace korl_core::decode {

using Events = std::vector<event::Event>;
using Path = std::optional<std::filesystem::path>;

// Assembles text lines from the byte stream.
class Lines {
 public:
  // A board at the wrong speed sends noise with no line breaks at all; a line this long is handed
  // out as it stands rather than held without bound.
  static constexpr size_t kMaxLine = 64 * 1024;

  void append(std::string_view bytes) { buffer_.append(bytes); }
  bool empty() const { return buffer_.empty(); }
  size_t size() const { return buffer_.size(); }
  // The buffered line (invalid UTF-8 replaced, carriage returns at its end removed); the buffer
  // is emptied.
  event::Line take();
  // Like take(), but keeps the bytes of a UTF-8 character cut short at the end for the next line.
  event::Line take_whole_characters();

 private:
  std::string buffer_;
};

// Crash and boot bookkeeping of one stream.
struct Signals {
  backtrace::Tracker tracker;
  bool esp_rom = true;      // which ROM greeting came last: "ESP-ROM:" (true) or "ets "
  bool crash_seen = false;  // a panic or exception event since the last reset line

  // The panic or exception event of a finished block; marks the crash for the next reset line.
  event::Event crashed(const backtrace::Symbols* symbols, const Path& root,
                       const backtrace::Panicked& block);
};

// Appends the events of one decoded line: the crash event of a block it ended, the boot event of
// a reset line, then the line itself. Events of other kinds are appended unchanged.
void push_event(Signals& signals, const backtrace::Symbols* symbols, const Path& root,
                event::Event line, Events& out);

// The frames of each address in order; with no symbols, one bare frame per address.
std::vector<event::Frame> resolve(const backtrace::Symbols* symbols, const Path& root,
                                  std::span<const uint64_t> addresses);

// One board's decoder, owned by its reader thread. Never fails: set-up problems and frames that do
// not decode become warning events.
class Decoder {
 public:
  // `elf` is the firmware's ELF (for symbols and defmt), `defmt` whether the project logs with
  // defmt, `root` the project folder that source paths are shown relative to. Warnings about the
  // inputs are appended to `out`.
  Decoder(Path elf, bool defmt, Path root, Events& out);

  // A chunk of bytes as read from the port, cut anywhere; appends the events it completes.
  void feed(std::span<const uint8_t> chunk, Events& out);
  void feed(std::string_view chunk, Events& out) {
    feed(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), out);
  }
  // The port fell silent: shows the partial line and a finished block whose end never came.
  // Without a table, an unfinished frame is shown as the text it must have been.
  void tick(Events& out);

  bool decoding_defmt() const { return frames_.has_value(); }

 private:
  void text(std::string_view bytes, Events& out);
  void complete_line(Events& out);
  void frame(std::span<const uint8_t> bytes, bool& failed, Events& out);
  void undecoded(std::span<const uint8_t> bytes, Events& out);

  std::optional<backtrace::Symbols> symbols_;
  Lines lines_;
  Signals signals_;
  // Frames are told apart from text also when they cannot be decoded: shown as text they would
  // be noise glued to the next line.
  defmt::Delimiter delimiter_;
  std::optional<defmt::Frames> frames_;
  bool mismatched_ = false;  // frames stopped decoding against `elf_`
  std::string hint_;         // how to get frames decoded, until a warning has said it
  Path elf_;
  Path root_;
};

}  // namespace korl_core::decode
