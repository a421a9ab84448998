/*
 * Turns one frame's reading of the store into the painted strip. StatusBar::render gathers a
 * Scene, and each segment function fills a Parts from it, wraps the pieces in a button and returns
 * an element that render then paints into the left or the right group. Segments with a popover go
 * through with_popover and anchor, which add the context menu and, for the open one, the floating
 * panel. Work, update and recording segments return nullopt when they have nothing to show. Clicks
 * dispatch actions instead of changing the store here; only the theme modes and the copy entries
 * run a callback of their own.
 */
#include "desktop/views/status_bar.hpp"

#include <fmt/format.h>

#include <variant>

#include "desktop/kit/button.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"
#include "desktop/views/popovers.hpp"

namespace korl_desktop::views::status_bar {

namespace {

using korl_ui::Length;
using ui::Color;
using ui::button::ButtonLike;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::button::ButtonWidth;
using ui::button::IconButton;
using ui::icon::IconName;
using ui::menu::ContextMenu;
using ui::menu::Leading;
using ui::menu::MenuEntry;
using ToolchainKind = popovers::ToolchainState::Kind;

// What one frame's segments read, looked up once.
struct Scene {
  // The references point at what render holds for the frame, so a Scene must not be kept or
  // captured by a callback that runs after it.
  const store::Store& store;
  korl_ui::App& app;
  // With nullopt no popover is open, and the comparison in with_popover is false for each kind.
  std::optional<StatusPopover> open;
  // Copied by the segment whose kind is open, so the element it returns does not depend on this
  // reference.
  const ui::Element& popover;
  bool detailed;
};

// Takes the pieces out of its own Parts, so callers move theirs in and must not use it afterwards.
ButtonLike segment(std::string id, Parts parts) {
  ButtonLike button(std::move(id));
  button.size(ButtonSize::Small).style(ButtonStyle::Ghost);
  for (auto& piece : parts.take()) button.child(std::move(piece));
  return button;
}

// The default colour suits ordinary entries; callers pass Color::Error for those that erase a
// board or stop a recording.
MenuEntry entry(std::string label, const korl_ui::Action& action, IconName icon,
                Color color = Color::Default) {
  auto e = MenuEntry::action(std::move(label), action);
  e.leading = Leading::with_icon(icon);
  e.color = color;
  return e;
}

// A segment that owns a popover: selected while that popover is open, and then the one segment
// that carries it.
ui::Element with_popover(const Scene& scene, StatusPopover kind, ButtonLike button,
                         std::string menu_id, std::vector<MenuEntry> entries, bool right_edge) {
  const bool open = scene.open == kind;
  button.selected(open).on_click(dispatch(TogglePopover{kind}));
  // A segment that is not open hands over an empty element, which anchor tests for before it makes
  // a popover layer.
  return anchor(ContextMenu(std::move(menu_id), ui::element(std::move(button)), std::move(entries)),
                open ? scene.popover : ui::Element{}, right_edge);
}

// Only 1 takes the singular: 1 gives "1 error", while 0 and 3 give "0 errors" and "3 errors".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Shown in each toolchain state, unlike the segments that can be absent. The switch picks icon and
// words, and the menu is then built from the stored check result as well as from the state.
ui::Element toolchain_segment(const Scene& scene) {
  const auto state = popovers::toolchain_state(scene.store);
  Parts parts(scene.detailed);
  switch (state.kind) {
    case ToolchainKind::SettingUp:
      parts.icon(IconName::loader, Color::ChromeMuted).text("Setting up").detail(state.text);
      break;
    case ToolchainKind::SetupFailed:
      parts.icon(IconName::circle_x, Color::Error).text("Setup failed");
      break;
    case ToolchainKind::Checking:
      parts.icon(IconName::loader, Color::ChromePlaceholder).faint("Checking toolchain");
      break;
    case ToolchainKind::Unchecked:
      parts.icon(IconName::refresh, Color::ChromePlaceholder).faint("Toolchain not checked");
      break;
    case ToolchainKind::Incomplete:
      parts.icon(IconName::warning, Color::Warning)
          .text("Toolchain incomplete")
          .detail(fmt::format("{} missing", state.missing));
      break;
    case ToolchainKind::Ready:
      parts.icon(IconName::circle_check, Color::Success).text("Toolchain ready");
      // With nothing outdated there is no detail at all, rather than "0 updates".
      if (state.outdated > 0) parts.detail(counted(state.outdated, "update", "updates"));
      break;
  }
  std::vector<MenuEntry> menu;
  menu.push_back(entry("Check again", CheckToolchain{}, IconName::refresh));
  // Install and Update need the result of a check, and the first test also guards the dereference
  // below it. While a setup is under way neither is offered, so a second one cannot be started
  // from here.
  if (scene.store.toolchain && state.kind != ToolchainKind::SettingUp) {
    // Missing tools win over outdated ones: with one of each, the menu offers "Install" and no
    // "Update". Both entries dispatch the same InstallToolchain.
    if (!scene.store.toolchain->missing().empty())
      menu.push_back(entry("Install", InstallToolchain{}, IconName::arrow_down));
    else if (state.outdated > 0)
      menu.push_back(entry("Update", InstallToolchain{}, IconName::arrow_down));
  }
  menu.push_back(entry("Show toolchain", Navigate{Page::Toolchain}, IconName::wrench));
  return with_popover(scene, StatusPopover::Toolchain, segment("toolchain", std::move(parts)),
                      "toolchain-menu", std::move(menu), false);
}

// A board's panic counts as an error, as does a diagnostic the compiler calls exactly "error";
// everything else it says is a warning.
bool is_error(const session::Problem& problem) {
  // get_if gives null when the problem holds another alternative, and the null test comes first so
  // that the level is read only from a real diagnostic.
  const auto* diagnostic = std::get_if<korl_core::cargo::Diagnostic>(&problem);
  return diagnostic == nullptr || diagnostic->level == "error";
}

// Gives null for a project with no entry in the running map, so callers must test the result. The
// pointer leads into the store's session and is meant for use within the frame.
const session::RunSession* session_of(const store::Store& store, live::ProjectId id) {
  auto found = store.running.find(id);
  return found == store.running.end() ? nullptr : &found->second.session.read();
}

// Adds up the problems of all open projects, so two projects with one error each read "2 errors".
// Errors and warnings can stand side by side in the one segment.
ui::Element problems_segment(const Scene& scene) {
  std::size_t errors = 0, warnings = 0;
  for (const auto& project : scene.store.projects) {
    const auto* session = session_of(scene.store, project.id);
    if (session == nullptr) continue;
    // Both counters are variables of one type, so the conditional yields the counter itself and
    // the increment lands in it, not in a copy.
    for (const auto& problem : session->problems()) ++(is_error(problem) ? errors : warnings);
  }
  Parts parts(scene.detailed);
  if (errors > 0) parts.icon(IconName::circle_x, Color::Error).text(counted(errors, "error", "errors"));
  if (warnings > 0)
    parts.icon(IconName::warning, Color::Warning).text(counted(warnings, "warning", "warnings"));
  // Its words stay in a narrow bar too: an icon alone says nothing, and where the words do not
  // fit the bar leaves the segment out whole.
  if (errors == 0 && warnings == 0)
    parts.icon(IconName::circle_check, Color::ChromePlaceholder).faint("No problems");
  return ui::element(segment("problems", std::move(parts)).on_click(dispatch(Navigate{Page::Home})));
}

// Shows one job at most: the first project, in the store's order, whose session is working. Jobs
// of later projects are not shown until that one stops working.
std::optional<ui::Element> work_segment(const Scene& scene) {
  namespace phase = session::phase;
  for (const auto& project : scene.store.projects) {
    const auto* session = session_of(scene.store, project.id);
    if (session == nullptr || !session::working(session->phase())) continue;
    Parts parts(scene.detailed);
    std::string detail;
    // The branches are chosen at compile time because the lambda is compiled for each phase type,
    // and a plain if would need p.since and p.compiled on all of them. Phases that
    // session::working rejects were skipped above, so the last branch words only a phase it
    // accepts.
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, phase::Running>) {
            parts.dot(Color::Success);
            // A negative start is raised to 0 before the cast, since -1 as an unsigned 64-bit
            // number would be 18446744073709551615.
            detail = "running since " +
                     live::Now::system().time_of(static_cast<std::uint64_t>(std::max<int64_t>(p.since, 0)));
          } else {
            parts.icon(IconName::loader, Color::ChromeMuted);
            if constexpr (std::is_same_v<P, phase::Building>)
              detail = fmt::format("building · {} crates", p.compiled);
            else if constexpr (std::is_same_v<P, phase::Flashing>)
              detail = "flashing";
            else
              detail = "cleaning";
          }
        },
        session->phase());
    // The dot or icon was added during the visit, so the name follows it. In a narrow bar the
    // detail is dropped, and the icon and name remain.
    parts.text(project.project.name).detail(std::move(detail));
    return ui::element(
        segment("work", std::move(parts)).on_click(dispatch(Navigate{page::Project{project.id}})));
  }
  return std::nullopt;
}

