// Strict reading of korl's JSON records: one parse that rejects duplicate keys, and a reader for
// one object that checks types and integer widths and tells a missing key from a null one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_core::json {

using Json = nlohmann::ordered_json;

// The error every JSON read failure becomes: an Io error with the reader's own text.
Error read_error(std::string message);

// Deeper than any record korl reads. The parser spends memory on every level, and a text may come
// from another process, so a deeper one is refused before parsing.
inline constexpr std::size_t kMaxDepth = 512;

// Parses exactly one JSON value (white space around it allowed); a key given twice in any object
// fails, and so does nesting deeper than kMaxDepth ("nested deeper than 512 levels").
Result<Json> parse_strict(std::string_view text);
// The same cap on nesting, but a key given twice keeps its last value: for messages from a peer,
// which korl answers rather than records.
Result<Json> parse_lenient(std::string_view text);

// Compact one-line text, as every korl JSON line is written. Invalid UTF-8 is replaced; DEL and the
// C1 controls are escaped like the other control characters, so that no JSON korl writes can act
// on a terminal.
std::string compact(const Json& j);
// A filesystem path as a JSON string. JSON carries only UTF-8 text, and a lossy copy would name
// another file, so a path that is not UTF-8 fails the whole record (Io, "path contains invalid
// UTF-8 characters").
Result<Json> path_value(const std::filesystem::path& path);

// Pretty text with two-space indentation, for documents shown to people; escaped as `compact`.
std::string pretty(const Json& j);

// Reads the fields of one JSON object. A missing key and a null value are both "absent" for the
// optional readers; the required readers fail on either.
class ObjectReader {
 public:
  // Fails unless j is an object. `what` names the record in error texts.
  static Result<ObjectReader> of(const Json& j, std::string_view what);

  const Json* find(std::string_view key) const;  // nullptr when missing
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Present and not null.
  bool present(std::string_view key) const;

  Result<const Json*> required(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;

  template <typename T>
  Result<T> integer(std::string_view key) const {
    const Json* v = KORL_TRY(required(key));
    return integer_value<T>(*v, key);
  }
  template <typename T>
  Result<std::optional<T>> opt_integer(std::string_view key) const {
    if (!present(key)) return std::optional<T>{};
    T value = KORL_TRY(integer<T>(key));
    return std::optional<T>(value);
  }

  // An integer of type T from a JSON number, failing on fractions, signs and out-of-range values.
  template <typename T>
  Result<T> integer_value(const Json& v, std::string_view key) const {
    static_assert(std::is_integral_v<T>);
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(KORL_TRY(unsigned_value(v, key, std::numeric_limits<T>::max())));
    } else {
      return static_cast<T>(KORL_TRY(
          signed_value(v, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
    }
  }

  Error type_error(std::string_view key, std::string_view expected) const;
  Error range_error(std::string_view key) const;

 private:
  // The widths are checked here, out of line, so that this header needs only the declaration of
  // the JSON type.
  Result<std::uint64_t> unsigned_value(const Json& v, std::string_view key,
                                       std::uint64_t max) const;
  Result<std::int64_t> signed_value(const Json& v, std::string_view key, std::int64_t min,
                                    std::int64_t max) const;

  explicit ObjectReader(const Json* j, std::string what) : j_(j), what_(std::move(what)) {}
  const Json* j_;
  std::string what_;
};

}  // namespace korl_core::json
