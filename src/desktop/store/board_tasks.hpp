// The short pieces of work the board page gives one board (read what the board says about
// itself, erase its flash, reset it) and the board monitors that the store keeps per board. The
// store's operations that drive them are members of Store, defined with these helpers in
// board_tasks.cpp.
//
// Every board task goes through the store's hub as "korl desktop". The hub takes one turn per
// board for every exclusive use of its port, whoever the holder, so a task on a board that this
// application is flashing waits for the flash to end instead of running a second tool on the port.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/hub/espflash.hpp"
#include "core/project/config/names.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/store/events.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::hub {
class Hub;
}

namespace korl_desktop::store {

// What a task's work gives back: the board's facts for a ReadInfo, nothing for the others.
using TaskOutcome = korl_core::Result<std::optional<korl_core::espflash::BoardInfo>>;

// The outcome of the last information read of a board: the facts, or the sentence of the failure.
using InfoRead = std::expected<korl_core::espflash::BoardInfo, std::string>;

// What naming a board gives: the board id with its new name, or why it could not be named.
using Naming = korl_core::Result<korl_core::config::Named>;

// A board monitor whose board has been away this long rests: its worker and pump would wake for
// nothing. The board's session stays open, its reader waiting for the board without cost, and
// takes the board's first lines the moment it is back; the monitor starts again when the store
// sees the board back and shows them from where it stopped. A shorter absence (a reset or a
// flash that makes the board's USB port go and come back) leaves it watching.
inline constexpr std::chrono::seconds kMonitorLetsGoAfter{60};

// The store's record of one board's monitor.
struct Monitoring {
  korl_ui::Entity<monitor::BoardMonitor> monitor;
  korl_ui::Subscription subscription;  // keeps the store told of the monitor's changes
  // Since when, on the app's clock, the board of a watching monitor has been away.
  std::optional<korl_ui::TimePoint> away_since;
  bool let_go = false;  // rested by the store while its board is away, to start when it is back
};

// "Reading board info from {label}…" and the like.
std::string task_start_text(BoardTask task, std::string_view label);
// The words for a task that ended: its success or failure title, with the error's sentence.
Report task_report(BoardTask task, std::string_view label, const TaskOutcome& outcome);
// "this app, resetting it" and the like.
std::string_view task_user_text(BoardTask task);

// The work of a task, for the background executor: espflash must be in korl's bin folder for an
// erase or a read; the board is used through the hub under `holder`.
TaskOutcome run_board_task(BoardTask task, korl_core::hub::Hub& hub, const std::string& board,
                           std::string_view holder);

}  // namespace korl_desktop::store
