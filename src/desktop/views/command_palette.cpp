/*
 * Gathers the palette's rows from the store, the page, the history flags and the app's globals,
 * then ranks, draws and runs them. commands() clones an action into each row; the delegate keeps
 * those rows unchanged for its lifetime, and a new query replaces only the matches, which point
 * into the rows by index. A confirm copies the chosen action, moves focus, emits the picker's
 * dismissal and defers the dispatch. CommandPalette sends that dismissal on as its own, so its
 * owner can subscribe to the palette alone.
 */
#include "desktop/views/command_palette.hpp"

#include <optional>

#include "core/agent/clients.hpp"
#include "desktop/kit/icon.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/pages/actions.hpp"

namespace korl_desktop::views::command_palette {

namespace {

using korl_ui::Length;

// The key contexts from the root to the element that tracks the handle in the last frame.
std::vector<std::string> context_path_of(const korl_ui::Window& window,
                                         const korl_ui::FocusHandle& handle) {
  // Nodes refer to their parents by index, and a negative parent ends the climb. Contexts are met
  // innermost first, hence the reversed copy at the end. A handle that no node tracks gives an
  // empty path.
  const auto& nodes = window.nodes();
  std::vector<std::string> path;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].focus || nodes[i].focus->id() != handle.id()) continue;
    for (int at = int(i); at >= 0; at = nodes[size_t(at)].parent)
      if (nodes[size_t(at)].context) path.push_back(*nodes[size_t(at)].context);
    break;
  }
  return {path.rbegin(), path.rend()};
}

}  // namespace

