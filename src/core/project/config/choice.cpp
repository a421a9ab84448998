// Choosing the board a command addresses, and naming boards by the port they sit on.
#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/model/espflash.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/sys/link.hpp"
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

std::vector<std::string> closest_boards(std::string_view text, const Names& names,
                                        std::span<const Attached> attached, std::size_t* mistakes) {
  // The board the text names, when it names one that is not attached, is not offered back.
  const std::optional<std::string> named = names.id_named(text);
  const std::string_view meant = named ? std::string_view(*named) : text;
  std::vector<std::string> spellings;
  // Each spelling once, in the order first offered: a boards.toml of many thousands of names
  // must not cost a look through every spelling so far for each.
  std::unordered_set<std::string> offered;
  auto offer = [&](std::string_view id, std::string_view spelling) {
    if (text::iequals_ascii(id, meant) || spelling == text) return;
    if (offered.emplace(spelling).second) spellings.emplace_back(spelling);
  };
  for (const auto& board : attached) {
    offer(board.id, board.id);
    offer(board.id, board.path);
    if (auto name = names.name_of(board.id)) offer(board.id, *name);
  }
  for (const auto& [id, name] : names.names) {
    offer(id, id);
    offer(id, name);
  }
  std::vector<std::vector<std::string_view>> candidates;
  for (const auto& spelling : spellings) candidates.push_back({spelling});
  std::vector<std::string> out;
  for (std::size_t i : text::nearest(text, candidates, mistakes)) out.push_back(spellings[i]);
  return out;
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
  return fail(error::BoardNotAttached{std::string(text), closest_boards(text, names, attached)});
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
    // Listed in one sentence: a name from boards.toml keeps its direction to itself.
    ports.push_back(name ? fmt::format("{} ({})", board.path, text::isolated(*name)) : board.path);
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
  ChosenBoard chosen = KORL_TRY(resolve(project, names, boards, text, pinned));
  // A path no listing knows is taken as a port only when it may be one: a command would otherwise
  // build for minutes, or hold a hub session, before the open fails.
  const bool listed = std::any_of(boards.begin(), boards.end(),
                                  [&](const Attached& board) { return board.path == chosen.port; });
  if (listed) return chosen;
  if (auto why = monitor::not_a_serial_port(chosen.port)) {
    if (why->errno_value == ENOENT) {
      return fail(error::BoardNotAttached{chosen.port, closest_boards(chosen.port, names, boards)});
    }
    return fail(Error::io(IoError::other(
        fmt::format("{} is no serial port: {}. Pick a board's port or id from `korl devices`.",
                    text::in_sentence(chosen.port), why->text))));
  }
  return chosen;
}

namespace {

// A name is looked up before an id, so a name that is another board's id (attached, or known
// here by its name) would pick this board wherever that one is asked for.
Result<void> refuse_another_boards_id(std::string_view id, std::string_view name,
                                      const Names& names) {
  auto other = [&](std::string_view known) {
    return text::iequals_ascii(known, name) && !text::iequals_ascii(known, id);
  };
  bool taken =
      std::ranges::any_of(names.names, [&](const auto& entry) { return other(entry.first); });
  if (!taken) {
    std::vector<Attached> boards = KORL_TRY(attached());
    taken = std::ranges::any_of(boards, [&](const Attached& a) { return other(a.id); });
  }
  if (!taken) return {};
  return fail(Error::io(IoError::other(
      fmt::format("`{}` is the id of another board: as this board's name it would hide that "
                  "board wherever a board is picked by id. Pick another name.",
                  name))));
}

}  // namespace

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
  KORL_CHECK(refuse_another_boards_id(id, name, names));
  KORL_CHECK(names.set(id, name));
  KORL_CHECK(names.save_to(file));
  return Named{std::move(id), std::string(name)};
}

}  // namespace korl_core::config
