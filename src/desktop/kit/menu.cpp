/*
 * Draws and runs the popup menus of a dropdown button, a split button and a right-click area. Each
 * control keeps one MenuState across frames and copies its entries into a shared vector that the
 * event handlers hold. Opening moves the focus to the panel, arrow keys and hover move one shared
 * highlight, and choosing closes the menu before the entry's handler runs. Event handlers hold the
 * state weakly and the window by id, so one that fires after either is gone does nothing. A
 * backdrop under the panel closes the menu on a press outside it. The keys work through the
 * actions and bindings set up at the end.
 */
#include "desktop/kit/menu.hpp"

#include <algorithm>
#include <string>

#include "desktop/kit/label.hpp"

namespace korl_desktop::ui::menu {

namespace {

using korl_ui::Length;

constexpr float kPanelMinWidth = 168;
// In rems, so the slot follows the root font size: at 16 px it is 0.8125 * 16 = 13 px.
constexpr float kSlotRems = 0.8125f;

// Runs f(state, window) inside an update of the state, when both are still there.
template <typename F>
void with_state(const korl_ui::WeakEntity<MenuState>& weak, korl_ui::WindowId wid,
                korl_ui::App& app, F&& f) {
  // The upgraded handle keeps the state alive through the update, even if f drops the control that
  // owns it.
  auto s = weak.upgrade();
  auto* w = app.window(wid);
  if (!s || !w) return;
  app.update(*s, [&](MenuState& m, MenuState::Context& cx) { f(m, *w, cx); });
}

// Keeps a left press on a menu or its control from elements around it that act on mouse down. It
// stops the press only; a click needs its own handler.
void stop_left_press(korl_ui::Frame& f) {
  f.on_mouse_down(
      korl_ui::MouseButton::Left,
      [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) { cx.stop_propagation(); });
}

// Draws entry i under its index as id. A disabled entry gets no pointer handlers and no highlight
// colour, but the arrow keys still step onto it; confirming it there closes the menu and runs
// nothing.
void row(korl_ui::Frame& f, size_t i, const MenuEntry& e, size_t highlighted, bool reserve,
         const korl_ui::WeakEntity<MenuState>& weak, const Entries& entries) {
  const auto& t = active_theme(f.app());
  std::optional<label::KeyHint> hint;
  // Looked up in the window, so a binding whose context is not on the focus path gives no hint.
  if (e.bound_action) hint = label::KeyHint::for_action_in(*e.bound_action, f.window());
  f.begin(std::to_string(i));
  h_flex(f);
  auto& s = f.style();
  s.height = Length::px(26);
  s.padding.left = 6;
  s.padding.right = 12;
  s.gap = 6;
  f.paint().radii = korl_ui::Corners::all(5);
  if (!e.disabled) {
    f.cursor(korl_ui::Cursor::PointingHand);
    if (i == highlighted) f.paint().background = to_ui(t.ghost_element_hover);
    const auto wid = f.window().id();
    f.on_hover([weak, wid, i](bool hovered, korl_ui::Window&, korl_ui::App& app) {
      // Leaving a row changes nothing: it stays lit until another row is hovered or a key moves
      // the highlight.
      if (!hovered) return;
      with_state(weak, wid, app, [i](MenuState& m, korl_ui::Window&, MenuState::Context& cx) {
        m.highlight(i, cx);
      });
    });
    f.on_click([weak, wid, i, entries](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
      // choose runs the highlighted entry, so the clicked row must be highlighted first. If the
      // pointer rests on row 2 and the down key has moved on to row 3, a click would otherwise run
      // row 3.
      with_state(weak, wid, cx.app(),
                 [i](MenuState& m, korl_ui::Window&, MenuState::Context& c) { m.highlight(i, c); });
      choose(weak, entries, cx.window(), cx.app());
    });
    // The menu's keys move through its rows; Tab stays on the panel.
    f.pass_by_focus();
  }
  leading(f, e.leading, reserve);
  label::Label(e.label)
      .grow()
      .size(label::LabelSize::XSmall)
      .color(e.disabled ? Color(Color::Disabled) : e.color)
      .render(f);
  if (hint) {
    f.begin();
    h_flex(f);
    f.style().padding.left = 16;
    hint->color(Color::Placeholder).size(label::LabelSize::XSmall).render(f);
    f.end();
  }
  f.end();
}

}  // namespace

// Clones the action, since the caller's may be gone when the entry is chosen. The handler and
// bound_action share that clone, the one to dispatch it and the other to find its key hint.
MenuEntry MenuEntry::action(std::string label, const korl_ui::Action& action) {
  std::shared_ptr<const korl_ui::Action> kept(action.clone());
  MenuEntry e(std::move(label), [kept](korl_ui::Window& w, korl_ui::App& app) {
    dispatch_to(w, app, *kept->clone());
  });
  // Moved only after the lambda has copied the pointer; the other way round the handler would hold
  // null.
  e.bound_action = std::move(kept);
  return e;
}

// Does nothing while open: a second pass would record the menu's own focus as the one to give
// back.
void MenuState::show(size_t highlight, korl_ui::Window& window, Context& cx) {
  if (open) return;
  // Must be read before menu_focus takes the focus below.
  previous_focus = window.focused_handle();
  open = true;
  // Drops the point of an earlier right click; ContextMenu sets the new one after this call.
  position.reset();
  highlighted = highlight;
  window.focus(menu_focus);
  cx.notify();
}

// Gives the focus back to whatever had it before show, or blurs the window if nothing did. A
// second call does nothing, so it cannot take the focus from an element that got it since.
void MenuState::hide(korl_ui::Window& window, Context& cx) {
  if (!open) return;
  open = false;
  // The exchange empties previous_focus, so a closed menu holds no old focus handle.
  if (auto previous = std::exchange(previous_focus, std::nullopt))
    window.focus(*previous);
  else
    window.blur();
  cx.notify();
}

// An unchanged index returns early and so notifies nobody. The index is not checked against the
// entries here; choose does that.
void MenuState::highlight(size_t index, Context& cx) {
  if (highlighted == index) return;
  highlighted = index;
  cx.notify();
}

// Makes the state on the first frame and returns the same entity on later ones. The controls call
// it just after opening the box with their id, so that each has its own.
korl_ui::Entity<MenuState> menu_state(korl_ui::Frame& f) {
  struct Kept {
    std::optional<korl_ui::Entity<MenuState>> state;
  };
  auto& kept = f.state<Kept>();
  if (!kept.state) kept.state = f.app().make<MenuState>();
  (void)kept.state->read();  // the view follows the state from now on
  return *kept.state;
}

// Closes the menu, then runs the highlighted entry. Closing first gives the focus back, so an
// action the handler dispatches starts from the element that had it before the menu and not from
// the panel.
void choose(const korl_ui::WeakEntity<MenuState>& state, const Entries& entries,
            korl_ui::Window& window, korl_ui::App& app) {
  auto s = state.upgrade();
  if (!s) return;
  // The open flag and the index are noted before hide clears the flag. A second confirm in the
  // same frame then finds the menu closed and runs nothing.
  const auto [was_open, index] = app.update(*s, [&](MenuState& m, MenuState::Context& cx) {
    const auto noted = std::make_pair(m.open, m.highlighted);
    m.hide(window, cx);
    return noted;
  });
  // The highlight may be older than this list: index 4 of 3 entries is dropped here, and so is
  // index 0 of an empty list.
  if (!was_open || !entries || index >= entries->size()) return;
  const MenuEntry& e = (*entries)[index];
  if (e.disabled) return;
  // The handler runs outside the state's update, with its own hold on the callable: it may open
  // this menu again or drop the control that owns it.
  const auto handler = e.handler;
  (*handler)(window, app);
}

// The first checked entry wins. With none the result is 0, also for an empty list, where it is no
// valid index.
size_t checked_index(const std::vector<MenuEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].leading.kind == Leading::Kind::Check && entries[i].leading.checked) return i;
  return 0;
}

