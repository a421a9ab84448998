// What the commands that reach one board share (flash and run, monitor, and the board commands'
// notice): whether a person at a terminal may take espflash's own tools, the hub served and a
// session followed while the command runs, and the status lines that name the board and the hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/stop.hpp"
#include "core/hub/client.hpp"
#include "core/project/config/choice.hpp"

namespace korl_cli {

// What serve_while_running gives: at its end, before the command stops serving, the writes to
// boards that the hub runs for other processes are finished, each said once with whose it is;
// a stop signal meanwhile cuts them, saying what it cut. From the command's stop, or its end,
// the hub takes no new writes for others. An end of the process that skips unwinding still takes
// the socket away.
class Serving {
 public:
  explicit Serving(const std::shared_ptr<korl_core::hub::client::Link>& link);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  std::weak_ptr<korl_core::hub::client::Link> link_;
  stop::LastStep gone_;
  stop::OnStop closing_;
};
// Serves this process's hub while the command runs, unless another process serves one.
Serving serve_while_running(const std::shared_ptr<korl_core::hub::client::Link>& link);
// How the command's session follower goes on: it ends when the command is asked to stop, and
// after the hub went away it attaches to `board` again with `options` and says so.
korl_core::hub::client::Following following(
    const std::shared_ptr<korl_core::hub::client::Link>& link, std::string board,
    korl_core::hub::MonitorOptions options);

// The hub link a command reaches its board through. A process that holds the boards and does
// not answer is waited for and named, within the command's time limit when it has one and until
// `stops` is raised (none: the command's stop); the failure is the one the command reports.
korl_core::Result<std::shared_ptr<korl_core::hub::client::Link>> open_link(
    std::string client, std::optional<std::uint64_t> limit_seconds = std::nullopt,
    std::shared_ptr<std::atomic<bool>> stops = nullptr);

// "<server> holds the boards; going through it" when the handle reaches another process's hub;
// from now on the handle says here what a write of the command waits for there.
void hub_notice(korl_core::hub::client::HubHandle& handle);
// " <port>[ (<name>)][ at <speed> baud]" for the status lines that name the board.
std::string target_text(const korl_core::config::ChosenBoard& target, std::optional<uint32_t> baud);
// The text without white space at its end, for status lines whose last part may be empty.
std::string trimmed_end(std::string text);
// Whether standard input is a terminal (a person may answer).
bool stdin_is_terminal();

}  // namespace korl_cli
