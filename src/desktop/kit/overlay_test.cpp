// Overlays headless: the modal's scrim that asks for dismissal, its height cap with a scrolling
// body, the popover's row lines and the tooltip's fresh view per showing.
#include <gtest/gtest.h>

#include "desktop/kit/button.hpp"
#include "desktop/kit/fixed_line_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/overlay.hpp"

namespace korl_desktop::ui::overlay {
namespace {

using testing::node_with_id;

void press(korl_ui::Window& w, float x, float y) { testing::click_at(w, x, y); }

// The view closure reads the counters and the flag by reference and runs again on each draw, so
// one window serves all the cases. The presses land on the scrim, the panel's bare padding and a
// button, and the counters tell which handler ran.
TEST(Modals, OnlyAPressOnTheScrimAsksForDismissal) {
  testing::Desk d;
  int dismissed = 0, clicked = 0, under = 0;
  bool with_handler = true;
  d.open([&](korl_ui::Frame& f) {
    f.begin("page");
    f.style().width = f.style().height = korl_ui::Length::percent(100);
    // Counts presses that leak through; it is not reset between cases, so the check after the loop
    // covers all three presses.
    f.on_mouse_down(korl_ui::MouseButton::Left,
                    [&](const korl_ui::MouseEvent&, korl_ui::EventContext&) { ++under; });
    Modal m("Delete recording?");
    m.description("It cannot be brought back.")
        .action(button::Button("cancel", "Cancel").on_click(
            [&](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) { ++clicked; }))
        .child(label::Label("body"));
    if (with_handler) m.on_dismiss([&](korl_ui::Window&, korl_ui::App&) { ++dismissed; });
    m.render(f);
    f.end();
  });
  const auto panel = *d.window->bounds_of("page/scrim/modal");
  // 380 px, but no wider than the window's 400 px less the scrim's padding.
  EXPECT_FLOAT_EQ(panel.width, 400 - 48);
  EXPECT_FLOAT_EQ(panel.x, 24);
  // The scrim's point (5, 5) lies inside its 24 px padding, clear of the panel; the panel's point
  // is 5 px into a 16 px padding, clear of the text and the button.
  struct Case {
    const char* where;
    float x, y;
    int dismissed, clicked;
  } cases[] = {
      {"scrim", 5, 5, 1, 0},
      {"panel", panel.x + 5, panel.y + 5, 0, 0},
      {"button", d.window->bounds_of("page/scrim/modal/cancel")->x + 3,
       d.window->bounds_of("page/scrim/modal/cancel")->y + 3, 0, 1},
  };
  for (const auto& c : cases) {
    dismissed = clicked = 0;
    press(*d.window, c.x, c.y);
    EXPECT_EQ(dismissed, c.dismissed) << c.where;
    EXPECT_EQ(clicked, c.clicked) << c.where;
  }
  EXPECT_EQ(under, 0);  // the scrim keeps the page beneath from the pointer
  with_handler = false;
  // The flag takes effect when the view is built again; without this draw the press would still
  // reach the old handler.
  d.window->draw({400, 300});
  dismissed = 0;
  press(*d.window, 5, 5);
  EXPECT_EQ(dismissed, 0);
}

TEST(Modals, CapTheirHeightAndScrollTheBodyUnlessEmbedded) {
  for (bool embedded : {false, true}) {
    testing::Desk d;
    d.app.set_text_system(std::make_shared<testing::FixedText>());
    int dismissed = 0;
    d.open([&](korl_ui::Frame& f) {
      Modal m("Tall");
      m.wide().embedded(embedded).on_dismiss([&](korl_ui::Window&, korl_ui::App&) { ++dismissed; });
      // The 39 gaps of 12 px between forty children come to 468 px, so the body outgrows the 300
      // px window whatever the height of its text.
      for (int i = 0; i < 40; ++i) m.child(label::Label("line"));
      m.action(button::Button("ok", "OK"));
      f.begin("page");
      v_flex(f);
      f.style().width = f.style().height = korl_ui::Length::percent(100);
      f.style().align_items = korl_ui::Align::Start;
      m.render(f);
      f.end();
    });
    const auto panel = *d.window->bounds_of(embedded ? "page/modal" : "page/scrim/modal");
    EXPECT_EQ(d.window->rendered("page/scrim"), !embedded);
    if (embedded) {
      EXPECT_GT(panel.height, 300);
    } else {
      EXPECT_LE(panel.height, 300 - 48);
      // Wide, but no wider than the window's 400 px less the scrim's padding.
      EXPECT_FLOAT_EQ(panel.width, 400 - 48);
      const auto ok = *d.window->bounds_of("page/scrim/modal/ok");
      EXPECT_LE(ok.y + ok.height, panel.y + panel.height);  // the footer stays in view
    }
    // A point in the bottom left corner: on the scrim's padding when there is one, and on the
    // panel itself when embedded, where the dismiss handler is not wired up.
    press(*d.window, 2, 298);
    EXPECT_EQ(dismissed, 0 + (embedded ? 0 : 1));
  }
}

TEST(Popovers, SeparateEveryRowByALineAndShowAFooterOnlyWhenGiven) {
  testing::Desk d;
  int rows = 0;
  bool footer = false;
  d.open([&](korl_ui::Frame& f) {
    f.begin("page");
    Popover p("Board");
    p.description("ESP32-C3");
    for (int i = 0; i < rows; ++i) p.row("Port", label::Label("/dev/ttyACM0"));
    if (footer) p.footer(button::Button("forget", "Forget"));
    p.render(f);
    f.end();
  });
  // Redraws first, so changes to rows and footer show. The left edge must be 0 because the card's
  // own border is 1 on all sides and would otherwise count as a line.
  auto lines = [&] {
    d.window->draw({400, 300});
    int n = 0;
    for (const auto& node : d.window->nodes())
      n += node.paint.border.top == 1 && node.paint.border.left == 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(lines(), 0);
  rows = 2;
  EXPECT_EQ(lines(), 2);
  footer = true;
  EXPECT_EQ(lines(), 3);
  const auto* page = node_with_id(*d.window, "page");
  // The popover's root has no id, so it is reached as the page's first child, an index into the
  // window's nodes.
  EXPECT_FLOAT_EQ(d.window->nodes()[size_t(page->children.front())].bounds.width, 280);
}

TEST(Tooltips, MakeANewViewForEveryShowing) {
  auto build = Tooltip::text("Flash the board");
  testing::Desk d;
  d.open([](korl_ui::Frame&) {});
  auto first = build(*d.window, d.app);
  auto second = build(*d.window, d.app);
  ASSERT_TRUE(first && second);
  // Both views are still held here, so different addresses prove separate objects; a freed one's
  // address could have been reused.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(static_cast<Tooltip&>(*first).content(), "Flash the board");
  EXPECT_EQ(static_cast<Tooltip&>(*second).content(), "Flash the board");
}

}  // namespace
}  // namespace korl_desktop::ui::overlay
