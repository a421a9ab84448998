// Choosing the board a command addresses, and naming boards by the port they sit on.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/model/espflash.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::config {
namespace fs = std::filesystem;

std::string_view selected_by(ChoiceSource source) {
  switch (source) {
    case ChoiceSource::Given:
      return "flag";
    case ChoiceSource::GivenName:
      return "name";
    case ChoiceSource::FromProject:
      return "project";
    case ChoiceSource::OnlyBoard:
      return "single";
  }
  return "flag";
}

void to_json(nlohmann::ordered_json& j, const ChosenBoard& board) {
  j = nlohmann::ordered_json::object();
  j["id"] = board.id;
  j["port"] = board.port;
  if (board.name) j["name"] = *board.name;
  j["selected_by"] = selected_by(board.source);
}

ChosenBoard target(std::string_view id, std::string_view port, ChoiceSource source,
                   const Names& names) {
  return ChosenBoard{std::string(id), std::string(port), names.name_of(id), source};
}

Result<ChosenBoard> find(std::string_view text, ChoiceSource source, const Names& names,
                         std::span<const Attached> attached) {
  std::optional<std::string> named = names.id_named(text);
  std::string_view wanted = named ? std::string_view(*named) : text;
  for (const auto& board : attached) {
    if (text::iequals_ascii(board.id, wanted) || board.path == wanted) {
      return target(board.id, board.path, source, names);
    }
  }
  // An unlisted port (Bluetooth, an unknown bridge) can still be opened by its path.
  if (!wanted.empty() && wanted.front() == '/') return target(wanted, wanted, source, names);
  return fail(error::BoardNotAttached{std::string(text)});
}

Result<ChosenBoard> resolve(const ProjectConfig& project, const Names& names,
                            std::span<const Attached> attached,
                            std::optional<std::string_view> text,
                            std::optional<std::string_view> pinned) {
  if (text) {
    auto source = names.id_named(*text) ? ChoiceSource::GivenName : ChoiceSource::Given;
    return find(*text, source, names, attached);
  }
  if (auto bound = project.board_id()) {
    return find(*bound, ChoiceSource::FromProject, names, attached);
  }
  if (pinned) return find(*pinned, ChoiceSource::FromProject, names, attached);
  if (attached.size() == 1) {
    return target(attached[0].id, attached[0].path, ChoiceSource::OnlyBoard, names);
  }
  std::vector<std::string> ports;
  for (const auto& board : attached) {
    auto name = names.name_of(board.id);
    ports.push_back(name ? fmt::format("{} ({})", board.path, *name) : board.path);
  }
  return fail(error::PortRequired{std::move(ports)});
}

Result<ChosenBoard> resolve_board(const std::optional<fs::path>& dir,
                                  std::optional<std::string_view> text) {
  ProjectConfig project;
  std::optional<std::string> pinned;
  if (dir) {
    project = KORL_TRY(ProjectConfig::load(*dir));
    pinned = espflash::pinned_port(*dir);
  }
  Names names = KORL_TRY(Names::load());
  std::vector<Attached> boards = KORL_TRY(attached());
  return resolve(project, names, boards, text, pinned);
}

Result<Named> name_board(std::string_view board, std::string_view name) {
  // Held from the read to the rename, so that two namings at once both survive.
  const fs::path file = Names::path();
  paths::mark_home();
  Fd held = KORL_TRY(files::lock_edits(file));
  Names names = KORL_TRY(Names::load_from(file));
  std::string id;
  if (auto named = names.id_named(board)) {
    id = *named;
  } else {
    // An id is typed in any letter case; the board keeps the spelling it reports itself, or the
    // one its name was stored under.
    std::vector<Attached> boards = KORL_TRY(attached());
    const bool path = !board.empty() && board.front() == '/';
    auto match = std::ranges::find_if(boards, [&](const Attached& a) {
      return path ? a.path == board : text::iequals_ascii(a.id, board);
    });
    auto stored = std::ranges::find_if(names.names, [&](const auto& entry) {
      return !path && text::iequals_ascii(entry.first, board);
    });
    id = match != boards.end()         ? match->id
         : stored != names.names.end() ? stored->first
                                       : std::string(board);
  }
  KORL_CHECK(names.set(id, name));
  KORL_CHECK(names.save_to(file));
  return Named{std::move(id), std::string(name)};
}

}  // namespace korl_core::config
