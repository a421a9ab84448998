// The project file korl.toml: the board a project is bound to and its agent policy.
//
// The file is read strictly (unknown keys, keys given twice and values of the wrong kind are
// errors naming the file) and always replaced whole through a sibling file and a rename.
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

namespace korl_core::config {

struct ProjectConfig;
struct Names;

struct BoardBinding {
  // A board id or a board name; kept exactly as written, spaces included.
  std::optional<std::string> id;
  // As written: a speed of 0 fails only the commands that flash at it (`flash_speed`), so that
  // the file still serves every other command.
  std::optional<uint32_t> baud;
  std::optional<uint32_t> baud_line = std::nullopt;  // where `baud` is written, for its error
  bool operator==(const BoardBinding& other) const {
    return id == other.id && baud == other.baud;
  }
};

// What agents may do to a project's boards; see AgentPolicy for what it means.
enum class Action { Flash, Erase, Reset };

std::string_view action_name(Action action);  // "flash", "erase", "reset"
std::optional<Action> action_from_name(std::string_view name);
void to_json(nlohmann::ordered_json& j, Action action);
// Only the three lower-case names read; anything else is a JSON read error.
Result<Action> action_from_json(const nlohmann::ordered_json& j);

struct AgentConfig {
  // Board ids or board names; absent means "the bound board".
  std::optional<std::vector<std::string>> boards;
  bool erase = false;
  bool flash = true;
  bool operator==(const AgentConfig&) const = default;

  // This policy widened so that agents may do `action` to `board` in `project`.
  AgentConfig allowing(const ProjectConfig& project, const Names& names, Action action,
                       std::string_view board) const;
};

struct ProjectConfig {
  std::optional<BoardBinding> board;
  std::optional<AgentConfig> agent;
  bool operator==(const ProjectConfig&) const = default;

  static std::filesystem::path path(const std::filesystem::path& dir);
  // A folder without korl.toml has the default (empty) configuration.
  static Result<ProjectConfig> load(const std::filesystem::path& dir);
  static ProjectConfig bound_to(std::string_view id);

  // The file's text. Fails (WriteFailed) only on text that is not valid UTF-8, which TOML cannot
  // hold: callers then keep the old file rather than write a broken one.
  Result<std::string> text() const;
  // The bound board's id when [board] has a non-empty one, untrimmed.
  std::optional<std::string> board_id() const;
  // The [agent] table, or the defaults it stands for when the file has none.
  AgentConfig agent_config() const;
  // The speed `[board] baud` asks espflash to flash at, for the file in `dir`; a speed of 0 is
  // the file's error (Error::Config naming it), for the commands that flash.
  Result<std::optional<uint32_t>> flash_speed(const std::filesystem::path& dir) const;
};

// Reads a TOML text into ProjectConfig or Names. Any problem is Error::Config naming `path`,
// prefixed "line N: " when the problem has a place in the text.
template <typename T>
Result<T> parse(std::string_view text, const std::filesystem::path& path);
template <>
Result<ProjectConfig> parse<ProjectConfig>(std::string_view text,
                                           const std::filesystem::path& path);
template <>
Result<Names> parse<Names>(std::string_view text, const std::filesystem::path& path);

// The text of a configuration file, nothing when it does not exist; any other read failure is
// Error::Config naming the file.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& file);

}  // namespace korl_core::config
