/*
 * Turns the current store and settings into the home page and draws it in one pass.
 * HomePage::render derives the toolchain facts once and passes them to either the get-started
 * checklist or the set-up rows, so the two judge the toolchain from the same values and do not
 * appear together. Handlers made here do not touch the page: they dispatch an action, call into
 * the store, update the settings or ask the platform to open something, and a later render shows
 * the outcome. Elements are closures called with a frame, so what they need is copied into them
 * beforehand.
 */
#include "desktop/pages/home.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/base/text.hpp"
#include "core/sys/paths.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/checklist.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::views {

namespace {

using korl_ui::Length;
using ui::Color;
using ui::Element;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::checklist::ChecklistItem;
using ui::checklist::ItemState;
using ui::icon::Icon;
using ui::icon::IconName;
using ui::label::Label;
using ui::label::LabelSize;
using ui::layout::Tone;
using Entity = korl_ui::Entity<store::Store>;

// Where korl keeps its tools, as people read it: "~/.korl" unless KORL_HOME moves it.
std::string korl_home() {
  return live::abbreviate(korl_core::paths::home());
}

ui::ClickHandler go(Page page) {
  return dispatch(Navigate(std::move(page)));
}

ui::ClickHandler open_rustup() {
  return [](const korl_ui::MouseEvent&, korl_ui::Window& w, korl_ui::App& app) {
    ui::opener::address(app, w.id(), home::kRustupUrl);
  };
}

// The change runs at click time, when the locals of the render are gone, so it is moved into the
// handler. It edits the layout through settings::update within the global's own update; the tests
// find the result in desktop.toml, and find no file written when the value chosen is the one
// already set.
ui::ClickHandler set_layout(std::function<void(settings::LayoutSettings&)> change) {
  return [change = std::move(change)](const korl_ui::MouseEvent&, korl_ui::Window&,
                                      korl_ui::App& app) {
    app.update_global<settings::SettingsStore>([&](settings::SettingsStore& s, korl_ui::App&) {
      settings::update(s, [&](settings::Settings& v) { change(v.layout); });
    });
  };
}

Button button(std::string id, std::string label, ButtonStyle style) {
  // std::move turns the result of the chained setters into an rvalue, so the returned Button can
  // be built by moving.
  return std::move(Button(std::move(id), std::move(label)).style(style).size(ButtonSize::Small));
}

std::string rustup_button_label() {
  return fmt::format("Open {}", home::kRustupSite);
}

// What the home page reads of the toolchain, decided once per render.
struct ToolchainFacts {
  // These two are references into the store, so the facts hold only as long as the Store they were
  // built from stays alive and unchanged. Use them within the render and do not capture them in a
  // click handler.
  const store::Setup& setup;
  const std::optional<store::Toolchain>& toolchain;
  bool checking = false;
  // False both when the rustup check came out Missing and when the list has no check of that name.
  bool rustup_found = false;
  // False also when nothing has been checked yet, so test `toolchain` before reading it as
  // "complete".
  bool missing = false;

