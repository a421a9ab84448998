/*
 * Reads theme files and puts their problems into words. Loading walks the themes folder in a fixed
 * order, parses each file into at most one light and one dark theme, and carries on past files it
 * cannot use. Each theme starts as a copy of Stone, so a file needs to name only the colours it
 * changes. Faults are collected as problems beside the themes instead of stopping the load, and
 * are turned into sentences separately.
 */
#include "desktop/shell/theme/file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "desktop/shell/settings/toml_table.hpp"
#include "desktop/shell/theme/palettes.hpp"

namespace korl_desktop::theme {
namespace fs = std::filesystem;

namespace {
std::string_view lower_word(Appearance a) {
  return a == Appearance::Dark ? "dark" : "light";
}
std::string_view upper_word(Appearance a) {
  return a == Appearance::Dark ? "Dark" : "Light";
}
}  // namespace

std::string sentence(const Problem& p) {
  auto file = file_name(p.path);
  // Only the last part of the path appears in the sentences, which keeps them short.
  switch (p.kind) {
    case Problem::Kind::Read:
      return fmt::format("Could not read the theme file {}: {}. Its themes are left out.", file,
                         p.message);
    case Problem::Kind::Invalid:
      return fmt::format("The theme file {} is not valid TOML, so its themes are left out: {}",
                         file, p.message);
    case Problem::Kind::UnknownKey:
      return fmt::format("The theme file {} has an unknown key, {}. It is ignored.", file, p.key);
    case Problem::Kind::Value:
      return fmt::format("{} in the theme file {} is not valid ({}). Stone's colour is in use.",
                         p.key, file, p.message);
    case Problem::Kind::NoTables:
      return fmt::format("The theme file {} has no light or dark table, so it adds no theme.",
                         file);
    case Problem::Kind::Duplicate:
      return fmt::format(
          "The theme file {} names its {} theme {}, which another theme already uses. It is left "
          "out.",
          file, lower_word(p.appearance), p.name);
    case Problem::Kind::Missing:
      return fmt::format(
          "There is no {} theme named \u201c{}\u201d, so Stone is in use. Choose another under {} "
          "theme.",
          lower_word(p.appearance), p.name, upper_word(p.appearance));
  }
  // Reached only if the kind is none of the listed values.
  return {};
}

// "/x/themes/dusk.toml" gives "dusk.toml", and "/a/b/." gives "b". A path without a usable last
// name, such as "/" or "a/..", is returned whole, so the sentence still names something.
std::string file_name(const fs::path& path) {
  std::string last;
  bool first = true;
  for (const auto& part : path) {
    auto text = part.native();
    // An empty part comes from a trailing separator; a "." counts only as the first part.
    bool skip = text.empty() || (text == "." && !first);
    first = false;
    if (!skip) last = text;
  }
  bool normal = !last.empty() && last != "." && last != ".." && last != "/" &&
                !(path.has_root_name() && last == path.root_name().native());
  return korl_core::text::lossy_utf8(normal ? last : path.native());
}

namespace file {

Problem invalid(const fs::path& path, std::string_view key, std::string_view message) {
  return {Problem::Kind::Value, path, std::string(key), std::string(message), "", {}};
}

// Accepts "#" and six or eight hex digits in either case, with space around them ignored. Anything
// else gives no colour.
std::optional<Hsla> parse_colour(std::string_view text) {
  auto trimmed = korl_core::text::trim_unicode(text);
  if (trimmed.empty() || trimmed[0] != '#') return std::nullopt;
  auto digits = trimmed.substr(1);
  // At most eight digits get through, which is exactly what 32 bits hold, so the shifts below lose
  // nothing.
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  // Six digits carry no alpha, so full opacity is added: "#3b6fd8" becomes 0x3b6fd8ff. With eight
  // digits the last two are the alpha already.
  return color(digits.size() == 6 ? value << 8 | 0xff : value);
}

// Adds to the caller's problems and never clears them, so one list can serve many files. Text that
// is not TOML, or has neither table, gives no theme; smaller faults cost only the key they are in.
std::vector<Theme> parse(const fs::path& path, std::string_view toml_text,
                         std::vector<Problem>& problems) {
  auto read = settings::read_table(toml_text);
  if (!read) {
    problems.push_back(
        {Problem::Kind::Invalid, path, "", settings::first_line(read.error()), "", {}});
    return {};
  }
  // The file's name without its extension is the default, so "dusk.toml" is called "dusk" unless a
  // valid "name" key says otherwise.
  std::string name = korl_core::text::lossy_utf8(path.stem().native());
  // The tables are only noted here and built after the loop: toml++ walks keys in sorted order, so
  // "dark" and "light" come before "name". The pointers lead into the parsed table, which must
  // outlive them.
  std::vector<std::pair<Appearance, const toml::table*>> tables;
  for (const auto& [key_name, value] : *read) {
    auto key = key_name.str();
    if (key == "name") {
      auto text = value.value_exact<std::string>();
      auto trimmed = text ? korl_core::text::trim_unicode(*text) : std::string_view();
      // A missing string and a blank one end up here alike, and the default name stays.
      if (trimmed.empty()) {
        problems.push_back(invalid(path, "name", "expected a name in quotes"));
      } else {
        name = std::string(trimmed);
      }
    } else if (key == "light" || key == "dark") {
      if (const auto* table = value.as_table()) {
        tables.emplace_back(key == "dark" ? Appearance::Dark : Appearance::Light, table);
      } else {
        problems.push_back(invalid(path, key, "expected a table of colours"));
      }
    } else {
      problems.push_back({Problem::Kind::UnknownKey, path, std::string(key), "", "", {}});
    }
  }
  if (tables.empty()) {
    problems.push_back({Problem::Kind::NoTables, path, "", "", "", {}});
    return {};
  }
  // Makes the order of the themes follow the order of the Appearance values instead of the key
  // order.
  std::stable_sort(tables.begin(), tables.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Theme> themes;
  for (const auto& [appearance, table] : tables) {
    Theme theme = appearance == Appearance::Dark ? palettes::stone_dark() : palettes::stone_light();
    theme.name = name;
    for (const auto& [token_name, value] : *table) {
      auto label =
          fmt::format("{}.{}", appearance == Appearance::Dark ? "dark" : "light", token_name.str());
      // Points into the theme being built, so writing through it replaces Stone's colour. Null
      // means that no token has this name.
      Hsla* token = theme.token_mut(token_name.str());
      if (!token) {
        problems.push_back({Problem::Kind::UnknownKey, path, label, "", "", {}});
        continue;
      }
      // Only a TOML string counts; a number is not converted and is reported like a malformed
      // colour.
      auto text = value.value_exact<std::string>();
      auto colour = text ? parse_colour(*text) : std::nullopt;
      if (colour) {
        *token = *colour;
      } else {
        problems.push_back(
            invalid(path, label, "expected a colour such as \"#3b6fd8\" or \"#3b6fd880\""));
      }
    }
    themes.push_back(std::move(theme));
  }
  return themes;
}

Loaded load(const fs::path& folder) {
  Loaded loaded;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A folder that does not exist is the normal state of a home without own themes, so only other
    // errors are reported.
    if (ec != std::errc::no_such_file_or_directory)
      loaded.problems.push_back(
          {Problem::Kind::Read, folder, "", korl_core::IoError::from(ec).text, "", {}});
    return loaded;
  }
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The match is exact: "a.TOML" is passed over, and so is a file named just ".toml", which has
    // no extension.
    if (it->path().extension() == ".toml") paths.push_back(it->path());
  }
  // A directory is listed in no particular order; sorting by bytes gives the same themes and
  // problems on every run.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& path : paths) {
    auto text = korl_core::files::read_all(path);
    if (!text || !korl_core::text::is_valid_utf8(*text)) {
      // Prefers the text of the underlying error, if there is one, because the sentence already
      // names the file.
      auto message =
          !text ? (text.error().source() ? text.error().source()->text : text.error().message())
                : std::string("the text is not valid UTF-8");
      loaded.problems.push_back({Problem::Kind::Read, path, "", message, "", {}});
      continue;
    }
    // Each theme keeps the path of its file beside it.
    for (auto& theme : parse(path, *text, loaded.problems))
      loaded.themes.emplace_back(path, std::move(theme));
  }
  return loaded;
}

}  // namespace file
}  // namespace korl_desktop::theme
