/*
 * Turns the text of the settings file into a `Settings` value and back, driven by one table of
 * keys that knows how to decode and encode each field. `parse` starts from the defaults and takes
 * over one entry at a time, listing a problem for each entry it refuses instead of giving up on
 * the file. It also keeps the parsed table, and `text` lays the current settings over that table,
 * so keys unknown to this code survive a save. Text that is not TOML yields the defaults and turns
 * saving off. The rest maps enum choices to numbers and problems to sentences for the user.
 */
#include "desktop/shell/settings/settings.hpp"

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "desktop/shell/settings/toml_table.hpp"

namespace korl_desktop::settings {
namespace {

constexpr std::string_view kFile = "desktop.toml";

// Left undefined, so using an enum that has no list of names fails to compile.
template <typename E>
struct Names;
// The initializer list serves only to count the arguments, which gives the array its size.
#define KORL_NAMES(Type, ...)                                                                \
  template <>                                                                                \
  struct Names<Type> {                                                                       \
    static constexpr std::array<std::string_view,                                            \
                                std::initializer_list<std::string_view>{__VA_ARGS__}.size()> \
        list{__VA_ARGS__};                                                                   \
  };
// Each list must follow the order of its enum's enumerators, because a position is cast to the
// enum and back: "dark" is at index 2 and becomes the enumerator with value 2. The names are also
// what stands in the file, so changing one makes existing files fail to decode.
KORL_NAMES(ThemeMode, "system", "light", "dark")
KORL_NAMES(UiFontSize, "small", "default", "large", "extra_large")
KORL_NAMES(SidebarPosition, "left", "right")
KORL_NAMES(ProjectsView, "list", "grid")
KORL_NAMES(OutputClock, "elapsed", "local")
KORL_NAMES(ToastDuration, "short", "default", "long")
KORL_NAMES(KeepRecordings, "forever", "three_months", "month", "week")
KORL_NAMES(RecordingSpace, "unlimited", "250mb", "1gb", "5gb")
#undef KORL_NAMES

std::string_view kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "nothing";
  }
}

// Decoding one value; the reader's message when it does not fit the key's type.
using Failure = std::optional<std::string>;

// For example, `follow = 1` under `[output]` gives "invalid type: an integer, expected a boolean".
std::string wrong_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(node), expected);
}

// The exact lookup converts nothing, so 1 is not taken for true. As in the other overloads, `out`
// is written only on success.
Failure decode(const toml::node& node, bool& out) {
  auto v = node.value_exact<bool>();
  if (!v) return wrong_type(node, "a boolean");
  out = *v;
  return std::nullopt;
}
Failure decode(const toml::node& node, std::string& out) {
  auto v = node.value_exact<std::string>();
  if (!v) return wrong_type(node, "a string");
  out = *v;
  return std::nullopt;
}
// `bool` also counts as unsigned in C++, but the plain overload above wins over a template, so
// booleans do not come here.
template <typename U>
requires std::is_unsigned_v<U> Failure decode(const toml::node& node, U& out) {
  auto v = node.value_exact<int64_t>();
  constexpr uint64_t max = std::numeric_limits<U>::max();
  auto expected = fmt::format("an integer from 0 to {}", max);
  if (!v) return wrong_type(node, expected);
  // The sign is tested before the cast: for a 64-bit field, -1 would turn into the largest value
  // and pass the second test. For a 16-bit field, 70000 is above 65535 and is refused.
  if (*v < 0 || static_cast<uint64_t>(*v) > max)
    return fmt::format("invalid value: integer {}, expected {}", *v, expected);
  out = static_cast<U>(*v);
  return std::nullopt;
}
template <typename E>
requires std::is_enum_v<E> Failure decode(const toml::node& node, E& out) {
  const auto& names = Names<E>::list;
  auto v = node.value_exact<std::string>();
  // Built before the type check because both failure messages list the allowed names.
  std::string listed;
  for (auto name : names) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", name);
  if (!v) return wrong_type(node, "one of " + listed);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *v) {
      out = static_cast<E>(i);
      return std::nullopt;
    }
  }
  return fmt::format("unknown value \"{}\", expected one of {}", *v, listed);
}

