/*
 * Keeps each window's short notices, times them out and draws them as a pile that opens into a
 * list while hovered or focused. Entries are held oldest first and only the newest kVisible are
 * shown. Changes to the entries, and to the hover, focus, cover and activation state, go through
 * schedule, which starts or pauses the timers to match. For drawing, render asks the manager for a
 * dressed copy of a toast, carrying its focus handles and a close callback that leads back to the
 * manager. show_in finds a window's manager through an app-wide map filled by create.
 */
#include "desktop/kit/toast.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/kit/button.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/menu.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::ui::toast {

namespace {

using korl_ui::Length;

// Makes one tab stop for each action and one for the close button. The entry keeps them from frame
// to frame, so focus does not depend on the toast being built anew for a draw.
Controls make_controls(size_t actions) {
  Controls c;
  for (size_t i = 0; i < actions; ++i) {
    korl_ui::FocusHandle h;
    h.tab_stop(true);
    c.actions.push_back(std::move(h));
  }
  c.close.tab_stop(true);
  return c;
}

// Where focus lands on entering a toast: its first action, or the close button when it has none.
// The result refers into the argument, which must outlive its use.
const korl_ui::FocusHandle& first_control(const Controls& c) {
  return c.actions.empty() ? c.close : c.actions.front();
}

bool holds_focus(const Controls& c, const korl_ui::Window& w) {
  if (c.close.is_focused(w)) return true;
  return std::any_of(c.actions.begin(), c.actions.end(),
                     [&](const korl_ui::FocusHandle& h) { return h.is_focused(w); });
}

// Index of the oldest toast still shown, as entries run from oldest to newest. If kVisible were 3,
// five entries would give 2, and two entries would give 0.
size_t first_shown(size_t count) {
  return count > ToastManager::kVisible ? count - ToastManager::kVisible : 0;
}

// The toast area of each window that has one, for show_in.
struct Areas {
  // Weak, so the map keeps no manager alive. Nothing here removes an entry when its window goes,
  // so a reader must check both the window and the upgrade.
  std::map<korl_ui::WindowId, korl_ui::WeakEntity<ToastManager>> by_window;
};

}  // namespace

// Creates the manager and ties it to the window. self_ has to be set before a toast is added,
// because timers and close callbacks capture it. The subscriptions live in the manager and hold it
// only weakly; a strong handle there would make it keep itself alive.
korl_ui::Entity<ToastManager> ToastManager::create(korl_ui::Window& window, korl_ui::App& app) {
  auto entity = app.make<ToastManager>();
  const auto weak = entity.downgrade();
  if (!app.has_global<Areas>()) app.set_global(Areas{});
  app.update_global<Areas>([&](Areas& areas, korl_ui::App&) {
    // A second manager for the same window takes the place of the first in show_in.
    areas.by_window.insert_or_assign(window.id(), weak);
  });
  app.update(entity, [&](ToastManager& m, Context&) {
    m.self_ = weak;
    m.window_ = window.id();
    m.window_active_ = window.is_active();
    auto on_focus = [weak](bool in) {
      return [weak, in](korl_ui::Window& w, korl_ui::App& a) {
        if (auto e = weak.upgrade())
          a.update(*e, [&](ToastManager& m, Context& cx) { m.focus_changed(in, w, cx); });
      };
    };
    m.subscriptions_.push_back(window.on_focus_in(m.focus_handle_, on_focus(true)));
    m.subscriptions_.push_back(window.on_focus_out(m.focus_handle_, on_focus(false)));
    m.subscriptions_.push_back(window.observe_activation([weak, id = window.id()](korl_ui::App& a) {
      auto e = weak.upgrade();
      auto* w = a.window(id);
      if (!e || !w) return;
      a.update(*e, [&](ToastManager& m, Context& cx) {
        m.window_active_ = w->is_active();
        m.schedule(cx);
      });
    }));
  });
  return entity;
}

