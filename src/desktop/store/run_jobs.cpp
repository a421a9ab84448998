#include "desktop/store/run_jobs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "core/hub/serve.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::store {
namespace {

using korl_core::recover::HumanAction;
using session::RunSession;

// A session waits for a person while its failure still carries its advice.
const session::phase::Failed* waiting(const RunSession& session) {
  const auto* failed = std::get_if<session::phase::Failed>(&session.phase());
  if (failed == nullptr || !failed->need || !failed->action) return nullptr;
  return failed;
}

void stop_session(korl_ui::App& app, const korl_ui::Entity<RunSession>& session) {
  app.update(session, [](RunSession& s, korl_ui::EntityContext<RunSession>& cx) { s.stop(cx); });
}

// A write to a board that the quit question names, and whether quitting stops it part-way.
struct Write {
  std::string said;
  bool cut;
  // The write with its fate beside it, for a question or a line that names writes of both fates.
  std::string with_fate() const {
    return said + (cut ? " (quitting stops it part-way)" : " (it goes on in its own process)");
  }
};

// What quitting does to the writes: those it stops, those that go on in their own processes.
std::string quit_effect(std::size_t cut, std::size_t lent) {
  if (lent == 0) {
    return cut == 1 ? "Quitting now stops it part-way and leaves the board half-written. Wait for "
                      "it to finish, then quit."
                    : "Quitting now stops them part-way and leaves the boards half-written. Wait "
                      "for them to finish, then quit.";
  }
  if (cut == 0) {
    return lent == 1 ? "It runs in its own process, so quitting does not stop it: the write "
                       "finishes without this app."
                     : "They run in their own processes, so quitting does not stop them: the "
                       "writes finish without this app.";
  }
  // Which write is which is said beside each one.
  return cut == 1 ? "Quitting now leaves the board of the write it stops half-written. Wait for "
                    "that write to finish, then quit."
                  : "Quitting now leaves the boards of the writes it stops half-written. Wait for "
                    "those writes to finish, then quit.";
}

// The question that names `writes`, with what quitting does to them.
QuitQuestion question_of(const std::vector<Write>& writes) {
  QuitQuestion question;
  const auto cut = static_cast<std::size_t>(std::ranges::count_if(writes, &Write::cut));
  const bool mixed = cut > 0 && cut < writes.size();
  std::vector<std::string> named;
  for (const auto& write : writes) {
    question.writes.push_back(write.with_fate());
    named.push_back(mixed ? write.with_fate() : write.said);
  }
  question.cuts = cut > 0;
  // Writes of one fate share the description's sentence; else each has its own beside it.
  question.title = korl_core::text::join_and(named) + ". Quit anyway?";
  // The sentence's first word, "a" or "an", is capitalised; a process's name keeps its case.
  if (question.title.starts_with("a ") || question.title.starts_with("an ")) question.title[0] = 'A';
  question.description = quit_effect(cut, writes.size() - cut);
  return question;
}

}  // namespace

std::string_view job_word(Job job) {
  switch (job) {
    case Job::Run: return "Running";
    case Job::Build: return "Building";
    case Job::Flash: return "Flashing";
    case Job::Clean: return "Cleaning";
  }
  return "Running";
}

std::optional<std::string> session_board(const RunSession& session, const live::Live& live) {
  // By its id: the board may be unplugged now, or back on another path.
  if (session.board()) return session.board();
  const auto& port = session.port();
  if (!port) return std::nullopt;
  for (const auto& board : live.boards) {
    if (board.port.path == *port) return board.id;
  }
  return *port;
}

bool session_board_gone(const RunSession& session, const live::Live& live) {
  const auto key = session_board(session, live);
  if (!key) return false;
  return std::ranges::none_of(live.boards, [&](const live::Board& board) {
    return korl_core::text::iequals_ascii(board.id, *key) || board.port.path == *key;
  });
}

std::optional<live::Need> run_need(live::ProjectId project, const RunSession& session,
                                   const live::Live& live) {
  const auto* failed = waiting(session);
  if (failed == nullptr) return std::nullopt;
  return live::Need{session_board(session, live), project, 0, *failed->action};
}

// ---- the store's run jobs

bool Store::refused_while_quitting(std::string title, Context& cx) {
  if (!takes_no_writes) return false;
  cx.emit(StoreEvent{StoreEvent::Reported{Report{
      std::move(title),
      "korl-desktop is quitting, as a signal asked: it takes no new writes to boards, and quits "
      "once those under way have finished.",
      true}}});
  return true;
}

void Store::start(ProjectId id, Job job, Context& cx) {
  const Opened* opened = project(id);
  if (opened == nullptr) return;
  // Before anything stops: a refused write leaves the other projects' jobs as they are.
  if ((job == Job::Run || job == Job::Flash) &&
      refused_while_quitting(fmt::format("Could not {} {}", job == Job::Run ? "run" : "flash",
                                         opened->project.name),
                             cx)) {
    return;
  }
  korl_core::cargo::Project job_project = opened->project;
  auto& app = cx.app();
  if (job == Job::Run || job == Job::Flash) {
    // One project on the boards at a time: starting one stops the others, whatever they do.
    for (auto& [other, run] : running) {
      if (other != id) stop_session(app, run.session);
    }
  } else if (job == Job::Clean && busy(id)) {
    return;
  }
  auto found = running.find(id);
  if (found == running.end()) {
    auto made = app.make<RunSession>(app);
    auto weak = cx.weak();
    auto watch = app.observe(made, [weak, id](korl_ui::App& app) {
      auto store = weak.upgrade();
      if (!store) return;
      app.update(*store, [&](Store& self, Context& cx) {
        self.session_changed(id, cx);
        cx.notify();
      });
    });
    found = running.emplace(id, Running{made, std::move(watch), std::nullopt}).first;
  }
  const auto& settings = settings_of(app);
  app.update(found->second.session, [&](RunSession& s, korl_ui::EntityContext<RunSession>& scx) {
    s.start(job, std::move(job_project), hub, settings.boards.monitor_baud,
            settings.output.clear_on_run, scx);
  });
}