std::optional<ui::Element> update_segment(const Scene& scene) {
  // The updater global may be absent, so its presence is asked before it is read.
  if (!scene.app.has_global<updater::GlobalUpdater>()) return std::nullopt;
  const auto& status = scene.app.global<updater::GlobalUpdater>().updater.read().status();
  if (status.kind != updater::Status::Kind::Ready) return std::nullopt;
  Parts parts(scene.detailed);
  parts.icon(IconName::arrow_down, Color::Accent).text("Restart to update").detail(status.text);
  return ui::element(segment("update", std::move(parts)).on_click(dispatch(RestartToUpdate{})));
}

// One recording is named by its board with its time and size; several are only counted, with the
// time of the first in the list.
std::optional<ui::Element> recording_segment(const Scene& scene) {
  const auto& store = scene.store;
  const auto now = store.recordings_now();
  if (now.empty()) return std::nullopt;
  const auto& oldest = *now.front();
  Parts parts(scene.detailed);
  parts.dot(Color::Error, true);
  if (now.size() == 1) {
    parts.alert("Recording " + store.live.in_sentence(oldest.board))
        .detail(popovers::recording_text(oldest.started, oldest.bytes, store.refreshed_at));
  } else {
    // A recording that started after the last refresh counts as 0 instead of a difference below
    // zero: refreshed at 5000 and started at 2000 gives 3000, started at 6000 gives 0.
    const auto elapsed = store.refreshed_at > oldest.started ? store.refreshed_at - oldest.started : 0;
    parts.alert(fmt::format("Recording {} boards", now.size())).detail(popovers::clock_text(elapsed));
  }
  std::vector<MenuEntry> menu;
  // Each recording gets its own stop entry carrying its board, so two recordings make a menu of
  // three entries with "Show recordings" at the end.
  for (const auto* r : now)
    menu.push_back(entry("Stop recording " + store.live.label(r->board), StopRecording{r->board},
                         IconName::stop, Color::Error));
  menu.push_back(entry("Show recordings", Navigate{Page::Recordings}, IconName::record));
  return with_popover(scene, StatusPopover::Recordings, segment("recording-status", std::move(parts)),
                      "recording-menu", std::move(menu), true);
}

