/*
 * Turns the byte stream of a device that mixes plain text with defmt log frames into readable log
 * lines, using the format strings kept in the firmware's ELF file. Frames::load reads the symbols
 * of the .defmt section, parses their strings into a table keyed by symbol address and, where
 * debug information allows, attaches source locations. Delimiter::feed cuts incoming bytes into
 * text and frames, and Frames::decode undoes the rzCOBS encoding, reads the arguments into a flat
 * scratch array and then prints them. Reading and printing are separate passes over the same
 * parsed Format, so the whole frame must decode before text is produced.
 */
#include "core/firmware/defmt.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/firmware/backtrace.hpp"
#include "core/sys/dwarf.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace korl_core::defmt {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// A started frame that grows past this without a terminator is given up by Delimiter and handed
// out as text, so a stray start marker cannot hold output back for ever.
constexpr size_t kMaxFrameBytes = 4096;
// Guards against frames that claim absurd element counts or nesting; a real log line is far
// below all three.
constexpr size_t kMaxArgs = 1 << 16;
// Nesting limit of the recursive readers; printing recurses over the same tree with its own
// slightly larger bound.
constexpr int kMaxDepth = 32;
// Tested after a piece has been appended, so the text may briefly pass it before the frame is
// refused.
constexpr size_t kMaxText = 1 << 20;

// ---- format strings ---------------------------------------------------------------------------

enum class Type : uint8_t {
  // The wire carries a 16-bit table index, then the arguments of the entry it names.
  format,
  format_slice,
  format_array,
  // A run of index and value pairs that ends with index 0, so no count is sent.
  format_sequence,
  i8,
  i16,
  i32,
  i64,
  i128,
  isize,
  u8,
  u16,
  // Takes three bytes on the wire, which is why it goes through read_wide and not read_int.
  u24,
  u32,
  u64,
  u128,
  usize,
  f32,
  f64,
  boolean,
  str,
  // A string kept in the table; the frame holds just its 16-bit index.
  istr,
  u8_slice,
  u8_array,
  chr,
  preformatted,
  bitfield,
};

// How a value is shown. A hint affects printing alone and never changes how many bytes are read.
enum class HintKind : uint8_t {
  none,
  hex,
  octal,
  binary,
  ascii,
  debug,
  seconds,
  time,
  iso8601,
  // Stands for a hint that is not recognised; integers then print as plain decimal, and the format
  // string stays valid.
  other,
};
// For the seconds kind this is the unit of the raw integer; for time and iso8601 it also sets how
// many fraction digits appear.
enum class Precision : uint8_t { micros, millis, seconds };

// The part after the colon in a parameter. zero_pad is the total width including sign and radix
// prefix, and 0 means no padding.
struct Hint {
  HintKind kind = HintKind::none;
  bool alternate = false;
  bool uppercase = false;
  Precision precision = Precision::seconds;
  uint32_t zero_pad = 0;
};

// One parsed "{...}". Bit ranges are half open: "0=4..12" gives index 0, bit_start 4 and bit_end
// 12, which covers eight bits.
struct Param {
  uint32_t index = 0;
  Type type = Type::format;
  uint32_t length = 0;  // of [u8; N] and [?; N]
  uint8_t bit_start = 0;
  uint8_t bit_end = 0;
  bool has_hint = false;
  Hint hint;
};

// Either a literal with its braces already unescaped or a parameter; is_param says which of the
// two other fields counts.
struct Piece {
  bool is_param = false;
  std::string literal;
  Param param;
};

