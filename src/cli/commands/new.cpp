// `korl new`: a project for a chip or board from esp-generate, completed with korl's own files.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/stop.hpp"
#include "core/agent/connect.hpp"
#include "core/base/text.hpp"
#include "core/project/scaffold.hpp"
#include "core/sys/paths.hpp"

namespace korl_cli {

namespace scaffold = korl_core::scaffold;
using korl_core::Result;

namespace {

// The way to the new project from the working folder, as the user would type it: the path below
// it when the project lies inside, else the whole path (a way up through ".." would depend on
// how the shell came to its folder).
std::string from_here(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (!ec) {
    const std::filesystem::path below = folder.lexically_relative(here);
    if (!below.empty() && *below.begin() != ".." && below != ".") return below.string();
  }
  return folder.string();
}

}  // namespace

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
  // A --dir that did not exist yet could not be made canonical before; the project can.
  folder = korl_core::paths::absolute(folder);
  output::ok("created " + korl_core::text::in_sentence(folder.string()));
  if (request.board_id) {
    output::ok(fmt::format("bound to board {} in korl.toml",
                           korl_core::text::in_sentence(*request.board_id)));
  }
  output::ok(
      "wrote AGENTS.md: the korl loop, the board's pins and the esp-hal version for coding agents");
  output::ok(fmt::format("next: cd {} && korl run", korl_core::clients::quote(from_here(folder))));
  return {};
}

}  // namespace korl_cli
