// The workspace's action handlers, hung on its root element on every frame, and the layers and
// sidebar drag they open, close and follow.
#include <algorithm>
#include <utility>
#include <variant>

#include "core/base/text.hpp"
#include "core/hub/records.hpp"
#include "desktop/kit/toast.hpp"
#include "desktop/pages/board.hpp"
#include "desktop/pages/new_project.hpp"
#include "desktop/pages/recording.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/store/connections.hpp"
#include "desktop/store/recordings.hpp"
#include "desktop/store/run_jobs.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/views/command_palette.hpp"
#include "desktop/views/theme_selector.hpp"
#include "desktop/views/workspace.hpp"
#include "desktop/views/workspace_events.hpp"

namespace korl_desktop::views {

namespace {

using korl_ui::Propagation;
using Cx = store::Store::Context;

// A handler on the root that holds the workspace weakly: once it is gone the action does nothing.
template <typename A, typename F>
void handle(korl_ui::Frame& f, const std::weak_ptr<Workspace>& weak, F f_) {
  // Every path returns Stop, including the one where the workspace is gone and the one where the
  // handler decided to do nothing, so an action taken here is not passed on. The callable is moved
  // into the closure, so whatever it uses must be captured by value: it runs after the registering
  // function has returned.
  f.on_action<A>(std::function<Propagation(const A&, korl_ui::App&)>(
      [weak, f_ = std::move(f_)](const A& action, korl_ui::App&) {
        if (auto w = weak.lock()) f_(*w, action);
        return Propagation::Stop;
      }));
}

// Tells the project jobs apart by the action's own name, which lets one handler serve all four.
// Any other name gives nullopt, which that handler treats as nothing to start.
std::optional<session::Job> job_of(std::string_view name) {
  if (name == RunProject::kName) return session::Job::Run;
  if (name == BuildProject::kName) return session::Job::Build;
  if (name == FlashProject::kName) return session::Job::Flash;
  if (name == CleanProject::kName) return session::Job::Clean;
  return std::nullopt;
}

}  // namespace

// ---- layers

void Workspace::set_dialog(std::optional<Dialog> dialog) {
  // A dialog already open is replaced, not queued. The new value is stored before the focus check
  // below, so focus moves only when the result is no dialog at all, and only if the dialog held
  // it; focus that is elsewhere stays put.
  dialog_ = std::move(dialog);
  // The dialog's button goes with it: its focus comes back to the page.
  if (!dialog_ && dialog_focus_.is_focused(window_)) window_.focus(focus_);
  redraw();
}

// Answers whether the app may quit now, and when it may not, puts the question up as a side effect
// and returns false. The answer comes later through quit_anyway(), which quits again, or by the
// dialog being closed.
bool Workspace::may_quit() {
  if (quit_agreed_) return true;
  auto question = store_.read().quit_question();
  if (!question) return true;
  // Asked in this window, over whatever it shows, with Wait taking Enter.
  close_command_palette();
  // No redraw is needed for this alone, since set_dialog() asks for one right after.
  popover_.reset();
  set_dialog(dialog::Quit{std::move(question->title)});
  // Has to come after the palette is closed: closing an open palette hands the focus to the page,
  // which would take it from the dialog again.
  window_.focus(dialog_focus_);
  if (auto* platform = app().platform()) platform->activate_window(window_.id());
  return false;
}

void Workspace::quit_anyway() {
  // Set before quit(), so a may_quit() asked from here on answers true instead of raising the
  // question a second time.
  quit_agreed_ = true;
  app().quit();
}

bool Workspace::palette_open() const {
  return palette_.palette.has_value();
}

bool Workspace::theme_selector_open() const {
  return palette_.selector.has_value();
}

// The two toggles fill one of these fields and leave the other empty, so at most one layer is
// drawn.
void Workspace::render_palette(korl_ui::Frame& f) const {
  if (palette_.palette) command_palette::render(f, *palette_.palette);
  if (palette_.selector) theme_selector::render(f, *palette_.selector);
}

void Workspace::close_command_palette() {
  // Callers such as Dismiss and may_quit() call this without checking. Returning early keeps them
  // from pulling the focus to the page when no layer was open.
  if (!palette_open() && !theme_selector_open()) return;
  // Dropped outside the layer's fields first: the selector clears its preview as it goes.
  PaletteLayer closed = std::exchange(palette_, {});
  window_.focus(focus_);
  redraw();
}

namespace {
// The palette's or selector's dismissal closes the layer, while the workspace is there.
template <typename T>
korl_ui::Subscription close_on_dismiss(korl_ui::App& app, const korl_ui::Entity<T>& view,
                                       std::weak_ptr<Workspace> weak) {
  // The caller has to keep the returned subscription; it is stored in the same PaletteLayer as the
  // view, so both go together. The callback holds a weak pointer because the workspace owns that
  // layer, and a strong one would make the workspace keep itself alive.
  return app.subscribe<ui::picker::Dismissed>(
      view, [weak](korl_ui::App&, const ui::picker::Dismissed&) {
        if (auto w = weak.lock()) w->close_command_palette();
      });
}
}  // namespace

// With either view open this only closes it: pressing the palette key over the theme selector
// leaves no layer, and a second press opens the palette.
void Workspace::toggle_command_palette() {
  if (palette_open() || theme_selector_open()) {
    close_command_palette();
    return;
  }
  auto& a = app();
  const auto can = travel();
  // The rows are built once, from the store and page as they are at opening. A row may be
  // confirmed after the state it was built from has changed, so the actions behind the rows must
  // check that state again when they run.
  auto commands = command_palette::commands(store_.read(), page_, can.back, can.forward, a);
  auto palette = command_palette::CommandPalette::create(std::move(commands), focus_, window_, a);
  auto dismissed = close_on_dismiss(a, palette, weak_from_this());
  window_.focus(palette.read().focus_handle());
  popover_.reset();
  // The whole layer is replaced in one assignment, which sets the palette, clears the selector and
  // keeps the dismissal subscription alive.
  palette_ = {palette, std::nullopt, std::move(dismissed)};
  redraw();
}

// Closes the selector if it is open; otherwise takes the place of an open palette, unlike the
// palette's toggle, which does not replace the selector.
void Workspace::toggle_theme_selector() {
  if (theme_selector_open()) {
    close_command_palette();
    return;
  }
  close_command_palette();
  auto& a = app();
  // The reload comes before the selector is created, so whatever the selector reads from the theme
  // global is already fresh. An app without that global skips the step.
  if (a.has_global<theme::GlobalTheme>())
    a.update_global<theme::GlobalTheme>([](theme::GlobalTheme& g, korl_ui::App&) { g.reload(); });
  auto selector = theme_selector::ThemeSelector::create(focus_, window_, a);
  auto dismissed = close_on_dismiss(a, selector, weak_from_this());
  window_.focus(selector.read().focus_handle());
  popover_.reset();
  palette_ = {std::nullopt, selector, std::move(dismissed)};
  redraw();
}

// ---- the sidebar's drag

std::uint16_t Workspace::sidebar_width_at(float x, float width) const {
  // The width is the pointer's distance from the edge the sidebar sits on: at x 900 in a 1200 wide
  // window, a sidebar on the right asks for 300. The second argument leaves 400 for the rest of
  // the window, but the smallest width wins over it: x 300 in a 500 wide window allows only 100
  // and still gives 160.
  const auto side = store::Store::settings_of(app()).layout.sidebar;
  const float wanted = side == settings::SidebarPosition::Left ? x : width - x;
  return settings::sidebar_width_for(wanted, width - 400);
}

void Workspace::resize_sidebar(float x, float width) {
  const auto next = sidebar_width_at(x, width);
  // Widths are whole numbers, so small pointer moves often give the same one and need no redraw.
  // With no drag under way the optional is empty and differs from any width, so the first move
  // always counts.
  if (sidebar_drag_ == next) return;
  sidebar_drag_ = next;
  redraw();
}

namespace {
void store_sidebar_width(korl_ui::App& app, std::uint16_t width) {
  app.update_global<settings::SettingsStore>([&](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [&](settings::Settings& v) { v.layout.sidebar_width = width; });
  });
}
}  // namespace