// The port as people read it, without the system's device folder.
std::string short_port(std::string_view path) {
  // This longer prefix has to be tested first: "/dev/cu.usbmodem1" becomes "usbmodem1", where the
  // next test alone would leave "cu.usbmodem1". A path with neither prefix, such as "COM3", comes
  // back unchanged.
  if (path.starts_with("/dev/cu.")) return std::string(path.substr(8));
  if (path.starts_with("/dev/")) return std::string(path.substr(5));
  return std::string(path);
}

// The callback owns its text, because the entry may be chosen after the board it was read from has
// gone. Without a platform the click does nothing.
MenuEntry copy_entry(std::string label, std::string text) {
  return MenuEntry(std::move(label), [text = std::move(text)](korl_ui::Window&, korl_ui::App& app) {
    if (auto* platform = app.platform()) platform->write_clipboard(text);
  });
}

// The first board in the list speaks for the segment and is the one the menu acts on; the others
// are only counted. Without a board the menu stays empty, though a click still toggles the
// popover.
ui::Element board_segment(const Scene& scene) {
  const auto& store = scene.store;
  const auto& boards = store.live.boards;
  Parts parts(scene.detailed);
  std::vector<MenuEntry> menu;
  if (boards.empty()) {
    parts.icon(IconName::usb, Color::ChromeMuted).text("No board");
  } else {
    const auto& b = boards.front();
    parts.dot(Color::Success).text(b.label());
    // A board known by no name of its own is labelled by its port already.
    if (b.name || b.model || b.chip_name) parts.detail(short_port(b.port.path));
    // Three boards give "+2 more"; the test for two keeps "+0 more" out.
    if (boards.size() >= 2) parts.detail(fmt::format("+{} more", boards.size() - 1));
    // Reset and Erase are left out while the board has a task, so neither can be started from here
    // in the middle of one. The other entries stay.
    if (!store.board_tasks.contains(b.id)) {
      menu.push_back(entry("Reset", ResetBoard{b.id}, IconName::refresh));
      menu.push_back(entry("Erase…", ConfirmErase{b.id}, IconName::trash, Color::Error));
    }
    menu.push_back(entry("Rename", RenameBoard{b.id}, IconName::pencil));
    menu.push_back(entry("Open monitor", OpenMonitor{b.id}, IconName::terminal));
    menu.push_back(copy_entry("Copy port", b.port.path));
    menu.push_back(copy_entry("Copy board id", b.id));
  }
  return with_popover(scene, StatusPopover::Board, segment("board-status", std::move(parts)),
                      "board-menu", std::move(menu), true);
}

