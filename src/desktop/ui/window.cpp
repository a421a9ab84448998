#include "desktop/ui/window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "desktop/ui/first_frame.hpp"

namespace korl_ui {

namespace {
FocusId next_focus_id() {
  static FocusId next = 0;  // main thread only, as every focus handle is
  return ++next;
}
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

Window::Window(App& app, WindowId id, WindowOptions options)
    : app_(app), id_(id), options_(std::move(options)) {}

void Window::render() {
  std::vector<Node> nodes;
  States next;
  nodes.reserve(nodes_.size());  // a frame is mostly as large as the one before
  nodes.push_back(Node{});
  input_handlers_.clear();
  animating_ = false;
  animated_nodes_.clear();
  // What the views read decides which model changes draw this window again.
  std::vector<EntityId> reads;
  auto* outer_reads = std::exchange(detail::rendering_reads, &reads);
  if (root_) {
    Frame frame(*this, nodes, states_, next);
    root_->render(frame);
    if (tooltip_) {
      // The tooltip lies at the pointer, above everything else.
      frame.begin();
      frame.deferred(std::numeric_limits<int>::max());
      auto& s = frame.style();
      s.absolute = true;
      s.left = Length::px(tooltip_->x);
      s.top = Length::px(tooltip_->y);
      tooltip_->view->render(frame);
      frame.end();
    }
  }
  detail::rendering_reads = outer_reads;
  std::sort(reads.begin(), reads.end());
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  reads_ = std::move(reads);
  nodes_ = std::move(nodes);
  for (auto it = cached_.begin(); it != cached_.end();)
    it = std::exchange(it->second.used, false) ? std::next(it) : cached_.erase(it);
  states_ = std::move(next);
  // Scroll positions live while their element is rendered, like every element's state.
  std::erase_if(scrolls_, [&](const auto& entry) { return !rendered(entry.first); });
  std::erase_if(animations_, [&](const auto& entry) {
    return !rendered(entry.first.substr(0, entry.first.rfind('#')));
  });
  if (tooltip_ && !rendered(tooltip_->owner)) tooltip_.reset();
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

bool Window::rendered(std::string_view element_id) const {
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [&](const Node& n) { return n.element_id == element_id; });
}

bool Window::keyboard_step(const Keystroke& k) {
  if (k.ctrl || k.alt || k.super || k.key != "tab") return false;
  return k.shift ? focus_previous() : focus_next();
}

bool Window::move_focus(int step) {
  // Where Tab may go: inside the overlay (a menu, a toast) or modal layer that holds the focus;
  // else inside the topmost modal layer; else anywhere but the overlays, which have keys of
  // their own to reach them.
  auto inside = [&](size_t node, int scope) {
    for (int at = int(node); at >= 0; at = nodes_[size_t(at)].parent)
      if (at == scope) return true;
    return false;
  };
  auto in_overlay = [&](size_t node) {
    for (int at = int(node); at >= 0; at = nodes_[size_t(at)].parent)
      if (nodes_[size_t(at)].deferred) return true;
    return false;
  };
  int scope = -1;
  for (int i : focus_path())
    if (nodes_[size_t(i)].deferred || nodes_[size_t(i)].modal) scope = i;
  if (scope < 0) {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].modal) scope = int(i);
  }
  struct Stop {
    int index;
    size_t order;
    FocusHandle handle;
  };
  std::vector<Stop> stops;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].focus || !nodes_[i].focus->is_tab_stop()) continue;
    if (scope >= 0 ? !inside(i, scope) : in_overlay(i)) continue;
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

bool Window::focus_next() {
  return move_focus(1);
}

bool Window::focus_previous() {
  return move_focus(-1);
}

Frame::Frame(Window& window, std::vector<Window::Node>& nodes, Window::States& previous,
             Window::States& next)
    : window_(window), nodes_(nodes), previous_(previous), next_(next) {}

void Frame::begin(std::string_view id) {
  Window::Node node;
  node.parent = current_;
  node.has_id = !id.empty();
  const auto& parent_id = nodes_[current_].element_id;
  if (id.empty())
    node.element_id = parent_id;
  else
    node.element_id = parent_id.empty() ? std::string(id) : parent_id + "/" + std::string(id);
#ifndef NDEBUG
  // Two elements with one id would share their state, hover and clicks without a word.
  if (!id.empty() && !ids_.insert(node.element_id).second) {
    std::fprintf(stderr, "korl: two elements have the id \"%s\"\n", node.element_id.c_str());
    std::abort();
  }
#endif
  nodes_.push_back(std::move(node));
  current_ = static_cast<int>(nodes_.size()) - 1;
}

namespace {
// The handle that an element taking clicks gets when it tracks none of its own: the keyboard
// reaches every button, row and chip, and Enter or Space clicks it.
struct ClickFocus {
  FocusHandle handle;
  ClickFocus() { handle.tab_stop(true).keyboard_only(true); }
};
}  // namespace

void Frame::end() {
  if (current_ == 0) {
    std::fprintf(stderr, "korl: a view ended more elements than it began\n");
    std::abort();
  }
  auto& n = nodes_[size_t(current_)];
  if (!n.focus && n.has_id && !n.passed_by &&
      std::any_of(n.mouse.begin(), n.mouse.end(), [](const Window::Node::Mouse& m) {
        return m.on == Window::Node::On::Click && m.button == MouseButton::Left;
      }))
    n.focus = state<ClickFocus>().handle;
  current_ = nodes_[size_t(current_)].parent;
}

void Frame::key_context(std::string context) {
  nodes_[current_].context = std::move(context);
}

