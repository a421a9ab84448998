/*
 * Holds the main window together: it draws the current page with its title bar, sidebars, toasts
 * and layers, and turns events from the store, the client connections and the updater into
 * navigation and notices. Workspace::create wires those subscriptions, and their callbacks change
 * the workspace's state and ask for a redraw. Navigation replaces the current page and puts the
 * old one in a history, whose steps pass over pages that no longer have anything to show. Views of
 * boards, projects and recordings are created on first use and kept by key, so they last while
 * another page is on screen.
 */
#include "desktop/views/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/kit/overlay.hpp"
#include "desktop/pages/project.hpp"
#include "desktop/pages/agents.hpp"
#include "desktop/pages/home.hpp"
#include "desktop/pages/recording.hpp"
#include "desktop/pages/recordings.hpp"
#include "desktop/pages/toolchain.hpp"
#include "desktop/pages/board.hpp"
#include "desktop/pages/new_project.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/recordings.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"
#include "desktop/views/command_palette.hpp"
#include "desktop/views/layers.hpp"
#include "desktop/views/popovers.hpp"
#include "desktop/views/sidebar.hpp"
#include "desktop/views/status_bar.hpp"
#include "desktop/views/theme_selector.hpp"
#include "desktop/views/workspace_events.hpp"

namespace korl_desktop::views {

// The filter for steps through the history. A page for a project, recording or named board counts
// while the store still lists its subject; a board page that names no board, like the remaining
// kinds, can be shown at any time. Board ids are compared without regard to ASCII case, as in
// board_view.
bool still_there(const Page& page, const store::Store& store) {
  if (const auto* project = page.get<page::Project>()) {
    return std::ranges::any_of(store.projects,
                               [&](const live::Opened& p) { return p.id == project->id; });
  }
  if (const auto* recording = page.get<page::Recording>()) {
    return std::ranges::any_of(store.replays,
                               [&](const auto& open) { return open.first == recording->id; });
  }
  if (const auto* board = page.get<page::Board>(); board && board->key) {
    return std::ranges::any_of(store.live.boards, [&](const live::Board& b) {
      return korl_core::text::iequals_ascii(b.id, *board->key);
    });
  }
  return true;
}

// Takes the position of the phase in the session's variant, so these numbers must follow the order
// of its alternatives. Phase 2 gives the accent colour, for example, while phase 0 falls to the
// default and gives none.
std::optional<ui::Color> glyph_color(std::size_t phase) {
  switch (phase) {
    case 1:  // building
    case 2:  // flashing
    case 4:  // cleaning
      return ui::Color::Accent;
    case 3:  // running
      return ui::Color::Success;
    case 8:  // failed
      return ui::Color::Error;
    default:
      return std::nullopt;
  }
}

// No glyph for a missing session or for a phase without a colour, so a caller can pass the session
// pointer as it is.
std::optional<ui::Element> session_glyph(const session::RunSession* session) {
  if (session == nullptr) return std::nullopt;
  const auto color = glyph_color(session->phase().index());
  if (!color) return std::nullopt;
  return ui::element(ui::icon::Indicator(*color));
}

// Builds the workspace in a shared pointer because render and the close guard take weak references
// to it. The toasts are created before the subscriptions, whose callbacks use them without a null
// check.
std::shared_ptr<Workspace> Workspace::create(korl_ui::App& app, korl_ui::Window& window) {
  auto workspace = std::make_shared<Workspace>(window, store::Store::create(app));
  // The subscriptions live in the workspace and end with it, so they may hold it plainly.
  Workspace* self = workspace.get();
  auto& subscriptions = workspace->subscriptions_;
  workspace->toasts_ =
      std::make_unique<toasts::Toasts>(ui::toast::ToastManager::create(window, app));
  subscriptions.push_back(app.observe(self->store_, [self](korl_ui::App& a) {
    // The toasts of needs the store no longer lists close.
    self->toasts_->resolve_needs(self->store_.read().all_needs(), a);
    self->redraw();
  }));
  subscriptions.push_back(app.subscribe<store::StoreEvent>(
      self->store_, [self](korl_ui::App& a, const store::StoreEvent& event) {
        // Asked once per need announced, also when its toast only changes in place.
        if (std::holds_alternative<store::StoreEvent::NeedsYou>(event.event)) {
          // Some applications run without a platform, and then only the toast tells of the need.
          if (auto* platform = a.platform()) platform->request_attention(self->window_.id());
        }
        self->handle_store_event(event);
      }));
  if (const auto& connections = self->store_.read().connections) {
    subscriptions.push_back(app.subscribe<connections::ConnectionsEvent>(
        *connections, [self](korl_ui::App& a, const connections::ConnectionsEvent& e) {
          // The event holds either a start or a finish, so once it is not Started the std::get
          // below cannot throw.
          if (const auto* started = std::get_if<connections::ConnectionsEvent::Started>(&e.event)) {
            self->toasts_->connection_started(started->client,
                                              started->work == connections::Work::Disconnect, a);
          } else {
            self->toasts_->connection_finished(
                std::get<connections::ConnectionsEvent::Finished>(e.event).outcome, a);
          }
        }));
  }
  subscriptions.push_back(
      app.observe_global<settings::SettingsStore>([self](korl_ui::App&) { self->redraw(); }));
  // The updater is optional: without it neither subscription is made, and the workspace works the
  // same otherwise.
  if (app.has_global<updater::GlobalUpdater>()) {
    const auto& updater = app.global<updater::GlobalUpdater>().updater;
    subscriptions.push_back(app.observe(updater, [self](korl_ui::App&) { self->redraw(); }));
    subscriptions.push_back(app.subscribe<updater::UpdaterEvent>(
        updater, [self](korl_ui::App&, const updater::UpdaterEvent& event) {
          self->handle_updater_event(event);
        }));
  }
  // The guard belongs to the window and does not own the workspace. If the workspace has already
  // gone, nothing is left to object and the window may close.
  window.set_close_guard([weak = std::weak_ptr<Workspace>(workspace)](korl_ui::Window&,
                                                                       korl_ui::App&) {
    auto w = weak.lock();
    return !w || w->may_quit();
  });
  window.focus(workspace->focus_);
  return workspace;
}

// Leaves the toasts and subscriptions unset. Workspace::create completes the object, so it is the
// way to make one that can be drawn.
Workspace::Workspace(korl_ui::Window& window, korl_ui::Entity<store::Store> store)
    : window_(window), store_(std::move(store)) {}

Workspace::~Workspace() = default;

namespace {

// Between the toasts and the window's bottom edge (or the status bar), and between the toasts and
// a page that ends above them.
constexpr float kToastGap = 12;

using korl_ui::Length;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::label::Label;
using ui::label::LabelSize;

// A box that takes what its row or column leaves, and may shrink below its content.
void flexible(korl_ui::Frame& f, bool column) {
  // A basis of zero shares out the space by growth alone, whatever the content measures. The
  // minimum is lifted along the parent's direction: height in a column, width in a row. Without
  // that, long content would keep the box from shrinking and push its neighbours out.
  auto& s = f.style();
  s.grow = 1;
  s.shrink = 1;
  s.basis = Length::px(0);
  if (column) s.min_height = Length::px(0);
  else s.min_width = Length::px(0);
}

// The key of the board a board page shows: the one it names, else the first board's; none when
// it names none and no board is plugged in. A page never shows another board than the one it
// names, so an unplugged board's page is not taken over by the next board.
std::optional<std::string> shown_key(const page::Board& page, const store::Store& store) {
  if (page.key) return page.key;
  if (store.live.boards.empty()) return std::nullopt;
  return store.live.boards.front().id;
}

void crumb_title(korl_ui::Frame& f, std::string text) {
  Label(std::move(text))
      .size(LabelSize::Small)
      .weight(500)
      .wrap(ui::label::LabelWrap::Truncate)
      .render(f);
}
// A name (a board's, a project's, a recording's) as the title: cut where the bar is too short,
// and whole in its tooltip.
void crumb_name(korl_ui::Frame& f, std::string text) {
  f.begin("crumb-title");
  f.style().min_width = Length::px(0);
  // The tooltip is given the text first, because the title then moves it away.
  f.tooltip(ui::overlay::Tooltip::text(text));
  crumb_title(f, std::move(text));
  f.end();
}
// The parent page and the separator keep their width: only the title and what follows it give
// way to a long name.
void crumb_parent(korl_ui::Frame& f, std::string text) {
  f.begin();
  ui::h_flex(f);
  ui::rigid(f);
  f.style().gap = 7;
  Label(std::move(text)).size(LabelSize::Small).color(ui::Color::Placeholder).render(f);
  Label("/").size(LabelSize::Small).color(ui::Color::Disabled).render(f);
  f.end();
}

// `board`: the label of the board a board page shows, if it has been seen.
void crumbs(korl_ui::Frame& f, const Page& page, const store::Store& store,
            const std::optional<std::string>& board) {
  f.begin("crumbs");
  ui::h_flex(f);
  flexible(f, false);
  f.style().gap = 7;
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  // The page is a variant and the branch is picked at compile time from the type it holds, so each
  // branch can use the fields of its own page.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, page::Home>) {
          crumb_title(f, "Home");
        } else if constexpr (std::is_same_v<P, page::Toolchain>) {
          crumb_title(f, "Toolchain");
        } else if constexpr (std::is_same_v<P, page::Agents>) {
          crumb_title(f, "AI agents");
        } else if constexpr (std::is_same_v<P, page::Recordings>) {
          crumb_title(f, "Recordings");
        } else if constexpr (std::is_same_v<P, page::Board>) {
          crumb_parent(f, "Board");
          if (board)
            crumb_name(f, *board);
          else
            crumb_title(f, "None");
        } else if constexpr (std::is_same_v<P, page::Project>) {
          const auto* project = store.project(p.id);
          // The project may have closed while its page is still current. The return leaves just
          // the visitor, so the crumbs box is still ended below.
          if (!project) {
            crumb_title(f, "Projects");
            return;
          }
          crumb_parent(f, "Projects");
          crumb_name(f, project->project.name);
          f.begin("project-detail");
          flexible(f, false);
          f.style().margin.left = 4;
          // A path's bytes need not be valid UTF-8, so they are converted for display with losses
          // rather than drawn raw.
          Label(fmt::format("{} · {}", project->chip(),
                            korl_core::text::lossy_utf8(project->project.dir.native())))
              .mono()
              .size(LabelSize::Tiny)
              .color(ui::Color::Placeholder)
              .wrap(ui::label::LabelWrap::Truncate)
              .render(f);
          f.end();
        } else if constexpr (std::is_same_v<P, page::Recording>) {
          crumb_parent(f, "Recordings");
          const auto found = std::ranges::find(store.replays, p.id,
                                               [](const auto& open) { return open.first; });
          // A recording closed while its page is current still gets a title, and `found` is not
          // read past the end of the list.
          if (found == store.replays.end()) {
            crumb_title(f, "Gone");
            return;
          }
          const auto& replay = found->second.read();
          crumb_name(f, replay::title(replay.details().name, replay::started_of(replay.path()),
                                      replay.path(), live::Now::system()));
        }
      },
      page.target);
  f.end();
}

