// Toasts headless on the layer's test clock: how long each stays, the pauses while the pointer
// rests on them, focus is in them or the window is in the background, the three shown, keyboard
// focus into, through and out of them, and the area's pile and list.
#include "desktop/kit/toast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"

namespace korl_desktop::ui::toast {
namespace {

using std::chrono::milliseconds;

struct Ping : korl_ui::UnitAction<Ping> {
  KORL_UI_ACTION_NAME("test::Ping")
};
// Desk registers no handler for it: it only gives a toast a second button whose action differs
// from Ping.
struct Pong : korl_ui::UnitAction<Pong> {
  KORL_UI_ACTION_NAME("test::Pong")
};

// A window with a focusable page element and the toast area under it, as the workspace lays
// them out; F6 reaches the manager the way the workspace hands it on.
struct Desk {
  testing::Desk d;
  // Empty until the window exists, because the manager is created from that window; the frame
  // callback checks it, so the first frames can be built without a toast area.
  std::optional<korl_ui::Entity<ToastManager>> toasts;
  // Stands for whatever the person was working in: the place outside the toasts that focus starts
  // from and should come back to.
  korl_ui::FocusHandle page;
  int pings = 0;

  // The order counts: the actions and keys are registered first, then the window is opened, then
  // the manager is created from it, and a last draw brings the toast area into the frame. The
  // callbacks capture this, so a Desk has to stay where it was built.
  Desk() {
    register_actions(d.app.actions());
    bind_keys(d.app.keymap());
    d.app.on_action<FocusToasts>([this](const FocusToasts&, korl_ui::App&) {
      d.app.update(*toasts,
                   [&](ToastManager& m, ToastManager::Context&) { m.toggle_focus(*d.window); });
    });
    d.app.on_action<Ping>([this](const Ping&, korl_ui::App&) { ++pings; });
    page.tab_stop(true);
    d.open([this](korl_ui::Frame& f) {
      f.style().direction = korl_ui::Direction::Column;
      f.begin("page");
      f.track_focus(page);
      f.style().height = korl_ui::Length::px(40);
      f.end();
      if (toasts) render(f, *toasts);
    });
    // Countdowns stand still while the window is in the background, so it is made the active one
    // before any toast is added.
    d.app.set_active_window(d.window->id());
    toasts = ToastManager::create(*d.window, d.app);
    draw();
  }
  // Frames are drawn by hand at this fixed size. The point hover() uses for leaving, (390, 290),
  // has to stay inside it and clear of the toast area.
  void draw() { d.window->draw({400, 300}); }
  // Moves the clock to `t` after the start, running the timers due on the way.
  void at(milliseconds t) {
    // The time given is absolute while the clock moves by steps, so the step is the difference:
    // at(1899) after at(900) advances 999 ms. Times within a test therefore have to rise.
    const auto now = d.app.foreground().clock().now().time_since_epoch();
    d.clock->advance(t - std::chrono::duration_cast<milliseconds>(now));
    // The due timers run before the draw, so the frame no longer holds the toasts that have just
    // run out.
    d.app.foreground().run_until_idle();
    draw();
  }
  // Draws at once, so the new card's nodes and bounds can be looked up and its controls are in the
  // frame before the next key press or click.
  ToastId add(Toast t) {
    const auto id = d.app.update(*toasts, [&](ToastManager& m, ToastManager::Context& cx) {
      return m.add(std::move(t), cx);
    });
    draw();
    return id;
  }
  bool update(ToastId id, Toast t) {
    const bool ok = d.app.update(*toasts, [&](ToastManager& m, ToastManager::Context& cx) {
      return m.update(id, std::move(t), cx);
    });
    draw();
    return ok;
  }
  void close(ToastId id) {
    d.app.update(*toasts, [&](ToastManager& m, ToastManager::Context& cx) { m.close(id, cx); });
    draw();
  }
  bool holds(ToastId id) const { return toasts->read().contains(id); }
  void press(const char* keys) {
    d.app.dispatch_keystroke(d.window->id(), *korl_ui::Keystroke::parse(keys));
    draw();
  }
  void set_duration(settings::ToastDuration v) {
    d.app.update_global<settings::SettingsStore>([v](settings::SettingsStore& s, korl_ui::App&) {
      settings::update(s, [v](settings::Settings& x) { x.notifications.duration = v; });
    });
  }
  // Needs a drawn toast area, since the pointer is placed by that area's bounds, 20 across and 10
  // down from its corner. The draw afterwards lets the area change between pile and list.
  void hover(bool on) {
    if (on) {
      auto r = *d.window->bounds_of("toasts");
      d.window->mouse_move({r.x + 20, r.y + 10});
    } else {
      d.window->mouse_move({390, 290});
    }
    draw();
  }
  void cover(bool on) {
    d.app.update(*toasts,
                 [&](ToastManager& m, ToastManager::Context& cx) { m.set_covered(on, cx); });
    draw();
  }
  // With no active window at all, the state is that of another application in front. Pending work
  // runs before the draw so that the manager has heard of the change by then.
  void set_active(bool on) {
    d.app.set_active_window(on ? std::optional(d.window->id()) : std::nullopt);
    d.app.foreground().run_until_idle();
    draw();
  }
  // The reference points into the manager's own entries, so it is good only until toasts are
  // added, updated or removed; look the controls up again after each such step. An id that is not
  // held throws, which fails the test at that point.
  const Controls& controls(ToastId id) const {
    for (const auto& e : toasts->read().entries())
      if (e.id == id) return e.controls;
    throw std::runtime_error("no toast");
  }
  bool focused(const korl_ui::FocusHandle& h) const { return h.is_focused(*d.window); }
  // The element whose id ends with the suffix.
  std::optional<korl_ui::Rect> find(std::string_view suffix) const {
    // Takes the first match in node order. Starting the suffix with a slash matches the whole last
    // part of an id, as "/pile-edge-1" does.
    for (const auto& n : d.window->nodes())
      if (n.has_id && n.element_id.ends_with(suffix)) return n.bounds;
    return std::nullopt;
  }
  // Presses and releases at the middle of the rectangle with no frame in between, so both land on
  // the same element even when the click closes the toast.
  void click(korl_ui::Rect r) {
    korl_ui::MouseEvent e{r.x + r.width / 2, r.y + r.height / 2};
    d.window->mouse_down(e);
    d.window->mouse_up(e);
    draw();
  }
};

// action() returns a reference to the temporary Toast. The move turns it into an rvalue, so the
// result is built from the temporary before that dies at the end of the statement.
Toast with_action(std::string title) {
  return std::move(Toast(std::move(title)).action(ToastAction::make("Go", Ping{})));
}

TEST(ToastTimeout, EachToastStaysAsLongAsItsContentAndTheSettingSay) {
  using D = settings::ToastDuration;
  struct Case {
    const char* name;
    D setting;
    Toast toast;
    std::optional<int> gone_after_ms;  // none: stays
  };
  const auto info = Toast("Plugged in");
  // The first three rows fix the length of each setting. The next three leave the timeout
  // automatic and stay; the same three kinds with from_settings do run out, and the last row shows
  // an exact 500 ms winning over the long setting.
  std::vector<Case> cases = {
      {"info, default", D::Default, info, 3200},
      {"info, short", D::Short, info, 2000},
      {"info, long", D::Long, info, 6000},
      {"busy", D::Default, Toast("Flashing").busy(), std::nullopt},
      {"error", D::Default, Toast("Failed").kind(ToastKind::Error), std::nullopt},
      {"with an action", D::Default, with_action("Needs you"), std::nullopt},
      {"busy from settings", D::Short,
       Toast("Flashing").busy().timeout(ToastTimeout::from_settings()), 2000},
      {"error from settings", D::Long,
       Toast("Failed").kind(ToastKind::Error).timeout(ToastTimeout::from_settings()), 6000},
      {"action from settings", D::Default,
       with_action("Needs you").timeout(ToastTimeout::from_settings()), 3200},
      {"exactly", D::Long, Toast("Copied").timeout(ToastTimeout::exactly(milliseconds(500))), 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Desk for each case starts the clock at zero, so the expected lifetimes can be used
    // as absolute times.
    Desk desk;
    desk.set_duration(c.setting);
    const auto id = desk.add(c.toast);
    if (c.gone_after_ms) {
      // Checks both sides of the limit: a 3200 ms toast is still held at 3199 and gone at 3200.
      desk.at(milliseconds(*c.gone_after_ms - 1));
      EXPECT_TRUE(desk.holds(id));
      desk.at(milliseconds(*c.gone_after_ms));
      EXPECT_FALSE(desk.holds(id));
    } else {
      // Ten times the longest setting, 6000 ms, so a toast still held here is not merely on a long
      // countdown.
      desk.at(milliseconds(60'000));
      EXPECT_TRUE(desk.holds(id));
    }
  }
}

TEST(ToastTimeout, LookingAtTheToastsOrLeavingTheWindowPausesTheCountdown) {
  enum class Pause { Hover, Focus, Inactive, Covered };
  struct Case {
    const char* name;
    Pause how;
    int paused_at_ms;
    int resumes_with_ms;  // after the pause ends
  };
  // 3200 ms in all: paused with 700 ms left it resumes with 800; with 2000 left it keeps them.
  const std::vector<Case> cases = {
      {"hover, 700 left", Pause::Hover, 2500, 800},
      {"hover, 2000 left", Pause::Hover, 1200, 2000},
      {"focus, 700 left", Pause::Focus, 2500, 800},
      {"focus, 2000 left", Pause::Focus, 1200, 2000},
      {"other application, 700 left", Pause::Inactive, 2500, 800},
      {"other application, 2000 left", Pause::Inactive, 1200, 2000},
      // Under a question the toast could not be read: it gets its whole time again.
      {"under a question, 700 left", Pause::Covered, 2500, 3200},
      {"under a question, 2000 left", Pause::Covered, 1200, 3200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    const auto id = desk.add(Toast("Plugged in"));
    desk.at(milliseconds(c.paused_at_ms));
    // F6 is a toggle, so the focus case ignores the argument: the first call goes into the toast,
    // the second leaves it. The inactive case turns the argument round, as pausing there means
    // taking the activation away.
    auto pause = [&](bool on) {
      switch (c.how) {
        case Pause::Hover:
          desk.hover(on);
          break;
        case Pause::Focus:
          desk.press("f6");
          break;
        case Pause::Inactive:
          desk.set_active(!on);
          break;
        case Pause::Covered:
          desk.cover(on);
          break;
      }
    };
    pause(true);
    // The pause lasts far longer than the whole 3200 ms, so a countdown that went on running would
    // have closed the toast by now.
    desk.at(milliseconds(c.paused_at_ms + 30'000));
    ASSERT_TRUE(desk.holds(id));
    pause(false);
    // Paused by hover at 2500, the toast has 700 ms left, raised to the least of 800. The pause
    // ends at 32500, so it is held at 33299 and gone at 33300. Covered at 2500 it gets 3200 again
    // and goes at 35700.
    desk.at(milliseconds(c.paused_at_ms + 30'000 + c.resumes_with_ms - 1));
    EXPECT_TRUE(desk.holds(id));
    desk.at(milliseconds(c.paused_at_ms + 30'000 + c.resumes_with_ms));
    EXPECT_FALSE(desk.holds(id));
  }
}

TEST(ToastQueue, OnlyTheNewestThreeCountDownAndAFourthWaitsWithItsFullTime) {
  Desk desk;
  std::vector<ToastId> ids;
  // All four are added at time zero. The first is among the newest three only until the fourth
  // arrives, and as the clock does not move in between it loses none of its time.
  for (auto title : {"first", "second", "third", "fourth"}) ids.push_back(desk.add(Toast(title)));
  desk.at(milliseconds(1000));
  desk.close(ids[3]);
  // The first becomes one of the newest three at 1000 ms and starts its 3200 ms then.
  desk.at(milliseconds(3200));
  // The second and third were among the newest three from the start, so their 3200 ms end here,
  // while the first has used only 2200 of its own.
  EXPECT_FALSE(desk.holds(ids[1]));
  EXPECT_FALSE(desk.holds(ids[2]));
  desk.at(milliseconds(4199));
  EXPECT_TRUE(desk.holds(ids[0]));
  desk.at(milliseconds(4200));
  EXPECT_FALSE(desk.holds(ids[0]));
}

TEST(ToastQueue, ClosingTheLastToastUnderThePointerLetsTheNextCountDownAtOnce) {
  Desk desk;
  const auto first = desk.add(Toast("first"));
  desk.hover(true);
  ASSERT_TRUE(desk.toasts->read().hovered());
  // No frame in between: the manager itself forgets the hover, no leave being reported.
  desk.d.app.update(*desk.toasts,
                    [&](ToastManager& m, ToastManager::Context& cx) { m.close(first, cx); });
  // Checked before the pointer moves, so the flag can only have been cleared by the close itself.
  EXPECT_FALSE(desk.toasts->read().hovered());
  // Takes the pointer off the area before the next card is drawn there, which would otherwise
  // count as a new hover.
  desk.d.window->mouse_move({390, 290});
  const auto next = desk.add(Toast("next"));
  desk.at(milliseconds(3200));
  EXPECT_FALSE(desk.holds(next));
}

TEST(ToastQueue, UpdateRestartsTheCountdownAndKeepsFocusOnTheSameButton) {
  Desk desk;
  const auto id = desk.add(Toast("Flashing").timeout(ToastTimeout::exactly(milliseconds(1000))));
  // 100 ms before the first countdown would end. The update starts a new 1000 ms, so the toast
  // goes at 1900 rather than 1000.
  desk.at(milliseconds(900));
  EXPECT_TRUE(desk.update(id, Toast("Flashed").timeout(ToastTimeout::exactly(milliseconds(1000)))));
  desk.at(milliseconds(1899));
  EXPECT_TRUE(desk.holds(id));
  desk.at(milliseconds(1900));
  EXPECT_FALSE(desk.holds(id));
  EXPECT_FALSE(desk.update(id, Toast("late")));

  const auto asking = desk.add(with_action("Needs you"));
  desk.press("f6");
  ASSERT_TRUE(desk.focused(desk.controls(asking).actions[0]));
  // The new content has the same number of buttons, so the focus handles are kept and the focused
  // button stays focused under its new toast.
  desk.update(asking, with_action("Still needs you"));
  EXPECT_TRUE(desk.focused(desk.controls(asking).actions[0]));
  // Another number of buttons makes new handles.
  desk.update(asking, with_action("Two").action(ToastAction::make("Other", Pong{})));
  EXPECT_EQ(desk.controls(asking).actions.size(), 2u);
}

TEST(ToastQueue, IdsAreNeverGivenTwice) {
  Desk desk;
  const auto a = desk.add(Toast("a"));
  // The first toast is closed before the second is added, so an id taken from the number of toasts
  // held would come out the same twice.
  desk.close(a);
  const auto b = desk.add(Toast("b"));
  EXPECT_NE(a, b);
  EXPECT_FALSE(desk.holds(a));
  EXPECT_TRUE(desk.holds(b));
}

TEST(ToastFocus, F6GoesIntoTheNewestToastAndBack) {
  struct Case {
    const char* name;
    bool page_focused;
  };
  for (const auto& c : {Case{"from the page", true}, Case{"from nowhere", false}}) {
    SCOPED_TRACE(c.name);
    Desk desk;
    desk.press("f6");  // no toasts: nothing happens
    EXPECT_FALSE(desk.d.window->focused());
    if (c.page_focused) desk.d.window->focus(desk.page);
    desk.add(Toast("older"));
    const auto newest = desk.add(with_action("newest"));
    desk.press("f6");
    EXPECT_TRUE(desk.focused(desk.controls(newest).actions[0]));
    EXPECT_TRUE(desk.toasts->read().focused());
    desk.press("f6");
    // Compares both ways: the page has focus again exactly when it had it before the first F6.
    EXPECT_EQ(desk.focused(desk.page), c.page_focused);
    if (!c.page_focused) {
      // With nothing focused beforehand, going back means clearing the window's focus, not leaving
      // it on a toast control.
      EXPECT_FALSE(desk.d.window->focused());
    }
    EXPECT_FALSE(desk.toasts->read().focused());
  }
}

// Under a question F6 leaves the focus in the question; once it has gone, F6 works again.
TEST(ToastFocus, F6LeavesTheFocusInAQuestionOverTheToasts) {
  Desk desk;
  desk.d.window->focus(desk.page);
  const auto id = desk.add(with_action("newest"));
  desk.cover(true);
  desk.press("f6");
  EXPECT_TRUE(desk.focused(desk.page));
  EXPECT_FALSE(desk.toasts->read().focused());
  desk.cover(false);
  desk.press("f6");
  EXPECT_TRUE(desk.focused(desk.controls(id).actions[0]));
}

TEST(ToastFocus, TabAndShiftTabWalkTheShownControlsRoundTheEnds) {
  Desk desk;
  // The oldest of four, so it falls outside the newest three: its controls must be skipped by Tab
  // although the toast is still held.
  const auto hidden = desk.add(with_action("not shown"));
  const auto oldest = desk.add(with_action("oldest"));
  desk.add(Toast("middle"));
  const auto newest = desk.add(with_action("newest"));
  desk.hover(true);  // the list: every shown card drawn
  desk.press("f6");
  ASSERT_TRUE(desk.focused(desk.controls(newest).actions[0]));
  desk.press("tab");
  EXPECT_TRUE(desk.focused(desk.controls(newest).close));
  // The walk runs from the oldest shown toast to the newest, each with its actions before its
  // close button. The newest close button is therefore the end, and Tab goes round to the oldest
  // shown action, not to that of the hidden toast.
  desk.press("tab");
  EXPECT_TRUE(desk.focused(desk.controls(oldest).actions[0]));
  desk.press("shift-tab");
  EXPECT_TRUE(desk.focused(desk.controls(newest).close));
  EXPECT_TRUE(desk.holds(hidden));
}

TEST(ToastFocus, ClosingTheFocusedToastHandsFocusOnOrBack) {
  Desk desk;
  desk.d.window->focus(desk.page);
  const auto older = desk.add(Toast("older"));
  const auto newer = desk.add(with_action("newer"));
  desk.press("f6");
  ASSERT_TRUE(desk.focused(desk.controls(newer).actions[0]));
  desk.press("escape");
  EXPECT_FALSE(desk.holds(newer));
  // The older toast has no actions, so its close button is the control that receives focus.
  EXPECT_TRUE(desk.focused(desk.controls(older).close));
  desk.press("escape");
  EXPECT_FALSE(desk.holds(older));
  // No toast is left to take focus, so it returns to the page, where it was when F6 was pressed.
  EXPECT_TRUE(desk.focused(desk.page));
  EXPECT_FALSE(desk.toasts->read().focused());
}

TEST(ToastFocus, ClickingIntoThePageForgetsTheSavedFocusAndResumesTheTimers) {
  Desk desk;
  korl_ui::FocusHandle elsewhere;
  // Focus starts on a handle other than the page's, so a wrong return to the saved focus would
  // show up as the page not being focused.
  desk.d.window->focus(elsewhere);
  const auto id = desk.add(Toast("Plugged in"));
  desk.press("f6");
  desk.at(milliseconds(10'000));
  ASSERT_TRUE(desk.holds(id));
  desk.d.window->focus(desk.page);
  // Lets the manager hear that focus has left its area, which is what resumes the countdown.
  desk.d.app.foreground().run_until_idle();
  EXPECT_TRUE(desk.focused(desk.page));
  EXPECT_FALSE(desk.toasts->read().focused());
  // The toast was focused at time zero and so still has its full 3200 ms; resumed at 10000, it
  // goes at 13200.
  desk.at(milliseconds(13'200));
  EXPECT_FALSE(desk.holds(id));
}

TEST(ToastFocus, LeavingTheWindowWithFocusInTheToastsKeepsTheSavedFocus) {
  Desk desk;
  desk.d.window->focus(desk.page);
  // An error stays until closed, so no countdown can take the toast away during the test.
  const auto id = desk.add(Toast("Plugged in").kind(ToastKind::Error));
  desk.press("f6");
  // The window turns inactive before its focus is cleared. This loss of focus must not count as
  // the person moving on to the page, which would forget where F6 has to return to.
  desk.set_active(false);
  desk.d.window->blur();  // the window lost focus with the application
  desk.d.app.foreground().run_until_idle();
  EXPECT_FALSE(desk.focused(desk.page));
  desk.set_active(true);
  desk.d.window->focus(desk.controls(id).close);
  desk.press("f6");
  EXPECT_TRUE(desk.focused(desk.page));
}

TEST(ToastArea, PileWhenAtRestListWithACountWhenHovered) {
  struct Case {
    int toasts;
    bool hovered;
    int edges;  // pile edges drawn
    std::optional<std::string> more;
    int cards;
  };
  // At rest one card is drawn with an edge for each further toast, two at most, so five toasts
  // look like three. Hovered, five toasts give three cards and a count of 5 - 3 = 2 more.
  const std::vector<Case> cases = {
      {0, false, 0, std::nullopt, 0}, {1, false, 0, std::nullopt, 1},
      {2, false, 1, std::nullopt, 1}, {3, false, 2, std::nullopt, 1},
      {5, false, 2, std::nullopt, 1}, {5, true, 0, "2 more", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.toasts) + (c.hovered ? " hovered" : ""));
    Desk desk;
    for (int i = 0; i < c.toasts; ++i)
      desk.add(Toast("toast " + std::to_string(i)).kind(ToastKind::Error));
    if (c.hovered) desk.hover(true);
    int edges = 0, cards = 0;
    std::optional<std::string> more;
    for (const auto& n : desk.d.window->nodes()) {
      if (n.has_id && n.element_id.find("/pile-edge-") != std::string::npos) ++edges;
      if (n.context == std::optional<std::string>("Toast")) ++cards;
      if (n.text && n.text->ends_with(" more")) more = n.text;
    }
    EXPECT_EQ(edges, c.edges);
    EXPECT_EQ(cards, c.cards);
    EXPECT_EQ(more, c.more);
    // With nothing shown the pointer reaches what lies beneath the area.
    EXPECT_EQ(testing::node_with_id(*desk.d.window, "toasts")->occlude, c.toasts > 0);
  }
}

TEST(ToastArea, PileEdgesPeekAboveTheCardNarrowerTheDeeperTheyLie) {
  Desk desk;
  for (int i = 0; i < 3; ++i) desk.add(Toast("toast " + std::to_string(i)));
  // The newest of the three, and so the card on top of the pile that the edges are measured
  // against.
  const auto card = *desk.find("/toast-2");
  for (int depth : {1, 2}) {
    SCOPED_TRACE(depth);
    const auto edge = *desk.find("/pile-edge-" + std::to_string(depth));
    // Each step deeper lies 6 higher and 10 further in on both sides: at depth 2 the edge is 12
    // above the card's top, 20 in from its left and 40 narrower, which keeps it centred.
    EXPECT_FLOAT_EQ(edge.y, card.y - 6.f * depth);
    EXPECT_FLOAT_EQ(edge.x, card.x + 10.f * depth);
    EXPECT_FLOAT_EQ(edge.width, card.width - 20.f * depth);
  }
}

TEST(ToastArea, AnActionButtonSendsItsActionAndClosesTheToast) {
  Desk desk;
  desk.d.window->focus(desk.page);
  const auto id = desk.add(with_action("Needs you").action(ToastAction::make("Other", Pong{})));
  const auto first = desk.find("/toast-action-0");
  const auto second = desk.find("/toast-action-1");
  // Both buttons have to be drawn, though only the first is clicked; its Ping is the action the
  // Desk counts.
  ASSERT_TRUE(first && second);
  desk.click(*first);
  EXPECT_EQ(desk.pings, 1);
  EXPECT_FALSE(desk.holds(id));
}

TEST(ToastArea, ABusyToastSpinsTheLoaderWhateverItsIcon) {
  Desk desk;
  // Busy and an icon are both set, so the test shows which wins: the loader is drawn and the
  // chosen icon is not.
  desk.add(Toast("Flashing").busy().icon(icon::IconName::usb));
  EXPECT_NE(testing::node_with_svg(*desk.d.window, icon::IconName::loader), nullptr);
  EXPECT_EQ(testing::node_with_svg(*desk.d.window, icon::IconName::usb), nullptr);
}

}  // namespace
}  // namespace korl_desktop::ui::toast
