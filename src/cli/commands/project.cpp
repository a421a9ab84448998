// The commands that describe a project and the shell environment: resolved dependencies, the
// context agents are given, and the exports a shell start-up file evaluates.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "core/project/cargo.hpp"
#include "core/project/context.hpp"
#include "core/project/deps.hpp"
#include "core/sys/paths.hpp"
#include "core/toolchain/env.hpp"

namespace korl_cli {

using korl_core::Result;

// A project that cannot be opened or read returns its failure before anything is printed. The
// plain form is one line per dependency, such as "esp-hal 1.0.0", built whole and written once.
Result<void> run_deps(std::string_view dir, bool json) {
  auto project = KORL_TRY(korl_core::cargo::Project::open(korl_core::paths::absolute(dir)));
  auto deps = KORL_TRY(korl_core::deps::read(project));
  if (json) {
    return output::print_json(deps);
  }
  std::string text;
  for (const auto& d : deps) text += d.name + " " + d.version + "\n";
  output::write_fd(STDOUT_FILENO, text);
  return {};
}

Result<void> run_context(std::string_view dir, std::optional<std::string_view> board, bool json) {
  auto context = KORL_TRY(korl_core::context::gather(korl_core::paths::absolute(dir), board));
  // The attached devices are filled in here, apart from gather, and must be set before either form
  // is made, since both are built from this one context.
  context.attached = korl_core::context::attached();
  if (json) {
    return output::print_json(KORL_TRY(korl_core::context::json_form(context)));
  }
  output::write_fd(STDOUT_FILENO, korl_core::context::markdown(context));
  return {};
}

Result<void> run_env() {
  auto lines = KORL_TRY(korl_core::env::shell_exports());
  // A failure returns before the first write, so a shell that evaluates the output gets no partial
  // list of exports.
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  output::write_fd(STDOUT_FILENO, text);
  return {};
}

}  // namespace korl_cli
