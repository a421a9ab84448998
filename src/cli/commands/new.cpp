// `korl new`: a project for a chip or board from esp-generate, completed with korl's own files.
#include <unistd.h>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/stop.hpp"
#include "core/project/scaffold.hpp"
#include "core/sys/paths.hpp"

namespace korl_cli {

namespace scaffold = korl_core::scaffold;
using korl_core::Result;

Result<void> run_new(const New& request) {
  if (request.interactive && ::isatty(STDIN_FILENO) == 0) {
    return korl_core::fail(korl_core::error::NotATty{"korl new -i"});
  }
  auto optional = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  auto target = KORL_TRY(scaffold::resolve(optional(request.chip), optional(request.board)));
  scaffold::NewProject project{
      .name = request.name,
      .dir = korl_core::paths::absolute(request.dir),
      .options = request.options,
      .port = request.port,
      .board_id = request.board_id,
      .interactive = request.interactive,
  };
  output::status(
      fmt::format("creating {} for the {} with esp-generate", request.name, target.chip->name));
  // esp-generate's own output goes to standard error, which keeps standard output for korl.
  auto folder =
      KORL_TRY(scaffold::create(*target.chip, target.board, project,
                                korl_core::exec::ToStderr{stop::flag(), request.interactive}));
  output::ok("created " + folder.string());
  if (request.board_id)
    output::ok(fmt::format("bound to board {} in korl.toml", *request.board_id));
  output::ok(
      "wrote AGENTS.md: the korl loop, the board's pins and the esp-hal version for coding agents");
  output::ok(fmt::format("next: cd {} && korl run", request.name));
  return {};
}

}  // namespace korl_cli
