// defmt logging: separating binary frames from text on a shared serial stream, and turning each
// frame back into a log line with the format strings recorded in the firmware's ELF file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/event.hpp"

namespace korl_core::defmt {

// Splits one byte stream into text and frames. A frame starts with 0xFF 0x00 and ends with 0x00;
// everything else is text, handed out as soon as it arrives (only a trailing 0xFF waits, since it
// may begin a start marker). An unterminated frame is given up as text after 4096 bytes.
class Delimiter {
 public:
  // Called once per complete chunk, in stream order: (false, text) or (true, frame bytes without
  // the markers and without zero bytes right after the start marker).
  using Sink = std::function<void(bool frame, std::span<const uint8_t> bytes)>;

  void feed(std::span<const uint8_t> bytes, const Sink& sink);

  // The bytes held back (an unfinished frame, or a trailing 0xFF), leaving the delimiter empty
  // and outside a frame. For a decoder that stops looking for frames.
  std::vector<uint8_t> take_pending();

  bool in_frame() const { return in_frame_; }
  bool empty() const { return buffer_.empty(); }

 private:
  std::vector<uint8_t> buffer_;
  size_t scanned_ = 0;  // bytes of an unfinished frame already searched for its end marker
  bool in_frame_ = false;
};

// Whether bytes the Delimiter handed out as a frame are a well-formed rzCOBS frame with room for a
// table index: all that can be told of a frame without the firmware that sent it.
bool well_formed(std::span<const uint8_t> frame);

// The defmt knowledge of one firmware ELF: its format-string table and, when the debug
// information has them, the module path and source line of each log statement. Movable; used by
// one thread at a time (decoding reuses scratch buffers).
class Frames {
 public:
  // Fails with one of: "could not read {elf}: ...", "{elf} has no defmt data",
  // "could not read the defmt data in {elf}: ...", or "{elf} uses the Raw defmt encoding; only
  // rzcobs frames can share a port with text".
  static std::expected<Frames, std::string> load(const std::filesystem::path& elf);

  // One frame's bytes as the Delimiter handed them out; nothing when they are not a valid frame
  // for this table. Source paths are shown relative to `root` when they lie inside it.
  std::optional<event::Line> decode(std::span<const uint8_t> frame,
                                    const std::optional<std::filesystem::path>& root) const;

  // Whether the debug information gave source locations.
  bool has_locations() const;

  Frames(Frames&&) noexcept;
  Frames& operator=(Frames&&) noexcept;
  ~Frames();

  struct Impl;

 private:
  explicit Frames(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korl_core::defmt
