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

Result<Json> parse_strict(std::string_view text) {
  KORL_CHECK(check_depth(text));
  // One set of seen keys per open object; the parser's callback sees keys in document order.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = text::printable(parsed.get<std::string>());
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (duplicate) return fail(read_error(fmt::format("duplicate key `{}`", *duplicate)));
  if (j.is_discarded()) return fail(read_error("not valid JSON"));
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
