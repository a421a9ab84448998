// The layer's colours as Qt's.
#pragma once

#include <QColor>
#include <algorithm>

#include "desktop/ui/style.hpp"

namespace korl_ui::qt {

// Hue wraps by its fraction: 1.25 becomes 0.25, and -0.25 becomes 0.75 after adding one;
// saturation, lightness and alpha are clamped.
inline QColor to_qcolor(const Color& c) {
  float h = c.h - float(int(c.h));
  if (h < 0) h += 1;
  return QColor::fromHslF(std::clamp(h, 0.0f, 1.0f), std::clamp(c.s, 0.0f, 1.0f),
                          std::clamp(c.l, 0.0f, 1.0f), std::clamp(c.a, 0.0f, 1.0f));
}

}  // namespace korl_ui::qt