void encode(toml::table& table, std::string_view key, bool v) {
  table.insert_or_assign(key, v);
}
void encode(toml::table& table, std::string_view key, const std::string& v) {
  table.insert_or_assign(key, v);
}
template <typename U>
requires std::is_unsigned_v<U>
void encode(toml::table& table, std::string_view key, U v) {
  // TOML integers are signed 64-bit, so the value is stored as one whatever the field's width.
  table.insert_or_assign(key, static_cast<int64_t>(v));
}
template <typename E>
requires std::is_enum_v<E>
void encode(toml::table& table, std::string_view key, E v) {
  // The value is used as an index without a check, so it must be one of the enumerators that has a
  // name.
  table.insert_or_assign(key, std::string(Names<E>::list[static_cast<size_t>(v)]));
}

// One row of the key table. The two views point at string literals made by the macro, so they stay
// valid for the whole run.
struct Key {
  std::string_view section;
  std::string_view name;
  std::function<Failure(const toml::node&, Settings&)> decode;
  std::function<void(const Settings&, toml::table&)> encode;
};

// The member names of `Settings` become the section and key names in the file, so renaming a
// member also renames its key for users. `KORL_KEY(output, max_lines)` gives "output", "max_lines"
// and access to `s.output.max_lines`; the field's type picks the `decode` and `encode` overload.
#define KORL_KEY(sec, field)                                                                     \
  Key {                                                                                          \
#sec, #field,                                                                                \
        [](const toml::node& n,                                                                  \
           Settings&                                                                             \
               s) { return decode(n, s.sec.field); },                                            \
                                                   [](const Settings& s,                         \
                                                      toml::table&                               \
                                                          t) { encode(t, #field, s.sec.field); } \
  }

// Built on the first call and kept, so pointers to its rows stay valid. A field of `Settings`
// without a row here is neither read nor written.
const std::vector<Key>& keys() {
  static const std::vector<Key> all = {
      KORL_KEY(appearance, theme),
      KORL_KEY(appearance, light_theme),
      KORL_KEY(appearance, dark_theme),
      KORL_KEY(appearance, ui_font_size),
      KORL_KEY(appearance, reduce_motion),
      KORL_KEY(layout, sidebar),
      KORL_KEY(layout, sidebar_width),
      KORL_KEY(layout, status_bar),
      KORL_KEY(layout, get_started),
      KORL_KEY(layout, reopen_projects),
      KORL_KEY(layout, projects_view),
      KORL_KEY(output, follow),
      KORL_KEY(output, clear_on_run),
      KORL_KEY(output, timestamps),
      KORL_KEY(output, clock),
      KORL_KEY(output, max_lines),
      KORL_KEY(notifications, board_connections),
      KORL_KEY(notifications, board_actions),
      KORL_KEY(notifications, duration),
      KORL_KEY(toolchain, check_at_launch),
      KORL_KEY(boards, monitor_baud),
      KORL_KEY(boards, all_ports),
      KORL_KEY(boards, confirm_erase),
      KORL_KEY(recordings, record_runs),
      KORL_KEY(recordings, keep),
      KORL_KEY(recordings, space),
      KORL_KEY(agents, status_bar),
      KORL_KEY(updates, check_automatically),
  };
  return all;
}
#undef KORL_KEY

// Both parts must match, since `status_bar` exists under `layout` and under `agents`. Null means
// that the key is unknown.
const Key* find_key(std::string_view section, std::string_view name) {
  for (const auto& key : keys())
    if (key.section == section && key.name == name) return &key;
  return nullptr;
}
bool is_section(std::string_view name) {
  for (const auto& key : keys())
    if (key.section == name) return true;
  return false;
}

// The checks beyond the types, in their order; the first that fails.
Failure check(const Settings& s) {
  // Both bounds are allowed: 100 and 20000 pass, 99 and 20001 do not. The messages name no key;
  // `parse` adds the one it has just decoded. That is right only while the defaults pass these
  // checks themselves, or an unrelated key would get the blame.
  if (s.output.max_lines < 100 || s.output.max_lines > 20000)
    return fmt::format("must be between {} and {}", 100, 20000);
  if (s.layout.sidebar_width < 160 || s.layout.sidebar_width > 400)
    return fmt::format("must be between {} and {} pixels", 160, 400);
  if (s.boards.monitor_baud == 0) return "must be a serial speed above 0";
  return std::nullopt;
}

toml::table as_table(const Settings& settings) {
  toml::table out;
  for (const auto& key : keys()) {
    // Creates the section's table at its first key. For later keys it changes nothing and returns
    // the existing table, so the keys gather in one place.
    auto [it, inserted] = out.emplace<toml::table>(key.section);
    key.encode(settings, *it->second.as_table());
  }
  return out;
}

}  // namespace

float root_unit(UiFontSize size) {
  // In the order of the enumerators. The second entry, for "default", is 208 / 13 = 16, and
  // neighbouring sizes differ by 16 / 13, about 1.23.
  static constexpr float units[] = {192.0f / 13, 208.0f / 13, 224.0f / 13, 240.0f / 13};
  return units[static_cast<size_t>(size)];
}
uint32_t milliseconds(ToastDuration duration) {
  static constexpr uint32_t ms[] = {2000, 3200, 6000};
  return ms[static_cast<size_t>(duration)];
}
uint64_t max_age_seconds(KeepRecordings keep) {
  // In the order of the enumerators: 90, 30 and 7 days in seconds, where 90 * 86400 = 7776000. The
  // 0 goes with "forever", so a caller must read it as no limit and not as an age of zero.
  static constexpr uint64_t seconds[] = {0, 7776000, 2592000, 604800};
  return seconds[static_cast<size_t>(keep)];
}
uint64_t max_bytes(RecordingSpace space) {
  // Binary units: 250 * 1048576 = 262144000. Here too 0 means no limit, for "unlimited".
  static constexpr uint64_t bytes[] = {0, 262144000, 1073741824, 5368709120};
  return bytes[static_cast<size_t>(space)];
}

std::string sentence(const Problem& p) {
  switch (p.kind) {
    case Problem::Kind::Read:
      return fmt::format("Could not read {}: {}. Using the defaults.", kFile, p.message);
    case Problem::Kind::Invalid:
      return fmt::format(
          "{} is not valid TOML, so the defaults are in use and changes are not saved until it "
          "is fixed: {}",
          kFile, p.message);
    case Problem::Kind::UnknownKey:
      return fmt::format("{} has an unknown key, {}. It is ignored.", kFile, p.key);
    case Problem::Kind::Value:
      return fmt::format("{} in {} is not valid ({}). The default is in use.", p.key, kFile,
                         p.message);
    case Problem::Kind::Save:
      return fmt::format("Could not save {}: {}", kFile, p.message);
  }
  // Reached only if `kind` holds none of the listed values. With no default case, compilers can
  // warn when a new kind is not handled.
  return {};
}

// The other members use `impl_` without a null check, so each constructor has to leave one in
// place.
FileTable::FileTable() : impl_(std::make_unique<Impl>()) {}
// Takes ownership of the table, which must not be null.
FileTable::FileTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileTable::~FileTable() = default;
FileTable::FileTable(const FileTable& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
FileTable& FileTable::operator=(const FileTable& other) {
  // The new copy is complete before the old one is released, so a copy that throws leaves this
  // object as it was.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// Swapping with a fresh `Impl` leaves the source as an empty table that can still be used, not
// with a null pointer.
FileTable::FileTable(FileTable&& other) noexcept : impl_(std::make_unique<Impl>()) {
  impl_.swap(other.impl_);
}
FileTable& FileTable::operator=(FileTable&& other) noexcept {
  // The source receives this object's former table, so both sides keep a valid one, even on
  // self-assignment.
  impl_.swap(other.impl_);
  return *this;
}
bool FileTable::empty() const {
  return impl_->table.empty();
}

std::expected<toml::table, std::string> read_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        fmt::format("line {}, column {}: {}", at.line, at.column, e.description()));
  }
}

