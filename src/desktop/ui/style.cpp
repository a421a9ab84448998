/*
 * Converts packed RGBA colours to hue, saturation and lightness, and lays an element's partial
 * text style over the inherited one.
 */
#include "desktop/ui/style.hpp"

#include <algorithm>

namespace korl_ui {

Color Color::rgba(uint32_t value) {
  const float r = float((value >> 24) & 0xff) / 255.0f, g = float((value >> 16) & 0xff) / 255.0f,
              b = float((value >> 8) & 0xff) / 255.0f, a = float(value & 0xff) / 255.0f;
  const float hi = std::max({r, g, b}), lo = std::min({r, g, b});
  Color c{0, 0, (hi + lo) / 2, a};
  const float d = hi - lo;
  // Greys stop here with hue and saturation 0, since d divides below.
  if (d <= 0) return c;
  c.s = c.l > 0.5f ? d / (2 - hi - lo) : d / (hi + lo);
  float h = 0;
  // Hue counts sixths of a turn; adding 6 keeps it from going negative: 0xff0080ff gives -0.5 + 6
  // = 5.5, so h is about 0.92.
  if (hi == r)
    h = (g - b) / d + (g < b ? 6 : 0);
  else if (hi == g)
    h = (b - r) / d + 2;
  else
    h = (r - g) / d + 4;
  c.h = h / 6;
  return c;
}

ResolvedTextStyle ResolvedTextStyle::refined(const TextStyle& by) const {
  ResolvedTextStyle out = *this;
  if (by.family) out.family = *by.family;
  // From 16 px on 20 px lines, a size of 24 alone gives 30 px lines.
  if (by.size) {
    // A size without its own line height keeps the proportion of the inherited one.
    if (!by.line_height && size > 0) out.line_height = line_height * *by.size / size;
    out.size = *by.size;
  }
  if (by.line_height) out.line_height = *by.line_height;
  if (by.weight) out.weight = *by.weight;
  if (by.italic) out.italic = *by.italic;
  if (by.color) out.color = *by.color;
  if (by.wrap) out.wrap = *by.wrap;
  if (by.align) out.align = *by.align;
  return out;
}

}  // namespace korl_ui
