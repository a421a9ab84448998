#include "desktop/ui/layout.hpp"

#include <algorithm>
#include <numeric>

namespace korl_ui {

std::optional<float> Length::resolve(std::optional<float> whole) const {
  switch (kind) {
    case Kind::Px:
      return value;
    case Kind::Percent:
      if (whole) return *whole * value / 100.0f;
      return std::nullopt;
    case Kind::Auto:
      break;
  }
  return std::nullopt;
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

float clamp_min(float v, const Length& min, std::optional<float> whole) {
  return std::max(v, min.resolve(whole).value_or(0.0f));
}

// Within the maximum, then at least the minimum.
float clamp_size(float v, const Length& min, const Length& max, std::optional<float> whole) {
  if (auto m = max.resolve(whole)) v = std::min(v, *m);
  return clamp_min(v, min, whole);
}

Size natural(const LayoutNode& node, std::optional<float> width, std::optional<float> parent_w,
             std::optional<float> parent_h);

// The natural size of the content inside the padding, for a given inner width.
Size natural_content(const LayoutNode& node, std::optional<float> inner_w) {
  const auto& s = node.style;
  if (node.children.empty()) return node.measure ? node.measure(inner_w) : Size{};
  std::vector<const LayoutNode*> flow;
  for (const auto& c : node.children)
    if (!c.style.absolute) flow.push_back(&c);
  if (flow.empty()) return {};
  if (s.display == Display::Grid) {
    const int cols = std::max(1, s.grid_columns);
    std::optional<float> cell_w;
    if (inner_w) cell_w = std::max(0.0f, (*inner_w - s.gap * float(cols - 1)) / float(cols));
    float height = 0, widest = 0, row_h = 0;
    for (size_t i = 0; i < flow.size(); ++i) {
      auto sz = natural(*flow[i], cell_w, cell_w, std::nullopt);
      widest = std::max(widest, sz.width);
      row_h = std::max(row_h, sz.height);
      if ((i + 1) % size_t(cols) == 0 || i + 1 == flow.size()) {
        height += row_h + (height > 0 ? s.gap : 0);
        row_h = 0;
      }
    }
    return {inner_w.value_or(widest * float(cols) + s.gap * float(cols - 1)), height};
  }
  float main = 0, cross = 0;
  for (const auto* c : flow) {
    const auto& m = c->style.margin;
    std::optional<float> w;
    if (!is_row(s) && inner_w) w = std::max(0.0f, *inner_w - horizontal(m));
    auto sz = natural(*c, w, inner_w, std::nullopt);
    main += is_row(s) ? sz.width + horizontal(m) : sz.height + vertical(m);
    cross = std::max(cross, is_row(s) ? sz.height + vertical(m) : sz.width + horizontal(m));
  }
  main += s.gap * float(flow.size() - 1);
  return is_row(s) ? Size{main, cross} : Size{cross, main};
}

// The natural outer size of a node: its own lengths where set, else its content's.
Size natural(const LayoutNode& node, std::optional<float> width, std::optional<float> parent_w,
             std::optional<float> parent_h) {
  const auto& s = node.style;
  auto w = s.width.resolve(parent_w);
  auto h = s.height.resolve(parent_h);
  if (!w) w = width;
  Size out;
  if (w && h) {
    out = {*w, *h};
  } else {
    std::optional<float> inner_w;
    if (w) inner_w = std::max(0.0f, *w - horizontal(s.padding));
    auto content = natural_content(node, inner_w);
    // Content wider than the maximum is laid out again at the maximum, where text wraps.
    auto max_w = s.max_width.resolve(parent_w);
    if (!w && max_w && content.width + horizontal(s.padding) > *max_w) {
      w = *max_w;
      content = natural_content(node, std::max(0.0f, *max_w - horizontal(s.padding)));
    }
    out = {w.value_or(content.width + horizontal(s.padding)),
           h.value_or(content.height + vertical(s.padding))};
  }
  out.width = clamp_size(out.width, s.min_width, s.max_width, parent_w);
  out.height = clamp_size(out.height, s.min_height, s.max_height, parent_h);
  return out;
}

void place(LayoutNode& node, Rect rect);

struct Item {
  LayoutNode* node;
  float margin_main = 0;   // both ends
  float margin_cross = 0;  // both ends
  float basis = 0;
  float main = 0;
  float cross = 0;
  bool frozen = false;
};

void layout_flex(LayoutNode& node, Rect inner) {
  const auto& s = node.style;
  const bool row = is_row(s);
  const float inner_main = row ? inner.width : inner.height;
  const float inner_cross = row ? inner.height : inner.width;
  const std::optional<float> pw = inner.width, ph = inner.height;

  std::vector<Item> items;
  for (auto& c : node.children) {
    if (c.style.absolute) continue;
    const auto& cs = c.style;
    Item it{&c, row ? horizontal(cs.margin) : vertical(cs.margin),
            row ? vertical(cs.margin) : horizontal(cs.margin)};
    auto basis = cs.basis.resolve(inner_main);
    if (!basis) basis = (row ? cs.width : cs.height).resolve(inner_main);
    if (!basis) {
      // A column child that stretches wraps its content to the column's width.
      std::optional<float> w;
      if (!row && s.align_items == Align::Stretch && cs.width.is_auto())
        w = std::max(0.0f, inner.width - it.margin_cross);
      auto sz = natural(c, w, pw, ph);
      basis = row ? sz.width : sz.height;
    }
    it.basis = clamp_size(*basis, row ? cs.min_width : cs.min_height,
                          row ? cs.max_width : cs.max_height, inner_main);
    items.push_back(it);
  }

  // Lines: one, or as many as wrapping needs.
  std::vector<std::pair<size_t, size_t>> lines;
  size_t start = 0;
  float used = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    float add = items[i].basis + items[i].margin_main + (i > start ? s.gap : 0);
    if (s.wrap && i > start && used + add > inner_main) {
      lines.push_back({start, i});
      start = i;
      used = items[i].basis + items[i].margin_main;
    } else {
      used += add;
    }
  }
  if (start < items.size()) lines.push_back({start, items.size()});

  float content_main = 0, cross_offset = 0;
  for (auto [begin, end] : lines) {
    const size_t n = end - begin;
    for (size_t i = begin; i < end; ++i) {
      items[i].main = items[i].basis;
      items[i].frozen = false;
    }
    // Grow or shrink; an item held at its minimum is frozen and the rest share the remainder.
    for (size_t round = 0; round <= n; ++round) {
      float sum = s.gap * float(n - 1);
      for (size_t i = begin; i < end; ++i) sum += items[i].main + items[i].margin_main;
      float free = inner_main - sum;
      float weight = 0;
      for (size_t i = begin; i < end; ++i) {
        if (items[i].frozen) continue;
        const auto& cs = items[i].node->style;
        weight += free > 0 ? cs.grow : cs.shrink * items[i].basis;
      }
      if (free == 0 || weight <= 0) break;
      bool clamped = false;
      for (size_t i = begin; i < end; ++i) {
        if (items[i].frozen) continue;
        const auto& cs = items[i].node->style;
        float share = free * (free > 0 ? cs.grow : cs.shrink * items[i].basis) / weight;
        float target = items[i].main + share;
        float min = (row ? cs.min_width : cs.min_height).resolve(inner_main).value_or(0.0f);
        auto max = (row ? cs.max_width : cs.max_height).resolve(inner_main);
        if (max && target > *max && *max >= min) {
          target = *max;
          items[i].frozen = true;
          clamped = true;
        }
        if (target < min) {
          target = min;
          items[i].frozen = true;
          clamped = true;
        }
        items[i].main = target;
      }
      if (!clamped) break;
    }

    // Cross sizes and the line's thickness.
    float line_cross = 0;
    for (size_t i = begin; i < end; ++i) {
      auto& it = items[i];
      const auto& cs = it.node->style;
      auto fixed = (row ? cs.height : cs.width).resolve(inner_cross);
      if (fixed) {
        it.cross = *fixed;
      } else {
        auto sz = natural(*it.node, row ? std::optional<float>(it.main) : std::nullopt, pw, ph);
        it.cross = row ? sz.height : sz.width;
      }
      it.cross = clamp_size(it.cross, row ? cs.min_height : cs.min_width,
                            row ? cs.max_height : cs.max_width, inner_cross);
      line_cross = std::max(line_cross, it.cross + it.margin_cross);
    }
    if (!s.wrap) line_cross = inner_cross;

    float sum = s.gap * float(n - 1);
    for (size_t i = begin; i < end; ++i) sum += items[i].main + items[i].margin_main;
    float leftover = std::max(0.0f, inner_main - sum);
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
        if (n > 1) between += leftover / float(n - 1);
        break;
    }
    for (size_t i = begin; i < end; ++i) {
      auto& it = items[i];
      const auto& cs = it.node->style;
      const auto& m = cs.margin;
      const float main_start = row ? m.left : m.top, main_end = row ? m.right : m.bottom;
      const float cross_start = row ? m.top : m.left;
      float cross = it.cross, offset = cross_start;
      bool auto_cross = (row ? cs.height : cs.width).is_auto();
      switch (s.align_items) {
        case Align::Stretch:
          if (auto_cross)
            cross = clamp_size(line_cross - it.margin_cross, row ? cs.min_height : cs.min_width,
                               row ? cs.max_height : cs.max_width, inner_cross);
          break;
        case Align::Start:
          break;
        case Align::Center:
          offset += (line_cross - cross - it.margin_cross) / 2;
          break;
        case Align::End:
          offset += line_cross - cross - it.margin_cross;
          break;
      }
      pos += main_start;
      Rect r = row ? Rect{inner.x + pos, inner.y + cross_offset + offset, it.main, cross}
                   : Rect{inner.x + cross_offset + offset, inner.y + pos, cross, it.main};
      place(*it.node, r);
      pos += it.main + main_end + between;
    }
    content_main = std::max(content_main, pos - between);
    cross_offset += line_cross + s.gap;
  }
  float content_cross = lines.empty() ? 0 : cross_offset - s.gap;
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

void layout_absolute(LayoutNode& node) {
  const Rect box = node.rect;
  const std::optional<float> pw = box.width, ph = box.height;
  for (auto& c : node.children) {
    if (!c.style.absolute) continue;
    const auto& cs = c.style;
    auto l = cs.left.resolve(pw), r = cs.right.resolve(pw);
    auto t = cs.top.resolve(ph), b = cs.bottom.resolve(ph);
    auto w = cs.width.resolve(pw), h = cs.height.resolve(ph);
    if (!w && l && r) w = box.width - *l - *r;
    if (!h && t && b) h = box.height - *t - *b;
    auto sz = natural(c, w, pw, ph);
    float width = w.value_or(sz.width), height = h.value_or(sz.height);
    const auto& m = cs.margin;
    float x = l ? *l + m.left : (r ? box.width - *r - m.right - width : m.left);
    float y = t ? *t + m.top : (b ? box.height - *b - m.bottom - height : m.top);
    place(c, {box.x + x, box.y + y, width, height});
  }
}

void place(LayoutNode& node, Rect rect) {
  node.rect = rect;
  const auto& p = node.style.padding;
  Rect inner{rect.x + p.left, rect.y + p.top, std::max(0.0f, rect.width - horizontal(p)),
             std::max(0.0f, rect.height - vertical(p))};
  if (node.style.display == Display::Grid)
    layout_grid(node, inner);
  else
    layout_flex(node, inner);
  layout_absolute(node);
}

}  // namespace

void layout(LayoutNode& root, Size viewport) {
  const auto& s = root.style;
  float w = s.width.resolve(viewport.width).value_or(viewport.width);
  float h = s.height.resolve(viewport.height).value_or(viewport.height);
  place(root, {0, 0, w, h});
}

}  // namespace korl_ui
