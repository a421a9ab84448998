// The format strings of defmt log statements: their parameters with types and display hints,
// parsed once when a firmware's table is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korl_core::defmt {

// Guards against frames that claim absurd element counts or nesting; a real log line is far
// below all three.
constexpr size_t kMaxArgs = 1 << 16;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxText = 1 << 20;

enum class Type : uint8_t {
  format,
  format_slice,
  format_array,
  format_sequence,
  i8,
  i16,
  i32,
  i64,
  i128,
  isize,
  u8,
  u16,
  u24,
  u32,
  u64,
  u128,
  usize,
  f32,
  f64,
  boolean,
  str,
  istr,
  u8_slice,
  u8_array,
  chr,
  preformatted,
  bitfield,
};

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
  other,
};
enum class Precision : uint8_t { micros, millis, seconds };

struct Hint {
  HintKind kind = HintKind::none;
  bool alternate = false;
  bool uppercase = false;
  Precision precision = Precision::seconds;
  uint32_t zero_pad = 0;
};

struct Param {
  uint32_t index = 0;
  Type type = Type::format;
  uint32_t length = 0;  // of [u8; N] and [?; N]
  uint8_t bit_start = 0;
  uint8_t bit_end = 0;
  bool has_hint = false;
  Hint hint;
};

struct Piece {
  bool is_param = false;
  std::string literal;
  Param param;
};

struct Format {
  bool valid = false;
  std::string text;
  std::vector<Piece> pieces;
  std::vector<Param> reads;  // one per argument, by index: the order of the wire
};

// Never fails: a string that does not parse gives a Format that is not `valid`.
Format parse_format(std::string_view text);

}  // namespace korl_core::defmt
