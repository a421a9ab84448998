// Focus: which element takes the keyboard, and the chain from it up to the root along which keys
// and actions travel. Tab walks the frame's tab stops; Enter and Space click the focused element.
// The chain is read from the last frame, so it lives apart from how frames are built and laid
// out, and only asks them where an element is.
#include "desktop/ui/window.hpp"

#include <algorithm>

namespace korl_ui {

namespace {
FocusId next_focus_id() {
  static FocusId next = 0;  // main thread only, as every focus handle is
  return ++next;
}

using Nodes = std::vector<Window::Node>;

bool inside(const Nodes& nodes, size_t node, int scope) {
  for (int at = int(node); at >= 0; at = nodes[size_t(at)].parent)
    if (at == scope) return true;
  return false;
}

bool in_overlay(const Nodes& nodes, size_t node) {
  for (int at = int(node); at >= 0; at = nodes[size_t(at)].parent)
    if (nodes[size_t(at)].deferred) return true;
  return false;
}

// Where the keyboard may reach: the overlay (a menu, a toast) or modal layer that holds the
// focus; else the topmost modal layer; else -1, anywhere but the overlays, which have keys of
// their own to reach them.
int keyboard_scope(const Nodes& nodes, const std::vector<int>& focus_path) {
  int scope = -1;
  for (int i : focus_path)
    if (nodes[size_t(i)].deferred || nodes[size_t(i)].modal) scope = i;
  if (scope < 0) {
    for (size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].modal) scope = int(i);
  }
  return scope;
}

bool reachable(const Nodes& nodes, size_t node, int scope) {
  return scope >= 0 ? inside(nodes, node, scope) : !in_overlay(nodes, node);
}

// What a page step keeps in view of the page before it, to read on from.
constexpr float kPageOverlap = 40;
}  // namespace

FocusHandle::FocusHandle() : state_(std::make_shared<State>(State{next_focus_id()})) {}

FocusHandle& FocusHandle::tab_stop(bool on) {
  state_->tab_stop = on;
  return *this;
}

FocusHandle& FocusHandle::keyboard_only(bool on) {
  state_->keyboard_only = on;
  return *this;
}

FocusHandle& FocusHandle::tab_index(int index) {
  state_->tab_index = index;
  return *this;
}

bool FocusHandle::is_focused(const Window& window) const {
  return window.focused() == id();
}

bool FocusHandle::contains_focused(const Window& window) const {
  return window.contains_in_focus_path(id());
}

void Window::focus(const FocusHandle& handle) {
  set_focus(handle);
}

void Window::blur() {
  set_focus(std::nullopt);
}

void Window::set_focus(std::optional<FocusHandle> handle) {
  const std::optional<FocusId> id = handle ? std::optional(handle->id()) : std::nullopt;
  if (id == focused_) return;
  // Focus moved by a press or by the views shows no ring; a Tab sets it again after this.
  if (focus_visible_) {
    focus_visible_ = false;
    request_draw();
  }
  const auto before = focus_chain();
  focused_ = id;
  focused_handle_ = std::move(handle);
  const auto after = focus_chain();
  // The focus ring, the caret and the key contexts are drawn from focus.
  request_draw();
  auto has = [](const std::vector<FocusId>& chain, FocusId h) {
    return std::find(chain.begin(), chain.end(), h) != chain.end();
  };
  std::weak_ptr<std::vector<FocusObserver>> weak = focus_observers_;
  for (const auto& o : *focus_observers_) {
    const bool was = has(before, o.handle), is = has(after, o.handle);
    if (was == is || is != o.in) continue;
    // After the change, as every effect: an observer may move focus again.
    app_.defer([this, weak, token = o.token](App& app) {
      auto list = weak.lock();
      if (!list) return;
      auto it = std::find_if(list->begin(), list->end(),
                             [&](const FocusObserver& x) { return x.token == token; });
      if (it == list->end()) return;
      auto fn = it->fn;
      fn(*this, app);
    });
  }
}

// The handles on the focus path, root first, ending with the focused one even when the last frame
// did not show it yet (focus given to an element of the frame to come).
std::vector<FocusId> Window::focus_chain() const {
  std::vector<FocusId> chain;
  for (int i : focus_path())
    if (nodes_[size_t(i)].focus) chain.push_back(nodes_[size_t(i)].focus->id());
  if (focused_ && std::find(chain.begin(), chain.end(), *focused_) == chain.end())
    chain.push_back(*focused_);
  return chain;
}

