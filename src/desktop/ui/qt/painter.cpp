#include "desktop/ui/qt/painter.hpp"

#include <QPainterPath>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <cmath>

#include "desktop/ui/qt/color.hpp"
#include "desktop/ui/qt/text.hpp"

namespace korl_ui::qt {

namespace {

QRectF to_qrect(const Rect& r) {
  return {qreal(r.x), qreal(r.y), qreal(r.width), qreal(r.height)};
}

// A rectangle with its own radius at each corner; radii too large for the sides shrink together,
// so a radius of 9999 makes a pill or a circle.
QPainterPath rounded(const QRectF& r, Corners c) {
  QPainterPath path;
  const qreal w = r.width(), h = r.height();
  qreal tl = c.top_left, tr = c.top_right, br = c.bottom_right, bl = c.bottom_left;
  qreal scale = 1;
  auto fit = [&](qreal side, qreal a, qreal b) {
    if (a + b > side && a + b > 0) scale = std::min(scale, side / (a + b));
  };
  fit(w, tl, tr);
  fit(w, bl, br);
  fit(h, tl, bl);
  fit(h, tr, br);
  tl *= scale, tr *= scale, br *= scale, bl *= scale;
  path.moveTo(r.left() + tl, r.top());
  path.lineTo(r.right() - tr, r.top());
  if (tr > 0) path.arcTo(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr, 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  if (br > 0) path.arcTo(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  if (bl > 0) path.arcTo(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
  path.lineTo(r.left(), r.top() + tl);
  if (tl > 0) path.arcTo(r.left(), r.top(), 2 * tl, 2 * tl, 180, -90);
  path.closeSubpath();
  return path;
}

Corners inset_corners(Corners c, const Edges& e) {
  return {std::max(0.0f, c.top_left - std::max(e.left, e.top)),
          std::max(0.0f, c.top_right - std::max(e.right, e.top)),
          std::max(0.0f, c.bottom_right - std::max(e.right, e.bottom)),
          std::max(0.0f, c.bottom_left - std::max(e.left, e.bottom))};
}

Corners grown(Corners c, float by) {
  auto g = [by](float r) { return std::max(0.0f, r + by); };
  return {g(c.top_left), g(c.top_right), g(c.bottom_right), g(c.bottom_left)};
}

float shadow_reach(const Paint& paint) {
  float reach = 0;
  for (const auto& s : paint.shadows)
    if (!s.inset)
      reach = std::max(reach, s.blur_radius + std::abs(s.spread_radius) +
                                  std::max(std::abs(s.offset_x), std::abs(s.offset_y)));
  return reach;
}

// A blurred shadow as layers of rounded rectangles that fade outwards: the blur radius spread
// evenly over a few steps, their alphas adding up to the shadow's.
void paint_shadow_layers(QPainter& p, const QRectF& base, Corners radii, const Shadow& s) {
  const int steps = std::clamp(int(s.blur_radius / 2), 1, 8);
  QColor color = to_qcolor(s.color);
  const qreal alpha = color.alphaF() / steps;
  color.setAlphaF(alpha);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  for (int i = 0; i < steps; ++i) {
    // From half the blur inside the shape to half of it outside.
    const qreal grow = steps == 1 ? 0 : qreal(s.blur_radius) * (qreal(i) / (steps - 1) - 0.5);
    p.drawPath(rounded(base.adjusted(-grow, -grow, grow, grow),
                       grown(radii, s.spread_radius + float(grow))));
  }
  p.setBrush(Qt::NoBrush);
}

QRectF shadow_base(const QRectF& box, const Shadow& s) {
  return box.translated(qreal(s.offset_x), qreal(s.offset_y))
      .adjusted(-qreal(s.spread_radius), -qreal(s.spread_radius), qreal(s.spread_radius),
                qreal(s.spread_radius));
}

}  // namespace

// Shadows as images in device pixels. A shadow's layers are many large antialiased fills; the
// same card casts the same shadow frame after frame, so it is rasterised once and copied. The
// image depends on where the shape falls within a pixel, so that is part of its key.
struct IconCache::Shadows {
  using Key = std::array<float, 16>;
  struct Entry {
    QImage image;
    uint64_t used = 0;  // the last painting that drew it
  };
  // Roughly what the kept images may take.
  static constexpr qsizetype kBudget = 32 * 1024 * 1024;
  std::map<Key, Entry> entries;
  qsizetype bytes = 0;
  uint64_t painting = 0;

  void draw(QPainter& p, const QRectF& box, Corners radii, const Shadow& s) {
    const QRectF base = shadow_base(box, s);
    const QTransform device = p.deviceTransform();
    // A turned painter would turn the pixels too: such a shadow is painted as it is.
    if (device.type() > QTransform::TxScale) {
      paint_shadow_layers(p, base, radii, s);
      return;
    }
    // The outermost layer reaches half the blur out; antialiasing a pixel further.
    const qreal reach = qreal(s.blur_radius) / 2 + 2;
    const QRectF area = device.mapRect(base.adjusted(-reach, -reach, reach, reach));
    const qreal left = std::floor(area.left()), top = std::floor(area.top());
    const QSize size(int(std::ceil(area.right()) - left), int(std::ceil(area.bottom()) - top));
    if (size.isEmpty()) return;
    const Key key{float(base.width()),  float(base.height()),    radii.top_left,
                  radii.top_right,      radii.bottom_right,      radii.bottom_left,
                  s.blur_radius,        s.spread_radius,         s.color.h,
                  s.color.s,            s.color.l,               s.color.a,
                  float(device.m11()),  float(device.m22()),     float(area.left() - left),
                  float(area.top() - top)};
    auto it = entries.find(key);
    if (it == entries.end()) {
      QImage image(size, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      {
        QPainter ip(&image);
        ip.setRenderHint(QPainter::Antialiasing);
        ip.setTransform(device * QTransform::fromTranslate(-left, -top));
        paint_shadow_layers(ip, base, radii, s);
      }
      bytes += image.sizeInBytes();
      it = entries.emplace(key, Entry{std::move(image), painting}).first;
      evict();
    }
    it->second.used = painting;
    // Copied pixel for pixel: the painter draws it in device coordinates.
    p.save();
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1;
    p.setWorldTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
    p.drawImage(QPointF(left, top), it->second.image);
    p.restore();
  }

  // The least recently drawn go first; none that this painting drew.
  void evict() {
    while (bytes > kBudget) {
      auto oldest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.used != painting &&
            (oldest == entries.end() || it->second.used < oldest->second.used))
          oldest = it;
      if (oldest == entries.end()) return;
      bytes -= oldest->second.image.sizeInBytes();
      entries.erase(oldest);
    }
  }
};

namespace {

void paint_inset_shadow(QPainter& p, const QPainterPath& shape, const QRectF& box, Corners radii,
                        const Shadow& s) {
  p.save();
  p.setClipPath(shape, Qt::IntersectClip);
  const int steps = std::clamp(int(s.blur_radius / 2), 1, 8);
  QColor color = to_qcolor(s.color);
  color.setAlphaF(color.alphaF() / steps);
  const qreal far = qreal(s.blur_radius + std::abs(s.offset_x) + std::abs(s.offset_y)) + 4;
  for (int i = 0; i < steps; ++i) {
    const qreal grow = steps == 1 ? 0 : qreal(s.blur_radius) * (qreal(i) / (steps - 1) - 0.5);
    const qreal in = qreal(s.spread_radius) + grow;
    QRectF hole = box.translated(qreal(s.offset_x), qreal(s.offset_y)).adjusted(in, in, -in, -in);
    QPainterPath frame;
    frame.addRect(box.adjusted(-far, -far, far, far));
    frame.addPath(rounded(hole, grown(radii, -float(in))));
    frame.setFillRule(Qt::OddEvenFill);
    p.fillPath(frame, color);
  }
  p.restore();
}

void paint_border(QPainter& p, const QRectF& box, const Paint& paint) {
  const Edges& e = paint.border;
  if ((e.top <= 0 && e.right <= 0 && e.bottom <= 0 && e.left <= 0) || !paint.border_color.visible())
    return;
  const QColor color = to_qcolor(paint.border_color);
  const bool uniform = e.top == e.right && e.top == e.bottom && e.top == e.left;
  if (paint.border_style == BorderStyle::Dashed && uniform) {
    const qreal w = e.top;
    QPen pen(color, w, Qt::DashLine);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(
        rounded(box.adjusted(w / 2, w / 2, -w / 2, -w / 2), grown(paint.radii, -float(w) / 2)));
    p.setPen(Qt::NoPen);
    return;
  }
  if (!paint.radii.any()) {
    // Square corners: each side is a plain rectangle.
    if (e.top > 0) p.fillRect(QRectF(box.left(), box.top(), box.width(), e.top), color);
    if (e.bottom > 0)
      p.fillRect(QRectF(box.left(), box.bottom() - e.bottom, box.width(), e.bottom), color);
    if (e.left > 0)
      p.fillRect(QRectF(box.left(), box.top() + e.top, e.left, box.height() - e.top - e.bottom),
                 color);
    if (e.right > 0)
      p.fillRect(QRectF(box.right() - e.right, box.top() + e.top, e.right,
                        box.height() - e.top - e.bottom),
                 color);
    return;
  }
  QPainterPath ring = rounded(box, paint.radii);
  QRectF inner = box.adjusted(e.left, e.top, -e.right, -e.bottom);
  if (inner.width() > 0 && inner.height() > 0)
    ring.addPath(rounded(inner, inset_corners(paint.radii, e)));
  ring.setFillRule(Qt::OddEvenFill);
  p.fillPath(ring, color);
}

bool meets(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height &&
         a.y + a.height > b.y;
}

bool empty(const Rect& r) {
  return r.width <= 0 || r.height <= 0;
}

Rect united(const Rect& a, const Rect& b) {
  if (empty(a)) return b;
  if (empty(b)) return a;
  const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const float x1 = std::max(a.x + a.width, b.x + b.width),
              y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool within(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// What glyphs may reach past a shaped text's box: overhangs, accents above the line.
constexpr float kInkX = 3, kInkY = 2;

Rect text_ink(const ShapedText& text, float x, float y, float box_width) {
  const Size size = text.size();
  return {x - kInkX, y - kInkY, std::max(size.width, box_width) + 2 * kInkX,
          size.height + 2 * kInkY};
}

// Where an element's own painting can put pixels, its children aside.
Rect own_reach(const Window::Node& n) {
  const auto& paint = n.paint;
  Rect r;
  const bool filled = (paint.background && paint.background->visible()) ||
                      (paint.border_color.visible() &&
                       (paint.border.top > 0 || paint.border.right > 0 ||
                        paint.border.bottom > 0 || paint.border.left > 0)) ||
                      n.svg;
  if (filled) r = n.bounds;
  for (const auto& s : paint.shadows) {
    if (!s.color.visible()) continue;
    if (s.inset) {
      r = united(r, n.bounds);
      continue;
    }
    const float reach = shadow_reach(paint);
    r = united(r, {n.bounds.x - reach, n.bounds.y - reach, n.bounds.width + 2 * reach,
                   n.bounds.height + 2 * reach});
  }
  const auto& pad = n.style.padding;
  if (n.shaped)
    r = united(r, text_ink(*n.shaped, n.bounds.x + pad.left, n.bounds.y + pad.top,
                           n.bounds.width - pad.left - pad.right));
  for (const auto& item : n.painted)
    r = united(r, item.text ? text_ink(*item.text, item.rect.x, item.rect.y, 0) : item.rect);
  return r;
}

// The four corner squares of a rounded box, where a rounded clip cuts and a square one does not.
bool reaches_a_corner(const Rect& r, const Rect& box, const Corners& c) {
  const Rect corners[] = {{box.x, box.y, c.top_left, c.top_left},
                          {box.x + box.width - c.top_right, box.y, c.top_right, c.top_right},
                          {box.x + box.width - c.bottom_right, box.y + box.height - c.bottom_right,
                           c.bottom_right, c.bottom_right},
                          {box.x, box.y + box.height - c.bottom_left, c.bottom_left, c.bottom_left}};
  for (const auto& corner : corners)
    if (!empty(corner) && meets(r, corner)) return true;
  return false;
}

// Where an element and its children can put pixels (their clips applied; deferred layers
// apart), for every element of the frame.
Rect measure_reach(const std::vector<Window::Node>& nodes, std::vector<Rect>& reach, int i) {
  const auto& n = nodes[size_t(i)];
  if (n.paint.opacity <= 0) return reach[size_t(i)] = {};
  Rect inner;
  for (int c : n.children)
    if (!nodes[size_t(c)].deferred) inner = united(inner, measure_reach(nodes, reach, c));
  if (!empty(inner) && n.style.clips()) {
    Rect area = inner;
    if (n.style.overflow_x != Overflow::Visible) {
      const float x0 = std::max(area.x, n.bounds.x),
                  x1 = std::min(area.x + area.width, n.bounds.x + n.bounds.width);
      area.x = x0, area.width = std::max(0.0f, x1 - x0);
    }
    if (n.style.overflow_y != Overflow::Visible) {
      const float y0 = std::max(area.y, n.bounds.y),
                  y1 = std::min(area.y + area.height, n.bounds.y + n.bounds.height);
      area.y = y0, area.height = std::max(0.0f, y1 - y0);
    }
    inner = area;
  }
  Rect r = united(own_reach(n), inner);
  if (n.paint.rotation != 0 && !empty(r)) {
    // Turned about the box's centre: anywhere within the circle through the farthest corner.
    const float cx = n.bounds.x + n.bounds.width / 2, cy = n.bounds.y + n.bounds.height / 2;
    const float dx = std::max(std::abs(r.x - cx), std::abs(r.x + r.width - cx)),
                dy = std::max(std::abs(r.y - cy), std::abs(r.y + r.height - cy));
    const float radius = std::hypot(dx, dy) + 1;
    r = {cx - radius, cy - radius, 2 * radius, 2 * radius};
  }
  return reach[size_t(i)] = r;
}

std::vector<Rect> reaches(const Window& window) {
  const auto& nodes = window.nodes();
  std::vector<Rect> reach(nodes.size());
  if (nodes.empty()) return reach;
  measure_reach(nodes, reach, 0);
  for (int i : window.paint_order())
    if (nodes[size_t(i)].deferred) measure_reach(nodes, reach, i);
  return reach;
}

struct Painter {
  const Window& window;
  QPainter& p;
  IconCache& icons;
  const std::vector<Window::Node>& nodes;
  // What of the window is painted; elements wholly outside it are skipped.
  std::optional<Rect> dirty;
  int turned = 0;  // turned elements around the one painted: their boxes are not where they lie
  // Per element, where it and its children can put pixels: a clip that would cut nothing is
  // left out, for each one costs the raster engine a mask as soon as a rounded clip lies
  // around it.
  std::vector<Rect> reach = reaches(window);

  // Whether the children's painting stays inside the box (and off its rounded corners), so
  // that clipping them to it changes nothing.
  // Judged in device pixels: the clip keeps the pixels whose centres lie in the box, and an
  // edge that falls inside a pixel colours all of it.
  bool children_inside(const Window::Node& n, bool rounded_clip) const {
    const QTransform& device = p.deviceTransform();
    if (turned > 0 || device.type() > QTransform::TxScale) return false;
    const QRectF d = device.mapRect(to_qrect(n.bounds));
    constexpr qreal far = 1e9;
    const bool x = n.style.overflow_x != Overflow::Visible,
               y = n.style.overflow_y != Overflow::Visible;
    const qreal left = x ? std::round(d.left()) : -far, right = x ? std::round(d.right()) : far,
                top = y ? std::round(d.top()) : -far, bottom = y ? std::round(d.bottom()) : far;
    for (int c : n.children) {
      if (nodes[size_t(c)].deferred) continue;
      const Rect& r = reach[size_t(c)];
      if (empty(r)) continue;
      const QRectF cd = device.mapRect(to_qrect(r));
      if (std::floor(cd.left()) < left || std::ceil(cd.right()) > right ||
          std::floor(cd.top()) < top || std::ceil(cd.bottom()) > bottom)
        return false;
      if (rounded_clip &&
          reaches_a_corner({r.x - 1, r.y - 1, r.width + 2, r.height + 2}, n.bounds, n.paint.radii))
        return false;
    }
    return true;
  }

  // Whether an element's opaque square background, drawn after this box's own, hides all of
  // the box that can be seen: then the box's background is not filled first.
  bool hides(int i, const Rect& seen, int depth = 0) const {
    const auto& n = nodes[size_t(i)];
    if (n.deferred || n.paint.opacity < 1 || n.paint.rotation != 0 || !within(seen, n.clip))
      return false;
    if (n.paint.background && n.paint.background->a >= 1 && !n.paint.radii.any() &&
        within(seen, n.bounds) && pixel_aligned(n.bounds))
      return true;
    if (depth >= 4 || !within(seen, n.bounds)) return false;
    for (int c : n.children)
      if (hides(c, seen, depth + 1)) return true;
    return false;
  }
  bool covered(const Window::Node& n) const {
    if (p.opacity() < 1 || turned > 0) return false;
    const Rect seen = intersect_rect(n.bounds, n.clip);
    if (empty(seen)) return false;
    for (int c : n.children)
      if (hides(c, seen)) return true;
    return false;
  }
  // A box whose edges fall on device pixels: its antialiased fill leaves no edge pixel half
  // covered, through which what lies beneath would show.
  bool pixel_aligned(const Rect& r) const {
    const QRectF d = p.deviceTransform().mapRect(to_qrect(r));
    auto whole = [](qreal v) { return v == std::round(v); };
    return p.deviceTransform().type() <= QTransform::TxScale && whole(d.left()) &&
           whole(d.top()) && whole(d.right()) && whole(d.bottom());
  }
  static Rect intersect_rect(const Rect& a, const Rect& b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.x + a.width, b.x + b.width),
                y1 = std::min(a.y + a.height, b.y + b.height);
    return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
  }

  // Whether the box, as laid out, can show in the part of the window that is painted.
  bool shows(const Rect& r, const Rect& clip) const {
    if (!meets(r, clip)) return false;
    return turned > 0 || !dirty || meets(r, *dirty);
  }

  void node(int i) {
    const auto& n = nodes[size_t(i)];
    const bool faded = n.paint.opacity < 1;
    const bool turns = n.paint.rotation != 0;
    if (n.paint.opacity <= 0) return;
    if (faded || turns) p.save();
    if (faded) p.setOpacity(p.opacity() * qreal(n.paint.opacity));
    if (turns) {
      const QPointF centre = to_qrect(n.bounds).center();
      p.translate(centre);
      p.rotate(qreal(n.paint.rotation) * 180 / M_PI);
      p.translate(-centre);
      ++turned;
    }
    const QRectF box = to_qrect(n.bounds);
    const float reach = shadow_reach(n.paint);
    const Rect seen{n.bounds.x - reach, n.bounds.y - reach, n.bounds.width + 2 * reach,
                    n.bounds.height + 2 * reach};
    if (shows(seen, n.clip)) own(n, box);
    const bool both = n.style.overflow_x != Overflow::Visible &&
                      n.style.overflow_y != Overflow::Visible;
    const bool rounded_clip = both && n.paint.radii.any();
    const bool clips = n.style.clips() && !children_inside(n, rounded_clip);
    // Children clipped to a box that does not show cannot show either.
    if (!(both && !shows(n.bounds, n.clip))) {
      if (clips) {
        p.save();
        QRectF area = box;
        constexpr qreal far = 1e7;  // an axis that lets content show past the box
        if (n.style.overflow_x == Overflow::Visible) area.setLeft(-far), area.setRight(far);
        if (n.style.overflow_y == Overflow::Visible) area.setTop(-far), area.setBottom(far);
        if (rounded_clip)
          p.setClipPath(rounded(box, n.paint.radii), Qt::IntersectClip);
        else
          p.setClipRect(area, Qt::IntersectClip);
      }
      for (int c : n.children)
        if (!nodes[size_t(c)].deferred) node(c);
      if (clips) p.restore();
    }
    if (turns) --turned;
    if (faded || turns) p.restore();
  }

  void own(const Window::Node& n, const QRectF& box) {
    const auto& paint = n.paint;
    for (const auto& s : paint.shadows)
      if (!s.inset && s.color.visible()) icons.shadows().draw(p, box, paint.radii, s);
    const bool round = paint.radii.any();
    if (paint.background && paint.background->visible() && !covered(n)) {
      const QColor bg = to_qcolor(*paint.background);
      if (round)
        p.fillPath(rounded(box, paint.radii), bg);
      else
        p.fillRect(box, bg);
    }
    for (const auto& s : paint.shadows)
      if (s.inset && s.color.visible())
        paint_inset_shadow(p, rounded(box, paint.radii), box, paint.radii, s);
    paint_border(p, box, paint);
    const auto& pad = n.style.padding;
    const QPointF content(box.left() + pad.left, box.top() + pad.top);
    if (n.shaped) {
      // A cut text is kept inside its box; one that fits with room to spare for the glyphs'
      // overhang needs no clip, which costs the raster engine a mask.
      const Size size = n.shaped->size();
      constexpr qreal kOverhang = 3;
      const bool fits = content.x() + size.width + kOverhang <= box.right() &&
                        content.y() + size.height <= box.bottom() &&
                        content.x() - kOverhang >= box.left() && content.y() >= box.top();
      const bool cut = !n.style.clips() && n.resolved.wrap == TextWrap::Truncate && !fits;
      if (cut) {
        p.save();
        p.setClipRect(box, Qt::IntersectClip);
      }
      draw_text(p, *n.shaped, content, n.resolved.align,
                float(box.width()) - pad.left - pad.right);
      if (cut) p.restore();
    }
    if (n.svg) {
      const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1;
      const QRectF area(
          content, QSizeF(box.width() - pad.left - pad.right, box.height() - pad.top - pad.bottom));
      const QSize px(int(std::lround(area.width() * dpr)), int(std::lround(area.height() * dpr)));
      if (px.width() > 0 && px.height() > 0)
        if (const QImage* img =
                icons.icon(window.app().assets(), *n.svg, px, to_qcolor(n.resolved.color).rgba()))
          p.drawImage(area, *img);
    }
    // What a custom element painted once it was laid out.
    for (const auto& item : n.painted) {
      if (item.text)
        draw_text(p, *item.text, QPointF(qreal(item.rect.x), qreal(item.rect.y)));
      else if (item.radii.any())
        p.fillPath(rounded(to_qrect(item.rect), item.radii), to_qcolor(item.color));
      else
        p.fillRect(to_qrect(item.rect), to_qcolor(item.color));
    }
  }
};

}  // namespace

IconCache::IconCache() : shadows_(std::make_unique<Shadows>()) {}
IconCache::~IconCache() = default;

const QImage* IconCache::icon(const AssetSource* assets, const std::string& path, QSize size,
                              QRgb tint) {
  auto key = std::make_tuple(path, size.width(), size.height(), tint);
  if (auto it = images_.find(key); it != images_.end()) return &it->second;
  auto found = renderers_.find(path);
  if (found == renderers_.end()) {
    std::unique_ptr<QSvgRenderer> renderer;
    if (assets) {
      if (auto bytes = assets->load(path)) {
        renderer =
            std::make_unique<QSvgRenderer>(QByteArray(bytes->data(), qsizetype(bytes->size())));
        if (!renderer->isValid()) renderer.reset();
      }
    }
    found = renderers_.emplace(path, std::move(renderer)).first;
  }
  if (!found->second) return nullptr;
  // The drawing is a mask: whatever colours it has, it shows in the tint.
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    found->second->render(&p, QRectF(0, 0, size.width(), size.height()));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), QColor::fromRgba(tint));
  }
  return &images_.emplace(std::move(key), std::move(image)).first->second;
}

void paint_window(const Window& window, QPainter& painter, IconCache& icons,
                  std::optional<Rect> dirty) {
  const auto& nodes = window.nodes();
  if (nodes.empty() || window.paint_order().empty()) return;
  painter.setRenderHint(QPainter::Antialiasing);
  ++icons.shadows().painting;
  Painter p{window, painter, icons, nodes, dirty};
  p.node(0);
  // The overlays, each above the tree and the ones before it.
  for (int i : window.paint_order())
    if (nodes[size_t(i)].deferred) p.node(i);
}

bool covers_viewport(const Window& window) {
  const auto& nodes = window.nodes();
  if (nodes.empty()) return false;
  const auto& root = nodes.front();
  const Size v = window.viewport();
  return root.paint.background && root.paint.background->a >= 1 && root.paint.opacity >= 1 &&
         root.paint.rotation == 0 && !root.paint.radii.any() && root.bounds.x <= 0 &&
         root.bounds.y <= 0 && root.bounds.x + root.bounds.width >= v.width &&
         root.bounds.y + root.bounds.height >= v.height;
}

// What of an element shows: everything the painter reads of it. Shaped texts are compared by
// identity: the text system hands out the same shape for the same text in the same style, and
// holding it here keeps another from taking its address.
struct PaintedFrame::Element {
  int parent = -1;
  bool deferred = false;
  Rect bounds, clip;
  Paint paint;
  Edges padding;
  Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
  std::shared_ptr<const ShapedText> shaped;
  TextAlign align = TextAlign::Left;
  TextWrap wrap = TextWrap::Wrap;
  Color tint;
  std::optional<std::string> svg;
  std::vector<PaintContext::Item> painted;
  std::vector<int> children;
  Rect reach;  // where it and its children put pixels
};

namespace {

bool same_edges(const Edges& a, const Edges& b) {
  return a.top == b.top && a.right == b.right && a.bottom == b.bottom && a.left == b.left;
}

bool same_corners(const Corners& a, const Corners& b) {
  return a.top_left == b.top_left && a.top_right == b.top_right &&
         a.bottom_right == b.bottom_right && a.bottom_left == b.bottom_left;
}

bool same_paint(const Paint& a, const Paint& b) {
  return a.background == b.background && same_edges(a.border, b.border) &&
         a.border_color == b.border_color && a.border_style == b.border_style &&
         same_corners(a.radii, b.radii) && a.opacity == b.opacity && a.shadows == b.shadows &&
         a.rotation == b.rotation;
}

bool same_items(const std::vector<PaintContext::Item>& a,
                const std::vector<PaintContext::Item>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.rect == y.rect && x.color == y.color && same_corners(x.radii, y.radii) &&
           x.text == y.text;
  });
}

bool same(const PaintedFrame::Element& e, const Window::Node& n) {
  return e.parent == n.parent && e.deferred == n.deferred.has_value() && e.bounds == n.bounds &&
         e.clip == n.clip && same_paint(e.paint, n.paint) && same_edges(e.padding, n.style.padding) &&
         e.overflow_x == n.style.overflow_x && e.overflow_y == n.style.overflow_y &&
         e.shaped == n.shaped && e.align == n.resolved.align && e.wrap == n.resolved.wrap &&
         e.tint == n.resolved.color && e.svg == n.svg && same_items(e.painted, n.painted) &&
         e.children == n.children;
}

}  // namespace

