// Hit-testing and the pointer: which element lies under a point (overlays first, clips
// respected), and the presses, releases, clicks, moves, drags, wheel turns, hover changes and
// tooltips that follow from it. The element tree and its bounds come from the last frame's
// layout; this file only reads them.
#include "desktop/ui/window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace korl_ui {

namespace {

// Counted from the moment the pointer reaches a new tooltip owner. Moving about within that owner
// does not restart it, as update_hover returns early while the owner is the same.
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);
// Straight-line distance from the press, which must be exceeded: pressed at (10, 10), a move to
// (13, 10) is still a click, one to (14, 10) is a drag.
constexpr float kDragThreshold = 3;

}  // namespace

// An element with none of these is passed over by hit, so the pointer reaches whatever was painted
// beneath it. It can still receive events as an ancestor of the element that was hit.
bool Window::Node::hittable() const {
  return has_id || !mouse.empty() || cursor || tooltip || drag_source || occlude || list || on_hover ||
         style.scrolls();
}

// Walks the paint order backwards, so of the elements covering the point the one painted last
// wins. Both tests are needed: a row scrolled out of its box keeps its bounds, and its clip alone
// rules it out.
std::optional<int> Window::hit(float x, float y) const {
  for (auto it = paint_order_.rbegin(); it != paint_order_.rend(); ++it) {
    const auto& n = nodes_[size_t(*it)];
    if (n.hittable() && n.bounds.contains(x, y) && n.clip.contains(x, y)) return *it;
  }
  // The root answers for the rest of its area even when it is not hittable, so its handlers hear
  // events that fall between the elements.
  if (!nodes_.empty() && nodes_[0].bounds.contains(x, y)) return 0;
  return std::nullopt;
}

// Innermost element first, root last, which is the order in which events bubble. No node gives an
// empty path, so callers can loop over the result without a check.
std::vector<int> Window::path_to(std::optional<int> node) const {
  std::vector<int> path;
  for (int at = node.value_or(-1); at >= 0; at = nodes_[size_t(at)].parent) path.push_back(at);
  return path;
}

// Compares full ids such as "rows/row-3" and ignores clipping: an element scrolled out of view
// still has bounds, possibly with a negative origin.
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