// A store without connections is treated like one with no agents: both lists stay empty and the
// text reads "No agent connected".
ui::Element agents_segment(const Scene& scene) {
  const auto& store = scene.store;
  std::vector<std::string> connected;
  std::vector<connections::ConnectEntry> connectable;
  if (store.connections) {
    connected = store.connections->read().connected();
    connectable = store.connections->read().connectable();
  }
  Parts parts(scene.detailed);
  parts.icon(IconName::sparkle, Color::ChromeMuted);
  if (connected.empty()) {
    parts.text("No agent connected");
  } else {
    parts.text(connected.size() == 1 ? connected.front() : fmt::format("{} agents", connected.size()));
    const auto& calls = store.live.entries;
    if (calls.empty()) {
      // faint adds its label at any width, hence the test here.
      if (scene.detailed) parts.faint("connected");
    } else {
      // The age is measured from the store's last refresh, not from the clock, so it moves on when
      // the store does.
      parts.detail(fmt::format("last call {} {}", calls.back().tool,
                               live::ago(calls.back().ts, store.refreshed_at)));
    }
  }
  std::vector<MenuEntry> menu;
  menu.push_back(entry("Open AI agents page", Navigate{Page::Agents}, IconName::sparkle));
  for (const auto& c : connectable)
    menu.push_back(entry(c.label, ConnectClient{c.client}, IconName::plus));
  return with_popover(scene, StatusPopover::Agents, segment("agent-status", std::move(parts)),
                      "agent-menu", std::move(menu), true);
}

// Changes the theme field alone, inside the settings store's own update, and leaves the other
// settings as they are.
void set_theme(korl_ui::App& app, settings::ThemeMode mode) {
  app.update_global<settings::SettingsStore>([mode](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [mode](settings::Settings& v) { v.appearance.theme = mode; });
  });
}

// The icon follows the theme now in effect, while the tick in the menu follows the saved mode.
// With "Follow system" saved and a dark theme active, the button shows the sun and the tick stands
// beside "Follow system".
ui::Element theme_button(const Scene& scene) {
  const bool dark = ui::active_theme(scene.app).appearance == theme::Appearance::Dark;
  const auto mode = store::Store::settings_of(scene.app).appearance.theme;
  std::vector<MenuEntry> menu;
  for (auto [label, m] : {std::pair{"Light", settings::ThemeMode::Light},
                          std::pair{"Dark", settings::ThemeMode::Dark},
                          std::pair{"Follow system", settings::ThemeMode::System}}) {
    // The mode is captured by value, as the loop's variables are gone by the time the entry is
    // clicked.
    MenuEntry e(label, [m](korl_ui::Window&, korl_ui::App& app) { set_theme(app, m); });
    e.leading = Leading::check(mode == m);
    menu.push_back(std::move(e));
  }
  menu.push_back(MenuEntry::action("Select theme…", SelectTheme{}));
  auto button = IconButton("toggle-theme", dark ? IconName::sun : IconName::moon)
                    .size(ButtonSize::Small)
                    .width(ButtonWidth::Square)
                    .style(ButtonStyle::Ghost)
                    .color(Color::ChromeMuted)
                    .on_click(dispatch(ToggleTheme{}));
  return ui::element(ContextMenu("theme-menu", ui::element(std::move(button)), std::move(menu)));
}

// Opens a node and leaves it open: the caller paints the segments into it and must close it with
// f.end().
void group(korl_ui::Frame& f, std::string_view id, bool grows) {
  f.begin(id);
  ui::h_flex(f);
  auto& s = f.style();
  // A zero basis makes the width come from the space left in the bar instead of from the segments,
  // so this group fills the gap and pushes what follows to the right end.
  if (grows) {
    s.grow = 1;
    s.shrink = 1;
    s.basis = Length::px(0);
  }
  // Without a zero minimum the group could not become narrower than its content, and nothing would
  // wrap or be cut.
  s.min_width = Length::px(0);
  s.set_overflow(korl_ui::Overflow::Hidden);
  s.gap = 1;
  // One segment high: a segment that does not fit beside the others wraps to a second line, which
  // is cut off whole, so that a narrow bar leaves it out rather than showing its dot or icon
  // without its words.
  s.wrap = true;
  s.height = Length::px(ui::button::height(ButtonSize::Small));
}

}  // namespace