// How long a toast stays, or nullopt if it stays until something removes it. An automatic timeout
// gives nullopt to work still going on, to errors and to toasts with actions, as these wait for
// the person; the rest take the duration from the settings.
std::optional<korl_ui::Duration> ToastManager::remaining_for(const Toast& toast,
                                                             const korl_ui::App& app) const {
  const korl_ui::Duration setting = std::chrono::milliseconds(settings::milliseconds(
      app.global<settings::SettingsStore>().settings().notifications.duration));
  switch (toast.timeout_.kind) {
    case ToastTimeout::Kind::Exactly:
      return toast.timeout_.duration;
    case ToastTimeout::Kind::FromSettings:
      return setting;
    case ToastTimeout::Kind::Automatic:
      if (toast.busy_ || toast.kind_ == ToastKind::Error || !toast.actions.empty())
        return std::nullopt;
      return setting;
  }
  return setting;
}

ToastId ToastManager::add(Toast toast, Context& cx) {
  const ToastId id = next_id_++;
  Entry e(std::move(toast));
  // The argument has been moved into the entry, so the time and the controls are worked out from
  // e.toast.
  e.remaining = remaining_for(e.toast, cx.app());
  e.controls = make_controls(e.toast.actions.size());
  e.id = id;
  entries_.push_back(std::move(e));
  // Runs over all entries, not just the new one: the newcomer may push the oldest shown toast out
  // of view, and that one's timer is then paused.
  schedule(cx);
  cx.notify();
  return id;
}

// Replaces a toast in place: it keeps its id and its position, and its time starts over. Returns
// false if the toast has already gone, in which case nothing is shown.
bool ToastManager::update(ToastId id, Toast toast, Context& cx) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  // The same number of buttons keeps the handles, so keyboard focus stays on its button.
  if (toast.actions.size() != it->controls.actions.size())
    it->controls = make_controls(toast.actions.size());
  it->remaining = remaining_for(toast, cx.app());
  // Without this reset schedule would take the entry for one already running and give it no new
  // timer.
  it->started.reset();
  it->timer = korl_ui::Task();
  it->toast = std::move(toast);
  schedule(cx);
  cx.notify();
  return true;
}

// An unknown id is ignored, so a toast may be removed twice. Taking one away can bring an older
// hidden toast into view, and schedule then starts its time.
void ToastManager::remove(ToastId id, Context& cx) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  entries_.erase(it);
  // The area under the pointer is gone with the last toast, and no leave will be reported.
  if (entries_.empty()) hovered_ = false;
  schedule(cx);
  cx.notify();
}

void ToastManager::close(ToastId id, Context& cx) {
  remove(id, cx);
}

bool ToastManager::contains(ToastId id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
}

// Brings every timer in line with the present state and may be called at any time. Time runs only
// for shown toasts, and only while the window is active and the toasts are neither hovered,
// focused nor covered. An entry with `started` set is running; otherwise `remaining` holds what it
// has left.
void ToastManager::schedule(Context& cx) {
  const size_t first = first_shown(entries_.size());
  const bool run = window_active_ && !hovered_ && !focused_ && !covered_;
  const auto now = cx.app().foreground().clock().now();
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    // No remaining time means that the toast does not expire.
    if (!e.remaining) continue;
    if (run && i >= first) {
      if (e.started) continue;
      e.started = now;
      // The timer finds its toast by id, since entries move within the vector as others come and
      // go.
      e.timer = cx.app().after(*e.remaining, [weak = self_, id = e.id](korl_ui::App& app) {
        if (auto m = weak.upgrade())
          app.update(*m, [&](ToastManager& t, Context& c) { t.remove(id, c); });
      });
    } else if (e.started) {
      // With 5 s remaining and 2 s run, 3 s are kept for the next start. A toast paused just
      // before its end gets at least kLeastAfterPause, so it does not vanish the moment the
      // pointer leaves.
      const korl_ui::Duration left = *e.remaining - (now - *e.started);
      e.remaining = std::max(left, kLeastAfterPause);
      e.started.reset();
      e.timer = korl_ui::Task();
    }
  }
}

void ToastManager::set_hovered(bool hovered, Context& cx) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  schedule(cx);
  cx.notify();
}

