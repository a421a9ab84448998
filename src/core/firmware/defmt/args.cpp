/*
 * Undoes the rzCOBS byte encoding and reads argument values according to a parsed format's
 * parameter list. The decoded values form a tree stored flat in the shared args table: parents
 * refer to children by base index and count, not by pointer. decode_args reserves a format's slots
 * and has decode_arg fill each one, which recurses through nested_value and list for nested
 * formats. The reader advances through all of this in stream order, so reads cannot be reordered.
 * A false return abandons the decode and leaves args partly filled.
 */
#include "core/firmware/defmt/args.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/text.hpp"

namespace korl_core::defmt {
namespace {

// Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF are not Unicode scalar values.
bool valid_scalar(uint32_t c) {
  return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

}  // namespace

// The encoding is read from the end backwards.
bool rzcobs_decode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = in.size();
  auto next = [&](uint8_t& b) {
    if (i == 0) return false;
    b = in[--i];
    return true;
  };
  // Each control byte follows the data it describes, so output is built last byte first and
  // reversed at the end.
  while (i > 0) {
    uint8_t x = in[--i];
    if (x == 0) return false;
    if (x < 0x80) {
      // A set bit stands for a zero byte, a clear bit for a stored one. For example, 11 22 33 44
      // 55 66 01 decodes to 00 11 22 33 44 55 66: bits 6 to 1 take the stored bytes from 66 down
      // to 11, and bit 0 adds the zero that comes first after reversal.
      for (int bit = 6; bit >= 0; --bit) {
        uint8_t b = 0;
        if ((x & (1u << bit)) == 0 && !next(b)) return false;
        out.push_back(b);
      }
    } else if (x < 0xFF) {
      // Pushed before the run, so after the reversal this zero follows its 7 to 133 stored bytes.
      out.push_back(0);
      unsigned n = (x & 0x7Fu) + 7;
      for (unsigned k = 0; k < n; ++k) {
        uint8_t b = 0;
        if (!next(b)) return false;
        out.push_back(b);
      }
    } else {
      // A full run of 134 stored bytes, with no zero implied.
      for (unsigned k = 0; k < 134; ++k) {
        uint8_t b = 0;
        if (!next(b)) return false;
        out.push_back(b);
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return true;
}

// The width of the variant index depends on the separator count: 255 separators still use one
// byte, 256 use two.
bool ArgDecoder::variant(Reader& r, const Entry& e, const Format*& out) const {
  uint64_t d = 0;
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
  if (d >= e.variants.size()) return false;
  out = &e.variants[d];
  return true;
}

// One nested value of a format-typed argument: its table index (unless given), then its data.
bool ArgDecoder::nested_value(Reader& r, const Entry& e, uint32_t slot, int depth) const {
  const Format* f = &e.format;
  if (e.separators > 0 && !variant(r, e, f)) return false;
  if (!f->valid) return false;
  uint32_t base = 0;
  if (!decode_args(r, *f, base, depth + 1)) return false;
  // The slot is written only now because decode_args may grow args; the index stays valid where a
  // reference might not.
  args[slot].kind = Arg::format;
  args[slot].fmt = f;
  args[slot].base = base;
  args[slot].count = static_cast<uint32_t>(f->reads.size());
  return true;
}

// Appends n adjacent slots. The limit covers the whole args table, nested values included. Growing
// may move the slots, so callers must not hold a reference into args across this call.
bool ArgDecoder::reserve(size_t n, uint32_t& base) const {
  if (args.size() + n > kMaxArgs) return false;
  base = static_cast<uint32_t>(args.size());
  args.resize(args.size() + n);
  return true;
}

// One table index is shared by all elements and is read even when count is zero; an element of an
// entry with separators still reads its own variant index.
bool ArgDecoder::list(Reader& r, uint32_t slot, uint64_t count, int depth) const {
  uint16_t index = 0;
  if (!r.le(index)) return false;
  const Entry* e = nested(index);
  // Checking count here keeps the size_t cast and the addition in reserve from wrapping on a huge
  // count.
  if (e == nullptr || count > kMaxArgs) return false;
  uint32_t base = 0;
  if (!reserve(static_cast<size_t>(count), base)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    if (!nested_value(r, *e, base + k, depth)) return false;
  }
  args[slot].kind = Arg::list;
  args[slot].base = base;
  args[slot].count = static_cast<uint32_t>(count);
  return true;
}

bool ArgDecoder::decode_args(Reader& r, const Format& f, uint32_t& base, int depth) const {
  if (depth > kMaxDepth) return false;
  // Reserving all slots first keeps parameter i at base + i. With args empty and two parameters,
  // these get slots 0 and 1, and anything nested in the first starts at slot 2.
  if (!reserve(f.reads.size(), base)) return false;
  for (size_t i = 0; i < f.reads.size(); ++i) {
    if (!decode_arg(r, f.reads[i], base + static_cast<uint32_t>(i), depth)) return false;
  }
  return true;
}

template <typename T>
bool ArgDecoder::read_int(Reader& r, uint32_t slot) const {
  T v{};
  if (!r.le(v)) return false;
  Arg& a = args[slot];
  if constexpr (std::is_signed_v<T>) {
    a.kind = Arg::sint;
    // Widening through i128 extends the sign, so an int8_t of -1 becomes all ones in the 128-bit
    // value.
    a.value = static_cast<u128>(static_cast<i128>(v));
  } else {
    a.kind = Arg::uint;
    a.value = static_cast<u128>(v);
  }
  return true;
}

// A little-endian value of `size` bytes kept as raw bits (floats) or as an integer.
bool ArgDecoder::read_wide(Reader& r, uint32_t slot, size_t size, Arg::Kind kind) const {
  u128 v = 0;
  if (!r.le_bytes(size, v)) return false;
  args[slot].kind = kind;
  args[slot].value = v;
  return true;
}

bool ArgDecoder::decode_arg(Reader& r, const Param& p, uint32_t slot, int depth) const {
  switch (p.type) {
    case Type::i8:
      return read_int<int8_t>(r, slot);
    case Type::i16:
      return read_int<int16_t>(r, slot);
    case Type::i32:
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
      const void* ff = std::memchr(b, 0xFF, static_cast<size_t>(r.end - r.p));
      if (ff == nullptr) return false;
      auto n = static_cast<size_t>(static_cast<const uint8_t*>(ff) - b);
      if (!text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b), n))) {
        return false;
      }
      // Steps over the 0xFF terminator too, a byte that cannot occur in valid UTF-8.
      r.p += n + 1;
      Arg& a = args[slot];
      a.kind = Arg::text;
      // Points into the reader's buffer without copying, so that buffer must outlive the argument.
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
      // Only the index is read from the stream; the text belongs to the table entry.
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
        if (index == 0) break;
        const Entry* e = nested(index);
        uint32_t item = 0;
        if (e == nullptr || !reserve(1, item) || !nested_value(r, *e, item, depth)) {
          return false;
        }
        items.push_back(item);
      }
      // The items are not contiguous when they nest; gather them behind one list.
      uint32_t base = 0;
      if (!reserve(items.size(), base)) return false;
      // If items sit in slots 3 and 6 with the first one's parameters in 4 and 5, they are copied
      // to 7 and 8. Their base indices still point at the original children. Each item thus uses
      // two slots of the limit.
      for (size_t k = 0; k < items.size(); ++k) args[base + k] = args[items[k]];
      args[slot].kind = Arg::list;
      args[slot].base = base;
      args[slot].count = static_cast<uint32_t>(items.size());
      args[slot].fmt = nullptr;
      args[slot].value = 1;  // shown without brackets
      return true;
    }
    case Type::bitfield: {
      // Only the bytes covering the field are read, rounded up to 1, 2, 4, 8 or 16. For bits 10 up
      // to but excluding 27, low is 1, high is 3, size is 3 and width is 4.
      unsigned low = p.bit_start / 8u;
      unsigned high = (p.bit_end - 1u) / 8u;
      unsigned size = high - low + 1;
      unsigned width = size == 1 ? 1 : size == 2 ? 2 : size <= 4 ? 4 : size <= 8 ? 8 : 16;
      u128 v = 0;
      if (!r.le_bytes(width, v)) return false;
      args[slot].kind = Arg::uint;
      // Shifting puts the bits back at their original positions, by 8 in that example. A shift of
      // 128 or more would be undefined, hence the zero.
      args[slot].value = low >= 16 ? 0 : v << (low * 8);
      return true;
    }
  }
  return false;
}

}  // namespace korl_core::defmt