// Merges `top` into `base`, going deeper only where both sides hold a table; otherwise the entry
// of `top` replaces the other. With `x` and `sidebar` under `layout` in `base` and only `sidebar`
// in `top`, `x` stays and `sidebar` changes.
void overlay(toml::table& base, const toml::table& top) {
  for (const auto& [key, value] : top) {
    auto* here = base.get(key.str());
    if (here && here->is_table() && value.is_table()) {
      overlay(*here->as_table(), *value.as_table());
    } else {
      base.insert_or_assign(key.str(), value);
    }
  }
}

std::string render(const toml::table& table) {
  std::ostringstream out;
  // Basic strings with escapes, and no indentation: the file stays plain for a person to edit.
  out << toml::toml_formatter(table, toml::toml_formatter::default_flags &
                                         ~toml::format_flags::indentation &
                                         ~toml::format_flags::allow_literal_strings);
  out << '\n';
  return out.str();
}

// Finds the first line that is not blank and trims it, so "\n  bad value \nmore" gives "bad
// value". Text with nothing but blank lines comes back unchanged.
std::string first_line(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = korl_core::text::trim(text.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    // Once the last line is done this lies past the end of the text, which ends the loop.
    start = end + 1;
  }
  return std::string(text);
}

LoadResult parse(std::string_view text) {
  LoadResult result;
  auto read = read_table(text);
  if (!read) {
    result.problems.push_back({Problem::Kind::Invalid, "", first_line(read.error())});
    // Saving now would replace the user's broken file with defaults, so it stays off.
    result.saving = false;
    return result;
  }
  // Holds the defaults plus the entries taken so far, and has passed `check` after each of them.
  Settings accepted;
  for (const auto& [name, value] : *read) {
    auto section = name.str();
    if (!is_section(section)) {
      // An unknown section is reported once, without a problem for each key inside it.
      result.problems.push_back({Problem::Kind::UnknownKey, std::string(section), ""});
      continue;
    }
    const auto* table = value.as_table();
    if (!table) {
      result.problems.push_back({Problem::Kind::Value, std::string(section), "expected a table"});
      continue;
    }
    for (const auto& [key_name, entry] : *table) {
      auto path = fmt::format("{}.{}", section, key_name.str());
      const Key* key = find_key(section, key_name.str());
      if (!key) {
        result.problems.push_back({Problem::Kind::UnknownKey, path, ""});
        continue;
      }
      // The entry is tried on a copy, so a refusal leaves `accepted` untouched. With `max_lines =
      // 50`, decoding succeeds, `check` refuses the value, the copy is dropped and the default
      // stays.
      Settings candidate = accepted;
      Failure failed = key->decode(entry, candidate);
      if (failed) failed = first_line(*failed);
      // The checks run only on a decoded value; after a failed decode the copy still holds the old
      // value and would tell nothing about this entry.
      if (!failed) failed = check(candidate);
      if (failed) {
        result.problems.push_back({Problem::Kind::Value, path, *failed});
        continue;
      }
      accepted = std::move(candidate);
    }
  }
  result.settings = accepted;
  // Moved only after the loops, which refer into this table. Unknown and refused entries go along
  // with it.
  result.file_table.impl().table = std::move(*read);
  return result;
}

std::string text(const Settings& settings, const FileTable& file_table) {
  toml::table copy = file_table.impl().table;
  // Writes each key in the table of keys, so a value refused by `parse` is replaced by the one in
  // use. The merge works on a copy, and the caller's table does not change.
  overlay(copy, as_table(settings));
  return render(copy);
}

}  // namespace korl_desktop::settings