PaintedFrame::PaintedFrame() = default;
PaintedFrame::~PaintedFrame() = default;

namespace {

// Changed places that lie close together are painted as one; so many that they would cost more
// apart than together are painted as their bounding box.
std::vector<Rect> merged(std::vector<Rect> parts) {
  constexpr float kNear = 16;
  constexpr size_t kMost = 16;
  auto near = [](const Rect& a, const Rect& b) {
    return meets({a.x - kNear, a.y - kNear, a.width + 2 * kNear, a.height + 2 * kNear}, b);
  };
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 0; i < parts.size() && !again; ++i)
      for (size_t j = i + 1; j < parts.size() && !again; ++j)
        if (near(parts[i], parts[j])) {
          parts[i] = united(parts[i], parts[j]);
          parts.erase(parts.begin() + long(j));
          again = true;
        }
  }
  if (parts.size() > kMost) {
    Rect all;
    for (const auto& r : parts) all = united(all, r);
    parts = {all};
  }
  return parts;
}

}  // namespace

std::optional<std::vector<Rect>> PaintedFrame::changed(const Window& window, float scale) {
  const auto& nodes = window.nodes();
  const std::vector<Rect> reach = reaches(window);
  // Another tree: elements cannot be matched one to one, and the whole picture is new.
  bool matched = scale == scale_ && nodes.size() == elements_.size() && !nodes.empty() &&
                 paint_order_ == window.paint_order();
  for (size_t i = 0; matched && i < nodes.size(); ++i)
    matched = elements_[i].parent == nodes[i].parent && elements_[i].children == nodes[i].children;
  // An element that paints otherwise changes where it and its children painted and now paint.
  std::optional<std::vector<Rect>> changes;
  if (matched) {
    changes.emplace();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (same(elements_[i], nodes[i])) continue;
      for (const Rect& r : {elements_[i].reach, reach[i]})
        if (!empty(r)) changes->push_back(r);
    }
    if (changes->empty()) return changes;
    *changes = merged(std::move(*changes));
  }
  scale_ = scale;
  paint_order_ = window.paint_order();
  elements_.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    auto& e = elements_[i];
    e = {n.parent,     n.deferred.has_value(), n.bounds,         n.clip,
         n.paint,      n.style.padding,        n.style.overflow_x, n.style.overflow_y,
         n.shaped,     n.resolved.align,       n.resolved.wrap,  n.resolved.color,
         n.svg,        n.painted,              n.children,       reach[i]};
  }
  return changes;
}

