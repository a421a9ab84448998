#include "core/base/text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <algorithm>

namespace korl_core::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there; `maximal` is
// set to the length of the longest prefix that could still have become valid (at least 1).
size_t valid_sequence(std::string_view s, size_t i, size_t& maximal) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  maximal = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  assign_lossy_utf8(out, bytes);
  return out;
}

void assign_lossy_utf8(std::string& out, std::string_view bytes) {
  // Board output is nearly always valid already: check it word by word and copy it whole.
  if (is_valid_utf8(bytes)) {
    out.assign(bytes);
    return;
  }
  out.clear();
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs.
    size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    size_t maximal = 1;
    size_t n = valid_sequence(bytes, i, maximal);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal;
    }
  }
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Mostly ASCII text: sixteen or eight bytes at a time while none has its high bit set.
#if defined(__SSE2__)
    while (i + 16 <= bytes.size() &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i))) ==
               0) {
      i += 16;
    }
#endif
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    size_t maximal;
    size_t n = valid_sequence(bytes, i, maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// What a control introducer (ESC and the byte after it, or a C1 code point) starts.
enum class Sequence { lone, csi, string };

Sequence sequence_of(unsigned char c1) {
  switch (c1) {
    case 0x9B:
      return Sequence::csi;
    case 0x90:  // DCS
    case 0x98:  // SOS
    case 0x9D:  // OSC
    case 0x9E:  // PM
    case 0x9F:  // APC
      return Sequence::string;
    default:
      return Sequence::lone;
  }
}

// The end of a control sequence's parameters, intermediates and final byte, from `i`.
size_t skip_csi(std::string_view s, size_t i) {
  auto in = [&](unsigned char lo, unsigned char hi) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  while (in(0x30, 0x3F)) ++i;
  while (in(0x20, 0x2F)) ++i;
  if (in(0x40, 0x7E)) ++i;
  return i;
}

// The end of a string sequence (a title, a hyperlink, device control) from `i`: past BEL, ESC
// and a backslash, or ST; or the end of the text when it is never closed, as a terminal would
// swallow it too.
size_t skip_string(std::string_view s, size_t i) {
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x07) return i + 1;
    if (c == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9C) {
      return i + 2;
    }
    ++i;
  }
  return i;
}

}  // namespace

