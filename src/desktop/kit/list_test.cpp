// Lists headless: the disclosure's open state across frames, rows that pass clicks on while
// their buttons keep theirs, hairlines between rows, and trailing slots that line up.
#include <gtest/gtest.h>

#include "desktop/kit/button.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/list.hpp"

namespace korl_desktop::ui::list {
namespace {

using testing::node_with_id;

// Near the left edge, clear of what a row holds at its end.
void click(korl_ui::Window& w, std::string_view id) { ASSERT_TRUE(testing::click(w, id, 2)) << id; }

TEST(Disclosures, KeepTheirStateWhileShownAndForgetItOnceGone) {
  testing::Desk d;
  bool shown = true;
  int page_clicks = 0;
  d.open([&](korl_ui::Frame& f) {
    f.begin("page");
    f.on_click([&](const korl_ui::MouseEvent&, korl_ui::EventContext&) { ++page_clicks; });
    if (shown) {
      Disclosure("a", "First").child(label::Label("inside a")).render(f);
      Disclosure("b", "Second").child(label::Label("inside b")).render(f);
    }
    f.end();
  });
  auto open = [&](const char* id) {
    d.window->draw({400, 300});
    return d.window->rendered(std::string("page/") + id) &&
           testing::node_with_svg(*d.window, icon::IconName::chevron_down) != nullptr &&
           [&] {
             for (const auto& n : d.window->nodes())
               if (n.text && *n.text == std::string("inside ") + id) return true;
             return false;
           }();
  };
  EXPECT_FALSE(open("a"));
  click(*d.window, "page/a");
  EXPECT_TRUE(open("a"));
  EXPECT_FALSE(open("b"));  // each keeps its own
  EXPECT_EQ(page_clicks, 0);  // the header keeps its click
  // The body is indented under the header.
  for (const auto& n : d.window->nodes())
    if (n.text && *n.text == "inside a") {
      EXPECT_FLOAT_EQ(n.bounds.x - d.window->bounds_of("page/a")->x, 16);
    }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(open("a"));
  click(*d.window, "page/a");
  EXPECT_FALSE(open("a"));
  click(*d.window, "page/a");
  EXPECT_TRUE(open("a"));
  // Gone for a frame, it starts closed when it comes back.
  shown = false;
  d.window->draw({400, 300});
  shown = true;
  EXPECT_FALSE(open("a"));
}

TEST(Lists, RowsPassClicksOnAndLineUpTheirTrailingSlots) {
  testing::Desk d;
  testing::Clicks clicks;
  auto& ran = clicks.ran;
  auto note = [&](std::string who) { return clicks.note(std::move(who)); };
  d.open([&](korl_ui::Frame& f) {
    f.begin("page");
    ui::v_flex(f);
    f.style().width = korl_ui::Length::px(400);
    f.on_click([&](const korl_ui::MouseEvent&, korl_ui::EventContext&) { ran.push_back("page"); });
    List()
        .child(ListItem("one", "One")
                   .on_click(note("row"))
                   .trailing(element(button::Button("go", "Go").on_click(note("button"))))
                   .trailing_width(184))
        .child(ListItem("two", "Two").trailing(element(label::Label("x"))).trailing_width(184))
        .child(ListItem("three", "Three").trailing(element(label::Label("wide content"))))
        .render(f);
    List().render(f);
    f.end();
  });
  using V = std::vector<std::string>;
  click(*d.window, "page/one/go");
  EXPECT_EQ(ran, V{"button"});
  ran.clear();
  click(*d.window, "page/one");
  EXPECT_EQ(ran, (V{"row", "page"}));

  // Trailing slots of 184 px end at the row's padding; both start at the same x.
  auto slot_of = [&](const char* row) {
    const auto* n = node_with_id(*d.window, row);
    return d.window->nodes()[size_t(n->children.back())].bounds;
  };
  EXPECT_FLOAT_EQ(slot_of("page/one").width, 184);
  EXPECT_FLOAT_EQ(slot_of("page/one").x, slot_of("page/two").x);
  EXPECT_LT(slot_of("page/three").width, 184);
  // Rows are at least 42 px high; after the first, each lies under a hairline.
  EXPECT_GE(d.window->bounds_of("page/one")->height, 42);
  const auto& nodes = d.window->nodes();
  const auto& first = nodes[size_t(node_with_id(*d.window, "page/one")->parent)];
  const auto& second = nodes[size_t(node_with_id(*d.window, "page/two")->parent)];
  EXPECT_FLOAT_EQ(first.paint.border.top, 0);
  EXPECT_FLOAT_EQ(second.paint.border.top, 1);
  // An empty list is its two borders.
  const auto& page = *node_with_id(*d.window, "page");
  EXPECT_FLOAT_EQ(nodes[size_t(page.children.back())].bounds.height, 2);
}

}  // namespace
}  // namespace korl_desktop::ui::list
