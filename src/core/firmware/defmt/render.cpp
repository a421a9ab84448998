/*
 * Renders decoded defmt arguments by walking a parsed format piece by piece: literals are copied,
 * and a parameter selects an argument whose kind picks one of the formatting helpers. Format_into
 * and format_list call each other for nested values, passing down the display hint in force and a
 * depth that grows with each nested format. The helpers append to the same output string, so its
 * length doubles as the size budget. A false result travels straight up through the recursion and
 * leaves partial text in the string.
 */
#include "core/firmware/defmt/render.hpp"

#include <bit>
#include <cmath>
#include <ctime>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace korl_core::defmt {
namespace {

// Encodes one code point as one to four UTF-8 bytes, with the lead byte giving the sequence length
// and later bytes carrying six bits apiece. For example 0xE9 is below 0x800, so it becomes 0xC3
// 0xA9. The value is not checked for being a valid scalar.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_digits(std::string& out, u128 v, unsigned base, bool upper) {
  // Base 2 is the longest case: a 128-bit value needs up to 128 digits, so smaller bases than 2 or
  // wider values would overrun this buffer.
  char buf[130];
  size_t n = 0;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are reversed when copied. The test sits at the end so that
  // zero still yields one "0".
  do {
    buf[n++] = digits[static_cast<unsigned>(v % base)];
    v /= base;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Zero padding counts the sign and the radix prefix, as the firmware's formatter does.
void append_padded(std::string& out, bool negative, std::string_view prefix, u128 magnitude,
                   unsigned base, bool upper, uint32_t width) {
  std::string digits;
  append_digits(digits, magnitude, base, upper);
  size_t used = (negative ? 1 : 0) + prefix.size() + digits.size();
  if (negative) out.push_back('-');
  out += prefix;
  // Width is a minimum, so longer text is not cut. With width 8, prefix "0x" and magnitude 0x2a,
  // used is 4 and four zeros go between prefix and digits, giving 0x00002a.
  for (size_t i = used; i < width; ++i) out.push_back('0');
  out += digits;
}

// Splits a count of seconds, milliseconds or microseconds into clock fields, with a day count in
// front once it reaches 24 hours. At millisecond precision 90061005 gives ts 90061 and fraction 5,
// which prints as 1:01:01:01.005.
void append_time(std::string& out, u128 x, Precision precision) {
  u128 ts = x;
  u128 fraction = 0;
  if (precision == Precision::micros) {
    ts = x / 1000000;
    fraction = x % 1000000;
  } else if (precision == Precision::millis) {
    ts = x / 1000;
    fraction = x % 1000;
  }
  auto seconds = static_cast<uint64_t>(ts % 60);
  auto minutes = static_cast<uint64_t>(ts / 60 % 60);
  auto hours = static_cast<uint64_t>(ts / 3600 % 24);
  u128 days = ts / 86400;
  if (days > 0) {
    append_digits(out, days, 10, false);
    out.push_back(':');
  }
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", hours, minutes, seconds);
  if (precision == Precision::micros) {
    fmt::format_to(std::back_inserter(out), ".{:06}", static_cast<uint64_t>(fraction));
  } else if (precision == Precision::millis) {
    fmt::format_to(std::back_inserter(out), ".{:03}", static_cast<uint64_t>(fraction));
  }
}

void append_iso8601(std::string& out, u128 x, Precision precision) {
  u128 secs = precision == Precision::millis ? x / 1000 : x;
  auto millis = static_cast<unsigned>(x % 1000);
  std::tm tm{};
  auto t = static_cast<time_t>(secs);
  // The limit is the last second of year 9999, which keeps the year at four digits. It is tested
  // before gmtime_r, so a value too large for time_t is not converted from its truncated form.
  // Out-of-range input falls back to the raw number in its original unit.
  if (secs > static_cast<u128>(253402300799) || gmtime_r(&t, &tm) == nullptr) {
    append_digits(out, x, 10, false);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (precision == Precision::millis) fmt::format_to(std::back_inserter(out), ".{:03}", millis);
  out.push_back('Z');
}

// Picks the notation from the hint. Zero padding applies to the plain and radix kinds, while a
// null hint or a kind without a numeric meaning gives bare decimal.
void format_unsigned(std::string& out, u128 x, const Hint* hint) {
  if (hint == nullptr) {
    append_digits(out, x, 10, false);
    return;
  }
  switch (hint->kind) {
    case HintKind::none:
      append_padded(out, false, "", x, 10, false, hint->zero_pad);
      return;
    case HintKind::hex:
      append_padded(out, false, hint->alternate ? "0x" : "", x, 16, hint->uppercase,
                    hint->zero_pad);
      return;
    case HintKind::octal:
      append_padded(out, false, hint->alternate ? "0o" : "", x, 8, false, hint->zero_pad);
      return;
    case HintKind::binary:
      append_padded(out, false, hint->alternate ? "0b" : "", x, 2, false, hint->zero_pad);
      return;
    case HintKind::seconds:
      if (hint->precision == Precision::micros) {
        append_digits(out, x / 1000000, 10, false);
        fmt::format_to(std::back_inserter(out), ".{:06}", static_cast<uint64_t>(x % 1000000));
      } else {
        // The fraction is padded to its full width so the digits keep their place value: 1005
        // prints as 1.005, not 1.5.
        append_digits(out, x / 1000, 10, false);
        fmt::format_to(std::back_inserter(out), ".{:03}", static_cast<uint64_t>(x % 1000));
      }
      return;
    case HintKind::time:
      append_time(out, x, hint->precision);
      return;
    case HintKind::iso8601:
      append_iso8601(out, x, hint->precision);
      return;
    default:
      append_digits(out, x, 10, false);
      return;
  }
}

void format_signed(std::string& out, i128 x, const Hint* hint) {
  bool negative = x < 0;
  // Negating in unsigned arithmetic is defined for the most negative value too, whose magnitude
  // does not fit in i128.
  u128 magnitude = negative ? static_cast<u128>(0) - static_cast<u128>(x) : static_cast<u128>(x);
  if (hint != nullptr) {
    switch (hint->kind) {
      case HintKind::none:
        append_padded(out, negative, "", magnitude, 10, false, hint->zero_pad);
        return;
      // Hexadecimal and binary show the two's complement of the 128-bit value.
      case HintKind::hex:
        append_padded(out, false, hint->alternate ? "0x" : "", static_cast<u128>(x), 16,
                      hint->uppercase, hint->zero_pad);
        return;
      case HintKind::binary:
        append_padded(out, false, hint->alternate ? "0b" : "", static_cast<u128>(x), 2, false,
                      hint->zero_pad);
        return;
      // Kinds not handled above, octal and the time kinds included, fall through to signed decimal
      // without padding.
      default:
        break;
    }
  }
  if (negative) out.push_back('-');
  append_digits(out, magnitude, 10, false);
}

void format_float(std::string& out, double v, bool single) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Formatting as float gives the shortest digits that identify the 32-bit value. The same value
  // printed as double would show its widening error, such as 0.10000000149011612 for 0.1.
  std::string s = single ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
  size_t e = s.find('e');
  if (e == std::string::npos) {
    // A whole number gets a fraction so that it still reads as a float: 3 becomes 3.0.
    if (s.find('.') == std::string::npos) s += ".0";
  } else {
    // Shortest form with a bare exponent: 1e20, 1.5e-7.
    std::string mantissa = s.substr(0, e);
    std::string_view exp = std::string_view(s).substr(e + 1);
    bool neg = exp.starts_with('-');
    // Fmt writes a sign and at least two exponent digits. For 1.5e-07 the sign is remembered, then
    // the leading zero is dropped, giving 1.5e-7.
    if (exp.starts_with('-') || exp.starts_with('+')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    s = mantissa + "e" + (neg ? "-" : "") + std::string(exp);
  }
  out += s;
}

void format_debug_text(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// With an ASCII hint the bytes become a quoted literal, where bytes outside the printable range
// show as two hex digits, such as \xff. Otherwise they become a bracketed list of numbers, and
// hints other than hex and binary are dropped so the elements print in decimal.
void format_bytes(std::string& out, const uint8_t* bytes, size_t n, const Hint* hint) {
  if (hint != nullptr && hint->kind == HintKind::ascii) {
    out += "b\"";
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[i];
      switch (b) {
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
          } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
          }
      }
    }
    out.push_back('"');
    return;
  }
  bool radix = hint != nullptr && (hint->kind == HintKind::hex || hint->kind == HintKind::binary);
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    format_unsigned(out, bytes[i], radix ? hint : nullptr);
  }
  out.push_back(']');
}

}  // namespace

