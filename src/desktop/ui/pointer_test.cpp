// The pointer on a laid-out frame, without a display: hit-testing by coordinates, clicks that
// bubble and stop, hover kept per element id, overlays above the tree and their dismissal,
// scrolling, drags and tooltips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/window.hpp"

namespace korl_ui {
namespace {

struct Fixed {
  float x, y, w, h;
};

// Places the current element absolutely.
void place(Frame& f, Fixed r) {
  auto& s = f.style();
  s.absolute = true;
  s.left = Length::px(r.x);
  s.top = Length::px(r.y);
  s.width = Length::px(r.w);
  s.height = Length::px(r.h);
}

// Bound to Escape within the "Popover" key context by the overlay test.
struct Dismiss : UnitAction<Dismiss> {
  KORL_UI_ACTION_NAME("test::Dismiss")
};

// A page with a clickable card holding a button, a scrolled box of rows, and a popover over the
// card while `popover_open`.
struct PointerPage : View {
  // Not owned: the fixture holds the log, and the handlers write to it through this pointer.
  std::vector<std::string>* log;
  bool popover_open = false;
  // Like popover_open, read while rendering: a change reaches the handlers with the next draw.
  bool button_stops = true;
  FocusHandle popover_focus;
  explicit PointerPage(std::vector<std::string>* l) : log(l) {}

  // Makes a handler that logs `what`, so the order of the log is the order in which handlers ran.
  // `stop` is copied into the handler when it is made.
  MouseHandler note(std::string what, bool stop = false) {
    return [this, what, stop](const MouseEvent&, EventContext& cx) {
      log->push_back(what);
      if (stop) cx.stop_propagation();
    };
  }