std::vector<Command> commands(const store::Store& store, const Page& page, bool can_go_back,
                              bool can_go_forward, const korl_ui::App& app) {
  std::vector<Command> out;
  // Command's constructor clones the action, so the temporaries passed below may end with their
  // statement.
  auto add = [&](std::string label, const korl_ui::Action& action) {
    out.emplace_back(std::move(label), action);
  };

  // The page's project, when it is open.
  const live::Opened* shown = nullptr;
  // Stays null on other pages and also when the page's project is not open. It points into the
  // store, so it is good for this call only.
  if (const auto* p = page.get<page::Project>()) shown = store.project(p->id);
  if (shown) {
    const auto& name = shown->project.name;
    bool following = false;
    // Being in store.running is not enough: a session that is building or done is there too. Only
    // the Running phase turns "Run blinky" into "Run blinky again".
    if (auto r = store.running.find(shown->id); r != store.running.end())
      following = std::holds_alternative<session::phase::Running>(r->second.session.read().phase());
    add((following ? "Run " + name + " again" : "Run " + name), RunProject{});
    add("Run and record " + name, RunAndRecord{});
    add("Build " + name, BuildProject{});
    add("Flash " + name, FlashProject{});
    // The same busy test decides the Stop row below, so an open project's own page has either
    // Clean or Stop, not both.
    if (!store.busy(shown->id)) add("Clean " + name, CleanProject{});
  }
  // The project a Stop would stop: the page's, else the one working.
  const live::Opened* working = nullptr;
  if (page.get<page::Project>()) {
    // Taken even when null: a project page does not fall back to a job that works in another
    // project.
    working = shown;
  } else if (auto id = store.running_project()) {
    working = store.project(*id);
  }
  if (working && store.busy(working->id))
    add("Stop " + working->project.name, StopJob{working->id});

  if (can_go_back) add("Go back", GoBack{});
  if (can_go_forward) add("Go forward", GoForward{});
  add("New project…", NewProject{});
  add("Open folder…", OpenFolder{});
  add("Open recording…", OpenRecording{});
  for (const auto& [label, target] :
       {std::pair{"Go to Home", Page::Home}, std::pair{"Go to Toolchain", Page::Toolchain},
        std::pair{"Go to AI agents", Page::Agents},
        std::pair{"Go to Recordings", Page::Recordings}})
    if (!(page == target)) add(label, Navigate{target});
  // With no project shown, the closed project's page included, every open project gets a row.
  for (const auto& p : store.projects)
    if (!shown || p.id != shown->id)
      add("Open project " + p.project.name, Navigate{Page(page::Project{p.id})});

  const auto& live = store.live;
  const auto& boards = live.boards;
  const auto* board_page = page.get<page::Board>();
  // One loop per kind of row, not one per board, so rows of a kind stay together: for boards A and
  // B, both monitor rows come before A's three task rows.
  for (const auto& b : boards) {
    if (board_page && board_page->key == b.id) continue;
    add(b.named() ? "Go to board " + live.told_apart(b) : "Go to " + live.in_sentence(b),
        Navigate{Page(page::Board{b.id})});
  }
  for (const auto& b : boards)
    if (store.recording(b.id)) add("Stop recording " + live.in_sentence(b), StopRecording{b.id});
  for (const auto& b : boards) {
    // A board that is recording has its Stop row above; one that is not streaming gets no
    // recording row.
    if (store.recording(b.id) || !store.streaming(b.id)) continue;
    // Start-only, as the Stop rows are stop-only: the palette's list is as old as the palette.
    add("Record " + live.in_sentence(b), StartRecording{b.id, false});
    add("Record " + live.in_sentence(b) + " from the last boot", StartRecording{b.id, true});
  }
  for (const auto& b : boards) add("Open monitor on " + live.in_sentence(b), OpenMonitor{b.id});
  for (const auto& b : boards) {
    // A task in progress hides these three rows alone; going to the board and opening its monitor
    // stay on offer.
    if (store.board_tasks.contains(b.id)) continue;
    add("Reset " + live.in_sentence(b), ResetBoard{b.id});
    add("Erase flash on " + live.in_sentence(b) + "…", ConfirmErase{b.id});
    add("Read board info from " + live.in_sentence(b), ReadBoardInfo{b.id});
  }
  if (store.connections) {
    const auto& c = store.connections->read();
    for (const auto& row : c.rows())
      if (c.can_connect(row))
        add("Connect " + std::string(korl_core::clients::display_name(row.state.client)),
            ConnectClient{row.state.client});
  }

  add("Open settings", OpenSettings{});
  add("Toggle sidebar", ToggleSidebar{});
  add("Toggle dark mode", ToggleTheme{});
  add("Select theme…", SelectTheme{});
  // While a set-up runs the whole group is left out, the check included.
  if (store.toolchain && !std::holds_alternative<store::setup_state::Running>(store.setup)) {
    const auto& t = *store.toolchain;
    add("Check toolchain again", CheckToolchain{});
    // Missing wins over outdated: both rows carry InstallToolchain, and at most one is added.
    if (!t.missing().empty())
      add("Install toolchain", InstallToolchain{});
    else if (!t.outdated().empty())
      add("Update toolchain", InstallToolchain{});
    // Both flags need the full pass, as the checks may come in either order. An outdated rustup
    // counts as present, since only Missing rules it out.
    bool rustup = false, optional_missing = false;
    for (const auto& check : t.checks) {
      const bool missing = std::holds_alternative<korl_core::doctor::status::Missing>(check.status);
      if (check.name == "rustup" && !missing) rustup = true;
      if (check.optional && missing) optional_missing = true;
    }
    if (rustup && optional_missing) add("Install Xtensa toolchain", InstallXtensa{});
  }
  if (app.has_global<updater::GlobalUpdater>()) {
    const auto& u = app.global<updater::GlobalUpdater>().updater.read();
    using Kind = updater::Status::Kind;
    const auto& status = u.status();
    // A status that is neither idle-like nor Ready adds no update row. The command line tool below
    // is decided apart from it.
    if (status.idle_like())
      add("Check for updates", CheckForUpdates{});
    else if (status.kind == Kind::Ready)
      add("Restart to update to korl " + status.text, RestartToUpdate{});
    const auto link = u.cli().kind;
    if (link == updater::CliLink::Kind::Missing || link == updater::CliLink::Kind::Occupied)
      add("Install command line tool", InstallCommandLineTool{});
  }
  add("Show key bindings", ShowKeyBindings{});
  add("Quit korl", Quit{});
  return out;
}

// Labels go in the order of commands_, which is what lets a match's index serve as an index into
// commands_. The views borrow strings that the commands own, so nothing is copied.
void CommandPaletteDelegate::update_matches(std::string_view query) {
  std::vector<std::string_view> labels;
  labels.reserve(commands_.size());
  for (const auto& c : commands_) labels.push_back(*c.label);
  matches_ = fuzzy::rank(query, labels);
  selected_ = 0;
}