bool Renderer::format_into(std::string& out, const Format& f, uint32_t base, const Hint* parent,
                           int depth) const {
  // The size counts text already in the string on entry, not just what this call adds. The depth
  // test bounds the recursion through nested formats and lists.
  if (depth > kMaxDepth + 2 || out.size() > kMaxText) return false;
  for (const Piece& piece : f.pieces) {
    if (!piece.is_param) {
      out += piece.literal;
      continue;
    }
    const Param& p = piece.param;
    // A parameter's own hint replaces the inherited one completely; the two are not merged.
    const Hint* hint = p.has_hint ? &p.hint : parent;
    // Parameter indices are relative to base, so the caller must supply a base with enough slots
    // after it for the indices this format uses.
    const Arg& a = args[base + p.index];
    switch (a.kind) {
      case Arg::boolean:
        out += a.value != 0 ? "true" : "false";
        break;
      case Arg::f32:
        format_float(out, std::bit_cast<float>(static_cast<uint32_t>(a.value)), true);
        break;
      case Arg::f64:
        format_float(out, std::bit_cast<double>(static_cast<uint64_t>(a.value)), false);
        break;
      case Arg::uint:
        if (p.type == Type::bitfield) {
          unsigned span = p.bit_end - p.bit_start;
          u128 v = a.value >> p.bit_start;
          // Shifting by 128 would be undefined, so a full-width field skips the mask. For bits 4
          // to 8 of 0xAB, the shift leaves 0xA and the mask is 0xF.
          if (span < 128) v &= (static_cast<u128>(1) << span) - 1;
          format_unsigned(out, v, hint);
        } else {
          format_unsigned(out, a.value,
                          hint != nullptr && hint->kind == HintKind::debug ? parent : hint);
        }
        break;
      case Arg::sint:
        format_signed(out, static_cast<i128>(a.value), hint);
        break;
      case Arg::chr:
        append_utf8(out, static_cast<uint32_t>(a.value));
        break;
      case Arg::text: {
        std::string_view s(a.data, a.count);
        if (hint != nullptr && hint->kind == HintKind::debug) {
          format_debug_text(out, s);
        } else {
          out += s;
        }
        break;
      }
      case Arg::bytes:
        format_bytes(out, reinterpret_cast<const uint8_t*>(a.data), a.count, hint);
        break;
      case Arg::format: {
        // An enclosing ASCII hint wins over the nested parameter's own, so it can reach a byte
        // list further down.
        const Hint* inner = parent != nullptr && parent->kind == HintKind::ascii ? parent : hint;
        if (!format_into(out, *a.fmt, a.base, inner, depth + 1)) return false;
        break;
      }
      case Arg::list:
        if (!format_list(out, a, hint, depth)) return false;
        break;
    }
    // Checked after a parameter, so a long list stops soon after crossing the limit. Literals are
    // not checked on their own, and a trailing one can take the text past it.
    if (out.size() > kMaxText) return false;
  }
  return true;
}

