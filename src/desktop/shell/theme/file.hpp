// User theme files: TOML files in the themes folder, each adding a light theme, a dark theme or
// both. Whatever is wrong with them becomes a problem with a sentence, never a failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/theme/theme.hpp"

namespace korl_desktop::theme {

struct Problem {
  enum class Kind { Read, Invalid, UnknownKey, Value, NoTables, Duplicate, Missing };
  Kind kind = Kind::Read;
  std::filesystem::path path;                 // the file (or folder); empty for Missing
  std::string key;                            // UnknownKey, Value
  std::string message;                        // Read, Invalid, Value
  std::string name;                           // Duplicate, Missing (the setting as written)
  Appearance appearance = Appearance::Light;  // Duplicate, Missing
  bool operator==(const Problem&) const = default;
};

// The sentence the settings window shows.
std::string sentence(const Problem& problem);

// The last component of a path, bytes that are not UTF-8 replaced; the whole path when it has
// none (a root, or one ending in "..").
std::string file_name(const std::filesystem::path& path);

namespace file {

struct Loaded {
  std::vector<std::pair<std::filesystem::path, Theme>> themes;
  std::vector<Problem> problems;
};

// Every *.toml file of the folder in the byte order of their names. A missing folder is the
// normal case: no themes, no problems.
Loaded load(const std::filesystem::path& folder);

// The themes of one file's text, light first; its problems are added to `problems`. A text that
// is not TOML adds one Invalid problem and no theme.
std::vector<Theme> parse(const std::filesystem::path& path, std::string_view toml_text,
                         std::vector<Problem>& problems);

// "#rrggbb" or "#rrggbbaa", hexadecimal digits in either case, white space around allowed.
std::optional<Hsla> parse_colour(std::string_view text);

Problem invalid(const std::filesystem::path& path, std::string_view key, std::string_view message);

}  // namespace file
}  // namespace korl_desktop::theme
