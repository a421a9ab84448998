/*
 * Computes the rectangles of a tree of boxes in two cooperating passes. Measuring works upwards:
 * natural() asks a node's content for its size under a given width and remembers the answer on the
 * node. Placing works downwards: place() fixes a node's rectangle, then hands its children theirs
 * through the flex, grid and absolute layouts, which measure as they go. FlexPlan serves both
 * passes, with unknown sides while measuring and known ones while placing. Sizes are outer sizes
 * that include padding but not margins.
 */
#include "desktop/ui/layout.hpp"

#include <algorithm>

namespace korl_ui {

// No result means that the length leaves the size open, and callers then fall back to the content
// or to a default. A percentage of an unknown whole counts as open too; 50 percent of 200 gives
// 100.
std::optional<float> Length::resolve(std::optional<float> whole) const {
  switch (kind) {
    case Kind::Px:
      return value;
    case Kind::Rem:
      return value * 16;
    case Kind::Percent:
      if (whole) return *whole * value / 100.0f;
      return std::nullopt;
    case Kind::Auto:
      break;
  }
  return std::nullopt;
}

// Works on a copy. A length field added to Style must join this list, or it keeps its original
// unit.
Style Style::in_pixels(float rem_size) const {
  Style s = *this;
  for (Length* l : {&s.width, &s.height, &s.min_width, &s.min_height, &s.basis, &s.max_width,
                    &s.max_height, &s.left, &s.top, &s.right, &s.bottom})
    *l = l->in_pixels(rem_size);
  return s;
}

namespace {

bool is_row(const Style& s) {
  return s.direction == Direction::Row;
}
float horizontal(const Edges& e) {
  return e.left + e.right;
}
float vertical(const Edges& e) {
  return e.top + e.bottom;
}

// An open minimum counts as 0, which also lifts a negative size to 0.
float clamp_min(float v, const Length& min, std::optional<float> whole) {
  return std::max(v, min.resolve(whole).value_or(0.0f));
}

// Within the maximum, then at least the minimum.
float clamp_size(float v, const Length& min, const Length& max, std::optional<float> whole) {
  // The minimum is applied last and so wins a conflict: 40 with a maximum of 30 and a minimum of
  // 50 becomes 30, then 50.
  if (auto m = max.resolve(whole)) v = std::min(v, *m);
  return clamp_min(v, min, whole);
}

Size natural(const LayoutNode& node, std::optional<float> width, std::optional<float> parent_w,
             std::optional<float> parent_h);

// The outer width a child takes where it may use at most `room` (none: any): its own width, else
// its content's width within the room, within its minimum and maximum.
float fitted_width(const LayoutNode& node, std::optional<float> room,
                   std::optional<float> parent_w) {
  const auto& s = node.style;
  // A width of the child's own is not cut to the room, so such a child may stick out of its
  // parent.
  if (auto w = s.width.resolve(parent_w)) return clamp_size(*w, s.min_width, s.max_width, parent_w);
  float w = natural(node, std::nullopt, parent_w, std::nullopt).width;
  if (room) w = std::min(w, std::max(0.0f, *room));
  return clamp_size(w, s.min_width, s.max_width, parent_w);
}

// Absolute children get no item, so an item's index can differ from its child's index; `child`
// leads back to the node.
struct Item {
  size_t child;            // index in the node's children
  float margin_main = 0;   // both ends
  float margin_cross = 0;  // both ends
  float basis = 0;
  float main = 0;
  float cross = 0;
  bool frozen = false;
};

// A half-open range of items. The constructor makes no empty line, and the gap arithmetic with end
// - begin - 1 relies on that.
struct Line {
  size_t begin, end;
  float cross = 0;
};

// How a flex container's children share its inner box: their main sizes, cross sizes and lines.
// A side of the box that is not known yet (measuring) leaves the children at their basis on it.
struct FlexPlan {
  std::vector<Item> items;
  std::vector<Line> lines;

