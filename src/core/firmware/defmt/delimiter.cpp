/*
 * Splits a byte stream that mixes plain text with frames, where a frame starts at 0xFF 0x00 and
 * ends at the next 0x00 after its content. Bytes that cannot be classified yet wait in buffer_ for
 * the next feed, while pos marks how far the current call has handed data to the sink, in stream
 * order. in_frame_ tells whether the buffer's front lies behind a start marker, and scanned_ how
 * much of it is known to hold no terminator.
 */
#include <algorithm>
#include <cstring>

#include "core/firmware/defmt.hpp"

namespace korl_core::defmt {
namespace {

constexpr size_t kMaxFrameBytes = 4096;

}  // namespace

void Delimiter::feed(std::span<const uint8_t> bytes, const Sink& sink) {
  // Plain text, by far the most common chunk, goes straight through without a copy.
  if (!in_frame_ && buffer_.empty() && !bytes.empty() &&
      std::memchr(bytes.data(), 0xFF, bytes.size()) == nullptr) {
    sink(false, bytes);
    return;
  }
  // The spans given to the sink from here on point into buffer_, so they are valid only during the
  // sink call.
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  size_t pos = 0;  // start of the bytes not yet handed out
  while (true) {
    std::span<const uint8_t> rest(buffer_.data() + pos, buffer_.size() - pos);
    if (!in_frame_) {
      size_t marker = rest.size();
      if (rest.size() >= 2) {
        for (size_t i = 0; i + 1 < rest.size(); ++i) {
          if (rest[i] == 0xFF && rest[i + 1] == 0x00) {
            marker = i;
            break;
          }
        }
      }
      if (marker == rest.size()) {
        size_t text = rest.size();
        if (text > 0 && rest[text - 1] == 0xFF) --text;  // may be half a start marker
        if (text > 0) sink(false, rest.subspan(0, text));
        pos += text;
        break;
      }
      if (marker > 0) sink(false, rest.subspan(0, marker));
      pos += marker + 2;
      in_frame_ = true;
      scanned_ = 0;
      continue;
    }
    if (rest.empty()) break;
    size_t first = 0;
    while (first < rest.size() && rest[first] == 0x00) ++first;
    if (first == rest.size()) {
      // Only zero bytes so far: keep waiting (they are dropped when the frame comes).
      if (rest.size() > kMaxFrameBytes) {
        sink(false, rest);
        pos = buffer_.size();
        in_frame_ = false;
      }
      break;
    }
    // Resuming at scanned_ keeps a frame that arrives in small chunks from being searched again
    // from its start.
    size_t from = std::max(first, scanned_);
    const uint8_t* zero =
        static_cast<const uint8_t*>(std::memchr(rest.data() + from, 0x00, rest.size() - from));
    if (zero == nullptr) {
      if (rest.size() > kMaxFrameBytes) {
        sink(false, rest);
        pos = buffer_.size();
        in_frame_ = false;
        scanned_ = 0;
      } else {
        scanned_ = rest.size();
      }
      break;
    }
    size_t end = static_cast<size_t>(zero - rest.data());
    sink(true, rest.subspan(first, end - first));
    pos += end + 1;
    in_frame_ = false;
    scanned_ = 0;
  }
  if (pos >= buffer_.size()) {
    buffer_.clear();
  } else if (pos > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

// The start marker of an open frame was dropped in feed, so it is missing from the returned bytes.
std::vector<uint8_t> Delimiter::take_pending() {
  std::vector<uint8_t> out = std::move(buffer_);
  buffer_.clear();
  in_frame_ = false;
  scanned_ = 0;
  return out;
}

}  // namespace korl_core::defmt