void Workspace::finish_sidebar_resize(float x, float width) {
  // Worked out again from the drop's own position, so the stored width does not depend on a last
  // move having been seen.
  const auto next = sidebar_width_at(x, width);
  // Cleared before the setting is stored, so the redraw that the change causes shows the stored
  // width and not the drag's.
  sidebar_drag_.reset();
  // The settings' change redraws the window; an unchanged width redraws nothing.
  store_sidebar_width(app(), next);
}

void Workspace::reset_sidebar_width() {
  sidebar_drag_.reset();
  // The default is read from a freshly made LayoutSettings, so it follows the settings' own
  // default and is not repeated here.
  store_sidebar_width(app(), settings::LayoutSettings{}.sidebar_width);
}

// ---- handlers

void Workspace::register_actions(korl_ui::Frame& f) {
  register_recording_actions(f);
  register_board_actions(f);
  const auto weak = weak_from_this();
  // Gives a handler the store to change, inside an update. Handlers capture this helper by value
  // because they run after this function has returned.
  auto on_store = [](Workspace& w, auto op) {
    w.app().update(w.store_, [&](store::Store& s, Cx& cx) { op(s, cx); });
  };

  handle<Navigate>(f, weak, [](Workspace& w, const Navigate& a) { w.navigate(a.page); });
  handle<TogglePopover>(f, weak, [](Workspace& w, const TogglePopover& a) {
    // With Agents open, asking for Board switches to Board; asking for Board again closes it.
    w.popover_ = w.popover_ == a.popover ? std::nullopt : std::optional(a.popover);
    w.redraw();
  });
  handle<ConnectClient>(f, weak, [](Workspace& w, const ConnectClient& a) {
    // Without connections in the store there is nothing to connect through, and the action does
    // nothing.
    if (const auto& c = w.store_.read().connections)
      w.app().update(*c, [&](connections::Connections& cs, connections::Connections::Context& cx) {
        cs.connect(a.client, cx);
      });
  });
  handle<DisconnectClient>(f, weak, [](Workspace& w, const DisconnectClient& a) {
    if (const auto& c = w.store_.read().connections)
      w.app().update(*c, [&](connections::Connections& cs, connections::Connections::Context& cx) {
        cs.disconnect(a.client, cx);
      });
  });
  handle<RenameBoard>(f, weak, [](Workspace& w, const RenameBoard& a) {
    // The page is shown first, so the rename starts in the view of the board now on screen.
    w.navigate(page::Board{a.key});
    w.app().update(w.board_view(a.key), [&](board::BoardView& v, board::BoardView::Context& cx) {
      v.start_rename(w.window_, cx);
    });
  });
  // Carries its own project and job, so it does not depend on the page shown.
  handle<RunAgain>(f, weak, [on_store](Workspace& w, const RunAgain& a) {
    on_store(w, [&](store::Store& s, Cx& cx) { s.start(a.project, a.job, cx); });
  });
  handle<ui::toast::FocusToasts>(f, weak, [](Workspace& w, const ui::toast::FocusToasts&) {
    w.app().update(w.toasts_->manager(), [&](ui::toast::ToastManager& m,
                                             ui::toast::ToastManager::Context&) {
      m.toggle_focus(w.window_);
    });
  });
  handle<OpenMonitor>(f, weak, [](Workspace& w, const OpenMonitor& a) {
    w.navigate(page::Board{a.key});
    w.app().update(w.board_view(a.key), [](board::BoardView& v, board::BoardView::Context& cx) {
      v.show_monitor(cx);
    });
  });
  handle<Dismiss>(f, weak, [](Workspace& w, const Dismiss&) {
    // Closes all the layers in one go, not just the topmost. The redraw at the end covers the case
    // where only the popover was open, as clearing it asks for none.
    w.popover_.reset();
    w.set_dialog(std::nullopt);
    w.close_command_palette();
    // A creation under way is stopped with the dialog's own Stop, never by a stray escape.
    if (w.new_project_ && !w.new_project_->read().running()) w.close_new_project();
    w.redraw();
  });
  handle<ToggleCommandPalette>(
      f, weak, [](Workspace& w, const ToggleCommandPalette&) { w.toggle_command_palette(); });
  handle<SelectTheme>(f, weak,
                      [](Workspace& w, const SelectTheme&) { w.toggle_theme_selector(); });
  handle<ToggleSidebar>(f, weak, [](Workspace& w, const ToggleSidebar&) {
    w.set_sidebar_shown(!w.sidebar_shown_);
  });
  handle<GoBack>(f, weak, [](Workspace& w, const GoBack&) { w.go_back(); });
  handle<GoForward>(f, weak, [](Workspace& w, const GoForward&) { w.go_forward(); });
  // The project jobs act on the page's project only, and not while a dialog asks something: a
  // flash asked for under the quit question would start as the app quits.
  auto job = [on_store](Workspace& w, const korl_ui::Action& a) {
    // Empty on any page that is not a project's, in which case the key is taken but starts
    // nothing.
    const auto* project = w.page_.get<page::Project>();
    const auto kind = job_of(a.name());
    if (!project || !kind || w.dialog_) return;
    on_store(w, [&](store::Store& s, Cx& cx) { s.start(project->id, *kind, cx); });
  };
  handle<RunProject>(f, weak, job);
  handle<BuildProject>(f, weak, job);
  handle<FlashProject>(f, weak, job);
  handle<CleanProject>(f, weak, job);
  handle<StopProject>(f, weak, [](Workspace& w, const StopProject&) { w.stop_current(); });
  handle<StopJob>(f, weak, [on_store](Workspace& w, const StopJob& a) {
    on_store(w, [&](store::Store& s, Cx& cx) {
      // The request may arrive after its job has ended, so the state is checked at the time of the
      // stop.
      if (s.busy(a.project)) s.stop(a.project, cx);
    });
  });
  handle<OpenFolder>(f, weak, [on_store](Workspace& w, const OpenFolder&) {
    on_store(w, [](store::Store& s, Cx& cx) { s.open_folder(cx); });
  });
  handle<NewProject>(f, weak, [](Workspace& w, const NewProject&) {
    w.open_new_project();
  });
  handle<CheckToolchain>(f, weak, [on_store](Workspace& w, const CheckToolchain&) {
    on_store(w, [](store::Store& s, Cx& cx) { s.check_toolchain(cx); });
  });
  handle<InstallToolchain>(f, weak, [on_store](Workspace& w, const InstallToolchain&) {
    on_store(w, [](store::Store& s, Cx& cx) { s.install(cx); });
  });
  handle<InstallXtensa>(f, weak, [on_store](Workspace& w, const InstallXtensa&) {
    on_store(w, [](store::Store& s, Cx& cx) { s.install_xtensa(cx); });
  });
}

