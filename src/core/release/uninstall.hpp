// Toolchain removal: surveys what setup and the application put on the machine and removes the
// items a person selected, always in the order of Item, reporting every step.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace korl_core::uninstall {

// What can be removed, in the order of removal.
enum class Item { Xtensa, Targets, Shell, Home, Program };

struct Plan {
  std::vector<std::string> targets;              // installed RISC-V targets of the stable toolchain
  std::optional<std::filesystem::path> home;     // korl's home folder, when it exists
  std::optional<std::filesystem::path> shell;    // the start-up file holding the korl line
  std::optional<std::filesystem::path> program;  // the program to remove, as the caller found it
  bool xtensa = false;                           // whether Espressif's Rust fork is there
};

namespace step {
struct XtensaRemoving {};
struct XtensaRemoved {};
struct XtensaAbsent {};
struct TargetsRemoving {
  std::vector<std::string> targets;
};
struct TargetsRemoved {
  std::vector<std::string> targets;
};
struct TargetsAbsent {};
struct ShellLineRemoved {
  std::filesystem::path file;
};
struct ShellLineAbsent {};
struct HomeRemoved {
  std::filesystem::path folder;
};
struct HomeAbsent {
  std::filesystem::path folder;
};
struct ProgramRemoved {
  std::filesystem::path path;
};
}  // namespace step

using Step = std::variant<step::XtensaRemoving, step::XtensaRemoved, step::XtensaAbsent,
                          step::TargetsRemoving, step::TargetsRemoved, step::TargetsAbsent,
                          step::ShellLineRemoved, step::ShellLineAbsent, step::HomeRemoved,
                          step::HomeAbsent, step::ProgramRemoved>;
using StepFn = std::function<void(const Step&)>;

// What is there. Never fails: what cannot be found out counts as not there.
Plan plan(std::optional<std::filesystem::path> program);

// Removes the selected items in Item order, whatever order they are given in; the first failure
// ends the run, and what was removed before stays removed. The home folder is removed only when
// it is korl's (see home_refusal); a refused one ends the run before anything is removed.
Result<void> run(const std::vector<Item>& items, const Plan& plan, const StepFn& progress);

// .espup in the user's home folder ("/tmp/.espup" without one).
std::filesystem::path espup_home();
// The managed espup with the single argument "uninstall", talking to the terminal directly.
Result<void> espup_uninstall();

// Why `folder` must not be removed as korl's home folder, or nothing when it may be: never the
// root, the user's home folder or one of its parents, a system folder, a folder that other
// programs share (~/.local, ~/.cargo, ...), a folder holding none of the files that only korl
// makes, nor one holding anything korl does not make (the refusal names what).
std::optional<std::string> home_refusal(const std::filesystem::path& folder);

}  // namespace korl_core::uninstall
