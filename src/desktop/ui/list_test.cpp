// The virtual list: only the items in and near the viewport are built, however many there are;
// scrolling moves the logical top; the end of the list does not leave the viewport half empty;
// splices keep the view on the item it showed.
#include "desktop/ui/list.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/ui/window.hpp"

namespace korl_ui {
namespace {

// A list of rows 20 px high, except every tenth row, which is 40 px high.
struct Rows : View {
  std::shared_ptr<ListState> list;
  std::set<size_t> built;
  explicit Rows(size_t n, float overdraw = 0) : list(std::make_shared<ListState>(n, overdraw)) {}
  void render(Frame& f) override {
    f.style().direction = Direction::Column;
    f.virtual_list("list", list, [this](Frame& f, size_t i) {
      built.insert(i);
      f.begin("row-" + std::to_string(i));
      f.style().height = Length::px(i % 10 == 0 ? 40.0f : 20.0f);
      f.end();
    });
  }
};

struct ListFixture {
  App app;
  std::shared_ptr<Rows> rows;
  Window* window;
  explicit ListFixture(size_t n, float overdraw = 0) : rows(std::make_shared<Rows>(n, overdraw)) {
    window = app.window(
        *app.open_window(WindowOptions::titled("t"), [this](App&, Window&) { return rows; }));
  }
  // The rows the frame holds (a list may build a row and drop it again once it has measured).
  std::set<size_t> draw() {
    rows->built.clear();
    window->draw({300, 200});
    std::erase_if(rows->built,
                  [&](size_t i) { return !window->rendered("list/row-" + std::to_string(i)); });
    return rows->built;
  }
};

TEST(VirtualList, BuildsOnlyTheRowsInViewOfAMillion) {
  ListFixture fx(1'000'000);
  auto built = fx.draw();
  // 200 px: row 0 (40 px) and rows 1-8 (20 px each) fill 200 px exactly.
  EXPECT_EQ(built, (std::set<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(fx.window->bounds_of("list/row-8"), (Rect{0, 180, 300, 20}));
  EXPECT_EQ(fx.rows->list->bounds_for_item(1), (Rect{0, 40, 300, 20}));
  EXPECT_EQ(fx.window->element_at(10, 45), "list/row-1");

  fx.rows->list->scroll_to({500'000, 10});
  built = fx.draw();
  EXPECT_EQ(*built.begin(), 500'000u);
  EXPECT_LE(built.size(), 11u);
  EXPECT_EQ(fx.window->bounds_of("list/row-500000"), (Rect{0, -10, 300, 40}));
}

TEST(VirtualList, ScrollsByPixelsAcrossRowsOfDifferentHeights) {
  ListFixture fx(100);
  fx.draw();
  fx.window->scroll_wheel(10, 10, 0, 50);  // past row 0 (40 px) into row 1
  fx.draw();
  EXPECT_EQ(fx.rows->list->logical_scroll_top(), (ListState::Offset{1, 10}));
  EXPECT_EQ(fx.window->element_at(10, 0), "list/row-1");
  fx.rows->list->scroll_by(-100);
  EXPECT_EQ(fx.rows->list->logical_scroll_top(), (ListState::Offset{0, 0}));
}

TEST(VirtualList, TheEndOfTheListFillsTheViewport) {
  ListFixture fx(1000);
  fx.draw();
  fx.rows->list->scroll_to({1000, 0});
  auto built = fx.draw();
  EXPECT_EQ(*built.rbegin(), 999u);
  auto last = fx.window->bounds_of("list/row-999");
  ASSERT_TRUE(last);
  EXPECT_NEAR(last->y + last->height, 200, 0.01);
  // The heights measured on the way are kept; the estimate follows them.
  EXPECT_GT(fx.rows->list->estimated_height(), 1000 * 20.0f);
}

TEST(VirtualList, OverdrawBuildsRowsAboveAndBelowTheViewport) {
  ListFixture fx(1000, 50);
  fx.draw();
  fx.rows->list->scroll_to({100, 0});
  auto built = fx.draw();
  EXPECT_EQ(*built.begin(), 97u);  // rows 97-99: 60 px above the top
  auto last = fx.window->bounds_of("list/row-" + std::to_string(*built.rbegin()));
  ASSERT_TRUE(last);
  EXPECT_GE(last->y + last->height, 250);
  EXPECT_LT(last->y, 250 + 40);
}

TEST(VirtualList, ItemsOfAnotherHeightThanGuessedAreBuiltAgainWithoutTheWindow) {
  // Rows of 40 px, then from row 500 on rows of 10 px: below there the estimate is four times
  // too high, and the list learns it while it builds.
  struct Uneven : View {
    std::shared_ptr<ListState> list = std::make_shared<ListState>(1000);
    int renders = 0;
    void render(Frame& f) override {
      ++renders;
      f.style().direction = Direction::Column;
      f.begin("title");
      f.style().height = Length::px(20);
      f.style().shrink = 0;
      f.end();
      f.virtual_list("list", list, [](Frame& f, size_t i) {
        f.begin("row-" + std::to_string(i));
        f.style().height = Length::px(i < 500 ? 40.0f : 10.0f);
        f.end();
      });
    }
  };
  App app;
  auto view = std::make_shared<Uneven>();
  auto* w =
      app.window(*app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return view; }));
  w->draw({300, 200});
  view->renders = 0;
  view->list->scroll_to({500, 0});
  w->draw({300, 200});
  EXPECT_EQ(view->renders, 1);
  EXPECT_EQ(w->bounds_of("list/row-500"), (Rect{0, 20, 300, 10}));
  EXPECT_EQ(w->bounds_of("list/row-517"), (Rect{0, 190, 300, 10}));  // 180 px of rows
}

TEST(VirtualList, SplicesKeepTheViewOnItsItem) {
  ListState list(100);
  list.scroll_to({50, 5});
  list.splice(0, 10, 0);  // ten items above the view go
  EXPECT_EQ(list.logical_scroll_top(), (ListState::Offset{40, 5}));
  list.splice(90, 90, 25);  // appended below: the view does not move
  EXPECT_EQ(list.logical_scroll_top(), (ListState::Offset{40, 5}));
  EXPECT_EQ(list.item_count(), 115u);
  list.splice(38, 45, 1);  // the item in view is replaced: the view goes to its replacement
  EXPECT_EQ(list.logical_scroll_top(), (ListState::Offset{38, 0}));
  list.reset(3);
  EXPECT_EQ(list.logical_scroll_top(), (ListState::Offset{0, 0}));
}

}  // namespace
}  // namespace korl_ui