void Frame::track_focus(const FocusHandle& handle) {
  nodes_[current_].focus = handle;
}

void Frame::on_action(std::string name, ActionListener listener) {
  nodes_[current_].listeners.emplace_back(std::move(name), std::move(listener));
}

std::shared_ptr<void>& Frame::slot_for(std::type_index type,
                                       const std::function<std::shared_ptr<void>()>& make) {
  const auto& id = nodes_[current_].element_id;
  if (id.empty()) {
    std::fprintf(stderr, "korl: element state needs an element id\n");
    std::abort();
  }
  Window::StateKey key{id, type};
  if (auto it = next_.find(key); it != next_.end()) return it->second;
  if (auto it = previous_.find(key); it != previous_.end())
    return next_.emplace(std::move(key), it->second).first->second;
  return next_.emplace(std::move(key), make()).first->second;
}

}  // namespace korl_ui

// ---------------------------------------------------------------------------------------------
// Layout, hit-testing and pointer input.

namespace korl_ui {

namespace {

Rect intersect(const Rect& a, const Rect& b) {
  float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  float x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

// What of the window an element's children may draw into: its own clip, narrowed to its bounds
// on each axis that does not let content show past them.
Rect clip_children(Rect clip, const Rect& bounds, const Style& style) {
  if (!style.clips()) return clip;
  Rect box = bounds;
  constexpr float kFar = 1e9f;
  if (style.overflow_x == Overflow::Visible) box.x = -kFar, box.width = 2 * kFar;
  if (style.overflow_y == Overflow::Visible) box.y = -kFar, box.height = 2 * kFar;
  return intersect(clip, box);
}

// Where an anchored layer of this size goes in a window of this size, `parent` being the element
// it opens in.
Rect place_anchored(const Anchor& a, const Rect& parent, const Rect& layer, Size window) {
  const bool right_attach = a.attach == Corner::TopRight || a.attach == Corner::BottomRight;
  const bool bottom_attach = a.attach == Corner::BottomLeft || a.attach == Corner::BottomRight;
  float px = a.position ? a.position->first : parent.x + (right_attach ? parent.width : 0);
  float py = a.position ? a.position->second : parent.y + (bottom_attach ? parent.height : 0);
  bool right = a.corner == Corner::TopRight || a.corner == Corner::BottomRight;
  bool bottom = a.corner == Corner::BottomLeft || a.corner == Corner::BottomRight;
  float ox = a.offset_x, oy = a.offset_y;
  const float w = layer.width, h = layer.height;
  float x = px + ox - (right ? w : 0), y = py + oy - (bottom ? h : 0);
  // A switched corner mirrors the offset, so the layer keeps its distance from the point.
  if (a.flip && (x < 0 || x + w > window.width)) {
    right = !right;
    ox = -ox;
    x = px + ox - (right ? w : 0);
  }
  if (a.flip && (y < 0 || y + h > window.height)) {
    bottom = !bottom;
    oy = -oy;
    y = py + oy - (bottom ? h : 0);
  }
  x = std::max(a.margin, std::min(x, window.width - a.margin - w));
  y = std::max(a.margin, std::min(y, window.height - a.margin - h));
  return {x, y, w, h};
}

constexpr auto kTooltipDelay = std::chrono::milliseconds(500);
constexpr float kDragThreshold = 3;

}  // namespace

// A growing frame moves its elements rather than copying them.
static_assert(std::is_nothrow_move_constructible_v<Window::Node>);

bool Window::Node::hittable() const {
  return has_id || !mouse.empty() || cursor || tooltip || drag_source || occlude || list || on_hover ||
         style.scrolls();
}

void Window::draw(Size viewport) {
  viewport_ = viewport;
  needs_draw_ = false;
  frame_clock_.drew();
  if (auto* text = app_.text_system()) text->begin_frame();
  full_damage_ = false;
  // A virtual list builds for the viewport it had; when layout gives it another one, or its
  // items turn out shorter than guessed, it is built once more with what layout measured.
  for (int pass = 0; pass < 3; ++pass) {
    render();
    layout();
    if (settled()) break;
    for (auto& [id, c] : cached_) c.dirty = true;  // a list inside one may need building again
  }
  update_hover();
  // The ring of an element that Tab focused: drawn inside its edge, so that no box around it
  // clips it away.
  if (focus_visible_ && focused_) {
    for (auto& n : nodes_) {
      if (!n.focus || n.focus->id() != *focused_) continue;
      n.paint.shadows.push_back(Shadow{focus_ring_, 0, 0, 0, 2, true});
      break;
    }
  }
  // Paint animations move on, also those of the elements a cached view took from its last
  // rendering.
  const auto now = app_.foreground().clock().now();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    auto& n = nodes_[i];
    for (const auto& a : n.paint_animations) {
      const auto start = animations_.try_emplace(a.key, now).first->second;
      a.apply(n.paint, float(double(((now - start) % a.period).count()) /
                             double(a.period.count())));
    }
    if (!n.paint_animations.empty()) {
      animating_ = true;
      animated_nodes_.push_back(int(i));
    }
  }
  if (animating_) {
    // The next frame is the animations': only their elements change, turned any way about
    // their centres, so the host need paint no more than the circles around them, as far as
    // they can be seen. An animation nobody can see (scrolled away, below the window's edge)
    // asks for no frame: the host would have nothing to paint, and a frame asked for and never
    // drawn would hold back every frame after it. Whatever brings it into view draws anew.
    animated_ = {};
    bool first = true;
    for (int i : animated_nodes_) {
      const auto& n = nodes_[size_t(i)];
      const Rect& b = n.bounds;
      const float r = std::hypot(b.width, b.height) / 2 + 1;
      const Rect c = intersect(Rect{b.x + b.width / 2 - r, b.y + b.height / 2 - r, 2 * r, 2 * r},
                               intersect(n.clip, Rect{0, 0, viewport.width, viewport.height}));
      if (c.width <= 0 || c.height <= 0) continue;
      if (first) {
        animated_ = c;
        first = false;
        continue;
      }
      const float x0 = std::min(animated_.x, c.x), y0 = std::min(animated_.y, c.y);
      const float x1 = std::max(animated_.x + animated_.width, c.x + c.width),
                  y1 = std::max(animated_.y + animated_.height, c.y + c.height);
      animated_ = {x0, y0, x1 - x0, y1 - y0};
    }
    if (!first) {
      needs_draw_ = true;
      frame_clock_.request();
    }
  }
  frame_drawn(app_);
}

bool Window::settled() const {
  for (const auto& n : nodes_)
    if (n.list && !n.list->settled_) return false;
  return true;
}

void Window::layout() {
  for (auto& n : nodes_) n.children.clear();
  for (size_t i = 1; i < nodes_.size(); ++i)
    nodes_[size_t(nodes_[i].parent)].children.push_back(int(i));
  nodes_[0].resolved = ResolvedTextStyle{}.refined(nodes_[0].text_style);
  for (size_t i = 1; i < nodes_.size(); ++i)
    nodes_[i].resolved = nodes_[size_t(nodes_[i].parent)].resolved.refined(nodes_[i].text_style);

  TextSystem* text = app_.text_system();
  LayoutNode root = layout_node(nodes_, 0, text);
  // A cached view built from its last rendering keeps what its last layout measured and placed.
  std::function<void(LayoutNode&, const LayoutNode&)> graft = [&](LayoutNode& to,
                                                                  const LayoutNode& from) {
    to.measured = from.measured;
    to.rect = from.rect;
    to.content = from.content;
    to.previous = from.rect;
    for (size_t k = 0; k < to.children.size() && k < from.children.size(); ++k)
      graft(to.children[k], from.children[k]);
  };
  std::function<void(int, LayoutNode&)> find_cached = [&](int i, LayoutNode& ln) {
    const auto& n = nodes_[size_t(i)];
    if (n.cached) {
      auto it = cached_.find(n.element_id);
      if (n.reused && it != cached_.end() && it->second.layout) graft(ln, *it->second.layout);
      return;
    }
    for (size_t k = 0; k < ln.children.size(); ++k) find_cached(n.children[k], ln.children[k]);
  };
  find_cached(0, root);
  korl_ui::layout(root, viewport_);
  std::function<void(int, const LayoutNode&)> keep_cached = [&](int i, const LayoutNode& ln) {
    const auto& n = nodes_[size_t(i)];
    if (n.cached) {
      if (auto it = cached_.find(n.element_id); it != cached_.end())
        it->second.layout = std::make_shared<const LayoutNode>(ln);
      return;
    }
    for (size_t k = 0; k < ln.children.size(); ++k) keep_cached(n.children[k], ln.children[k]);
  };
  keep_cached(0, root);
  // Each element's layout node, for scroll handles that look for an element inside their box.
  std::vector<const LayoutNode*> laid(nodes_.size());
  std::function<void(int, const LayoutNode&)> index = [&](int i, const LayoutNode& ln) {
    laid[size_t(i)] = &ln;
    for (size_t k = 0; k < ln.children.size(); ++k)
      index(nodes_[size_t(i)].children[k], ln.children[k]);
  };
  index(0, root);

  const Rect window{0, 0, viewport_.width, viewport_.height};
  std::function<void(int, const LayoutNode&, float, float, Rect)> assign =
      [&](int i, const LayoutNode& ln, float dx, float dy, Rect clip) {
        auto& n = nodes_[size_t(i)];
        n.bounds = {ln.rect.x + dx, ln.rect.y + dy, ln.rect.width, ln.rect.height};
        if (n.anchor && n.parent >= 0) {
          const Rect at = place_anchored(*n.anchor, nodes_[size_t(n.parent)].bounds, n.bounds,
                                         viewport_);
          dx += at.x - n.bounds.x;
          dy += at.y - n.bounds.y;
          n.bounds = at;
        }
        n.clip = n.deferred ? window : clip;
        Rect inner_clip = n.clip;
        inner_clip = clip_children(inner_clip, n.bounds, n.style);
        if (n.style.scrolls() && n.has_id) {
          auto& s = scrolls_[n.element_id];
          const auto& p = n.style.padding;
          float room_w = ln.rect.width - p.left - p.right,
                room_h = ln.rect.height - p.top - p.bottom;
          const bool sx = n.style.overflow_x == Overflow::Scroll,
                     sy = n.style.overflow_y == Overflow::Scroll;
          if (n.scroll_handle && n.scroll_handle->pending) {
            using Kind = ScrollHandle::State::Kind;
            const auto request = *std::exchange(n.scroll_handle->pending, std::nullopt);
            if (request.kind == Kind::Top) {
              s = {};
            } else {
              for (size_t t = 0; t < nodes_.size(); ++t) {
                if (!nodes_[t].has_id || nodes_[t].element_id != request.element || !laid[t])
                  continue;
                // Where the element lies in the box's content, before any scrolling.
                const Rect r = laid[t]->rect;
                const float top = r.y - ln.rect.y - p.top, left = r.x - ln.rect.x - p.left;
                if (request.kind == Kind::Element) {
                  s = {left, top};
                } else {
                  if (top < s.y || r.height > room_h)
                    s.y = top;
                  else if (top + r.height > s.y + room_h)
                    s.y = top + r.height - room_h;
                  if (left < s.x || r.width > room_w)
                    s.x = left;
                  else if (left + r.width > s.x + room_w)
                    s.x = left + r.width - room_w;
                }
                break;
              }
            }
          }
          s.x = sx ? std::clamp(s.x, 0.0f, std::max(0.0f, ln.content.width - room_w)) : 0;
          s.y = sy ? std::clamp(s.y, 0.0f, std::max(0.0f, ln.content.height - room_h)) : 0;
          if (n.scroll_handle) n.scroll_handle->x = s.x, n.scroll_handle->y = s.y;
          dx -= s.x;
          dy -= s.y;
        }
        if (n.text && text) {
          std::optional<float> width;
          if (n.resolved.wrap != TextWrap::None)
            width = std::max(0.0f, n.bounds.width - n.style.padding.left - n.style.padding.right);
          n.shaped = text->shape(*n.text, n.runs, n.resolved, width);
        }
        if (n.list) {
          auto& list = *n.list;
          // Items above the logical top, and the offset into it, lie above the viewport.
          float above = 0, covered = 0;
          for (size_t k = 0; k < ln.children.size(); ++k) {
            const size_t item = n.list_first + k;
            const float h = ln.children[k].rect.height;
            list.measured(item, h);
            if (item < list.top_.item) above += h;
            if (item >= list.top_.item) covered += h;
          }
          covered -= list.top_.offset;
          dy -= above + list.top_.offset;
          const float built_for = list.built_for_;
          list.viewport_ = n.bounds;
          const bool more_below = list.built_end_ < list.item_count();
          const bool more_above = list.top_.item > 0 || list.top_.offset > 0;
          list.settled_ = built_for == n.bounds.height &&
                          !(covered < n.bounds.height && (more_below || more_above));
          if (list.at_end_ && more_above && std::abs(covered - n.bounds.height) > 0.5f)
            list.settled_ = false;
          if (list.settled_) list.at_end_ = false;
        }
        for (size_t k = 0; k < n.children.size(); ++k)
          assign(n.children[k], ln.children[k], dx, dy, inner_clip);
        if (n.list) {
          n.list->laid_out_.clear();
          for (size_t k = 0; k < n.children.size(); ++k)
            n.list->laid_out_.emplace_back(n.list_first + k, nodes_[size_t(n.children[k])].bounds);
        }
      };
  assign(0, root, 0, 0, window);

  // Custom elements paint with their final bounds.
  for (auto& n : nodes_) {
    n.painted.clear();
    if (!n.paint_hook) continue;
    PaintContext cx(*this, n.bounds, n.resolved, text, n.painted);
    n.paint_hook(cx);
  }

  // Painting order: the tree, then the deferred elements above it by priority.
  paint_order_.clear();
  std::vector<int> pending;
  std::function<void(int)> walk = [&](int i) {
    paint_order_.push_back(i);
    for (int c : nodes_[size_t(i)].children) {
      if (nodes_[size_t(c)].deferred)
        pending.push_back(c);
      else
        walk(c);
    }
  };
  walk(0);
  while (!pending.empty()) {
    auto lowest = std::min_element(pending.begin(), pending.end(), [&](int a, int b) {
      return *nodes_[size_t(a)].deferred < *nodes_[size_t(b)].deferred;
    });
    int next = *lowest;
    pending.erase(lowest);
    walk(next);
  }
}

LayoutNode Window::layout_node(std::vector<Node>& nodes, int i, TextSystem* text) const {
  const auto& n = nodes[size_t(i)];
  LayoutNode ln;
  ln.style = n.style.in_pixels(rem_size_);
  ln.children.reserve(n.children.size());
  for (int c : n.children) ln.children.push_back(layout_node(nodes, c, text));
  if (n.measure) ln.measure = n.measure;
  if (n.text && text) {
    // Layout asks a leaf for its size several times, mostly for the same width.
    ln.measure = [&nodes, i, text, last = std::optional<std::pair<std::optional<float>, Size>>()](
                     std::optional<float> width) mutable {
      const auto& node = nodes[size_t(i)];
      if (node.resolved.wrap == TextWrap::None) width.reset();
      if (last && last->first == width) return last->second;
      last.emplace(width, text->shape(*node.text, node.runs, node.resolved, width)->size());
      return last->second;
    };
  }
  return ln;
}

float Window::item_height(std::vector<Node>& nodes, int item, float width) const {
  // The item's subtree is the run of elements built after it; its text style comes from above.
  size_t end = size_t(item) + 1;
  auto inside = [&](size_t k) {
    for (int at = nodes[k].parent; at >= 0; at = nodes[size_t(at)].parent)
      if (at == item) return true;
    return false;
  };
  while (end < nodes.size() && inside(end)) ++end;
  ResolvedTextStyle style;
  std::vector<const TextStyle*> chain;
  for (int at = item; at >= 0; at = nodes[size_t(at)].parent)
    chain.push_back(&nodes[size_t(at)].text_style);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) style = style.refined(**it);
  nodes[size_t(item)].resolved = style;
  for (size_t k = size_t(item); k < end; ++k) nodes[k].children.clear();
  for (size_t k = size_t(item) + 1; k < end; ++k) {
    auto& parent = nodes[size_t(nodes[k].parent)];
    nodes[k].resolved = parent.resolved.refined(nodes[k].text_style);
    parent.children.push_back(int(k));
  }
  const LayoutNode ln = layout_node(nodes, item, app_.text_system());
  return measure(ln, width).height;
}