// pieces follows the order of the text and reads the order of the wire. "{0=u8} is {0=u8:x}" has
// three pieces but one read, since both parameters show the same byte. pieces and reads may be
// half filled when valid is false, so check it first.
struct Format {
  bool valid = false;
  std::string text;
  std::vector<Piece> pieces;
  std::vector<Param> reads;  // one per argument, by index: the order of the wire
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts plain decimal digits. An empty string is refused and not taken as 0, and the nine-digit
// cap keeps the largest result, 999999999, inside 32 bits so the loop cannot overflow.
std::optional<uint32_t> parse_number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// "4]" or " 4]" after "[u8;" or "[?;".
std::optional<uint32_t> parse_array_length(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  // The rest must be exactly the closing bracket, so "4 ]" and "4]x" are refused. When no digit
  // was found, parse_number turns the empty string down.
  if (s.substr(digits) != "]") return std::nullopt;
  return parse_number(s.substr(0, digits));
}

// Fills the type fields of p from the text between "=" and ":". A false result makes the whole
// format string invalid, because with an unknown type the position of every later argument would
// be unknown too.
bool parse_type(std::string_view s, Param& p) {
  static const std::unordered_map<std::string_view, Type> kTypes = {
      {"u8", Type::u8},
      {"u16", Type::u16},
      {"u24", Type::u24},
      {"u32", Type::u32},
      {"u64", Type::u64},
      {"u128", Type::u128},
      {"usize", Type::usize},
      {"i8", Type::i8},
      {"i16", Type::i16},
      {"i32", Type::i32},
      {"i64", Type::i64},
      {"i128", Type::i128},
      {"isize", Type::isize},
      {"f32", Type::f32},
      {"f64", Type::f64},
      {"bool", Type::boolean},
      {"str", Type::str},
      {"istr", Type::istr},
      {"__internal_Debug", Type::preformatted},
      {"__internal_Display", Type::preformatted},
      {"__internal_FormatSequence", Type::format_sequence},
      {"[u8]", Type::u8_slice},
      {"?", Type::format},
      {"[?]", Type::format_slice},
      {"char", Type::chr},
  };
  if (auto it = kTypes.find(s); it != kTypes.end()) {
    p.type = it->second;
    return true;
  }
  // Lengths are part of the type text, so arrays cannot be looked up in the map: "[u8; 4]" leaves
  // " 4]" after the prefix and gives length 4.
  for (auto [prefix, type] : {std::pair{std::string_view("[u8;"), Type::u8_array},
                              std::pair{std::string_view("[?;"), Type::format_array}}) {
    if (!s.starts_with(prefix)) continue;
    auto n = parse_array_length(s.substr(prefix.size()));
    if (!n) return false;
    p.type = type;
    p.length = *n;
    return true;
  }
  // A bit range "start..end" of an integer.
  size_t dots = s.find("..");
  if (dots == std::string_view::npos) return false;
  auto start = parse_number(s.substr(0, dots));
  auto end = parse_number(s.substr(dots + 2));
  // An empty or reversed range is refused. The cap of 128 matches the widest integer and lets both
  // ends fit in uint8_t.
  if (!start || !end || *end <= *start || *end > 128) return false;
  p.type = Type::bitfield;
  p.bit_start = static_cast<uint8_t>(*start);
  p.bit_end = static_cast<uint8_t>(*end);
  return true;
}

// Takes the parts in a fixed order: "#", then "0" with a width, then the kind. "#010x" sets
// alternate, leaves "10x" after the zero, reads a width of 10 and ends with "x" for hex.
Hint parse_hint(std::string_view s) {
  Hint h;
  if (s.starts_with('#')) {
    h.alternate = true;
    s.remove_prefix(1);
  }
  if (s.starts_with('0')) {
    s.remove_prefix(1);
    size_t digits = 0;
    while (digits < s.size() && is_digit(s[digits])) ++digits;
    auto pad = parse_number(s.substr(0, digits));
    // A zero with no width after it, as in "0x", is not a padding request; the fresh Hint also
    // drops an alternate flag set above.
    if (!pad) return Hint{HintKind::other};
    h.zero_pad = *pad;
    s.remove_prefix(digits);
  }
  if (s.empty()) {
    // Nothing left means decimal, with the padding kept: ":08" prints 42 as 00000042.
    h.kind = HintKind::none;
  } else if (s == "x" || s == "X") {
    h.kind = HintKind::hex;
    h.uppercase = s == "X";
  } else if (s == "o") {
    h.kind = HintKind::octal;
  } else if (s == "b") {
    h.kind = HintKind::binary;
  } else if (s == "a") {
    h.kind = HintKind::ascii;
  } else if (s == "?") {
    h.kind = HintKind::debug;
  } else if (s == "us" || s == "ms") {
    // The raw integer counts microseconds or milliseconds and is printed as seconds with a
    // fraction.
    h.kind = HintKind::seconds;
    h.precision = s == "us" ? Precision::micros : Precision::millis;
  } else if (s == "tus" || s == "tms" || s == "ts") {
    h.kind = HintKind::time;
    h.precision = s == "tus" ? Precision::micros : s == "tms" ? Precision::millis : Precision::seconds;
  } else if (s == "iso8601ms" || s == "iso8601s") {
    h.kind = HintKind::iso8601;
    h.precision = s == "iso8601ms" ? Precision::millis : Precision::seconds;
  } else {
    // Bit-flag names, CBOR and hints of newer firmware: shown as the plain value.
    h.kind = HintKind::other;
  }
  return h;
}

// Parses index, "=type" and ":hint", each of them optional, in that order. Explicit indices do not
// advance next_index, so "{=u8} {0=u8:x} {=u8}" yields indices 0, 0 and 1.
bool parse_param(std::string_view s, uint32_t& next_index, Param& p) {
  size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  if (digits > 0) {
    auto index = parse_number(s.substr(0, digits));
    // parse_format sizes a vector by this index, so the bound keeps a huge number in the string
    // from causing a huge allocation.
    if (!index || *index >= kMaxArgs) return false;
    p.index = *index;
  } else {
    p.index = next_index++;
  }
  s.remove_prefix(digits);
  // A parameter without "=type" is a nested formatted value, the same as "=?".
  p.type = Type::format;
  if (s.starts_with('=')) {
    s.remove_prefix(1);
    size_t end = s.find(':');
    // Without a hint the type runs to the end of the parameter.
    if (end == std::string_view::npos) end = s.size();
    if (!parse_type(s.substr(0, end), p)) return false;
    s.remove_prefix(end);
  }
  if (s.starts_with(':')) {
    p.has_hint = true;
    p.hint = parse_hint(s.substr(1));
  } else if (!s.empty()) {
    // Text left over after the index, such as a name in "{abc}", is not accepted.
    return false;
  }
  return true;
}

// Appends a literal with "{{" and "}}" unescaped; a lone brace makes the string invalid.
bool push_literal(std::vector<Piece>& pieces, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{' || s[i] == '}') {
      if (i + 1 >= s.size() || s[i + 1] != s[i]) return false;
      ++i;
    }
    out.push_back(s[i]);
  }
  // Empty literals are dropped, so neighbouring parameters leave no blank pieces between them.
  if (!out.empty()) pieces.push_back(Piece{false, std::move(out), {}});
  return true;
}

// Splits a format string into pieces and derives the list of wire reads. Each failure returns
// early with valid still false, but text is filled first because interned strings are shown from
// it even when they do not parse as a format.
Format parse_format(std::string_view text) {
  Format f;
  f.text = std::string(text);
  uint32_t next_index = 0;
  size_t literal_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    // A "}" is passed over here too; push_literal checks that it is doubled once the literal is
    // cut out.
    if (text[i] != '{') {
      ++i;
      continue;
    }
    // Both braces must be skipped together, or the second would be taken for the start of a
    // parameter.
    if (i + 1 < text.size() && text[i + 1] == '{') {
      i += 2;
      continue;
    }
    if (!push_literal(f.pieces, text.substr(literal_start, i - literal_start))) return f;
    size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return f;
    Piece piece;
    piece.is_param = true;
    if (!parse_param(text.substr(i + 1, close - i - 1), next_index, piece.param)) return f;
    f.pieces.push_back(std::move(piece));
    i = close + 1;
    literal_start = i;
  }
  if (!push_literal(f.pieces, text.substr(literal_start))) return f;

  // One read per argument index: indices must be dense, types must agree, and the bit ranges
  // of one argument merge into the span of bytes the firmware sent for it.
  std::vector<std::optional<Param>> args;
  for (const Piece& piece : f.pieces) {
    if (!piece.is_param) continue;
    const Param& p = piece.param;
    if (args.size() <= p.index) args.resize(p.index + 1);
    auto& slot = args[p.index];
    if (!slot) {
      slot = p;
      continue;
    }
    // Ranges 0..4 and 12..16 of one argument become a single read of 0..16, two bytes, while each
    // piece keeps its own range for printing.
    if (slot->type == Type::bitfield && p.type == Type::bitfield) {
      slot->bit_start = std::min(slot->bit_start, p.bit_start);
      // Two uses of an argument may differ in their hints but not in type or array length, since
      // the bytes can be read in one way only.
      slot->bit_end = std::max(slot->bit_end, p.bit_end);
    } else if (slot->type != p.type || slot->length != p.length) {
      return f;
    }
  }
  // A gap, as in "{1=u8}" with no index 0, makes the string invalid: the type of the missing
  // argument is unknown, so its bytes could not be skipped.
  for (auto& slot : args) {
    if (!slot) return f;
    f.reads.push_back(*slot);
  }
  f.valid = true;
  return f;
}

// ---- the table --------------------------------------------------------------------------------

enum class Tag : uint8_t {
  prim,
  derived,
  bitflags,
  write,
  str,
  timestamp,
  bitflags_value,
  println,
  trace,
  debug,
  info,
  warn,
  error,
  custom,
};

// Unknown tags become custom, which Frames::load leaves out of the table.
Tag tag_named(std::string_view s) {
  static const std::unordered_map<std::string_view, Tag> kTags = {
      {"defmt_prim", Tag::prim},
      {"defmt_derived", Tag::derived},
      {"defmt_bitflags", Tag::bitflags},
      {"defmt_write", Tag::write},
      {"defmt_str", Tag::str},
      {"defmt_timestamp", Tag::timestamp},
      {"defmt_bitflags_value", Tag::bitflags_value},
      {"defmt_println", Tag::println},
      {"defmt_trace", Tag::trace},
      {"defmt_debug", Tag::debug},
      {"defmt_info", Tag::info},
      {"defmt_warn", Tag::warn},
      {"defmt_error", Tag::error},
  };
  auto it = kTags.find(s);
  return it == kTags.end() ? Tag::custom : it->second;
}

