// The versions a project really resolved: the tracked Espressif and embedded packages of its
// Cargo.lock, and the one esp-hal release whose examples agents should follow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/project/cargo.hpp"

namespace korl_core::deps {

struct Dependency {
  std::string name;
  std::string version;                // as the lock file writes it
  std::optional<std::string> source;  // absent for path packages of the project or workspace
  bool operator==(const Dependency&) const = default;
};

// The lock file's tracked entries, sorted. The lock file is looked for in the project folder and
// then in each parent, because a workspace member keeps none of its own. Dependencies when no
// folder up to the root has one, Io when it is there but cannot be read as UTF-8 text.
Result<std::vector<Dependency>> read(const cargo::Project& project);

// The tracked packages of a lock file's text, sorted by name, version and source as bytes (an
// absent source first). Anything it does not understand is skipped, so it cannot fail.
std::vector<Dependency> parse(std::string_view lock);

// The project's single esp-hal, which must come from crates.io so that its version names exactly
// one published release. Dependencies when there is none, several, or one from elsewhere.
Result<Dependency> hal(const cargo::Project& project);

// `name`, `version`, `source` (null when absent).
void to_json(nlohmann::ordered_json& j, const Dependency& dependency);

}  // namespace korl_core::deps