// Draws the mark in a square slot. With reserve set, a row without a mark gets an empty slot of
// the same size, as does an unchecked Check, so the labels line up.
void leading(korl_ui::Frame& f, const Leading& mark, bool reserve) {
  if (mark.kind == Leading::Kind::None && !reserve) return;
  f.begin();
  rigid(f);
  const float side = f.rems(kSlotRems);
  f.style().width = Length::px(side);
  f.style().height = Length::px(side);
  if (mark.kind == Leading::Kind::Check && mark.checked)
    icon::Icon(icon::IconName::check).size(icon::IconSize::Small).color(Color::Accent).render(f);
  else if (mark.kind == Leading::Kind::Icon)
    icon::Icon(mark.icon).size(icon::IconSize::Small).color(Color::Muted).render(f);
  f.end();
}

void surface(korl_ui::Frame& f, const korl_ui::Entity<MenuState>& state, const Entries& entries) {
  const auto& t = active_theme(f.app());
  const MenuState& m = state.read();
  // One marked entry is enough to make every row keep the slot.
  const bool reserve = std::any_of(entries->begin(), entries->end(), [](const MenuEntry& e) {
    return e.leading.kind != Leading::Kind::None;
  });
  const auto weak = state.downgrade();
  const auto wid = f.window().id();
  f.begin("menu");
  v_flex(f);
  f.key_context("Menu");
  // show focuses this handle. The panel must track it, or the "Menu" context would not be on the
  // focus path and the keys below would not reach these handlers.
  f.track_focus(m.menu_focus);
  auto& s = f.style();
  s.min_width = Length::px(kPanelMinWidth);
  s.padding = korl_ui::Edges::all(4);
  auto& p = f.paint();
  p.background = to_ui(t.surface);
  p.border = korl_ui::Edges::all(1);
  p.border_color = to_ui(t.border);
  p.radii = korl_ui::Corners::all(8);
  elevate(f);
  f.occlude();
  stop_left_press(f);
  const size_t n = entries->size();
  f.on_action<SelectNext>([weak, wid, n](const SelectNext&, korl_ui::App& app) {
    // Guards the remainder below against division by zero in an empty menu.
    if (n > 0)
      with_state(weak, wid, app, [n](MenuState& st, korl_ui::Window&, MenuState::Context& cx) {
        // Wraps at the end: with 3 entries, 2 goes to (2 + 1) % 3 = 0.
        st.highlighted = (st.highlighted + 1) % n;
        cx.notify();
      });
    // Stopped even when there is no row to move to, so that the key does not act on something
    // behind the open menu.
    return korl_ui::Propagation::Stop;
  });
  f.on_action<SelectPrevious>([weak, wid, n](const SelectPrevious&, korl_ui::App& app) {
    if (n > 0)
      with_state(weak, wid, app, [n](MenuState& st, korl_ui::Window&, MenuState::Context& cx) {
        // Adding n before taking 1 keeps the unsigned value from passing below zero: with 3
        // entries, 0 goes to (3 + 0 - 1) % 3 = 2. The inner remainder first brings an index left
        // from a longer list into range: 5 goes to (3 + 2 - 1) % 3 = 1.
        st.highlighted = (n + st.highlighted % n - 1) % n;
        cx.notify();
      });
    return korl_ui::Propagation::Stop;
  });
  f.on_action<Confirm>([weak, wid, entries](const Confirm&, korl_ui::App& app) {
    if (auto* w = app.window(wid)) choose(weak, entries, *w, app);
    return korl_ui::Propagation::Stop;
  });
  f.on_action<Cancel>([weak, wid](const Cancel&, korl_ui::App& app) {
    with_state(weak, wid, app,
               [](MenuState& st, korl_ui::Window& w, MenuState::Context& cx) { st.hide(w, cx); });
    return korl_ui::Propagation::Stop;
  });
  for (size_t i = 0; i < n; ++i) row(f, i, (*entries)[i], m.highlighted, reserve, weak, entries);
  f.end();
}

