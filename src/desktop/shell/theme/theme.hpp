// A colour theme: a named set of 28 colour tokens made for one appearance. Themes are built once
// and then shared read-only; a new theme replaces the shared value, never changes it in place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korl_desktop::theme {

// Hue, saturation, lightness and alpha, each from 0 to 1; hue is a fraction of a full turn.
struct Hsla {
  float h = 0, s = 0, l = 0, a = 0;
  bool operator==(const Hsla&) const = default;
};

// A colour number 0xRRGGBBAA as the desktop draws it, computed in single precision.
Hsla color(uint32_t rgba);

enum class Appearance { Light, Dark };

struct Shadow {
  Hsla color;
  float offset_x = 0, offset_y = 0;
  float blur_radius = 0, spread_radius = 0;
  bool inset = false;
  bool operator==(const Shadow&) const = default;
};

// The tokens in their order; their names are also the keys of the theme files.
#define KORL_THEME_TOKENS(X)                                                                  \
  X(background)                                                                               \
  X(surface) X(surface_subtle) X(element_background) X(ghost_element_hover)                   \
      X(ghost_element_selected) X(border) X(border_strong) X(border_chrome) X(border_focused) \
          X(text) X(text_muted) X(text_placeholder) X(text_disabled) X(text_accent)           \
              X(text_inverse) X(chrome_text) X(chrome_text_muted) X(chrome_text_placeholder)  \
                  X(accent_background) X(scrim) X(status_bar_background) X(success)           \
                      X(success_background) X(warning) X(warning_background) X(error)         \
                          X(error_background)

struct Theme {
  std::string name;
  Appearance appearance = Appearance::Light;
#define KORL_X(token) Hsla token;
  KORL_THEME_TOKENS(KORL_X)
#undef KORL_X

  // The token of exactly that name (case and spaces count), or null.
  Hsla* token_mut(std::string_view token);
  // The two-layer shadow under raised surfaces: menus, modals, popovers, toasts.
  std::array<Shadow, 2> elevated_shadow() const;

  bool operator==(const Theme&) const = default;
};

using SharedTheme = std::shared_ptr<const Theme>;

}  // namespace korl_desktop::theme
