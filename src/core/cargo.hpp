// Cargo projects on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace korl_core::cargo