// While covered, all timers are paused through schedule. On uncovering, the times are set back
// first and schedule starts them afterwards; the other way round, the timers would run with the
// old remainder.
void ToastManager::set_covered(bool covered, Context& cx) {
  if (covered == covered_) return;
  covered_ = covered;
  // Beneath a question a toast is dimmed and cannot be reached, so it was not read: once the
  // question has gone, it stays its whole time again.
  if (!covered_)
    for (auto& e : entries_)
      if (e.remaining) e.remaining = remaining_for(e.toast, cx.app());
  schedule(cx);
  cx.notify();
}

// Told when focus enters or leaves the toast area as a whole. Focus inside keeps the pile open and
// the timers paused.
void ToastManager::focus_changed(bool in, korl_ui::Window& window, Context& cx) {
  if (in) {
    if (focused_) return;
    focused_ = true;
    schedule(cx);
    cx.notify();
    return;
  }
  // Focus that leaves for nowhere goes back to where it was before the toasts took it; focus
  // taken by another element of the window keeps its place and forgets the old one.
  if (window.is_active()) {
    // Only done while the window is active: if focus left because the window lost activation, the
    // saved place is kept for later. The exchange empties it even when another element has taken
    // the focus, so an old place is not restored by a later call.
    auto saved = std::exchange(saved_focus_, std::nullopt);
    if (saved && !window.focused()) window.focus(*saved);
  }
  if (!focused_) return;
  focused_ = false;
  schedule(cx);
  cx.notify();
}

// From inside the toasts, goes back to the saved place, or blurs when there is none. From outside,
// enters the newest toast.
void ToastManager::toggle_focus(korl_ui::Window& window) {
  if (focus_handle_.contains_focused(window)) {
    if (auto saved = std::exchange(saved_focus_, std::nullopt))
      window.focus(*saved);
    else
      window.blur();
    return;
  }
  // Focus stays in the question that lies over the toasts.
  if (entries_.empty() || covered_) return;
  // Has to be read before the focus moves, or the toast's own control would be saved as the place
  // to return to.
  saved_focus_ = window.focused_handle();
  window.focus(first_control(entries_.back().controls));
}

// Moves focus through the controls of the shown toasts, oldest toast first, and within each the
// actions before the close button. It wraps at both ends: of three controls, forward from 2 gives
// (2 + 1) % 3 = 0 and backward from 0 gives (0 + 3 - 1) % 3 = 2. If none has focus, it enters at
// the first or the last.
void ToastManager::step_focus(Step step, korl_ui::Window& window) const {
  std::vector<const korl_ui::FocusHandle*> order;
  for (size_t i = first_shown(entries_.size()); i < entries_.size(); ++i) {
    for (const auto& h : entries_[i].controls.actions) order.push_back(&h);
    order.push_back(&entries_[i].controls.close);
  }
  // An empty list would make n zero, and both n - 1 and the remainder below need at least one
  // control.
  if (order.empty()) return;
  const size_t n = order.size();
  auto at = std::find_if(order.begin(), order.end(),
                         [&](const korl_ui::FocusHandle* h) { return h->is_focused(window); });
  size_t next;
  if (at == order.end())
    next = step == Step::Forward ? 0 : n - 1;
  else {
    const size_t i = static_cast<size_t>(at - order.begin());
    next = step == Step::Forward ? (i + 1) % n : (i + n - 1) % n;
  }
  window.focus(*order[next]);
}

// A copy of the entry's toast, ready to draw. The element id comes from the entry's id and not its
// index, so it stays with the toast when others are removed.
Toast ToastManager::dressed(const Entry& entry) const {
  Toast t = entry.toast;
  t.id = "toast-" + std::to_string(entry.id);
  t.controls = entry.controls;
  t.on_close = std::make_shared<const CloseCallback>(
      [weak = self_, id = entry.id](korl_ui::Window& window, korl_ui::App& app) {
        // The callback can outlive the manager and the toast, so it looks up both again and does
        // nothing if either has gone.
        auto m = weak.upgrade();
        if (!m) return;
        app.update(*m, [&](ToastManager& tm, Context& cx) {
          auto it = std::find_if(tm.entries_.begin(), tm.entries_.end(),
                                 [&](const Entry& e) { return e.id == id; });
          if (it == tm.entries_.end()) return;
          // A close by the person hands focus to the newest other shown toast, or back.
          if (holds_focus(it->controls, window)) {
            const Entry* other = nullptr;
            const size_t first = first_shown(tm.entries_.size());
            // Counts down from the newest to the oldest shown without taking the unsigned index
            // below zero: with five entries and first 2 it visits 4, 3 and 2.
            for (size_t i = tm.entries_.size(); i-- > first;)
              if (tm.entries_[i].id != id) {
                other = &tm.entries_[i];
                break;
              }
            if (other)
              window.focus(first_control(other->controls));
            else if (auto saved = std::exchange(tm.saved_focus_, std::nullopt))
              window.focus(*saved);
            else
              window.blur();
          }
          // Comes last, as erasing the entry invalidates `it` and would take away the controls
          // whose focus was just asked about.
          tm.remove(id, cx);
        });
      });
  return t;
}