// Draws the run button with its menu, and a stop button in front while the project is busy. Of the
// menu's entries Clean is the one that is disabled by a running job; the others stay available.
void run_controls(korl_ui::Frame& f, live::ProjectId id, const store::Store& store) {
  const bool busy = store.busy(id);
  // A project that has no session yet is missing from this map, and its button then says Run.
  // Index 3 is the phase that glyph_color shows as running.
  const auto running = store.running.find(id);
  // The phase that shows the board running: the job reached its board and may run again.
  const bool ran = running != store.running.end() &&
                   running->second.session.read().phase().index() == 3;
  auto run = Button("run", ran ? "Run again" : "Run")
                 .icon(ui::icon::IconName::play)
                 .on_click(dispatch(RunProject{}));
  // The hint is there when the action has a key to show in this window; otherwise the button is
  // drawn without one.
  if (auto hint = ui::label::KeyHint::for_action_in(RunProject{}, f.window())) run.key_hint(*hint);
  f.begin("run-controls");
  ui::h_flex(f);
  ui::rigid(f);
  f.style().gap = 8;
  if (busy) {
    Button("stop", "Stop")
        .icon(ui::icon::IconName::stop)
        .on_click(dispatch(StopProject{}))
        .render(f);
  }
  using ui::menu::Leading;
  using ui::menu::MenuEntry;
  auto entry = [](std::string label, const korl_ui::Action& action, ui::icon::IconName icon,
                  bool disabled) {
    auto e = MenuEntry::action(std::move(label), action);
    e.leading = Leading::with_icon(icon);
    e.disabled = disabled;
    return e;
  };
  ui::menu::SplitButton("run-split", std::move(run), ButtonSize::Medium, ButtonStyle::Secondary)
      .entry(entry("Run and record", RunAndRecord{}, ui::icon::IconName::record, false))
      .entry(entry("Build", BuildProject{}, ui::icon::IconName::wrench, false))
      .entry(entry("Flash", FlashProject{}, ui::icon::IconName::chip, false))
      .entry(entry("Clean", CleanProject{}, ui::icon::IconName::trash, busy))
      .render(f);
  f.end();
}

