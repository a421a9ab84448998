// Focus beyond the key path: frames asked for whoever moves focus, observers of focus coming into
// and leaving a subtree, presses that move focus, the keyboard's click, focus given back to the
// element that had it, and Tab through every element that takes clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/placed_test.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui {
namespace {

using testing::place;

// The element of the last frame with that id.
const Window::Node* node_with_id(const Window& w, std::string_view id) {
  for (const auto& n : w.nodes())
    if (n.has_id && n.element_id == id) return &n;
  return nullptr;
}

struct Open : UnitAction<Open> {
  KORL_UI_ACTION_NAME("test::Open")
};

// A root with its own handle, a panel holding a field, a button that takes clicks, a box whose
// press keeps focus where it is, and while `overlay` an occluding layer over everything.
struct FocusPage : View {
  FocusHandle root, panel, field, button;
  std::vector<std::string> log;
  bool overlay = false;
  bool handles_open = false;

  void render(Frame& f) override {
    f.track_focus(root);
    f.begin("panel");
    place(f, 0, 0, 200, 100);
    f.track_focus(panel);
    f.begin("field");
    place(f, 10, 10, 100, 20);
    f.track_focus(field);
    f.end();
    f.end();
    f.begin("button");
    place(f, 0, 120, 80, 30);
    f.track_focus(button);
    f.key_context("Button");
    if (handles_open)
      f.on_action<Open>([this](const Open&, App&) {
        log.push_back("open");
        return Propagation::Stop;
      });
    f.on_click([this](const MouseEvent& e, EventContext&) {
      log.push_back(e.keyboard ? "keyboard click at " + std::to_string(int(e.x)) + "," +
                                     std::to_string(int(e.y))
                               : "click");
    });
    f.end();
    f.begin("toolbar");
    place(f, 300, 0, 100, 30);
    f.on_mouse_down(MouseButton::Left,
                    [](const MouseEvent&, EventContext& cx) { cx.prevent_focus_change(); });
    f.end();
    if (overlay) {
      f.begin("layer");
      f.deferred();
      f.begin("backdrop");
      place(f, 0, 0, 400, 300);
      f.occlude();
      f.end();
      f.end();
    }
  }
};

struct FocusFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  App app{clock};
  std::shared_ptr<FocusPage> page = std::make_shared<FocusPage>();
  Window* window;
  FocusFixture() {
    window = app.window(
        *app.open_window(WindowOptions::titled("t"), [this](App&, Window&) { return page; }));
    window->draw({400, 300});
  }
  void press(float x, float y) {
    window->mouse_down({x, y});
    window->mouse_up({x, y});
    window->draw({400, 300});
  }
};

TEST(Focus, MovingFocusFromATimerOrATaskAsksForAFrame) {
  FocusFixture fx;
  fx.window->clear_needs_draw();
  auto timer = fx.app.after(std::chrono::milliseconds(100),
                            [&](App&) { fx.window->focus(fx.page->field); });
  fx.clock->advance(std::chrono::milliseconds(100));
  fx.app.foreground().run_until_idle();
  EXPECT_TRUE(fx.window->needs_draw());
  fx.window->draw({400, 300});
  fx.window->clear_needs_draw();
  auto task = fx.app.foreground().spawn([&] { fx.window->blur(); });
  fx.app.foreground().run_until_idle();
  EXPECT_TRUE(fx.window->needs_draw());
}

TEST(Focus, ObserversHearFocusComeIntoASubtreeAndLeaveIt) {
  FocusFixture fx;
  std::vector<std::string> heard;
  auto in = fx.window->on_focus_in(fx.page->panel, [&](Window& w, App&) {
    heard.push_back(fx.page->field.is_focused(w) ? "in at the field" : "in");
  });
  auto out =
      fx.window->on_focus_out(fx.page->panel, [&](Window&, App&) { heard.push_back("out"); });
  fx.window->focus(fx.page->field);
  fx.window->focus(fx.page->panel);  // still inside
  fx.window->focus(fx.page->button);
  fx.window->blur();
  fx.window->focus(fx.page->panel);
  { auto gone = std::move(out); }
  fx.window->focus(fx.page->button);
  EXPECT_EQ(heard, (std::vector<std::string>{"in at the field", "out", "in"}));
}