  void render(Frame& f) override {
    f.begin("card");
    place(f, {10, 10, 200, 100});
    f.on_click(note("card click"));
    f.cursor(Cursor::PointingHand);
    f.begin("button");
    place(f, {20, 20, 60, 30});
    f.on_click(note("button click", button_stops));
    f.end();
    f.end();

    // Ten rows of 40 px make 400 px in a box of 100 px, which leaves 300 px to scroll.
    f.begin("rows");
    place(f, {300, 0, 100, 100});
    f.style().set_overflow(Overflow::Scroll);
    f.style().direction = Direction::Column;
    for (int i = 0; i < 10; ++i) {
      f.begin("row-" + std::to_string(i));
      f.style().height = Length::px(40);
      // Keeps the rows at their full height; squeezed into the box they would leave nothing to
      // scroll.
      f.style().shrink = 0;
      f.end();
    }
    f.end();

    if (popover_open) {
      f.begin("popover");
      place(f, {50, 40, 120, 80});
      // Lifts the popover above the card, so the hit test finds it first where the two overlap.
      f.deferred();
      f.key_context("Popover");
      f.track_focus(popover_focus);
      f.on_action<Dismiss>([this](const Dismiss&, App&) {
        log->push_back("escape");
        popover_open = false;
        return Propagation::Stop;
      });
      f.on_mouse_down(MouseButton::Left, note("popover press", true));
      // Hears presses that land outside the popover's bounds, even where no element lies.
      f.on_mouse_down_outside([this](const MouseEvent&, EventContext&) {
        log->push_back("dismiss");
        popover_open = false;
      });
      f.end();
    }
  }
};

struct PointerFixture {
  App app;
  std::vector<std::string> log;
  std::shared_ptr<PointerPage> page = std::make_shared<PointerPage>(&log);
  Window* window;
  PointerFixture() {
    window = app.window(
        *app.open_window(WindowOptions::titled("t"), [this](App&, Window&) { return page; }));
    // Hit-testing reads the last frame's layout, so without a first draw there would be nothing to
    // hit.
    window->draw({500, 300});
  }
  // Draws after the release, so that what the handlers changed on the page is laid out before the
  // next step.
  void click(float x, float y) {
    window->mouse_down({x, y});
    window->mouse_up({x, y});
    window->draw({500, 300});
  }
};

TEST(Pointer, HitsTheTopmostElementWithItsClipAndOverlays) {
  PointerFixture fx;
  struct Case {
    float x, y;
    std::optional<std::string> id;
  };
  // The card covers x 10 to 210 and y 10 to 110, so (205, 105) is inside and (215, 50) is not. Row
  // 2 covers y 80 to 120 but is cut off at 100: y 95 hits it.
  const Case before[] = {
      {15, 15, "card"},         {40, 40, "card/button"}, {205, 105, "card"},
      {215, 50, std::nullopt},  {350, 10, "rows/row-0"}, {350, 95, "rows/row-2"},
      {350, 120, std::nullopt},  // row 3 lies below the scrolled box and is clipped away
  };
  for (const auto& c : before)
    EXPECT_EQ(fx.window->element_at(c.x, c.y), c.id) << c.x << "," << c.y;
  // The popover covers x 50 to 170 and y 40 to 120. The point (165, 115) is below the card's edge
  // at 110, so the popover is not clipped by it.
  fx.page->popover_open = true;
  fx.window->draw({500, 300});
  EXPECT_EQ(fx.window->element_at(60, 45), "popover");    // over the button
  EXPECT_EQ(fx.window->element_at(165, 115), "popover");  // beyond the card
  EXPECT_EQ(fx.window->element_at(15, 15), "card");
  EXPECT_EQ(fx.window->bounds_of("popover"), (Rect{50, 40, 120, 80}));
}

TEST(Pointer, ClicksBubbleUntilStoppedAndNeedPressAndReleaseOnTheElement) {
  PointerFixture fx;
  fx.click(40, 40);
  fx.click(150, 80);
  fx.page->button_stops = false;
  // Needed for the new flag to count: the handler from the earlier frame still carries the old
  // value.
  fx.window->draw({500, 300});
  fx.click(40, 40);
  // Pressed on the button, released on the card: only the card saw both.
  fx.window->mouse_down({40, 40});
  fx.window->mouse_up({150, 80});
  // Pressed outside every element: no click.
  fx.window->mouse_down({250, 250});
  fx.window->mouse_up({150, 80});
  // Traced by gesture: the stopped button click logs one entry, the click on the card one, the
  // bubbling click two, the press and release on different elements one, and the press outside
  // none.
  EXPECT_EQ(fx.log, (std::vector<std::string>{"button click", "card click", "button click",
                                              "card click", "card click"}));
}

TEST(Pointer, OverlaysTakePressesAndCloseOnAPressOutsideOrEscape) {
  PointerFixture fx;
  // The binding holds in the "Popover" context, which is why the popover has to be focused before
  // the keystroke below.
  fx.app.keymap().add({bind("escape", Dismiss{}, "Popover")});
  fx.page->popover_open = true;
  fx.window->draw({500, 300});
  fx.click(60, 45);  // on the popover, above the button: the button hears nothing
  EXPECT_TRUE(fx.page->popover_open);
  // Nothing but the root lies here, yet the popover hears the press through its outside handler.
  fx.click(450, 250);
  EXPECT_FALSE(fx.page->popover_open);
  EXPECT_FALSE(fx.window->rendered("popover"));
  fx.page->popover_open = true;
  fx.window->draw({500, 300});
  // Puts the popover on the way of the keystroke, so both the binding's context and the action
  // handler are found.
  fx.window->focus(fx.page->popover_focus);
  EXPECT_TRUE(fx.app.dispatch_keystroke(fx.window->id(), *Keystroke::parse("escape")));
  fx.window->draw({500, 300});
  EXPECT_FALSE(fx.window->rendered("popover"));
  // One entry for each way of acting on the popover. No "button click" appears, although the first
  // press was above the button.
  EXPECT_EQ(fx.log, (std::vector<std::string>{"popover press", "dismiss", "escape"}));
}

TEST(Pointer, HoverFollowsThePointerByElementIdAndGivesTheCursor) {
  PointerFixture fx;
  fx.window->mouse_move({40, 40});
  EXPECT_TRUE(fx.window->is_hovered("card/button"));
  EXPECT_TRUE(fx.window->is_hovered("card"));
  // The card sets this cursor and the button sets none, so the button shows its parent's.
  EXPECT_EQ(fx.window->cursor(), Cursor::PointingHand);
  EXPECT_TRUE(fx.window->needs_draw());
  // Clears the request left by the first move, so that the next check tells about the second move
  // alone.
  fx.window->clear_needs_draw();
  fx.window->mouse_move({41, 41});  // same elements: nothing to draw again
  EXPECT_FALSE(fx.window->needs_draw());
  fx.window->mouse_move({350, 10});
  EXPECT_FALSE(fx.window->is_hovered("card"));
  EXPECT_TRUE(fx.window->is_hovered("rows/row-0"));
  EXPECT_EQ(fx.window->cursor(), Cursor::Arrow);
  fx.window->mouse_exit();
  EXPECT_FALSE(fx.window->is_hovered("rows"));
}

TEST(Pointer, TheWheelScrollsTheBoxUnderThePointerWithinItsContent) {
  PointerFixture fx;
  fx.window->scroll_wheel(350, 50, 0, 130);
  fx.window->draw({500, 300});
  // Rows 0 to 2 take 120 px, so row 3 starts at 120 - 130 = -10.
  EXPECT_EQ(fx.window->bounds_of("rows/row-3"), (Rect{300, -10, 100, 40}));
  EXPECT_EQ(fx.window->element_at(350, 5), "rows/row-3");
  fx.window->scroll_wheel(350, 50, 0, 10000);  // 400 px of rows in a 100 px box
  fx.window->draw({500, 300});
  // The scroll stops at 400 - 100 = 300 px, which puts the last row at 360 - 300 = 60, flush with
  // the bottom of the box.
  EXPECT_EQ(fx.window->bounds_of("rows/row-9"), (Rect{300, 60, 100, 40}));
  fx.window->scroll_wheel(40, 40, 0, 50);  // the card does not scroll
  fx.window->draw({500, 300});
  EXPECT_EQ(fx.window->bounds_of("card"), (Rect{10, 10, 200, 100}));
}

// A page that scrolls down holding a table that scrolls across and a box whose content fits:
// each takes the wheel only along an axis it can move, and leaves the rest to the page.
TEST(Pointer, TheWheelGoesOnToThePageAlongAnAxisTheInnerBoxCannotMove) {
  struct Nested : View {
    void render(Frame& f) override {
      // The declared heights add up to 40 + 40 + 200 = 280 px in a page of 100 px, so the page can
      // move down. The table's cells are 300 px wide in 100 px, so the table can move across.
      f.begin("page");
      place(f, {0, 0, 100, 100});
      f.style().direction = Direction::Column;
      f.style().overflow_y = Overflow::Scroll;
      f.begin("table");
      f.style().height = Length::px(40);
      f.style().overflow_x = Overflow::Scroll;
      f.begin("cells");
      f.style().width = Length::px(300);
      f.style().height = Length::px(40);
      f.end();
      f.end();
      // Its 20 px line fits in 40 px: the box is set to scroll but has no range, so it must let
      // the wheel through.
      f.begin("short");
      f.style().height = Length::px(40);
      f.style().direction = Direction::Column;
      f.style().overflow_y = Overflow::Scroll;
      f.begin("line");
      f.style().height = Length::px(20);
      f.end();
      f.end();
      f.begin("tail");
      f.style().height = Length::px(200);
      f.end();
      f.end();
    }
  };
  struct Case {
    const char* over;
    float x, y, dx, dy;
    Rect page, cells;  // the page's first box and the table's cells after the wheel
  };
  // With both axes turned, the table uses up dx = 25 and the page gets dy = 30. The cells then
  // stand at (-25, -30), since they move with the page as well as within the table.
  const std::vector<Case> cases = {
      {"the table, down", 50, 20, 0, 30, {0, -30, 100, 40}, {0, -30, 300, 40}},
      {"the table, across", 50, 20, 25, 0, {0, 0, 100, 40}, {-25, 0, 300, 40}},
      {"the table, both", 50, 20, 25, 30, {0, -30, 100, 40}, {-25, -30, 300, 40}},
      {"the box that fits", 50, 60, 0, 30, {0, -30, 100, 40}, {0, -30, 300, 40}},
  };
  for (const auto& c : cases) {
    // A fresh application for each case, so that no scroll offset carries over from the one
    // before.
    App app;
    auto* window = app.window(*app.open_window(
        WindowOptions::titled("t"), [](App&, Window&) { return std::make_shared<Nested>(); }));
    window->draw({500, 300});
    window->scroll_wheel(c.x, c.y, c.dx, c.dy);
    window->draw({500, 300});
    EXPECT_EQ(window->bounds_of("page/table"), c.page) << c.over;
    EXPECT_EQ(window->bounds_of("page/table/cells"), c.cells) << c.over;
  }
}

// The payload's type is what matches a drag to its listeners.
struct Dragged {
  std::string what;
};

TEST(Pointer, DragsCarryTheirPayloadToMoveListenersAndTheDropTarget) {
  struct Board : View {
    std::vector<std::string> log;
    void render(Frame& f) override {
      // Set on the root element; it hears the drag at x = 60, which lies between the source (0 to
      // 50) and the target (100 to 150).
      f.on_drag_move<Dragged>([this](const Dragged& d, const MouseEvent& e, EventContext&) {
        log.push_back(d.what + " at " + std::to_string(int(e.x)));
      });
      f.begin("source");
      place(f, {0, 0, 50, 50});
      f.on_drag(Dragged{"sidebar"});
      f.on_click([this](const MouseEvent&, EventContext&) { log.push_back("click"); });
      f.end();
      f.begin("target");
      place(f, {100, 0, 50, 50});
      f.on_drop<Dragged>([this](const Dragged& d, const MouseEvent&, EventContext&) {
        log.push_back("dropped " + d.what);
      });
      f.end();
    }
  };
  App app;
  auto board = std::make_shared<Board>();
  auto* w = app.window(
      *app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return board; }));
  w->draw({200, 100});
  w->mouse_down({10, 10});
  w->mouse_move({11, 10});  // within the threshold: no drag yet
  EXPECT_EQ(w->active_drag<Dragged>(), nullptr);
  // 50 px from the press, well past the threshold of 3, so the drag becomes active with this very
  // move and its listener hears it.
  w->mouse_move({60, 10});
  ASSERT_NE(w->active_drag<Dragged>(), nullptr);
  w->mouse_move({120, 10});
  w->mouse_up({120, 10});
  EXPECT_EQ(w->active_drag<Dragged>(), nullptr);
  // A press and release without a move in between: the drag is prepared but does not become
  // active, so the click goes through.
  w->mouse_down({10, 10});
  w->mouse_up({10, 10});
  // The move to x = 11 leaves no entry, as the drag was not active yet.
  EXPECT_EQ(board->log, (std::vector<std::string>{"sidebar at 60", "sidebar at 120",
                                                  "dropped sidebar", "click"}));
}