void Store::stop(ProjectId id, Context& cx) {
  auto found = running.find(id);
  if (found != running.end()) stop_session(cx.app(), found->second.session);
}

bool Store::busy(ProjectId id) const {
  auto found = running.find(id);
  return found != running.end() && session::working(found->second.session.read().phase());
}

std::optional<ProjectId> Store::running_project() const {
  for (const auto& [id, run] : running) {
    if (session::working(run.session.read().phase())) return id;
  }
  return std::nullopt;
}

std::optional<QuitQuestion> Store::quit_question() const {
  std::vector<Write> writes;
  std::size_t flashing = 0;
  for (const auto& [id, run] : running) {
    const auto& session = run.session.read();
    if (!std::holds_alternative<session::phase::Flashing>(session.phase())) continue;
    ++flashing;
    const auto board = session_board(session, live);
    writes.push_back({fmt::format("a flash to {} is running",
                                  board ? live.in_sentence(*board) : std::string("the board")),
                      true});
  }
  // A job's tool can start a moment before its page hears that it flashes: the hub knows first.
  for (std::size_t own = hub ? hub->own_flashes_running() : 0; own > flashing; --own) {
    writes.push_back({"a flash to the board is running", true});
  }
  for (const auto& [board, task] : board_tasks) {
    if (task == BoardTask::Erase)
      writes.push_back({fmt::format("an erase of {} is running", live.in_sentence(board)), true});
  }
  // A flash the app's hub runs for a terminal or an agent ends with the app as its own do; a
  // port it lends is written by the borrower's espflash, which goes on without the app.
  if (server) {
    for (const auto& work : server->works()->now()) {
      writes.push_back({fmt::format("{} is writing {} through this app", work.whose(),
                                    live.in_sentence(work.board)),
                        work.what != "loan"});
    }
  }
  if (writes.empty()) return std::nullopt;
  return question_of(writes);
}

std::vector<Need> Store::all_needs() const {
  std::vector<Need> all;
  for (const auto& [id, run] : running) {
    if (auto need = run_need(id, run.session.read(), live)) all.push_back(std::move(*need));
  }
  all.insert(all.end(), needs.begin(), needs.end());
  return all;
}

std::string Store::need_title(const Need& need) const {
  std::string board = need.board ? live.label(*need.board) : std::string("the board");
  std::string who;
  if (const auto* client = std::get_if<std::string>(&need.requester)) {
    who = fmt::format("{}'s flash", *client);
  } else {
    who = std::string(job_word(need_mode(need)));
    if (const Opened* opened = project(std::get<ProjectId>(need.requester))) {
      who += " " + opened->project.name;
    }
  }
  if (need.action == HumanAction::Replug) {
    return fmt::format("{} needs you: plug {} in again", who, board);
  }
  return fmt::format("{} needs you: put {} in download mode", who, board);
}

Job Store::need_mode(const Need& need) const {
  const auto* id = std::get_if<ProjectId>(&need.requester);
  if (id == nullptr) return Job::Run;
  auto found = running.find(*id);
  return found == running.end() ? Job::Run : found->second.session.read().job();
}

void Store::dismiss_need(const Need& need, Context& cx) {
  if (const auto* id = std::get_if<ProjectId>(&need.requester)) {
    auto found = running.find(*id);
    if (found != running.end()) {
      cx.app().update(found->second.session,
                      [](RunSession& s, korl_ui::EntityContext<RunSession>& scx) {
                        s.resolve_need(scx);
                      });
    }
  } else {
    dismissed.insert(need.at);
    update_agent_needs(cx);
  }
  cx.notify();
}

void Store::session_changed(ProjectId id, Context& cx) {
  auto found = running.find(id);
  if (found == running.end()) return;
  Running& run = found->second;
  const RunSession& session = run.session.read();
  auto need = run_need(id, session, live);
  if (!need) {
    run.need_shown.reset();
  } else if (run.need_shown != need->action) {
    run.need_shown = need->action;
    cx.emit(StoreEvent{StoreEvent::NeedsYou{*need}});
  }
  // A run that got hold of the board makes the agents' requests about that board moot.
  if (!std::holds_alternative<session::phase::Running>(session.phase())) return;
  auto board = session_board(session, live);
  if (!board) return;
  bool settled = false;
  for (const auto& agent_need : needs) {
    if (agent_need.concerns(*board) && dismissed.insert(agent_need.at).second) settled = true;
  }
  if (settled) update_agent_needs(cx);
}

void Store::boards_back(const std::vector<std::string>& arrived, Context& cx) {
  for (const auto& board : arrived) {
    for (auto& [id, run] : running) {
      const RunSession& session = run.session.read();
      const auto* failed = waiting(session);
      if (failed == nullptr || *failed->action != HumanAction::Replug) continue;
      auto key = session_board(session, live);
      if (key && !korl_core::text::iequals_ascii(*key, board)) continue;
      cx.app().update(run.session, [](RunSession& s, korl_ui::EntityContext<RunSession>& scx) {
        s.board_back(scx);
      });
    }
  }
}

}  // namespace korl_desktop::store
