// What the commands that flash a board share: the project and board they work on, and the lines
// they print about the hub, the flash's progress and what a person must do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/stop.hpp"
#include "core/base/error.hpp"
#include "core/device/recover.hpp"
#include "core/hub/client.hpp"
#include "core/project/cargo.hpp"
#include "core/project/config/choice.hpp"

namespace korl_cli {

struct FlashPlan {
  korl_core::cargo::Project project;
  // None only for `flash -i` when no board was named and none or several are attached: espflash
  // then asks, or fails on its own.
  std::optional<korl_core::config::ChosenBoard> target;
  std::optional<korl_core::Error> unresolved;  // why there is no target
  std::optional<uint32_t> baud;  // the flashing speed: the flag, else korl.toml's, else espflash's
  std::optional<uint32_t> monitor_speed;  // when the board is followed after the flash
};

// The beginning `flash` and `run` share: the project, its korl.toml and the board (a failure first
// prints what a person must do, when the diagnosis knows), then the flashing tools and, when the
// board is followed after the flash (`follows`), the monitor speed. `run` passes no baud and
// interactive off.
korl_core::Result<FlashPlan> begin_flash(std::string_view dir, std::optional<std::string_view> port,
                                         std::optional<uint32_t> baud, bool interactive,
                                         bool is_run, bool follows);
// The build with its events, after the command has said what it is doing; nothing when there
// are arguments for cargo espflash, which then builds the project itself with them.
korl_core::Result<void> build_first(const FlashPlan& plan, const std::vector<std::string>& extra,
                                    bool json);

// Serves this process's hub while the command runs, unless another process serves one; an end
// of the process that skips unwinding still takes the socket away.
stop::LastStep serve_while_running(const std::shared_ptr<korl_core::hub::client::Link>& link);
// How the command's session follower goes on: it ends when the command is asked to stop, and
// after the hub went away it attaches to `board` again with `options` and says so.
korl_core::hub::client::Following following(
    const std::shared_ptr<korl_core::hub::client::Link>& link, std::string board,
    korl_core::hub::MonitorOptions options);

// "<server> holds the boards; going through it" when the handle reaches another process's hub.
void hub_notice(const korl_core::hub::client::HubHandle& handle);
// The status line before the second flash attempt at 115200 baud.
void retry_notice();
// Each item of a flash's output: the tool's lines on standard error, the progress as `flashing`
// events (JSON) or the bar (a terminal).
korl_core::hub::client::Progress flash_progress(bool json);
// The "needs a person:" line of a diagnosis, when there is one.
void print_needs_human(const std::optional<korl_core::recover::NeedsHuman>& diagnosis);
// " <port>[ (<name>)][ at <speed> baud]" for the status lines that name the board.
std::string target_text(const korl_core::config::ChosenBoard& target, std::optional<uint32_t> baud);
// The text without white space at its end, for status lines whose last part may be empty.
std::string trimmed_end(std::string text);
// Whether standard input is a terminal (a person may answer).
bool stdin_is_terminal();

}  // namespace korl_cli
