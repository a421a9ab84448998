// Compact JSON written straight into a byte buffer in one pass. The event stream serialises every
// event it carries (rings, recordings, sockets), so this path builds no intermediate tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korl_core::json {

// Appends `s` as a JSON string with its quotes. Only what JSON requires is escaped: the quotation
// mark, the reverse solidus and control characters (\b \t \n \f \r by name, the rest as \u00xx);
// everything else, non-ASCII included, is copied. Invalid UTF-8 is replaced by U+FFFD so that the
// output always parses.
void append_string(std::string& out, std::string_view s);
// True when append_string copies `s` between its quotes unchanged: plain ASCII without quotation
// mark, reverse solidus or control character. The written size is then known without writing.
bool is_verbatim(std::string_view s);
// Copies `s` to `out`, which has room for s.size() bytes and does not overlap it, and gives
// is_verbatim(s): one pass over a text that is stored and then written as JSON, where the copy
// and the look would take one each.
bool copy_verbatim(char* out, std::string_view s);

// Writes one compact value. Commas are placed automatically, so nested objects and arrays need no
// bookkeeping from the caller: key, value, key, value...
class Writer {
 public:
  // `continuing` is true when the buffer already holds an open object with at least one member, so
  // the first key written gets a leading comma (records that embed another record's keys
  // flattened).
  explicit Writer(std::string& out, bool continuing = false) : out_(out), comma_(continuing) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  // The key must not need escaping (korl's own snake_case names).
  Writer& key(std::string_view k) {
    separate();
    out_ += '"';
    out_ += k;
    out_ += "\":";
    comma_ = false;
    return *this;
  }

  Writer& string(std::string_view s) {
    separate();
    append_string(out_, s);
    comma_ = true;
    return *this;
  }
  Writer& unsigned_integer(uint64_t v);
  Writer& null() { return raw("null"); }
  Writer& boolean(bool b) { return raw(b ? "true" : "false"); }
  // Appends already-serialised JSON as one value.
  Writer& raw(std::string_view json) {
    separate();
    out_ += json;
    comma_ = true;
    return *this;
  }

  // An optional value: null when absent.
  Writer& string_or_null(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
  template <typename T>
  Writer& unsigned_or_null(const std::optional<T>& v) {
    return v ? unsigned_integer(*v) : null();
  }

  std::string& buffer() { return out_; }

 private:
  void separate() {
    if (comma_) out_ += ',';
  }
  Writer& open(char c) {
    separate();
    out_ += c;
    comma_ = false;
    return *this;
  }
  Writer& close(char c) {
    out_ += c;
    comma_ = true;
    return *this;
  }

  std::string& out_;
  bool comma_;
};

}  // namespace korl_core::json
