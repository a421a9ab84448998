// Page containers headless: the section's and banner's spacing by what they hold, the progress
// bar's clamped fill, the tab's reserved underline and the card's hover only when it has a click.
#include <gtest/gtest.h>

#include "desktop/kit/containers.hpp"
#include "desktop/kit/kit_test.hpp"

namespace korl_desktop::ui::layout {
namespace {

using testing::node_with_id;

// The first element under the frame's root: the container under test.
const korl_ui::Window::Node& top(const korl_ui::Window& w) {
  // Children are indexes into the same node list, so the root's first child is looked up there;
  // the root must have at least one, as front() on an empty list is undefined.
  return w.nodes()[size_t(w.nodes().front().children.front())];
}

TEST(Containers, SpaceSectionsAndBannersByWhatTheyHold) {
  struct Case {
    const char* what;
    // Held as an Element so that sections and banners of different types fit one table and are
    // built by the same call.
    Element build;
    float margin_top, padding_top;
    korl_ui::Align align;
  } cases[] = {
      {"section", element(Section("Boards")), 24, 0, korl_ui::Align::Center},
      {"first section", element(Section("Boards").first()), 0, 0, korl_ui::Align::Center},
      {"described section", element(Section("Boards").description("All of them")), 24, 0,
       korl_ui::Align::Start},
      {"banner", element(Banner(Tone::Info, "Text")), 12, 6, korl_ui::Align::Center},
      {"titled banner", element(Banner(Tone::Info, "Text").title("Title")), 12, 8,
       korl_ui::Align::Start},
      {"banner with a footer", element(Banner(Tone::Error, "Text").footer(element(Tab("t", "x")))),
       12, 8, korl_ui::Align::Start},
  };
  for (const auto& c : cases) {
    // A new desk for each case keeps the container under test the first child of the root, where
    // top() looks.
    testing::Desk d;
    d.open([&](korl_ui::Frame& f) { c.build(f); });
    const auto& n = top(*d.window);
    EXPECT_FLOAT_EQ(n.style.margin.top, c.margin_top) << c.what;
    EXPECT_FLOAT_EQ(n.style.padding.top, c.padding_top) << c.what;
    EXPECT_EQ(n.style.align_items, c.align) << c.what;
  }
}

TEST(Containers, ClampTheProgressAndReserveTheTabUnderline) {
  struct Case {
    // The values outside the range, -0.5 and 1.7, must show as the nearer end, 0 and 1.
    float given, shown;
  } cases[] = {{0, 0}, {1, 1}, {-0.5f, 0}, {1.7f, 1}, {0.25f, 0.25f}};
  for (const auto& c : cases) {
    testing::Desk d;
    d.open([&](korl_ui::Frame& f) {
      f.begin("box");
      v_flex(f);
      // A known width turns the fraction into pixels: 0.25 must fill 50, and 1.7 is cut to 1 and
      // fills 200.
      f.style().width = korl_ui::Length::px(200);
      ProgressBar(c.given).render(f);
      f.end();
    });
    // The box's first child is the track and the track's first child the fill, which must exist
    // even at 0 because its width is read there too.
    const auto& track = d.window->nodes()[size_t(node_with_id(*d.window, "box")->children.front())];
    EXPECT_FLOAT_EQ(track.bounds.height, 2);
    EXPECT_FLOAT_EQ(d.window->nodes()[size_t(track.children.front())].bounds.width, 200 * c.shown)
        << c.given;
  }
  testing::Desk d;
  d.open([](korl_ui::Frame& f) {
    TabBar().child(Tab("a", "A").selected()).child(Tab("b", "B").count(0, false)).render(f);
  });
  const auto* a = node_with_id(*d.window, "a");
  const auto* b = node_with_id(*d.window, "b");
  // Both tabs carry the same border width and differ in colour alone: the unselected one is
  // transparent, which reserves the space.
  EXPECT_FLOAT_EQ(a->paint.border.bottom, 1.5f);
  EXPECT_FLOAT_EQ(b->paint.border.bottom, 1.5f);
  EXPECT_EQ(a->paint.border_color, to_ui(active_theme(d.app).text));
  EXPECT_EQ(b->paint.border_color, transparent());
  EXPECT_FLOAT_EQ(a->bounds.height, 30);
  // A count of 0 still shows.
  bool zero = false;
  // The count is looked for by its text in the whole window; n.text is tested first because a node
  // may have none.
  for (const auto& n : d.window->nodes()) zero |= n.text && *n.text == "0";
  EXPECT_TRUE(zero);
}

TEST(Containers, CardsReactToThePointerOnlyWithAClick) {
  testing::Desk d;
  d.open([](korl_ui::Frame& f) {
    f.begin("page");
    v_flex(f);
    Card("plain").render(f);
    // The handler does nothing, since its presence alone should switch on the hover look.
    Card("clickable").on_click([](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) {})
        .render(f);
    f.end();
  });
  const auto& t = active_theme(d.app);
  for (const char* id : {"page/plain", "page/clickable"}) {
    const auto b = *d.window->bounds_of(id);
    // The minimum height also guarantees that the point 5 px below the top edge, used next, lies
    // within the card.
    EXPECT_GE(b.height, 64);
    d.window->mouse_move({b.x + 5, b.y + 5});
    // Draws a frame after the move, before the border is read, and the node is looked up afresh
    // afterwards.
    d.window->draw({400, 300});
    const bool clickable = std::string_view(id) == "page/clickable";
    // The plain card must keep the ordinary border even with the pointer over it.
    EXPECT_EQ(node_with_id(*d.window, id)->paint.border_color,
              to_ui(clickable ? t.border_strong : t.border))
        << id;
    EXPECT_EQ(d.window->cursor(),
              clickable ? korl_ui::Cursor::PointingHand : korl_ui::Cursor::Arrow)
        << id;
  }
}

}  // namespace
}  // namespace korl_desktop::ui::layout
