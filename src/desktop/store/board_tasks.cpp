/*
 * Runs short jobs on a board (reset, flash erase, info read) off the store's thread, brings their
 * outcomes back into the store as events, and starts, rests and stops the board monitors. A job is
 * entered in `board_tasks`, announced, run by `run_board_task` against the hub, then removed and
 * reported by its completion callback. `board_info` and `monitors` are keyed by the board's text
 * in ASCII lower case, while `board_tasks` and `board_jobs` keep the caller's spelling. Monitors
 * outlive a stop, so a later start finds the same one.
 */
#include "desktop/store/board_tasks.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/hub/flash_lock.hpp"
#include "core/hub/hub.hpp"
#include "core/project/config/names.hpp"
#include "core/toolchain/tools.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::store {
namespace {

using korl_core::Result;
using korl_core::espflash::BoardInfo;
using korl_core::espflash::Port;

// The first three are fmt templates with one `{}` for the board's label; `user` is shown as it
// stands.
struct Words {
  const char* start;
  const char* done;
  const char* failed;
  const char* user;
};

// Indexed by BoardTask.
constexpr std::array<Words, 3> kWords = {{
    {"Resetting {}\u2026", "{} was reset", "Could not reset {}", "this app, resetting it"},
    {"Erasing {}\u2026", "Flash erased on {}", "Could not erase {}", "this app, erasing it"},
    {"Reading board info from {}\u2026", "Read board info from {}",
     "Could not read board info from {}", "this app, reading board info"},
}};

// The table's rows must keep the enumerators' order; `at` throws for a value past the last row.
const Words& words(BoardTask task) { return kWords.at(static_cast<size_t>(task)); }

Result<void> espflash_installed() {
  const std::array tools = {korl_core::tools::Tool::Espflash};
  return korl_core::tools::ensure(tools);
}

}  // namespace

// The template is picked at run time, hence `fmt::runtime`: a malformed one throws when used
// instead of failing the build. Reset with the label "Bench" gives "Resetting Bench…".
std::string task_start_text(BoardTask task, std::string_view label) {
  return fmt::format(fmt::runtime(words(task).start), label);
}

// A failure always carries a detail, which the completion in `Store::board_task` relies on when it
// dereferences it.
Report task_report(BoardTask task, std::string_view label, const TaskOutcome& outcome) {
  if (outcome) return Report{fmt::format(fmt::runtime(words(task).done), label), std::nullopt, false};
  return Report{fmt::format(fmt::runtime(words(task).failed), label),
                wording::error(outcome.error()), true};
}

std::string_view task_user_text(BoardTask task) { return words(task).user; }

