// How an element looks, beyond where it lies: colours, borders, corner radii, shadows, opacity,
// the text style its text inherits, and the pointer's cursor over it. Colours are hue,
// saturation, lightness and alpha, as the themes give them, so a theme token passes unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/layout.hpp"

namespace korl_ui {

struct Color {
  float h = 0, s = 0, l = 0, a = 0;  // each from 0 to 1; hue is a fraction of a full turn
  bool operator==(const Color&) const = default;
  bool visible() const { return a > 0; }
  Color with_alpha_factor(float factor) const { return {h, s, l, a * factor}; }
  // 0xRRGGBBAA.
  static Color rgba(uint32_t value);
};

struct Shadow {
  Color color;
  float offset_x = 0, offset_y = 0;
  float blur_radius = 0, spread_radius = 0;
  bool inset = false;
  bool operator==(const Shadow&) const = default;
};

struct Corners {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  static Corners all(float v) { return {v, v, v, v}; }
  bool any() const { return top_left > 0 || top_right > 0 || bottom_right > 0 || bottom_left > 0; }
};

enum class BorderStyle { Solid, Dashed };

struct Paint {
  std::optional<Color> background;
  Edges border;  // widths per side
  Color border_color;
  BorderStyle border_style = BorderStyle::Solid;
  Corners radii;
  float opacity = 1;  // multiplies with the ancestors'
  std::vector<Shadow> shadows;
  float rotation = 0;  // radians, clockwise about the element's centre, children included
};

enum class Cursor { Arrow, PointingHand, IBeam, ResizeLeftRight, ResizeUpDown };

// Wrap: lines break at the element's width. Truncate: one line, cut with "…" where it does not
// fit. None: one line, as wide as the text.
enum class TextWrap { Wrap, Truncate, None };

// Where each line sits in the element's content box.
enum class TextAlign { Left, Center, Right };

// What an element sets of the text style; the rest comes from its ancestors.
struct TextStyle {
  std::optional<std::string> family;
  std::optional<float> size;         // px
  std::optional<float> line_height;  // px
  std::optional<int> weight;         // 100 to 900
  std::optional<bool> italic;
  std::optional<Color> color;
  std::optional<TextWrap> wrap;
  std::optional<TextAlign> align;
};

// A text style with every part decided.
struct ResolvedTextStyle {
  std::string family;
  float size = 16;
  float line_height = 20;
  int weight = 400;
  bool italic = false;
  Color color{0, 0, 0, 1};
  TextWrap wrap = TextWrap::Wrap;
  TextAlign align = TextAlign::Left;

  ResolvedTextStyle refined(const TextStyle& by) const;
  bool operator==(const ResolvedTextStyle&) const = default;
};

// A stretch of an element's text, by bytes, drawn differently from the element's style.
struct TextRun {
  size_t length = 0;
  std::optional<Color> color;
  std::optional<int> weight;
  std::optional<Color> background;
  bool underline = false;
  bool operator==(const TextRun&) const = default;
};

}  // namespace korl_ui