std::optional<int> Window::hit(float x, float y) const {
  for (auto it = paint_order_.rbegin(); it != paint_order_.rend(); ++it) {
    const auto& n = nodes_[size_t(*it)];
    if (n.hittable() && n.bounds.contains(x, y) && n.clip.contains(x, y)) return *it;
  }
  if (!nodes_.empty() && nodes_[0].bounds.contains(x, y)) return 0;
  return std::nullopt;
}

std::vector<int> Window::path_to(std::optional<int> node) const {
  std::vector<int> path;
  for (int at = node.value_or(-1); at >= 0; at = nodes_[size_t(at)].parent) path.push_back(at);
  return path;
}

std::optional<Rect> Window::bounds_of(std::string_view element_id) const {
  for (const auto& n : nodes_)
    if (n.has_id && n.element_id == element_id) return n.bounds;
  return std::nullopt;
}

std::optional<std::string> Window::element_at(float x, float y) const {
  for (int i : path_to(hit(x, y)))
    if (nodes_[size_t(i)].has_id) return nodes_[size_t(i)].element_id;
  return std::nullopt;
}

void Window::model_changed(std::optional<EntityId> entity) {
  for (auto& [id, c] : cached_)
    if (!entity || std::binary_search(c.reads.begin(), c.reads.end(), *entity)) c.dirty = true;
  const bool keep = std::exchange(keep_caches_, true);
  request_draw();
  keep_caches_ = keep;
}

