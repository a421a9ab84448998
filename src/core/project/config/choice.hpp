// The choice of the board a command addresses.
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
#include "core/device/board.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"

namespace korl_core::config {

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
// boards.toml and the port list must all succeed, even when a port is given. A path that no
// listing knows is refused when it cannot be a serial port (BoardNotAttached when it does not
// exist), before a command builds or asks anything of it.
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
// The boards this computer knows (attached ones by id, port and name, named ones by id and name)
// whose spelling is nearest to a text that named none of them, as text::nearest finds them:
// what people meant by a mistyped name. A board the text itself names is no suggestion.
// `mistakes`, when given, receives how far the nearest are.
std::vector<std::string> closest_boards(std::string_view text, const Names& names,
                                        std::span<const Attached> attached,
                                        std::size_t* mistakes = nullptr);

}  // namespace korl_core::config
