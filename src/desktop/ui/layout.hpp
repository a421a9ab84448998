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

// A length: automatic, pixels, rems (multiples of the window's rem size, turned into pixels by
// the window before layout) or a fraction of the parent's inner size.
struct Length {
  enum class Kind { Auto, Px, Percent, Rem } kind = Kind::Auto;
  float value = 0;
  static Length px(float v) { return {Kind::Px, v}; }
  static Length percent(float v) { return {Kind::Percent, v}; }
  static Length rems(float v) { return {Kind::Rem, v}; }
  bool is_auto() const { return kind == Kind::Auto; }
  // The length against `whole`; nothing when automatic (or a percentage of an unknown size). A
  // rem counts 16 px here: the window resolves rems at its own size first.
  std::optional<float> resolve(std::optional<float> whole) const;
  // Rems in pixels at this rem size; every other length as it is.
  Length in_pixels(float rem_size) const {
    return kind == Kind::Rem ? px(value * rem_size) : *this;
  }
  bool operator==(const Length&) const = default;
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
  // Per axis: what reaches past the padding box is drawn, clipped, or clipped and scrolled.
  Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;

  void set_overflow(Overflow both) { overflow_x = overflow_y = both; }
  bool clips() const { return overflow_x != Overflow::Visible || overflow_y != Overflow::Visible; }
  bool scrolls() const { return overflow_x == Overflow::Scroll || overflow_y == Overflow::Scroll; }
  // Every rem length of the style in pixels.
  Style in_pixels(float rem_size) const;
};

struct LayoutNode {
  Style style;
  std::vector<LayoutNode> children;
  // A leaf's natural size at a width (text wraps to it); none: as wide as it likes. A leaf
  // without one is empty.
  std::function<Size(std::optional<float> width)> measure;
  // Out: where the node lies, and how far its content reaches (for scrolling).
  Rect rect;
  Size content;

  // Sizes measured during one layout, by the constraints they were measured under: a subtree is
  // asked for its size at a width several times (its basis, then its height at the width it
  // got), and each answer is worked out once.
  struct Measured {
    std::optional<float> width, parent_width, parent_height;
    Size size;
  };
  mutable std::vector<Measured> measured;
  // Where the node was placed by an earlier layout whose child rectangles it still holds (a
  // cached view): placed at the same size again, its subtree only moves.
  std::optional<Rect> previous;
};

// Lays out the tree in a viewport; the root fills it unless its own size says otherwise.
//
// Constraints go down and sizes come up: a child is measured at the width it will get. A row
// shares out its width (basis, growing, shrinking) before it asks its children for their
// heights, so text wraps inside the width its row gives it and the row grows to the lines; a
// column gives a stretched child its inner width and any other child its own width within that
// inner width, so text in a start-, centre- or end-aligned column wraps at the column's width.
void layout(LayoutNode& root, Size viewport);

// The size the node takes at this outer width (none: as wide as its content), as layout would
// measure it.
Size measure(const LayoutNode& node, std::optional<float> width);

}  // namespace korl_ui