  FlexPlan(const LayoutNode& node, std::optional<float> inner_w, std::optional<float> inner_h) {
    const auto& s = node.style;
    const bool row = is_row(s);
    const auto inner_main = row ? inner_w : inner_h;
    const auto inner_cross = row ? inner_h : inner_w;

    // A column knows each child's width before it asks for the child's height.
    std::vector<std::optional<float>> widths;
    // Items and widths each grow by one entry for every child in the flow, so the same index
    // reaches both.
    for (size_t k = 0; k < node.children.size(); ++k) {
      const auto& c = node.children[k];
      if (c.style.absolute) continue;
      const auto& cs = c.style;
      Item it{k, row ? horizontal(cs.margin) : vertical(cs.margin),
              row ? vertical(cs.margin) : horizontal(cs.margin)};
      std::optional<float> width;
      if (!row) {
        std::optional<float> room;
        if (inner_w) room = std::max(0.0f, *inner_w - it.margin_cross);
        // A stretched child without a width of its own takes the whole room, and its height is
        // then measured at that width. Other children in a column shrink to their content.
        if (s.align_items == Align::Stretch && cs.width.is_auto() && room)
          width = clamp_size(*room, cs.min_width, cs.max_width, inner_w);
        else if (room || !cs.width.is_auto())
          width = fitted_width(c, room, inner_w);
      }
      widths.push_back(width);
      // The starting main size is the flex basis, else the width or height along the axis, else
      // the content. A percentage falls through to the next choice while the inner size is
      // unknown.
      auto basis = cs.basis.resolve(inner_main);
      if (!basis) basis = (row ? cs.width : cs.height).resolve(inner_main);
      if (!basis) {
        auto sz = natural(c, width, inner_w, inner_h);
        basis = row ? sz.width : sz.height;
      }
      it.basis = clamp_size(*basis, row ? cs.min_width : cs.min_height,
                            row ? cs.max_width : cs.max_height, inner_main);
      items.push_back(it);
    }

    // Lines: one, or as many as wrapping needs.
    size_t start = 0;
    float used = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      float add = items[i].basis + items[i].margin_main + (i > start ? s.gap : 0);
      // With 100 of space, a gap of 10 and items of 40, two items use 90 and the third would reach
      // 140, so it opens a new line. Testing i > start keeps an item wider than the box on a line
      // of its own, with no empty line before it.
      if (s.wrap && inner_main && i > start && used + add > *inner_main) {
        lines.push_back({start, i});
        start = i;
        used = items[i].basis + items[i].margin_main;
      } else {
        used += add;
      }
    }
    if (start < items.size()) lines.push_back({start, items.size()});

    for (auto& line : lines) {
      for (size_t i = line.begin; i < line.end; ++i) items[i].main = items[i].basis;
      if (inner_main) flex(node, line, *inner_main);
      // Cross sizes, each child measured at the main size it got, and the line's thickness.
      for (size_t i = line.begin; i < line.end; ++i) {
        auto& it = items[i];
        const auto& c = node.children[it.child];
        const auto& cs = c.style;
        // Flexing has to come first: a row child's text wraps at the width it was finally given,
        // and that decides its height. A column child already has its width from the first loop,
        // unless nothing limited it.
        if (auto fixed = (row ? cs.height : cs.width).resolve(inner_cross))
          it.cross = *fixed;
        else if (row)
          it.cross = natural(c, it.main, inner_w, inner_h).height;
        else
          it.cross = widths[i] ? *widths[i] : natural(c, std::nullopt, inner_w, inner_h).width;
        it.cross = clamp_size(it.cross, row ? cs.min_height : cs.min_width,
                              row ? cs.max_height : cs.max_width, inner_cross);
        line.cross = std::max(line.cross, it.cross + it.margin_cross);
      }
      // A single-line box aligns its children against its whole inner side, not against the
      // thickest child.
      if (!s.wrap && inner_cross) line.cross = *inner_cross;
    }
  }

