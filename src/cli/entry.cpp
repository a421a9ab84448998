#include "cli/entry.hpp"

#include <csignal>
#include <cstdlib>

#include "cli/output.hpp"

namespace korl_cli {

int main(int argc, char** argv) {
  // A reader that goes away (korl devices | head) must end korl with a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  Cli cli = Cli::parse(argc, argv);
  std::size_t index = cli.command.index();
  auto result = run(std::move(cli));
  if (notice_due(index)) update_notice();
  return finish(result);
}

bool notice_due(std::size_t index) {
  auto name = command_name(index);
  return name != "doctor" && name != "mcp" && name != "update";
}

void update_notice() {
  if (std::getenv("KORL_NO_UPDATE_CHECK") != nullptr) return;
  // The update-check cache and its daily background refresh belong to the update module, which
  // this build does not contain yet: until it does, no newer release is ever known here.
}

int finish(const korl_core::Result<void>& result) {
  if (result) return 0;
  switch (result.error().code()) {
    case korl_core::ErrorCode::Interrupted:
      return 130;
    case korl_core::ErrorCode::Timeout:
      output::error(result.error());
      return 124;
    default:
      output::error(result.error());
      return 1;
  }
}

}  // namespace korl_cli