  explicit ToolchainFacts(const store::Store& s)
      : setup(s.setup), toolchain(s.toolchain), checking(s.checking.pending()) {
    // Without a result there are no checks to look at, and both flags keep their false defaults.
    if (!toolchain) return;
    missing = !toolchain->missing().empty();
    // A status other than Missing counts as found. With a lone cargo check that is Missing, no
    // name matches, rustup_found stays false and the page asks for Rust first.
    rustup_found = std::ranges::any_of(toolchain->checks, [](const auto& c) {
      return c.name == "rustup" &&
             !std::holds_alternative<korl_core::doctor::status::Missing>(c.status);
    });
  }
};

// The first matching state wins, and the set-up comes before the check: while an install runs, the
// tools that the last check found missing are not listed. toolchain_row takes the same decisions
// for the set-up summary, so a new state or a changed order belongs in both.
ChecklistItem toolchain_step(const ToolchainFacts& t, const Entity& store) {
  if (const auto* running = std::get_if<store::setup_state::Running>(&t.setup)) {
    return std::move(ChecklistItem("Installing the toolchain", ItemState::Running)
                         .description(running->line + ". This runs in the background, keep going."));
  }
  // A failed set-up also outranks the last check. "Try again" calls the same install as the first
  // attempt, and "Details" leaves for the toolchain page.
  if (const auto* failed = std::get_if<store::setup_state::Failed>(&t.setup)) {
    return std::move(
        ChecklistItem("Toolchain setup failed", ItemState::Pending)
            .description(failed->sentence)
            .action(button("retry-setup", "Try again", ButtonStyle::Primary)
                        .on_click(on_store(store, [](auto& s, auto& cx) { s.install(cx); })))
            .action(button("setup-details", "Details", ButtonStyle::Secondary)
                        .on_click(go(Page::Toolchain))));
  }
  // A pending check is shown only while there is no result; once a result is in place, the
  // branches below go by it even if a check is still pending.
  if (!t.toolchain && t.checking) {
    return std::move(ChecklistItem("Checking the toolchain", ItemState::Running)
                         .description("Looking for rustup, cargo and the pinned espflash tools."));
  }
  // Builds a fresh handler per call, since more than one branch below needs one. It captures by
  // reference, so it must not leave this function; only the handlers it returns do.
  auto check = [&] { return on_store(store, [](auto& s, auto& cx) { s.check_toolchain(cx); }); };
  if (!t.toolchain) {
    return std::move(
        ChecklistItem("Check the toolchain", ItemState::Pending)
            .description("korl looks for rustup, cargo and the pinned espflash tools.")
            .action(button("check-now", "Check now", ButtonStyle::Primary).on_click(check())));
  }
  // rustup comes before the other tools: "Install" is offered only once rustup is found, and until
  // then the step sends the user to the installer's site and back to the check.
  if (t.missing && !t.rustup_found) {
    return std::move(
        ChecklistItem("Install Rust", ItemState::Pending)
            .description("korl needs rustup. Install it, then check again.")
            .action(button("rustup", rustup_button_label(), ButtonStyle::Primary)
                        .on_click(open_rustup()))
            .action(button("check-again", "Check again", ButtonStyle::Secondary)
                        .on_click(check())));
  }
  // Here a result exists and rustup is found, so the remaining tools can be installed by korl
  // itself.
  if (t.missing) {
    return std::move(
        ChecklistItem("Install the toolchain", ItemState::Pending)
            .description(fmt::format("{}. korl installs pinned versions into {}.",
                                     t.toolchain->missing_summary(), korl_home()))
            .action(button("install", "Install", ButtonStyle::Primary)
                        .on_click(on_store(store, [](auto& s, auto& cx) { s.install(cx); })))
            .action(button("toolchain-details", "Details", ButtonStyle::Secondary)
                        .on_click(go(Page::Toolchain))));
  }
  // Reached only with a result in which nothing counts as missing. A tool can be absent and still
  // not count: the tests have an espup check that is Missing and expect this step.
  return std::move(ChecklistItem("Toolchain installed", ItemState::Done)
                       .description("Pinned tools in " + korl_home()));
}

std::string usb_kind(const live::Board& board) {
  return board.port.usb ? board.port.usb->describe() : std::string("serial port");
}

// `what` + " on " + the board's port path, or `what` alone when the board's label is its port's
// name already, which would say the port twice.
std::string on_its_port(const live::Board& board, std::string what) {
  // With a `what` of "serial port", a board named "Second" gives "serial port on /dev/ttyACM1",
  // while an unnamed one, labelled "Board on ttyUSB3", gives just "serial port".
  if (!board.named()) return what;
  return what + " on " + board.port.path;
}

ChecklistItem board_step(const store::Store& s) {
  if (s.live.boards.empty()) {
    return std::move(ChecklistItem("Plug in a board", ItemState::Waiting)
                         .description("Connect an ESP32 dev board over USB. korl picks it up on "
                                      "its own."));
  }
  // Only the first board is named, so the order of the store's list decides which one. The empty
  // case has returned above, as front() needs an element.
  const auto& first = s.live.boards.front();
  return std::move(ChecklistItem(first.label() + " connected", ItemState::Done)
                       .description(on_its_port(first, usb_kind(first))));
}

ChecklistItem project_step(const store::Store& s) {
  // As with boards, the first of the open projects stands for them all; with "blink" and then
  // "radio" open, the step says "blink".
  if (!s.projects.empty()) {
    return std::move(
        ChecklistItem("Project open", ItemState::Done).description(s.projects.front().project.name));
  }
  return std::move(
      ChecklistItem("Create or open a project", ItemState::Pending)
          .description("Start from esp-generate's template, or open a folder with a Cargo.toml.")
          .action(button("guide-new", "New project", ButtonStyle::Primary)
                      .icon(IconName::plus)
                      .on_click(dispatch(NewProject{})))
          .action(button("guide-open", "Open folder", ButtonStyle::Secondary)
                      .icon(IconName::folder)
                      .on_click(dispatch(OpenFolder{}))));
}

ChecklistItem agent_step(const store::Store& s) {
  if (!s.live.entries.empty()) {
    // The newest call is the last entry, so the list must be kept in order of time. The age is
    // measured from the store's refreshed_at and not from the clock: an entry stamped three
    // minutes before it reads "3 min ago" until the store refreshes.
    const auto& newest = s.live.entries.back();
    return std::move(ChecklistItem("Agent connected", ItemState::Done)
                         .description(fmt::format("{} ran {} {}", newest.client, newest.tool,
                                                  live::ago(newest.ts, s.refreshed_at))));
  }
  return std::move(
      ChecklistItem("Connect an AI agent", ItemState::Pending)
          .description("Optional. Lets Claude Code, Cursor or Codex build, flash and read logs.")
          .action(button("guide-agents", "Connect", ButtonStyle::Secondary)
                      .on_click(go(Page::Agents))));
}

// Says whether the checklist still has something to ask for. A missing result is tested by itself
// because `missing` is false without one. The agent step counts as well although its text calls it
// optional, so a user with no recorded call keeps the checklist until it is hidden.
bool steps_left(const store::Store& s, const ToolchainFacts& t) {
  return !t.toolchain || t.missing || s.live.boards.empty() || s.projects.empty() ||
         s.live.entries.empty();
}

Element guide(const store::Store& s, const ToolchainFacts& t, const Entity& store) {
  return ui::element(
      ui::checklist::Checklist("Get started")
          .description("A few steps to your first flash. Do them in any order.")
          .action(ui::element(button("hide-guide", "Hide", ButtonStyle::Ghost)
                                  .on_click(set_layout([](auto& l) { l.get_started = false; }))))
          .item(toolchain_step(t, store))
          .item(board_step(s))
          .item(project_step(s))
          .item(agent_step(s)));
}

// The set-up row of the toolchain: its description, whether that is the failure, and its button.
ui::list::ListItem toolchain_row(const ToolchainFacts& t, const Entity& store) {
  ui::list::ListItem row("setup-toolchain", "Toolchain");
  // The buttons share one id because the row has a single trailing place and shows one of them at
  // a time. The tests read the row's texts as title, description and button, in that order.
  auto action = [](std::string label, ButtonStyle style) {
    return button("setup-toolchain-action", std::move(label), style);
  };
  auto details = [&] { return action("Details", ButtonStyle::Secondary).on_click(go(Page::Toolchain)); };
  auto check = [&] {
    return action("Check now", ButtonStyle::Secondary)
        .on_click(on_store(store, [](auto& s, auto& cx) { s.check_toolchain(cx); }));
  };
  // "Details" is the fallback for the states with nothing to start: installing, checking and
  // complete. The other branches replace it.
  Button trailing = details();
  // The order repeats that of toolchain_step: set-up state, then a check without a result, then
  // what the result says. The final else therefore stands for a result with nothing missing.
  if (const auto* running = std::get_if<store::setup_state::Running>(&t.setup)) {
    row.description("Installing: " + running->line);
  } else if (const auto* failed = std::get_if<store::setup_state::Failed>(&t.setup)) {
    row.description(failed->sentence).description_color(Color::Error);
    trailing = action("Try again", ButtonStyle::Secondary)
                   .on_click(on_store(store, [](auto& s, auto& cx) { s.install(cx); }));
  } else if (!t.toolchain && t.checking) {
    row.description("Checking what is installed…");
  } else if (!t.toolchain) {
    row.description("Not checked yet.");
    trailing = check();
  } else if (t.missing && t.rustup_found) {
    row.description(t.toolchain->missing_summary() + ".");
    trailing = action("Install", ButtonStyle::Primary)
                   .on_click(on_store(store, [](auto& s, auto& cx) { s.install(cx); }));
  } else if (t.missing) {
    // rustup was not found, so the button opens the installer's site in place of starting an
    // install that needs it.
    row.description("korl needs rustup. Install it, then check again.");
    trailing = action(rustup_button_label(), ButtonStyle::Secondary).on_click(open_rustup());
  } else {
    row.description(fmt::format("Pinned tools installed in {}.", korl_home()));
  }
  row.trailing(ui::element(std::move(trailing)));
  return row;
}

Element setup_rows(const store::Store& s, const ToolchainFacts& t, const Entity& store) {
  ui::list::List rows;
  rows.child(toolchain_row(t, store));

  ui::list::ListItem board("setup-board", "Board");
  if (s.live.boards.empty()) {
    board.description("No board plugged in. Connect one over USB.");
  } else {
    const auto& first = s.live.boards.front();
    // The label serves as `what` here: a named board reads "Second on /dev/ttyACM1", an unnamed
    // one just "Board on ttyUSB3".
    board.description(on_its_port(first, first.label()));
    // The target carries the board's id and not its place in the list, which may have changed by
    // the time of the click. Without a board the row has no button at all.
    board.trailing(ui::element(button("setup-board-action", "Open", ButtonStyle::Secondary)
                                   .on_click(go(page::Board{first.id}))));
  }
  rows.child(std::move(board));

  ui::list::ListItem agents("setup-agents", "AI agents");
  // Stays empty both when the store holds no connections object and when that object reports no
  // connected client; the row reads the same in either case.
  std::vector<std::string> connected;
  if (s.connections) connected = s.connections->read().connected();
  if (connected.empty()) {
    agents.description(
        "No agent connected. Optional: lets Claude Code, Codex or Cursor build and flash.");
  } else {
    agents.description(fmt::format("{} connected.", fmt::join(connected, ", ")));
  }
  agents.trailing(ui::element(
      button("setup-agents-action", connected.empty() ? "Connect" : "Manage", ButtonStyle::Secondary)
          .on_click(go(Page::Agents))));
  rows.child(std::move(agents));
  return ui::element(std::move(rows));
}

// Each option sets its own view and does not flip the current one, so pressing the option already
// chosen changes nothing. The order matters to the tests, which reach the options as
// projects-view/0 and projects-view/1.
Element view_toggle(settings::ProjectsView view) {
  using settings::ProjectsView;
  return ui::element(
      ui::button::SegmentedControl("projects-view")
          .size(ButtonSize::Small)
          .option("List", view == ProjectsView::List,
                  set_layout([](auto& l) { l.projects_view = ProjectsView::List; }))
          .option("Grid", view == ProjectsView::Grid,
                  set_layout([](auto& l) { l.projects_view = ProjectsView::Grid; })));
}

Element projects_actions(settings::ProjectsView view) {
  // Only the view is captured, by value, so the element does not depend on the settings object
  // when it is drawn. Each begin needs its matching end, or what is drawn next would land inside
  // this row.
  return [view](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 6;
    view_toggle(view)(f);
    button("projects-open", "Open folder", ButtonStyle::Secondary)
        .icon(IconName::folder)
        .on_click(dispatch(OpenFolder{}))
        .render(f);
    button("projects-new", "New project", ButtonStyle::Primary)
        .icon(IconName::plus)
        .on_click(dispatch(NewProject{}))
        .render(f);
    f.end();
  };
}

// A 28 px rounded square holding an icon in the muted colour.
void icon_square(korl_ui::Frame& f, IconName name) {
  f.begin();
  ui::h_flex(f);
  ui::rigid(f);
  auto& s = f.style();
  s.width = s.height = Length::px(28);
  s.justify = korl_ui::Justify::Center;
  f.paint().background = ui::to_ui(ui::active_theme(f.app()).element_background);
  f.paint().radii = korl_ui::Corners::all(6);
  Icon(name).color(Color::Muted).render(f);
  f.end();
}

Element folder_icon() {
  return [](korl_ui::Frame& f) { icon_square(f, IconName::folder); };
}

// One of the two cards that stand in for the projects while none is open.
Element start_card(std::string id, IconName icon, const korl_ui::Action& action, std::string title,
                   std::string text) {
  // The caller may pass a temporary, as start_cards does, so the action is cloned. Holding the
  // clone in a shared_ptr lets the closures below be copied while they share that one object.
  std::shared_ptr<const korl_ui::Action> kept = action.clone();
  return [=](korl_ui::Frame& f) {
    f.begin();
    ui::v_flex(f);
    ui::rigid(f);
    f.style().width = Length::px(264);
    ui::layout::Card card(id);
    card.on_click(dispatch(*kept));
    card.child([icon, kept](korl_ui::Frame& g) {
      g.begin();
      ui::h_flex(g);
      g.style().justify = korl_ui::Justify::SpaceBetween;
      g.style().margin.bottom = 6;
      icon_square(g, icon);
      // The card shows only the first key hint for its action. With no hint the row holds the icon
      // alone.
      auto hints = ui::label::KeyHint::for_action(*kept, g.app());
      if (!hints.empty()) hints.front().render(g);
      g.end();
    });
    card.child(Label(title).weight(500));
    card.child(Label(text).color(Color::Muted).size(LabelSize::Small));
    card.render(f);
    f.end();
  };
}

Element start_cards() {
  return [](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    // Two cards of 264 px and the 8 px gap need 536 px. In a narrower row the second card wraps to
    // the next line, and stretching gives cards on the same line equal height.
    f.style().wrap = true;
    f.style().gap = 8;
    f.style().align_items = korl_ui::Align::Stretch;
    start_card("new-card", IconName::plus, NewProject{}, "New project",
               "Start from esp-generate's template for your chip.")(f);
    start_card("open-card", IconName::folder, OpenFolder{}, "Open folder",
               "Open a project you have, any folder with a Cargo.toml.")(f);
    f.end();
  };
}

// The id keeps elements of two projects with the same folder name apart. For the name
// "project-row" and an id of 3 the key is "project-row-3".
std::string project_key(std::string_view name, live::ProjectId id) {
  return fmt::format("{}-{}", name, id.value);
}

Element project_menu(const live::Opened& project, const Entity& store) {
  using ui::menu::Leading;
  using ui::menu::MenuEntry;
  // The folder is copied into the handler because the reference to the project is good only during
  // the render, and the entry is chosen later. The tests pick entries by position, so "show
  // folder" has to stay ahead of "Close project".
  MenuEntry reveal(std::string(wording::system_words().show_folder),
                   [dir = project.project.dir](korl_ui::Window& w, korl_ui::App& app) {
                     ui::opener::reveal(app, w.id(), dir);
                   });
  reveal.leading = Leading::with_icon(IconName::folder_open);
  // Captures the store entity and the project's id, so the project is looked up at click time and
  // no pointer into the list is kept.
  MenuEntry close("Close project", [store, id = project.id](korl_ui::Window&, korl_ui::App& app) {
    app.update(store, [&](store::Store& s, store::Store::Context& cx) { s.close_project(id, cx); });
  });
  close.leading = Leading::with_icon(IconName::close);
  return ui::element(ui::menu::DropdownMenu(project_key("project-menu", project.id), IconName::ellipsis)
                         .entry(std::move(reveal))
                         .entry(std::move(close)));
}

// Null means that the project has no entry in `running`. The pointer leads into the session held
// by the store, so use it during the render and do not store it.
const session::RunSession* session_of(const store::Store& s, live::ProjectId id) {
  auto found = s.running.find(id);
  return found == s.running.end() ? nullptr : &found->second.session.read();
}

Element project_row(const live::Opened& project, const store::Store& s, const Entity& store,
                    const live::Now& now) {
  const auto* session = session_of(s, project.id);
  // The row has one line for its state. Without a session it is filled by a made-up RunState with
  // the neutral dot and the bound board's text; with a session the job takes its place. The grid
  // card shows both.
  auto state = session ? home::run_state(*session, s, now)
                       : home::RunState{false, std::nullopt, home::bound_text(project, s.live.boards)};
  auto menu = project_menu(project, store);
  return ui::element(
      ui::list::ListItem(project_key("project-row", project.id), project.project.name)
          .leading(folder_icon())
          .badge(ui::element(ui::label::Tag(project.chip())))
          .description(live::abbreviate(project.project.dir))
          .trailing([line = home::state_line(state), menu](korl_ui::Frame& f) {
            f.begin();
            ui::h_flex(f);
            f.style().gap = 8;
            line(f);
            menu(f);
            f.end();
          })
          .on_click(go(page::Project{project.id})));
}

Element project_card(const live::Opened& project, const store::Store& s, const Entity& store,
                     const live::Now& now) {
  const auto* session = session_of(s, project.id);
  ui::layout::Card card(project_key("project-card", project.id));
  card.on_click(go(page::Project{project.id}));
  card.child([menu = project_menu(project, store)](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 8;
    f.style().margin.bottom = 6;
    icon_square(f, IconName::folder);
    // An empty box that takes the free width between the icon and the menu, which pushes the menu
    // to the far edge.
    f.begin();
    f.style().grow = 1;
    f.end();
    menu(f);
    f.end();
  });
  card.child(Label(project.project.name).weight(500).wrap(ui::label::LabelWrap::Truncate));
  card.child(Label(project.chip() + " · " + home::bound_text(project, s.live.boards))
                 .color(Color::Muted)
                 .size(LabelSize::Small)
                 .wrap(ui::label::LabelWrap::Truncate));
  card.child(Label(live::abbreviate(project.project.dir))
                 .mono()
                 .color(Color::Placeholder)
                 .size(LabelSize::Tiny)
                 .wrap(ui::label::LabelWrap::Truncate));
  // The state line is worked out now and only the finished element is captured, so the closure
  // holds neither the session pointer nor references to the store or the time. Without a session
  // the card ends at the path.
  if (session) {
    card.child([line = home::state_line(home::run_state(*session, s, now))](korl_ui::Frame& f) {
      f.begin();
      f.style().margin.top = 6;
      line(f);
      f.end();
    });
  }
  return ui::element(std::move(card));
}

Element projects(const store::Store& s, const Entity& store, const settings::Settings& settings,
                 const live::Now& now) {
  if (settings.layout.projects_view == settings::ProjectsView::List) {
    ui::list::List list;
    for (const auto& p : s.projects) list.child(project_row(p, s, store, now));
    return ui::element(std::move(list));
  }
  std::vector<Element> cards;
  // The cards are built while the store's references are valid and are then moved into the
  // closure, which needs nothing from the store when it draws.
  for (const auto& p : s.projects) cards.push_back(project_card(p, s, store, now));
  const float sidebar = settings.layout.sidebar_width;
  return [cards = std::move(cards), sidebar](korl_ui::Frame& f) {
    f.begin();
    auto& style = f.style();
    style.display = korl_ui::Display::Grid;
    // The width is read as the grid is drawn, so the columns follow the window. A viewport of 1000
    // px with a sidebar of 208 px gives 2 columns.
    style.grid_columns = home::grid_columns(f.window().viewport().width, sidebar);
    style.gap = 8;
    style.width = Length::percent(100);
    ui::render_all(f, cards);
    f.end();
  };
}

}  // namespace

