// The root view of the main window. It carries the key context "Workspace", in which the
// application's back, forward and dismiss bindings act, holds the window's focus, owns the
// application's only store, and keeps the page the window shows with the pages left behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/window.hpp"
#include "desktop/pages/actions.hpp"

namespace korl_desktop::session {
class RunSession;
}

namespace korl_desktop::updater {
struct UpdaterEvent;
}

namespace korl_desktop::store {
class Store;
struct StoreEvent;
}  // namespace korl_desktop::store

namespace korl_desktop::views::board {
class BoardView;
}
namespace korl_desktop::views::new_project {
class NewProjectDialog;
}

namespace korl_desktop::views::project {
class ProjectView;
}

namespace korl_desktop::views::recording {
class RecordingView;
}

namespace korl_desktop::views::toasts {
class Toasts;
}

namespace korl_desktop::views::command_palette {
class CommandPalette;
}

namespace korl_desktop::views::theme_selector {
class ThemeSelector;
}

namespace korl_desktop::history {

// The pages behind and ahead of the current one, each list oldest first. Only a visit adds an
// entry; stepping moves entries between the lists, so together they never hold more than kLimit.
template <typename T>
class History {
 public:
  static constexpr std::size_t kLimit = 100;

  // The current entry `left` gives way to a different one: it goes on the back list unless that
  // list ends with it already, and what lay ahead is forgotten.
  void visit(T left) {
    if (back_.empty() || !(back_.back() == left)) back_.push_back(std::move(left));
    if (back_.size() > kLimit) back_.erase(back_.begin());
    forward_.clear();
  }
  // The nearest entry behind (or ahead of) `current` that differs from it and is still usable;
  // the entries passed over on the way are dropped for good. With one found, `current` goes on
  // the other list; with none, the list ends empty and nothing else changes.
  template <typename Usable>
  std::optional<T> back(const T& current, Usable&& usable) {
    return step(back_, forward_, current, usable);
  }
  template <typename Usable>
  std::optional<T> forward(const T& current, Usable&& usable) {
    return step(forward_, back_, current, usable);
  }
  // Whether stepping would lead somewhere, by the same rules, without changing anything.
  template <typename Usable>
  bool can_go_back(const T& current, Usable&& usable) const {
    return leads(back_, current, usable);
  }
  template <typename Usable>
  bool can_go_forward(const T& current, Usable&& usable) const {
    return leads(forward_, current, usable);
  }
  const std::vector<T>& back_list() const { return back_; }
  const std::vector<T>& forward_list() const { return forward_; }

 private:
  template <typename Usable>
  static std::optional<T> step(std::vector<T>& from, std::vector<T>& to, const T& current,
                               Usable& usable) {
    while (!from.empty()) {
      T entry = std::move(from.back());
      from.pop_back();
      if (entry == current || !usable(entry)) continue;
      to.push_back(current);
      return entry;
    }
    return std::nullopt;
  }
  template <typename Usable>
  static bool leads(const std::vector<T>& list, const T& current, Usable& usable) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (!(*it == current) && usable(*it)) return true;
    }
    return false;
  }

  std::vector<T> back_;
  std::vector<T> forward_;
};

}  // namespace korl_desktop::history

