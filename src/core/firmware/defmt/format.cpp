/*
 * Turns a defmt format string into literal and parameter pieces, plus the list of argument reads
 * that the wire decoder follows. parse_format cuts the text at its braces, push_literal unescapes
 * what lies between parameters, and parse_param splits a parameter into index, type and hint. A
 * last pass folds parameters that share an index into one read, because such an argument is sent
 * once however often it is shown. Syntax errors end the parse early and leave the Format not
 * valid, whereas an unknown display hint is accepted as HintKind::other.
 */
#include "core/firmware/defmt/format.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korl_core::defmt {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<uint32_t> parse_number(std::string_view s) {
  // Nine digits reach at most 999999999, which fits uint32_t, so the loop needs no overflow check.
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
  // The rest must be exactly "]". A missing number, as in "[u8;]", passes here and is refused by
  // parse_number.
  if (s.substr(digits) != "]") return std::nullopt;
  return parse_number(s.substr(0, digits));
}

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
  for (auto [prefix, type] : {std::pair{std::string_view("[u8;"), Type::u8_array},
                              std::pair{std::string_view("[?;"), Type::format_array}}) {
    if (!s.starts_with(prefix)) continue;
    auto n = parse_array_length(s.substr(prefix.size()));
    // A known array prefix settles the matter, so a bad length fails here and is not tried as a
    // bit range.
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
  // The end is exclusive: 4..8 covers bits 4 to 7. The limit of 128 also lets both bounds fit into
  // uint8_t.
  if (!start || !end || *end <= *start || *end > 128) return false;
  p.type = Type::bitfield;
  p.bit_start = static_cast<uint8_t>(*start);
  p.bit_end = static_cast<uint8_t>(*end);
  return true;
}

Hint parse_hint(std::string_view s) {
  Hint h;
  if (s.starts_with('#')) {
    h.alternate = true;
    s.remove_prefix(1);
  }
  // In "#010x" the '#' is gone by now, this '0' is the pad flag, "10" becomes zero_pad and "x"
  // remains as the kind. A '0' without a width after it, as in "0x", gives HintKind::other.
  if (s.starts_with('0')) {
    s.remove_prefix(1);
    size_t digits = 0;
    while (digits < s.size() && is_digit(s[digits])) ++digits;
    auto pad = parse_number(s.substr(0, digits));
    if (!pad) return Hint{HintKind::other};
    h.zero_pad = *pad;
    s.remove_prefix(digits);
  }
  if (s.empty()) {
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
    h.kind = HintKind::seconds;
    h.precision = s == "us" ? Precision::micros : Precision::millis;
  } else if (s == "tus" || s == "tms" || s == "ts") {
    h.kind = HintKind::time;
    h.precision = s == "tus"   ? Precision::micros
                  : s == "tms" ? Precision::millis
                               : Precision::seconds;
  } else if (s == "iso8601ms" || s == "iso8601s") {
    h.kind = HintKind::iso8601;
    h.precision = s == "iso8601ms" ? Precision::millis : Precision::seconds;
  } else {
    // Bit-flag names, CBOR and hints of newer firmware: shown as the plain value.
    h.kind = HintKind::other;
  }
  return h;
}

// Expects the text between the braces, as index, "=type" and ":hint", each of them optional.
bool parse_param(std::string_view s, uint32_t& next_index, Param& p) {
  size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  if (digits > 0) {
    auto index = parse_number(s.substr(0, digits));
    // parse_format sizes a vector by the highest index, so the limit keeps one large number from
    // causing a huge allocation.
    if (!index || *index >= kMaxArgs) return false;
    p.index = *index;
  } else {
    // Explicit indices do not advance the counter: in "{1=u8} {=u8}" the second parameter gets
    // index 0.
    p.index = next_index++;
  }
  s.remove_prefix(digits);
  // Stays in force when no "=type" follows, so "{}" and "{:?}" take a nested format.
  p.type = Type::format;
  if (s.starts_with('=')) {
    s.remove_prefix(1);
    size_t end = s.find(':');
    if (end == std::string_view::npos) end = s.size();
    if (!parse_type(s.substr(0, end), p)) return false;
    s.remove_prefix(end);
  }
  if (s.starts_with(':')) {
    p.has_hint = true;
    p.hint = parse_hint(s.substr(1));
  } else if (!s.empty()) {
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
      // A brace must be followed by its twin; the pair then yields one character.
      if (i + 1 >= s.size() || s[i + 1] != s[i]) return false;
      ++i;
    }
    out.push_back(s[i]);
  }
  // Adjacent parameters have no text between them and so add no empty piece.
  if (!out.empty()) pieces.push_back(Piece{false, std::move(out), {}});
  return true;
}

}  // namespace

// The early returns can leave pieces partly filled and reads empty, so check valid before using
// either.
Format parse_format(std::string_view text) {
  Format f;
  f.text = std::string(text);
  uint32_t next_index = 0;
  size_t literal_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      // Both braces stay in the pending literal, where push_literal turns them into one. Stray '}'
      // characters are caught there too.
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
    // Indices may come in any order; slots skipped by the resize stay empty until a later piece
    // fills them.
    if (args.size() <= p.index) args.resize(p.index + 1);
    auto& slot = args[p.index];
    if (!slot) {
      slot = p;
      continue;
    }
    if (slot->type == Type::bitfield && p.type == Type::bitfield) {
      // "{0=0..4} {0=4..8:b}" becomes a single read of bits 0..8, while the two pieces keep their
      // own ranges for display.
      slot->bit_start = std::min(slot->bit_start, p.bit_start);
      slot->bit_end = std::max(slot->bit_end, p.bit_end);
    } else if (slot->type != p.type || slot->length != p.length) {
      return f;
    }
  }
  for (auto& slot : args) {
    // With "{1=u8}" alone, nothing tells the type of argument 0, so the bytes before argument 1
    // could not be skipped.
    if (!slot) return f;
    f.reads.push_back(*slot);
  }
  f.valid = true;
  return f;
}

}  // namespace korl_core::defmt
