/*
 * Reduces the results of tool checks to lists and one summary line, and words each step of a
 * running setup. missing() and outdated() filter the stored checks by the type of their status;
 * missing_summary() builds on missing() and uses is_target() to tell compiler targets from tools.
 * step() is independent of those checks: it picks a fixed or filled-in text by the kind of
 * progress event it receives.
 */
#include "desktop/store/toolchain.hpp"

#include <array>

#include <fmt/format.h>

namespace korl_desktop::store {
namespace {

using korl_core::doctor::Check;
namespace status = korl_core::doctor::status;

// Merges several lambdas into one callable for std::visit. The using line puts their call
// operators into one overload set; without it, a call would be ambiguous between the bases.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 16 (the fuzz build's compiler, and any clang build of the desktop) does not deduce an
// aggregate's template arguments.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// Returns copies in the order of checks. Optional tools are left out, so their absence never
// reaches the summary.
std::vector<Check> Toolchain::missing() const {
  std::vector<Check> out;
  for (const auto& check : checks) {
    if (std::holds_alternative<status::Missing>(check.status) && !check.optional) {
      out.push_back(check);
    }
  }
  return out;
}

// Unlike missing(), this ignores the optional flag: an optional tool that is outdated is listed
// too.
std::vector<Check> Toolchain::outdated() const {
  std::vector<Check> out;
  for (const auto& check : checks) {
    if (std::holds_alternative<status::Outdated>(check.status)) out.push_back(check);
  }
  return out;
}

std::string Toolchain::missing_summary() const {
  std::vector<std::string> tools;
  std::vector<std::string> targets;
  for (const auto& check : missing())
    (is_target(check.name) ? targets : tools).push_back(check.name);

  std::vector<std::string> parts;
  // Up to two tools are named; from three on only their number is given, which keeps the line
  // short.
  if (tools.size() <= 2) {
    parts = tools;
  } else {
    parts.push_back(fmt::format("{} tools", tools.size()));
  }
  if (targets.size() == 1) {
    // "riscv32imc-unknown-none-elf" reads as the riscv32imc target.
    const std::string& name = targets.front();
    // Cuts at the first hyphen; a name without one would be kept whole, since find() then returns
    // npos.
    parts.push_back("the " + name.substr(0, name.find('-')) + " target");
  } else if (targets.size() > 1) {
    parts.push_back(fmt::format("{} RISC-V targets", targets.size()));
  }

  // Must come before parts.front(), which is undefined on an empty vector.
  if (parts.empty()) return "Nothing missing";
  std::string line = "Missing " + parts.front();
  for (size_t i = 1; i < parts.size(); ++i) {
    // Only the last part gets "and". Tools a and b with one target make three parts: "Missing a, b
    // and the riscv32imc target".
    line += i + 1 == parts.size() ? " and " : ", ";
    line += parts[i];
  }
  return line;
}

// Matches whole names exactly. A target absent from this list is treated as a tool by
// missing_summary().
bool is_target(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kTargets = {
      "xtensa-esp32-none-elf", "xtensa-esp32s2-none-elf", "xtensa-esp32s3-none-elf",
      "riscv32imc-unknown-none-elf", "riscv32imac-unknown-none-elf"};
  for (auto target : kTargets) {
    if (name == target) return true;
  }
  return false;
}

std::string step(const korl_core::setup::Progress& progress) {
  namespace p = korl_core::setup::progress;
  using korl_core::tools::name;
  // There is no catch-all lambda, so a new kind of progress stops the build until it has a text
  // here. Each lambda spells out std::string because std::visit needs one return type, and bare
  // literals would give const char*.
  return std::visit(
      Overloaded{
          [](const p::ReadingManifest&) -> std::string { return "Reading the tool list"; },
          [](const p::ToolCurrent& r) -> std::string {
            return std::string(name(r.tool)) + " is up to date";
          },
          [](const p::ToolInstalling& r) -> std::string {
            return fmt::format("Downloading {} {}", name(r.tool), r.version);
          },
          [](const p::ToolInstalled& r) -> std::string {
            return fmt::format("Installed {} {}", name(r.tool), r.version);
          },
          [](const p::RustSrcPresent&) -> std::string { return "rust-src is installed"; },
          [](const p::RustSrcAdding&) -> std::string { return "Adding rust-src"; },
          [](const p::RustSrcAdded&) -> std::string { return "rust-src is installed"; },
          [](const p::TargetsPresent&) -> std::string { return "RISC-V targets are installed"; },
          [](const p::TargetsAdding& r) -> std::string { return "Adding " + joined(r.targets); },
          [](const p::TargetsAdded&) -> std::string { return "RISC-V targets are installed"; },
          [](const p::XtensaPresent&) -> std::string { return "Xtensa toolchain is installed"; },
          [](const p::XtensaInstalling&) -> std::string {
            return "Installing the Xtensa toolchain";
          },
          [](const p::XtensaInstalled&) -> std::string { return "Xtensa toolchain is installed"; },
          [](const p::ShellUpdated&) -> std::string { return "Updating the shell"; },
          [](const p::ShellFailed&) -> std::string { return "Updating the shell"; },
          [](const p::Ready&) -> std::string { return "Ready"; },
      },
      progress);
}

}  // namespace korl_desktop::store