std::string printable(std::string_view text) {
  const std::string s = lossy_utf8(text);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (next == '[') {
        i = skip_csi(s, i + 2);
      } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        i = skip_string(s, i + 2);
      } else if (next >= 0x20 && next <= 0x2F) {
        // Intermediates, then one final byte (character set selections and the like).
        i += 2;
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
        if (i < s.size() && s[i] >= 0x30 && s[i] <= 0x7E) ++i;
      } else if (next >= 0x30 && next <= 0x7E) {
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 controls, which some terminals act on just like their ESC forms.
      switch (sequence_of(static_cast<unsigned char>(s[i + 1]))) {
        case Sequence::csi:
          i = skip_csi(s, i + 2);
          break;
        case Sequence::string:
          i = skip_string(s, i + 2);
          break;
        default:
          i += 2;
          break;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

namespace {

bool starts_control(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == 0xC2;
}

// True when none of the eight bytes is a control character, DEL or a byte of a multi-byte
// character: the text that nearly all board output is, passed over a word at a time.
bool plain_ascii_word(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if ((w & kHigh) != 0) return false;
  // With no high bit set, a borrow out of a byte below 0x20 shows in that byte's high bit, and
  // adding one to a DEL sets it.
  return ((w - kOnes * 0x20) & kHigh) == 0 && ((w + kOnes) & kHigh) == 0;
}

// Where the first control character other than a line feed or a tab is, or npos. A 0xC2 starts
// one only before 0x80..0x9F: "°" and "£" are no controls, and board output is full of them.
size_t first_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (!plain_ascii_word(word)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (!starts_control(c) || c == '\n' || c == '\t') continue;
    if (c == 0xC2 && (i + 1 == text.size() || static_cast<unsigned char>(text[i + 1]) > 0x9F)) {
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool free_of_controls(std::string_view text) {
  return first_control(text) == std::string_view::npos;
}

void keep_colours_only(std::string& text) {
  auto control = starts_control;
  const size_t first = first_control(text);
  if (first == std::string_view::npos) return;
  const std::string_view s = text;
  std::string out(s.substr(0, first));
  out.reserve(s.size());
  size_t i = out.size();
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B && i + 1 < s.size() && s[i + 1] == '[') {
      size_t end = skip_csi(s, i + 2);
      std::string_view params = s.substr(i + 2, end > i + 2 ? end - i - 3 : 0);
      const bool colour = end > i + 2 && s[end - 1] == 'm' &&
                          params.find_first_not_of("0123456789;:") == std::string_view::npos;
      if (colour) out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '\n' || c == '\t' || !control(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Everything else that starts a control, with the whole sequence it starts, goes as
    // `printable` drops it.
    size_t end = i + 1;
    while (end < s.size() && !control(static_cast<unsigned char>(s[end])) &&
           static_cast<unsigned char>(s[end]) != 0x1B) {
      ++end;
    }
    const std::string cleaned = printable(s.substr(i, end - i));
    out += cleaned;
    i = end;
  }
  text = std::move(out);
}

std::string toml_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(key) : toml_string(key);
}

size_t toml_comment(std::string_view line, size_t* depth) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    } else if (depth != nullptr && c == '[') {
      ++*depth;
    } else if (depth != nullptr && c == ']' && *depth > 0) {
      --*depth;
    }
  }
  return std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence s (of 1 to 4 bytes), or U+FFFD when it is not.
char32_t decode_one(std::string_view s) {
  size_t maximal = 0;
  if (s.empty() || valid_sequence(s, 0, maximal) != s.size()) return 0xFFFD;
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    size_t n = std::min(sequence_length(static_cast<unsigned char>(s.front())), s.size());
    if (!is_unicode_space(decode_one(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    while (start > 0 && s.size() - start < 4 && continuation(start)) --start;
    if (!is_unicode_space(decode_one(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

namespace {

// The characters that set the direction of the text around them, and the separators that end a
// line or a paragraph inside one.
bool directs_text(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Letters of the scripts written from right to left: Hebrew, Arabic, Syriac, Thaana, N'Ko and
// their neighbours, their presentation forms, and the historic scripts of the same planes.
bool right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

}  // namespace

namespace {

// The length of a character that without_controls shows as its code at `i`, or 0.
size_t direction_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(i) == 0xD8 && i + 1 < s.size() && b(i + 1) == 0x9C) return 2;
  if (b(i) != 0xE2 || i + 2 >= s.size() || b(i + 1) != 0x80) return 0;
  const unsigned char last = b(i + 2);
  return last == 0x8E || last == 0x8F || (last >= 0xA8 && last <= 0xAE) ? 3 : 0;
}

}  // namespace

bool sets_direction(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i < text.size() && direction_at(text, i) != 0) return true;
  }
  return false;
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const size_t at = text.find_first_of("\n\t");
    const std::string shown = printable(text.substr(0, at));
    for (size_t i = 0; i < shown.size();) {
      if (const size_t n = direction_at(shown, i); n != 0) {
        out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(decode_one(shown.substr(i, n))));
        i += n;
      } else {
        out += shown[i++];
      }
    }
    if (at == std::string_view::npos) break;
    out += text[at];
    text.remove_prefix(at + 1);
  }
  return out;
}

std::string in_sentence(std::string_view value) {
  // The line breaks are shown before `printable` drops them as the controls they are; each ends
  // whatever escape sequence it stands in.
  std::string shown;
  for (;;) {
    const size_t at = value.find_first_of("\n\r\v\f");
    shown += isolated(value.substr(0, at));
    if (at == std::string_view::npos) break;
    shown += fmt::format("<U+{:04X}>", static_cast<unsigned>(value[at]));
    value.remove_prefix(at + 1);
  }
  return shown;
}

std::string isolated(std::string_view name) {
  const std::string shown = printable(name);
  std::string out;
  out.reserve(shown.size() + 8);
  bool rtl = false;
  for (size_t i = 0; i < shown.size();) {
    const size_t n =
        std::min(sequence_length(static_cast<unsigned char>(shown[i])), shown.size() - i);
    const std::string_view piece = std::string_view(shown).substr(i, n);
    const char32_t c = decode_one(piece);
    if (directs_text(c)) {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(c));
    } else {
      rtl = rtl || right_to_left(c);
      out += piece;
    }
    i += n;
  }
  // First Strong Isolate ... Pop Directional Isolate.
  if (rtl) return "\u2068" + out + "\u2069";
  return out;
}

std::string without_isolate(std::string_view name) {
  constexpr std::string_view kOpen = "\u2068", kClose = "\u2069";
  if (name.size() >= kOpen.size() + kClose.size() && name.starts_with(kOpen) &&
      name.ends_with(kClose)) {
    name.remove_prefix(kOpen.size());
    name.remove_suffix(kClose.size());
  }
  return std::string(name);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string spelling_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      key += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') {
      key += c;
    }
  }
  return key;
}

std::size_t typing_distance(std::string_view a, std::string_view b) {
  // Rows of the edit table: the one before last, the last and the one being filled.
  std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::vector<std::size_t> nearest(std::string_view name,
                                 const std::vector<std::vector<std::string_view>>& candidates,
                                 std::size_t* mistakes) {
  constexpr std::size_t kNearMiss = 2;
  const std::string wanted = spelling_key(trim_unicode(name));
  std::vector<std::size_t> out;
  std::size_t best = kNearMiss + 1;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::size_t distance = SIZE_MAX;
    for (std::string_view spelling : candidates[i]) {
      const std::string key = spelling_key(spelling);
      // Lengths further apart than a near miss need at least that many mistakes: the table is
      // not filled for them, so a text of megabytes (an agent's argument, a pasted log) costs
      // no more than a short one.
      const std::size_t apart =
          wanted.size() > key.size() ? wanted.size() - key.size() : key.size() - wanted.size();
      if (apart > kNearMiss) continue;
      distance = std::min(distance, typing_distance(wanted, key));
    }
    if (distance > kNearMiss || distance >= wanted.size()) continue;
    if (distance < best) out.clear();
    if (distance <= best) {
      best = distance;
      out.push_back(i);
    }
  }
  if (mistakes != nullptr) *mistakes = best;
  return out;
}

namespace {
std::string join_last(const std::vector<std::string>& items, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last : ", ";
    out += items[i];
  }
  return out;
}
}  // namespace

std::string join_or(const std::vector<std::string>& items) {
  return join_last(items, " or ");
}

std::string join_and(const std::vector<std::string>& items) {
  return join_last(items, " and ");
}

std::string thousands(std::uint64_t count) {
  std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace korl_core::text