namespace korl_desktop::views {

// Whether the page's project, replay or board is still there in the store. A board page without
// a key always is; one with a key needs a present board whose key matches it, ASCII letters
// compared without case.
bool still_there(const Page& page, const store::Store& store);

// The status dot of a project's run session in the sidebar: accent while it builds, flashes or
// cleans, success while it runs, error once it failed; none before the first job, when it is
// done, stopped or waits for the board to come back, or without a session.
std::optional<ui::Element> session_glyph(const session::RunSession* session);
// Its colour, by the number of the phase's alternative in declaration order.
std::optional<ui::Color> glyph_color(std::size_t phase);

// What the workspace asks the person to confirm first: wiping a board, widening what agents may
// do in a project, deleting a recording for good.
namespace dialog {
struct Erase {
  std::string key;
  std::string label;
};
struct AllowAgent {
  live::Allow allow;
  std::string label;
};
struct DeleteRecording {
  std::filesystem::path path;
  std::string title;  // its name, else its board and start
};
// A quit while a board is being written; Wait, the default, keeps the app.
struct Quit {
  std::string question;
};
}  // namespace dialog
using Dialog =
    std::variant<dialog::Erase, dialog::AllowAgent, dialog::DeleteRecording, dialog::Quit>;

// The drag of the sidebar's edge; the pointer gives the width.
struct DraggedSidebar {};

// The side the sidebar is drawn on.
enum class Side { Left, Right };

class Workspace final : public korl_ui::View, public std::enable_shared_from_this<Workspace> {
 public:
  // Built inside the creation of its window, which it focuses; creates the application's store.
  static std::shared_ptr<Workspace> create(korl_ui::App& app, korl_ui::Window& window);
  Workspace(korl_ui::Window& window, korl_ui::Entity<store::Store> store);
  ~Workspace() override;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  void render(korl_ui::Frame& frame) override;
  const korl_ui::FocusHandle& focus_handle() const { return focus_; }
  korl_ui::Window& window() const { return window_; }

  // ---- navigation
  // Shows the page. Recordings are listed again on every visit of their page, also when it is
  // already shown; the current page again changes nothing else.
  void navigate(Page page);
  // One step through the history, passing over pages whose target is gone; false when nothing
  // usable was there (the page stays).
  bool go_back();
  bool go_forward();
  struct Travel {
    bool back = false;
    bool forward = false;
    bool operator==(const Travel&) const = default;
  };
  // Whether stepping back and forward would lead somewhere now.
  Travel travel() const;

  // ---- recordings and jobs
  // Opens the recording (or finds its open replay) and shows its page.
  replay::ReplayId show_recording(const std::filesystem::path& path);
  void play_recording(replay::ReplayId id);
  // Closes the replay; its page, if shown, gives way to the recordings list.
  void close_replay(replay::ReplayId id);
  void delete_recording(const std::filesystem::path& path, std::string title);
  // Stops the shown project's job, else that of the first open project whose job works.
  void stop_current();

  // ---- the store's events: navigation and toasts
  void handle_store_event(const store::StoreEvent& event);
  void handle_updater_event(const updater::UpdaterEvent& event);

  const toasts::Toasts& toasts() const { return *toasts_; }
  const Page& page() const { return page_; }
  const history::History<Page>& history() const { return history_; }
  const korl_ui::Entity<store::Store>& store() const { return store_; }
  bool sidebar_shown() const { return sidebar_shown_; }
  void set_sidebar_shown(bool shown);
  const std::optional<StatusPopover>& popover() const { return popover_; }
  void set_popover(std::optional<StatusPopover> popover);

  // ---- layers over the page
  const std::optional<Dialog>& dialog() const { return dialog_; }
  // The button of the open dialog that Enter presses: the one that loses nothing.
  const korl_ui::FocusHandle& dialog_focus() const { return dialog_focus_; }
  // The window's close guard: true when nothing is lost by quitting now, or the person said to
  // quit anyway; otherwise the question goes up and the app stays.
  bool may_quit();
  // The person's answer to that question: quits the app.
  void quit_anyway();
  // Opens the dialog in place of any other; none closes it.
  void set_dialog(std::optional<Dialog> dialog);
  // The command palette, closed again when it (or the theme selector) is open.
  void toggle_command_palette();
  void toggle_theme_selector();
  // Drops the palette or the theme selector and takes the focus back; nothing when neither is
  // open.
  void close_command_palette();
  bool palette_open() const;
  bool theme_selector_open() const;
  // The open palette's or theme selector's view.
  void render_palette(korl_ui::Frame& frame) const;
  // The new-project dialog as the top layer: a second one only focuses its Name field.
  void open_new_project();
  // Drops the dialog and takes the focus back.
  void close_new_project();
  const std::optional<korl_ui::Entity<new_project::NewProjectDialog>>& new_project() const {
    return new_project_;
  }
  // The page of the board with that key (ASCII letters compared without case), made on first
  // use and kept.
  korl_ui::Entity<board::BoardView> board_view(const std::string& key);
  // The page of the open project, made when it is first shown and kept while the project is open.
  korl_ui::Entity<project::ProjectView> project_view(live::ProjectId id);
  // Whether the page ends in an output whose newest rows the toasts would cover.
  bool shows_output();
  // The page of the open replay, made when it is first shown and dropped when the replay closes.
  korl_ui::Entity<recording::RecordingView> recording_view(replay::ReplayId id);