// Prints the elements, whose slots start at a.base and hold a format and a base of their own. A
// value of 1 marks a sequence, which is run together without brackets or commas.
bool Renderer::format_list(std::string& out, const Arg& a, const Hint* hint, int depth) const {
  bool sequence = a.value == 1;
  if (!sequence && hint != nullptr && hint->kind == HintKind::ascii) {
    bool bytes = false;
    for (uint32_t k = 0; k < a.count; ++k) {
      // One element with this format is enough to treat the whole list as bytes. An empty list
      // finds none and prints as [] even under an ASCII hint.
      if (args[a.base + k].fmt->text == "{=u8}") bytes = true;
    }
    if (bytes) {
      std::vector<uint8_t> raw;
      for (uint32_t k = 0; k < a.count; ++k) {
        const Arg& e = args[a.base + k];
        // Once the list counts as bytes, an element that is not a single unsigned integer fails
        // the render instead of printing in another style.
        if (e.count != 1 || args[e.base].kind != Arg::uint) return false;
        raw.push_back(static_cast<uint8_t>(args[e.base].value));
      }
      format_bytes(out, raw.data(), raw.size(), hint);
      return true;
    }
  }
  if (!sequence) out.push_back('[');
  for (uint32_t k = 0; k < a.count; ++k) {
    if (k > 0 && !sequence) out += ", ";
    const Arg& e = args[a.base + k];
    if (!format_into(out, *e.fmt, e.base, hint, depth + 1)) return false;
  }
  if (!sequence) out.push_back(']');
  return true;
}

}  // namespace korl_core::defmt
