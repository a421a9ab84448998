// Flex layout of an element tree: rows and columns with grow, shrink, basis, gaps, percentages,
// minimum sizes, wrapping, alignment, padding, absolutely placed children and overflow; and a
// simple grid of equal columns. Sizes are logical pixels; every rectangle comes out in the
// coordinates of the root.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "desktop/ui/platform.hpp"

namespace korl_ui {

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool contains(float px, float py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// A length: automatic, pixels, or a fraction of the parent's inner size.
struct Length {
  enum class Kind { Auto, Px, Percent } kind = Kind::Auto;
  float value = 0;
  static Length px(float v) { return {Kind::Px, v}; }
  static Length percent(float v) { return {Kind::Percent, v}; }
  bool is_auto() const { return kind == Kind::Auto; }
  // The length against `whole`; nothing when automatic (or a percentage of an unknown size).
  std::optional<float> resolve(std::optional<float> whole) const;
};

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(float v) { return {v, v, v, v}; }
};

enum class Direction { Row, Column };
enum class Align { Start, Center, End, Stretch };
enum class Justify { Start, Center, End, SpaceBetween };
enum class Overflow { Visible, Hidden, Scroll };
enum class Display { Flex, Grid };

struct Style {
  Display display = Display::Flex;
  Direction direction = Direction::Row;
  bool wrap = false;
  float gap = 0;
  int grid_columns = 1;  // Display::Grid: equal columns, rows as tall as their tallest cell
  Length width, height, min_width, min_height, basis;
  Length max_width, max_height;  // automatic: no limit; a minimum wins over a maximum
  float grow = 0;
  float shrink = 1;
  Edges padding;
  // Room kept around the element in its parent's flow (or from the edges it is placed against);
  // grid cells ignore it.
  Edges margin;
  Align align_items = Align::Stretch;
  Justify justify = Justify::Start;
  // Taken out of the flow and placed against the parent's padding box by these offsets.
  bool absolute = false;
  Length left, top, right, bottom;
  Overflow overflow = Overflow::Visible;
};

struct LayoutNode {
  Style style;
  std::vector<LayoutNode> children;
  // A leaf's natural size for the width it may take (text wraps to it); none: zero.
  std::function<Size(std::optional<float> available_width)> measure;
  // Out: where the node lies, and how far its content reaches (for scrolling).
  Rect rect;
  Size content;
};

// Lays out the tree in a viewport; the root fills it unless its own size says otherwise.
void layout(LayoutNode& root, Size viewport);

}  // namespace korl_ui