void Window::request_draw() {
  // What changed is the window's own (hover, focus, scrolling, an animation): any view may show it.
  if (!keep_caches_)
    for (auto& [id, c] : cached_) c.dirty = true;
  needs_draw_ = true;
  // A frame already asked for an animation's boxes alone now has to cover the whole window.
  if (!std::exchange(full_damage_, true)) frame_clock_.widen();
  frame_clock_.request();
}

bool Window::shows(EntityId entity) const {
  return std::binary_search(reads_.begin(), reads_.end(), entity) ||
         std::find(observed_.begin(), observed_.end(), entity) != observed_.end();
}

void Window::mouse_down(const MouseEvent& e) {
  pointer_ = {e.x, e.y};
  if (tooltip_) request_draw();
  tooltip_.reset();
  tooltip_timer_.cancel();
  const auto path = path_to(hit(e.x, e.y));
  pressed_.clear();
  drag_.reset();
  struct Call {
    MouseHandler handler;
    Rect bounds;
  };
  std::vector<Call> calls, outside;
  // The deepest element under the press with a handle takes focus; an overlay's ancestors lie
  // beneath it, not under the pointer.
  std::optional<FocusHandle> takes_focus;
  bool above_overlay = false;
  for (int i : path) {
    const auto& n = nodes_[size_t(i)];
    if (!takes_focus && !above_overlay && n.focus && !n.focus->is_keyboard_only() &&
        n.bounds.contains(e.x, e.y))
      takes_focus = n.focus;
    above_overlay = above_overlay || n.deferred.has_value();
    if (n.has_id) pressed_.push_back(n.element_id);
    if (!drag_ && n.drag_source && e.button == MouseButton::Left)
      drag_ = ActiveDrag{n.drag_source->type, n.drag_source->payload, e.x, e.y};
    for (const auto& m : n.mouse)
      if (m.on == Node::On::Down && m.button == e.button) calls.push_back({m.handler, n.bounds});
  }
  for (const auto& n : nodes_)
    for (const auto& m : n.mouse)
      if (m.on == Node::On::DownOutside && !n.bounds.contains(e.x, e.y))
        outside.push_back({m.handler, n.bounds});
  app_.batch([&] {
    bool keep_focus = false;
    for (auto& c : calls) {
      EventContext cx(*this, app_, c.bounds);
      c.handler(e, cx);
      keep_focus = keep_focus || cx.keeps_focus();
      if (cx.stopped()) break;
    }
    for (auto& c : outside) {
      EventContext cx(*this, app_, c.bounds);
      c.handler(e, cx);
      keep_focus = keep_focus || cx.keeps_focus();
    }
    if (takes_focus && !keep_focus) focus(*takes_focus);
  });
}