  // Grows or shrinks a line's items to the main size; an item held at its minimum or maximum is
  // frozen and the rest share the remainder.
  void flex(const LayoutNode& node, const Line& line, float inner_main) {
    const auto& s = node.style;
    const bool row = is_row(s);
    const size_t n = line.end - line.begin;
    // Each repeated round has frozen at least one more item, so n + 1 rounds are enough. With 100
    // to fill, two items of basis 0 and grow 1, and a maximum of 20 on the first, round one gives
    // 20 and 50; round two hands the remaining 30 to the second, which ends at 80.
    for (size_t round = 0; round <= n; ++round) {
      float sum = s.gap * float(n - 1);
      for (size_t i = line.begin; i < line.end; ++i) sum += items[i].main + items[i].margin_main;
      const float free = inner_main - sum;
      // A box that scrolls along its main axis keeps its children whole: what does not fit is
      // what the box scrolls through, so shrinking them would leave nothing to scroll.
      if (free < 0 && (row ? s.overflow_x : s.overflow_y) == Overflow::Scroll) break;
      float weight = 0;
      for (size_t i = line.begin; i < line.end; ++i) {
        if (items[i].frozen) continue;
        const auto& cs = node.children[items[i].child].style;
        // Shrinking is weighted by basis, so large items give up more: at equal shrink factors,
        // bases of 300 and 100 that are 100 too long lose 75 and 25.
        weight += free > 0 ? cs.grow : cs.shrink * items[i].basis;
      }
      if (free == 0 || weight <= 0) break;
      bool clamped = false;
      for (size_t i = line.begin; i < line.end; ++i) {
        auto& it = items[i];
        if (it.frozen) continue;
        const auto& cs = node.children[it.child].style;
        float share = free * (free > 0 ? cs.grow : cs.shrink * it.basis) / weight;
        float target = it.main + share;
        float min = (row ? cs.min_width : cs.min_height).resolve(inner_main).value_or(0.0f);
        auto max = (row ? cs.max_width : cs.max_height).resolve(inner_main);
        // A maximum below the minimum is passed over here, so the item cannot be frozen at a size
        // that the minimum then overrules.
        if (max && target > *max && *max >= min) {
          target = *max;
          it.frozen = true;
          clamped = true;
        }
        if (target < min) {
          target = min;
          it.frozen = true;
          clamped = true;
        }
        it.main = target;
      }
      if (!clamped) break;
    }
  }