// A button that looks like a field: the typing happens in the command palette it toggles.
void search_field(korl_ui::Frame& f, float window_width) {
  auto search = ui::button::ButtonLike("search").on_click(dispatch(ToggleCommandPalette{}));
  search.child(ui::element(
      ui::icon::Icon(ui::icon::IconName::search).size(ui::icon::IconSize::Small).color(ui::Color::Placeholder)));
  // At a window width of 900 or more the word and its 120 wide box are shown. At 899 the icon
  // remains, with the key hint if there is one, which leaves the crumbs more room.
  if (window_width >= 900) {
    search.child([](korl_ui::Frame& fr) {
      fr.begin();
      fr.style().width = Length::px(120);
      Label("Search…").size(LabelSize::XSmall).color(ui::Color::Placeholder).render(fr);
      fr.end();
    });
  }
  if (auto hint = ui::label::KeyHint::for_action_in(ToggleCommandPalette{}, f.window())) {
    search.child(ui::element(hint->size(LabelSize::XSmall).color(ui::Color::Placeholder)));
  }
  search.render(f);
}

}  // namespace

// Draws the whole window from the current state. The order of the calls is also the order of the
// layers: the body comes first, then the toasts, the status bar with its popover, the dialogs, and
// the palette last. Moving a call changes what covers what.
void Workspace::render(korl_ui::Frame& f) {
  // A board page that names no board shows the first one plugged in, and from then on is that
  // board's page: unplugged, it stays with that board rather than passing to the next one.
  if (const auto* board = page_.get<page::Board>(); board && !board->key) {
    // Assigned directly rather than through navigate, since settling on a board is not a step the
    // person took and should not appear in the history.
    if (auto key = shown_key(*board, store_.read())) page_ = page::Board{std::move(key)};
  }
  auto& window = f.window();
  const auto& settings = store::Store::settings_of(f.app());
  // Set before anything is laid out, so that sizes relative to the interface font follow the
  // setting in this same frame.
  window.set_rem_size(settings::root_unit(settings.appearance.ui_font_size));
  const auto& t = ui::active_theme(f.app());
  const float width = window.viewport().width;
  // At most one of the two is true, and both are false while the sidebar is hidden. The title bar
  // and the borders below depend on them.
  const bool left = sidebar_shown_ && settings.layout.sidebar == settings::SidebarPosition::Left;
  const bool right = sidebar_shown_ && settings.layout.sidebar == settings::SidebarPosition::Right;

  f.key_context("Workspace");
  f.track_focus(focus_);
  window.set_focus_ring(ui::to_ui(t.border_focused));
  register_actions(f);
  auto& s = f.style();
  s.direction = korl_ui::Direction::Column;
  s.width = s.height = Length::percent(100);
  f.paint().background = ui::to_ui(t.background);
  f.text_style().family = korl_ui::kSystemFamily;
  f.text_style().color = ui::to_ui(t.text);
  // The drag is followed on the root element rather than on the sidebar, so it goes on when the
  // pointer leaves the sidebar's edge. Moves resize as they come and the drop finishes the change,
  // both measured against the window's current width.
  f.on_drag_move<DraggedSidebar>(
      [this](const DraggedSidebar&, const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
        resize_sidebar(e.x, cx.window().viewport().width);
      });
  f.on_drop<DraggedSidebar>(
      [this](const DraggedSidebar&, const korl_ui::MouseEvent& e, korl_ui::EventContext& cx) {
        finish_sidebar_resize(e.x, cx.window().viewport().width);
      });

  f.begin("body");
  ui::h_flex(f);
  flexible(f, true);
  f.style().align_items = korl_ui::Align::Stretch;
  if (left) sidebar::render(f, *this, Side::Left, true, width);
  f.begin("main");
  ui::v_flex(f);
  flexible(f, false);
  f.paint().background = ui::to_ui(t.surface);
  f.paint().border_color = ui::to_ui(t.border_chrome);
  if (left) f.paint().border.left = 1;
  if (right) f.paint().border.right = 1;
  f.style().set_overflow(korl_ui::Overflow::Hidden);
  title_bar(f, left);
  // Drawn inside `main`, so it belongs to the page area and not to the sidebar's.
  layers::needs_layer(f, *this);
  page_body(f);
  f.end();
  if (right) sidebar::render(f, *this, Side::Right, false, width);
  f.end();

  // The toasts lie under every layer that asks something of the person (a popover, a question, a
  // dialog, the palette), so that a tall notice never hides the buttons that answer it; they wait
  // there, paused, and are read once it has gone.
  f.begin("toast-area");
  // Placed absolutely, so the toasts take no space from the body. A page that must stay clear of
  // them makes room itself, using `toast_room_`.
  auto& area = f.style();
  area.absolute = true;
  area.right = Length::px(12);
  // With the status bar shown the toasts start at 36 instead of 12, which is 24 higher. A visible
  // send line adds its own height to either value.
  float bottom = settings.layout.status_bar ? 36 : kToastGap;
  // Above a board's send line rather than over the end of what is being typed, unless the page
  // already ends above the toasts.
  if (const auto* board = page_.get<page::Board>(); board && !(toast_room_ > 0 && shows_output())) {
    const auto key = shown_key(*board, store_.read());
    if (key && board_view(*key).read().shows_send_line()) bottom += board::kSendLineHeight;
  }
  area.bottom = Length::px(bottom);
  ui::toast::render(f, toasts_->manager());
  // The room the toasts take is known once they are laid out: a change is drawn again at once.
  const bool any = !toasts_->manager().read().entries().empty();
  // The height measured here feeds the next frame, because this one is already laid out. Toasts 60
  // high set the room to 60, and an output page is then drawn with 72 of padding. Without toasts
  // the room is 0 whatever the empty area measures. Changes under half a pixel are ignored, so
  // that rounding cannot keep asking for new frames. The workspace is held weakly because the
  // callback is kept by the frame.
  f.on_paint([weak = weak_from_this(), any](korl_ui::PaintContext& p) {
    auto self = weak.lock();
    if (!self) return;
    const float room = any ? p.bounds().height : 0;
    if (std::abs(room - self->toast_room_) < 0.5f) return;
    self->toast_room_ = room;
    p.window().request_draw();
  });
  f.end();
  // Unreachable there, they are paused, and count their whole time again once uncovered.
  const bool covered = popover_ || dialog_ || new_project_ || palette_open() ||
                       theme_selector_open();
  // Compared first, so an update is queued when the state changes and not on every frame. It is
  // deferred to run after the drawing that is under way, and it captures the manager itself, so it
  // does not need the workspace by then.
  if (covered != toasts_->manager().read().covered()) {
    f.app().defer([manager = toasts_->manager(), covered](korl_ui::App& a) {
      a.update(manager, [&](ui::toast::ToastManager& m, ui::toast::ToastManager::Context& cx) {
        m.set_covered(covered, cx);
      });
    });
  }

  // The popover hangs from the status bar, so it is drawn with the bar and left out when the bar
  // is hidden.
  if (settings.layout.status_bar) {
    ui::Element popover;
    if (popover_) popover = ui::element(popovers::of(*popover_, store_));
    status_bar::StatusBar(store_, popover_, std::move(popover)).render(f);
    if (popover_) layers::popover_backdrop(f, *this);
  }
  layers::dialog_layer(f, *this);
  if (new_project_) new_project::render(f, *new_project_);
  layers::palette_layer(f, *this);
}