TEST(Focus, APressFocusesTheElementUnderItUnlessAHandlerKeepsFocus) {
  FocusFixture fx;
  fx.press(20, 15);
  EXPECT_TRUE(fx.page->field.is_focused(*fx.window));
  fx.press(150, 80);  // in the panel, beside the field
  EXPECT_TRUE(fx.page->panel.is_focused(*fx.window));
  const auto had = fx.window->focused_handle();
  fx.press(350, 10);  // the toolbar keeps focus where it was
  EXPECT_TRUE(fx.page->panel.is_focused(*fx.window));
  fx.press(350, 200);  // nothing of its own: the root's handle
  EXPECT_TRUE(fx.page->root.is_focused(*fx.window));
  // An overlay's ancestors lie beneath it: a press on its backdrop focuses none of them.
  fx.window->focus(fx.page->field);
  fx.page->overlay = true;
  fx.window->draw({400, 300});
  fx.press(20, 15);
  EXPECT_TRUE(fx.page->field.is_focused(*fx.window));
  // Focus given back to the element that had it.
  ASSERT_TRUE(had);
  fx.window->focus(*had);
  EXPECT_TRUE(fx.page->panel.is_focused(*fx.window));
}

TEST(Focus, EnterAndSpaceClickTheFocusedElementWhenNoBindingTakesThem) {
  FocusFixture fx;
  fx.app.keymap().add({bind("enter", Open{}, "Button")});
  auto key = [&](const char* k) {
    return fx.app.dispatch_keystroke(fx.window->id(), *Keystroke::parse(k));
  };
  EXPECT_FALSE(key("space"));  // nothing focused
  fx.window->focus(fx.page->button);
  EXPECT_TRUE(key("space"));
  EXPECT_TRUE(key("enter"));  // bound, but nobody handles Open
  EXPECT_FALSE(key("shift-enter"));
  EXPECT_FALSE(key("a"));
  fx.page->handles_open = true;
  fx.window->draw({400, 300});
  EXPECT_TRUE(key("enter"));  // the binding takes it
  fx.window->focus(fx.page->field);
  EXPECT_FALSE(key("space"));  // the field takes no clicks
  fx.press(10, 130);
  EXPECT_EQ(fx.page->log, (std::vector<std::string>{"keyboard click at 40,135",
                                                    "keyboard click at 40,135", "open", "click"}));
}

// Elements that take clicks and track no handle of their own, as a page's buttons, rows and chips
// are: one at the side, a text between that takes none, a box whose rows scroll, and while
// `dialog` a modal layer with two of its own, while `menu` an overlay with one.
struct ClickPage : View {
  FocusHandle root;
  std::vector<std::string> clicked;
  bool dialog = false, menu = false;

  void clickable(Frame& f, const std::string& id) {
    f.begin(id);
    f.style().height = Length::px(40);
    f.style().shrink = 0;
    f.on_click([this, id](const MouseEvent& e, EventContext&) {
      clicked.push_back(id + (e.keyboard ? " by key" : ""));
    });
    f.end();
  }
  void render(Frame& f) override {
    f.track_focus(root);
    f.begin("side");
    place(f, 0, 0, 80, 40);
    f.on_click([this](const MouseEvent& e, EventContext&) {
      clicked.push_back(std::string("side") + (e.keyboard ? " by key" : ""));
    });
    f.end();
    f.begin("text");
    place(f, 0, 50, 80, 40);
    f.text("not a control");
    f.end();
    f.begin("box");
    place(f, 100, 0, 100, 100);
    f.style().direction = Direction::Column;
    f.style().set_overflow(Overflow::Scroll);
    for (int i = 0; i < 5; ++i) clickable(f, "row-" + std::to_string(i));
    f.end();
    if (dialog) {
      f.begin("dialog");
      place(f, 0, 200, 200, 80);
      f.style().direction = Direction::Column;
      f.modal();
      clickable(f, "ok");
      clickable(f, "cancel");
      f.end();
    }
    if (menu) {
      f.begin("menu");
      place(f, 250, 0, 100, 40);
      f.deferred();
      clickable(f, "item");
      f.end();
    }
  }
};

struct ClickFixture {
  App app;
  std::shared_ptr<ClickPage> page = std::make_shared<ClickPage>();
  Window* window;
  ClickFixture() {
    window = app.window(
        *app.open_window(WindowOptions::titled("t"), [this](App&, Window&) { return page; }));
    window->focus(page->root);
    window->draw({400, 300});
  }
  bool key(const char* k) {
    const bool taken = app.dispatch_keystroke(window->id(), *Keystroke::parse(k));
    window->draw({400, 300});
    return taken;
  }
  // The id of the focused element, and whether it shows the ring.
  std::string focused() const {
    for (const auto& n : window->nodes()) {
      if (!n.focus || !n.focus->is_focused(*window)) continue;
      const bool ring = std::any_of(n.paint.shadows.begin(), n.paint.shadows.end(),
                                    [](const Shadow& s) { return s.inset; });
      return (n.element_id.empty() ? "root" : n.element_id) + (ring ? " ringed" : "");
    }
    return "";
  }
};

