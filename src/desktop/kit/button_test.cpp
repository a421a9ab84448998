// Buttons headless: their boxes by size and width, the colours of each state, clicks that stay
// with the button, and the keyboard's click on a focused one.
#include <gtest/gtest.h>

#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/kit_test.hpp"

namespace korl_desktop::ui::button {
namespace {

using icon::IconName;
using testing::node_with_id;

// Draws five buttons into one column and checks the box and corner radii of each. The column is
// 300 px wide, so the Full button has a definite width to fill: 26 high and 300 wide. The Square
// button is as wide as it is high, 22 by 22.
TEST(Buttons, TakeTheBoxOfTheirSizeAndWidth) {
  struct Case {
    const char* id;
    ButtonSize size;
    ButtonWidth width;
    float height;
    std::optional<float> width_px;  // none: as wide as the content
    float radius;
  } cases[] = {
      {"large", ButtonSize::Large, ButtonWidth::Auto, 28, {}, 6},
      {"medium", ButtonSize::Medium, ButtonWidth::Auto, 26, {}, 6},
      {"small", ButtonSize::Small, ButtonWidth::Auto, 22, {}, 4},
      {"square", ButtonSize::Small, ButtonWidth::Square, 22, 22, 4},
      {"full", ButtonSize::Medium, ButtonWidth::Full, 26, 300, 6},
  };
  testing::Desk d;
  d.open([&](korl_ui::Frame& f) {
    f.begin("col");
    v_flex(f);
    f.style().width = korl_ui::Length::px(300);
    for (const auto& c : cases) {
      IconButton(c.id, IconName::plus).size(c.size).width(c.width).style(ButtonStyle::Ghost).render(f);
    }
    f.end();
  });
  for (const auto& c : cases) {
    // The column was opened with the id "col", so each button's id is looked up as a path below
    // it, such as "col/large".
    const auto* n = node_with_id(*d.window, std::string("col/") + c.id);
    ASSERT_TRUE(n) << c.id;
    EXPECT_FLOAT_EQ(n->bounds.height, c.height) << c.id;
    // An Auto button has no expected width, so only its height and radii are checked.
    if (c.width_px) {
      EXPECT_FLOAT_EQ(n->bounds.width, *c.width_px) << c.id;
    }
    EXPECT_FLOAT_EQ(n->paint.radii.top_left, c.radius) << c.id;
    EXPECT_FLOAT_EQ(n->paint.radii.bottom_right, c.radius) << c.id;
  }
  // The square button's icon sits in its middle.
  const auto* square = node_with_id(*d.window, "col/square");
  // A node lists its children as indices into the window's nodes, not as pointers.
  const auto& icon = d.window->nodes()[size_t(square->children.front())];
  // A 13 px icon in a 22 px box leaves (22 - 13) / 2 = 4.5 px before it on both axes.
  EXPECT_FLOAT_EQ(icon.bounds.x - square->bounds.x, (22 - 13) / 2.f);
  EXPECT_FLOAT_EQ(icon.bounds.y - square->bounds.y, (22 - 13) / 2.f);
}

// Draws one button for each combination of flags that compete, then compares border, background
// and label colour with the active theme. It shows which flag wins.
TEST(Buttons, DrawEachStateInItsColours) {
  testing::Desk d;
  auto noop = [](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) {};
  d.open([&](korl_ui::Frame& f) {
    // Disabled beats both the Primary style and the explicit Accent colour: the label is expected
    // in text_disabled.
    Button("primary-off", "Go").style(ButtonStyle::Primary).disabled().color(Color::Accent)
        .icon(IconName::play).on_click(noop).render(f);
    // Disabled dims only the label here; the selected background stays.
    Button("ghost-off", "Go").style(ButtonStyle::Ghost).selected().disabled().render(f);
    // Loading beats disabled for the colours: dims() is false when both are set, so the label
    // keeps the normal text colour.
    Button("loading", "Go").loading().disabled().icon(IconName::play).on_click(noop).render(f);
    Button("secondary-selected", "Go").selected().render(f);
    Button("destructive", "Delete").style(ButtonStyle::Destructive).render(f);
  });
  const auto& t = active_theme(d.app);
  struct Case {
    const char* id;
    theme::Hsla border, background;
    std::optional<korl_ui::Color> label;
  } cases[] = {
      {"primary-off", t.border, t.element_background, to_ui(t.text_disabled)},
      {"ghost-off", t.ghost_element_selected, t.ghost_element_selected, to_ui(t.text_disabled)},
      {"loading", t.border, t.surface, to_ui(t.text)},
      {"secondary-selected", t.border, t.surface, to_ui(t.text)},
      {"destructive", t.error, t.error, korl_ui::Color{0, 0, 1, 1}},
  };
  const auto& nodes = d.window->nodes();
  for (const auto& c : cases) {
    const auto* n = node_with_id(*d.window, c.id);
    ASSERT_TRUE(n) << c.id;
    EXPECT_EQ(n->paint.border_color, to_ui(c.border)) << c.id;
    EXPECT_EQ(n->paint.background, to_ui(c.background)) << c.id;
    // The label, and every icon before it, in the label's colour.
    for (int child : n->children) {
      const auto& k = nodes[size_t(child)];
      if (k.svg || k.text) {
        EXPECT_EQ(k.text_style.color, c.label) << c.id;
      }
    }
  }
  // Loading shows the turning loader in place of the icon and takes no clicks.
  const auto* loading = node_with_id(*d.window, "loading");
  EXPECT_TRUE(node_with_id(*d.window, "loading/spin"));
  EXPECT_FALSE(testing::node_with_svg(*d.window, IconName::loader) == nullptr);
  // The button was given a click handler, so an empty mouse list shows that rendering left the
  // handler out.
  EXPECT_TRUE(loading->mouse.empty());
  EXPECT_FALSE(loading->cursor);
}

// Nests two buttons and a segmented control in a clickable card and records which handlers ran, in
// order, for a click on each.
TEST(Buttons, ClickReachesOnlyTheButtonWhileCardsRowsAndSegmentsPassItOn) {
  testing::Desk d;
  testing::Clicks clicks;
  d.open([&](korl_ui::Frame& f) {
    layout::Card("card")
        .on_click(clicks.note("card"))
        .child(Button("button", "Run").on_click(clicks.note("button")))
        .child(SegmentedControl("segments").option("One", true, clicks.note("segment")))
        .child(Button("off", "Off").disabled().on_click(clicks.note("off")))
        .render(f);
  });
  auto click = [&](const char* id) {
    // Emptied before each click, so the result holds the handlers of this click alone.
    clicks.ran.clear();
    EXPECT_TRUE(testing::click(*d.window, id)) << id;
    return clicks.ran;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(click("card/button"), V{"button"});
  // The inner handler runs first, then the card's. Only the order segment, card passes, since the
  // vectors are compared element by element.
  EXPECT_EQ(click("card/segments/0"), (V{"segment", "card"}));
  // A disabled button does not hold the click back: its own handler stays silent and the card's
  // runs.
  EXPECT_EQ(click("card/off"), V{"card"});
  EXPECT_EQ(click("card"), V{"card"});
}

TEST(Buttons, TheFocusedButtonTakesEnterAndSpaceWithoutModifiers) {
  testing::Desk d;
  korl_ui::FocusHandle focus;
  int clicks = 0;
  bool disabled = false;
  // The render callback captures disabled and clicks by reference, so a later draw picks up a
  // changed value without the window being opened again.
  d.open([&](korl_ui::Frame& f) {
    Button("b", "Go")
        .track_focus(focus)
        .disabled(disabled)
        .on_click([&](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) { ++clicks; })
        .render(f);
  });
  d.window->focus(focus);
  // The border colour is chosen during rendering, so the focus shows only after another draw.
  d.window->draw({400, 300});
  EXPECT_EQ(node_with_id(*d.window, "b")->paint.border_color,
            to_ui(active_theme(d.app).border_focused));
  struct Case {
    const char* key;
    int clicks;
  } cases[] = {{"enter", 1}, {"space", 1}, {"shift-enter", 0}, {"ctrl-space", 0}};
  for (const auto& c : cases) {
    clicks = 0;
    d.window->keyboard_click(*korl_ui::Keystroke::parse(c.key));
    EXPECT_EQ(clicks, c.clicks) << c.key;
  }
  // Disabled, it drops the focus border and takes no key.
  disabled = true;
  // Without this draw the window would still hold the enabled button with its click handler.
  d.window->draw({400, 300});
  clicks = 0;
  d.window->keyboard_click(*korl_ui::Keystroke::parse("enter"));
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(node_with_id(*d.window, "b")->paint.border_color, to_ui(active_theme(d.app).border));
}

}  // namespace
}  // namespace korl_desktop::ui::button