void Workspace::register_board_actions(korl_ui::Frame& f) {
  const auto weak = weak_from_this();
  // A board task from anywhere closes the popover it may have come from.
  auto task = [](Workspace& w, auto op) {
    w.popover_.reset();
    w.app().update(w.store_, [&](store::Store& s, Cx& cx) { op(s, cx); });
    w.redraw();
  };
  handle<ConfirmErase>(f, weak, [task](Workspace& w, const ConfirmErase& a) {
    // With confirmation off the erase starts at once, except under an open dialog, where the
    // request is dropped and not kept for later. With confirmation on, the question below replaces
    // an open dialog.
    if (!store::Store::settings_of(w.app()).boards.confirm_erase) {
      if (w.dialog_) return;
      task(w, [&](store::Store& s, Cx& cx) { s.erase_board(a.key, cx); });
      return;
    }
    // Stands when no board present matches, so a board that is not plugged in is still asked
    // about, by its key.
    std::string label = a.key;
    const auto& live = w.store_.read().live;
    for (const auto& b : live.boards) {
      // Keys match in any letter case. The dialog still gets the key as it was asked for; only the
      // label comes from the board found.
      if (korl_core::text::iequals_ascii(b.id, a.key)) {
        label = live.in_sentence(b);
        break;
      }
    }
    w.popover_.reset();
    w.set_dialog(dialog::Erase{a.key, std::move(label)});
  });
  // Only asks; nothing is granted here.
  handle<AllowAgent>(f, weak, [](Workspace& w, const AllowAgent& a) {
    w.popover_.reset();
    w.set_dialog(dialog::AllowAgent{a.allow, a.label});
  });
  handle<ReadBoardInfo>(f, weak, [task](Workspace& w, const ReadBoardInfo& a) {
    task(w, [&](store::Store& s, Cx& cx) { s.read_board_info(a.key, cx); });
  });
  handle<ResetBoard>(f, weak, [task](Workspace& w, const ResetBoard& a) {
    task(w, [&](store::Store& s, Cx& cx) { s.reset_board(a.key, cx); });
  });
}