// Besides giving the level of a line, this separates log statements from entries that may appear
// as values; Impl::nested refuses entries that have a level. A println has none, so its lines
// carry no level.
std::optional<event::Level> level_of(Tag tag) {
  switch (tag) {
    case Tag::trace:
      return event::Level::trace;
    case Tag::debug:
      return event::Level::debug;
    case Tag::info:
      return event::Level::info;
    case Tag::warn:
      return event::Level::warn;
    case Tag::error:
      return event::Level::error;
    default:
      return std::nullopt;
  }
}

struct Location {
  std::string module;
  std::string file;
  uint64_t line = 0;
};

// One symbol of the table. raw_symbol keeps the full symbol name because debug records are matched
// by linkage name.
struct Entry {
  Tag tag = Tag::custom;
  std::string raw_symbol;
  Format format;
  // A format with "|" is an enumeration: the firmware sends a discriminant choosing one variant.
  size_t separators = 0;
  std::vector<Format> variants;
  std::optional<Location> location;
};

// Parses the string both whole and split at the bars. "None|Some({=u8})" has one separator and two
// variants. Top-level statements use the whole format, so a "|" in a log message prints as it
// stands, while nested values use the variants.
Entry make_entry(Tag tag, std::string raw_symbol, std::string_view data) {
  Entry e;
  e.tag = tag;
  e.raw_symbol = std::move(raw_symbol);
  e.format = parse_format(data);
  e.separators = static_cast<size_t>(std::count(data.begin(), data.end(), '|'));
  if (e.separators > 0) {
    size_t start = 0;
    while (true) {
      size_t bar = data.find('|', start);
      // For the last variant bar is npos; the length is then larger than what is left and substr
      // clamps it to the end.
      e.variants.push_back(parse_format(data.substr(start, bar - start)));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
  }
  return e;
}

// ---- wire reading -----------------------------------------------------------------------------

struct Reader {
  // The next unread byte; it moves forward as values are taken and never passes end.
  const uint8_t* p;
  const uint8_t* end;

  bool take(size_t n, const uint8_t*& out) {
    // Compares the remaining length and does not compute p + n, which for a large length read from
    // the frame would point outside the buffer.
    if (static_cast<size_t>(end - p) < n) return false;
    out = p;
    p += n;
    return true;
  }
  // Builds the value from its last byte down, so bytes 34 12 give 0x1234. The work is done in the
  // unsigned type and cast at the end, which turns FF read as int8_t into -1. On failure nothing
  // is consumed.
  template <typename T>
  bool le(T& out) {
    const uint8_t* b = nullptr;
    if (!take(sizeof(T), b)) return false;
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<U>((v << 8) | static_cast<U>(b[i]));
    out = static_cast<T>(v);
    return true;
  }
  // For sizes without a native type, such as three bytes. n must not exceed 16, or the highest
  // bytes would be shifted out.
  bool le_bytes(size_t n, u128& out) {
    const uint8_t* b = nullptr;
    if (!take(n, b)) return false;
    out = 0;
    for (size_t i = n; i-- > 0;) out = (out << 8) | b[i];
    return true;
  }
};

// One decoded argument. Arguments live in the flat vector Impl::args and refer to their children
// by position, not by pointer, because that vector may move while it grows.
struct Arg {
  enum Kind : uint8_t { uint, sint, f32, f64, boolean, chr, text, bytes, format, list };
  Kind kind = uint;
  u128 value = 0;  // integers (signed ones as two's complement), float bits, char, bool
  // text, bytes: a view into the decoded frame or the table; format: its arguments;
  // list: its elements (each a format argument)
  const char* data = nullptr;
  // For format and list, the position in Impl::args of the first child.
  uint32_t base = 0;
  // Bytes for text and bytes, children for format and list.
  uint32_t count = 0;
  // The format that prints this argument's children; it points into the table, which must not
  // change while arguments are in use.
  const Format* fmt = nullptr;
};

// Excludes the surrogate range and everything above 0x10FFFF, the values UTF-8 cannot represent.
bool valid_scalar(uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// Expects a value that passed valid_scalar. 0x20AC takes the three-byte branch and becomes E2 82
// AC.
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

// ---- number formatting ------------------------------------------------------------------------

void append_digits(std::string& out, u128 v, unsigned base, bool upper) {
  // Base 2 is the longest case: 128 digits for a full 128-bit value.
  char buf[130];
  size_t n = 0;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs once before the test so that zero prints as "0" and not as nothing.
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
  // With "#010x" the value 42 has prefix "0x" and digits "2a", so used is 4 and six zeros give
  // 0x0000002a. A number already wider than the request is not cut.
  size_t used = (negative ? 1 : 0) + prefix.size() + digits.size();
  if (negative) out.push_back('-');
  out += prefix;
  for (size_t i = used; i < width; ++i) out.push_back('0');
  out += digits;
}

// Prints days only when there are some. In milliseconds, 90061500 splits into 90061 seconds and
// 500, which is one day, 1 hour, 1 minute and 1 second: "1:01:01:01.500".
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
  // This cast can lose high bits, so the range test below looks at the wide secs and not at t.
  auto t = static_cast<time_t>(secs);
  if (secs > static_cast<u128>(253402300799) || gmtime_r(&t, &tm) == nullptr) {
    // A time that cannot be shown as a date falls back to the raw count as received, not scaled to
    // seconds.
    append_digits(out, x, 10, false);
    return;
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (precision == Precision::millis) fmt::format_to(std::back_inserter(out), ".{:03}", millis);
  out.push_back('Z');
}

// A null hint means plain decimal. Hints that make no sense for an integer, such as debug or
// ascii, also end in plain decimal, without their padding.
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
      // In microseconds, 1500000 prints as "1.500000"; the fraction keeps its leading zeros
      // through the fixed width.
      if (hint->precision == Precision::micros) {
        append_digits(out, x / 1000000, 10, false);
        fmt::format_to(std::back_inserter(out), ".{:06}", static_cast<uint64_t>(x % 1000000));
      } else {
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
  // Subtracting in the unsigned type also works for the most negative value, whose magnitude does
  // not fit in i128.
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
      // Octal, the time kinds and the rest fall through to plain signed decimal without padding.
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
  // A 32-bit value has to be formatted as float: the shortest text for 0.1f is "0.1", but widened
  // to double it would show the extra digits 0.10000000149011612.
  std::string s = single ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
  size_t e = s.find('e');
  if (e == std::string::npos) {
    // Whole numbers get ".0" so that a float stays recognisable: 1 prints as "1.0".
    if (s.find('.') == std::string::npos) s += ".0";
  } else {
    // Shortest form with a bare exponent: 1e20, 1.5e-7.
    std::string mantissa = s.substr(0, e);
    std::string_view exp = std::string_view(s).substr(e + 1);
    // The sign is remembered before it is stripped, because a plus is dropped but a minus must
    // come back after the leading zeros are gone: "e-07" becomes "e-7".
    bool neg = exp.starts_with('-');
    if (exp.starts_with('-') || exp.starts_with('+')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    s = mantissa + "e" + (neg ? "-" : "") + std::string(exp);
  }
  out += s;
}

// Quotes and escapes a string for the debug hint. Bytes from 0x80 up pass unchanged, so multi-byte
// UTF-8 characters stay whole.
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
        // The cast matters where char is signed: bytes of multi-byte characters would otherwise be
        // negative, count as below 0x20 and be escaped one by one.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Prints b"..." under the ascii hint and a bracketed list otherwise. Hex and binary hints apply to
// each element with their padding, so 1 and 255 under "#04x" print as [0x01, 0xff].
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
  // Other hints are dropped and the elements print in decimal.
  bool radix = hint != nullptr && (hint->kind == HintKind::hex || hint->kind == HintKind::binary);
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    format_unsigned(out, bytes[i], radix ? hint : nullptr);
  }
  out.push_back(']');
}

// ---- rzCOBS -----------------------------------------------------------------------------------

// Decodes one rzCOBS frame (no zero bytes, no terminator) into `out`; false when malformed.
// The encoding is read from the end backwards.
bool rzcobs_decode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = in.size();
  auto next = [&](uint8_t& b) {
    if (i == 0) return false;
    b = in[--i];
    return true;
  };
  while (i > 0) {
    uint8_t x = in[--i];
    if (x == 0) return false;
    if (x < 0x80) {
      // One control byte describes seven output bytes: a set bit is a zero, a clear bit takes the
      // next stored byte. For input 11 7E, bits 6 to 1 of 7E are set and bit 0 is clear, so six
      // zeros and then 11 are pushed, which after the final reversal reads 11 00 00 00 00 00 00.
      for (int bit = 6; bit >= 0; --bit) {
        uint8_t b = 0;
        if ((x & (1u << bit)) == 0 && !next(b)) return false;
        out.push_back(b);
      }
    } else if (x < 0xFF) {
      // A run of n plain bytes followed by one zero. The zero is pushed first because the output
      // is built back to front. 0x80 gives n = 7 and 0xFE gives 133.
      out.push_back(0);
      unsigned n = (x & 0x7Fu) + 7;
      for (unsigned k = 0; k < n; ++k) {
        uint8_t b = 0;
        if (!next(b)) return false;
        out.push_back(b);
      }
    } else {
      // 0xFF is the full run of 134 bytes, with no zero implied after it.
      for (unsigned k = 0; k < 134; ++k) {
        uint8_t b = 0;
        if (!next(b)) return false;
        out.push_back(b);
      }
    }
  }
  // Blocks were read from the end, so the bytes are in reverse order until here.
  std::reverse(out.begin(), out.end());
  return true;
}

