// Kept out of any one command's file: flash, run, monitor and the board commands serve and follow
// through the hub, and name the board in their status lines, the same way.
#include "cli/commands/board_route.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "core/base/text.hpp"
#include "core/sys/paths.hpp"

namespace korl_cli {

namespace client = korl_core::hub::client;

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

void hub_notice(const client::HubHandle& handle) {
  if (auto server = handle.server()) {
    output::status(fmt::format("{} holds the boards; going through it", *server));
  }
}

std::string target_text(const korl_core::config::ChosenBoard& target,
                        std::optional<uint32_t> baud) {
  // The name comes from boards.toml, the port perhaps from the project's korl.toml.
  std::string text = " " + korl_core::text::isolated(target.port);
  if (target.name) text += fmt::format(" ({})", korl_core::text::isolated(*target.name));
  if (baud) text += fmt::format(" at {} baud", *baud);
  return text;
}

std::string trimmed_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

stop::LastStep serve_while_running(const std::shared_ptr<client::Link>& link) {
  if (auto served = link->serve(); !served) {
    output::warn("other programs cannot share the board while this runs: " +
                 served.error().message());
  }
  return stop::LastStep([weak = std::weak_ptr<client::Link>(link)] {
    if (auto held = weak.lock(); held && held->serving()) {
      ::unlink(korl_core::paths::hub_socket().c_str());
    }
  });
}

client::Following following(const std::shared_ptr<client::Link>& link, std::string board,
                            korl_core::hub::MonitorOptions options) {
  client::Following follow;
  follow.interrupt = stop::flag();
  follow.link = link;
  follow.board = std::move(board);
  follow.options = std::move(options);
  follow.say = [](const std::string& text) { output::status(text); };
  return follow;
}

}  // namespace korl_cli