// Draws back, then forward. Both buttons are disabled from the same answer of travel(), which
// skips pages that are gone, so a button is not offered for a page that no longer exists.
void Workspace::navigation_buttons(korl_ui::Frame& f) const {
  const auto can = travel();
  f.begin("navigation");
  ui::h_flex(f);
  ui::rigid(f);
  f.style().gap = 2;
  for (const bool ahead : {false, true}) {
    ui::button::IconButton(ahead ? "go-forward" : "go-back",
                           ahead ? ui::icon::IconName::chevron_right : ui::icon::IconName::chevron_left)
        .style(ButtonStyle::Ghost)
        .size(ButtonSize::Small)
        .width(ui::button::ButtonWidth::Square)
        .color(ui::Color::Muted)
        .disabled(!(ahead ? can.forward : can.back))
        .on_click(ahead ? dispatch(GoForward{}) : dispatch(GoBack{}))
        .render(f);
  }
  f.end();
}

// Lays out the bar from left to right: navigation, crumbs, the run controls on a project's page,
// and the search button.
void Workspace::title_bar(korl_ui::Frame& f, bool sidebar_left) {
  const auto& t = ui::active_theme(f.app());
  const auto& store = store_.read();
  f.begin("title-bar");
  ui::h_flex(f);
  ui::rigid(f);
  auto& s = f.style();
  s.height = Length::px(40);
  s.gap = 7;
  s.padding.right = 8;
  // Without a sidebar on the left the bar reaches the window's left edge. It then starts further
  // in, at 80 instead of 24, and carries the navigation buttons itself.
  s.padding.left = sidebar_left ? 24 : 80;
  f.paint().border.bottom = 1;
  f.paint().border_color = ui::to_ui(t.border);
  f.text_style().wrap = korl_ui::TextWrap::None;
  if (!sidebar_left) navigation_buttons(f);
  // Stays empty when the page names no board and none is plugged in, and the crumbs then say None.
  // A named board keeps its label here even after it is unplugged.
  std::optional<std::string> board;
  if (const auto* p = page_.get<page::Board>()) {
    if (auto key = shown_key(*p, store)) board = board_view(*key).read().label();
  }
  crumbs(f, page_, store, board);
  if (const auto* project = page_.get<page::Project>()) run_controls(f, project->id, store);
  search_field(f, f.window().viewport().width);
  f.end();
}

