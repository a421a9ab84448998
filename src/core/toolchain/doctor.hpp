// The environment checks: for each thing korl needs, whether it is there, its version, and the
// command that fixes it. Changes nothing and downloads nothing; a probe that fails counts as
// missing, never as an error.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korl_core::doctor {

namespace status {
struct Ok {
  std::string detail;  // the version found, "installed", or a description
  bool operator==(const Ok&) const = default;
};
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct Outdated {
  std::string installed;
  std::string latest;  // the newest version the last update check heard of
  bool operator==(const Outdated&) const = default;
};
}  // namespace status
using Status = std::variant<status::Ok, status::Missing, status::Outdated>;

struct Check {
  std::string name;
  Status status;
  bool optional = false;  // only the Xtensa chips need it
  std::string fix;
  bool operator==(const Check&) const = default;
};

// The eleven checks, always in the same order: rustup, cargo, espflash, cargo-espflash,
// esp-generate, rust-src, the two RISC-V targets, espup, the esp toolchain, the export file.
std::vector<Check> checks();

// {"name", "status": "ok" | "missing" | "outdated", "detail", "optional", "fix"}: `detail` is the
// text for ok, {"installed", "latest"} for outdated, and left out for missing.
void to_json(nlohmann::ordered_json& j, const Check& check);

}  // namespace korl_core::doctor