namespace home {

std::string bound_text(const live::Opened& project, const std::vector<live::Board>& boards) {
  std::optional<std::string> id;
  // An unreadable project file leaves `config` without a value, which ends in "No board bound",
  // just like a file that names no board.
  if (project.config) id = project.config->board_id();
  if (!id) return "No board bound";
  for (const auto& b : boards) {
    // Ids are matched without regard to ASCII case, so "c3desk" in the project's file finds the
    // board "C3DESK" and shows its label.
    if (korl_core::text::iequals_ascii(b.id, *id)) return "Bound to " + b.label();
  }
  // The bound board is not among those present, so its id is shown exactly as the project's file
  // spells it.
  return "Bound to " + *id;
}

RunState run_state(const session::RunSession& session, const store::Store& s,
                   const live::Now& now) {
  const auto board = store::session_board(session, s.live);
  // This form is meant for the middle of a sentence, such as "the board on ttyACM1"; texts that
  // open with it go through sentence_start, which gives "The board on ttyACM1". A session without
  // a known board falls back to "the board".
  const std::string name = board ? s.live.in_sentence(*board) : std::string("the board");
  return std::visit(
      [&](const auto& p) -> RunState {
        using P = std::decay_t<decltype(p)>;
        namespace phase = session::phase;
        // if constexpr drops the branches that do not match, so each one may read members that
        // only its own phase has, such as `compiled` or `since`.
        if constexpr (std::is_same_v<P, phase::Idle>) {
          return {false, std::nullopt, "Not run yet"};
        } else if constexpr (std::is_same_v<P, phase::Building>) {
          return {true, std::nullopt, fmt::format("Building · {} crates", p.compiled)};
        } else if constexpr (std::is_same_v<P, phase::Flashing>) {
          return {true, std::nullopt, "Flashing " + name};
        } else if constexpr (std::is_same_v<P, phase::Running>) {
          // The phase stays Running while the board is unplugged, so its presence is checked
          // against the live list on every call. The green dot goes out and the text says that the
          // run will resume.
          if (store::session_board_gone(session, s.live)) {
            return {false, std::nullopt,
                    live::sentence_start(name) +
                        " is unplugged · the run goes on once it is back"};
          }
          // `since` is signed and the time function takes an unsigned value. Clamping at 0 first
          // keeps a negative start from wrapping round: -1 would become the largest 64-bit number.
          return {false, Color(Color::Success),
                  fmt::format("Running on {} · since {}", name,
                              now.time_of(static_cast<uint64_t>(std::max<int64_t>(p.since, 0))))};
        } else if constexpr (std::is_same_v<P, phase::Cleaning>) {
          return {true, std::nullopt, "Cleaning"};
        } else if constexpr (std::is_same_v<P, phase::Done>) {
          return {false, std::nullopt, p.summary};
        } else if constexpr (std::is_same_v<P, phase::Stopped>) {
          return {false, std::nullopt, "Stopped"};
        } else if constexpr (std::is_same_v<P, phase::BoardBack>) {
          return {false, std::nullopt, live::sentence_start(name) + " is back"};
        } else {
          // The fallback for any phase not named above. A new phase without a `message` fails to
          // compile here, and one that has a `message` would be shown as an error until it gets
          // its own branch.
          return {false, Color(Color::Error), p.message};
        }
      },
      session.phase());
}

Element state_line(const RunState& state) {
  return [state](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 6;
    // A flex item does not by default shrink below the width of its content; a minimum of 0 lets
    // the line get narrower, so that a long text is cut off by Truncate.
    f.style().min_width = Length::px(0);
    // A job at work shows the loader, which stands still when the user asked for less motion.
    // Otherwise a dot is drawn, and an empty `dot` gives the neutral one.
    if (state.spinning) {
      Icon(IconName::loader)
          .color(Color::Muted)
          .size(ui::icon::IconSize::XSmall)
          .spin(!ui::reduce_motion(f.app()))
          .render(f);
    } else {
      ui::icon::Indicator(state.dot).render(f);
    }
    Label(state.text)
        .color(Color::Muted)
        .size(LabelSize::Tiny)
        .wrap(ui::label::LabelWrap::Truncate)
        .render(f);
    f.end();
  };
}

int grid_columns(float content_width, float sidebar_width) {
  // At 1048 px with a sidebar of 208 px, 792 px are left, which is exactly 3 cards. At 1000 px,
  // 744 px make 2.8 and so 2 columns. A sidebar wider than the window makes the result negative,
  // which ends at 1.
  const float fit = (content_width - sidebar_width - 48) / 264;
  if (fit >= 4) return 4;
  if (fit >= 3) return 3;
  if (fit >= 2) return 2;
  return 1;
}

}  // namespace home