void Workspace::page_body(korl_ui::Frame& f) {
  // A page that scrolls as a whole is wrapped in a scroll box of its id, whose handle keeps its
  // place and whose keeper what was opened on it while another page is shown; the entity views
  // scroll inside themselves.
  auto scrolled = [&](std::string_view id, const std::function<void()>& content) {
    f.begin(id);
    // The entry is created on the first visit and stays in the map, which is how a page finds its
    // scroll position again. The id is therefore also the key of the kept state: changing or
    // sharing one loses or mixes that state.
    const PageKept& kept = pages_kept_[std::string(id)];
    f.track_scroll(kept.scroll);
    f.keep_states(kept.states);
    ui::v_flex(f);
    flexible(f, true);
    // A page's widest line wraps or scrolls inside the box rather than pushing the sidebar.
    f.style().min_width = korl_ui::Length::px(0);
    f.style().overflow_y = korl_ui::Overflow::Scroll;
    content();
    f.end();
  };
  auto own = [&](const std::function<void()>& content) {
    f.begin("page");
    ui::v_flex(f);
    flexible(f, true);
    // The newest rows of an output are what the person watches: the page ends above the toasts
    // rather than under them.
    if (toast_room_ > 0 && shows_output()) f.style().padding.bottom = toast_room_ + kToastGap;
    content();
    f.end();
  };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, page::Home>) {
          scrolled("home-scroll", [&] { HomePage(store_).render(f); });
        } else if constexpr (std::is_same_v<P, page::Toolchain>) {
          scrolled("toolchain-scroll", [&] { ToolchainPage(store_).render(f); });
        } else if constexpr (std::is_same_v<P, page::Board>) {
          own([&] {
            // Without a key there is no view to draw, so the page shows the text for no board
            // instead.
            if (auto key = shown_key(p, store_.read())) {
              board::render(f, board_view(*key));
            } else {
              board::no_board()(f);
            }
          });
        } else if constexpr (std::is_same_v<P, page::Agents>) {
          scrolled("agents-scroll", [&] { AgentsPage(store_).render(f); });
        } else if constexpr (std::is_same_v<P, page::Project>) {
          own([&] { ProjectView::page(project_view(p.id))(f); });
        } else if constexpr (std::is_same_v<P, page::Recordings>) {
          scrolled("recordings-scroll", [&] { recordings::RecordingsPage(store_).render(f); });
        } else if constexpr (std::is_same_v<P, page::Recording>) {
          own([&] { recording::render(f, recording_view(p.id)); });
        }
      },
      page_.target);
}

