// Cargo projects on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/chips.hpp"
#include "core/error.hpp"

namespace korl_core::cargo {

// An opened firmware project. Nothing is cached: every open reads the project files afresh.
struct Project {
  std::filesystem::path dir;           // as the caller gave it, neither resolved nor made absolute
  std::string name;                    // the binary's name
  std::optional<std::string> channel;  // pinned in rust-toolchain.toml
  std::optional<std::string> target;   // the target triple of .cargo/config.toml
  // Into the chip catalog; none when the target is missing, unknown, or shared by chips that the
  // manifest does not tell apart.
  const chips::Chip* chip = nullptr;
  bool defmt = false;  // the manifest depends on defmt

  // Reads Cargo.toml, rust-toolchain.toml and .cargo/config.toml of `dir`. Only a Cargo.toml that
  // cannot be read as text fails (NotProject naming `dir`); the other two files may be missing.
  static Result<Project> open(const std::filesystem::path& dir);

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

// The chip a target triple stands for in this manifest. A triple that several chips share is
// settled by the one chip id that the manifest names in double quotes (a feature such as
// "esp32c6"); the quotes keep esp32c6 from matching inside esp32c61.
const chips::Chip* parse_chip(std::string_view manifest, std::string_view target);

}  // namespace korl_core::cargo