bool PaintedFrame::unchanged(const Window& window, float scale) {
  const auto changes = changed(window, scale);
  return changes && changes->empty();
}

std::vector<QRect> paint_changes(const Window& window, QPainter& painter, IconCache& icons,
                                 PaintedFrame& held, const QRect& area, const QBrush& under,
                                 float scale) {
  std::vector<QRect> parts;
  const Size v = window.viewport();
  const QRect shown(0, 0, int(std::ceil(v.width)), int(std::ceil(v.height)));
  bool whole = true;  // every change that shows lies in the area
  if (const auto changes = held.changed(window, scale)) {
    for (const Rect& r : *changes) {
      // A pixel round each, for edges that fall inside device pixels.
      const QRect changed =
          QRectF(r.x, r.y, r.width, r.height).toAlignedRect().adjusted(-1, -1, 1, 1) & shown;
      const QRect part = changed & area;
      whole = whole && part == changed;
      if (!part.isEmpty()) parts.push_back(part);
    }
  } else {
    parts.push_back(area);
    whole = area.contains(shown);
  }
  const bool covered = covers_viewport(window);
  for (const QRect& part : parts) {
    painter.save();
    painter.setClipRect(part);
    if (!covered) painter.fillRect(part, under);
    paint_window(window, painter, icons,
                 Rect{float(part.x()), float(part.y()), float(part.width()), float(part.height())});
    painter.restore();
  }
  // A change outside the area was not painted: the picture is not the frame's, and the next
  // painting paints all of it.
  if (!whole) held.forget();
  return parts;
}

void PaintedFrame::forget() {
  elements_.clear();
  paint_order_.clear();
  scale_ = 0;
}

QImage paint_to_image(Window& window, Size viewport, IconCache& icons, float scale) {
  window.draw(viewport);
  QImage image(int(std::lround(viewport.width * scale)), int(std::lround(viewport.height * scale)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(qreal(scale));
  // A root that paints every pixel leaves nothing of the white to be seen.
  if (!covers_viewport(window)) image.fill(Qt::white);
  QPainter painter(&image);
  paint_window(window, painter, icons);
  return image;
}

}  // namespace korl_ui::qt
