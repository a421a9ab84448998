// Elements beyond boxes and text: layers anchored to a trigger or the pointer, scroll boxes moved
// by their handle, custom elements that measure and paint themselves, hover groups and hover
// callbacks, rem lengths and overflow per axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "desktop/ui/placed_test.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui {
namespace {

using testing::place;

struct Built : View {
  std::function<void(Frame&)> build;
  explicit Built(std::function<void(Frame&)> b) : build(std::move(b)) {}
  void render(Frame& f) override { build(f); }
};

struct ElementFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  App app{clock};
  Window* window;
  explicit ElementFixture(std::function<void(Frame&)> build) {
    auto view = std::make_shared<Built>(std::move(build));
    window = app.window(
        *app.open_window(WindowOptions::titled("t"), [view](App&, Window&) { return view; }));
    window->draw({400, 300});
  }
};

TEST(Anchored, LayersSitAtTheirPointInsideTheWindowSwitchingCornersWhenAsked) {
  struct Case {
    std::string name;
    Rect trigger;  // the element the layer opens in
    Anchor anchor;
    Rect want;  // the 168 x 100 layer
  };
  Anchor under_right;  // a menu: 4 px below its trigger, right-aligned with it
  under_right.corner = Corner::TopRight;
  under_right.attach = Corner::BottomRight;
  under_right.offset_y = 4;
  under_right.margin = 8;
  Anchor at_pointer;  // a context menu: 2 px from the pointer, on the side where it fits
  at_pointer.offset_x = at_pointer.offset_y = 2;
  at_pointer.flip = true;
  auto pointer = [&](float x, float y) {
    Anchor a = at_pointer;
    a.position = {x, y};
    return a;
  };
  const Case cases[] = {
      {"under its trigger", {300, 10, 80, 20}, under_right, {212, 34, 168, 100}},
      {"moved inside past the left edge, keeping the margin",
       {20, 10, 30, 20},
       under_right,
       {8, 34, 168, 100}},
      {"moved up from the bottom edge", {300, 250, 80, 20}, under_right, {212, 192, 168, 100}},
      {"at the pointer", {0, 0, 10, 10}, pointer(50, 60), {52, 62, 168, 100}},
      {"switched to the left of the pointer near the right edge",
       {0, 0, 10, 10},
       pointer(350, 60),
       {180, 62, 168, 100}},
      {"switched above the pointer near the bottom",
       {0, 0, 10, 10},
       pointer(50, 280),
       {52, 178, 168, 100}},
  };
  for (const auto& c : cases) {
    ElementFixture fx([&](Frame& f) {
      f.begin("trigger");
      place(f, c.trigger.x, c.trigger.y, c.trigger.width, c.trigger.height);
      f.begin("menu");
      f.anchored(c.anchor, 2);
      f.begin("row");
      f.style().width = Length::px(168);
      f.style().height = Length::px(100);
      f.end();
      f.end();
      f.end();
    });
    EXPECT_EQ(fx.window->bounds_of("trigger/menu"), c.want) << c.name;
    // Its content moves with it, and it is hit above the tree.
    EXPECT_EQ(fx.window->bounds_of("trigger/menu/row"), c.want) << c.name;
    EXPECT_EQ(fx.window->element_at(c.want.x + 1, c.want.y + 1), "trigger/menu/row") << c.name;
  }
}

TEST(ScrollHandle, MovesItsBoxToTheTopToAnElementOrJustEnoughToShowIt) {
  ScrollHandle handle;
  ElementFixture fx([&](Frame& f) {
    f.begin("box");
    place(f, 0, 0, 100, 100);
    f.style().direction = Direction::Column;
    f.style().set_overflow(Overflow::Scroll);
    f.track_scroll(handle);
    for (int i = 0; i < 10; ++i) {
      f.begin("row-" + std::to_string(i));
      f.style().height = Length::px(40);
      f.style().shrink = 0;
      f.end();
    }
    f.end();
  });
  fx.window->clear_needs_draw();
  handle.scroll_to_element("box/row-3");
  EXPECT_TRUE(fx.window->needs_draw());
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 120);
  EXPECT_EQ(fx.window->bounds_of("box/row-3"), (Rect{0, 0, 100, 40}));
  handle.scroll_into_view("box/row-4");  // already in view: nothing moves
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 120);
  handle.scroll_into_view("box/row-6");  // below: its bottom comes to the box's bottom
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 180);
  handle.scroll_into_view("box/row-1");  // above: its top comes to the box's top
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 40);
  handle.scroll_to_element("box/row-9");  // no further than the content reaches
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 300);
  handle.scroll_to_top();
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 0);
  EXPECT_EQ(fx.window->bounds_of("box/row-0"), (Rect{0, 0, 100, 40}));
}

