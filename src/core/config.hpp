// The project file korl.toml (the board a project is bound to and its agent policy), the board
// names of boards.toml, and the choice of the board a command addresses.
//
// Both files are read strictly (unknown keys, keys given twice and values of the wrong kind are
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

#include "core/board.hpp"
#include "core/error.hpp"

namespace korl_core::config {

struct ProjectConfig;
struct Names;

// ---------------------------------------------------------------------------------------------
// korl.toml

struct BoardBinding {
  // A board id or a board name; kept exactly as written, spaces included.
  std::optional<std::string> id;
  std::optional<uint32_t> baud;
  bool operator==(const BoardBinding&) const = default;
};

// What agents may do to a project's boards; see AgentPolicy for what it means.
enum class Action { Flash, Erase, Reset };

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

// ---------------------------------------------------------------------------------------------
// Agent policy

std::string_view action_name(Action action);  // "flash", "erase", "reset"
std::optional<Action> action_from_name(std::string_view name);
void to_json(nlohmann::ordered_json& j, Action action);
// Only the three lower-case names read; anything else is a JSON read error.
Result<Action> action_from_json(const nlohmann::ordered_json& j);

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

// ---------------------------------------------------------------------------------------------
// boards.toml

bool valid_board_name(std::string_view name);

struct Names {
  // Board id -> name, in byte order of the id.
  std::map<std::string, std::string> names;
  bool operator==(const Names&) const = default;

  static std::filesystem::path path();  // boards.toml in the home folder
  // A missing file is an empty set of names.
  static Result<Names> load();
  static Result<Names> load_from(const std::filesystem::path& file);
  // Replaces the file whole; on failure the old file stays as it was.
  Result<void> save() const;
  Result<void> save_to(const std::filesystem::path& file) const;
  // The file's text; fails (WriteFailed) on an id or name that is not valid UTF-8.
  Result<std::string> text() const;

  // Stores `name` for the board, replacing any name it had under any letter case of its id.
  Result<void> set(std::string_view id, std::string_view name);
  // The name of the board whose id equals `id` ignoring ASCII case.
  std::optional<std::string> name_of(std::string_view id) const;
  // The id of the first board, in id order, named exactly `name`.
  std::optional<std::string> id_named(std::string_view name) const;
};

struct Named {
  std::string id;
  std::string name;
  bool operator==(const Named&) const = default;
};

// Names the board given by id, current name or port path, and saves boards.toml.
Result<Named> name_board(std::string_view board, std::string_view name);

// ---------------------------------------------------------------------------------------------
// The board a command addresses

// How the board was chosen, in the order the rules are tried.
enum class ChoiceSource {
  Given,        // the caller named it by board id or port path
  GivenName,    // the caller's text is exactly a name in boards.toml
  FromProject,  // the project's [board] id, or the port it pins for espflash
  OnlyBoard,    // nothing named it and it is the one development board attached
};

// The JSON word of a source: "flag", "name", "project", "single".
std::string_view selected_by(ChoiceSource source);

struct ChosenBoard {
  std::string id;    // the board id; for a port that is not attached, the port path
  std::string port;  // the port path to open
  std::optional<std::string> name;
  ChoiceSource source = ChoiceSource::Given;
  bool operator==(const ChosenBoard&) const = default;
};
// {"id", "port", "name" (left out when the board has none), "selected_by"}.
void to_json(nlohmann::ordered_json& j, const ChosenBoard& board);

// Chooses the board for a command: the given text (board id, board name or port path), else the
// project's bound board, else its pinned port, else the only attached board. Reading korl.toml,
// boards.toml and the port list must all succeed, even when a port is given.
Result<ChosenBoard> resolve_board(const std::optional<std::filesystem::path>& dir,
                                  std::optional<std::string_view> text);
// The rules alone, on what resolve_board gathered.
Result<ChosenBoard> resolve(const ProjectConfig& project, const Names& names,
                            std::span<const Attached> attached,
                            std::optional<std::string_view> text,
                            std::optional<std::string_view> pinned);
// The attached board that `text` names (a name, an id ignoring ASCII case, or an exact path); a
// text beginning with "/" that matches none is taken as a port path. Otherwise BoardNotAttached.
Result<ChosenBoard> find(std::string_view text, ChoiceSource source, const Names& names,
                         std::span<const Attached> attached);
ChosenBoard target(std::string_view id, std::string_view port, ChoiceSource source,
                   const Names& names);

}  // namespace korl_core::config
