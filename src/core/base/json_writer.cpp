#include "core/base/json_writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/text.hpp"

namespace korl_core::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: start of a non-ASCII sequence (checked for validity).
// DEL and the C1 controls (U+0080 to U+009F, lead byte 0xC2) are escaped as well, though JSON
// allows them raw: a line of korl's JSON read on a terminal must not act on it.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t[0x7F] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// True when none of the eight bytes needs a look of its own: no control character (DEL
// included), quote, backslash or byte of a multi-byte character.
bool plain_word(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if ((w & kHigh) != 0) return false;
  // With no high bit set, a borrow out of a byte below 0x20 shows in that byte's high bit.
  if (((w - kOnes * 0x20) & kHigh) != 0) return false;
  return !has_zero(w ^ (kOnes * '"')) && !has_zero(w ^ (kOnes * '\\')) &&
         !has_zero(w ^ (kOnes * 0x7F));
}

#if defined(__SSE2__)
// All ones in each of the sixteen bytes of `v` that needs a look of its own. Compared as signed
// bytes, every byte of a multi-byte character is below the space as the control characters are.
__m128i special_of(__m128i v) {
  return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))));
}

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One bit for each of the sixteen bytes at `p` that needs a look of its own.
unsigned special_bytes(const char* p) {
  return static_cast<unsigned>(_mm_movemask_epi8(special_of(load16(p))));
}
#endif

// Where the first byte from `i` on that needs a look of its own lies (the size when none does).
// Most text is plain ASCII, and sixteen or eight bytes at a time pass over it several times
// faster than a byte at a time: the JSON of every line a board sends goes through here.
size_t skip_plain(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (const unsigned found = special_bytes(s.data() + i)) return i + std::countr_zero(found);
  }
  // The tail: the last sixteen bytes again, without those already passed.
  if (i < n && n >= 16) {
    const size_t start = n - 16;
    const unsigned found = special_bytes(s.data() + start) & (~0u << (i - start));
    return found != 0 ? start + std::countr_zero(found) : n;
  }
#endif
  for (uint64_t word; i + 8 <= n; i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (!plain_word(word)) break;
  }
  while (i < n && kClass[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

void append_escaped(std::string& out, std::string_view s, bool check_utf8) {
  size_t run = 0;
  for (size_t i = skip_plain(s, 0); i < s.size(); i = skip_plain(s, i + 1)) {
    uint8_t k = kClass[static_cast<unsigned char>(s[i])];
    if (k == 1) {
      out.append(s.data() + run, i - run);
      append_escape(out, static_cast<unsigned char>(s[i]));
      run = i + 1;
    } else if (k == 2) {
      if (check_utf8) {
        // Rare: fall back to a repaired copy of the whole text, written without further checks.
        if (!text::is_valid_utf8(s.substr(i))) {
          out.append(s.data() + run, i - run);
          append_escaped(out, text::lossy_utf8(s.substr(i)), false);
          return;
        }
        check_utf8 = false;
      }
      // The text is valid from here on, so a 0xC2 has its second byte.
      if (static_cast<unsigned char>(s[i]) == 0xC2 &&
          static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
        out.append(s.data() + run, i - run);
        append_escape(out, static_cast<unsigned char>(s[i + 1]));
        ++i;
        run = i + 1;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

bool is_verbatim(std::string_view s) { return skip_plain(s, 0) == s.size(); }

bool copy_verbatim(char* out, std::string_view s) {
  const size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    // Every byte is copied whatever it holds, so the pass need not stop at the first special
    // one: it only gathers whether there was any.
    __m128i found = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i v = load16(s.data() + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
      found = _mm_or_si128(found, special_of(v));
    }
    if (i < n) {
      // The last sixteen bytes again, some of them copied and looked at twice.
      const __m128i v = load16(s.data() + n - 16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), v);
      found = _mm_or_si128(found, special_of(v));
    }
    return _mm_movemask_epi8(found) == 0;
  }
#endif
  std::memcpy(out, s.data(), n);
  return skip_plain(s, 0) == n;
}

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  append_escaped(out, s, true);
  out += '"';
}

Writer& Writer::unsigned_integer(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
  return *this;
}

}  // namespace korl_core::json