// Covers an area of the given size from the window's top left corner, so a left or right press
// beside the panel lands here and closes the menu.
void backdrop(korl_ui::Frame& f, const korl_ui::WeakEntity<MenuState>& state, float width,
              float height) {
  const auto wid = f.window().id();
  f.begin("backdrop-layer");
  korl_ui::Anchor at;
  at.corner = korl_ui::Corner::TopLeft;
  at.position = std::make_pair(0.f, 0.f);
  // Layer 1 lies under the panel's layer 2. The callers draw the panel first, so the order has to
  // come from these numbers.
  f.anchored(at, 1);
  f.begin("backdrop");
  f.style().width = Length::px(width);
  f.style().height = Length::px(height);
  f.occlude();
  for (auto button : {korl_ui::MouseButton::Left, korl_ui::MouseButton::Right})
    f.on_mouse_down(button, [state, wid](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) {
      // The layer's parent in the tree is the control: the press that closes the menu must not
      // reach it, or a context menu would open again at once under the same press.
      cx.stop_propagation();
      with_state(state, wid, cx.app(),
                 [](MenuState& m, korl_ui::Window& w, MenuState::Context& c) { m.hide(w, c); });
    });
  f.end();
  f.end();
}

// Hangs the panel under the control: its top right corner meets the control's bottom right, 4 px
// lower. It must be called inside the control's box, which the panel is anchored to.
void overlay(korl_ui::Frame& f, const korl_ui::Entity<MenuState>& state, const Entries& entries) {
  f.begin("menu-layer");
  korl_ui::Anchor at;
  at.corner = korl_ui::Corner::TopRight;
  at.attach = korl_ui::Corner::BottomRight;
  at.offset_y = 4;
  at.margin = 8;
  f.anchored(at, 2);
  surface(f, state, entries);
  f.end();
  const auto viewport = f.window().viewport();
  backdrop(f, state.downgrade(), viewport.width, viewport.height);
}

