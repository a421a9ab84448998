// The commands that show the compiled-in catalogs of chips and development boards.
#include <unistd.h>

#include <filesystem>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "core/base/text.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/device/board.hpp"
#include "core/monitor/recording.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"
#include "core/sys/link.hpp"
#include "core/sys/paths.hpp"

namespace korl_cli {

namespace fs = std::filesystem;

korl_core::Result<void> run_chips(bool json) {
  if (json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& chip : korl_core::chips::catalog()) all.push_back(chip);
    return output::print_json(all);
  }
  output::write_fd(STDOUT_FILENO, output::chips_table(output::painter()));
  return {};
}

korl_core::Result<void> run_boards(bool json) {
  const auto boards = korl_core::boards::catalog();
  if (json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& board : boards) all.push_back(board);
    return output::print_json(all);
  }
  std::string text;
  for (const auto& b : boards) text += fmt::format("{:<30} {:<10} {}\n", b.id, b.chip, b.name);
  output::write_fd(STDOUT_FILENO, text);
  return {};
}

korl_core::Result<void> run_board(std::string_view id, bool json) {
  const auto* b = KORL_TRY(korl_core::boards::find(id));
  if (json) {
    return output::print_json(*b);
  }
  output::print_board(*b);
  return {};
}

namespace {

// Whether this computer knows the board: it is attached now, has a name already, or has been
// monitored here (its recordings folder exists).
bool seen_here(std::string_view id, const korl_core::config::Names& names,
               std::span<const korl_core::config::Attached> attached) {
  for (const auto& board : attached) {
    if (korl_core::text::iequals_ascii(board.id, id)) return true;
  }
  if (names.name_of(id)) return true;
  std::error_code ec;
  return fs::is_directory(korl_core::recording::board_folder(korl_core::paths::sessions(),
                                                             korl_core::board::BoardId(std::string(id))),
                          ec);
}

// A path names a board only when it is a port: a listed one, or a device an unlisted port can
// be opened as. A mistyped path would otherwise get a name that never applies.
korl_core::Result<void> check_port_path(std::string_view path,
                                        std::span<const korl_core::config::Attached> attached) {
  for (const auto& board : attached) {
    if (board.path == path) return {};
  }
  auto why = korl_core::monitor::not_a_serial_port(path);
  if (!why) return {};
  return korl_core::fail(korl_core::Error::io(korl_core::IoError::other(fmt::format(
      "{} is no serial port: {}. Name a board by its id, or by the port it is plugged into "
      "(`korl devices` lists them)",
      korl_core::text::in_sentence(path), why->text))));
}

// An id this computer has not seen that is one typing mistake from a board it knows is taken
// for that board mistyped: naming it would store a name that never applies, with only a warning
// to show for it.
// Boards of one batch report ids one character apart (a MAC address as the id), so the user may
// insist, and the refusal says how.
korl_core::Result<void> check_unseen_id(std::string_view id, std::string_view name, bool unseen,
                                        const korl_core::config::Names& names,
                                        std::span<const korl_core::config::Attached> attached,
                                        std::vector<std::string>& closest) {
  std::size_t mistakes = 0;
  closest = korl_core::config::closest_boards(id, names, attached, &mistakes);
  if (closest.empty() || mistakes > 1 || unseen) return {};
  return korl_core::fail(korl_core::error::BoardNotAttached{
      .value = std::string(id), .closest = closest, .naming = std::string(name)});
}

}  // namespace

korl_core::Result<void> run_boards_name(std::string_view board, std::string_view name,
                                        bool unseen) {
  const auto names = KORL_TRY(korl_core::config::Names::load());
  const auto attached = KORL_TRY(korl_core::config::attached());
  const bool named_now = names.id_named(board).has_value();
  if (!named_now && board.starts_with('/')) KORL_CHECK(check_port_path(board, attached));
  const bool by_id = !named_now && !board.starts_with('/');
  const bool seen = !by_id || seen_here(board, names, attached);
  std::vector<std::string> closest;
  if (!seen) KORL_CHECK(check_unseen_id(board, name, unseen, names, attached, closest));
  auto named = KORL_TRY(korl_core::config::name_board(board, name));
  if (!seen) {
    const std::string meant =
        closest.empty() ? std::string()
                        : fmt::format(" (did you mean {}?)", korl_core::text::join_or(closest));
    output::warn(
        fmt::format("no board {} has been seen on this computer{}; the name is kept for "
                    "when it is plugged in (`korl devices` lists the boards attached now)",
                    korl_core::text::in_sentence(named.id), meant));
  }
  output::print_named(named.id, named.name);
  return {};
}

}  // namespace korl_cli