void Window::mouse_up(const MouseEvent& e) {
  pointer_ = {e.x, e.y};
  const auto path = path_to(hit(e.x, e.y));
  struct Call {
    MouseHandler handler;
    Rect bounds;
  };
  std::vector<Call> up, outside, clicks;
  for (int i : path) {
    const auto& n = nodes_[size_t(i)];
    for (const auto& m : n.mouse) {
      if (m.on == Node::On::Up && m.button == e.button) up.push_back({m.handler, n.bounds});
      const bool pressed_here =
          n.has_id && std::find(pressed_.begin(), pressed_.end(), n.element_id) != pressed_.end();
      if (m.on == Node::On::Click && m.button == e.button && pressed_here)
        clicks.push_back({m.handler, n.bounds});
    }
  }
  for (const auto& n : nodes_)
    for (const auto& m : n.mouse)
      if (m.on == Node::On::UpOutside && m.button == e.button && !n.bounds.contains(e.x, e.y))
        outside.push_back({m.handler, n.bounds});
  std::vector<std::pair<Node::DragListener, Rect>> drops;
  std::shared_ptr<void> dropped;
  if (drag_ && drag_->active) {
    clicks.clear();  // a drag is not a click
    dropped = drag_->payload;
    for (int i : path)
      for (const auto& l : nodes_[size_t(i)].drag_listeners)
        if (l.drop && l.type == drag_->type) drops.emplace_back(l, nodes_[size_t(i)].bounds);
    request_draw();
  }
  drag_.reset();
  pressed_.clear();
  auto run = [&](std::vector<Call>& calls, bool bubbling) {
    for (auto& c : calls) {
      EventContext cx(*this, app_, c.bounds);
      c.handler(e, cx);
      if (bubbling && cx.stopped()) break;
    }
  };
  app_.batch([&] {
    run(up, true);
    run(outside, false);
    for (auto& [listener, bounds] : drops) {
      EventContext cx(*this, app_, bounds);
      listener.handler(dropped.get(), e, cx);
      if (cx.stopped()) break;
    }
    run(clicks, true);
  });
}