TEST(Pointer, ATooltipShowsAfterThePointerRestsAndGoesWhenItLeaves) {
  struct Tip : View {
    void render(Frame& f) override {
      f.begin("tip");
      f.style().width = Length::px(80);
      f.style().height = Length::px(20);
      f.end();
    }
  };
  struct Button : View {
    int built = 0;
    void render(Frame& f) override {
      f.begin("help");
      place(f, {0, 0, 40, 40});
      f.tooltip([this](Window&, App&) {
        ++built;
        return std::make_shared<Tip>();
      });
      f.end();
    }
  };
  // Time passes only when the test advances this clock, so the delay can be checked on both sides
  // without waiting.
  auto clock = std::make_shared<ManualClock>();
  App app(clock);
  auto view = std::make_shared<Button>();
  auto* w =
      app.window(*app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return view; }));
  w->draw({300, 200});
  w->mouse_move({10, 10});
  // 200 ms in all, short of the 500 ms delay; the next advance brings it to 600 ms.
  clock->advance(std::chrono::milliseconds(200));
  app.foreground().run_until_idle();
  w->draw({300, 200});
  EXPECT_FALSE(w->rendered("tip"));
  clock->advance(std::chrono::milliseconds(400));
  app.foreground().run_until_idle();
  w->draw({300, 200});
  // The pointer rests at (10, 10) and the tooltip opens 20 px below it, with the size its own view
  // asks for.
  EXPECT_EQ(w->bounds_of("tip"), (Rect{10, 30, 80, 20}));
  w->mouse_move({200, 150});
  w->draw({300, 200});
  EXPECT_FALSE(w->rendered("tip"));
  w->mouse_move({10, 10});
  clock->advance(std::chrono::milliseconds(600));
  app.foreground().run_until_idle();
  EXPECT_EQ(view->built, 2);  // a new view for every showing
}