  float line_main(const Line& line, float gap) const {
    float sum = gap * float(line.end - line.begin - 1);
    for (size_t i = line.begin; i < line.end; ++i) sum += items[i].main + items[i].margin_main;
    return sum;
  }
};

// The size of the content inside the padding, for a given inner width.
Size natural_content(const LayoutNode& node, std::optional<float> inner_w) {
  const auto& s = node.style;
  // A leaf's size comes from its measure callback, which receives the inner width, or none when
  // any width will do. A leaf without a callback has no content size.
  if (node.children.empty()) return node.measure ? node.measure(inner_w) : Size{};
  if (s.display == Display::Grid) {
    std::vector<const LayoutNode*> flow;
    for (const auto& c : node.children)
      if (!c.style.absolute) flow.push_back(&c);
    if (flow.empty()) return {};
    const int cols = std::max(1, s.grid_columns);
    std::optional<float> cell_w;
    if (inner_w) cell_w = std::max(0.0f, (*inner_w - s.gap * float(cols - 1)) / float(cols));
    float height = 0, widest = 0, row_h = 0;
    for (size_t i = 0; i < flow.size(); ++i) {
      auto sz = natural(*flow[i], cell_w, cell_w, std::nullopt);
      widest = std::max(widest, sz.width);
      row_h = std::max(row_h, sz.height);
      // A row closes when its last column is filled or the children run out, so a partly filled
      // last row counts as well. Rows of 30 and 20 with a gap of 10 add up to 60.
      if ((i + 1) % size_t(cols) == 0 || i + 1 == flow.size()) {
        height += row_h + (height > 0 ? s.gap : 0);
        row_h = 0;
      }
    }
    // Columns are equally wide, so without a given width the widest child sets them all: 40 in
    // three columns with gaps of 10 needs 140.
    return {inner_w.value_or(widest * float(cols) + s.gap * float(cols - 1)), height};
  }
  // The height is left open, so a column's children stay at their basis here and grow or shrink
  // only when placed.
  FlexPlan plan(node, inner_w, std::nullopt);
  // A node with only absolute children has no lines; returning here keeps lines.size() - 1 below
  // from wrapping around.
  if (plan.items.empty()) return {};
  float main = 0, cross = 0;
  for (const auto& line : plan.lines) {
    main = std::max(main, plan.line_main(line, s.gap));
    cross += line.cross;
  }
  cross += s.gap * float(plan.lines.size() - 1);
  return is_row(s) ? Size{main, cross} : Size{cross, main};
}

// The outer size of a node: its own lengths where set, else its content's.
Size natural(const LayoutNode& node, std::optional<float> width, std::optional<float> parent_w,
             std::optional<float> parent_h) {
  // Every level of nesting measures its children several times, so without remembered sizes the
  // work would multiply with depth. All three inputs belong to the key because percentages depend
  // on the parent's sides. An entry holds only while the node and everything below it stay
  // unchanged.
  for (const auto& m : node.measured)
    if (m.width == width && m.parent_width == parent_w && m.parent_height == parent_h)
      return m.size;
  const auto& s = node.style;
  // A width given by the parent (a flex row's share, after growing and shrinking) wins over the
  // width the style asks for, which the parent has already weighed: a column as wide as its row
  // beside a rigid control wraps its text at what it shrank to.
  auto w = width ? width : s.width.resolve(parent_w);
  auto h = s.height.resolve(parent_h);
  Size out;
  // With both sides known the content is not measured at all.
  if (w && h) {
    out = {*w, *h};
  } else {
    std::optional<float> inner_w;
    if (w) inner_w = std::max(0.0f, *w - horizontal(s.padding));
    auto content = natural_content(node, inner_w);
    // Content wider than the maximum is laid out again at the maximum, where text wraps.
    auto max_w = s.max_width.resolve(parent_w);
    // With 10 of padding on each side, a maximum of 200 and content 300 wide, 320 is too wide, so
    // the content is measured again at 180 and its height grows to match.
    if (!w && max_w && content.width + horizontal(s.padding) > *max_w) {
      w = *max_w;
      content = natural_content(node, std::max(0.0f, *max_w - horizontal(s.padding)));
    }
    out = {w.value_or(content.width + horizontal(s.padding)),
           h.value_or(content.height + vertical(s.padding))};
  }
  out.width = clamp_size(out.width, s.min_width, s.max_width, parent_w);
  out.height = clamp_size(out.height, s.min_height, s.max_height, parent_h);
  node.measured.push_back({width, parent_w, parent_h, out});
  return out;
}

void place(LayoutNode& node, Rect rect);

void layout_flex(LayoutNode& node, Rect inner) {
  const auto& s = node.style;
  const bool row = is_row(s);
  const float inner_main = row ? inner.width : inner.height;
  const float inner_cross = row ? inner.height : inner.width;
  FlexPlan plan(node, inner.width, inner.height);

  float content_main = 0, cross_offset = 0;
  for (const auto& line : plan.lines) {
    const size_t n = line.end - line.begin;
    // Content that overflows leaves 0, not a negative rest, so centred or end-justified lines
    // start at the inner edge and spill over the far side.
    float leftover = std::max(0.0f, inner_main - plan.line_main(line, s.gap));
    float pos = 0, between = s.gap;
    switch (s.justify) {
      case Justify::Start:
        break;
      case Justify::Center:
        pos = leftover / 2;
        break;
      case Justify::End:
        pos = leftover;
        break;
      case Justify::SpaceBetween:
        // Three items of 40 with gaps of 10 in 200 leave 60, so each gap becomes 10 + 30. A single
        // item stays at the start, and the check avoids dividing by zero.
        if (n > 1) between += leftover / float(n - 1);
        break;
    }
    for (size_t i = line.begin; i < line.end; ++i) {
      auto& it = plan.items[i];
      auto& child = node.children[it.child];
      const auto& cs = child.style;
      const auto& m = cs.margin;
      const float main_start = row ? m.left : m.top, main_end = row ? m.right : m.bottom;
      const float cross_start = row ? m.top : m.left;
      float cross = it.cross, offset = cross_start;
      bool auto_cross = (row ? cs.height : cs.width).is_auto();
      switch (s.align_items) {
        case Align::Stretch:
          // A child with a cross size of its own is not stretched and stays at the start. The
          // others fill the line less their margins, within their minimum and maximum.
          if (auto_cross)
            cross = clamp_size(line.cross - it.margin_cross, row ? cs.min_height : cs.min_width,
                               row ? cs.max_height : cs.max_width, inner_cross);
          break;
        case Align::Start:
          break;
        case Align::Center:
          // The offset already holds the leading margin. For a child of 40 with margins of 10 in a
          // line of 100 it becomes 10 + 20, which leaves 20 free outside each margin.
          offset += (line.cross - cross - it.margin_cross) / 2;
          break;
        case Align::End:
          offset += line.cross - cross - it.margin_cross;
          break;
      }
      pos += main_start;
      Rect r = row ? Rect{inner.x + pos, inner.y + cross_offset + offset, it.main, cross}
                   : Rect{inner.x + cross_offset + offset, inner.y + pos, cross, it.main};
      place(child, r);
      pos += it.main + main_end + between;
    }
    // The loop adds one gap too many after the last item, which is taken off again. The content
    // size may exceed the inner box.
    content_main = std::max(content_main, pos - between);
    cross_offset += line.cross + s.gap;
  }
  float content_cross = plan.lines.empty() ? 0 : cross_offset - s.gap;
  node.content = row ? Size{content_main, content_cross} : Size{content_cross, content_main};
}

void layout_grid(LayoutNode& node, Rect inner) {
  const auto& s = node.style;
  const int cols = std::max(1, s.grid_columns);
  const float cell_w = std::max(0.0f, (inner.width - s.gap * float(cols - 1)) / float(cols));
  std::vector<LayoutNode*> flow;
  for (auto& c : node.children)
    if (!c.style.absolute) flow.push_back(&c);
  float y = 0;
  for (size_t first = 0; first < flow.size(); first += size_t(cols)) {
    size_t last = std::min(flow.size(), first + size_t(cols));
    float row_h = 0;
    for (size_t i = first; i < last; ++i)
      row_h = std::max(row_h, natural(*flow[i], cell_w, cell_w, inner.height).height);
    for (size_t i = first; i < last; ++i)
      place(*flow[i], {inner.x + float(i - first) * (cell_w + s.gap), inner.y + y, cell_w, row_h});
    y += row_h + s.gap;
  }
  node.content = {inner.width, flow.empty() ? 0 : y - s.gap};
}

// Insets count from the node's outer rectangle, so its padding does not move these children. They
// also add nothing to the node's content size.
void layout_absolute(LayoutNode& node) {
  const Rect box = node.rect;
  const std::optional<float> pw = box.width, ph = box.height;
  for (auto& c : node.children) {
    if (!c.style.absolute) continue;
    const auto& cs = c.style;
    auto l = cs.left.resolve(pw), r = cs.right.resolve(pw);
    auto t = cs.top.resolve(ph), b = cs.bottom.resolve(ph);
    auto w = cs.width.resolve(pw), h = cs.height.resolve(ph);
    // Opposite insets set a side that has no length of its own: left 10 and right 30 in a box of
    // 200 give 160.
    if (!w && l && r) w = box.width - *l - *r;
    if (!h && t && b) h = box.height - *t - *b;
    auto sz = natural(c, w, pw, ph);
    float width = w.value_or(sz.width), height = h.value_or(sz.height);
    const auto& m = cs.margin;
    // The left inset wins over the right one, and with neither the child sits at its left margin.
    // In a box of 200, right 10, a right margin of 5 and a width of 50 give x = 135. The vertical
    // axis works the same way.
    float x = l ? *l + m.left : (r ? box.width - *r - m.right - width : m.left);
    float y = t ? *t + m.top : (b ? box.height - *b - m.bottom - height : m.top);
    place(c, {box.x + x, box.y + y, width, height});
  }
}

// Moves the descendants but not the node itself, whose rectangle the caller sets.
void shift(LayoutNode& node, float dx, float dy) {
  for (auto& c : node.children) {
    c.rect.x += dx;
    c.rect.y += dy;
    shift(c, dx, dy);
  }
}

void place(LayoutNode& node, Rect rect) {
  // A subtree whose size has not changed is moved instead of laid out again. This needs the
  // descendants to still hold the rectangles they had when the node was at `previous`: going from
  // y 40 to y 60 adds 20 to each.
  if (node.previous && node.previous->width == rect.width &&
      node.previous->height == rect.height) {
    shift(node, rect.x - node.previous->x, rect.y - node.previous->y);
    node.rect = rect;
    return;
  }
  node.rect = rect;
  const auto& p = node.style.padding;
  // Padding larger than the box leaves an inner side of 0, not a negative one.
  Rect inner{rect.x + p.left, rect.y + p.top, std::max(0.0f, rect.width - horizontal(p)),
             std::max(0.0f, rect.height - vertical(p))};
  if (node.style.display == Display::Grid)
    layout_grid(node, inner);
  else
    layout_flex(node, inner);
  // Reads node.rect, so the rectangle must be set before this call.
  layout_absolute(node);
}

}  // namespace

// The width serves both as the node's outer width and as the base for its percentages. No
// rectangle is written, but the sizes are remembered on the nodes and a later layout can reuse
// them.
Size measure(const LayoutNode& node, std::optional<float> width) {
  return natural(node, width, width, std::nullopt);
}

// The root fills the viewport on each side where its style leaves the length open, and starts at
// the origin, so the rectangles below it are in viewport coordinates.
void layout(LayoutNode& root, Size viewport) {
  const auto& s = root.style;
  float w = s.width.resolve(viewport.width).value_or(viewport.width);
  float h = s.height.resolve(viewport.height).value_or(viewport.height);
  place(root, {0, 0, w, h});
}

}  // namespace korl_ui
