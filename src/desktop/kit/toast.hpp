// Toasts: short notices stacked in a window's toast area. A window owns one ToastManager entity;
// callers build a Toast, add it and keep its id to replace or close it later. The manager decides
// how long each toast stays, pauses the countdowns while someone is looking at the toasts (the
// pointer on them, keyboard focus in them) or the window is in the background, shows only the
// newest three and moves keyboard focus into, through and out of them. While a question or a
// dialog lies over them they wait beneath it, whole, and count down afresh once it has gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/icon.hpp"

namespace korl_desktop::ui::toast {

enum class ToastKind : uint8_t { Info, Success, Warning, Error };

// Automatic: the settings' duration, except that a busy toast, an error and a toast with actions
// stay until closed. FromSettings: always the settings' duration. Exactly: the duration given.
struct ToastTimeout {
  enum class Kind : uint8_t { Automatic, FromSettings, Exactly } kind = Kind::Automatic;
  korl_ui::Duration duration{};
  static ToastTimeout automatic() { return {}; }
  static ToastTimeout from_settings() { return {Kind::FromSettings, {}}; }
  static ToastTimeout exactly(korl_ui::Duration d) { return {Kind::Exactly, d}; }
};

// One button of a toast; the action is cloned on every press.
struct ToastAction {
  std::string label;
  std::shared_ptr<const korl_ui::Action> action;
  static ToastAction make(std::string label, const korl_ui::Action& action) {
    return {std::move(label), std::shared_ptr<const korl_ui::Action>(action.clone())};
  }
};

// The focus handles of one held toast: one per action, then the close button's.
struct Controls {
  std::vector<korl_ui::FocusHandle> actions;
  korl_ui::FocusHandle close;
};

using CloseCallback = std::function<void(korl_ui::Window&, korl_ui::App&)>;

class Toast {
 public:
  explicit Toast(std::string title) : id(title), title(std::move(title)) {}
  Toast& description(std::string text) {
    description_ = std::move(text);
    return *this;
  }
  Toast& action(ToastAction a) {
    actions.push_back(std::move(a));
    return *this;
  }
  Toast& kind(ToastKind k) {
    kind_ = k;
    return *this;
  }
  Toast& busy() {
    busy_ = true;
    return *this;
  }
  Toast& icon(icon::IconName name) {
    icon_ = name;
    return *this;
  }
  Toast& timeout(ToastTimeout t) {
    timeout_ = t;
    return *this;
  }
  // The card: an icon for its kind, the texts, the action buttons and, when it can be closed, the
  // close button.
  void render(korl_ui::Frame& f) const;

  std::vector<ToastAction> actions;
  std::optional<Controls> controls;  // the manager's, for drawing
  ToastTimeout timeout_;
  std::string id;  // element id of the card
  std::string title;
  std::optional<std::string> description_;
  std::shared_ptr<const CloseCallback> on_close;  // the manager's, for drawing
  bool busy_ = false;
  ToastKind kind_ = ToastKind::Info;
  std::optional<icon::IconName> icon_;
};

using ToastId = uint64_t;

struct Entry {
  explicit Entry(Toast t) : toast(std::move(t)) {}
  korl_ui::Task timer;  // dropping it cancels the countdown
  Toast toast;
  Controls controls;
  std::optional<korl_ui::TimePoint> started;   // set while the countdown runs
  std::optional<korl_ui::Duration> remaining;  // none: stays until closed
  ToastId id = 0;
};

enum class Step { Forward, Backward };

class ToastManager {
 public:
  using Context = korl_ui::EntityContext<ToastManager>;
  static constexpr size_t kVisible = 3;
  // The least time a paused toast has left when its countdown resumes.
  static constexpr korl_ui::Duration kLeastAfterPause = std::chrono::milliseconds(800);

  // The manager of a window, following focus in its area and the window's activation.
  static korl_ui::Entity<ToastManager> create(korl_ui::Window& window, korl_ui::App& app);

