// What the store keeps of the firmware toolchain: the last run of the environment checks, the
// state of a set-up, and the words the views show for both.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/toolchain/doctor.hpp"
#include "core/toolchain/setup.hpp"

namespace korl_desktop::store {

// The result of one run of the environment checks.
struct Toolchain {
  std::vector<korl_core::doctor::Check> checks;  // in the core's order

  // Missing checks that every chip needs; what only the Xtensa chips need is offered apart.
  std::vector<korl_core::doctor::Check> missing() const;
  // Outdated checks, the Xtensa-only ones included.
  std::vector<korl_core::doctor::Check> outdated() const;
  // One line for the home page: "Nothing missing", or "Missing " and what is missing.
  std::string missing_summary() const;
};

// The state of the toolchain set-up.
namespace setup_state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Running {
  std::string line;  // the newest progress line
  bool operator==(const Running&) const = default;
};
struct Failed {
  std::string sentence;
  bool operator==(const Failed&) const = default;
};
}  // namespace setup_state
using Setup = std::variant<setup_state::Idle, setup_state::Running, setup_state::Failed>;

// Whether a check's name is one of the Rust targets of the chips, spelled exactly.
bool is_target(std::string_view name);

// The line a person reads for one progress report of the set-up.
std::string step(const korl_core::setup::Progress& progress);

}  // namespace korl_desktop::store