void Window::mouse_move(const MouseEvent& e) {
  pointer_ = {e.x, e.y};
  std::vector<std::pair<Node::DragListener, Rect>> drag_moves;
  if (drag_) {
    if (!drag_->active && std::hypot(e.x - drag_->start_x, e.y - drag_->start_y) > kDragThreshold)
      drag_->active = true;
    if (drag_->active) {
      for (const auto& n : nodes_)
        for (const auto& l : n.drag_listeners)
          if (!l.drop && l.type == drag_->type) drag_moves.emplace_back(l, n.bounds);
      request_draw();
    }
  }
  std::vector<std::pair<MouseHandler, Rect>> moves;
  for (int i : path_to(hit(e.x, e.y)))
    for (const auto& m : nodes_[size_t(i)].mouse)
      if (m.on == Node::On::Move) moves.emplace_back(m.handler, nodes_[size_t(i)].bounds);
  auto payload = drag_ ? drag_->payload : nullptr;
  app_.batch([&] {
    for (auto& [listener, bounds] : drag_moves) {
      EventContext cx(*this, app_, bounds);
      listener.handler(payload.get(), e, cx);
    }
    for (auto& [handler, bounds] : moves) {
      EventContext cx(*this, app_, bounds);
      handler(e, cx);
      if (cx.stopped()) break;
    }
  });
  update_hover();
}

void Window::mouse_exit() {
  pointer_.reset();
  update_hover();
}

void Window::scroll_wheel(float x, float y, float dx, float dy) {
  for (int i : path_to(hit(x, y))) {
    const auto& n = nodes_[size_t(i)];
    if (n.list) {
      n.list->scroll_by(dy);
      request_draw();
      return;
    }
    if (n.style.scrolls() && n.has_id) {
      auto& s = scrolls_[n.element_id];
      if (n.style.overflow_x == Overflow::Scroll) s.x += dx;
      if (n.style.overflow_y == Overflow::Scroll) s.y += dy;
      request_draw();
      return;
    }
  }
}

void Window::update_hover() {
  std::vector<std::string> ids;
  std::string owner;
  if (pointer_) {
    for (int i : path_to(hit(pointer_->first, pointer_->second))) {
      const auto& n = nodes_[size_t(i)];
      if (n.has_id) ids.push_back(n.element_id);
      if (owner.empty() && n.tooltip) owner = n.element_id;
    }
  }
  if (ids != hovered_) {
    // Left: the innermost first; entered: the outermost first.
    std::vector<std::function<void()>> left, entered;
    auto has = [](const std::vector<std::string>& list, const std::string& id) {
      return std::find(list.begin(), list.end(), id) != list.end();
    };
    for (const auto& n : nodes_) {
      if (!n.on_hover || !n.has_id) continue;
      const bool was = has(hovered_, n.element_id), is = has(ids, n.element_id);
      if (was != is)
        (is ? entered : left).push_back([this, h = n.on_hover, is] { h(is, *this, app_); });
    }
    hovered_ = std::move(ids);
    request_draw();
    if (!left.empty() || !entered.empty())
      app_.batch([&] {
        for (auto it = left.rbegin(); it != left.rend(); ++it) (*it)();
        for (auto& call : entered) call();
      });
  }
  if (owner == tooltip_owner_) return;
  tooltip_owner_ = owner;
  if (tooltip_) request_draw();
  tooltip_.reset();
  tooltip_timer_.cancel();
  if (owner.empty()) return;
  tooltip_timer_ = app_.after(kTooltipDelay, [this](App&) {
    if (!pointer_) return;
    for (const auto& n : nodes_) {
      if (n.element_id != tooltip_owner_ || !n.tooltip) continue;
      tooltip_ = ShownTooltip{tooltip_owner_, n.tooltip(*this, app_), pointer_->first,
                              pointer_->second + 20};
      request_draw();
      return;
    }
  });
}

bool Window::is_hovered(std::string_view element_id) const {
  return std::find(hovered_.begin(), hovered_.end(), element_id) != hovered_.end();
}

Cursor Window::cursor() const {
  if (!pointer_) return Cursor::Arrow;
  for (int i : path_to(hit(pointer_->first, pointer_->second)))
    if (nodes_[size_t(i)].cursor) return *nodes_[size_t(i)].cursor;
  return Cursor::Arrow;
}

InputHandler* Window::input_handler() const {
  for (const auto& [id, handler] : input_handlers_)
    if (focused_ == id) return handler.get();
  return nullptr;
}

// --- the frame's element building

Style& Frame::style() {
  return nodes_[size_t(current_)].style;
}

Paint& Frame::paint() {
  return nodes_[size_t(current_)].paint;
}

TextStyle& Frame::text_style() {
  return nodes_[size_t(current_)].text_style;
}