TEST(Animation, RunsOnTheClockWhileItsElementIsRenderedAndKeepsTheWindowDrawing) {
  struct Spinner : View {
    bool shown = true;
    bool repeat = true;
    // Starts at a value the animation does not give, so a 0 shows that render really asked for it.
    float progress = -1;
    void render(Frame& f) override {
      if (!shown) return;
      f.begin("loader");
      progress = f.animation("spin", std::chrono::milliseconds(900), repeat);
      f.end();
    }
  };
  auto clock = std::make_shared<ManualClock>();
  App app(clock);
  auto view = std::make_shared<Spinner>();
  auto* w =
      app.window(*app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return view; }));
  w->draw({100, 100});
  EXPECT_EQ(view->progress, 0);
  EXPECT_TRUE(w->needs_draw());
  clock->advance(std::chrono::milliseconds(225));
  // 225 of 900 ms is a quarter of the period. After another 900 ms the total is 1125 ms, or 1.25
  // periods, and repeating drops the whole one.
  w->draw({100, 100});
  EXPECT_FLOAT_EQ(view->progress, 0.25f);
  clock->advance(std::chrono::milliseconds(900));
  w->draw({100, 100});
  EXPECT_FLOAT_EQ(view->progress, 0.25f);  // one period later
  view->shown = false;
  // This draw leaves the loader out, which ends its animation. The flag is cleared afterwards so
  // that the second draw shows whether anything still asks for frames.
  w->draw({100, 100});
  w->clear_needs_draw();
  w->draw({100, 100});
  EXPECT_FALSE(w->needs_draw());  // nothing runs: no more frames asked for
  view->shown = true;
  view->repeat = false;
  w->draw({100, 100});
  EXPECT_EQ(view->progress, 0);  // started over
  clock->advance(std::chrono::seconds(2));
  // 2000 ms is past the single run of 900 ms, so progress stays at 1 and does not wrap round. As
  // above, a second draw after clearing the flag shows that the finished animation asks for no
  // more frames.
  w->draw({100, 100});
  w->clear_needs_draw();
  w->draw({100, 100});
  EXPECT_EQ(view->progress, 1);
  EXPECT_FALSE(w->needs_draw());
}

}  // namespace
}  // namespace korl_ui