TEST(Focus, TabVisitsEveryElementThatTakesClicksInTheOrderBuilt) {
  ClickFixture fx;
  std::vector<std::string> visited;
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(fx.key("tab"));
    visited.push_back(fx.focused());
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"side ringed", "box/row-0 ringed",
                                               "box/row-1 ringed", "box/row-2 ringed",
                                               "box/row-3 ringed", "box/row-4 ringed",
                                               "side ringed"}));
  EXPECT_TRUE(fx.key("shift-tab"));
  EXPECT_EQ(fx.focused(), "box/row-4 ringed");
  // The box scrolled to show the row that took focus: its bottom is on the box's bottom.
  EXPECT_EQ(fx.window->bounds_of("box/row-4"), (Rect{100, 60, 100, 40}));
  EXPECT_TRUE(fx.key("shift-tab"));
  EXPECT_TRUE(fx.key("shift-tab"));
  EXPECT_TRUE(fx.key("shift-tab"));
  EXPECT_EQ(fx.focused(), "box/row-1 ringed");
  EXPECT_EQ(fx.window->bounds_of("box/row-1"), (Rect{100, 0, 100, 40}));

  // Enter and Space click the focused element, as from the keyboard.
  EXPECT_TRUE(fx.key("enter"));
  EXPECT_TRUE(fx.key("tab"));
  EXPECT_TRUE(fx.key("space"));
  EXPECT_EQ(fx.page->clicked, (std::vector<std::string>{"row-1 by key", "row-2 by key"}));

  // A press clicks without taking focus for the element, and the ring goes.
  fx.window->mouse_down({10, 10});
  fx.window->mouse_up({10, 10});
  fx.window->draw({400, 300});
  EXPECT_EQ(fx.page->clicked.back(), "side");
  EXPECT_EQ(fx.focused(), "root");
  EXPECT_FALSE(fx.window->focus_visible());
}

TEST(Focus, TabStaysInsideTheModalLayerOrTheOverlayThatHasTheFocus) {
  ClickFixture fx;
  fx.page->dialog = true;
  fx.page->menu = true;
  fx.window->draw({400, 300});
  std::vector<std::string> visited;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fx.key("tab"));
    visited.push_back(fx.focused());
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"dialog/ok ringed", "dialog/cancel ringed",
                                               "dialog/ok ringed"}));
  // Without the dialog the overlay is left out, until the focus is inside it.
  fx.page->dialog = false;
  fx.window->focus(fx.page->root);
  fx.window->draw({400, 300});
  visited.clear();
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(fx.key("tab"));
    visited.push_back(fx.focused());
  }
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "menu/item ringed"), 0);
  const auto* item = node_with_id(*fx.window, "menu/item");
  ASSERT_NE(item, nullptr);
  fx.window->focus(*item->focus);
  fx.window->draw({400, 300});
  EXPECT_TRUE(fx.key("tab"));
  EXPECT_EQ(fx.focused(), "menu/item ringed");
}

// A field of one line: all it keeps is that it takes text.
struct LineField : InputHandler {
  Utf16Range selected_text_range() override { return {}; }
  std::optional<Utf16Range> marked_text_range() override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range*) override { return ""; }
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view) override {}
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                      std::optional<Utf16Range>) override {}
  void unmark_text() override {}
  std::optional<Rect> bounds_for_range(Utf16Range) override { return std::nullopt; }
};