// Draws one card: icon, texts with any actions, close button. Without on_close there is neither a
// close button nor a handler for CloseToast. The handlers capture copies, because the dressed
// toast is a temporary that is gone once it has been drawn.
void Toast::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  f.begin(id);
  f.key_context("Toast");
  h_flex(f);
  if (on_close)
    f.on_action<CloseToast>(
        [close = on_close, wid = f.window().id()](const CloseToast&, korl_ui::App& app) {
          if (auto* w = app.window(wid)) (*close)(*w, app);
          return korl_ui::Propagation::Stop;
        });
  auto& s = f.style();
  s.width = Length::percent(100);
  s.align_items = korl_ui::Align::Start;
  s.gap = 8;
  s.padding = {8, 6, 8, 12};
  const float line = f.rems(1.25f);
  f.text_style().line_height = line;
  auto& p = f.paint();
  p.background = to_ui(t.surface);
  p.border = korl_ui::Edges::all(1);
  p.border_color = to_ui(t.border);
  p.radii = korl_ui::Corners::all(8);
  menu::elevate(f);

  // The icon slot, as high as one line of the title.
  f.begin();
  h_flex(f);
  rigid(f);
  f.style().height = Length::px(line);
  {
    // Busy wins over the kind: the loader spins in a muted colour, and an icon set on the toast is
    // not used.
    icon::Icon i(busy_ ? icon::IconName::loader : icon::IconName::light_bulb);
    i.size(icon::IconSize::Medium);
    if (busy_)
      i.color(Color::Muted).spin(true);
    else
      switch (kind_) {
        case ToastKind::Info:
          i = icon::Icon(icon_.value_or(icon::IconName::light_bulb));
          i.color(Color::Accent);
          break;
        case ToastKind::Success:
          i = icon::Icon(icon_.value_or(icon::IconName::circle_check));
          i.color(Color::Success);
          break;
        case ToastKind::Warning:
          i = icon::Icon(icon_.value_or(icon::IconName::warning));
          i.color(Color::Warning);
          break;
        case ToastKind::Error:
          i = icon::Icon(icon_.value_or(icon::IconName::circle_x));
          i.color(Color::Error);
          break;
      }
    // The cases above assign a whole new Icon, which drops the size given earlier, so it is set
    // again here.
    i.size(icon::IconSize::Medium).render(f);
  }
  f.end();

  // The texts; a long one wraps rather than widening the card. The column takes what the icon
  // and the close button leave, so that the texts are measured at the width they are drawn in.
  f.begin();
  v_flex(f);
  f.style().grow = 1;
  // A flex item does not normally shrink below the width of its content; a minimum of zero lets
  // the column narrow so that long texts wrap.
  f.style().min_width = Length::px(0);
  f.style().shrink = 1;
  f.style().gap = 2;
  label::Label(title).weight(500).size(label::LabelSize::XSmall).render(f);
  if (description_)
    label::Label(*description_).color(Color::Muted).size(label::LabelSize::XSmall).render(f);
  if (!actions.empty()) {
    f.begin();
    h_flex(f);
    f.style().gap = 6;
    f.style().margin.top = 8;
    f.style().margin.bottom = 2;
    for (size_t i = 0; i < actions.size(); ++i) {
      button::Button b("toast-action-" + std::to_string(i), actions[i].label);
      b.style(i == 0 ? button::ButtonStyle::Secondary : button::ButtonStyle::Ghost);
      // A toast drawn without a manager may have no handles, or fewer than it has actions; such a
      // button is drawn without one.
      if (controls && i < controls->actions.size()) b.track_focus(controls->actions[i]);
      b.on_click([action = actions[i].action, close = on_close](
                     const korl_ui::MouseEvent&, korl_ui::Window& w, korl_ui::App& app) {
        // The action goes out before the toast closes, so it is sent even though the button
        // that sent it disappears with the same press.
        menu::dispatch_to(w, app, *action->clone());
        if (close) (*close)(w, app);
      });
      b.render(f);
    }
    f.end();
  }
  f.end();

  if (on_close) {
    f.begin();
    h_flex(f);
    rigid(f);
    f.style().height = Length::px(line);
    button::IconButton close("toast-close", icon::IconName::close);
    close.color(Color::Muted)
        .style(button::ButtonStyle::Ghost)
        .size(button::ButtonSize::Small)
        .width(button::ButtonWidth::Square);
    if (controls) close.track_focus(controls->close);
    close.on_click([cb = on_close](const korl_ui::MouseEvent&, korl_ui::Window& w,
                                   korl_ui::App& app) { (*cb)(w, app); });
    close.render(f);
    f.end();
  }
  f.end();
}