// A box that leaves the frame (its tab hidden) and comes back resumes where its handle last saw
// it, within what its content reaches then; a box without a handle starts again at the top.
TEST(ScrollHandle, ABoxThatComesBackResumesWhereItsHandleLeftIt) {
  ScrollHandle handle;
  bool shown = true;
  int rows = 10;
  auto box = [&](Frame& f, const char* id, float y, const ScrollHandle* tracked) {
    f.begin(id);
    place(f, 0, y, 100, 100);
    f.style().direction = Direction::Column;
    f.style().set_overflow(Overflow::Scroll);
    if (tracked) f.track_scroll(*tracked);
    for (int i = 0; i < rows; ++i) {
      f.begin("row-" + std::to_string(i));
      f.style().height = Length::px(40);
      f.style().shrink = 0;
      f.end();
    }
    f.end();
  };
  ElementFixture fx([&](Frame& f) {
    if (!shown) return;
    box(f, "kept", 0, &handle);
    box(f, "plain", 100, nullptr);
  });
  fx.window->scroll_wheel(50, 50, 0, 130);
  fx.window->scroll_wheel(50, 150, 0, 70);
  fx.window->draw({400, 300});
  ASSERT_EQ(handle.offset_y(), 130);
  ASSERT_EQ(fx.window->bounds_of("plain/row-2")->y, 100 + 80 - 70);

  shown = false;
  fx.window->draw({400, 300});
  EXPECT_FALSE(fx.window->bounds_of("kept"));
  shown = true;
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 130);
  EXPECT_EQ(fx.window->bounds_of("kept/row-4")->y, 160 - 130);
  EXPECT_EQ(fx.window->bounds_of("plain/row-2")->y, 100 + 80) << "no handle: back at the top";

  // Back with less to show than before: as far down as the content now reaches.
  shown = false;
  fx.window->draw({400, 300});
  shown = true;
  rows = 4;
  fx.window->draw({400, 300});
  EXPECT_EQ(handle.offset_y(), 60);
}

// A text that knows nothing of the host: each character 10 px wide, lines 20 px high.
struct Monospace : ShapedText {
  std::string text;
  float width;
  Monospace(std::string t, std::optional<float> w)
      : text(std::move(t)), width(w.value_or(10.0f * float(text.size()))) {}
  Size size() const override {
    return {std::min(width, 10.0f * float(text.size())), 20.0f * float(line_count())};
  }
  size_t line_count() const override {
    return size_t(std::max(1.0f, std::ceil(10.0f * float(text.size()) / std::max(10.0f, width))));
  }
  bool truncated() const override { return false; }
  float x_for_index(size_t index) const override { return 10.0f * float(index); }
  std::optional<size_t> index_for_point(float, float) const override { return std::nullopt; }
  size_t closest_index_for_x(float x) const override { return size_t(x / 10); }
};
struct MonospaceText : TextSystem {
  std::shared_ptr<const ShapedText> shape(std::string_view text, std::span<const TextRun>,
                                          const ResolvedTextStyle&,
                                          std::optional<float> width) override {
    return std::make_shared<Monospace>(std::string(text), width);
  }
};