void CommandPaletteDelegate::render_match(korl_ui::Frame& f, size_t index, bool) const {
  if (index >= matches_.size() || matches_[index].index >= commands_.size()) return;
  const auto& match = matches_[index];
  const auto& command = commands_[match.index];
  begin_match(f);
  ui::label::HighlightedLabel(*command.label, match.positions).render(f);
  // The search field has the focus while this draws, so the path starts from return_focus_
  // instead. Of several bindings the first is shown; without one the row has no hint.
  const auto path = context_path_of(f.window(), return_focus_);
  const auto strokes = f.app().keymap().keystrokes_for(*command.action, path);
  if (!strokes.empty()) ui::label::KeyHint::for_keystroke(strokes.front()).render(f);
  f.end();
}

void CommandPaletteDelegate::confirm(korl_ui::Window& window,
                                     korl_ui::EntityContext<ui::picker::Picker>& cx) {
  // With no matches, 0 >= 0 returns here, before focus moves or anything is emitted.
  if (selected_ >= matches_.size() || matches_[selected_].index >= commands_.size()) return;
  // A copy, because commands_ goes away with the picker, which may be dropped before the dispatch
  // runs.
  std::shared_ptr<const korl_ui::Action> action =
      commands_[matches_[selected_].index].action->clone();
  window.focus(return_focus_);
  cx.emit(ui::picker::Dismissed{});
  // Dispatched once the dismissal has been delivered, the palette's own that it forwards
  // included, and this update is over: the action's handler may open another layer in the
  // palette's place, which drops this picker.
  cx.app().defer([id = window.id(), action](korl_ui::App& app) {
    app.defer([id, action](korl_ui::App& a) {
      // The window is looked up again by id, as it may have closed meanwhile. If it is gone or
      // does not handle the action, the app gets it.
      auto* w = a.window(id);
      if (w && w->dispatch(*action)) return;
      a.dispatch(*action);
    });
  });
}

// Zero basis and zero minimum width let a long label give way instead of widening the row.
void begin_match(korl_ui::Frame& f) {
  f.begin();
  ui::h_flex(f);
  auto& s = f.style();
  s.grow = 1;
  s.shrink = 1;
  s.basis = Length::px(0);
  s.min_width = Length::px(0);
  s.gap = 12;
}

// Styles the element already open and opens none itself, so the caller must call begin() first and
// end() after.
void card(korl_ui::Frame& f, float width, std::string context) {
  ui::v_flex(f);
  f.key_context(std::move(context));
  const auto& t = ui::active_theme(f.app());
  f.style().width = Length::px(width);
  f.paint().background = ui::to_ui(t.surface);
  f.paint().border = korl_ui::Edges::all(1);
  f.paint().border_color = ui::to_ui(t.border);
  f.paint().radii = korl_ui::Corners::all(10);
  for (const auto& s : t.elevated_shadow())
    f.paint().shadows.push_back(
        {ui::to_ui(s.color), s.offset_x, s.offset_y, s.blur_radius, s.spread_radius, s.inset});
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  f.on_mouse_down(
      korl_ui::MouseButton::Left,
      [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) { cx.stop_propagation(); });
}

korl_ui::Entity<CommandPalette> CommandPalette::create(std::vector<Command> commands,
                                                       korl_ui::FocusHandle return_focus,
                                                       korl_ui::Window& window, korl_ui::App& app) {
  auto picker = ui::picker::Picker::create(
      std::make_unique<CommandPaletteDelegate>(std::move(commands), std::move(return_focus)),
      window, app);
  auto palette = app.make<CommandPalette>(picker);
  // The palette holds this subscription, so the callback keeps only a weak handle: a strong one
  // would make the palette keep itself alive. That is also why the palette is made first and given
  // the subscription afterwards.
  auto sub = app.subscribe<ui::picker::Dismissed>(
      picker, [weak = palette.downgrade()](korl_ui::App& a, const ui::picker::Dismissed&) {
        if (auto p = weak.upgrade())
          a.update(*p, [](CommandPalette&, Context& cx) { cx.emit(ui::picker::Dismissed{}); });
      });
  app.update(palette, [&](CommandPalette& p, Context&) { p.dismissed_ = std::move(sub); });
  return palette;
}

void render(korl_ui::Frame& f, const korl_ui::Entity<CommandPalette>& palette) {
  f.begin("command-palette");
  card(f, 520, "CommandPalette");
  ui::picker::render(f, palette.read().picker());
  f.end();
}

}  // namespace korl_desktop::views::command_palette
