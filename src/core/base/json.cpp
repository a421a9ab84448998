#include "core/base/json.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "core/base/json_nesting.hpp"
#include "core/base/text.hpp"

namespace korl_core::json {

Error read_error(std::string message) {
  return Error::io(IoError::other(std::move(message)));
}

namespace {

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  NestingWalk walk;
  for (char c : text) {
    walk.step(c);
    if (walk.depth() > limit) return true;
  }
  return false;
}

// The depth is checked on the text before any parse: nesting deep enough to matter costs the
// parser memory, and every later walk over the value would recurse as deep.
Result<void> check_depth(std::string_view text) {
  if (nested_deeper_than(text, kMaxDepth)) {
    return fail(read_error(fmt::format("nested deeper than {} levels", kMaxDepth)));
  }
  return {};
}

}  // namespace

namespace {

// The library's own reader of a whole value, which notes each object's keys as it goes and keeps
// the first key seen twice. Its reader with a callback would do the same, but after each object
// it looks through every value read so far into the object or array around it: an array of many
// objects (a hub batch of events) costs time in the square of its length.
class StrictReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  explicit StrictReader(Json& into) : dom_(into, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    seen_.emplace_back();
    return dom_.start_object(size);
  }
  bool key(Json::string_t& key) {
    if (!seen_.empty() && !seen_.back().insert(key).second && !duplicate_) {
      duplicate_ = text::printable(key);
    }
    return dom_.key(key);
  }
  bool end_object() {
    if (!seen_.empty()) seen_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

  bool errored() const { return dom_.is_errored(); }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  Dom dom_;
  // One set of seen keys per open object, in document order.
  std::vector<std::set<std::string>> seen_;
  std::optional<std::string> duplicate_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  KORL_CHECK(check_depth(text));
  Json j;
  StrictReader reader(j);
  const bool read = Json::sax_parse(text.begin(), text.end(), &reader);
  if (reader.duplicate())
    return fail(read_error(fmt::format("duplicate key `{}`", *reader.duplicate())));
  if (!read || reader.errored()) return fail(read_error("not valid JSON"));
  return j;
}

Result<Json> parse_lenient(std::string_view text) {
  KORL_CHECK(check_depth(text));
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(read_error("not valid JSON"));
  return j;
}

namespace {

// DEL and the C1 controls, which the library leaves raw, as escapes (see json_writer): in a dump
// such bytes can only stand inside strings, where an escape means the same character.
std::string escape_raw_controls(std::string text) {
  auto raw = [&](size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    return c == 0x7F ||
           (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
  };
  size_t i = 0;
  while (i < text.size() && !raw(i)) ++i;
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    if (!raw(i)) {
      out += text[i++];
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i] == '\x7F' ? text[i] : text[i + 1]);
    out += fmt::format("\\u{:04x}", c);
    i += c == 0x7F ? 1 : 2;
  }
  return out;
}

}  // namespace

std::string compact(const Json& j) {
  return escape_raw_controls(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<Json> path_value(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!text::is_valid_utf8(native)) {
    return fail(Error::io(IoError::other("path contains invalid UTF-8 characters")));
  }
  return Json(native);
}

std::string pretty(const Json& j) {
  return escape_raw_controls(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<ObjectReader> ObjectReader::of(const Json& j, std::string_view what) {
  if (!j.is_object()) return fail(read_error(fmt::format("{} is not a JSON object", what)));
  return ObjectReader(&j, std::string(what));
}

const Json* ObjectReader::find(std::string_view key) const {
  auto it = j_->find(key);
  return it == j_->end() ? nullptr : &*it;
}

bool ObjectReader::present(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && !v->is_null();
}

Result<const Json*> ObjectReader::required(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) {
    return fail(read_error(fmt::format("{} has no `{}`", what_, key)));
  }
  return v;
}

Result<std::string> ObjectReader::text(std::string_view key) const {
  const Json* v = KORL_TRY(required(key));
  if (!v->is_string()) return fail(type_error(key, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> ObjectReader::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(type_error(key, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  const Json* v = KORL_TRY(required(key));
  if (!v->is_boolean()) return fail(type_error(key, "true or false"));
  return v->get<bool>();
}

Result<std::optional<bool>> ObjectReader::opt_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(type_error(key, "true or false"));
  return std::optional<bool>{v->get<bool>()};
}

Result<std::uint64_t> ObjectReader::unsigned_value(const Json& v, std::string_view key,
                                                   std::uint64_t max) const {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return fail(range_error(key));
    return u;
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < 0 || static_cast<std::uint64_t>(s) > max) return fail(range_error(key));
    return static_cast<std::uint64_t>(s);
  }
  return fail(type_error(key, "an integer"));
}

Result<std::int64_t> ObjectReader::signed_value(const Json& v, std::string_view key,
                                                std::int64_t min, std::int64_t max) const {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return fail(range_error(key));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < min || s > max) return fail(range_error(key));
    return s;
  }
  return fail(type_error(key, "an integer"));
}

Error ObjectReader::type_error(std::string_view key, std::string_view expected) const {
  return read_error(fmt::format("`{}` of {} must be {}", key, what_, expected));
}

Error ObjectReader::range_error(std::string_view key) const {
  return read_error(fmt::format("`{}` of {} is out of range", key, what_));
}

}  // namespace korl_core::json
