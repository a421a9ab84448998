// Laying out a frame: the element tree turned into the flex layout's nodes, with cached views'
// last layouts grafted in, then placed in the viewport (anchored layers moved, scroll boxes and
// virtual lists offset, clips narrowed, texts shaped), paint hooks run and the painting order set.
// The flex layout itself knows nothing of elements; this is where the window meets it.
#include "desktop/ui/window.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "desktop/ui/geometry.hpp"

namespace korl_ui {

namespace {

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

}  // namespace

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
          auto [found, fresh] = scrolls_.try_emplace(n.element_id);
          auto& s = found->second;
          // A box that comes back (its tab shown again) resumes where its handle last saw it.
          if (fresh && n.scroll_handle) s = {n.scroll_handle->x, n.scroll_handle->y};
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
          n.scroll_range = {sx ? std::max(0.0f, ln.content.width - room_w) : 0,
                            sy ? std::max(0.0f, ln.content.height - room_h) : 0};
          s.x = std::clamp(s.x, 0.0f, n.scroll_range.width);
          s.y = std::clamp(s.y, 0.0f, n.scroll_range.height);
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

}  // namespace korl_ui
