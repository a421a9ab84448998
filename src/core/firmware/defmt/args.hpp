// Reading a frame's arguments: undoing the rzCOBS encoding, then taking each argument off the
// wire as its format string's parameter types say, nested formats and lists included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/firmware/defmt/format.hpp"
#include "core/firmware/defmt/table.hpp"

namespace korl_core::defmt {

using u128 = unsigned __int128;
using i128 = __int128;

// Decodes one rzCOBS frame (no zero bytes, no terminator) into `out`; false when malformed.
bool rzcobs_decode(std::span<const uint8_t> in, std::vector<uint8_t>& out);

// Little-endian values off the front of a decoded frame.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  bool take(size_t n, const uint8_t*& out) {
    if (static_cast<size_t>(end - p) < n) return false;
    out = p;
    p += n;
    return true;
  }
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
  bool le_bytes(size_t n, u128& out) {
    const uint8_t* b = nullptr;
    if (!take(n, b)) return false;
    out = 0;
    for (size_t i = n; i-- > 0;) out = (out << 8) | b[i];
    return true;
  }
};

struct Arg {
  enum Kind : uint8_t { uint, sint, f32, f64, boolean, chr, text, bytes, format, list };
  Kind kind = uint;
  u128 value = 0;  // integers (signed ones as two's complement), float bits, char, bool
  // text, bytes: a view into the decoded frame or the table; format: its arguments;
  // list: its elements (each a format argument)
  const char* data = nullptr;
  uint32_t base = 0;
  uint32_t count = 0;
  const Format* fmt = nullptr;
};

// Fills `args` (the caller clears it for each frame) from the wire, one slot per argument, a
// format's arguments in consecutive slots from its `base`.
class ArgDecoder {
 public:
  ArgDecoder(const Table& table, std::vector<Arg>& args) : table_(table), args(args) {}

  bool decode_args(Reader& r, const Format& f, uint32_t& base, int depth) const;

 private:
  const Entry* nested(uint64_t index) const { return table_.nested(index); }
  bool variant(Reader& r, const Entry& e, const Format*& out) const;
  bool nested_value(Reader& r, const Entry& e, uint32_t slot, int depth) const;
  bool reserve(size_t n, uint32_t& base) const;
  bool list(Reader& r, uint32_t slot, uint64_t count, int depth) const;
  template <typename T>
  bool read_int(Reader& r, uint32_t slot) const;
  bool read_wide(Reader& r, uint32_t slot, size_t size, Arg::Kind kind) const;
  bool decode_arg(Reader& r, const Param& p, uint32_t slot, int depth) const;

  const Table& table_;
  std::vector<Arg>& args;
};

}  // namespace korl_core::defmt
