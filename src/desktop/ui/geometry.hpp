// Rectangle arithmetic that the window's drawing and its layout both need: clips are narrowed
// by intersection in layout, and the boxes animations damage are cut to what the window shows.
#pragma once

#include <algorithm>

#include "desktop/ui/layout.hpp"

namespace korl_ui {

inline Rect intersect(const Rect& a, const Rect& b) {
  float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  float x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

}  // namespace korl_ui