void HomePage::render(korl_ui::Frame& f) const {
  const auto& s = store_.read();
  const auto& settings = store::Store::settings_of(f.app());
  const ToolchainFacts toolchain(s);
  // Taken once, so that the times shown in one render are told from the same moment.
  const auto now = live::Now::system();

  ui::layout::Page page;
  // Decided by the open projects alone: closing the last one brings the first greeting back.
  page.child(ui::label::Headline(s.projects.empty() ? "Welcome to korl" : "Welcome back"));
  page.child(Label("Build, flash and watch Rust firmware on ESP32 boards.").color(Color::Muted));
  if (s.notice) {
    page.child(ui::layout::Banner(Tone::Error, *s.notice)
                   .trailing(ui::element(
                       button("dismiss", "Dismiss", ButtonStyle::Ghost)
                           .on_click(on_store(store_, [](auto& st, auto& cx) {
                             st.dismiss_notice(cx);
                           })))));
  }
  // Read problems get no "Dismiss" button, unlike the notice; they stay for as long as the store
  // lists them.
  for (const auto& problem : s.live.problems) {
    page.child(ui::layout::Banner(Tone::Warning, problem));
  }
  // One flag decides both places below, so exactly one of the checklist and the Setup section is
  // shown. Turning get_started off wins over steps that are left, and finishing the steps wins
  // over get_started being on.
  const bool checklist = settings.layout.get_started && steps_left(s, toolchain);
  if (checklist) {
    // The guide is built here and only drawn inside the closure, whose own `f` hides the outer
    // one.
    page.child([g = guide(s, toolchain, store_)](korl_ui::Frame& f) {
      f.begin();
      f.style().margin.top = 20;
      f.style().width = Length::percent(100);
      f.style().min_width = Length::px(0);
      g(f);
      f.end();
    });
  }
  if (s.projects.empty()) {
    page.child(ui::layout::Section("Projects").description(
        "Nothing open yet. Projects you open come back the next time korl starts."));
    page.child(start_cards());
  } else {
    page.child(ui::layout::Section("Projects").trailing(
        projects_actions(settings.layout.projects_view)));
    page.child(projects(s, store_, settings, now));
  }
  if (!checklist) {
    page.child(ui::layout::Section("Setup"));
    page.child(setup_rows(s, toolchain, store_));
  }
  // The calls above only gather children; drawing happens here, while the store and settings
  // references are still in scope.
  page.render(f);
}

}  // namespace korl_desktop::views
