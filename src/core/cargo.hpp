// Cargo projects on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korl_core::cargo {

// An opened firmware project, as far as flashing it through the hub needs.
struct Project {
  std::filesystem::path dir;
  std::string name;  // the package name
  std::optional<std::string> channel;
  std::optional<std::string> target;  // the target triple
  std::optional<std::string> chip;
  bool defmt = false;  // the firmware logs with defmt

  // dir/target/<target>/release/<name>, when the project has a target triple and that file is
  // there.
  std::optional<std::filesystem::path> release_binary() const;
};

// The value of `key` in the first table named `table` of a TOML text, as written: quotes are
// stripped from its ends but no escape is decoded and no type is checked. A line scanner, not a
// TOML reader: project files are read with it because they need not be valid for korl's purposes,
// only the few keys it looks at. Keys before the first table header are never found.
std::optional<std::string> toml_string(std::string_view text, std::string_view table,
                                       std::string_view key);

}  // namespace korl_core::cargo
