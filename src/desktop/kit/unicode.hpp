// The few Unicode facts the kit's text handling needs: stepping through UTF-8, the properties that
// decide word starts and white space, and full lower-casing. The data comes from ICU, which stays
// out of this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korl_desktop::unicode {

// One character of UTF-8 text. A byte that does not begin a well-formed sequence counts as one
// character of its own (U+FFFD), so every walk over arbitrary bytes moves forward.
struct Decoded {
  char32_t ch = 0;
  size_t length = 1;  // in bytes, 1 to 4
};
// The character that begins at `at` (< text.size()).
Decoded decode(std::string_view text, size_t at);

// The start of the character that ends at `offset` (0 stays 0).
size_t previous_boundary(std::string_view text, size_t offset);
// The end of the character that begins at `offset` (the text's length stays put).
size_t next_boundary(std::string_view text, size_t offset);

inline size_t utf16_length(char32_t ch) { return ch >= 0x10000 ? 2 : 1; }

bool is_white_space(char32_t ch);
// Alphabetic, or of a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t ch);
bool is_lowercase(char32_t ch);
bool is_uppercase(char32_t ch);

// A character's full lower-case mapping: one to three characters ("İ" becomes "i" and a combining
// dot above).
struct Lower {
  std::array<char32_t, 3> chars{};
  std::uint8_t size = 0;
  bool operator==(const Lower& o) const {
    if (size != o.size) return false;
    for (size_t i = 0; i < size; ++i)
      if (chars[i] != o.chars[i]) return false;
    return true;
  }
};
Lower lower(char32_t ch);
// The text with every character so mapped; a malformed byte becomes U+FFFD.
std::string lower(std::string_view text);

}  // namespace korl_desktop::unicode
