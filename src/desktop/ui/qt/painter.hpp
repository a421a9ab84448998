// Paints a window's laid-out frame with QPainter: shadows, backgrounds, borders with their
// per-corner radii, text, tinted icons and clipping, the overlays last. Used by the host's
// window surface and, offscreen, to paint a frame into an image.
#pragma once

#include <QImage>
#include <QPainter>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "desktop/ui/window.hpp"

class QSvgRenderer;

namespace korl_ui::qt {

// Drawings by asset path, rasterised once per size and tint.
class IconCache {
 public:
  IconCache();
  ~IconCache();
  // Null when the asset source has no such drawing.
  const QImage* icon(const AssetSource* assets, const std::string& path, QSize size, QRgb tint);

 private:
  std::map<std::string, std::unique_ptr<QSvgRenderer>, std::less<>> renderers_;
  std::map<std::tuple<std::string, int, int, QRgb>, QImage> images_;
};

void paint_window(const Window& window, QPainter& painter, IconCache& icons);

// Draws the window at the viewport's size into an image (device pixels = logical × scale).
QImage paint_to_image(Window& window, Size viewport, IconCache& icons, float scale = 1);

}  // namespace korl_ui::qt
