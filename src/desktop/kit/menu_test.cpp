// Menus headless on the layer's test clock: the state's opening and closing with focus given
// back, the highlight's moves, choosing (and what a disabled row or a stale highlight does), the
// panel's rows, the dropdown, split button and context menu, and the select.
#include "desktop/kit/menu.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/select.hpp"

namespace korl_desktop::ui::menu {
namespace {

using korl_ui::Length;

// Sent by the action entry under test and counted by the page element, so the count tells whether
// the action reached the focus held before the menu opened.
struct Ping : korl_ui::UnitAction<Ping> {
  KORL_UI_ACTION_NAME("test::Ping")
};

// A window with a focusable page element (which takes Ping) and the controls a test draws.
struct Desk {
  testing::Desk d;
  korl_ui::FocusHandle page;
  // Runs again on each draw, after the page element. What the function captures by reference must
  // therefore live as long as the test still draws.
  std::function<void(korl_ui::Frame&)> controls;
  int pings_on_page = 0;

  // The root view captures this, so a Desk has to stay at the address where it was built. The
  // window opens before a test has set its controls, hence the check for an empty function.
  Desk() {
    register_actions(d.app.actions());
    bind_keys(d.app.keymap());
    page.tab_stop(true);
    d.open([this](korl_ui::Frame& f) {
      f.style().direction = korl_ui::Direction::Column;
      // Start keeps children at their own width instead of stretching them across the window,
      // which the panel alignment and select width checks depend on.
      f.style().align_items = korl_ui::Align::Start;
      f.begin("page");
      f.track_focus(page);
      f.style().width = Length::px(100);
      f.style().height = Length::px(20);
      f.on_action<Ping>([this](const Ping&, korl_ui::App&) {
        ++pings_on_page;
        // Ends the dispatch at the page, so one delivered action adds exactly one to the count.
        return korl_ui::Propagation::Stop;
      });
      f.end();
      if (controls) controls(f);
    });
    d.app.set_active_window(d.window->id());
  }
  // The fixed 400 by 300 size is what the literal coordinates in the tests are chosen against,
  // such as the far corner at 390, 290.
  void draw() { d.window->draw({400, 300}); }
  void show(std::function<void(korl_ui::Frame&)> build) {
    controls = std::move(build);
    draw();
  }
  // The keys must parse, since the result is dereferenced unchecked. Queued work runs before the
  // redraw, so the frame a test inspects already holds all the effects of the key.
  void press(const char* keys) {
    d.app.dispatch_keystroke(d.window->id(), *korl_ui::Keystroke::parse(keys));
    d.app.foreground().run_until_idle();
    draw();
  }
  std::optional<korl_ui::Rect> find(std::string_view id) const { return d.window->bounds_of(id); }
  // The element must be in the last drawn frame, because its bounds are dereferenced. The press
  // goes to its centre: bounds at 10, 20 sized 40 by 20 are clicked at 30, 30.
  void click(std::string_view id, korl_ui::MouseButton button = korl_ui::MouseButton::Left) {
    auto r = *find(id);
    click_at(r.x + r.width / 2, r.y + r.height / 2, button);
  }
  // Press and release are both sent before this helper redraws, so a menu that opens or closes on
  // them shows up in the frame drawn at the end. No pointer move comes first, so hovering plays no
  // part in a click.
  void click_at(float x, float y, korl_ui::MouseButton button = korl_ui::MouseButton::Left) {
    korl_ui::MouseEvent e{x, y, button};
    d.window->mouse_down(e);
    d.window->mouse_up(e);
    d.app.foreground().run_until_idle();
    draw();
  }
  bool shown(std::string_view id) const { return d.window->rendered(id); }
  // The highlighted row of an open panel, by the hover background of its rows.
  std::optional<size_t> highlighted_row(std::string_view panel, size_t rows) const {
    // Reads the result from what was painted, not from the state. A highlighted row that is
    // disabled has no hover background, so it gives nullopt just as a closed panel does.
    const auto hover = to_ui(active_theme(d.app).ghost_element_hover);
    for (size_t i = 0; i < rows; ++i) {
      auto* n = testing::node_with_id(*d.window, std::string(panel) + "/" + std::to_string(i));
      if (n && n->paint.background == hover) return i;
    }
    return std::nullopt;
  }
};

// A dropdown "more" whose entries note whether focus was back on the page (the menu closed)
// when they ran.
struct Ran {
  std::vector<std::string> names;
  bool page_had_focus = false;
};

// The handler keeps references to ran and desk, so both must outlive the entry, while the name is
// copied into it. Only a handler that runs sets page_had_focus.
MenuEntry noting(std::string name, Ran& ran, Desk& desk) {
  return MenuEntry(name, [name, &ran, &desk](korl_ui::Window& w, korl_ui::App&) {
    ran.names.push_back(name);
    ran.page_had_focus = desk.page.is_focused(w);
  });
}

// The menu object is built anew on each frame. Whether it is open survives because that state is
// kept under the id "more", which must not change between draws.
void dropdown(korl_ui::Frame& f, const std::vector<MenuEntry>& entries) {
  DropdownMenu menu("more", icon::IconName::plus);
  for (const auto& e : entries) menu.entry(e);
  menu.render(f);
}

// The id path of the panel when the dropdown is drawn at the root. Rows append their index, as in
// "/0", and an enclosing element puts its own id in front.
constexpr const char* kPanel = "more/menu-layer/menu";

// Each case gets a fresh Desk, opens the menu with a click and closes it without choosing, then
// compares focus with what it was before the menu opened.
TEST(MenuState, HidingGivesFocusBackOrLeavesNothingFocused) {
  struct Case {
    const char* name;
    bool page_focused;
    const char* closes_with;  // a key, or "backdrop" for a press outside the panel
    korl_ui::MouseButton button;
  };
  const std::vector<Case> cases = {
      {"escape from the page", true, "escape", korl_ui::MouseButton::Left},
      {"escape from nowhere", false, "escape", korl_ui::MouseButton::Left},
      {"left press outside", true, "backdrop", korl_ui::MouseButton::Left},
      {"right press outside", true, "backdrop", korl_ui::MouseButton::Right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    Ran ran;
    std::vector<MenuEntry> entries = {noting("a", ran, desk)};
    desk.show([&](korl_ui::Frame& f) { dropdown(f, entries); });
    if (c.page_focused) desk.d.window->focus(desk.page);
    desk.click("more/trigger");
    ASSERT_TRUE(desk.shown(kPanel));
    // The point 390, 290 is in the corner opposite the small panel, which hangs under a trigger
    // near the top left, so the press lands on the backdrop.
    if (std::string(c.closes_with) == "backdrop")
      desk.click_at(390, 290, c.button);
    else
      desk.press(c.closes_with);
    EXPECT_FALSE(desk.shown(kPanel));
    EXPECT_EQ(desk.page.is_focused(*desk.d.window), c.page_focused);
    // The page lacking focus would also be true if focus had stayed on the closed panel, so this
    // case checks that no element holds it.
    if (!c.page_focused) {
      EXPECT_FALSE(desk.d.window->focused());
    }
    EXPECT_TRUE(ran.names.empty());
  }
}

// Each key is traced from row 0 of three. Two downs reach row 2 and run "c"; a third wraps to 0
// and runs "a"; one up wraps straight to 2.
TEST(MenuChoose, RowsRunOnceAfterTheMenuClosedAndDisabledOrStaleRowsRunNothing) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;  // after opening with the first row highlighted
    size_t entries_after_open;      // the list as drawn once open (it may shrink)
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"enter on the first", {"enter"}, 3, {"a"}},
      {"down to the disabled one", {"down", "enter"}, 3, {}},
      {"space on the third", {"down", "down", "space"}, 3, {"c"}},
      {"down wraps to the first", {"down", "down", "down", "enter"}, 3, {"a"}},
      {"up wraps to the last", {"up", "enter"}, 3, {"c"}},
      {"list shrank below the highlight", {"up", "enter"}, 1, {}},
      {"empty list", {"down", "enter"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    Ran ran;
    std::vector<MenuEntry> entries = {noting("a", ran, desk), noting("b", ran, desk),
                                      noting("c", ran, desk)};
    // The middle row is disabled to show that the arrow keys stop on it. If they skipped it, down
    // and enter would run "c" rather than nothing.
    entries[1].disabled = true;
    // Captured by reference below, so assigning it later shortens the list at the next draw
    // without installing new controls.
    size_t count = 3;
    desk.show([&](korl_ui::Frame& f) {
      dropdown(f, std::vector<MenuEntry>(entries.begin(), entries.begin() + long(count)));
    });
    desk.d.window->focus(desk.page);
    desk.click("more/trigger");
    if (c.entries_after_open != 3) {
      // Up from the first row, with three rows, leaves the highlight on the third.
      desk.press(c.keys[0]);
      // The list shrinks while the highlight stays put: after up it is 2 with one row left, and
      // after down it is 1 with none. Enter must then run nothing; a highlight pulled back to row
      // 0 would run "a" in the first of these cases.
      count = c.entries_after_open;
      desk.draw();
      desk.press(c.keys[1]);
    } else {
      count = c.entries_after_open;
      for (auto* k : c.keys) desk.press(k);
    }
    // Comparing the whole list catches a handler that ran twice as well as the wrong one.
    EXPECT_EQ(ran.names, c.ran);
    // These hold for the disabled, stale and empty cases too, because choosing closes the menu and
    // returns focus before it looks at whether the entry can run.
    EXPECT_FALSE(desk.shown(kPanel));
    EXPECT_TRUE(desk.page.is_focused(*desk.d.window));
    if (!c.ran.empty()) {
      EXPECT_TRUE(ran.page_had_focus);
    }
  }
}

// The menu opens with row 0 highlighted and choose runs the highlighted entry, so the click has to
// move the highlight to row 1 first; otherwise "a" would run.
TEST(MenuChoose, AClickHighlightsTheRowThenRunsItOnce) {
  Desk desk;
  Ran ran;
  std::vector<MenuEntry> entries = {noting("a", ran, desk), noting("b", ran, desk)};
  desk.show([&](korl_ui::Frame& f) { dropdown(f, entries); });
  desk.d.window->focus(desk.page);
  desk.click("more/trigger");
  desk.click(std::string(kPanel) + "/1");
  EXPECT_EQ(ran.names, std::vector<std::string>{"b"});
  EXPECT_TRUE(ran.page_had_focus);
}

TEST(MenuChoose, AHandlerMayOpenItsOwnMenuAgain) {
  // The handler runs once the state's update is over, so it can update the state itself.
  Desk desk;
  // Filled in by the first draw, and weak so that the entry's handler does not keep the state
  // alive.
  std::optional<korl_ui::WeakEntity<MenuState>> state;
  std::vector<MenuEntry> entries = {MenuEntry("again", [&](korl_ui::Window& w, korl_ui::App& app) {
    if (auto s = state->upgrade())
      app.update(*s, [&](MenuState& m, MenuState::Context& cx) { m.show(0, w, cx); });
  })};
  desk.show([&](korl_ui::Frame& f) {
    // An element of its own gives the test a state it can reach, separate from the one the
    // dropdown keeps under "more". No panel is drawn for it, so choose is called directly.
    f.begin("holder");
    state = menu_state(f).downgrade();
    f.end();
    dropdown(f, entries);
  });
  auto s = *state->upgrade();
  desk.d.app.update(s,
                    [&](MenuState& m, MenuState::Context& cx) { m.show(0, *desk.d.window, cx); });
  auto entries_ptr = std::make_shared<const std::vector<MenuEntry>>(entries);
  choose(*state, entries_ptr, *desk.d.window, desk.d.app);
  // Choosing closes the state, then the handler opens it again. Closing after the handler instead
  // of before it would leave this false.
  EXPECT_TRUE(s.read().open);
}

TEST(MenuChoose, AnActionEntryReachesTheElementFocusedBeforeTheMenuOpened) {
  Desk desk;
  // Bound before the menu is drawn, so the row has a key binding to look up and show.
  desk.d.app.keymap().add({korl_ui::bind("ctrl-p", Ping{})});
  std::vector<MenuEntry> entries = {MenuEntry::action("Ping", Ping{}),
                                    MenuEntry("Plain", [](korl_ui::Window&, korl_ui::App&) {})};
  desk.show([&](korl_ui::Frame& f) { dropdown(f, entries); });
  desk.d.window->focus(desk.page);
  desk.click("more/trigger");
  // The bound action shows its keys at the row's end; the plain row shows none.
  auto texts_in = [&](std::string_view row) {
    // Collects every text whose element id starts with the row's id. The prefix "/1" would also
    // match a row 10, so this suits short lists only.
    std::vector<std::string> out;
    for (const auto& n : desk.d.window->nodes())
      if (n.text && n.element_id.starts_with(row)) out.push_back(*n.text);
    return out;
  };
  EXPECT_GT(texts_in(std::string(kPanel) + "/0").size(), 1u);
  EXPECT_EQ(texts_in(std::string(kPanel) + "/1"), std::vector<std::string>{"Plain"});
  desk.press("enter");
  // The page counts the action only when it is on the focus path, so focus must have left the
  // panel before the action was sent.
  EXPECT_EQ(desk.pings_on_page, 1);
}

TEST(MenuRows, LabelsLineUpWhenAnyRowHasAMark) {
  struct Case {
    const char* name;
    std::vector<Leading> marks;
    // Whether labels should be indented by a leading slot. An unchecked check still counts as a
    // mark, so the second case reserves slots although nothing is ticked.
    bool slots;
  };
  const std::vector<Case> cases = {
      {"one icon", {Leading::none(), Leading::with_icon(icon::IconName::trash)}, true},
      {"one check", {Leading::check(false), Leading::none()}, true},
      {"no marks", {Leading::none(), Leading::none()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    std::vector<MenuEntry> entries;
    for (size_t i = 0; i < c.marks.size(); ++i) {
      entries.emplace_back("row" + std::to_string(i), [](korl_ui::Window&, korl_ui::App&) {});
      entries.back().leading = c.marks[i];
    }
    desk.show([&](korl_ui::Frame& f) { dropdown(f, entries); });
    desk.click("more/trigger");
    std::vector<float> label_x;
    for (const auto& n : desk.d.window->nodes())
      if (n.text && n.text->starts_with("row")) label_x.push_back(n.bounds.x);
    // Stops the test before the indexing below if either label was not drawn.
    ASSERT_EQ(label_x.size(), 2u);
    EXPECT_FLOAT_EQ(label_x[0], label_x[1]);
    const auto row = *desk.find(std::string(kPanel) + "/0");
    const float indent = label_x[0] - row.x;
    // An indent up to 6.5 px is taken as the row's padding alone; anything larger means a slot
    // stands before the label, even on the row without a mark.
    EXPECT_EQ(indent > 6.5f, c.slots) << indent;
  }
}

TEST(MenuRows, PointerHighlightsEnabledRowsOnlyAndLeavingKeepsIt) {
  Desk desk;
  std::vector<MenuEntry> entries = {MenuEntry("a", [](korl_ui::Window&, korl_ui::App&) {}),
                                    MenuEntry("b", [](korl_ui::Window&, korl_ui::App&) {})};
  entries[1].disabled = true;
  desk.show([&](korl_ui::Frame& f) { dropdown(f, entries); });
  desk.click("more/trigger");
  EXPECT_EQ(desk.highlighted_row(kPanel, 2), std::optional<size_t>(0));
  auto b = *desk.find(std::string(kPanel) + "/1");
  // Five px inside the corner of the disabled row. The highlight has to stay on row 0, and the
  // cursor must not suggest that the row can be clicked.
  desk.d.window->mouse_move({b.x + 5, b.y + 5});
  desk.draw();
  EXPECT_EQ(desk.highlighted_row(kPanel, 2), std::optional<size_t>(0));
  EXPECT_EQ(desk.d.window->cursor(), korl_ui::Cursor::Arrow);
  desk.press("down");  // the keyboard reaches a disabled row, drawn without highlight
  EXPECT_EQ(desk.highlighted_row(kPanel, 2), std::nullopt);
  auto a = *desk.find(std::string(kPanel) + "/0");
  desk.d.window->mouse_move({a.x + 5, a.y + 5});
  desk.draw();
  EXPECT_EQ(desk.highlighted_row(kPanel, 2), std::optional<size_t>(0));
  // Thirty px above the first row is off both rows. Keeping the highlight there lets the arrow
  // keys go on from the last row pointed at.
  desk.d.window->mouse_move({a.x + 5, a.y - 30});
  desk.draw();
  EXPECT_EQ(desk.highlighted_row(kPanel, 2), std::optional<size_t>(0));
}

// The dropdown is nested in an element with its own click handler, so a trigger click that was not
// consumed would raise row_clicks.
TEST(DropdownMenu, InAClickableRowItsClickOpensTheMenuAndNotTheRow) {
  Desk desk;
  int row_clicks = 0;
  std::vector<MenuEntry> entries = {MenuEntry("a", [](korl_ui::Window&, korl_ui::App&) {})};
  desk.show([&](korl_ui::Frame& f) {
    f.begin("row");
    f.style().width = Length::px(300);
    f.on_click([&](const korl_ui::MouseEvent&, korl_ui::EventContext&) { ++row_clicks; });
    dropdown(f, entries);
    f.end();
  });
  desk.click("row/more/trigger");
  EXPECT_TRUE(desk.shown("row/more/menu-layer/menu"));
  EXPECT_EQ(row_clicks, 0);
  // The panel opens 4 px under the trigger, right-aligned with it.
  const auto trigger = *desk.find("row/more");
  const auto panel = *desk.find("row/more/menu-layer/menu");
  EXPECT_FLOAT_EQ(panel.y, trigger.y + trigger.height + 4);
  // The panel normally ends at the trigger's right edge but keeps 8 px from the window's left
  // side. With a trigger ending at 28 and a panel 168 wide, the right edge is max(28, 176) = 176.
  EXPECT_FLOAT_EQ(panel.x + panel.width, std::max(trigger.x + trigger.width, 8.f + panel.width));
  EXPECT_GE(panel.width, 168);
}

TEST(DropdownMenu, TabAndSpaceOpenItEscapeBringsFocusBackToTheButton) {
  Desk desk;
  std::vector<MenuEntry> entries = {MenuEntry("a", [](korl_ui::Window&, korl_ui::App&) {}),
                                    MenuEntry("b", [](korl_ui::Window&, korl_ui::App&) {})};
  desk.show([&](korl_ui::Frame& f) { dropdown(f, entries); });
  desk.d.window->focus(desk.page);
  desk.d.window->focus_next();
  desk.draw();
  const auto* trigger = testing::node_with_id(*desk.d.window, "more/trigger");
  ASSERT_TRUE(trigger && trigger->focus);
  ASSERT_TRUE(trigger->focus->is_focused(*desk.d.window));
  // Copied out of the node because later presses redraw the window, and the pointer into its nodes
  // should not be used past that.
  const auto trigger_focus = *trigger->focus;
  // Space also chooses a row once the panel has focus. The panel still being open on row 0 shows
  // that one press did not both open and choose.
  desk.press("space");
  ASSERT_TRUE(desk.shown(kPanel));
  EXPECT_EQ(desk.highlighted_row(kPanel, 2), std::optional<size_t>(0));
  EXPECT_FALSE(trigger_focus.is_focused(*desk.d.window));
  desk.press("escape");
  EXPECT_FALSE(desk.shown(kPanel));
  EXPECT_TRUE(trigger_focus.is_focused(*desk.d.window));
}

// No entry is added, so the Open keys are off for the chevron while the pointer can still open the
// empty panel.
TEST(SplitButton, AnEmptyMenuIgnoresTheKeysButOpensOnAClick) {
  Desk desk;
  int runs = 0;
  desk.show([&](korl_ui::Frame& f) {
    SplitButton(
        "run",
        button::Button("main", "Run")
            .on_click([&](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) { ++runs; }),
        button::ButtonSize::Medium, button::ButtonStyle::Primary)
        .render(f);
  });
  const auto* chevron = testing::node_with_id(*desk.d.window, "run/split-menu");
  ASSERT_TRUE(chevron && chevron->focus);
  desk.d.window->focus(*chevron->focus);
  desk.draw();
  desk.press("enter");
  EXPECT_FALSE(desk.shown("run/menu-layer/menu"));
  desk.click("run/split-menu");
  EXPECT_TRUE(desk.shown("run/menu-layer/menu"));
  // Closes the panel first; with it open, the next press would land on the backdrop and not on the
  // main button.
  desk.press("escape");
  desk.click("run/main");
  EXPECT_EQ(runs, 1);
}

struct ContextDesk : Desk {
  // Right presses that reached the element around the menu, which happens only when the menu did
  // not take them.
  int passed_through = 0;
  void show_context(std::vector<MenuEntry> entries) {
    // The entries are captured by value, so a caller may pass a temporary list and the later draws
    // still have it.
    show([this, entries](korl_ui::Frame& f) {
      f.begin("status");
      f.style().width = Length::px(400);
      // Below the 20 px page element this spans y from 20 to 280, so the press points used in the
      // tests, down to y 270, fall inside it.
      f.style().height = Length::px(260);
      f.on_mouse_down(
          korl_ui::MouseButton::Right,
          [this](const korl_ui::MouseEvent&, korl_ui::EventContext&) { ++passed_through; });
      ContextMenu(
          "ctx",
          [](korl_ui::Frame& fr) {
            fr.begin("content");
            fr.style().width = Length::px(400);
            fr.style().height = Length::px(260);
            fr.end();
          },
          entries)
          .render(f);
      f.end();
    });
  }
};

TEST(ContextMenu, OpensAtThePointerOnTheCheckedRowAndFlipsAtTheEdges) {
  struct Case {
    const char* name;
    float x, y;
    std::optional<size_t> checked;
    bool flips_x, flips_y;
  };
  const std::vector<Case> cases = {
      {"middle, third checked", 50, 60, 2, false, false},
      {"no check", 50, 60, std::nullopt, false, false},
      {"right edge", 380, 60, std::nullopt, true, false},
      {"bottom edge", 50, 270, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextDesk desk;
    std::vector<MenuEntry> entries;
    for (int i = 0; i < 4; ++i) {
      entries.emplace_back("item" + std::to_string(i), [](korl_ui::Window&, korl_ui::App&) {});
      // At most one row is ticked. With none, the highlight falls back to row 0, which is what
      // value_or(0) expects further down.
      entries.back().leading = Leading::check(c.checked && size_t(i) == *c.checked);
    }
    desk.show_context(entries);
    desk.d.window->mouse_down({c.x, c.y, korl_ui::MouseButton::Right});
    desk.d.window->mouse_up({c.x, c.y, korl_ui::MouseButton::Right});
    desk.draw();
    const char* panel = "status/ctx/menu-layer/menu";
    ASSERT_TRUE(desk.shown(panel));
    EXPECT_EQ(desk.passed_through, 0);
    EXPECT_EQ(desk.highlighted_row(panel, 4), c.checked.value_or(0));
    const auto r = *desk.find(panel);
    // At x 380 only 20 px remain before the window's edge, so the whole panel has to lie left of
    // the pointer. Unflipped, it starts 2 px past it: a press at 50 gives 52.
    if (c.flips_x) {
      EXPECT_LE(r.x + r.width, c.x);
    } else {
      EXPECT_FLOAT_EQ(r.x, c.x + 2);
    }
    // The same rule vertically: at y 270 only 30 px remain, too few for four rows, while a press
    // at 60 puts the top at 62.
    if (c.flips_y) {
      EXPECT_LE(r.y + r.height, c.y);
    } else {
      EXPECT_FLOAT_EQ(r.y, c.y + 2);
    }
    // A further right press lands on the backdrop and closes it.
    desk.click_at(10, 250, korl_ui::MouseButton::Right);
    EXPECT_FALSE(desk.shown(panel));
  }
}

TEST(ContextMenu, WithNoEntriesTheRightPressPassesThrough) {
  ContextDesk desk;
  desk.show_context({});
  desk.click_at(50, 60, korl_ui::MouseButton::Right);
  // An empty menu must leave the press to the elements around it instead of consuming it and
  // showing nothing.
  EXPECT_EQ(desk.passed_through, 1);
  EXPECT_FALSE(desk.shown("status/ctx/menu-layer/menu"));
}

TEST(ContextMenu, APressInsideThePanelKeepsItOpen) {
  ContextDesk desk;
  desk.show_context({MenuEntry("a", [](korl_ui::Window&, korl_ui::App&) {})});
  desk.click_at(50, 60, korl_ui::MouseButton::Right);
  const char* panel = "status/ctx/menu-layer/menu";
  ASSERT_TRUE(desk.shown(panel));
  const auto r = *desk.find(panel);
  // The panel's padding: inside the panel, on no row.
  desk.click_at(r.x + 2, r.y + 2);
  // The backdrop covers the window beneath the panel, so a press on the padding must stop at the
  // panel and not reach the layer that closes it.
  EXPECT_TRUE(desk.shown(panel));
}

}  // namespace
}  // namespace korl_desktop::ui::menu

namespace korl_desktop::ui::select {
namespace {

using korl_ui::Length;
using menu::Desk;

struct Chosen {
  std::vector<int> picks;
};

// A select of five values whose current one the test sets, as a settings row builds it.
void five(korl_ui::Frame& f, const char* id, std::optional<int> current, Chosen& chosen,
          bool disabled = false, bool full = false) {
  // The trigger shows the current value's label. With no current value, comparing the empty
  // optional to each index is false, so no option is marked.
  Select s(id, current ? "value " + std::to_string(*current) : "none");
  for (int i = 0; i < 5; ++i)
    s.option("value " + std::to_string(i), current == i,
             [i, &chosen](korl_ui::Window&, korl_ui::App&) { chosen.picks.push_back(i); });
  s.disabled(disabled).full_width(full).render(f);
}

TEST(Select, OpensOnTheCurrentOptionByPointerOrKeyboard) {
  struct Case {
    const char* name;
    std::optional<int> current;
    const char* open_with;  // "click" or a key
    size_t highlighted;
  };
  const std::vector<Case> cases = {
      {"click, third current", 2, "click", 2},
      {"click, none current", std::nullopt, "click", 0},
      {"enter", 2, "enter", 2},
      {"space", 3, "space", 3},
      {"down", 1, "down", 1},
      {"up, no jump to the last", 1, "up", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    Chosen chosen;
    desk.show([&](korl_ui::Frame& f) { five(f, "pick", c.current, chosen); });
    if (std::string(c.open_with) == "click") {
      desk.click("pick/trigger");
    } else {
      // Tab order puts the trigger right after the page, so this focuses it without the click that
      // would open the menu.
      desk.d.window->focus(desk.page);
      desk.d.window->focus_next();
      desk.draw();
      desk.press(c.open_with);
    }
    ASSERT_TRUE(desk.shown("pick/menu-layer/menu"));
    EXPECT_EQ(desk.highlighted_row("pick/menu-layer/menu", 5), c.highlighted);
    // Opened once: a further frame keeps it open, nothing was chosen.
    desk.draw();
    EXPECT_TRUE(desk.shown("pick/menu-layer/menu"));
    EXPECT_TRUE(chosen.picks.empty());
    // One step down from the opening row, so a current value of 2 must pick 3. The largest start
    // is 3, which leads to 4, the last option, and never wraps.
    desk.press("down");
    desk.press("enter");
    EXPECT_EQ(chosen.picks, std::vector<int>{int(c.highlighted) + 1});
    EXPECT_FALSE(desk.shown("pick/menu-layer/menu"));
  }
}

TEST(Select, ADisabledSelectIgnoresTheKeysAndClicks) {
  Desk desk;
  Chosen chosen;
  desk.show([&](korl_ui::Frame& f) { five(f, "pick", 1, chosen, true); });
  desk.d.window->focus(desk.page);
  desk.d.window->focus_next();
  desk.draw();
  desk.press("space");
  // The trigger is still drawn when disabled, which the click helper needs to find its bounds.
  desk.click("pick/trigger");
  EXPECT_FALSE(desk.shown("pick/menu-layer/menu"));
}

TEST(Select, KeepsAtLeast140PxOrFillsItsRow) {
  struct Case {
    bool full;
    float width;
  };
  for (const auto& c : {Case{false, 140}, Case{true, 400}}) {
    SCOPED_TRACE(c.full);
    Desk desk;
    Chosen chosen;
    desk.show([&](korl_ui::Frame& f) {
      f.begin("form");
      f.style().width = Length::px(400);
      // The 400 px form gives the full width case something to fill. The other case only sets a
      // floor of 140, as a longer label may widen it.
      five(f, "pick", 0, chosen, false, c.full);
      f.end();
    });
    const auto r = *desk.find("form/pick");
    if (c.full) {
      EXPECT_FLOAT_EQ(r.width, c.width);
    } else {
      EXPECT_GE(r.width, c.width);
    }
  }
}

TEST(Select, EachIdKeepsItsOwnMenuAcrossFrames) {
  Desk desk;
  Chosen chosen;
  desk.show([&](korl_ui::Frame& f) {
    five(f, "first", 0, chosen);
    five(f, "second", 1, chosen);
  });
  desk.click("first/trigger");
  // The selects are rebuilt on each draw; only the state kept under each id remembers that the
  // first is open and the second is not.
  desk.draw();
  desk.draw();
  EXPECT_TRUE(desk.shown("first/menu-layer/menu"));
  EXPECT_FALSE(desk.shown("second/menu-layer/menu"));
}

}  // namespace
}  // namespace korl_desktop::ui::select
