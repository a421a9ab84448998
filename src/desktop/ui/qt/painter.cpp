#include "desktop/ui/qt/painter.hpp"

#include <QPainterPath>
#include <QSvgRenderer>
#include <algorithm>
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
void paint_shadow(QPainter& p, const QRectF& box, Corners radii, const Shadow& s) {
  const int steps = std::clamp(int(s.blur_radius / 2), 1, 8);
  QColor color = to_qcolor(s.color);
  const qreal alpha = color.alphaF() / steps;
  color.setAlphaF(alpha);
  QRectF base = box.translated(qreal(s.offset_x), qreal(s.offset_y))
                    .adjusted(-qreal(s.spread_radius), -qreal(s.spread_radius),
                              qreal(s.spread_radius), qreal(s.spread_radius));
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

struct Painter {
  const Window& window;
  QPainter& p;
  IconCache& icons;
  const std::vector<Window::Node>& nodes;

  void node(int i) {
    const auto& n = nodes[size_t(i)];
    const bool faded = n.paint.opacity < 1;
    const bool turned = n.paint.rotation != 0;
    if (n.paint.opacity <= 0) return;
    if (faded || turned) p.save();
    if (faded) p.setOpacity(p.opacity() * qreal(n.paint.opacity));
    if (turned) {
      const QPointF centre = to_qrect(n.bounds).center();
      p.translate(centre);
      p.rotate(qreal(n.paint.rotation) * 180 / M_PI);
      p.translate(-centre);
    }
    const QRectF box = to_qrect(n.bounds);
    const float reach = shadow_reach(n.paint);
    const Rect seen{n.bounds.x - reach, n.bounds.y - reach, n.bounds.width + 2 * reach,
                    n.bounds.height + 2 * reach};
    const bool visible = seen.x < n.clip.x + n.clip.width && seen.x + seen.width > n.clip.x &&
                         seen.y < n.clip.y + n.clip.height && seen.y + seen.height > n.clip.y;
    if (visible) own(n, box);
    const bool clips = n.style.clips();
    if (clips) {
      p.save();
      const bool both = n.style.overflow_x != Overflow::Visible &&
                        n.style.overflow_y != Overflow::Visible;
      QRectF area = box;
      constexpr qreal far = 1e7;  // an axis that lets content show past the box
      if (n.style.overflow_x == Overflow::Visible) area.setLeft(-far), area.setRight(far);
      if (n.style.overflow_y == Overflow::Visible) area.setTop(-far), area.setBottom(far);
      if (both && n.paint.radii.any())
        p.setClipPath(rounded(box, n.paint.radii), Qt::IntersectClip);
      else
        p.setClipRect(area, Qt::IntersectClip);
    }
    for (int c : n.children)
      if (!nodes[size_t(c)].deferred) node(c);
    if (clips) p.restore();
    if (faded || turned) p.restore();
  }

  void own(const Window::Node& n, const QRectF& box) {
    const auto& paint = n.paint;
    for (const auto& s : paint.shadows)
      if (!s.inset && s.color.visible()) paint_shadow(p, box, paint.radii, s);
    const bool round = paint.radii.any();
    if (paint.background && paint.background->visible()) {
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
      p.save();
      if (!n.style.clips() && n.resolved.wrap == TextWrap::Truncate)
        p.setClipRect(box, Qt::IntersectClip);
      draw_text(p, *n.shaped, content, n.resolved.align,
                float(box.width()) - pad.left - pad.right);
      p.restore();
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

IconCache::IconCache() = default;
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

void paint_window(const Window& window, QPainter& painter, IconCache& icons) {
  const auto& nodes = window.nodes();
  if (nodes.empty() || window.paint_order().empty()) return;
  painter.setRenderHint(QPainter::Antialiasing);
  Painter p{window, painter, icons, nodes};
  p.node(0);
  // The overlays, each above the tree and the ones before it.
  for (int i : window.paint_order())
    if (nodes[size_t(i)].deferred) p.node(i);
}

QImage paint_to_image(Window& window, Size viewport, IconCache& icons, float scale) {
  window.draw(viewport);
  QImage image(int(std::lround(viewport.width * scale)), int(std::lround(viewport.height * scale)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(qreal(scale));
  image.fill(Qt::white);
  QPainter painter(&image);
  paint_window(window, painter, icons);
  return image;
}

}  // namespace korl_ui::qt
