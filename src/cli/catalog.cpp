// The commands that show the compiled-in catalogs of chips and development boards.
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "core/project/config/config.hpp"
#include "core/project/config/names.hpp"

namespace korl_cli {

korl_core::Result<void> run_chips(bool json) {
  if (json) {
    // Starting from an explicit array makes an empty catalog print as [], where a
    // default-constructed value would print as null.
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
  // Widths are minimums: a 12-character id gets 18 spaces of padding plus the separator, so the
  // chip starts at column 32, while an id over 30 characters is not cut and pushes its row right.
  for (const auto& b : boards) text += fmt::format("{:<30} {:<10} {}\n", b.id, b.chip, b.name);
  output::write_fd(STDOUT_FILENO, text);
  return {};
}

korl_core::Result<void> run_board(std::string_view id, bool json) {
  // A failed lookup returns its error from here, before either output form dereferences the
  // pointer.
  const auto* b = KORL_TRY(korl_core::boards::find(id));
  if (json) {
    return output::print_json(*b);
  }
  output::print_board(*b);
  return {};
}

korl_core::Result<void> run_boards_name(std::string_view board, std::string_view name) {
  auto named = KORL_TRY(korl_core::config::name_board(board, name));
  // Reports the id and name that name_board returned, not the arguments as typed.
  output::print_named(named.id, named.name);
  return {};
}

}  // namespace korl_cli