void Frame::text(std::string text, std::vector<TextRun> runs) {
  nodes_[size_t(current_)].text = std::move(text);
  nodes_[size_t(current_)].runs = std::move(runs);
}

void Frame::svg(std::string path) {
  nodes_[size_t(current_)].svg = std::move(path);
}

void Frame::cursor(Cursor cursor) {
  nodes_[size_t(current_)].cursor = cursor;
}

void Frame::occlude() {
  nodes_[size_t(current_)].occlude = true;
}

void Frame::pass_by_focus() {
  nodes_[size_t(current_)].passed_by = true;
}

void Frame::modal() {
  nodes_[size_t(current_)].modal = true;
}

void Frame::deferred(int priority) {
  nodes_[size_t(current_)].deferred = priority;
}

bool Frame::is_hovered() const {
  const auto& n = nodes_[size_t(current_)];
  return n.has_id && window_.is_hovered(n.element_id);
}

float Frame::animation(std::string_view name, Duration period, bool repeat) {
  const auto& n = nodes_[size_t(current_)];
  if (!n.has_id) {
    std::fprintf(stderr, "korl: an animation needs an element id\n");
    std::abort();
  }
  const auto now = window_.app().foreground().clock().now();
  std::string key = n.element_id + "#" + std::string(name);
  auto it = window_.animations_.find(key);
  if (it == window_.animations_.end()) it = window_.animations_.emplace(std::move(key), now).first;
  const auto elapsed = now - it->second;
  if (period.count() <= 0) return 1;
  if (!repeat && elapsed >= period) return 1;
  window_.animating_ = true;
  window_.animated_nodes_.push_back(current_);
  return float(double((elapsed % period).count()) / double(period.count()));
}

void Frame::paint_animation(std::string_view name, Duration period,
                            std::function<void(Paint&, float progress)> apply) {
  auto& n = nodes_[size_t(current_)];
  if (!n.has_id) {
    std::fprintf(stderr, "korl: an animation needs an element id\n");
    std::abort();
  }
  if (period.count() <= 0) return;
  // Applied once the frame is laid out, with the frame's time; its start is kept like any
  // animation's while the element is rendered.
  n.paint_animations.push_back({n.element_id + "#" + std::string(name), period, std::move(apply)});
}

void Frame::add_mouse(Window::Node::On on, std::optional<MouseButton> button,
                      MouseHandler handler) {
  nodes_[size_t(current_)].mouse.push_back({on, button, std::move(handler)});
}

void Frame::on_mouse_down(MouseButton button, MouseHandler handler) {
  add_mouse(Window::Node::On::Down, button, std::move(handler));
}

void Frame::on_mouse_up(MouseButton button, MouseHandler handler) {
  add_mouse(Window::Node::On::Up, button, std::move(handler));
}

void Frame::on_mouse_up_outside(MouseButton button, MouseHandler handler) {
  add_mouse(Window::Node::On::UpOutside, button, std::move(handler));
}

void Frame::on_mouse_down_outside(MouseHandler handler) {
  add_mouse(Window::Node::On::DownOutside, std::nullopt, std::move(handler));
}

void Frame::on_mouse_move(MouseHandler handler) {
  add_mouse(Window::Node::On::Move, std::nullopt, std::move(handler));
}

void Frame::on_click(MouseHandler handler) {
  on_click(MouseButton::Left, std::move(handler));
}

void Frame::on_click(MouseButton button, MouseHandler handler) {
  if (!nodes_[size_t(current_)].has_id) {
    std::fprintf(stderr, "korl: a click handler needs an element id\n");
    std::abort();
  }
  add_mouse(Window::Node::On::Click, button, std::move(handler));
}

void Frame::tooltip(std::function<std::shared_ptr<View>(Window&, App&)> build) {
  nodes_[size_t(current_)].tooltip = std::move(build);
}

void Frame::add_drag_listener(
    std::type_index type, bool drop,
    std::function<void(const void*, const MouseEvent&, EventContext&)> h) {
  nodes_[size_t(current_)].drag_listeners.push_back({type, drop, std::move(h)});
}

void Frame::input_handler(const FocusHandle& focus, std::shared_ptr<InputHandler> handler) {
  window_.input_handlers_.emplace_back(focus.id(), std::move(handler));
}

void Frame::virtual_list(std::string_view id, const std::shared_ptr<ListState>& list,
                         const std::function<void(Frame&, size_t)>& item) {
  begin(id);
  {
    auto& n = nodes_[size_t(current_)];
    n.list = list;
    n.style.direction = Direction::Column;
    n.style.set_overflow(Overflow::Hidden);
    n.style.grow = 1;
    n.style.shrink = 1;
    n.style.basis = Length::px(0);
    n.style.min_height = Length::px(0);
  }
  const float height = list->viewport_ ? list->viewport_->height : window_.viewport().height;
  const float width = list->viewport_ ? list->viewport_->width : window_.viewport().width;
  list->built_for_ = height;
  const int at = current_;
  const size_t first_child = nodes_.size(), inputs = window_.input_handlers_.size();
  auto build = [&](std::pair<size_t, size_t> range) {
    for (size_t i = range.first; i < range.second; ++i) {
      begin();
      style().direction = Direction::Column;  // the item spans the list's width
      style().shrink = 0;                     // and keeps its height in the list's column
      item(*this, i);
      end();
    }
  };
  auto range = list->visible_range(height);
  build(range);
  // Items of another height than guessed are measured here and the list's items alone are built
  // again for what they showed, rather than the whole window on a second pass.
  for (int pass = 0; pass < 16 && width > 0; ++pass) {
    size_t i = range.first;
    for (int child = int(first_child); child < int(nodes_.size()); ++child)
      if (nodes_[size_t(child)].parent == at) list->measured(i++, window_.item_height(nodes_, child, width));
    const auto again = list->visible_range(height);
    if (again == range) break;
#ifndef NDEBUG
    for (size_t k = first_child; k < nodes_.size(); ++k)
      if (nodes_[k].has_id) ids_.erase(nodes_[k].element_id);
#endif
    nodes_.resize(first_child);
    window_.input_handlers_.resize(inputs);
    range = again;
    build(range);
  }
  nodes_[size_t(at)].list_first = range.first;
  list->built_end_ = range.second;
  end();
}

