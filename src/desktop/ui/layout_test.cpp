/*
 * Builds small element trees, runs layout on them and compares the rectangles and content sizes it
 * writes into the nodes with numbers worked out by hand. Short helpers make styles and nodes;
 * table tests collect them as cases and pass them to a shared checker, while the other tests call
 * layout directly and look deeper into the tree. Text is imitated by a measure function with
 * simple arithmetic, so no font is involved and wrapped heights can be predicted. Roots mostly
 * leave their own size automatic and so fill the viewport, which makes the viewport the space the
 * children share.
 */
#include "desktop/ui/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace korl_ui {
namespace {

// Leaves the measure function unset, so a box without children is an empty leaf whose size comes
// from its style and its parent alone.
LayoutNode box(Style s, std::vector<LayoutNode> children = {}) {
  LayoutNode n;
  n.style = s;
  n.children = std::move(children);
  return n;
}
// Replaces the width and height of the given style and keeps the rest. The shrink factor stays 1
// by default, so a row that is too narrow can still squeeze the box; pass a style with shrink 0 to
// prevent that.
LayoutNode fixed(float w, float h, Style s = {}) {
  s.width = Length::px(w);
  s.height = Length::px(h);
  return box(s);
}
Style row(float gap = 0) {
  Style s;
  s.gap = gap;
  return s;
}
Style column(float gap = 0) {
  Style s;
  s.direction = Direction::Column;
  s.gap = gap;
  return s;
}
Style grow(float g, Style s = {}) {
  s.grow = g;
  return s;
}

// Only the root's direct children are compared; a grandchild shows up just through its effect on
// their sizes.
struct Case {
  std::string name;
  LayoutNode root;
  Size viewport;
  std::vector<Rect> children;  // the root's children, in order
};

// Takes the cases by mutable reference because layout writes its results into each tree.
void check(std::vector<Case>& cases) {
  for (auto& c : cases) {
    layout(c.root, c.viewport);
    // A wrong count returns from the function here and leaves the later cases unchecked, which
    // keeps the loop below from indexing past the shorter vector. A wrong rectangle is only
    // recorded, and checking goes on.
    ASSERT_EQ(c.root.children.size(), c.children.size()) << c.name;
    for (size_t i = 0; i < c.children.size(); ++i) {
      const auto& got = c.root.children[i].rect;
      const auto& want = c.children[i];
      // Floats are compared exactly, so new cases need sizes that divide without rounding.
      EXPECT_EQ(got, want) << c.name << ", child " << i << ": got " << got.x << "," << got.y << " "
                           << got.width << "x" << got.height;
    }
  }
}

// A paragraph `length` px long on one line, wrapping into lines of 16 px.
LayoutNode paragraph(float length, Style s = {}) {
  LayoutNode n = box(s);
  n.measure = [length](std::optional<float> w) {
    float width = w ? std::min(*w, length) : length;
    // 300 px of text at width 100 gives 3 lines, 48 px high. The lower bound of 1 keeps a width of
    // 0 from dividing by zero.
    float lines = std::ceil(length / std::max(1.0f, width));
    return Size{width, lines * 16};
  };
  return n;
}

TEST(Layout, FlexRectangles) {
  Style wrap = row(10);
  wrap.wrap = true;
  wrap.align_items = Align::Start;
  Style padded = row(0);
  padded.padding = Edges::all(8);
  Style centred = row(0);
  centred.justify = Justify::Center;
  centred.align_items = Align::Center;
  Style between = row(0);
  between.justify = Justify::SpaceBetween;
  Style pct;
  pct.width = Length::percent(25);
  Style min_kept;
  min_kept.width = Length::px(100);
  min_kept.min_width = Length::px(90);
  Style shrinks;
  shrinks.width = Length::px(100);
  Style overlay;
  overlay.absolute = true;
  overlay.right = Length::px(10);
  overlay.bottom = Length::px(5);
  overlay.width = Length::px(40);
  overlay.height = Length::px(20);
  Style inset;
  inset.absolute = true;
  inset.left = Length::px(0);
  inset.right = Length::px(0);
  inset.top = Length::px(10);
  inset.height = Length::percent(50);

  Style capped = grow(1);
  capped.max_width = Length::px(50);
  capped.max_height = Length::percent(40);

  Style spaced = fixed(40, 20).style;
  // The order is top, right, bottom, left.
  spaced.margin = {5, 6, 7, 8};
  Style spaced_stretch;
  spaced_stretch.grow = 1;
  spaced_stretch.margin = {5, 6, 7, 8};
  Style corner = overlay;
  corner.margin = {0, 3, 4, 0};

  std::vector<Case> cases;
  // The first item starts at its left margin of 8 and ends at 48; its right margin 6, the gap 10
  // and the next left margin 8 put the second at 72. That one grows to 200 - 6 - 72 = 122 and
  // stretches to 100 - 5 - 7 = 88. The absolute corner takes no gap and adds its margins to its
  // offsets: 200 - 10 - 3 - 40 = 147.
  cases.push_back({"margins keep room around items, also when they grow and stretch",
                   box(row(10), {box(spaced), box(spaced_stretch), box(corner)}),
                   {200, 100},
                   {{8, 5, 40, 20}, {72, 5, 122, 88}, {147, 71, 40, 20}}});
  // An even split would give 100 each; the first stops at 50 and the room it refuses goes to its
  // sibling, which gets 150.
  cases.push_back({"maximum sizes hold growing and stretching items",
                   box(row(), {box(capped), box(grow(1))}),
                   {200, 100},
                   {{0, 0, 50, 40}, {50, 0, 150, 100}}});
  // Gaps and the fixed box come off first: 290 - 20 - 50 = 220, shared 1 to 3 as 55 and 165.
  cases.push_back({"row grows by weight with a gap",
                   box(row(10), {box(grow(1)), box(grow(3)), fixed(50, 20)}),
                   {290, 100},
                   {{0, 0, 55, 100}, {65, 0, 165, 100}, {240, 0, 50, 20}}});
  cases.push_back({"column stretches across and grows down",
                   box(column(4), {fixed(30, 20), box(grow(1))}),
                   {200, 100},
                   {{0, 0, 30, 20}, {0, 24, 200, 76}}});
  // The items want 300 in 200. An even cut would take the first below 90, so it gives up only 10
  // and the other two lose 45 each.
  cases.push_back({"shrinking by basis, a minimum holds and the rest gives way",
                   box(row(), {box(min_kept), box(shrinks), box(shrinks)}),
                   {200, 50},
                   {{0, 0, 90, 50}, {90, 0, 55, 50}, {145, 0, 55, 50}}});
  // The padding leaves 216 - 16 = 200 inside, and a quarter of that is 50.
  cases.push_back({"percentages of the parent's inner width",
                   box(padded, {box(pct), box(grow(1))}),
                   {216, 50},
                   {{8, 8, 50, 34}, {58, 8, 150, 34}}});
  // Two items and a gap take 130 of 140; a third would need 200. The second line starts below the
  // tallest item of the first plus the gap, 30 + 10.
  cases.push_back({"wrapping starts a new line where the next item does not fit",
                   box(wrap, {fixed(60, 20), fixed(60, 30), fixed(60, 10)}),
                   {140, 100},
                   {{0, 0, 60, 20}, {70, 0, 60, 30}, {0, 40, 60, 10}}});
  cases.push_back({"centred on both axes",
                   box(centred, {fixed(40, 20), fixed(60, 40)}),
                   {200, 100},
                   {{50, 40, 40, 20}, {90, 30, 60, 40}}});
  cases.push_back({"space between",
                   box(between, {fixed(40, 10), fixed(40, 10), fixed(40, 10)}),
                   {200, 10},
                   {{0, 0, 40, 10}, {80, 0, 40, 10}, {160, 0, 40, 10}}});
  // Opposite offsets with an automatic width set the width, here 200. The fixed box lies at x 0
  // although an absolute child precedes it.
  cases.push_back({"absolute children stand outside the flow",
                   box(row(), {box(overlay), fixed(30, 30), box(inset)}),
                   {200, 100},
                   {{150, 75, 40, 20}, {0, 0, 30, 30}, {0, 10, 200, 50}}});
  check(cases);
}

// Text is measured at the width it will get: rows share out their width before they ask for
// heights, and a column caps a child that does not stretch at its own width.
TEST(Layout, WrappedTextSizesTheBoxesAroundIt) {
  Style start = column(0);
  start.align_items = Align::Start;
  Style centre = column(0);
  centre.align_items = Align::Center;
  Style rigid;
  rigid.shrink = 0;
  Style label = grow(1);  // takes what its row has left, from nothing
  label.basis = Length::px(0);

  std::vector<Case> cases;
  cases.push_back({"a row in a column grows to its wrapped child",
                   box(column(0), {box(row(), {paragraph(300)}), fixed(10, 10)}),
                   {100, 400},
                   {{0, 0, 100, 48}, {0, 48, 10, 10}}});
  cases.push_back({"a start-aligned column caps a wrapping child at its width",
                   box(start, {paragraph(300), fixed(10, 10)}),
                   {100, 400},
                   {{0, 0, 100, 48}, {0, 48, 10, 10}}});
  cases.push_back({"a centre-aligned column caps a long child and centres a short one",
                   box(centre, {paragraph(300), paragraph(80)}),
                   {200, 400},
                   {{0, 0, 200, 32}, {60, 32, 80, 16}}});
  // Both paragraphs end up 150 wide and two lines high: the first shrinks from 300, the second
  // grows from a basis of 0.
  cases.push_back({"a fixed-width and a wrapping sibling share a row",
                   box(column(0), {box(row(), {fixed(100, 20, rigid), paragraph(300)}),
                                   box(row(), {fixed(100, 20, rigid), paragraph(300, label)}),
                                   fixed(10, 10)}),
                   {250, 400},
                   {{0, 0, 250, 32}, {0, 32, 250, 32}, {0, 64, 10, 10}}});
  // A list row's text column: the whole row wide, it shrinks beside the row's rigid control
  // and its text wraps at the width it shrank to, not at the row's.
  Style full = column(0);
  full.width = Length::percent(100);
  full.min_width = Length::px(0);
  // The column starts at 250 and shrinks to 150, where 400 px of text needs three lines, 48 px.
  // Measuring it at the row's 250 would give two lines and a row of only 32.
  cases.push_back({"a full-width column beside a rigid box wraps at the width it got",
                   box(column(0), {box(row(), {box(full, {paragraph(400)}), fixed(100, 20, rigid)}),
                                   fixed(10, 10)}),
                   {250, 400},
                   {{0, 0, 250, 48}, {0, 48, 10, 10}}});
  check(cases);
}

TEST(Layout, LeavesMeasureForTheirWidthAndContainersGrowToFit) {
  auto root = box(column(0), {paragraph(300), fixed(10, 10)});
  layout(root, {100, 400});
  EXPECT_EQ(root.children[0].rect, (Rect{0, 0, 100, 48}));
  EXPECT_EQ(root.children[1].rect, (Rect{0, 48, 10, 10}));

  // Content wider than its maximum wraps at the maximum.
  Style left = column(0);
  // Without stretching, the paragraph would take its natural 300 on one line, so the maximum of
  // 100 is what makes it wrap.
  left.align_items = Align::Start;
  auto capped = paragraph(300);
  capped.style.max_width = Length::px(100);
  auto page = box(left, {std::move(capped)});
  layout(page, {400, 400});
  EXPECT_EQ(page.children[0].rect, (Rect{0, 0, 100, 48}));

  // Content taller than a scrolling box is reported for the scroll range.
  Style scroller = column(0);
  scroller.set_overflow(Overflow::Scroll);
  scroller.height = Length::px(50);
  // With shrink 0 the children keep their 40 px whatever the overflow does, so the content is 80
  // in a box of 50.
  Style rigid;
  rigid.shrink = 0;
  auto outer = box(column(0), {box(scroller, {fixed(10, 40, rigid), fixed(10, 40, rigid)})});
  layout(outer, {100, 400});
  EXPECT_EQ(outer.children[0].rect.height, 50);
  EXPECT_EQ(outer.children[0].content.height, 80);
}

// A scroll box keeps its children whole along the axis it scrolls, as a page does with its
// sections: shrinking them to the box would leave a range of nothing. Across the other axis, and
// in a box that only clips, they still shrink.
TEST(Layout, AScrollBoxKeepsItsChildrenWholeAlongItsAxis) {
  struct Scroller {
    const char* name;
    Direction direction;
    Overflow x, y;
    float main, content;  // a child's main size, the box's content along its main axis
  };
  // The two 40 px children may shrink and compete for 50 px. Scrolling along the main axis keeps
  // them at 40, content 80; otherwise each shrinks to 25, content 50.
  const std::vector<Scroller> cases = {
      {"column scrolling down", Direction::Column, Overflow::Visible, Overflow::Scroll, 40, 80},
      {"row scrolling across", Direction::Row, Overflow::Scroll, Overflow::Visible, 40, 80},
      {"column scrolling across only", Direction::Column, Overflow::Scroll, Overflow::Visible, 25,
       50},
      {"column that clips", Direction::Column, Overflow::Hidden, Overflow::Hidden, 25, 50},
  };
  for (const auto& c : cases) {
    Style scroller;
    scroller.direction = c.direction;
    scroller.overflow_x = c.x;
    scroller.overflow_y = c.y;
    scroller.width = Length::px(50);
    scroller.height = Length::px(50);
    auto outer = box(column(0), {box(scroller, {fixed(40, 40), fixed(40, 40)})});
    layout(outer, {100, 400});
    const auto& s = outer.children[0];
    const bool row = c.direction == Direction::Row;
    EXPECT_EQ(row ? s.rect.width : s.rect.height, 50) << c.name;
    EXPECT_EQ(row ? s.children[1].rect.width : s.children[1].rect.height, c.main) << c.name;
    EXPECT_EQ(row ? s.content.width : s.content.height, c.content) << c.name;
  }
}

TEST(Layout, GridOfEqualColumns) {
  Style grid;
  grid.display = Display::Grid;
  grid.grid_columns = 3;
  grid.gap = 10;
  // Two gaps leave 300 px, 100 per column. Cells fill their column and row despite their own fixed
  // sizes, so the first row is 30 high throughout; the second starts at 30 + 10 and ends at 55,
  // the content height.
  auto root = box(grid, {fixed(5, 20), fixed(5, 30), fixed(5, 10), fixed(5, 15)});
  layout(root, {320, 200});
  EXPECT_EQ(root.children[0].rect, (Rect{0, 0, 100, 30}));
  EXPECT_EQ(root.children[1].rect, (Rect{110, 0, 100, 30}));
  EXPECT_EQ(root.children[2].rect, (Rect{220, 0, 100, 30}));
  EXPECT_EQ(root.children[3].rect, (Rect{0, 40, 100, 15}));
  EXPECT_EQ(root.content.height, 55);
}

}  // namespace
}  // namespace korl_ui