TEST(CustomElement, MeasuresItselfAndPaintsWithItsFinalBoundsAndTextStyle) {
  App app;
  app.set_text_system(std::make_shared<MonospaceText>());
  std::vector<std::optional<float>> asked;
  std::vector<PaintContext::Item> painted;
  Rect painted_in;
  auto view = std::make_shared<Built>([&](Frame& f) {
    f.style().direction = Direction::Column;
    f.text_style().size = 13;
    f.begin("prose");
    // At most 65 widths of a 4 px digit, whatever room it is offered.
    f.measure([&](std::optional<float> width) {
      asked.push_back(width);
      const float w = std::min(width.value_or(1000.0f), 65 * 4.0f);
      return Size{w, 1000.0f / w * 16};
    });
    f.end();
    f.begin("line");
    f.style().height = Length::px(20);
    f.on_paint([&](PaintContext& cx) {
      painted_in = cx.bounds();
      EXPECT_EQ(cx.text_style().size, 13);
      auto shaped = cx.text_system()->shape("hello", {}, cx.text_style(), std::nullopt);
      // A caret after the second character, the text scrolled 3 px to the left.
      cx.fill({cx.bounds().x + shaped->x_for_index(2) - 3, cx.bounds().y, 1.5, 20},
              Color::rgba(0x0000ffff));
      cx.text(shaped, cx.bounds().x - 3, cx.bounds().y);
    });
    f.end();
  });
  auto* w =
      app.window(*app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return view; }));
  w->draw({400, 300});
  EXPECT_EQ(w->bounds_of("prose"), (Rect{0, 0, 400, 1000.0f / 260 * 16}));
  EXPECT_EQ(asked.back(), 400);
  EXPECT_EQ(painted_in, (Rect{0, 1000.0f / 260 * 16, 400, 20}));
  for (const auto& n : w->nodes())
    if (n.element_id == "line") painted = n.painted;
  ASSERT_EQ(painted.size(), 2u);
  EXPECT_EQ(painted[0].rect, (Rect{17, painted_in.y, 1.5, 20}));
  ASSERT_TRUE(painted[1].text);
  EXPECT_EQ(painted[1].text->size(), (Size{50, 20}));
  EXPECT_EQ(painted[1].rect.x, -3);
}

TEST(Hover, GroupsTellTheirDescendantsAndHandlersHearTheChange) {
  std::vector<std::string> heard;
  bool icon_shown = false;
  ElementFixture fx([&](Frame& f) {
    f.begin("row");
    place(f, 0, 0, 200, 40);
    f.group("row");
    f.on_hover(
        [&](bool hovered, Window&, App&) { heard.push_back(hovered ? "row in" : "row out"); });
    f.begin("icon");
    place(f, 170, 10, 20, 20);
    icon_shown = f.is_group_hovered("row");
    f.on_hover(
        [&](bool hovered, Window&, App&) { heard.push_back(hovered ? "icon in" : "icon out"); });
    f.end();
    f.end();
  });
  fx.window->mouse_move({10, 10});
  fx.window->draw({400, 300});
  EXPECT_TRUE(icon_shown);
  fx.window->mouse_move({175, 15});
  fx.window->mouse_move({300, 200});
  fx.window->draw({400, 300});
  EXPECT_FALSE(icon_shown);
  EXPECT_EQ(heard, (std::vector<std::string>{"row in", "icon in", "icon out", "row out"}));
}

TEST(Lengths, RemsFollowTheWindowsRemSizeAndOverflowClipsPerAxis) {
  ElementFixture fx([&](Frame& f) {
    f.begin("icon");
    place(f, 0, 0, 0, 0);
    f.style().width = Length::rems(1.125f);
    f.style().height = Length::rems(0.625f);
    f.end();
    f.begin("strip");
    place(f, 100, 100, 50, 50);
    f.style().overflow_x = Overflow::Hidden;  // a row cut at its sides, free above and below
    f.begin("wide");
    place(f, -20, -20, 100, 100);
    f.end();
    f.end();
  });
  EXPECT_EQ(fx.window->bounds_of("icon"), (Rect{0, 0, 18, 10}));
  fx.window->set_rem_size(240.0f / 13);
  fx.window->draw({400, 300});
  EXPECT_FLOAT_EQ(fx.window->bounds_of("icon")->width, 1.125f * 240 / 13);
  EXPECT_EQ(fx.window->element_at(90, 90), std::nullopt);       // cut on the left
  EXPECT_EQ(fx.window->element_at(110, 90), "strip/wide");      // shown above the strip
  EXPECT_EQ(fx.window->element_at(160, 110), std::nullopt);     // cut on the right
  EXPECT_EQ(fx.window->element_at(110, 170), "strip/wide");     // and below it
}