// The rim of a toast lying `depth` places behind the front one. Top and bottom shift by the same
// amount, so it keeps the front card's height: at depth 2 it sits 12 px higher and is 20 px
// narrower on each side.
void pile_edge(korl_ui::Frame& f, int depth) {
  const auto& t = active_theme(f.app());
  const float n = static_cast<float>(depth);
  f.begin("pile-edge-" + std::to_string(depth));
  auto& s = f.style();
  s.absolute = true;
  s.top = Length::px(-6 * n);
  s.bottom = Length::px(6 * n);
  s.left = Length::px(10 * n);
  s.right = Length::px(10 * n);
  auto& p = f.paint();
  p.radii = korl_ui::Corners::all(8);
  p.border = korl_ui::Edges::all(1);
  p.border_color = to_ui(t.border);
  p.background = to_ui(t.surface_subtle);
  menu::elevate(f);
  f.end();
}

void render(korl_ui::Frame& f, const korl_ui::Entity<ToastManager>& manager) {
  const ToastManager& m = manager.read();
  const auto& entries = m.entries();
  const size_t first = first_shown(entries.size());
  const size_t shown = entries.size() - first;
  // Unsigned, so the empty case is handled apart rather than wrapping round.
  const size_t behind = shown > 0 ? shown - 1 : 0;
  const bool expanded = m.hovered() || m.focused();
  const auto wid = f.window().id();
  const auto weak = manager.downgrade();

  f.begin("toasts");
  v_flex(f);
  f.track_focus(m.focus_handle());
  f.style().width = Length::px(360);
  f.style().max_width = Length::percent(100);
  // Empty, the area still exists in the layout, but must not block what lies beneath it.
  if (shown > 0) f.occlude();
  f.on_action<NextControl>([weak, wid](const NextControl&, korl_ui::App& app) {
    auto e = weak.upgrade();
    auto* w = app.window(wid);
    // A plain read is enough, as step_focus changes the window's focus and nothing in the manager.
    if (e && w) e->read().step_focus(Step::Forward, *w);
    return korl_ui::Propagation::Stop;
  });
  f.on_action<PreviousControl>([weak, wid](const PreviousControl&, korl_ui::App& app) {
    auto e = weak.upgrade();
    auto* w = app.window(wid);
    if (e && w) e->read().step_focus(Step::Backward, *w);
    return korl_ui::Propagation::Stop;
  });
  f.on_hover([weak](bool hovered, korl_ui::Window&, korl_ui::App& app) {
    if (auto e = weak.upgrade())
      app.update(*e,
                 [&](ToastManager& tm, ToastManager::Context& cx) { tm.set_hovered(hovered, cx); });
  });
  // A press on the toasts ends here and does not travel on to the elements around them.
  f.on_mouse_down(
      korl_ui::MouseButton::Left,
      [](const korl_ui::MouseEvent&, korl_ui::EventContext& cx) { cx.stop_propagation(); });

  if (expanded) {
    f.style().gap = 6;
    // Tells how many older toasts are held back; they come into view as newer ones go.
    if (first > 0) {
      f.begin("more");
      h_flex(f);
      f.style().justify = korl_ui::Justify::End;
      f.style().padding.left = f.style().padding.right = 4;
      label::Label(std::to_string(first) + " more")
          .color(Color::Muted)
          .size(label::LabelSize::Tiny)
          .render(f);
      f.end();
    }
    for (size_t i = first; i < entries.size(); ++i) m.dressed(entries[i]).render(f);
  } else if (shown > 0) {
    f.begin("pile");
    f.style().width = Length::percent(100);
    // Deepest first, so that each nearer edge, and at last the newest toast, is painted over the
    // one behind. The toasts behind are only edges here, yet they count as shown and their time
    // runs.
    for (size_t d = behind; d >= 1; --d) pile_edge(f, static_cast<int>(d));
    m.dressed(entries.back()).render(f);
    f.end();
  }
  f.end();
}