void Workspace::toggle_recording(const std::string& key) {
  app().update(store_, [&](store::Store& s, Cx& cx) {
    // Decided inside the update, so the check and the change work on the same state of the store.
    if (s.recording(key)) s.stop_recording(key, cx);
    else s.start_recording(key, korl_core::hub::Since::now, false, cx);
  });
}

void Workspace::register_recording_actions(korl_ui::Frame& f) {
  const auto weak = weak_from_this();
  handle<ToggleRecording>(f, weak, [](Workspace& w, const ToggleRecording& a) {
    w.set_popover(std::nullopt);
    w.toggle_recording(a.key);
  });
  handle<StopRecording>(f, weak, [](Workspace& w, const StopRecording& a) {
    w.set_popover(std::nullopt);
    w.app().update(w.store_, [&](store::Store& s, Cx& cx) {
      // Unlike the toggle, this cannot start a recording when the one it was meant for has already
      // ended.
      if (s.recording(a.key)) s.stop_recording(a.key, cx);
    });
  });
  handle<StartRecording>(f, weak, [](Workspace& w, const StartRecording& a) {
    w.app().update(w.store_, [&](store::Store& s, Cx& cx) {
      s.start_recording(a.key, a.from_boot ? korl_core::hub::Since::boot : korl_core::hub::Since::now,
                        false, cx);
    });
  });
  // Finds the board the key is about: the page's own board, the first one listed on a board page
  // that names none, or the board of the shown project's session. If none of these gives a key, it
  // falls back to a recording under way, and with none of those it does nothing.
  handle<ToggleRecord>(f, weak, [](Workspace& w, const ToggleRecord&) {
    const auto& s = w.store_.read();
    std::optional<std::string> key;
    if (const auto* board = w.page_.get<page::Board>()) {
      // A board page that names its board keeps to it even when that board is unplugged, so the
      // key does not pass to another one.
      if (board->key) key = board->key;
      else if (!s.live.boards.empty()) key = s.live.boards.front().id;
    } else if (const auto* project = w.page_.get<page::Project>()) {
      const auto running = s.running.find(project->id);
      if (running != s.running.end())
        key = store::session_board(running->second.session.read(), s.live);
    }
    if (!key) {
      // These boards are being recorded already, so the toggle below stops the first one's
      // recording and does not start a new one.
      const auto now = s.recordings_now();
      if (!now.empty()) key = now.front()->board;
    }
    if (key) w.toggle_recording(*key);
  });
  handle<RunAndRecord>(f, weak, [](Workspace& w, const RunAndRecord&) {
    const auto* project = w.page_.get<page::Project>();
    if (!project) return;
    w.app().update(w.store_, [&](store::Store& s, Cx& cx) {
      // Marked before the start, so the mark is already in place for whatever start() sets off.
      s.record_next.insert(project->id);
      s.start(project->id, session::Job::Run, cx);
    });
  });
  handle<OpenRecording>(f, weak, [weak](Workspace& w, const OpenRecording&) {
    w.app().update(w.store_, [&](store::Store& s, Cx& cx) {
      // The pick may end after the workspace has gone, so the callback holds it weakly and not
      // through w. No id means there is no recording to open, and the page stays.
      s.pick_recording(
          [weak](korl_ui::App&, std::optional<replay::ReplayId> id) {
            auto live = weak.lock();
            if (live && id) live->navigate(page::Recording{*id});
          },
          cx);
    });
  });
  handle<ShowRecording>(f, weak,
                        [](Workspace& w, const ShowRecording& a) { w.show_recording(a.recording); });
  handle<PlayRecording>(f, weak, [](Workspace& w, const PlayRecording& a) {
    // show_recording() brings the page up and returns the replay's id, which is then what gets
    // played.
    w.play_recording(w.show_recording(a.recording));
  });
  handle<RenameRecording>(f, weak, [](Workspace& w, const RenameRecording& a) {
    const auto id = w.show_recording(a.recording);
    w.app().update(w.recording_view(id),
                   [&](recording::RecordingView& v, recording::RecordingView::Context& cx) {
                     v.start_rename(w.window_, cx);
                   });
  });
  handle<ConfirmDeleteRecording>(f, weak, [](Workspace& w, const ConfirmDeleteRecording& a) {
    const auto now = live::Now::system();
    const auto& saved = w.store_.read().saved;
    // Matched by the exact path. A recording that is not in the saved list can still be asked
    // about; its title then comes from the start time in its file name, as for
    // 1700000000000.jsonl, and it has no name to show.
    const auto found = std::ranges::find_if(saved, [&](const korl_core::recording::Saved& r) {
      return r.path == a.recording;
    });
    // Said in the dialog's question and in the toasts after it.
    std::string title;
    if (found != saved.end()) {
      title = replay::title_in_sentence(found->details.name, found->started, found->path, now);
    } else {
      title = replay::title_in_sentence(std::nullopt, replay::started_of(a.recording), a.recording,
                                        now);
    }
    w.popover_.reset();
    w.set_dialog(dialog::DeleteRecording{a.recording, std::move(title)});
  });
  handle<CloseRecording>(f, weak,
                         [](Workspace& w, const CloseRecording& a) { w.close_replay(a.replay); });
}

}  // namespace korl_desktop::views