// For names stored in quotes: after the prefix is cut, the closing quote is still attached to the
// value.
std::string_view trim_quotes(std::string_view s) {
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// Returns the value of a symbol named like key, space, equals sign, space, value, with or without
// a leading quote.
std::optional<std::string_view> after_prefix(std::string_view name, std::string_view key) {
  for (std::string_view quote : {"\"", ""}) {
    std::string prefix = std::string(quote) + std::string(key) + " = ";
    if (name.starts_with(prefix)) return trim_quotes(name.substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace

// ---- Delimiter ----------------------------------------------------------------------------------

void Delimiter::feed(std::span<const uint8_t> bytes, const Sink& sink) {
  // New bytes join what was held back earlier, so a marker or frame split between two calls is
  // still seen in one piece. Spans given to the sink point into this buffer and hold just for that
  // call, since the end of this function removes the bytes.
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  size_t pos = 0;  // start of the bytes not yet handed out
  while (true) {
    std::span<const uint8_t> rest(buffer_.data() + pos, buffer_.size() - pos);
    // Outside a frame, FF 00 starts one. The input "hi" FF 00 11 7E 00 "yo" comes out as text
    // "hi", frame 11 7E and text "yo".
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
        // The FF stays in the buffer until the next byte shows whether it starts a frame. Handing
        // it out now would lose a marker split across two calls.
        if (text > 0 && rest[text - 1] == 0xFF) --text;  // may be half a start marker
        if (text > 0) sink(false, rest.subspan(0, text));
        pos += text;
        break;
      }
      if (marker > 0) sink(false, rest.subspan(0, marker));
      // Steps over both marker bytes, so the frame starts at offset 0 of rest and scanned_ counts
      // from there.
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
    // Resumes where the last search stopped, so a frame arriving in small portions is not searched
    // again from its start. Starting no earlier than first keeps padding zeros from being taken
    // for the terminator.
    size_t from = std::max(first, scanned_);
    const uint8_t* zero = static_cast<const uint8_t*>(
        std::memchr(rest.data() + from, 0x00, rest.size() - from));
    if (zero == nullptr) {
      // Too long to be a frame: the bytes go out as text and the search for a start marker begins
      // again with what follows.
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
    // The frame is passed without its leading zeros and without the terminator.
    sink(true, rest.subspan(first, end - first));
    pos += end + 1;
    in_frame_ = false;
    scanned_ = 0;
  }
  // Handled bytes are dropped once at the end, not after each piece. What remains starts at offset
  // 0, which keeps scanned_ correct for the next call.
  if (pos >= buffer_.size()) {
    buffer_.clear();
  } else if (pos > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
}

// Gives back the bytes still held, either a lone FF or an unfinished frame without its start
// marker, and returns to the state outside a frame.
std::vector<uint8_t> Delimiter::take_pending() {
  std::vector<uint8_t> out = std::move(buffer_);
  // A moved-from vector has no specified content, so it is cleared before reuse.
  buffer_.clear();
  in_frame_ = false;
  scanned_ = 0;
  return out;
}

// ---- Frames -------------------------------------------------------------------------------------

struct Frames::Impl {
  // Must not change after loading: decoded arguments and cached location texts refer to its
  // elements and positions.
  std::vector<Entry> entries;
  std::vector<int32_t> slot_of;  // frame index -> position in `entries`, -1 when none
  // Kept apart from entries because no frame names it; its arguments precede those of the message
  // in each frame.
  std::optional<Entry> timestamp;
  // Set once the debug information has been walked, even if no entry received a location.
  bool locations = false;

  // Scratch reused across frames so that decoding a frame allocates little.
  mutable std::vector<uint8_t> bytes;
  // Text arguments point into bytes, so both must stay untouched until the line is printed. As the
  // const decode writes to these fields, one object can serve one decode at a time.
  mutable std::vector<Arg> args;
  mutable std::string text;
  // Location texts for the last project folder asked for.
  mutable std::optional<std::filesystem::path> shown_root;
  mutable bool shown_valid = false;
  mutable std::vector<std::string> shown;

  // Null for an index past the table or in a gap between entries.
  const Entry* entry(uint64_t index) const {
    if (index >= slot_of.size() || slot_of[index] < 0) return nullptr;
    return &entries[static_cast<size_t>(slot_of[index])];
  }
  // An entry usable as a value inside another. Log statements are refused, so a damaged index that
  // lands on one fails the frame.
  const Entry* nested(uint64_t index) const {
    const Entry* e = entry(index);
    return e != nullptr && !level_of(e->tag) ? e : nullptr;
  }

  // ---- decoding into `args` ----

  bool variant(Reader& r, const Entry& e, const Format*& out) const {
    uint64_t d = 0;
    // The discriminant is as wide as the variant count needs: up to 255 separators use one byte,
    // up to 65535 two, and more use four.
    if (e.separators <= 0xFF) {
      uint8_t v = 0;
      if (!r.le(v)) return false;
      d = v;
    } else if (e.separators <= 0xFFFF) {
      uint16_t v = 0;
      if (!r.le(v)) return false;
      d = v;
    } else {
      uint32_t v = 0;
      if (!r.le(v)) return false;
      d = v;
    }
    // Two separators mean three variants, so 0 to 2 are accepted and 3 fails the frame.
    if (d >= e.variants.size()) return false;
    out = &e.variants[d];
    return true;
  }

  // One nested value of a format-typed argument: its table index (unless given), then its data.
  bool nested_value(Reader& r, const Entry& e, uint32_t slot, int depth) const {
    const Format* f = &e.format;
    if (e.separators > 0 && !variant(r, e, f)) return false;
    if (!f->valid) return false;
    uint32_t base = 0;
    // Children are decoded before the slot is filled, and the slot is reached by index afterwards:
    // decoding may grow args and move its elements, which would break a reference taken earlier.
    if (!decode_args(r, *f, base, depth + 1)) return false;
    args[slot].kind = Arg::format;
    args[slot].fmt = f;
    args[slot].base = base;
    args[slot].count = static_cast<uint32_t>(f->reads.size());
    return true;
  }

  // Appends n blank slots in one block and returns the position of the first. References into args
  // do not survive this call.
  bool reserve(size_t n, uint32_t& base) const {
    if (args.size() + n > kMaxArgs) return false;
    base = static_cast<uint32_t>(args.size());
    args.resize(args.size() + n);
    return true;
  }

  bool list(Reader& r, uint32_t slot, uint64_t count, int depth) const {
    uint16_t index = 0;
    // All elements share this one index, which is sent once before their data. It is read and
    // checked even when the count is 0.
    if (!r.le(index)) return false;
    const Entry* e = nested(index);
    // The count is tested at 64 bits, before it is narrowed for the allocation.
    if (e == nullptr || count > kMaxArgs) return false;
    uint32_t base = 0;
    // Reserving all elements up front keeps them side by side: with base 5 and count 3 they take 5
    // to 7, and whatever they contain goes to 8 and up.
    if (!reserve(static_cast<size_t>(count), base)) return false;
    for (uint32_t k = 0; k < count; ++k) {
      if (!nested_value(r, *e, base + k, depth)) return false;
    }
    args[slot].kind = Arg::list;
    args[slot].base = base;
    args[slot].count = static_cast<uint32_t>(count);
    return true;
  }

  // Reads all arguments of one format in wire order into a fresh block of slots. Argument i ends
  // up at base + i, which is how format_into finds it through Param::index.
  bool decode_args(Reader& r, const Format& f, uint32_t& base, int depth) const {
    if (depth > kMaxDepth) return false;
    if (!reserve(f.reads.size(), base)) return false;
    for (size_t i = 0; i < f.reads.size(); ++i) {
      if (!decode_arg(r, f.reads[i], base + static_cast<uint32_t>(i), depth)) return false;
    }
    return true;
  }

  template <typename T>
  bool read_int(Reader& r, uint32_t slot) const {
    T v{};
    if (!r.le(v)) return false;
    Arg& a = args[slot];
    // Signed values are sign-extended to 128 bits, so format_signed can treat all widths alike.
    if constexpr (std::is_signed_v<T>) {
      a.kind = Arg::sint;
      a.value = static_cast<u128>(static_cast<i128>(v));
    } else {
      a.kind = Arg::uint;
      a.value = static_cast<u128>(v);
    }
    return true;
  }

  // A little-endian value of `size` bytes kept as raw bits (floats) or as an integer.
  bool read_wide(Reader& r, uint32_t slot, size_t size, Arg::Kind kind) const {
    // Does not sign-extend, which suits its callers: the one signed type sent here, i128, fills
    // all 16 bytes.
    u128 v = 0;
    if (!r.le_bytes(size, v)) return false;
    args[slot].kind = kind;
    args[slot].value = v;
    return true;
  }

  bool decode_arg(Reader& r, const Param& p, uint32_t slot, int depth) const {
    switch (p.type) {
      case Type::i8:
        return read_int<int8_t>(r, slot);
      case Type::i16:
        return read_int<int16_t>(r, slot);
      case Type::i32:
      // isize and usize are taken as four bytes, whatever the width of the machine that decodes.
      case Type::isize:
        return read_int<int32_t>(r, slot);
      case Type::i64:
        return read_int<int64_t>(r, slot);
      case Type::i128:
        return read_wide(r, slot, 16, Arg::sint);
      case Type::u8:
        return read_int<uint8_t>(r, slot);
      case Type::u16:
        return read_int<uint16_t>(r, slot);
      case Type::u24:
        return read_wide(r, slot, 3, Arg::uint);
      case Type::u128:
        return read_wide(r, slot, 16, Arg::uint);
      case Type::u32:
      case Type::usize:
        return read_int<uint32_t>(r, slot);
      case Type::u64:
        return read_int<uint64_t>(r, slot);
      case Type::f32:
        return read_wide(r, slot, 4, Arg::f32);
      case Type::f64:
        return read_wide(r, slot, 8, Arg::f64);
      case Type::boolean: {
        uint8_t v = 0;
        // A byte other than 0 or 1 means the frame is damaged or misread, so it is refused and not
        // shown as true.
        if (!r.le(v) || v > 1) return false;
        args[slot].kind = Arg::boolean;
        args[slot].value = v;
        return true;
      }
      case Type::chr: {
        uint32_t v = 0;
        if (!r.le(v) || !valid_scalar(v)) return false;
        args[slot].kind = Arg::chr;
        args[slot].value = v;
        return true;
      }
      case Type::str:
      case Type::u8_slice:
      case Type::u8_array: {
        // An array takes its length from the format string; strings and slices send a 32-bit count
        // first.
        uint32_t n = p.length;
        if (p.type != Type::u8_array && !r.le(n)) return false;
        const uint8_t* b = nullptr;
        if (!r.take(n, b)) return false;
        if (p.type == Type::str &&
            !text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b), n))) {
          return false;
        }
        Arg& a = args[slot];
        a.kind = p.type == Type::str ? Arg::text : Arg::bytes;
        a.data = reinterpret_cast<const char*>(b);
        a.count = n;
        return true;
      }
      case Type::preformatted: {
        // Formatted on the target: UTF-8 up to a 0xFF byte.
        const uint8_t* b = r.p;
        // 0xFF never occurs in UTF-8, so it can end the text without a length in front.
        const void* ff = std::memchr(b, 0xFF, static_cast<size_t>(r.end - r.p));
        if (ff == nullptr) return false;
        auto n = static_cast<size_t>(static_cast<const uint8_t*>(ff) - b);
        if (!text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b), n))) {
          return false;
        }
        // Moves past the text and its end byte, so the next argument starts in the right place.
        r.p += n + 1;
        Arg& a = args[slot];
        a.kind = Arg::text;
        a.data = reinterpret_cast<const char*>(b);
        a.count = static_cast<uint32_t>(n);
        return true;
      }
      case Type::istr: {
        uint16_t index = 0;
        if (!r.le(index)) return false;
        const Entry* e = nested(index);
        if (e == nullptr) return false;
        Arg& a = args[slot];
        a.kind = Arg::text;
        // Uses the string as stored in the table, not its parsed pieces, so braces appear as
        // written and the entry need not be a valid format.
        a.data = e->format.text.data();
        a.count = static_cast<uint32_t>(e->format.text.size());
        return true;
      }
      case Type::format: {
        uint16_t index = 0;
        if (!r.le(index)) return false;
        const Entry* e = nested(index);
        return e != nullptr && nested_value(r, *e, slot, depth);
      }
      case Type::format_slice: {
        uint32_t n = 0;
        return r.le(n) && list(r, slot, n, depth);
      }
      case Type::format_array:
        return list(r, slot, p.length, depth);
      case Type::format_sequence: {
        // Table indices, each followed by its value, until index 0.
        std::vector<uint32_t> items;
        while (true) {
          uint16_t index = 0;
          if (!r.le(index)) return false;
          // Index 0 is the end mark here, so an entry at address 0 cannot be an item of a
          // sequence.
          if (index == 0) break;
          const Entry* e = nested(index);
          uint32_t item = 0;
          // The slot is reserved before the value is read, so the value's own children land behind
          // it.
          if (e == nullptr || !reserve(1, item) || !nested_value(r, *e, item, depth)) {
            return false;
          }
          items.push_back(item);
        }
        // The items are not contiguous when they nest; gather them behind one list.
        uint32_t base = 0;
        if (!reserve(items.size(), base)) return false;
        // Items at 4 and 9 are copied to, say, 12 and 13. A shallow copy is enough, since each
        // item refers to its children by position and those stay where they are.
        for (size_t k = 0; k < items.size(); ++k) args[base + k] = args[items[k]];
        args[slot].kind = Arg::list;
        args[slot].base = base;
        args[slot].count = static_cast<uint32_t>(items.size());
        args[slot].fmt = nullptr;
        args[slot].value = 1;  // shown without brackets
        return true;
      }
      case Type::bitfield: {
        // The wire holds just the bytes that the range touches: 20..24 lies in byte 2 alone, so
        // low and high are both 2 and one byte is read.
        unsigned low = p.bit_start / 8u;
        unsigned high = (p.bit_end - 1u) / 8u;
        unsigned size = high - low + 1;
        // Rounded up to an integer width: three bytes are sent as four, five to eight as eight,
        // and more as sixteen.
        unsigned width = size == 1 ? 1 : size == 2 ? 2 : size <= 4 ? 4 : size <= 8 ? 8 : 16;
        u128 v = 0;
        if (!r.le_bytes(width, v)) return false;
        args[slot].kind = Arg::uint;
        // Moves the bytes back to where they sat in the original integer, so format_into can use
        // the bit numbers of the format string directly. For 20..24 the byte is shifted left by
        // 16.
        args[slot].value = low >= 16 ? 0 : v << (low * 8);
        return true;
      }
    }
    return false;
  }

  // ---- formatting ----

  bool format_into(std::string& out, const Format& f, uint32_t base, const Hint* parent,
                   int depth) const {
    // A nested value or a list element adds one level, in step with decoding.
    if (depth > kMaxDepth + 2 || out.size() > kMaxText) return false;
    for (const Piece& piece : f.pieces) {
      if (!piece.is_param) {
        out += piece.literal;
        continue;
      }
      const Param& p = piece.param;
      // A parameter without its own hint takes the one it was nested under, so "{:x}" prints the
      // integers inside the value in hex as well.
      const Hint* hint = p.has_hint ? &p.hint : parent;
      // Looked up by index, not by position in the text, so one argument can be shown several
      // times with different hints.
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
            // For 4..12 of 0xABCD the shift leaves 0xABC, and the eight-bit mask gives 0xBC.
            u128 v = a.value >> p.bit_start;
            // A 128-bit range needs no mask, and shifting by the full width is not defined.
            if (span < 128) v &= (static_cast<u128>(1) << span) - 1;
            format_unsigned(out, v, hint);
          } else {
            // A debug hint says nothing about the radix of an integer, so the surrounding hint
            // decides: "{=u8:?}" inside a value shown with ":x" still prints in hex.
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
          // An ascii hint from outside wins over the parameter's own, so it reaches byte lists
          // that sit deeper in the value.
          const Hint* inner = parent != nullptr && parent->kind == HintKind::ascii ? parent : hint;
          if (!format_into(out, *a.fmt, a.base, inner, depth + 1)) return false;
          break;
        }
        case Arg::list:
          if (!format_list(out, a, hint, depth)) return false;
          break;
      }
      if (out.size() > kMaxText) return false;
    }
    return true;
  }

  bool format_list(std::string& out, const Arg& a, const Hint* hint, int depth) const {
    // Relies on fresh slots being zeroed: list() leaves value at 0, while a sequence sets it to 1.
    bool sequence = a.value == 1;
    if (!sequence && hint != nullptr && hint->kind == HintKind::ascii) {
      bool bytes = false;
      for (uint32_t k = 0; k < a.count; ++k) {
        // Compares the text of the format because bytes sent as formatted values arrive as
        // separate nested arguments, not as one block. An empty list finds no match and prints as
        // [].
        if (args[a.base + k].fmt->text == "{=u8}") bytes = true;
      }
      if (bytes) {
        std::vector<uint8_t> raw;
        for (uint32_t k = 0; k < a.count; ++k) {
          const Arg& e = args[a.base + k];
          // One element of this form selects the byte view, so all the others must also be a
          // single unsigned integer, or the frame is refused.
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
      // Elements get the hint of the list, which applies where their own format has none.
      if (!format_into(out, *e.fmt, e.base, hint, depth + 1)) return false;
    }
    if (!sequence) out.push_back(']');
    return true;
  }

  // Returns the "file:line" text of an entry, or null when it has no location. Texts for the whole
  // table are built at once and kept for one root; another root rebuilds them, so the pointer
  // holds only until then.
  const std::string* location_text(size_t slot,
                                   const std::optional<std::filesystem::path>& root) const {
    // shown_valid is needed beside the comparison: on the first call an unset shown_root would
    // equal a root that was not given, and the empty cache would be used.
    if (!shown_valid || shown_root != root) {
      shown.assign(entries.size(), std::string());
      for (size_t i = 0; i < entries.size(); ++i) {
        if (const auto& loc = entries[i].location) {
          shown[i] = backtrace::relative(loc->file, root) + ":" + std::to_string(loc->line);
        }
      }
      shown_root = root;
      shown_valid = true;
    }
    return entries[slot].location ? &shown[slot] : nullptr;
  }

  std::optional<event::Line> decode(std::span<const uint8_t> frame,
                                    const std::optional<std::filesystem::path>& root) const {
    // The frame runs up to its terminator; zero bytes before it are padding.
    size_t first = 0;
    while (first < frame.size() && frame[first] == 0) ++first;
    frame = frame.subspan(first);
    // An empty span may have a null pointer, which must not be passed to memchr.
    const void* zero = frame.empty() ? nullptr : std::memchr(frame.data(), 0, frame.size());
    if (zero != nullptr) {
      frame = frame.first(static_cast<size_t>(static_cast<const uint8_t*>(zero) - frame.data()));
    }
    if (!rzcobs_decode(frame, bytes)) return std::nullopt;

    Reader r{bytes.data(), bytes.data() + bytes.size()};
    uint16_t index = 0;
    // The order in the frame is fixed: the index of the log statement, the timestamp's arguments,
    // then the message's.
    if (!r.le(index)) return std::nullopt;
    args.clear();
    uint32_t base = 0;
    // The timestamp is decoded to get past its bytes and is not part of the resulting line. base
    // is overwritten by the message's arguments below.
    if (timestamp && (!timestamp->format.valid || !decode_args(r, timestamp->format, base, 0))) {
      return std::nullopt;
    }
    if (index >= slot_of.size() || slot_of[index] < 0) return std::nullopt;
    auto slot = static_cast<size_t>(slot_of[index]);
    const Entry& e = entries[slot];
    // Bytes left after the last argument are not an error: an rzCOBS bit block yields seven bytes
    // at a time, so a short message ends in extra zeros.
    if (!e.format.valid || !decode_args(r, e.format, base, 0)) return std::nullopt;
    text.clear();
    // The outermost format has no surrounding hint, hence the null.
    if (!format_into(text, e.format, base, nullptr, 0)) return std::nullopt;

    event::Line line;
    line.text = text;
    line.level = level_of(e.tag);
    if (const std::string* where = location_text(slot, root)) {
      line.module = e.location->module;
      line.location = *where;
    }
    return line;
  }
};

namespace {

// Walks every compilation unit for the variables that mark log statements: each is named
// DEFMT_LOG_STATEMENT, its linkage name is the table symbol, its address is the frame index, and
// its enclosing namespaces are the module path.
class LocationReader {
 public:
  // Keeps a reference to the symbol set, and its views point at strings owned elsewhere, so both
  // must outlive the reader.
  LocationReader(Dwarf* dwarf, const std::unordered_set<std::string_view>& symbols)
      : dwarf_(dwarf), symbols_(symbols) {}

  // Fills out with locations keyed by variable address. A false result means a unit could not be
  // opened, and the caller then uses none of them.
  bool read(std::unordered_map<uint64_t, Location>& out) {
    Dwarf_Off off = 0;
    Dwarf_Off next = 0;
    size_t header = 0;
    while (dwarf_nextcu(dwarf_, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      if (dwarf_offdie(dwarf_, off + header, &cu) == nullptr) return false;
      // Declarations are looked up within their own unit, so the map starts empty for each.
      modules_.clear();
      std::vector<std::string> path;
      walk(&cu, path, 0);
      // Done after the walk is complete, because a definition may come before the declaration that
      // holds its name and module.
      for (Dwarf_Die& def : definitions_) record(&cu, &def, out);
      definitions_.clear();
      off = next;
    }
    return true;
  }

 private:
  void walk(Dwarf_Die* parent, std::vector<std::string>& path, int depth) {
    if (depth > 64) return;
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
      int tag = dwarf_tag(&child);
      if (tag == DW_TAG_namespace) {
        const char* name = dwarf_diename(&child);
        path.emplace_back(name != nullptr ? name : "");
        // The name is on the path only during this call, so siblings that follow see the path of
        // their common parent.
        walk(&child, path, depth + 1);
        path.pop_back();
      } else if (tag == DW_TAG_variable) {
        const char* name = dwarf_diename(&child);
        if (name != nullptr && std::strcmp(name, "DEFMT_LOG_STATEMENT") == 0) {
          // Keyed by the position of the debug entry, which is what record() gets when it follows
          // a definition to its declaration.
          modules_[dwarf_dieoffset(&child)] = join(path);
        }
        // One variable can be stored in both places: a producer that does not split the
        // declaration puts name and address on the same entry.
        if (dwarf_hasattr(&child, DW_AT_location)) definitions_.push_back(child);
      } else if (dwarf_haschildren(&child)) {
        // Functions and other scopes are searched but add nothing to the path, so a statement
        // inside a function reports the enclosing namespaces alone.
        walk(&child, path, depth + 1);
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  static std::string join(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& p : path) {
      if (!out.empty()) out += "::";
      out += p;
    }
    return out;
  }

  // A variable with an address. C++ producers put the name in a declaration it points back to
  // (DW_AT_specification); the declaration's namespaces give the module.
  void record(Dwarf_Die* cu, Dwarf_Die* die, std::unordered_map<uint64_t, Location>& out) {
    // Starts as the variable itself, which covers entries without a separate declaration.
    Dwarf_Die decl = *die;
    Dwarf_Attribute attr;
    if (dwarf_attr(die, DW_AT_specification, &attr) != nullptr) {
      if (dwarf_formref_die(&attr, &decl) == nullptr) return;
    }
    auto module = modules_.find(dwarf_dieoffset(&decl));
    if (module == modules_.end()) return;
    const char* linkage = nullptr;
    // The integrating lookup also follows the reference to the declaration, where the linkage name
    // may be stored.
    if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr) {
      linkage = dwarf_formstring(&attr);
    }
    // A statement the linker dropped keeps its debug record; only table symbols count.
    if (linkage == nullptr || !symbols_.contains(linkage)) return;
    const char* file = dwarf_decl_file(die);
    int line = 0;
    if (file == nullptr || dwarf_decl_line(die, &line) != 0) return;
    if (dwarf_attr(die, DW_AT_location, &attr) == nullptr) return;
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    if (dwarf_getlocation(&attr, &ops, &count) != 0) return;
    for (size_t i = 0; i < count; ++i) {
      // The operand of this operation is the variable's address, the same number that a frame
      // sends as its index.
      if (ops[i].atom == DW_OP_addr) {
        out[ops[i].number] =
            Location{module->second, dwarf::source_path(cu, file), static_cast<uint64_t>(line)};
        break;
      }
    }
    return;
  }

  Dwarf* dwarf_;
  const std::unordered_set<std::string_view>& symbols_;
  std::unordered_map<Dwarf_Off, std::string> modules_;
  std::vector<Dwarf_Die> definitions_;
};

struct ElfHandle {
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  ~ElfHandle() {
    // The DWARF handle was opened on top of the ELF handle and must be closed first.
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
  }
};

}  // namespace

Frames::Frames(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because Impl is complete only in this
// source file, and unique_ptr needs that to delete it.
Frames::Frames(Frames&&) noexcept = default;
Frames& Frames::operator=(Frames&&) noexcept = default;
Frames::~Frames() = default;

bool Frames::has_locations() const { return impl_->locations; }

std::optional<event::Line> Frames::decode(std::span<const uint8_t> frame,
                                          const std::optional<std::filesystem::path>& root) const {
  return impl_->decode(frame, root);
}

// Builds the table from an ELF file or returns a message fit to show. A damaged or contradictory
// table is an error, while missing debug information just leaves out the locations.
std::expected<Frames, std::string> Frames::load(const std::filesystem::path& elf_path) {
  const std::string shown = elf_path.string();
  auto bad_table = [&](std::string_view reason) {
    return std::unexpected(fmt::format("could not read the defmt data in {}: {}", shown, reason));
  };
  Result<std::string> content = files::read_all(elf_path);
  if (!content) {
    return std::unexpected(fmt::format("could not read {}: {}", shown, content.error().message()));
  }
  dwarf::init_libelf();
  ElfHandle h;
  // libelf works on this memory without copying it. content is declared before h, so it is
  // destroyed after the handles; the table itself keeps copies of the names.
  h.elf = elf_memory(content->data(), content->size());
  if (h.elf == nullptr) return bad_table(elf_errmsg(-1));
  if (elf_kind(h.elf) != ELF_K_ELF) return bad_table("not an ELF file");
  auto section = dwarf::find_section(h.elf, ".defmt");
  if (!section) return bad_table(section.error());
  std::optional<size_t> defmt_section;
  // Symbols name their section by number, so the index is what the loop below compares.
  if (*section != nullptr) defmt_section = elf_ndxscn(*section);

  struct Raw {
    std::string name;
    uint64_t address;
  };
  std::vector<Raw> raw;
  std::optional<std::string> version;
  std::optional<std::string> encoding;
  std::optional<std::string> conflict;
  auto read = dwarf::for_each_symbol(
      h.elf,
      [&](const GElf_Sym& sym, std::string_view name) {
        if (auto v = after_prefix(name, "_defmt_version_")) {
          // The same version may appear more than once; two different ones are remembered here and
          // reported after the walk, as the callback has no error to return.
          if (version && *version != *v) {
            conflict = fmt::format("it names two defmt versions, {} and {}", *version, *v);
          }
          version = std::string(*v);
        } else if (auto e = after_prefix(name, "_defmt_encoding_")) {
          encoding = std::string(*e);
        } else if (!name.starts_with("__DEFMT_MARKER") && defmt_section &&
                   sym.st_shndx == *defmt_section) {
          raw.push_back(Raw{std::string(name), sym.st_value});
        }
      });
  if (!read) return bad_table(read.error());
  if (conflict) return bad_table(*conflict);

  // Neither section nor version means the firmware simply does not use defmt, which gets its own
  // message; having one without the other is a broken table.
  if (!defmt_section && !version) return std::unexpected(fmt::format("{} has no defmt data", shown));
  if (!defmt_section) return bad_table("it names a defmt version but has no .defmt section");
  if (!version) return bad_table("its .defmt section has no version symbol");
  if (!encoding) return bad_table("it does not say how its frames are encoded");
  if (*encoding == "raw") {
    return std::unexpected(fmt::format(
        "{} uses the Raw defmt encoding; only rzcobs frames can share a port with text", shown));
  }
  if (*encoding != "rzcobs") return bad_table(fmt::format("unknown encoding {}", *encoding));

  auto impl = std::make_unique<Impl>();
  for (Raw& r : raw) {
    // An entry's name is itself a JSON object whose "tag" gives the kind and whose "data" gives
    // the format string.
    if (!r.name.starts_with('{')) return bad_table(fmt::format("unreadable symbol {}", r.name));
    Result<json::Json> parsed = json::parse_strict(r.name);
    if (!parsed) return bad_table(fmt::format("unreadable symbol {}", r.name));
    Result<json::ObjectReader> reader = json::ObjectReader::of(*parsed, "defmt symbol");
    if (!reader) return bad_table(reader.error().message());
    Result<std::string> tag = reader->text("tag");
    Result<std::string> data = reader->text("data");
    if (!tag || !data) return bad_table(fmt::format("unreadable symbol {}", r.name));
    Tag t = tag_named(*tag);
    // Left out without an error, so a frame that names such an index fails to decode while the
    // rest of the table works.
    if (t == Tag::custom) continue;
    if (t == Tag::timestamp) {
      if (impl->timestamp) return bad_table("it has two timestamp formats");
      impl->timestamp = make_entry(t, std::move(r.name), *data);
      continue;
    }
    // Frames carry 16-bit indices; an entry beyond that can never be named by one.
    if (r.address > 0xFFFF) continue;
    // Addresses may have gaps, which are filled with -1. The check above bounds the vector at
    // 65536 slots.
    if (impl->slot_of.size() <= r.address) impl->slot_of.resize(r.address + 1, -1);
    // With two entries at one address a frame could not say which it means, so the whole table is
    // refused.
    if (impl->slot_of[r.address] >= 0) {
      return bad_table(fmt::format("two entries share index {}", r.address));
    }
    impl->slot_of[r.address] = static_cast<int32_t>(impl->entries.size());
    impl->entries.push_back(make_entry(t, std::move(r.name), *data));
  }

  // Source locations are a bonus: without readable debug information frames still decode.
  h.dwarf = dwarf_begin_elf(h.elf, DWARF_C_READ, nullptr);
  if (h.dwarf != nullptr) {
    std::unordered_set<std::string_view> symbols;
    // These are views of strings inside entries, so no entry may be added from here until the
    // reader is done.
    for (const Entry& e : impl->entries) symbols.insert(e.raw_symbol);
    std::unordered_map<uint64_t, Location> found;
    LocationReader reader(h.dwarf, symbols);
    if (reader.read(found)) {
      impl->locations = true;
      for (auto& [index, loc] : found) {
        // An address without a table entry is passed over, for example one whose symbol had an
        // unknown tag.
        if (index < impl->slot_of.size() && impl->slot_of[index] >= 0) {
          impl->entries[static_cast<size_t>(impl->slot_of[index])].location = std::move(loc);
        }
      }
    }
  }
  return Frames(std::move(impl));
}

}  // namespace korl_core::defmt