Parts& Parts::label(std::string text, ui::Color color) {
  pieces_.push_back(ui::element(
      ui::label::Label(std::move(text)).size(ui::label::LabelSize::Tiny).color(color)));
  return *this;
}

Parts& Parts::text(std::string text) {
  return label(std::move(text), Color::ChromeMuted);
}

Parts& Parts::alert(std::string text) {
  return label(std::move(text), Color::Error);
}

Parts& Parts::faint(std::string text) {
  return label(std::move(text), Color::ChromePlaceholder);
}

Parts& Parts::detail(std::string text) {
  // In a narrow bar the text is discarded and the same Parts returned, so a chain of calls need
  // not ask about the width.
  return detailed_ ? faint(std::move(text)) : *this;
}

Parts& Parts::dot(ui::Color color, bool pulse) {
  pieces_.push_back(ui::element(ui::icon::Indicator(color).pulse(pulse)));
  return *this;
}

Parts& Parts::icon(ui::icon::IconName name, ui::Color color) {
  pieces_.push_back(ui::element(ui::icon::Icon(name)
                                    .size(ui::icon::IconSize::Small)
                                    .color(color)
                                    .spin(name == IconName::loader)));
  return *this;
}

// The returned element owns the menu and the popover, so it can be painted after the function that
// built it has returned.
ui::Element anchor(ui::menu::ContextMenu menu, ui::Element popover, bool right_edge) {
  return [menu = std::move(menu), popover = std::move(popover), right_edge](korl_ui::Frame& f) {
    f.begin();
    ui::rigid(f);
    menu.render(f);
    if (popover) {
      f.begin("popover-layer");
      korl_ui::Anchor at;
      // The popover's bottom corner is fixed to the segment's top corner on the same side, which
      // makes it grow upwards. Segments at the right of the bar use right corners, so the panel
      // extends to the left, into the window.
      at.corner = right_edge ? korl_ui::Corner::BottomRight : korl_ui::Corner::BottomLeft;
      at.attach = right_edge ? korl_ui::Corner::TopRight : korl_ui::Corner::TopLeft;
      // Lifts the panel 7 px clear of the segment's top edge.
      at.offset_y = -7;
      at.margin = 8;
      f.anchored(at, 1);
      popover(f);
      f.end();
    }
    f.end();
  };
}

// Nodes nest by begin and end: the bar, then each group inside it. The two f.end() calls after the
// groups match the begin inside group, and the last one closes the bar.
void StatusBar::render(korl_ui::Frame& f) const {
  auto& app = f.app();
  const auto& store = store_.read();
  // Filled in the order of Scene's members. A window exactly 900 px wide is detailed, one of 899
  // px is not.
  const Scene scene{store, app, open_, popover_, f.window().viewport().width >= kDetailedWidth};
  const auto& t = ui::active_theme(app);

  f.begin("status-bar");
  ui::h_flex(f);
  ui::rigid(f);
  auto& s = f.style();
  s.height = Length::px(28);
  s.gap = 1;
  s.padding.left = 4;
  s.padding.right = 6;
  f.paint().background = ui::to_ui(t.status_bar_background);
  f.paint().border.top = 1;
  f.paint().border_color = ui::to_ui(t.border_chrome);

  IconButton("toggle-sidebar", IconName::sidebar)
      .size(ButtonSize::Small)
      .width(ButtonWidth::Square)
      .style(ButtonStyle::Ghost)
      .color(Color::ChromeMuted)
      .on_click(dispatch(ToggleSidebar{}))
      .render(f);

  // Order matters in a wrapping row: what comes last is the first to be left out, here the work
  // segment, then the problems.
  group(f, "status-left", true);
  toolchain_segment(scene)(f);
  problems_segment(scene)(f);
  if (auto work = work_segment(scene)) (*work)(f);
  f.end();

  // Takes its width from its segments, while the left group gets what remains.
  group(f, "status-right", false);
  if (auto update = update_segment(scene)) (*update)(f);
  if (auto recording = recording_segment(scene)) (*recording)(f);
  board_segment(scene)(f);
  // The agents segment can be switched off in the settings, and its connections are then not read
  // at all.
  if (store::Store::settings_of(app).agents.status_bar) agents_segment(scene)(f);
  f.end();

  // Stands outside both groups, so it is not wrapped away with segments that do not fit.
  theme_button(scene)(f);
  f.end();
}

}  // namespace korl_desktop::views::status_bar