// True for pages whose newest lines must stay in sight: a board's Monitor tab, a project's Output
// tab and any recording. It is not const, because asking for a tab may create the view that holds
// it.
bool Workspace::shows_output() {
  if (const auto* board = page_.get<page::Board>()) {
    const auto key = shown_key(*board, store_.read());
    return key && board_view(*key).read().tab() == board::BoardTab::Monitor;
  }
  if (const auto* project = page_.get<page::Project>())
    return project_view(project->id).read().tab() == project::ProjectTab::Output;
  return page_.get<page::Recording>() != nullptr;
}

// Creates the view on first use and returns the same one afterwards, so its tab and other state
// last across page changes. The Closed event removes it.
korl_ui::Entity<ProjectView> Workspace::project_view(live::ProjectId id) {
  auto found = project_views_.find(id);
  if (found == project_views_.end())
    found = project_views_.emplace(id, ProjectView::create(app(), store_, id)).first;
  return found->second;
}

// Works like project_view, with close_replay removing the entry.
korl_ui::Entity<recording::RecordingView> Workspace::recording_view(replay::ReplayId id) {
  auto found = recording_views_.find(id);
  if (found == recording_views_.end())
    found = recording_views_.emplace(id, recording::RecordingView::create(store_, id, app())).first;
  return found->second;
}

// Views are stored under the lower-case id, so two spellings of one board, such as `COM3` and
// `com3`, share a view. The view itself is given the key as it was written by the first caller.
korl_ui::Entity<board::BoardView> Workspace::board_view(const std::string& key) {
  auto lower = korl_core::text::to_lower_ascii(key);
  auto found = board_views_.find(lower);
  if (found == board_views_.end()) {
    found = board_views_.emplace(lower, board::BoardView::create(store_, key, app())).first;
  }
  return found->second;
}

void Workspace::open_new_project() {
  // Asked for again while open, the dialog is kept with what has been typed in it, and just its
  // name field is focused.
  if (new_project_) {
    window_.focus(new_project_->read().name().read().focus_handle());
    return;
  }
  close_command_palette();
  auto dialog = new_project::NewProjectDialog::open(store_, app());
  // The workspace holds this subscription and drops it on closing, so the callback may capture
  // `this`.
  new_project_dismissed_ = app().subscribe<new_project::Dismissed>(
      dialog, [this](korl_ui::App&, const new_project::Dismissed&) { close_new_project(); });
  // Focus is set while `dialog` still refers to the entity, as the next line moves it into the
  // member.
  window_.focus(dialog.read().name().read().focus_handle());
  new_project_ = std::move(dialog);
  redraw();
}