  ToastId add(Toast toast, Context& cx);
  // False (and nothing changes) when the toast is no longer held.
  bool update(ToastId id, Toast toast, Context& cx);
  void close(ToastId id, Context& cx);
  bool contains(ToastId id) const;
  // F6: into the newest toast, or back to where focus was.
  void toggle_focus(korl_ui::Window& window);
  // Tab and shift-tab among the controls of the shown toasts, round the ends.
  void step_focus(Step step, korl_ui::Window& window) const;
  // The pointer came over the area or left it.
  void set_hovered(bool hovered, Context& cx);
  // A question, a dialog or the palette came over the area or left it.
  void set_covered(bool covered, Context& cx);
  // The entry's toast as the area draws it: its own controls and a close that hands focus on.
  Toast dressed(const Entry& entry) const;
  // Starts the countdowns that may run and pauses the others.
  void schedule(Context& cx);

  const std::vector<Entry>& entries() const { return entries_; }
  const korl_ui::FocusHandle& focus_handle() const { return focus_handle_; }
  bool hovered() const { return hovered_; }
  bool covered() const { return covered_; }
  bool focused() const { return focused_; }
  bool window_active() const { return window_active_; }

 private:
  void remove(ToastId id, Context& cx);
  void focus_changed(bool in, korl_ui::Window& window, Context& cx);
  // The countdown of a toast of this content, from the settings' duration.
  std::optional<korl_ui::Duration> remaining_for(const Toast& toast, const korl_ui::App& app) const;

  std::vector<Entry> entries_;
  std::vector<korl_ui::Subscription> subscriptions_;
  korl_ui::FocusHandle focus_handle_;
  std::optional<korl_ui::FocusHandle> saved_focus_;
  korl_ui::WeakEntity<ToastManager> self_;
  korl_ui::WindowId window_ = 0;
  ToastId next_id_ = 0;
  bool hovered_ = false;
  bool covered_ = false;
  bool focused_ = false;
  bool window_active_ = false;
};

// The toast area: the newest card on a pile, or, while hovered or focused, the newest three in a
// list under a count of the older ones.
void render(korl_ui::Frame& f, const korl_ui::Entity<ToastManager>& manager);

// The edge of a card lying `depth` cards behind the top one (1 or 2).
void pile_edge(korl_ui::Frame& f, int depth);

struct FocusToasts : korl_ui::UnitAction<FocusToasts> {
  KORL_UI_ACTION_NAME("toast::FocusToasts")
};
struct CloseToast : korl_ui::UnitAction<CloseToast> {
  KORL_UI_ACTION_NAME("toast::CloseToast")
};
struct NextControl : korl_ui::UnitAction<NextControl> {
  KORL_UI_ACTION_NAME("toast::NextControl")
};
struct PreviousControl : korl_ui::UnitAction<PreviousControl> {
  KORL_UI_ACTION_NAME("toast::PreviousControl")
};

// A toast's button that copies a path, an address or a command for the person to use elsewhere.
// Only the code that offers it knows the text: no JSON builds one.
struct CopyText : korl_ui::DataAction<CopyText> {
  KORL_UI_ACTION_NAME("toast::CopyText")
  explicit CopyText(std::string value) : text(std::move(value)) {}
  std::string text;
  bool operator==(const CopyText& other) const { return text == other.text; }
};

// Shows a toast in the toast area of `window`, else of the active window, else of any window that
// has one; nowhere when no window has one. For what comes back after the view that asked for it
// has rendered, such as another program's failure. A toast titled as one still shown replaces
// that one.
void show_in(korl_ui::App& app, std::optional<korl_ui::WindowId> window, Toast toast);

void register_actions(korl_ui::ActionRegistry& registry);
// The application's handlers of the toasts' own actions (CopyText), which act wherever focus is.
void handle_actions(korl_ui::App& app);
void bind_keys(korl_ui::KeyMap& keymap);

}  // namespace korl_desktop::ui::toast