  // ---- the sidebar's width while its edge is dragged (none otherwise)
  std::optional<std::uint16_t> sidebar_drag() const { return sidebar_drag_; }
  // The pointer at `x` in a window `width` wide: the width it asks for, held within the limits.
  std::uint16_t sidebar_width_at(float x, float width) const;
  void resize_sidebar(float x, float width);
  // Ends the drag and stores the width; a double click on the edge puts the default back.
  void finish_sidebar_resize(float x, float width);
  void reset_sidebar_width();

  // Attaches the handlers of the workspace's actions to the frame's current element.
  void register_actions(korl_ui::Frame& frame);

 private:
  void redraw();
  bool step(bool ahead);
  korl_ui::App& app() const { return window_.app(); }
  void page_body(korl_ui::Frame& frame);
  void title_bar(korl_ui::Frame& frame, bool sidebar_left);
 public:
  // The back and forward buttons: in the title bar, or in the sidebar's strip when it is on the
  // left.
  void navigation_buttons(korl_ui::Frame& frame) const;

 private:
  void register_board_actions(korl_ui::Frame& frame);
  void register_recording_actions(korl_ui::Frame& frame);
  void toggle_recording(const std::string& key);

  struct PaletteLayer {
    std::optional<korl_ui::Entity<command_palette::CommandPalette>> palette;
    std::optional<korl_ui::Entity<theme_selector::ThemeSelector>> selector;
    korl_ui::Subscription dismissed;
  };

  korl_ui::Window& window_;
  korl_ui::FocusHandle focus_;
  korl_ui::Entity<store::Store> store_;
  Page page_ = Page::Home;
  history::History<Page> history_;
  std::unique_ptr<toasts::Toasts> toasts_;
  std::vector<korl_ui::Subscription> subscriptions_;
  bool sidebar_shown_ = true;
  std::optional<StatusPopover> popover_;
  std::optional<Dialog> dialog_;
  korl_ui::FocusHandle dialog_focus_;
  bool quit_agreed_ = false;
  PaletteLayer palette_;
  std::optional<std::uint16_t> sidebar_drag_;
  // The project pages by project: made on their first render, dropped when the project closes.
  std::map<live::ProjectId, korl_ui::Entity<project::ProjectView>> project_views_;
  // The height of the toasts as last laid out; none shown: 0.
  float toast_room_ = 0;
  std::map<std::string, korl_ui::Entity<board::BoardView>> board_views_;  // by lower-case key
  std::optional<korl_ui::Entity<new_project::NewProjectDialog>> new_project_;
  korl_ui::Subscription new_project_dismissed_;
  std::map<replay::ReplayId, korl_ui::Entity<recording::RecordingView>> recording_views_;
  // Where each page that scrolls as a whole was left and what was opened on it (disclosures,
  // groups showing all their rows), by its scroll box's id: the window forgets both once the box
  // is not drawn.
  struct PageKept {
    korl_ui::ScrollHandle scroll;
    korl_ui::StateKeeper states;
  };
  std::map<std::string, PageKept> pages_kept_;
};

}  // namespace korl_desktop::views