// Handlers are copied with their bounds before the first one runs, so the loops that call them do
// not depend on the node tree staying as it is.
void Window::mouse_down(const MouseEvent& e) {
  pointer_ = {e.x, e.y};
  if (tooltip_) request_draw();
  tooltip_.reset();
  // The tooltip's owner is left as it was, so after a press the tooltip stays away until the
  // pointer has gone to another owner, or to none, and come back.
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
    // The bounds test matters for ancestors: a child may stick out of its parent, and a press on
    // that part is not on the parent.
    if (!takes_focus && !above_overlay && n.focus && !n.focus->is_keyboard_only() &&
        n.bounds.contains(e.x, e.y))
      takes_focus = n.focus;
    // Set after the focus check, so an overlay can itself take focus while its ancestors no longer
    // can.
    above_overlay = above_overlay || n.deferred.has_value();
    // Kept as ids and not as indices into the nodes, because a frame may be drawn between the
    // press and the release.
    if (n.has_id) pressed_.push_back(n.element_id);
    // The innermost drag source wins. The drag stays inactive until mouse_move finds the pointer
    // past the threshold, so a plain click on a source remains a click.
    if (!drag_ && n.drag_source && e.button == MouseButton::Left)
      drag_ = ActiveDrag{n.drag_source->type, n.drag_source->payload, e.x, e.y};
    for (const auto& m : n.mouse)
      if (m.on == Node::On::Down && m.button == e.button) calls.push_back({m.handler, n.bounds});
  }
  // Searches the whole tree, not the path, and takes a press of any button. Stopping propagation
  // has no effect on these handlers.
  for (const auto& n : nodes_)
    for (const auto& m : n.mouse)
      if (m.on == Node::On::DownOutside && !n.bounds.contains(e.x, e.y))
        outside.push_back({m.handler, n.bounds});
  app_.batch([&] {
    bool keep_focus = false;
    for (auto& c : calls) {
      EventContext cx(*this, app_, c.bounds);
      c.handler(e, cx);
      // Read before the loop can break, so a handler may both stop the press and keep focus where
      // it is.
      keep_focus = keep_focus || cx.keeps_focus();
      if (cx.stopped()) break;
    }
    for (auto& c : outside) {
      EventContext cx(*this, app_, c.bounds);
      c.handler(e, cx);
      keep_focus = keep_focus || cx.keeps_focus();
    }
    // Focus moves last, once all handlers that run have had the chance to prevent it.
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
      // A click needs the element under both the press and the release: the path supplies the
      // second, the remembered ids the first. An element without an id therefore gets no clicks.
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
    // Offers the drop from the innermost element outwards to listeners of the payload's type; the
    // first handler that stops propagation ends it.
    for (int i : path)
      for (const auto& l : nodes_[size_t(i)].drag_listeners)
        if (l.drop && l.type == drag_->type) drops.emplace_back(l, nodes_[size_t(i)].bounds);
    request_draw();
  }
  // Cleared before the handlers run, so they already see the drag as over. The copy in `dropped`
  // keeps the payload alive for the drop handlers.
  drag_.reset();
  pressed_.clear();
  auto run = [&](std::vector<Call>& calls, bool bubbling) {
    for (auto& c : calls) {
      EventContext cx(*this, app_, c.bounds);
      c.handler(e, cx);
      if (bubbling && cx.stopped()) break;
    }
  };
  // Releases come first, then releases outside, drops and clicks. Stopping propagation ends its
  // own group alone: a stopped release does not hold back the click.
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
    // Once active, the drag stays so, even if the pointer returns to where it was pressed.
    if (!drag_->active && std::hypot(e.x - drag_->start_x, e.y - drag_->start_y) > kDragThreshold)
      drag_->active = true;
    if (drag_->active) {
      // Listeners anywhere in the tree hear the drag, wherever the pointer is, and none can stop
      // the others.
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
  // A reference of its own, so the payload outlives the drag should a handler end it.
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
  // With no pointer, update_hover finds nothing hovered: the leave handlers run and the tooltip
  // goes. A drag in progress is not touched.
  pointer_.reset();
  update_hover();
}

void Window::scroll_wheel(float x, float y, float dx, float dy) {
  // The innermost box takes the wheel along the axes it can move; the rest goes on outwards, so
  // a table that scrolls across, or a box whose content fits, leaves the page under it to
  // scroll down.
  for (int i : path_to(hit(x, y))) {
    const auto& n = nodes_[size_t(i)];
    // A virtual list takes the whole turn and ends the walk, whatever dx holds.
    if (n.list) {
      n.list->scroll_by(dy);
      request_draw();
      return;
    }
    if (!n.style.scrolls() || !n.has_id) continue;
    auto& s = scrolls_[n.element_id];
    // Asks whether the box has a range at all, not whether any of it is left, so a box already at
    // its end still keeps the wheel from the page.
    if (dx != 0 && n.style.overflow_x == Overflow::Scroll && n.scroll_range.width > 0) {
      // The exchange zeroes dx, so boxes further out see this axis as used up.
      s.x += std::exchange(dx, 0.0f);
      request_draw();
    }
    if (dy != 0 && n.style.overflow_y == Overflow::Scroll && n.scroll_range.height > 0) {
      s.y += std::exchange(dy, 0.0f);
      request_draw();
    }
    if (dx == 0 && dy == 0) return;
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
    // Updated before the handlers run, so is_hovered gives them the new state.
    hovered_ = std::move(ids);
    request_draw();
    if (!left.empty() || !entered.empty())
      app_.batch([&] {
        for (auto it = left.rbegin(); it != left.rend(); ++it) (*it)();
        for (auto& call : entered) call();
      });
  }
  // Same owner: a running timer or a shown tooltip is left alone, so the tooltip does not follow
  // the pointer.
  if (owner == tooltip_owner_) return;
  tooltip_owner_ = owner;
  if (tooltip_) request_draw();
  tooltip_.reset();
  tooltip_timer_.cancel();
  if (owner.empty()) return;
  tooltip_timer_ = app_.after(kTooltipDelay, [this](App&) {
    if (!pointer_) return;
    // Looks the owner up again, as frames may have been drawn during the delay. The position is
    // where the pointer is now, 20 px lower, not where it entered.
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

// The innermost element that sets a cursor decides, so a button without one shows that of the card
// around it.
Cursor Window::cursor() const {
  if (!pointer_) return Cursor::Arrow;
  for (int i : path_to(hit(pointer_->first, pointer_->second)))
    if (nodes_[size_t(i)].cursor) return *nodes_[size_t(i)].cursor;
  return Cursor::Arrow;
}

}  // namespace korl_ui
