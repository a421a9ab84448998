// The open projects' jobs (build, flash, run, clean), one run session per project, and what a
// session waits for a person to do. The store's operations on them are members of Store, defined
// with these helpers in run_jobs.cpp: at most one project flashes or runs at a time, a clean of a
// busy project is refused, and each need a session raises is announced once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/recover.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/store/live.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop::store {

using session::Job;

// The run job of one project; kept after the job ends and reused by the next one.
struct Running {
  korl_ui::Entity<session::RunSession> session;
  korl_ui::Subscription watch;  // the store's observation of the session
  // The action of the session's need that was announced last; none while nothing is announced.
  std::optional<korl_core::recover::HumanAction> need_shown;
};

// What a quit would do to the boards written now, as the question before it says it.
struct QuitQuestion {
  // Each write, naming its board as the sidebar does, with its fate beside it: "a flash to
  // lab-c3 is running (quitting stops it part-way)", "korl erase (process 4242) is writing
  // ESP32-C3 on ttyACM1 through this app (it goes on in its own process)".
  std::vector<std::string> writes;
  std::string title;        // every write, then "Quit anyway?"
  std::string description;  // what quitting does to them, and how to go on
  // Whether quitting stops one of them part-way. A port this app lends is written by the
  // borrower's own process, which goes on without this app.
  bool cuts = false;
};

// "Running", "Building", "Flashing", "Cleaning": the job in a need's title.
std::string_view job_word(Job job);

// The board a session's job uses, as the store keys boards: the id of the board the job
// resolved, wherever it is now; for a session that knows only its port, the id of the board
// present at that port, else the port itself; none before the job has resolved a port.
std::optional<std::string> session_board(const session::RunSession& session, const live::Live& live);
// Whether that board is off the bus now. A run goes on through it, and follows the board
// wherever it is plugged in again.
bool session_board_gone(const session::RunSession& session, const live::Live& live);

// The need of a session that waits for a person (failed, with its advice still present).
std::optional<live::Need> run_need(live::ProjectId project, const session::RunSession& session,
                                   const live::Live& live);

}  // namespace korl_desktop::store