Subscription Window::add_focus_observer(FocusId handle, bool in,
                                        std::function<void(Window&, App&)> fn) {
  const auto token = ++next_observer_;
  focus_observers_->push_back({token, handle, in, std::move(fn)});
  std::weak_ptr<std::vector<FocusObserver>> weak = focus_observers_;
  return Subscription([weak, token] {
    if (auto list = weak.lock())
      std::erase_if(*list, [&](const FocusObserver& o) { return o.token == token; });
  });
}

Subscription Window::on_focus_in(const FocusHandle& handle,
                                 std::function<void(Window&, App&)> observer) {
  return add_focus_observer(handle.id(), true, std::move(observer));
}

Subscription Window::on_focus_out(const FocusHandle& handle,
                                  std::function<void(Window&, App&)> observer) {
  return add_focus_observer(handle.id(), false, std::move(observer));
}

bool Window::keyboard_click(const Keystroke& k) {
  if (k.ctrl || k.alt || k.super || k.shift || (k.key != "enter" && k.key != "space"))
    return false;
  if (!focused_) return false;
  for (const auto& n : nodes_) {
    if (!n.focus || n.focus->id() != *focused_) continue;
    std::vector<MouseHandler> clicks;
    for (const auto& m : n.mouse)
      if (m.on == Node::On::Click && m.button == MouseButton::Left) clicks.push_back(m.handler);
    if (clicks.empty()) return false;
    MouseEvent e{n.bounds.x + n.bounds.width / 2, n.bounds.y + n.bounds.height / 2};
    e.keyboard = true;
    const Rect bounds = n.bounds;
    app_.batch([&] {
      for (auto& click : clicks) {
        EventContext cx(*this, app_, bounds);
        click(e, cx);
        if (cx.stopped()) break;
      }
    });
    return true;
  }
  return false;
}

std::vector<int> Window::focus_path() const {
  std::vector<int> path;
  int at = 0;
  if (focused_) {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].focus && nodes_[i].focus->id() == *focused_) at = static_cast<int>(i);
  }
  for (; at >= 0 && !nodes_.empty(); at = nodes_[at].parent) path.push_back(at);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::string> Window::context_path() const {
  std::vector<std::string> out;
  for (int i : focus_path())
    if (nodes_[i].context) out.push_back(*nodes_[i].context);
  return out;
}

bool Window::contains_in_focus_path(FocusId id) const {
  for (int i : focus_path())
    if (nodes_[i].focus && nodes_[i].focus->id() == id) return true;
  return false;
}

bool Window::dispatch(const Action& action) {
  auto path = focus_path();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // Listeners are copied: a listener may render again, which replaces the frame.
    std::vector<ActionListener> listeners;
    for (const auto& [name, listener] : nodes_[*it].listeners)
      if (name == action.name()) listeners.push_back(listener);
    for (auto& listener : listeners)
      if (listener(action, app_) == Propagation::Stop) return true;
  }
  return false;
}

bool Window::keyboard_step(const Keystroke& k) {
  if (k.ctrl || k.alt || k.super || k.key != "tab") return false;
  return k.shift ? focus_previous() : focus_next();
}

