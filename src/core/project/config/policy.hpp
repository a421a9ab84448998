// What agents may do to a project's boards: the policy read from korl.toml, and the edits of its
// [agent] table that keep the rest of the file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/project/config/config.hpp"

namespace korl_core::config {

struct AgentPolicy {
  // Board ids, with names from boards.toml already replaced by their ids.
  std::vector<std::string> boards;
  bool flash = true;
  bool erase = false;

  AgentPolicy() = default;
  AgentPolicy(const ProjectConfig& project, const Names& names);
  // The policy of the project in `dir`, or of no project at all.
  static Result<AgentPolicy> load(const std::optional<std::filesystem::path>& dir);

  // A listed board (ids compared ignoring ASCII case) may always be reset.
  bool allows(Action action, std::string_view board) const;
  // Nothing when the policy allows the action on the board, else PolicyDenied with the board as
  // given: its sentence tells a person how to allow it.
  Result<void> check(Action action, std::string_view board) const;

  bool operator==(const AgentPolicy&) const = default;
};
void to_json(nlohmann::ordered_json& j, const AgentPolicy& policy);

// Grants `action` on `board` in the project's korl.toml; gives the configuration read back.
Result<ProjectConfig> allow_agent(const std::filesystem::path& dir, Action action,
                                  std::string_view board);
// Rewrites the project's [agent] table in place, keeping comments, layout and other tables.
Result<ProjectConfig> set_agent(const std::filesystem::path& dir, const AgentConfig& agent);

// What `agent set` changes in the [agent] table; an absent member keeps the current value, where
// a project without the table starts from the default policy.
struct AgentChange {
  // Absent: keep the list. Holding nullopt: remove the list, so agents get the bound board.
  std::optional<std::optional<std::vector<std::string>>> boards;
  std::optional<bool> flash;
  std::optional<bool> erase;
};
// Applies the change to the project's korl.toml through set_agent; gives the configuration read
// back.
Result<ProjectConfig> set_agent_boards(const std::filesystem::path& dir, const AgentChange& change);

struct EditedConfig {
  std::string text;
  ProjectConfig config;
};
// The text with its [agent] table set to `agent`, proven by reading it back: a file whose policy
// the line editor cannot reach (inline table, dotted keys) is PolicyNotEditable.
Result<EditedConfig> edit_agent(std::string_view text, const std::filesystem::path& path,
                                const AgentConfig& agent);
// The line editor alone: the [agent] table's lines rewritten, or a table appended.
std::string with_agent(std::string_view text, const AgentConfig& agent);
// The TOML text of one key's value ("boards", "flash", "erase"), or nothing.
std::optional<std::string> agent_value(const AgentConfig& agent, std::string_view key);

}  // namespace korl_core::config
