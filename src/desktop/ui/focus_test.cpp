// Focus beyond the key path: frames asked for whoever moves focus, observers of focus coming into
// and leaving a subtree, presses that move focus, the keyboard's click, and focus given back to
// the element that had it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/placed_test.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui {
namespace {

using testing::place;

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

}  // namespace
}  // namespace korl_ui
