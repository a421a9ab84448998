/*
 * Draws the page of one open project: a status strip, three tabs, and the body of the chosen tab.
 * Free functions turn a run's phase, the plugged-in boards and the project's files into plain
 * titles and rows, and ProjectView puts those on screen. Each render reads the shared store
 * afresh; the view itself keeps the chosen tab, the gathered crate facts, the copy state and the
 * scroll positions. Slow work goes to the background through when_done, which writes its result
 * into the view and has it drawn again. Views are made through create, which also ties them to
 * changes of the store.
 */
#include "desktop/pages/project.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/catalog/chips.hpp"
#include "core/project/context.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::views::project {

namespace button = ui::button;
namespace icon = ui::icon;
namespace label = ui::label;
namespace layout = ui::layout;

namespace {

using button::Button;
using button::ButtonStyle;
using korl_ui::Length;
using label::Label;
using label::LabelSize;
namespace phase = session::phase;

// The actions are function-local statics, so the returned reference stays good after the call. A
// value outside the four jobs falls through to Run.
const korl_ui::Action& job_action(session::Job job) {
  static const RunProject run;
  static const BuildProject build;
  static const FlashProject flash;
  static const CleanProject clean;
  switch (job) {
    case session::Job::Run: return run;
    case session::Job::Build: return build;
    case session::Job::Flash: return flash;
    case session::Job::Clean: return clean;
  }
  return run;
}

std::string_view stopped_title(session::Job job) {
  switch (job) {
    case session::Job::Run: return "Stopped. The board keeps running its firmware.";
    case session::Job::Build: return "Build stopped.";
    case session::Job::Flash: return "Stopped before flashing.";
    case session::Job::Clean: return "Clean stopped.";
  }
  return "Stopped.";
}

// Compares ids without regard to ASCII case, so "AA:0f" equals "aa:0F". Passing both ends to
// std::equal makes different lengths unequal instead of reading past the shorter one; letters
// outside A to Z are compared as they are, whatever the locale.
bool same_id(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A column that fills what is left of the page and scrolls its content under `id`, where the
// handle keeps it.
void open_scroll(korl_ui::Frame& f, std::string_view id, const korl_ui::ScrollHandle& scroll) {
  // The element begun here is left open on purpose: the caller draws its content into it and must
  // call f.end() itself, as problems and details do.
  f.begin(id);
  f.track_scroll(scroll);
  ui::v_flex(f);
  ui::fill_height(f);
  f.style().overflow_y = korl_ui::Overflow::Scroll;
}

template <typename F>
ui::ClickHandler on_view(korl_ui::WeakEntity<ProjectView> weak, F change) {
  // The handler can outlive the view, so it holds a weak handle and a copy of `change`; a click
  // that comes after the view has gone does nothing.
  return [weak, change](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& app) {
    if (auto view = weak.upgrade())
      app.update(*view, [&](ProjectView& v, ProjectView::Context& cx) { change(v, cx); });
  };
}

// Runs `work` in the background and `apply` on the view with its result, unless the view has gone
// by then; the view is drawn anew after.
template <typename R, typename F>
korl_ui::Task when_done(ProjectView::Context& cx, std::function<R()> work, F apply) {
  // The weak handle is taken before the work starts, so pending work does not keep the view alive.
  // `apply` runs inside the view's update and owns the result; the notify after it covers its
  // early returns too, so an `apply` never needs to notify by itself.
  return cx.app().spawn_background<R>(
      std::move(work), [weak = cx.weak(), apply](korl_ui::App& app, R result) {
        auto view = weak.upgrade();
        if (!view) return;
        app.update(*view, [&](ProjectView& v, ProjectView::Context& c) {
          apply(v, std::move(result), app);
          c.notify();
        });
      });
}

// `still` matters for the spinner alone: when true, the loader icon is drawn without turning. The
// other leads ignore it.
ui::Element lead_element(Status::Lead lead, bool still) {
  switch (lead) {
    case Status::Lead::Dot: return ui::element(icon::Indicator());
    case Status::Lead::SuccessDot: return ui::element(icon::Indicator(ui::Color::Success));
    case Status::Lead::Spinner:
      return ui::element(icon::Icon(icon::IconName::loader).color(ui::Color::Muted).spin(!still));
    case Status::Lead::Done:
      return ui::element(icon::Icon(icon::IconName::circle_check).color(ui::Color::Success));
    case Status::Lead::Failed:
      return ui::element(icon::Icon(icon::IconName::circle_x).color(ui::Color::Error));
  }
  return ui::element(icon::Indicator());
}

}  // namespace

// Works from its arguments alone, so each phase can be checked without a window or a store.
// Several arguments count in one phase only: `idle` for Idle, `board_gone` for Running, `now` for
// the start time of a run. Whatever a branch does not set keeps the default of Status.
Status status_of(session::Job job, const session::Phase& p, const std::string& project_name,
                 const std::string& board, const RunBoard& idle, const live::Now& now,
                 bool board_gone) {
  const std::string job_name(session::display_name(job));
  Status s;
  std::visit(
      [&](const auto& ph) {
        using T = std::decay_t<decltype(ph)>;
        if constexpr (std::is_same_v<T, phase::Idle>) {
          // Being idle is worded by what a Run would find: one usable board, none, the bound one
          // missing, or several with no binding. Only Plugged and Away use idle.label, which
          // run_board leaves empty for the other two.
          switch (idle.kind) {
            case RunBoard::Kind::Plugged:
              s.title = fmt::format(
                  "Ready. Run builds {}, flashes it to {} and shows what it prints here.",
                  project_name, idle.label);
              break;
            case RunBoard::Kind::None:
              s.title = "Ready to build. Plug in a board to flash it too.";
              break;
            case RunBoard::Kind::Away:
              s.title = fmt::format("Ready to build. Plug in {} to flash it too.", idle.label);
              break;
            case RunBoard::Kind::Several:
              s.title =
                  "Ready to build. Several boards are plugged in and korl.toml binds none: put "
                  "the id of the one to flash under [board] to flash it too.";
              break;
          }
        } else if constexpr (std::is_same_v<T, phase::Building>) {
          s.title = "Building";
          s.lead = Status::Lead::Spinner;
          // With `current` "serde" and `compiled` 12 this reads "compiling serde · 12 crates".
          s.detail = fmt::format("compiling {} · {} crates", ph.current, ph.compiled);
        } else if constexpr (std::is_same_v<T, phase::Flashing>) {
          s.title = fmt::format("Flashing {}", board);
          s.lead = Status::Lead::Spinner;
          s.detail = "writing the firmware, then resetting the board";
        } else if constexpr (std::is_same_v<T, phase::Running>) {
          // This has to come before the success values are set. The return leaves only the
          // visitor, not status_of, so the Status goes out with its default lead and tone.
          if (board_gone) {
            // Not green: nothing runs on a board that is off the bus. The run waits for it.
            s.title = fmt::format("{} is unplugged", live::sentence_start(board));
            s.detail = "the run goes on once it is plugged back in";
            return;
          }
          s.title = fmt::format("Running on {}", board);
          s.lead = Status::Lead::SuccessDot;
          // A negative start is taken as 0 before the cast; cast as it is, -1 would become the
          // largest 64-bit value.
          s.detail = "since " + now.time_of(ph.since < 0 ? 0 : std::uint64_t(ph.since));
          s.tone = Status::Tone::Success;
        } else if constexpr (std::is_same_v<T, phase::Cleaning>) {
          s.title = "Cleaning";
          s.lead = Status::Lead::Spinner;
          s.detail = "removing the build artifacts";
        } else if constexpr (std::is_same_v<T, phase::Done>) {
          s.title = ph.summary;
          s.lead = Status::Lead::Done;
          s.tone = Status::Tone::Success;
        } else if constexpr (std::is_same_v<T, phase::Stopped>) {
          s.title = std::string(stopped_title(job));
        } else if constexpr (std::is_same_v<T, phase::BoardBack>) {
          s.title = fmt::format("{} is back. {} again to flash it.", live::sentence_start(board),
                                job_name);
          s.lead = Status::Lead::SuccessDot;
          // The pair holds the button's id and its label. What the button does is not stored here:
          // render picks the action from the session's job.
          s.again = std::pair<std::string, std::string>("board-back-run", job_name + " again");
        } else if constexpr (std::is_same_v<T, phase::Failed>) {
          s.title = ph.message;
          s.lead = Status::Lead::Failed;
          s.tone = Status::Tone::Error;
          // While a need is open the workspace asks the person to act first.
          if (!ph.need) s.again = std::pair<std::string, std::string>("retry-run", job_name + " again");
        }
      },
      p);
  return s;
}

namespace {
// The plugged-in board that korl.toml binds, by its name, its id or its port's path as a Run
// looks it up.
const live::Board* bound_board(std::string_view bound, const live::Live& live) {
  // Names are tried on all boards before any id or path, so a name wins wherever it stands in the
  // list. If one board has the id "x1" and another the name "X1", then "X1" finds the second,
  // while "x1" finds the first, because names and paths must match exactly and ids may differ in
  // case. The pointer returned points into live.boards and lasts only as long as that list is
  // unchanged.
  for (const auto& b : live.boards)
    if (b.name == bound) return &b;
  for (const auto& b : live.boards)
    if (same_id(b.id, bound) || b.port.path == bound) return &b;
  return nullptr;
}
}  // namespace

RunBoard run_board(const live::Opened& project, const live::Live& live) {
  // A korl.toml that could not be read counts the same as one that binds no board: both go on to
  // the choice by number of boards below.
  if (const auto id = project.config ? project.config->board_id() : std::nullopt) {
    if (const auto* present = bound_board(*id, live))
      return {RunBoard::Kind::Plugged, live.in_sentence(*present)};
    // A bound board that is missing gives Away even when another board is plugged in; the lone
    // board is never taken in its place.
    return {RunBoard::Kind::Away, live.label(*id)};
  }
  // Without a binding the choice is made only when it is unambiguous: one board is Plugged, zero
  // gives None, and two or more give Several.
  if (live.boards.size() == 1)
    return {RunBoard::Kind::Plugged, live.in_sentence(live.boards.front())};
  return {live.boards.empty() ? RunBoard::Kind::None : RunBoard::Kind::Several, {}};
}

std::vector<std::pair<std::string, std::string>> detail_rows(const live::Opened& opened,
                                                             const live::Live& live) {
  const auto& p = opened.project;
  std::vector<std::pair<std::string, std::string>> rows;
  // The keys are more than captions: details compares them as text to choose between rows.row and
  // rows.text, so a key renamed here must be renamed there as well.
  rows.emplace_back("Folder", p.dir.string());
  rows.emplace_back("Chip", p.chip ? std::string(p.chip->name) : std::string("unknown chip"));
  // A dash stands for a target or toolchain the project does not state, so the row stays in place.
  rows.emplace_back("Target", p.target.value_or("—"));
  rows.emplace_back("Toolchain", p.channel.value_or("—"));
  rows.emplace_back("Logging", p.defmt ? "defmt" : "text");

  // This text stays both when korl.toml binds no board and when it could not be read; in the
  // second case details also shows the error in a banner.
  std::string board = "none bound (set id under [board] in korl.toml)";
  if (opened.config) {
    if (auto id = opened.config->board_id()) {
      // The same lookup as in run_board, so this row and the status strip agree on whether the
      // bound board is present.
      const auto* present = bound_board(*id, live);
      board = present ? fmt::format("{} · plugged in on {}", present->label(), present->port.path)
                      : fmt::format("{} · not plugged in", live.label(*id));
    }
  }
  rows.emplace_back("Board", std::move(board));

  std::string agents;
  // A policy that could not be read shows its error in the row itself. An empty board list is told
  // apart next, since the flash and erase answers mean nothing without a board.
  if (!opened.policy) {
    agents = opened.policy.error();
  } else if (opened.policy->boards.empty()) {
    agents = "no boards allowed";
  } else {
    // Boards "a" and "b" with flashing allowed and erasing not give "a, b · flash yes · erase no".
    agents = fmt::format("{} · flash {} · erase {}", fmt::join(opened.policy->boards, ", "),
                         opened.policy->flash ? "yes" : "no", opened.policy->erase ? "yes" : "no");
  }
  rows.emplace_back("Agents", std::move(agents));
  return rows;
}

std::string crates_description(const std::optional<Facts>& facts) {
  // Facts never asked for and facts still loading read the same, so the first frame already shows
  // the waiting sentence.
  if (!facts || std::holds_alternative<facts::Loading>(*facts)) return "Reading Cargo.lock…";
  if (const auto* ready = std::get_if<facts::Ready>(&*facts)) {
    return ready->context->locked
               ? "The esp-rs crates Cargo.lock resolved."
               : "Not built yet, so these are the requirements in Cargo.toml; a build pins exact "
                 "versions.";
  }
  // Only Failed gets here. It has no description because details shows the failure's sentence in a
  // banner instead.
  return {};
}

ProjectView::ProjectView(korl_ui::Entity<store::Store> store, live::ProjectId project)
    : store_(std::move(store)), project_(project) {}

korl_ui::Entity<ProjectView> ProjectView::create(korl_ui::App& app,
                                                  korl_ui::Entity<store::Store> store,
                                                  live::ProjectId project) {
  auto view = app.make<ProjectView>(store, project);
  // The observer holds the view weakly because the view keeps the subscription in watch_; a strong
  // handle here could let the view keep itself alive.
  auto watch = app.observe(store, [weak = view.downgrade()](korl_ui::App& a) {
    if (auto v = weak.upgrade()) a.notify(v->id());
  });
  // The subscription is stored in a second step: its callback needs a handle to the view, which
  // exists only once the view has been made.
  app.update(view, [&](ProjectView& v, Context&) { v.watch_ = std::move(watch); });
  return view;
}

ui::Element ProjectView::page(const korl_ui::Entity<ProjectView>& view) {
  // The element holds a strong handle, so the view lives at least as long as the element that
  // draws it.
  return [view](korl_ui::Frame& f) {
    (void)view.read();  // the window redraws when the view is notified
    f.app().update(view, [&](ProjectView& v, Context& cx) { v.render(f, cx); });
  };
}

void ProjectView::select(ProjectTab tab, Context& cx) {
  tab_ = tab;
  // Choosing Details gathers again even when facts are already there, so picking the tab is also
  // the way to refresh them, for instance after a build has changed Cargo.lock.
  if (tab == ProjectTab::Details) gather(cx);
  cx.notify();
}

void ProjectView::gather(Context& cx) {
  const auto& store = store_.read();
  // With the project closed or no work to do, this returns before touching facts_, so what was
  // shown before stays.
  if (!store.project(project_)) return;
  auto work = store.gather(project_);
  if (!work) return;
  // Loading is set for the first gather only; a later one leaves the old facts on screen until its
  // result arrives. Setting it here, before the work ends, also keeps render from starting another
  // gather on each frame.
  if (!facts_) facts_ = facts::Loading{};
  // Drops the tasks that have finished, so that repeated visits to the tab do not make the list
  // grow; those still pending are kept.
  std::erase_if(tasks_, [](const korl_ui::Task& t) { return !t.pending(); });
  using Gathered = korl_core::Result<korl_core::context::Context>;
  // The result replaces the facts either way: a failed refresh takes the earlier crates off the
  // page and puts the error's sentence there.
  tasks_.push_back(when_done<Gathered>(cx, std::move(*work), [](ProjectView& v, Gathered gathered,
                                                                 korl_ui::App&) {
    if (gathered)
      v.facts_ = facts::Ready{
          std::make_shared<const korl_core::context::Context>(std::move(*gathered))};
    else
      v.facts_ = facts::Failed{wording::error(gathered.error())};
  }));
}

void ProjectView::copy_context(Context& cx) {
  const auto& store = store_.read();
  if (!store.project(project_)) return;
  auto work = store.agent_context(project_);
  if (!work) return;
  // Copying is set and notified at once, so the button is disabled while the work runs and a
  // second click cannot start another copy. when_done notifies only at the end, which would be too
  // late for that.
  copy_ = copy::Copying{};
  cx.notify();
  using Built = korl_core::Result<std::string>;
  tasks_.push_back(when_done<Built>(cx, std::move(*work), [](ProjectView& v, Built built,
                                                           korl_ui::App& app) {
    // The early return skips the clipboard, which keeps what it held; when_done still redraws the
    // view, so the failure banner appears.
    if (!built) {
      v.copy_ = copy::Failed{wording::error(built.error())};
      return;
    }
    if (auto* platform = app.platform()) platform->write_clipboard(*built);
    v.copy_ = copy::Copied{};
  }));
}

void ProjectView::render(korl_ui::Frame& f, Context& cx) {
  auto& app = cx.app();
  // Covers Details being shown while no facts were ever asked for, since select is not the only
  // way to get to this frame. Once gather has set Loading, the condition is false.
  if (tab_ == ProjectTab::Details && !facts_) gather(cx);
  const auto& store = store_.read();
  f.begin("project");
  ui::v_flex(f);
  f.style().width = Length::percent(100);
  f.style().height = Length::percent(100);
  f.style().min_height = Length::px(0);
  const auto* opened = store.project(project_);
  // The view can outlast its project in the store. The "project" element is already open here, so
  // this path has to end it before returning.
  if (!opened) {
    layout::Page()
        .child(Label("This project is no longer open.").color(ui::Color::Muted))
        .render(f);
    f.end();
    return;
  }
  // A pointer borrowed from the store for this frame. Elements that draw later must copy what they
  // need from it, as problems does with its list.
  const session::RunSession* session = nullptr;
  if (auto run = store.running.find(project_); run != store.running.end())
    session = &run->second.session.read();
  // Stays empty without a session or when the session has no board; titles then say "the board",
  // as in "Flashing the board".
  std::optional<std::string> board_id;
  if (session) board_id = store::session_board(*session, store.live);
  const std::string board = board_id ? store.live.in_sentence(*board_id) : "the board";

  // A project that has never run has no session, so it is treated as an idle Run and gets one of
  // the "Ready" titles.
  const auto status =
      status_of(session ? session->job() : session::Job::Run,
                session ? session->phase() : session::Phase(phase::Idle{}), opened->project.name,
                board, run_board(*opened, store.live), live::Now::system(),
                session != nullptr && store::session_board_gone(*session, store.live));
  layout::StatusStrip strip(status.title);
  strip.leading(lead_element(status.lead, true));
  if (status.detail) strip.detail(*status.detail);
  if (status.tone == Status::Tone::Success) strip.tone(layout::Tone::Success);
  if (status.tone == Status::Tone::Error) strip.tone(layout::Tone::Error);
  std::vector<ui::Element> buttons;
  // The session is needed as well as the offer, because the button repeats that session's own job:
  // a failed build builds again, a failed flash flashes again.
  if (status.again && session)
    buttons.push_back(ui::element(
        Button(status.again->first, status.again->second).on_click(dispatch(job_action(session->job())))));
  // A sentence that sends the person to the Toolchain page comes with the way there.
  if (const auto* failed = session ? std::get_if<phase::Failed>(&session->phase()) : nullptr;
      failed && wording::sends_to_toolchain(failed->message)) {
    buttons.push_back(ui::element(Button("open-toolchain", "Open Toolchain")
                                      .style(ButtonStyle::Secondary)
                                      .on_click(dispatch(Navigate(Page::Toolchain)))));
  }
  if (!buttons.empty()) {
    // The closure takes the buttons over by move and draws them in one row, so the strip gets a
    // single trailing element however many there are.
    strip.trailing([buttons = std::move(buttons)](korl_ui::Frame& g) {
      g.begin();
      ui::h_flex(g);
      g.style().gap = 8;
      for (const auto& b : buttons) b(g);
      g.end();
    });
  }
  strip.render(f);

  tabs(session, cx.weak())(f);

  switch (tab_) {
    case ProjectTab::Output: {
      // The blank page, with its Run and Build buttons, shows both before the first run and while
      // a session has produced nothing yet.
      const console::Console* console = session ? &session->console().read() : nullptr;
      // Frames that no firmware decodes are output too: their notice shows in the output view.
      if (!console || (console->entries().empty() && !console->undecoded().any())) {
        blank_output()(f);
        break;
      }
      auto pane = OutputView::reuse(output_, session->console(), "Nothing matches this filter", app);
      // Recording is offered only while firmware runs on a known board. In all other cases the
      // empty value is still passed on, so the reused pane is not left with the recorder of an
      // earlier frame.
      std::optional<output::Recorder> recorder;
      if (board_id && std::holds_alternative<phase::Running>(session->phase()))
        recorder = output::recorder(store_, *board_id);
      // Before the pane is drawn, so that this frame already shows the record controls' state.
      OutputView::set_recorder(output_, std::move(recorder), app);
      pane(f);
      break;
    }
    case ProjectTab::Problems: problems(session)(f); break;
    case ProjectTab::Details: details(*opened, cx.weak())(f); break;
  }
  f.end();
}

ui::Element ProjectView::tabs(const session::RunSession* session,
                              korl_ui::WeakEntity<ProjectView> self) {
  // The handler made here keeps its own copies of the tab and the weak handle, so it stays usable
  // after this function has returned.
  auto pick = [&](ProjectTab tab) {
    return on_view(self, [tab](ProjectView& v, Context& cx) { v.select(tab, cx); });
  };
  layout::Tab problems("tab-problems", "Problems");
  // No count is set for an empty list, so the tab never shows a zero. One error is enough to mark
  // the whole count: three warnings and one error give 4, marked as an error.
  if (session && !session->problems().empty()) {
    const auto& list = session->problems();
    const bool error = std::any_of(list.begin(), list.end(),
                                   [](const auto& p) { return output::problem_tag(p).second; });
    problems.count(list.size(), error);
  }
  return ui::element(
      layout::TabBar()
          .child(layout::Tab("tab-output", "Output")
                     .selected(tab_ == ProjectTab::Output)
                     .on_click(pick(ProjectTab::Output)))
          .child(problems.selected(tab_ == ProjectTab::Problems).on_click(pick(ProjectTab::Problems)))
          .child(layout::Tab("tab-details", "Details")
                     .selected(tab_ == ProjectTab::Details)
                     .on_click(pick(ProjectTab::Details))));
}

ui::Element ProjectView::problems(const session::RunSession* session) {
  if (!session || session->problems().empty()) {
    return ui::element(layout::Page().child(layout::EmptyState(
        icon::IconName::circle_check, "No problems",
        "Compiler errors and warnings, and panics from the board, show up here.")));
  }
  // The list is copied because the element may draw after the borrowed session pointer has gone.
  // The scroll handle comes from the view, so the position survives the element being built anew
  // each frame.
  return [list = session->problems(), scroll = problems_scroll_](korl_ui::Frame& f) {
    const auto& t = ui::active_theme(f.app());
    open_scroll(f, "problems", scroll);
    for (std::size_t i = 0; i < list.size(); ++i) {
      f.begin();
      ui::rigid(f);
      f.paint().border.bottom = 1;
      f.paint().border_color = ui::to_ui(t.border);
      output::problem(f, i, list[i]);
      f.end();
    }
    f.end();
  };
}

// Everything is read from the store and the project while the page is built; the element returned
// captures only the finished page and the scroll handle, so it holds no reference to `opened`.
ui::Element ProjectView::details(const live::Opened& opened, korl_ui::WeakEntity<ProjectView> self) {
  const auto& store = store_.read();
  layout::Page page;
  ui::list::Details rows;
  for (auto& [key, value] : detail_rows(opened, store.live)) {
    if (key == "Folder" || key == "Target" || key == "Toolchain")
      rows.row(key, value);
    else
      rows.text(key, value);
  }
  page.child(std::move(rows));
  if (!opened.config) page.child(layout::Banner(layout::Tone::Error, opened.config.error()));

  layout::Section crates("Crates");
  crates.first(false);
  // At most one of these two is set. Both are null while the facts are loading, and then only the
  // waiting description shows.
  const auto* ready = facts_ ? std::get_if<facts::Ready>(&*facts_) : nullptr;
  const auto* failed = facts_ ? std::get_if<facts::Failed>(&*facts_) : nullptr;
  if (!failed) crates.description(crates_description(facts_));
  page.child(std::move(crates));
  if (failed) page.child(layout::Banner(layout::Tone::Error, failed->sentence));
  if (ready) {
    const auto& context = *ready->context;
    ui::list::Details list;
    for (const auto& c : context.crates) list.row(c.name, c.version);
    if (!context.hal_features.empty())
      list.row("esp-hal features", fmt::format("{}", fmt::join(context.hal_features, ", ")));
    page.child(std::move(list));

    layout::Section examples("esp-hal examples");
    const auto* hal = context.hal();
    // The link needs both an examples address and a resolved esp-hal crate, whose version the
    // sentence names. If either is missing, the section asks for a build instead.
    if (context.examples && hal) {
      examples.description(fmt::format(
          "The examples of esp-hal {}, the version this project builds with, on GitHub.",
          hal->version));
      examples.trailing(ui::element(
          Button("open-examples", "Open on GitHub")
              .icon(icon::IconName::arrow_up_right)
              .on_click([url = *context.examples](const korl_ui::MouseEvent&, korl_ui::Window& w,
                                                  korl_ui::App& a) {
                ui::opener::address(a, w.id(), url);
              })));
    } else {
      examples.description("Build the project once to see the examples that match its esp-hal version.");
    }
    page.child(std::move(examples));
  }

  // The label follows copy_ through the whole copy. "Copied" stays until the next copy begins,
  // since no timer sets it back.
  std::string copy_label = "Copy agent context";
  if (std::holds_alternative<copy::Copying>(copy_)) copy_label = "Copying…";
  if (std::holds_alternative<copy::Copied>(copy_)) copy_label = "Copied";
  page.child(layout::Section("Agent context")
                 .description(
                     "The chip, board, crates, examples link and attached boards as markdown, for "
                     "an agent that has no MCP connection.")
                 .trailing(ui::element(
                     Button("copy-context", copy_label)
                         .icon(std::holds_alternative<copy::Copied>(copy_) ? icon::IconName::check
                                                                           : icon::IconName::sparkle)
                         .disabled(std::holds_alternative<copy::Copying>(copy_))
                         .on_click(on_view(self, [](ProjectView& v, Context& cx) {
                           v.copy_context(cx);
                         })))));
  if (const auto* f = std::get_if<copy::Failed>(&copy_))
    page.child(layout::Banner(layout::Tone::Error, f->sentence));

  page.child(layout::Section("Actions"));
  std::vector<ui::Element> actions;
  actions.push_back(ui::element(
      Button("reveal", std::string(wording::system_words().show_folder))
          .icon(icon::IconName::folder)
          .on_click([folder = opened.project.dir](const korl_ui::MouseEvent&,
                                                  korl_ui::Window& w, korl_ui::App& a) {
            ui::opener::reveal(a, w.id(), folder);
          })));
  if (opened.config) {
    // Offered only when korl.toml binds a board, whether or not it is plugged in; the page is
    // opened with the bound value just as the file has it.
    if (auto id = opened.config->board_id()) {
      actions.push_back(ui::element(Button("project-board", "Open board")
                                        .icon(icon::IconName::chip)
                                        .on_click(dispatch(Navigate(Page(page::Board{*id}))))));
    }
  }
  actions.push_back(ui::element(
      Button("close-project", "Close project")
          .on_click(on_store(store_, [id = project_](store::Store& s, store::Store::Context& c) {
            s.close_project(id, c);
          }))));
  page.child([actions](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 8;
    ui::render_all(f, actions);
    f.end();
  });
  // The page scrolls as a whole, under a handle of its own, so Details and Problems each keep
  // their own position when the person switches tabs.
  return [page = std::move(page), scroll = details_scroll_](korl_ui::Frame& f) {
    open_scroll(f, "details", scroll);
    page.render(f);
    f.end();
  };
}

ui::Element blank_output() {
  return [](korl_ui::Frame& f) {
    const auto& t = ui::active_theme(f.app());
    f.begin("blank-output");
    ui::v_flex(f);
    ui::fill_height(f);
    f.style().align_items = korl_ui::Align::Center;
    f.style().justify = korl_ui::Justify::Center;
    // The outer element fills the tab and centres its content; this inner column is capped at 340
    // pixels, so the text wraps in a narrow block on a wide window.
    f.begin();
    ui::v_flex(f);
    f.style().align_items = korl_ui::Align::Center;
    f.style().max_width = Length::px(340);
    f.style().gap = 8;
    f.begin();
    ui::h_flex(f);
    ui::rigid(f);
    f.style().width = Length::px(32);
    f.style().height = Length::px(32);
    f.style().justify = korl_ui::Justify::Center;
    f.paint().radii = korl_ui::Corners::all(6);
    f.paint().background = ui::to_ui(t.element_background);
    icon::Icon(icon::IconName::terminal).color(ui::Color::Muted).size(icon::IconSize::Large).render(f);
    f.end();
    Label("No output yet").weight(600).render(f);
    Label(
        "Run builds the project, flashes it to the board and shows what the firmware prints. Build "
        "only compiles it.")
        .color(ui::Color::Muted)
        .size(LabelSize::Small)
        .centered()
        .render(f);
    f.begin();
    ui::h_flex(f);
    f.style().gap = 8;
    f.style().margin.top = 4;
    // Both buttons dispatch their action instead of calling the view, so this element needs
    // neither a project nor a session passed in.
    Button("blank-run", "Run")
        .style(ButtonStyle::Primary)
        .icon(icon::IconName::play)
        .action(RunProject{})
        .on_click(dispatch(RunProject{}))
        .render(f);
    Button("blank-build", "Build")
        .icon(icon::IconName::wrench)
        .action(BuildProject{})
        .on_click(dispatch(BuildProject{}))
        .render(f);
    // The three ends close the button row, the narrow column and "blank-output", in that order;
    // the icon's box was closed above.
    f.end();
    f.end();
    f.end();
  };
}

}  // namespace korl_desktop::views::project
