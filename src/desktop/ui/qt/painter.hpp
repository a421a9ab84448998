// Paints a window's laid-out frame with QPainter: shadows, backgrounds, borders with their
// per-corner radii, text, tinted icons and clipping, the overlays last. Used by the host's
// window surface and, offscreen, to paint a frame into an image.
#pragma once

#include <QImage>
#include <QPainter>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/ui/window.hpp"

class QSvgRenderer;

namespace korl_ui::qt {

// What painting keeps between frames: drawings by asset path, rasterised once per size and tint,
// and blurred shadows, rasterised once per shape, blur and colour.
class IconCache {
 public:
  IconCache();
  ~IconCache();
  // Null when the asset source has no such drawing.
  const QImage* icon(const AssetSource* assets, const std::string& path, QSize size, QRgb tint);

  struct Shadows;  // known only to the painter
  Shadows& shadows() { return *shadows_; }

 private:
  std::map<std::string, std::unique_ptr<QSvgRenderer>, std::less<>> renderers_;
  std::map<std::tuple<std::string, int, int, QRgb>, QImage> images_;
  std::unique_ptr<Shadows> shadows_;
};

// Paints the frame; with `dirty`, only what reaches into that part of the window (the painter's
// clip keeps the rest as it was).
void paint_window(const Window& window, QPainter& painter, IconCache& icons,
                  std::optional<Rect> dirty = std::nullopt);

// Whether the frame's root paints every pixel of the viewport opaquely, so that nothing beneath
// it needs clearing first.
bool covers_viewport(const Window& window);

// What a surface painted last, so that a frame that would paint the same picture again leaves
// the surface as it is.
class PaintedFrame {
 public:
  PaintedFrame();
  ~PaintedFrame();
  // The places of the picture that the window's last drawn frame paints otherwise than the
  // frame seen before: none at all when nothing changed, nothing when the whole picture did.
  // The frame is then the one the surface holds.
  std::optional<std::vector<Rect>> changed(const Window& window, float scale = 1);
  // Nothing changed.
  bool unchanged(const Window& window, float scale = 1);
  // The surface lost what it held (resized, exposed anew).
  void forget();

  struct Element;  // what of an element shows, known only to the painter

 private:
  std::vector<Element> elements_;
  std::vector<int> paint_order_;
  float scale_ = 0;
};

// Paints the window's last drawn frame, within `area`, over the picture `held` says the device
// holds: the places that changed, all of the area (first filled with `under` where the frame
// leaves it uncovered) when the picture is new, nothing when nothing changed. The places
// painted.
std::vector<QRect> paint_changes(const Window& window, QPainter& painter, IconCache& icons,
                                 PaintedFrame& held, const QRect& area, const QBrush& under,
                                 float scale = 1);

// Draws the window at the viewport's size into an image (device pixels = logical × scale).
QImage paint_to_image(Window& window, Size viewport, IconCache& icons, float scale = 1);

}  // namespace korl_ui::qt