// The page keys, with a page 100 px tall over 400 px of content that holds a field and a box of
// its own: they move the box around the focus, else the page, and a field keeps Home and End.
TEST(Focus, PageKeysScrollTheBoxAroundTheFocusElseThePage) {
  struct Page : View {
    FocusHandle sidebar, field, inner;
    void render(Frame& f) override {
      f.begin("sidebar");
      place(f, 0, 0, 50, 100);
      f.track_focus(sidebar);
      f.end();
      f.begin("page");
      place(f, 100, 0, 200, 100);
      f.style().direction = Direction::Column;
      f.style().overflow_y = Overflow::Scroll;
      f.begin("field");
      f.style().height = Length::px(30);
      f.track_focus(field);
      f.input_handler(field, std::make_shared<LineField>());
      f.end();
      f.begin("inner");
      f.style().height = Length::px(50);
      f.style().direction = Direction::Column;
      f.style().overflow_y = Overflow::Scroll;
      f.begin("in-inner");
      f.style().height = Length::px(150);
      f.track_focus(inner);
      f.end();
      f.end();
      f.begin("tail");
      f.style().height = Length::px(320);
      f.end();
      f.end();
    }
  };
  struct Step {
    const char* keys;
    bool taken;
    float page, inner;  // how far the page and the inner box are scrolled after the key
  };
  struct Case {
    const char* focus;
    std::vector<Step> steps;
  };
  // The page's range is 300 px and a step 60 px (its height less what stays in view); the inner
  // box's range 100 px and a step 25 px.
  const std::vector<Case> cases = {
      {"nothing",
       {{"pagedown", true, 60, 0},
        {"pagedown", true, 120, 0},
        {"pageup", true, 60, 0},
        {"end", true, 300, 0},
        {"pagedown", true, 300, 0},
        {"home", true, 0, 0},
        {"ctrl-end", true, 300, 0},
        {"ctrl-home", true, 0, 0},
        {"shift-pagedown", false, 0, 0},
        {"alt-end", false, 0, 0}}},
      {"sidebar", {{"pagedown", true, 60, 0}, {"end", true, 300, 0}}},
      {"field",
       {{"end", false, 0, 0},
        {"ctrl-end", false, 0, 0},
        {"pagedown", true, 60, 0},
        {"home", false, 60, 0}}},
      {"inner", {{"pagedown", true, 0, 25}, {"end", true, 0, 100}, {"home", true, 0, 0}}},
  };
  for (const auto& c : cases) {
    App app;
    auto page = std::make_shared<Page>();
    auto* window =
        app.window(*app.open_window(WindowOptions::titled("t"), [page](App&, Window&) { return page; }));
    window->draw({400, 300});
    const std::string_view focus = c.focus;
    if (focus == "sidebar") window->focus(page->sidebar);
    if (focus == "field") window->focus(page->field);
    if (focus == "inner") window->focus(page->inner);
    window->draw({400, 300});
    for (const auto& step : c.steps) {
      const auto what = std::string(c.focus) + ", " + step.keys;
      EXPECT_EQ(app.dispatch_keystroke(window->id(), *Keystroke::parse(step.keys)), step.taken)
          << what;
      window->draw({400, 300});
      EXPECT_EQ(window->bounds_of("page/field")->y, -step.page) << what;
      EXPECT_EQ(window->bounds_of("page/inner/in-inner")->y - window->bounds_of("page/inner")->y,
                -step.inner)
          << what;
    }
  }
}

// The page keys move a virtual list (a log of 100 rows 20 px high in a viewport of 200 px) as they
// move a scroll box: by the viewport less what stays in view, to its first and its last row,
// whether the focus is on a control beside it or nowhere; End takes a list that follows its end
// back to following it, so that rows added later are shown.
TEST(Focus, PageKeysMoveAVirtualListAndEndFollowsItAgain) {
  struct Log : View {
    std::shared_ptr<ListState> list = std::make_shared<ListState>(100);
    FocusHandle follow;
    void render(Frame& f) override {
      f.style().direction = Direction::Column;
      f.begin("toolbar");
      f.style().height = Length::px(30);
      f.track_focus(follow);
      f.end();
      f.begin("rows");
      f.style().height = Length::px(200);
      f.style().direction = Direction::Column;
      f.virtual_list("list", list, [](Frame& g, size_t i) {
        g.begin("row-" + std::to_string(i));
        g.style().height = Length::px(20);
        g.end();
      });
      f.end();
    }
  };
  struct Step {
    const char* keys;
    size_t top;  // the first row in view after the key
  };
  // A page is 160 px, eight rows; the last row in view is row 99 when row 90 is the first.
  const std::vector<Step> steps = {{"pageup", 82}, {"pageup", 74}, {"home", 0},
                                   {"pagedown", 8}, {"ctrl-end", 90}, {"ctrl-home", 0},
                                   {"end", 90}};
  for (const bool focused : {false, true}) {
    App app;
    auto log = std::make_shared<Log>();
    log->list->follow_end(true);
    log->list->scroll_to({100, 0});
    auto* window =
        app.window(*app.open_window(WindowOptions::titled("t"), [log](App&, Window&) { return log; }));
    window->draw({300, 230});
    if (focused) window->focus(log->follow);
    window->draw({300, 230});
    for (const auto& step : steps) {
      const auto what = std::string(focused ? "focus beside it, " : "no focus, ") + step.keys;
      EXPECT_TRUE(app.dispatch_keystroke(window->id(), *Keystroke::parse(step.keys))) << what;
      window->draw({300, 230});
      EXPECT_EQ(log->list->logical_scroll_top(), (ListState::Offset{step.top, 0})) << what;
    }
    EXPECT_TRUE(log->list->following());
    log->list->splice(100, 100, 5);
    window->draw({300, 230});
    EXPECT_TRUE(window->rendered("rows/list/row-104")) << "rows added after End are followed";
  }
}

}  // namespace
}  // namespace korl_ui