bool Window::move_focus(int step) {
  const int scope = keyboard_scope(nodes_, focus_path());
  struct Stop {
    int index;
    size_t order;
    FocusHandle handle;
  };
  std::vector<Stop> stops;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].focus || !nodes_[i].focus->is_tab_stop()) continue;
    if (!reachable(nodes_, i, scope)) continue;
    stops.push_back({nodes_[i].focus->index(), i, *nodes_[i].focus});
  }
  if (stops.empty()) return false;
  std::stable_sort(stops.begin(), stops.end(),
                   [](const Stop& a, const Stop& b) { return a.index < b.index; });
  auto current = std::find_if(stops.begin(), stops.end(),
                              [&](const Stop& s) { return focused_ == s.handle.id(); });
  long n = static_cast<long>(stops.size());
  long at = current == stops.end() ? (step > 0 ? -1 : 0) : current - stops.begin();
  const Stop& to = stops[static_cast<size_t>(((at + step) % n + n) % n)];
  set_focus(to.handle);
  focus_visible_ = true;
  request_draw();
  // The scroll boxes around it move the least that shows it, as they were last laid out.
  Rect shown = nodes_[to.order].bounds;
  for (int box = nodes_[to.order].parent; box >= 0; box = nodes_[size_t(box)].parent) {
    const auto& b = nodes_[size_t(box)];
    if (!b.has_id || b.style.overflow_y != Overflow::Scroll) continue;
    auto& s = scrolls_[b.element_id];
    const float top = b.bounds.y + b.style.padding.top;
    const float bottom = b.bounds.y + b.bounds.height - b.style.padding.bottom;
    float by = 0;
    if (shown.y < top)
      by = shown.y - top;
    else if (shown.y + shown.height > bottom)
      by = std::min(shown.y + shown.height - bottom, shown.y - top);
    s.y += by;
    shown.y -= by;
  }
  return true;
}

bool Window::keyboard_scroll(const Keystroke& k) {
  if (k.alt || k.super || k.shift) return false;
  enum class Move { PageUp, PageDown, Top, Bottom };
  std::optional<Move> move;
  if (k.key == "pageup" && !k.ctrl) move = Move::PageUp;
  if (k.key == "pagedown" && !k.ctrl) move = Move::PageDown;
  if (k.key == "home") move = Move::Top;
  if (k.key == "end") move = Move::Bottom;
  if (!move) return false;
  // In a field Home and End belong to its text, even where it binds no key for them.
  if ((move == Move::Top || move == Move::Bottom) && input_handler()) return false;

  // A virtual list (a log) moves when its items are taller than its viewport, whose scroll range
  // it keeps itself.
  auto scrolls = [&](size_t i) {
    const auto& n = nodes_[i];
    if (n.list) {
      const auto port = n.list->viewport();
      return port && n.list->estimated_height() > port->height + 0.5f;
    }
    return n.has_id && n.style.overflow_y == Overflow::Scroll && n.scroll_range.height > 0;
  };
  const auto path = focus_path();
  int box = -1;
  for (auto it = path.rbegin(); it != path.rend() && box < 0; ++it)
    if (scrolls(size_t(*it))) box = *it;
  if (box < 0) {
    // Focus in no scroll box (a title bar button, nothing at all): the biggest one reachable,
    // which is the page.
    const int scope = keyboard_scope(nodes_, path);
    float biggest = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const float area = nodes_[i].bounds.width * nodes_[i].bounds.height;
      if (scrolls(i) && reachable(nodes_, i, scope) && area > biggest) {
        biggest = area;
        box = int(i);
      }
    }
  }
  if (box < 0) return false;
  const auto& b = nodes_[size_t(box)];
  if (b.list) {
    auto& list = *b.list;
    const float room = list.viewport()->height;
    const float page = std::max(room - kPageOverlap, room / 2);
    switch (*move) {
      case Move::PageUp: list.scroll_by(-page); break;
      case Move::PageDown: list.scroll_by(page); break;
      case Move::Top: list.scroll_to({0, 0}); break;
      // At its end a list that follows its end follows it again.
      case Move::Bottom: list.scroll_to({list.item_count(), 0}); break;
    }
    request_draw();
    return true;
  }
  auto& s = scrolls_[b.element_id];
  const float room = b.bounds.height - b.style.padding.top - b.style.padding.bottom;
  const float page = std::max(room - kPageOverlap, room / 2);
  switch (*move) {
    case Move::PageUp: s.y -= page; break;
    case Move::PageDown: s.y += page; break;
    case Move::Top: s.y = 0; break;
    case Move::Bottom: s.y = b.scroll_range.height; break;
  }
  s.y = std::clamp(s.y, 0.0f, b.scroll_range.height);
  request_draw();
  return true;
}

bool Window::focus_next() {
  return move_focus(1);
}

bool Window::focus_previous() {
  return move_focus(-1);
}

InputHandler* Window::input_handler() const {
  for (const auto& [id, handler] : input_handlers_)
    if (focused_ == id) return handler.get();
  return nullptr;
}

}  // namespace korl_ui
