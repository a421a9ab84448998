/*
 * Converts packed colour numbers to HSLA, finds a theme's tokens by name and derives its shadow
 * from its appearance.
 */
#include "desktop/shell/theme/theme.hpp"

#include <algorithm>
#include <cmath>

namespace korl_desktop::theme {

Hsla color(uint32_t rgba) {
  float r = static_cast<float>((rgba >> 24) & 0xff) / 255.0f;
  float g = static_cast<float>((rgba >> 16) & 0xff) / 255.0f;
  float b = static_cast<float>((rgba >> 8) & 0xff) / 255.0f;
  float a = static_cast<float>(rgba & 0xff) / 255.0f;
  float max = std::max({r, g, b});
  float min = std::min({r, g, b});
  float delta = max - min;
  float l = (max + min) * 0.5f;
  float s = 0;
  // Both divisors reach zero at the ends, so black and white skip the division and keep saturation
  // 0.
  if (l != 0.0f && l != 1.0f) s = l < 0.5f ? delta / (2.0f * l) : delta / (2.0f - 2.0f * l);
  float h = 0;
  if (delta != 0.0f) {
    if (max == r) {
      // fmod keeps the sign: magenta gives (0 - 1) / 1 = -1, wrapped to 5, hence hue 5/6.
      float x = std::fmod((g - b) / delta, 6.0f);
      if (x < 0) x += 6.0f;
      h = x / 6.0f;
    } else if (max == g) {
      h = ((b - r) / delta + 2.0f) / 6.0f;
    } else {
      h = ((r - g) / delta + 4.0f) / 6.0f;
    }
  }
  return {h, s, l, a};
}

Hsla* Theme::token_mut(std::string_view token) {
// Expands to one comparison per token, so a new token is found without a change here.
#define KORL_X(name) \
  if (token == #name) return &name;
  KORL_THEME_TOKENS(KORL_X)
#undef KORL_X
  return nullptr;
}

std::array<Shadow, 2> Theme::elevated_shadow() const {
  float alpha = appearance == Appearance::Dark ? 0.45f : 0.14f;
  return {{
      {{0, 0, 0, alpha}, 0, 12, 32, -12, false},
      {{0, 0, 0, alpha / 3.0f}, 0, 2, 6, 0, false},
  }};
}

}  // namespace korl_desktop::theme
