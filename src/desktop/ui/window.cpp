// The window's frame cycle: render the root view into a new element tree, lay it out until
// virtual lists settle, then apply what is drawn on top of layout (the focus ring, paint
// animations and the boxes they damage), and ask for frames when a model or the window changes.
// Focus, pointer input, layout and frame building each have a file of their own beside this one.
#include "desktop/ui/window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "desktop/ui/first_frame.hpp"
#include "desktop/ui/geometry.hpp"

namespace korl_ui {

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

bool Window::rendered(std::string_view element_id) const {
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [&](const Node& n) { return n.element_id == element_id; });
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
      if (!n.own_ring) n.paint.shadows.push_back(Shadow{focus_ring_, 0, 0, 0, 2, true});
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

}  // namespace korl_ui
