// New firmware projects: esp-generate makes the cargo project, and korl completes it with the
// board binding, the pinned port, its own README.md and the AGENTS.md that tells coding agents
// how to work in it. The desktop's new-project dialog validates its fields with the same checks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/sys/exec.hpp"

namespace korl_core::scaffold {

struct NewProject {
  std::string name;                     // also the project folder's name
  std::filesystem::path dir;            // where the project folder is created
  std::vector<std::string> options;     // esp-generate template options, in order
  std::optional<std::string> port;      // pinned in espflash_ports.toml
  std::optional<std::string> board_id;  // a connected board bound in korl.toml
  bool interactive = false;             // esp-generate's terminal UI instead of headless
};

// The chip a project is for and the catalog board it was asked for, if any.
struct Target {
  const chips::Chip* chip = nullptr;
  const boards::Board* board = nullptr;
};

// BadProjectName with the first rule the name breaks: a name must also be a crate name, a folder
// name on every system and not clash with cargo's own folders.
Result<void> check_name(std::string_view name);

// NotADirectory when `parent` exists and is no folder (a missing one is created later);
// ProjectExists when anything is already at <parent>/<name>, a link that leads nowhere included.
Result<void> check_location(const std::filesystem::path& parent, std::string_view name);

// The chip and catalog board, and whether the tools to create a project for that chip are there:
// esp-generate, and for an Xtensa chip rustup's `esp` toolchain.
Result<Target> resolve(std::optional<std::string_view> chip, std::optional<std::string_view> board);

// Creates <dir>/<name> with esp-generate and completes it; gives the project folder. The project
// is made and completed in a private folder beside its name and takes the name only at the end,
// only where nothing is (ProjectExists otherwise, also when another creation of the name got
// there first): a creation that fails or is killed leaves no folder at the name, so the same
// name can be tried again, and private folders that killed runs left behind are removed by the
// next creation in the same parent. The parent stays.
Result<std::filesystem::path> create(const chips::Chip& chip, const boards::Board* board,
                                     const NewProject& request, const exec::Output& output);

// Writes the project's context for agents to <folder>/AGENTS.md.
Result<void> write_agents(const std::filesystem::path& folder,
                          std::optional<std::string_view> board_id);

}  // namespace korl_core::scaffold