// Lets the keys open the menu. It goes on a box around the trigger, so that the "MenuTrigger"
// context is on the focus path while the trigger has the focus.
void on_open(korl_ui::Frame& f, const korl_ui::Entity<MenuState>& state, size_t highlight,
             bool enabled) {
  f.key_context("MenuTrigger");
  if (!enabled) return;
  f.on_action<Open>(
      [weak = state.downgrade(), wid = f.window().id(), highlight](const Open&, korl_ui::App& app) {
        with_state(weak, wid, app,
                   [highlight](MenuState& m, korl_ui::Window& w, MenuState::Context& cx) {
                     m.show(highlight, w, cx);
                   });
        return korl_ui::Propagation::Stop;
      });
}

ClickHandler toggle_on_click(korl_ui::WeakEntity<MenuState> state, size_t highlight) {
  return [state, highlight](const korl_ui::MouseEvent& e, korl_ui::Window& w, korl_ui::App& app) {
    // Keys open the menu through the Open action; acting on a keyboard click as well could close
    // it again with the same key.
    if (e.keyboard) return;
    with_state(state, w.id(), app,
               [highlight](MenuState& m, korl_ui::Window& win, MenuState::Context& cx) {
                 if (m.open)
                   m.hide(win, cx);
                 else
                   m.show(highlight, win, cx);
               });
  };
}

void DropdownMenu::render(korl_ui::Frame& f) const {
  f.begin(id_);
  rigid(f);
  const auto state = menu_state(f);
  const MenuState& m = state.read();
  // The handlers hold this copy, since the DropdownMenu itself may be gone when they run.
  auto entries = std::make_shared<const std::vector<MenuEntry>>(entries_);
  stop_left_press(f);
  // The panel is drawn inside this box too, so clicks on its rows also end here and do not reach
  // an enclosing clickable element.
  f.on_click([](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) { cx.stop_propagation(); });
  // The box takes clicks but is no stop for Tab; the trigger inside it is.
  f.pass_by_focus();
  f.begin();
  on_open(f, state, 0, true);
  button::IconButton(std::string("trigger"), icon_)
      .size(button::ButtonSize::Small)
      .width(button::ButtonWidth::Square)
      .style(button::ButtonStyle::Ghost)
      .selected(m.open)
      .color(Color::Muted)
      .track_focus(m.trigger_focus)
      .on_click(toggle_on_click(state.downgrade(), 0))
      .render(f);
  // Closed before the overlay is drawn, so the panel lies outside the "MenuTrigger" context;
  // inside it, enter or down in the menu could match Open as well.
  f.end();
  if (m.open) overlay(f, state, entries);
  f.end();
}