// Shows a toast in the given window, failing that in the active one, failing that in the first
// window of the map that still has a manager. If there is none, the toast is dropped without a
// word.
void show_in(korl_ui::App& app, std::optional<korl_ui::WindowId> window, Toast toast) {
  if (!app.has_global<Areas>()) return;
  const auto& areas = app.global<Areas>().by_window;
  // Gives nothing for no id, a closed window, a window without an area or a manager that has gone,
  // so that the caller can try the next choice.
  auto area_of =
      [&](std::optional<korl_ui::WindowId> id) -> std::optional<korl_ui::Entity<ToastManager>> {
    if (!id || !app.window(*id)) return std::nullopt;
    auto found = areas.find(*id);
    return found == areas.end() ? std::nullopt : found->second.upgrade();
  };
  auto area = area_of(window);
  if (!area) area = area_of(app.active_window());
  for (auto it = areas.begin(); !area && it != areas.end(); ++it) area = area_of(it->first);
  if (!area) return;
  app.update(*area, [&](ToastManager& m, ToastManager::Context& cx) {
    // The same notice again (a second try that failed the same way) replaces the earlier one,
    // which is stale by then, and comes to the front, where the newest toast is seen.
    std::vector<ToastId> same;
    // The ids are collected first because closing changes the list being walked. Only the title is
    // compared, so a toast of another kind or description is replaced too.
    for (const auto& e : m.entries())
      if (e.toast.title == toast.title) same.push_back(e.id);
    for (const auto id : same) m.close(id, cx);
    m.add(std::move(toast), cx);
  });
}

// Makes the actions known by name. CopyText carries the text to copy, so its entry answers with an
// error instead of building one from JSON; the others hold no data and need no builder.
void register_actions(korl_ui::ActionRegistry& registry) {
  registry.add(std::string(CopyText::kName),
               [](const nlohmann::ordered_json*)
                   -> korl_core::Result<std::unique_ptr<korl_ui::Action>> {
                 return korl_core::fail(korl_core::Error::io(korl_core::IoError::other(
                     std::string(CopyText::kName) + " cannot be built from JSON")));
               });
  registry.add<FocusToasts>();
  registry.add<CloseToast>();
  registry.add<NextControl>();
  registry.add<PreviousControl>();
}

void handle_actions(korl_ui::App& app) {
  app.on_action<CopyText>([](const CopyText& copy, korl_ui::App& a) {
    // Without a platform the copy is skipped.
    if (auto* platform = a.platform()) platform->write_clipboard(copy.text);
  });
}

// F6 is bound without a context, so it can reach the toasts from elsewhere. Escape and Tab apply
// only in the "Toast" context, which a toast sets as it is drawn, and keep their other meanings
// outside it.
void bind_keys(korl_ui::KeyMap& keymap) {
  keymap.add({
      korl_ui::bind("f6", FocusToasts{}),
      korl_ui::bind("escape", CloseToast{}, "Toast"),
      korl_ui::bind("tab", NextControl{}, "Toast"),
      korl_ui::bind("shift-tab", PreviousControl{}, "Toast"),
  });
}

}  // namespace korl_desktop::ui::toast