struct Count {
  int value = 0;
};

TEST(CachedView, ReusesItsRenderingUntilWhatItReadsChangesAndItsLayoutUntilItsSizeDoes) {
  struct Child : View {
    Entity<Count> count;
    int renders = 0;
    int kept = 0;
    int measured = 0;
    explicit Child(Entity<Count> c) : count(std::move(c)) {}
    void render(Frame& f) override {
      ++renders;
      f.style().direction = Direction::Column;  // the element the view fills
      f.begin("label");
      f.style().height = Length::px(20.0f + float(count.read().value));
      kept = ++f.state<Count>().value;
      f.end();
      f.begin("note");
      f.measure([this](std::optional<float> width) {
        ++measured;
        return Size{width.value_or(100), 16};
      });
      f.end();
    }
  };
  struct Root : View {
    Entity<Count> top;
    std::shared_ptr<Child> child;
    int renders = 0;
    Root(Entity<Count> t, std::shared_ptr<Child> c) : top(std::move(t)), child(std::move(c)) {}
    void render(Frame& f) override {
      ++renders;
      f.style().direction = Direction::Column;
      f.begin("top");
      f.style().height = Length::px(10.0f + float(top.read().value));
      f.style().shrink = 0;
      f.end();
      f.begin("pane");
      f.style().height = Length::px(200);
      f.style().shrink = 0;
      f.style().direction = Direction::Column;
      f.cached_view("output", child);
      f.end();
    }
  };
  App app;
  auto top = app.make<Count>();
  auto shown = app.make<Count>();
  auto child = std::make_shared<Child>(shown);
  auto root = std::make_shared<Root>(top, child);
  auto* w =
      app.window(*app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return root; }));
  w->draw({400, 300});
  const int first = child->renders;
  const int measured = child->measured;
  EXPECT_EQ(w->bounds_of("pane/output/label"), (Rect{0, 10, 400, 20}));

  // The root's own model changed: the child's rendering and layout are reused, moved down.
  app.update(top, [](Count& c, EntityContext<Count>& cx) {
    c.value = 5;
    cx.notify();
  });
  EXPECT_TRUE(w->needs_draw());
  w->draw({400, 300});
  EXPECT_EQ(child->renders, first);
  EXPECT_EQ(child->measured, measured);
  EXPECT_EQ(w->bounds_of("pane/output/label"), (Rect{0, 15, 400, 20}));
  EXPECT_EQ(w->bounds_of("pane/output/note"), (Rect{0, 35, 400, 16}));
  EXPECT_TRUE(w->rendered("pane/output/label"));

  // What the child reads changed: it renders again, its element state kept.
  const int kept = child->kept;
  app.update(shown, [](Count& c, EntityContext<Count>& cx) {
    c.value = 4;
    cx.notify();
  });
  w->draw({400, 300});
  EXPECT_EQ(child->renders, first + 1);
  EXPECT_EQ(child->kept, kept + 1);
  EXPECT_EQ(w->bounds_of("pane/output/label"), (Rect{0, 15, 400, 24}));

  // Another size: laid out again from the same rendering.
  w->draw({300, 300});
  EXPECT_EQ(child->renders, first + 1);
  EXPECT_GT(child->measured, measured);
  EXPECT_EQ(w->bounds_of("pane/output/label"), (Rect{0, 15, 300, 24}));

  // Something of the window changed (the pointer): every view may show it.
  w->mouse_move({10, 20});
  w->draw({300, 300});
  EXPECT_EQ(child->renders, first + 2);

  // A rem of another size: rem lengths inside change.
  w->set_rem_size(16);
  w->draw({300, 300});
  EXPECT_EQ(child->renders, first + 2);
  w->set_rem_size(20);
  w->draw({300, 300});
  EXPECT_EQ(child->renders, first + 3);
}

}  // namespace
}  // namespace korl_ui