void Workspace::close_new_project() {
  // A second call does nothing, so it cannot pull focus back to the workspace from wherever it has
  // gone since.
  if (!new_project_) return;
  new_project_dismissed_ = {};
  new_project_.reset();
  window_.focus(focus_);
  redraw();
}

void Workspace::redraw() {
  window_.request_draw();
}

// The way to a new page, as opposed to a step through the history. An open popover closes in each
// case, even when the page stays the same.
void Workspace::navigate(Page page) {
  popover_.reset();
  // Runs before the check for the same page, so choosing Recordings while already there lists them
  // afresh.
  if (page == Page::Recordings) {
    app().update(store_, [](store::Store& s, store::Store::Context& cx) { s.list_recordings(cx); });
  }
  // Visiting the current page again adds no entry, otherwise going back would appear to do
  // nothing.
  if (page == page_) {
    redraw();
    return;
  }
  // The exchange installs the new page and hands the old one to the history in a single step.
  history_.visit(std::exchange(page_, std::move(page)));
  redraw();
}

bool Workspace::go_back() {
  return step(false);
}

bool Workspace::go_forward() {
  return step(true);
}

// Shared by both directions. The history is given the current page along with the filter, and
// returns nothing when no usable page lies that way. In that case the page and the popover stay
// untouched and the caller gets false.
bool Workspace::step(bool ahead) {
  const auto& store = store_.read();
  auto usable = [&](const Page& p) { return still_there(p, store); };
  auto to = ahead ? history_.forward(page_, usable) : history_.back(page_, usable);
  if (!to) return false;
  popover_.reset();
  page_ = std::move(*to);
  redraw();
  return true;
}

// Judges pages by the same filter as step, so the buttons and the steps agree on what is still
// there.
Workspace::Travel Workspace::travel() const {
  const auto& store = store_.read();
  auto usable = [&](const Page& p) { return still_there(p, store); };
  return {history_.can_go_back(page_, usable), history_.can_go_forward(page_, usable)};
}

// The store opens the recording first, because the page is known by the id this returns.
// Navigating before the store lists it would show a page titled Gone.
replay::ReplayId Workspace::show_recording(const std::filesystem::path& path) {
  const auto id = app().update(store_, [&](store::Store& s, store::Store::Context& cx) {
    return s.open_recording(path, cx);
  });
  navigate(page::Recording{id});
  return id;
}

// Starts a recording that is already open; an id the store does not list is ignored.
void Workspace::play_recording(replay::ReplayId id) {
  const auto& open = store_.read().replays;
  auto found = std::ranges::find(open, id, [](const auto& entry) { return entry.first; });
  if (found == open.end()) return;
  // A copy of the handle, so the update does not depend on the store's list staying as it is.
  auto replay = found->second;
  app().update(replay, [](replay::Replay& r, replay::Replay::Cx& cx) {
    // While the file is still being read, the start is remembered for when it is ready. A replay
    // that is already playing is left alone, and in the other states it starts now.
    std::visit(
        [&](const auto& state) {
          using S = std::decay_t<decltype(state)>;
          if constexpr (std::is_same_v<S, replay::Reading>) {
            r.play_when_read(cx);
          } else if constexpr (!std::is_same_v<S, replay::Playing>) {
            r.play(cx);
          }
        },
        r.state());
  });
}

// Closes the replay in the store, drops its view, and leaves its page if that is the one on
// screen. Leaving puts the closed page in the history, where still_there makes later steps pass
// over it.
void Workspace::close_replay(replay::ReplayId id) {
  app().update(store_, [&](store::Store& s, store::Store::Context& cx) { s.close_replay(id, cx); });
  recording_views_.erase(id);
  if (page_ == Page(page::Recording{id})) navigate(Page::Recordings);
}

void Workspace::delete_recording(const std::filesystem::path& path, std::string title) {
  // The loop just notes the id. Closing inside it would change the list while it is being walked.
  std::optional<replay::ReplayId> open;
  for (const auto& [id, replay] : store_.read().replays) {
    if (replay.read().path() == path) {
      open = id;
      break;
    }
  }
  // An open replay is closed before its file is deleted, so no view or page is left on a recording
  // that is going away.
  if (open) close_replay(*open);
  app().update(store_, [&](store::Store& s, store::Store::Context& cx) {
    s.delete_recording(path, std::move(title), cx);
  });
  redraw();
}

// On a project's page this is aimed at that project, even if another one is busy. Elsewhere it
// picks the first busy project: with A idle and B and C busy, B is stopped. With none busy nothing
// happens.
void Workspace::stop_current() {
  const auto& store = store_.read();
  std::optional<live::ProjectId> target;
  if (const auto* project = page_.get<page::Project>()) {
    target = project->id;
  } else {
    // In the order the projects were opened, so that the same state always stops the same job.
    for (const auto& p : store.projects) {
      if (store.busy(p.id)) {
        target = p.id;
        break;
      }
    }
  }
  if (!target) return;
  app().update(store_, [&](store::Store& s, store::Store::Context& cx) { s.stop(*target, cx); });
}

