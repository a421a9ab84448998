// What agents may do in a project, as the desktop changes it: the store writes a project's
// [agent] table in the background, one write per folder at a time, keeps each folder's write in
// progress or failed write for the agents page, and takes the written file back into the open
// project. The operations themselves are the store's (store.hpp); this is what they share.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.hpp"
#include "core/project/config/config.hpp"
#include "desktop/shell/state/state.hpp"
#include "desktop/store/live.hpp"

namespace korl_desktop::store {

// The write of one project folder's agent permissions: in progress, or failed with the text the
// agents page shows. A folder with neither has no entry.
struct PolicyEdit {
  struct Writing {
    bool operator==(const Writing&) const = default;
  };
  struct Failed {
    std::string text;  // "korl.toml was not changed. " and the error's sentence
    bool operator==(const Failed&) const = default;
  };
  std::variant<Writing, Failed> state;

  bool writing() const { return std::holds_alternative<Writing>(state); }
  const Failed* failed() const { return std::get_if<Failed>(&state); }
  bool operator==(const PolicyEdit&) const = default;
};

// Each folder's write in progress or failed last write; all spellings of a folder are one key.
using PolicyEdits = std::map<std::filesystem::path, PolicyEdit, state::FolderOrder>;

// A change of korl.toml, run on the background executor: the configuration read back.
using PolicyWrite = std::function<korl_core::Result<korl_core::config::ProjectConfig>()>;

// What one write yields: the folder's new reading, or the write's error.
using PolicyOutcome = korl_core::Result<live::Reading>;

// Runs the write, then reads what the open project keeps of the file: the policy with the board
// names (their failure's sentence in its place when boards.toml cannot be read) and the file's
// time. Blocks on the file system: background only.
PolicyOutcome write_policy(const std::filesystem::path& folder, const PolicyWrite& write);

// The folder named by a denied agent call comes from agent.log, which agent processes write. Its
// korl.toml may be edited only when the folder is an open project or already a cargo project:
// a korl.toml is never made in a folder that a log line merely names. NotProject otherwise.
korl_core::Result<void> may_edit(const std::filesystem::path& folder, bool open);

// "Agents may now erase Kitchen board in blink".
std::string allowed_text(korl_core::config::Action action, std::string_view label,
                         const std::filesystem::path& folder);

}  // namespace korl_desktop::store