void SplitButton::render(korl_ui::Frame& f) const {
  f.begin(id_);
  h_flex(f);
  rigid(f);
  f.style().gap = 1;
  const auto state = menu_state(f);
  const MenuState& m = state.read();
  auto entries = std::make_shared<const std::vector<MenuEntry>>(entries_);
  stop_left_press(f);
  // A copy, because render is const and the size, style and corners set here must not change the
  // caller's button.
  button::Button main = button_;
  main.size(size_).style(style_).corners(button::ButtonCorners::Left).render(f);
  // The icon is drawn by hand inside a ButtonLike, so its colour has to be matched to the button
  // style here.
  const Color chevron = style_ == button::ButtonStyle::Primary     ? Color(Color::Inverse)
                        : style_ == button::ButtonStyle::Secondary ? Color(Color::Default)
                                                                   : Color(Color::Muted);
  f.begin();
  // With no entries the Open keys do nothing; a pointer click still opens the empty panel.
  on_open(f, state, 0, !entries->empty());
  button::ButtonLike("split-menu")
      .size(size_)
      .width(button::ButtonWidth::Square)
      .corners(button::ButtonCorners::Right)
      .style(style_)
      .selected(m.open)
      .track_focus(m.trigger_focus)
      .on_click(toggle_on_click(state.downgrade(), 0))
      .child([chevron](korl_ui::Frame& fr) {
        icon::Icon(icon::IconName::chevron_down)
            .size(icon::IconSize::XSmall)
            .color(chevron)
            .render(fr);
      })
      .render(f);
  f.end();
  if (m.open) overlay(f, state, entries);
  f.end();
}

void ContextMenu::render(korl_ui::Frame& f) const {
  f.begin(id_);
  rigid(f);
  const auto state = menu_state(f);
  const MenuState& m = state.read();
  auto entries = std::make_shared<const std::vector<MenuEntry>>(entries_);
  const size_t initial = checked_index(entries_);
  // With no entries the right press is not taken and goes on to the elements around.
  if (!entries->empty())
    f.on_mouse_down(korl_ui::MouseButton::Right,
                    [weak = state.downgrade(), initial](const korl_ui::MouseEvent& e,
                                                        korl_ui::EventContext& cx) {
                      cx.stop_propagation();
                      with_state(weak, cx.window().id(), cx.app(),
                                 [&](MenuState& st, korl_ui::Window& w, MenuState::Context& c) {
                                   st.show(initial, w, c);
                                   // Set after show, which clears the position. Without a position
                                   // the panel is not drawn, even when the menu is open.
                                   st.position = std::make_pair(e.x, e.y);
                                 });
                    });
  if (content_) content_(f);
  if (m.open && m.position) {
    f.begin("menu-layer");
    korl_ui::Anchor at;
    at.corner = korl_ui::Corner::TopLeft;
    at.position = m.position;
    at.offset_x = 2;
    at.offset_y = 2;
    at.flip = true;
    f.anchored(at, 2);
    surface(f, state, entries);
    f.end();
    const auto viewport = f.window().viewport();
    backdrop(f, state.downgrade(), viewport.width, viewport.height);
  }
  f.end();
}

// Registers the five actions that bind_keys binds; an action added to one belongs in the other
// too.
void register_actions(korl_ui::ActionRegistry& registry) {
  registry.add<Open>();
  registry.add<Cancel>();
  registry.add<SelectNext>();
  registry.add<SelectPrevious>();
  registry.add<Confirm>();
}

// The same key has two meanings, told apart by context: down opens the menu from a trigger and
// moves the highlight once the panel has the focus.
void bind_keys(korl_ui::KeyMap& keymap) {
  keymap.add({
      korl_ui::bind("enter", Open{}, "MenuTrigger"),
      korl_ui::bind("space", Open{}, "MenuTrigger"),
      korl_ui::bind("down", Open{}, "MenuTrigger"),
      korl_ui::bind("up", Open{}, "MenuTrigger"),
      korl_ui::bind("down", SelectNext{}, "Menu"),
      korl_ui::bind("up", SelectPrevious{}, "Menu"),
      korl_ui::bind("enter", Confirm{}, "Menu"),
      korl_ui::bind("space", Confirm{}, "Menu"),
      korl_ui::bind("escape", Cancel{}, "Menu"),
  });
}

void dispatch_to(korl_ui::Window& window, korl_ui::App& app, const korl_ui::Action& action) {
  // The application's dispatch goes through the active window; a window in the background
  // offers the action to its own focus path.
  if (window.is_active())
    app.dispatch(action);
  else
    window.dispatch(action);
}

// Appends to the shadows of the box now open, so it must be called between its begin and end, and
// once only, or the shadows double.
void elevate(korl_ui::Frame& f) {
  for (const auto& s : active_theme(f.app()).elevated_shadow())
    f.paint().shadows.push_back(
        {to_ui(s.color), s.offset_x, s.offset_y, s.blur_radius, s.spread_radius, s.inset});
}

}  // namespace korl_desktop::ui::menu
