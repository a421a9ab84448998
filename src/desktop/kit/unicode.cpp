/*
 * Steps through UTF-8 in both directions, answers character properties and lower-cases text.
 * Everything that reads text rests on decode, which turns a malformed byte into U+FFFD of length
 * 1, so a walk moves on over any input. ASCII is mostly answered by plain comparisons, the rest by
 * ICU.
 */
#include "desktop/kit/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace korl_desktop::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Reads the first byte unchecked, so the caller must keep `at` below the text's size. For E2 82 AC
// the first byte gives 2, the second 0x82, the third 0x20AC.
Decoded decode(std::string_view text, size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t left = text.size() - at;
  const unsigned char b0 = s[at];
  if (b0 < 0x80) return {b0, 1};
  // The second byte's range depends on the first, which rules out overlong forms, surrogates and
  // code points past U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t ch = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    ch = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    ch = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    ch = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // The length test must come first: it keeps the reads of the second byte, and of the later ones
  // in the loop, inside the text.
  if (left < length || s[at + 1] < low || s[at + 1] > high) return {kReplacement, 1};
  for (size_t i = 1; i < length; ++i) {
    if (!continuation(s[at + i])) return {kReplacement, 1};
    ch = (ch << 6) | (s[at + i] & 0x3F);
  }
  return {ch, length};
}

// Tries lengths 4 down to 2 with decode, so it agrees with the steps forward. In E2 82 AC AC,
// offset 4 fits no length and gives 3; offset 3 fits length 3 and gives 0.
size_t previous_boundary(std::string_view text, size_t offset) {
  if (offset == 0) return 0;
  if (offset > text.size()) offset = text.size();
  // The longest well-formed character that ends exactly here; a stray byte is one of its own.
  for (size_t k = 4; k >= 2; --k)
    if (offset >= k && decode(text, offset - k).length == k) return offset - k;
  return offset - 1;
}

size_t next_boundary(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  return offset + decode(text, offset).length;
}

bool is_white_space(char32_t ch) { return u_isUWhiteSpace(UChar32(ch)); }

bool is_alphanumeric(char32_t ch) {
  if (ch < 0x80)
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  return u_isUAlphabetic(UChar32(ch)) || (U_GET_GC_MASK(UChar32(ch)) & U_GC_N_MASK) != 0;
}

bool is_lowercase(char32_t ch) {
  if (ch < 0x80) return ch >= 'a' && ch <= 'z';
  return u_isULowercase(UChar32(ch));
}

bool is_uppercase(char32_t ch) {
  if (ch < 0x80) return ch >= 'A' && ch <= 'Z';
  return u_isUUppercase(UChar32(ch));
}

Lower lower(char32_t ch) {
  Lower out;
  out.size = 1;
  out.chars[0] = ch;
  if (ch < 0x80) {
    if (ch >= 'A' && ch <= 'Z') out.chars[0] = ch + ('a' - 'A');
    return out;
  }
  // From here on, each early return hands back the character unchanged.
  if (!u_hasBinaryProperty(UChar32(ch), UCHAR_CHANGES_WHEN_LOWERCASED)) return out;
  // The full mapping of the character on its own, in the root locale: no language's special
  // rules, and no context (a lone capital sigma is not at the end of a word).
  UChar in[2];
  int32_t in_length = 0;
  UBool error = false;
  U16_APPEND(in, in_length, 2, UChar32(ch), error);
  UChar mapped[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(mapped, 8, in, in_length, "", &status);
  if (error || U_FAILURE(status) || n > 8) return out;
  out.size = 0;
  // n counts UTF-16 units, not characters: U+10400 maps to two units that are read back as the one
  // character U+10428.
  for (int32_t i = 0; i < n && out.size < out.chars.size();) {
    UChar32 c;
    U16_NEXT(mapped, i, n, c);
    out.chars[out.size++] = char32_t(c);
  }
  return out;
}

// The result can differ in length from the text, so byte offsets do not carry over: U+0130 grows
// from two bytes to three, U+212A shrinks from three to one.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto d = decode(text, at);
    at += d.length;
    const auto mapped = lower(d.ch);
    for (size_t i = 0; i < mapped.size; ++i) {
      uint8_t bytes[U8_MAX_LENGTH];
      int32_t n = 0;
      UBool error = false;
      U8_APPEND(bytes, n, U8_MAX_LENGTH, UChar32(mapped.chars[i]), error);
      if (!error) out.append(reinterpret_cast<const char*>(bytes), size_t(n));
    }
  }
  return out;
}

}  // namespace korl_desktop::unicode