void Frame::anchored(Anchor anchor, int priority) {
  auto& n = nodes_[size_t(current_)];
  n.anchor = std::move(anchor);
  n.deferred = priority;
  n.style.absolute = true;
  n.style.left = Length::px(0);
  n.style.top = Length::px(0);
}

void Frame::group(std::string name) {
  nodes_[size_t(current_)].group = std::move(name);
}

bool Frame::is_group_hovered(std::string_view name) const {
  for (int at = current_; at >= 0; at = nodes_[size_t(at)].parent) {
    const auto& n = nodes_[size_t(at)];
    if (n.group && *n.group == name) return n.has_id && window_.is_hovered(n.element_id);
  }
  return false;
}

void Frame::on_hover(std::function<void(bool hovered, Window&, App&)> handler) {
  if (!nodes_[size_t(current_)].has_id) {
    std::fprintf(stderr, "korl: a hover handler needs an element id\n");
    std::abort();
  }
  nodes_[size_t(current_)].on_hover = std::move(handler);
}

void Frame::measure(std::function<Size(std::optional<float> width)> measure) {
  nodes_[size_t(current_)].measure = std::move(measure);
}

void Frame::on_paint(std::function<void(PaintContext&)> paint) {
  nodes_[size_t(current_)].paint_hook = std::move(paint);
}

void Frame::track_scroll(const ScrollHandle& handle) {
  auto& n = nodes_[size_t(current_)];
  n.scroll_handle = handle.state_;
  std::weak_ptr<char> alive = window_.alive_;
  handle.state_->wake = [alive, w = &window_] {
    if (alive.lock()) w->request_draw();
  };
}

ScrollHandle::ScrollHandle() : state_(std::make_shared<State>()) {}

void ScrollHandle::request(State::Request r) {
  state_->pending = std::move(r);
  if (state_->wake) state_->wake();
}

void ScrollHandle::scroll_to_top() {
  request({State::Kind::Top, {}});
}

void ScrollHandle::scroll_to_element(std::string element_id) {
  request({State::Kind::Element, std::move(element_id)});
}

void ScrollHandle::scroll_into_view(std::string element_id) {
  request({State::Kind::IntoView, std::move(element_id)});
}

void Frame::cached_view(std::string_view id, const std::shared_ptr<View>& view,
                        std::vector<EntityId> follows) {
  begin(id);
  const int at = current_;
  const std::string key = nodes_[size_t(at)].element_id;
  auto& entry = window_.cached_[key];
  entry.used = true;
  if (!entry.dirty && entry.view == view.get() && !entry.nodes.empty()) {
    // The last rendering again: its elements, their state, inputs and reads.
    const int parent = nodes_[size_t(at)].parent;
    const int base = int(nodes_.size());
    nodes_[size_t(at)] = entry.nodes[0];
    nodes_[size_t(at)].parent = parent;
    nodes_[size_t(at)].reused = true;
    for (size_t k = 1; k < entry.nodes.size(); ++k) {
      nodes_.push_back(entry.nodes[k]);
      const int p = entry.nodes[k].parent;
      nodes_.back().parent = p == 0 ? at : base + p - 1;
    }
    const std::string inside = key + "/";
    for (const auto& [state_key, value] : previous_)
      if (state_key.first == key || state_key.first.starts_with(inside))
        next_.emplace(state_key, value);
    for (const auto& input : entry.inputs) window_.input_handlers_.push_back(input);
    if (detail::rendering_reads)
      detail::rendering_reads->insert(detail::rendering_reads->end(), entry.reads.begin(),
                                      entry.reads.end());
    current_ = parent;
    return;
  }
  {
    auto& n = nodes_[size_t(at)];
    n.cached = true;
    n.style.width = Length::percent(100);
    n.style.height = Length::percent(100);
  }
  std::vector<EntityId> reads = std::move(follows);
  auto* outer = std::exchange(detail::rendering_reads, &reads);
  const size_t inputs = window_.input_handlers_.size();
  const bool animating = std::exchange(window_.animating_, false);
  view->render(*this);
  end();
  detail::rendering_reads = outer;
  std::sort(reads.begin(), reads.end());
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  if (outer) outer->insert(outer->end(), reads.begin(), reads.end());
  auto& fresh = window_.cached_[key];
  fresh.view = view.get();
  fresh.reads = std::move(reads);
  // An animation inside draws anew every frame.
  fresh.dirty = window_.animating_;
  window_.animating_ = window_.animating_ || animating;
  fresh.inputs.assign(window_.input_handlers_.begin() + long(inputs), window_.input_handlers_.end());
  fresh.layout.reset();
  fresh.nodes.assign(nodes_.begin() + at, nodes_.end());
  for (size_t k = 1; k < fresh.nodes.size(); ++k) fresh.nodes[k].parent -= at;
}

}  // namespace korl_ui