// Runs on a background thread, so it works only with its arguments and never with the store.
TaskOutcome run_board_task(BoardTask task, korl_core::hub::Hub& hub, const std::string& board,
                           std::string_view holder) {
  switch (task) {
    case BoardTask::Reset:
      KORL_CHECK(hub.reset(board, holder));
      return std::nullopt;
    case BoardTask::Erase:
      // Checked before the borrow, so that a missing tool fails the task without taking the board.
      KORL_CHECK(espflash_installed());
      return hub.borrow(board, holder, [](const Port& port, korl_core::Fd& lock) -> TaskOutcome {
        // What espflash says while erasing is of no use to the person; only its end counts. The
        // tool holds the port's lock along, so that the port stays shut to readers until it
        // has gone.
        KORL_CHECK(korl_core::espflash::erase_flash(
            port.path, korl_core::exec::Lines{[](std::string) {}},
            korl_core::hub::flash_lock::held_along(lock)));
        return std::nullopt;
      });
    case BoardTask::ReadInfo:
      KORL_CHECK(espflash_installed());
      return hub.borrow(board, holder, [](const Port& port) -> TaskOutcome {
        return korl_core::espflash::board_info(port.path);
      });
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return std::nullopt;
}

// ---- the store's board tasks, names and monitors

void Store::read_board_info(const std::string& board, Context& cx) {
  board_task(board, BoardTask::ReadInfo, cx);
}

// `stop` is called while looping over `running`, so it must not remove entries from that map.
void Store::erase_board(const std::string& board, Context& cx) {
  // Before any job stops: a refused erase leaves them as they are.
  if (refused_while_quitting(
          fmt::format(fmt::runtime(words(BoardTask::Erase).failed), live.label(board)), cx)) {
    return;
  }
  // Whatever board they are on: a job that flashes or follows any board is no place to erase.
  for (const auto& [id, run] : running) stop(id, cx);
  board_task(board, BoardTask::Erase, cx);
}

void Store::reset_board(const std::string& board, Context& cx) {
  board_task(board, BoardTask::Reset, cx);
}

void Store::board_task(const std::string& board, BoardTask task, Context& cx) {
  // The work holds the hub itself, since the store may be gone before the tool ends.
  auto share = hub;
  // A second request under the same spelling is dropped without an event. "C3BENCH" and "c3bench"
  // are two keys, so both are accepted and take turns in the hub.
  if (board_tasks.contains(board)) return;
  board_tasks.emplace(board, task);
  cx.notify();
  // Taken once: the end title names the board as the start did, even if it is renamed meanwhile.
  std::string label = live.label(board);
  cx.emit(StoreEvent{StoreEvent::BoardTaskStarted{board, task_start_text(task, label)}});
  // Weak, so that a running task does not keep the store alive; if the store has gone, the outcome
  // is dropped.
  auto weak = cx.weak();
  // Any handle replaced here belongs to a task that has ended, because the check on `board_tasks`
  // lets no second one in before that.
  board_jobs[board] = cx.app().spawn_background<TaskOutcome>(
      [share, board, task] { return run_board_task(task, *share, board, kHolder); },
      [weak, board, task, label](korl_ui::App& app, TaskOutcome outcome) {
        auto store = weak.upgrade();
        if (!store) return;
        app.update(*store, [&](Store& self, Context& cx) {
          // Removed before the end is announced, so that whoever hears of it finds the board free
          // for another task.
          self.board_tasks.erase(board);
          Report report = task_report(task, label, outcome);
          // The last read wins: a failure replaces facts read earlier. This must come before
          // `report` is moved into the event.
          if (task == BoardTask::ReadInfo) {
            self.board_info.insert_or_assign(
                korl_core::text::to_lower_ascii(board),
                outcome ? InfoRead(**outcome) : InfoRead(std::unexpect, *report.detail));
          }
          cx.emit(StoreEvent{StoreEvent::BoardTaskDone{board, std::move(report), task}});
          cx.notify();
        });
      });
}

korl_ui::Task Store::name_board(std::string board, std::string name, Context& cx,
                                std::function<void(korl_ui::App&, Naming)> done) {
  auto weak = cx.weak();
  return cx.app().spawn_background<Naming>(
      [board = std::move(board), name = std::move(name)] {
        return korl_core::config::name_board(board, name);
      },
      [weak, done = std::move(done)](korl_ui::App& app, Naming named) {
        auto store = weak.upgrade();
        if (!store) {
          // The naming work has already run by now, so this does not mean that the name was left
          // unchanged.
          done(app, korl_core::fail(korl_core::Error{korl_core::error::Interrupted{}}));
          return;
        }
        if (named) {
          app.update(*store, [&](Store& self, Context& cx) {
            for (auto& present : self.live.boards) {
              // Matched by the id that came back, as the caller may have named the board by its
              // port path.
              if (korl_core::text::iequals_ascii(present.id, named->id)) {
                present.name = named->name;
                break;
              }
            }
            cx.notify();
          });
        }
        // Called after the update, so that `done` already sees the new name in the store.
        done(app, std::move(named));
      });
}

// Null means that no read has ended yet; a failed read gives a non-null result holding its
// sentence. The pointer leads into the store's map, so don't keep it across updates.
const InfoRead* Store::info(std::string_view board) const {
  auto found = board_info.find(korl_core::text::to_lower_ascii(board));
  return found == board_info.end() ? nullptr : &found->second;
}

std::vector<std::string> Store::users(std::string_view board) const {
  std::vector<std::string> users;
  for (const auto& [id, run] : running) {
    const auto& session = run.session.read();
    const Opened* opened = project(id);
    if (opened == nullptr) continue;
    auto key = session_board(session, live);
    // A session counts if either its board id or its port matches, since `board` may be given
    // either way.
    const bool here = (key && korl_core::text::iequals_ascii(*key, board)) ||
                      (session.port() && korl_core::text::iequals_ascii(*session.port(), board));
    if (!here) continue;
    if (std::holds_alternative<session::phase::Flashing>(session.phase())) {
      users.push_back(fmt::format("{}, flashing it", opened->project.name));
    } else if (std::holds_alternative<session::phase::Running>(session.phase())) {
      users.push_back(fmt::format("{}, running on it", opened->project.name));
    }
  }
  // A rested or stopped monitor is not alive and so is not listed.
  if (auto watching = monitor(board); watching && watching->read().alive()) {
    users.emplace_back("the board monitor");
  }
  if (auto task = board_tasks.find(std::string(board)); task != board_tasks.end()) {
    users.emplace_back(task_user_text(task->second));
  }
  for (const auto& present : live.boards) {
    if (!korl_core::text::iequals_ascii(present.id, board)) continue;
    if (present.holder) {
      if (auto who = wording::holder_name(*present.holder)) users.push_back(std::move(*who));
    }
    break;
  }
  return users;
}

std::optional<korl_ui::Entity<monitor::BoardMonitor>> Store::monitor(std::string_view board) const {
  auto found = monitors.find(korl_core::text::to_lower_ascii(board));
  if (found == monitors.end()) return std::nullopt;
  return found->second.monitor;
}

void Store::start_monitor(const std::string& board, Context& cx) {
  auto& app = cx.app();
  const uint32_t baud = settings_of(app).boards.monitor_baud;
  auto key = korl_core::text::to_lower_ascii(board);
  auto found = monitors.find(key);
  if (found == monitors.end()) {
    // Made once per board and reused, so that its console survives a stop and a new start.
    auto made = app.make<monitor::BoardMonitor>(korl_core::board::BoardId(board), hub, app);
    auto weak = cx.weak();
    // Passes the monitor's changes on to those who observe the store. The store owns the
    // subscription, so the callback holds it weakly.
    auto subscription = app.observe(made, [weak](korl_ui::App& app) {
      if (auto store = weak.upgrade()) app.notify(store->id());
    });
    found =
        monitors.emplace(key, Monitoring{made, std::move(subscription), std::nullopt, false}).first;
  }
  // Started by hand, it no longer waits for the board to return.
  found->second.let_go = false;
  app.update(found->second.monitor,
             [&](monitor::BoardMonitor& m, monitor::BoardMonitor::Context& mcx) {
               m.start(baud, mcx);
             });
}

void Store::stop_monitor(const std::string& board, Context& cx) {
  auto found = monitors.find(korl_core::text::to_lower_ascii(board));
  if (found == monitors.end()) return;
  // Stopped by hand it stays stopped, also when its board comes back.
  found->second.let_go = false;
  cx.app().update(found->second.monitor, [](monitor::BoardMonitor& m,
                                            monitor::BoardMonitor::Context& mcx) { m.stop(mcx); });
}

// Rests monitors whose board stays away and restarts them on its return. With a limit of 60 s, a
// pass at 0 s that misses the board sets `away_since`, one at 59 s changes nothing, and one at 60
// s rests the monitor.
void Store::follow_board_presence(Context& cx) {
  auto& app = cx.app();
  const auto now = app.foreground().clock().now();
  for (auto& [key, m] : monitors) {
    const bool present = std::any_of(live.boards.begin(), live.boards.end(), [&](const auto& b) {
      return korl_core::text::iequals_ascii(b.id, key);
    });
    if (present) {
      m.away_since.reset();
      // Tests and clears the flag in one step, so a return starts the monitor once, and one
      // stopped by hand is left alone.
      if (!std::exchange(m.let_go, false)) continue;
      // At the speed it watched at; a stop it is still finishing is followed by the start.
      app.update(m.monitor, [](monitor::BoardMonitor& b, monitor::BoardMonitor::Context& mcx) {
        b.start(b.baud(), mcx);
      });
      continue;
    }
    // A recording holds the board's session as a watcher does: it goes on when the board is back.
    const auto& state = m.monitor.read().watching();
    const bool watching = std::holds_alternative<monitor::watching::Live>(state) ||
                          std::holds_alternative<monitor::watching::Starting>(state);
    // A monitor already at rest also lands here: its count is cleared, but `let_go` stays set for
    // the board's return.
    if (!watching || recordings.contains(key)) {
      m.away_since.reset();
      continue;
    }
    // Time counts from the first pass that misses the board, not from the unplugging itself.
    if (!m.away_since) m.away_since = now;
    if (now - *m.away_since < monitor_lets_go_after) continue;
    m.away_since.reset();
    m.let_go = true;
    app.update(m.monitor, [](monitor::BoardMonitor& b, monitor::BoardMonitor::Context& mcx) {
      b.rest(mcx);
    });
  }
}

}  // namespace korl_desktop::store
