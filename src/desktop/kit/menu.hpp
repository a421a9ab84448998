// Menus: the rows (MenuEntry), the per-control state kept under the control's element id
// (MenuState), the panel, the layers that float it and close it on a press elsewhere, the keys,
// and the controls that own a menu: the dropdown menu, the split button and the context menu.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/kit/button.hpp"
#include "desktop/kit/icon.hpp"

namespace korl_desktop::ui::menu {

using Handler = std::function<void(korl_ui::Window&, korl_ui::App&)>;

// What stands before a row's label: nothing, a check mark (on or off) or an icon.
struct Leading {
  enum class Kind : uint8_t { None, Check, Icon } kind = Kind::None;
  bool checked = false;
  icon::IconName icon = icon::IconName::check;
  static Leading none() { return {}; }
  static Leading check(bool on) { return {Kind::Check, on, icon::IconName::check}; }
  static Leading with_icon(icon::IconName name) { return {Kind::Icon, false, name}; }
};

struct MenuEntry {
  MenuEntry(std::string label, Handler handler)
      : label(std::move(label)), handler(std::make_shared<const Handler>(std::move(handler))) {}
  // An entry that sends a fresh copy of the action each time it is chosen, and shows the
  // action's key binding.
  static MenuEntry action(std::string label, const korl_ui::Action& action);

  std::string label;
  std::shared_ptr<const Handler> handler;
  // The action an action entry sends, kept to look up its key binding.
  std::shared_ptr<const korl_ui::Action> bound_action;
  Color color = Color::Default;
  Leading leading;
  bool disabled = false;
};

// One list per render, shared by the panel, its handlers and the row clicks.
using Entries = std::shared_ptr<const std::vector<MenuEntry>>;

class MenuState {
 public:
  using Context = korl_ui::EntityContext<MenuState>;
  MenuState() { trigger_focus.tab_stop(true); }
  // Opens with the row highlighted, remembering the focused element and focusing the panel.
  void show(size_t highlight, korl_ui::Window& window, Context& cx);
  // Closes and gives focus back to the element remembered, or leaves nothing focused.
  void hide(korl_ui::Window& window, Context& cx);
  // Moves the highlight, telling the views only when it changed.
  void highlight(size_t index, Context& cx);

  korl_ui::FocusHandle trigger_focus;
  korl_ui::FocusHandle menu_focus;
  std::optional<korl_ui::FocusHandle> previous_focus;
  size_t highlighted = 0;
  std::optional<std::pair<float, float>> position;  // where a context menu opened
  bool open = false;
};

// The state kept under the current element's id, made on the first frame that asks for it; the
// frame reads it, so the view is drawn again when it changes.
korl_ui::Entity<MenuState> menu_state(korl_ui::Frame& f);

// Closes the menu and then, when it was open and the highlighted entry exists and is enabled,
// runs that entry's handler: the handler finds the menu closed and focus back where it was.
void choose(const korl_ui::WeakEntity<MenuState>& state, const Entries& entries,
            korl_ui::Window& window, korl_ui::App& app);

// The open panel: one row per entry, the menu keys, focus on the panel.
void surface(korl_ui::Frame& f, const korl_ui::Entity<MenuState>& state, const Entries& entries);
// The panel 4 px below the current element, right-aligned with it, over a backdrop.
void overlay(korl_ui::Frame& f, const korl_ui::Entity<MenuState>& state, const Entries& entries);
// The click-away layer of the window's size, under the panel.
void backdrop(korl_ui::Frame& f, const korl_ui::WeakEntity<MenuState>& state, float width,
              float height);
// A row's leading slot; with `reserve`, an empty slot stands in for no mark.
void leading(korl_ui::Frame& f, const Leading& mark, bool reserve);
// Makes the current element a menu trigger whose Open keys, when enabled, show the menu.
void on_open(korl_ui::Frame& f, const korl_ui::Entity<MenuState>& state, size_t highlight,
             bool enabled);
// The first entry with a checked mark, or 0.
size_t checked_index(const std::vector<MenuEntry>& entries);

// An icon button that opens its menu under itself.
class DropdownMenu {
 public:
  DropdownMenu(std::string id, icon::IconName icon) : id_(std::move(id)), icon_(icon) {}
  DropdownMenu& entry(MenuEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::vector<MenuEntry> entries_;
  std::string id_;
  icon::IconName icon_;
};

// A main button with a chevron half that opens a menu of alternatives.
class SplitButton {
 public:
  SplitButton(std::string id, button::Button main, button::ButtonSize size,
              button::ButtonStyle style)
      : button_(std::move(main)), id_(std::move(id)), size_(size), style_(style) {}
  SplitButton& entry(MenuEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  button::Button button_;
  std::vector<MenuEntry> entries_;
  std::string id_;
  button::ButtonSize size_;
  button::ButtonStyle style_;
};

// Content that opens a menu at the pointer on a right-button press.
class ContextMenu {
 public:
  ContextMenu(std::string id, Element content, std::vector<MenuEntry> entries)
      : entries_(std::move(entries)), id_(std::move(id)), content_(std::move(content)) {}
  void render(korl_ui::Frame& f) const;

 private:
  std::vector<MenuEntry> entries_;
  std::string id_;
  Element content_;
};

// The trigger's click of a dropdown, a split button or a select: a pointer click toggles the
// menu; a click the keyboard made is left to the Open keys.
ClickHandler toggle_on_click(korl_ui::WeakEntity<MenuState> state, size_t highlight);

struct Open : korl_ui::UnitAction<Open> {
  KORL_UI_ACTION_NAME("menu::Open")
};
struct Cancel : korl_ui::UnitAction<Cancel> {
  KORL_UI_ACTION_NAME("menu::Cancel")
};
struct SelectNext : korl_ui::UnitAction<SelectNext> {
  KORL_UI_ACTION_NAME("menu::SelectNext")
};
struct SelectPrevious : korl_ui::UnitAction<SelectPrevious> {
  KORL_UI_ACTION_NAME("menu::SelectPrevious")
};
struct Confirm : korl_ui::UnitAction<Confirm> {
  KORL_UI_ACTION_NAME("menu::Confirm")
};

void register_actions(korl_ui::ActionRegistry& registry);
void bind_keys(korl_ui::KeyMap& keymap);

// Sends an action from a control of the window: through its focus path, then to the
// application's handlers.
void dispatch_to(korl_ui::Window& window, korl_ui::App& app, const korl_ui::Action& action);
// The theme's raised-surface shadow on the current element: menus, toasts.
void elevate(korl_ui::Frame& f);

}  // namespace korl_desktop::ui::menu