// Turns each store event into a toast, a change of page or both. The settings for board
// connections and board actions silence their own notices; the other events do not consult them.
void Workspace::handle_store_event(const store::StoreEvent& event) {
  using E = store::StoreEvent;
  auto& a = app();
  const auto& notify = store::Store::settings_of(a).notifications;
  const auto& store = store_.read();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Opened>) {
          navigate(page::Project{e.id});
        } else if constexpr (std::is_same_v<T, E::Closed>) {
          // The view goes first, and the page moves to Home if it was showing the closed project.
          // Another page stays as it is.
          project_views_.erase(e.id);
          if (page_ == Page(page::Project{e.id})) navigate(Page::Home);
        } else if constexpr (std::is_same_v<T, E::BoardConnected>) {
          // Returns from the visitor, which ends the handling of this event.
          if (!notify.board_connections) return;
          // The board may have gone again by now: then there is no warning to give.
          const bool warning = std::ranges::any_of(store.live.boards, [&](const live::Board& b) {
            return korl_core::text::iequals_ascii(b.id, e.board) && b.port.warning.has_value();
          });
          toasts_->board_attached(e.board, e.label, warning, a);
        } else if constexpr (std::is_same_v<T, E::BoardGone>) {
          if (notify.board_connections) toasts_->board_detached(e.board, e.label, a);
        } else if constexpr (std::is_same_v<T, E::BoardTaskStarted>) {
          if (notify.board_actions) toasts_->board_task_started(e.board, e.text, a);
        } else if constexpr (std::is_same_v<T, E::BoardTaskDone>) {
          if (notify.board_actions) toasts_->board_task_done(e.board, e.task, e.report, a);
        } else if constexpr (std::is_same_v<T, E::PolicyChanged>) {
          toasts_->policy_changed(e.report, a);
        } else if constexpr (std::is_same_v<T, E::NeedsYou>) {
          toasts_->needs_you(e.need, store.need_title(e.need), store.need_mode(e.need), a);
        } else if constexpr (std::is_same_v<T, E::RecordingSaved>) {
          toasts_->recording_saved(store.live.label(e.board), e.path, e.automatic, a);
        } else if constexpr (std::is_same_v<T, E::RecordingEmpty>) {
          // A run recorded because every run is has nothing to say when it printed nothing.
          if (!e.automatic) toasts_->recording_empty(store.live.label(e.board), a);
        } else if constexpr (std::is_same_v<T, E::Reported>) {
          toasts_->outcome(e.report, a);
        } else if constexpr (std::is_same_v<T, E::RecordingsPruned>) {
          toasts_->recordings_pruned(e.count, a);
        } else if constexpr (std::is_same_v<T, E::RecordingDeleted>) {
          toasts::Toast toast("Deleted " + e.name);
          toast.timeout(ui::toast::ToastTimeout::from_settings());
          toasts_->show(std::nullopt, std::move(toast), a);
        } else if constexpr (std::is_same_v<T, E::RecordingStopped>) {
          toasts_->recording_stopped(store.live.label(e.board), e, a);
        }
      },
      event.event);
}

// Gives each stage of an update its toast. A failure passes on whether a retry makes sense, as the
// event reports it.
void Workspace::handle_updater_event(const updater::UpdaterEvent& event) {
  using K = updater::UpdaterEvent::Kind;
  auto& a = app();
  switch (event.kind) {
    case K::Checking:
      toasts_->update_checking(a);
      break;
    case K::UpToDate:
      toasts_->up_to_date(event.text, a);
      break;
    case K::Ready:
      toasts_->update_ready(event.text, a);
      break;
    case K::Failed:
      toasts_->update_failed(event.text, event.retry, a);
      break;
    case K::LinkFinished:
      toasts_->cli_linked(event.linked, event.text, a);
      // A client set up to run the korl command may run a different one now.
      if (const auto& connections = store_.read().connections) {
        // Refreshed whether or not the link succeeded, as the event is not checked for success
        // here.
        a.update(*connections, [](connections::Connections& c,
                                  connections::Connections::Context& cx) { c.refresh(cx); });
      }
      break;
  }
}

// The exchange returns the earlier value, so a redraw is asked for when the state really changes.
void Workspace::set_sidebar_shown(bool shown) {
  if (std::exchange(sidebar_shown_, shown) != shown) redraw();
}

void Workspace::set_popover(std::optional<StatusPopover> popover) {
  // The argument is copied into the member rather than moved, because it is compared with the
  // earlier value right after.
  if (std::exchange(popover_, popover) != popover) redraw();
}

}  // namespace korl_desktop::views
