/*
 * Opens real windows through an `App` and checks key dispatch, tab order, element state and
 * closing. Each test wraps a small view whose `render` builds the elements and, in the state
 * tests, records what it found there; the test then changes the view's fields, renders again and
 * compares. Opening a window already renders its view once, so the expected counts start from that
 * frame and flags that matter to it must be set beforehand.
 */
#include "desktop/ui/window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korl_ui {
namespace {

struct WindowDismiss : UnitAction<WindowDismiss> {
  KORL_UI_ACTION_NAME("test::Dismiss")
};
struct CloseMenu : UnitAction<CloseMenu> {
  KORL_UI_ACTION_NAME("test::CloseMenu")
};
struct WindowQuit : UnitAction<WindowQuit> {
  KORL_UI_ACTION_NAME("test::Quit")
};

// A workspace holding a menu holding a text field; each level logs what reaches it, and the
// menu declines while `menu_declines` is set.
struct Nested : View {
  FocusHandle field, menu_focus, other;
  std::vector<std::string>* log;
  bool menu_declines = false;
  bool show_menu = true;

  // The log is borrowed, so it must stay valid while the handlers can run. `menu_focus` is left
  // without `tab_stop`, which keeps it out of the tab order.
  explicit Nested(std::vector<std::string>* l) : log(l) {
    field.tab_stop(true);
    other.tab_stop(true).tab_index(-1);
  }
  void render(Frame& f) override {
    f.key_context("Workspace");
    f.on_action<WindowDismiss>([this](const WindowDismiss&, App&) {
      log->push_back("workspace dismiss");
      return Propagation::Stop;
    });
    // A sibling of the menu, so focus inside the menu never counts as focus inside this element.
    f.begin("other");
    f.track_focus(other);
    f.end();
    if (show_menu) {
      f.begin("menu");
      f.key_context("Menu");
      f.track_focus(menu_focus);
      // Returning `Continue` hands the same key press on to the next matching binding, so one
      // press can log both the menu and the workspace.
      f.on_action<CloseMenu>([this](const CloseMenu&, App&) {
        log->push_back(menu_declines ? "menu declines" : "menu closes");
        return menu_declines ? Propagation::Continue : Propagation::Stop;
      });
      f.begin("field");
      f.key_context("TextInput");
      f.track_focus(field);
      f.end();
      f.end();
    }
  }
};

struct WindowFixture {
  App app;
  std::vector<std::string> log;
  std::shared_ptr<Nested> view = std::make_shared<Nested>(&log);
  Window* window = nullptr;

  WindowFixture() {
    // The two escape bindings differ only in context, so the focus path decides between them;
    // cmd-q names no context and applies wherever focus is.
    app.keymap().add({bind("escape", WindowDismiss{}, "Workspace")});
    app.keymap().add({bind("escape", CloseMenu{}, "Menu")});
    app.keymap().add({bind("cmd-q", WindowQuit{})});
    app.on_action<WindowQuit>([this](const WindowQuit&, App&) { log.push_back("app quit"); });
    // The window gets a copy of the shared pointer, so tests can go on changing `view` after it
    // opens. The handlers capture `this`, so the fixture must stay where it was built.
    auto id =
        app.open_window(WindowOptions::titled("test"), [this](App&, Window&) { return view; });
    window = app.window(*id);
  }
  // The parse result is dereferenced unchecked, so `keys` must be a valid keystroke. The result
  // tells whether anything handled the press.
  bool press(const char* keys) {
    return app.dispatch_keystroke(window->id(), *Keystroke::parse(keys));
  }
};

TEST(Dispatch, KeysResolveOnTheFocusPathAndBubbleToTheApplication) {
  WindowFixture fx;
  // Nothing focused: only the root's context counts.
  EXPECT_TRUE(fx.press("escape"));
  fx.window->focus(fx.view->field);
  // The path runs from the root inwards, and the elements' own ids play no part in it.
  EXPECT_EQ(fx.window->context_path(),
            (std::vector<std::string>{"Workspace", "Menu", "TextInput"}));
  EXPECT_TRUE(fx.press("escape"));  // the menu's binding is deeper than the workspace's
  fx.view->menu_declines = true;
  EXPECT_TRUE(fx.press("escape"));  // declined: the workspace's binding gets its turn
  EXPECT_TRUE(fx.press("cmd-q"));   // no view handles it; the application does
  EXPECT_FALSE(fx.press("cmd-w"));
  // Five presses give five entries: the declined escape logs two and the unbound cmd-w none.
  EXPECT_EQ(fx.log, (std::vector<std::string>{"workspace dismiss", "menu closes", "menu declines",
                                              "workspace dismiss", "app quit"}));
  // The menu itself is not focused; it contains the focused field.
  EXPECT_TRUE(fx.view->menu_focus.contains_focused(*fx.window));
  EXPECT_FALSE(fx.view->other.contains_focused(*fx.window));
}

TEST(Dispatch, TabStopsFollowTheirIndexThenRenderOrderRoundTheEnd) {
  WindowFixture fx;
  // With nothing focused, moving forward lands on the first stop. The order is `other`, `field`,
  // then `other` again, and stepping back from `other` wraps to `field`.
  EXPECT_TRUE(fx.window->focus_next());
  EXPECT_TRUE(fx.view->other.is_focused(*fx.window));  // index -1 comes first
  EXPECT_TRUE(fx.window->focus_next());
  EXPECT_TRUE(fx.view->field.is_focused(*fx.window));
  EXPECT_TRUE(fx.window->focus_next());
  EXPECT_TRUE(fx.view->other.is_focused(*fx.window));
  EXPECT_TRUE(fx.window->focus_previous());
  EXPECT_TRUE(fx.view->field.is_focused(*fx.window));
  EXPECT_FALSE(fx.view->menu_focus.is_tab_stop());
}

TEST(ElementState, SurvivesARebuildWhileItsIdStaysAndGoesWithIt) {
  struct Scroll {
    int offset = 0;
  };
  struct List : View {
    std::vector<std::string> rows;
    std::map<std::string, int> seen;
    void render(Frame& f) override {
      f.begin("list");
      for (const auto& row : rows) {
        f.begin(row);
        auto& s = f.state<Scroll>();
        // Recorded before the increment, so a row drawn in n frames running has last seen 10 * (n
        // - 1). `s` is a reference: the addition changes the stored state itself.
        seen[row] = s.offset;
        s.offset += 10;
        f.end();
      }
      f.end();
    }
  };
  App app;
  auto list = std::make_shared<List>();
  list->rows = {"a", "b"};
  auto* w =
      app.window(*app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return list; }));
  // True before any explicit render, and the path joins the ids of the nested elements with a
  // slash.
  EXPECT_TRUE(w->rendered("list/a"));
  w->render();
  EXPECT_EQ(list->seen["a"], 10);
  list->rows = {"a"};  // "b" is not rendered: its state is dropped
  w->render();
  EXPECT_EQ(list->seen["a"], 20);
  EXPECT_FALSE(w->rendered("list/b"));
  list->rows = {"a", "b"};
  w->render();
  // Row "a" was drawn in all four frames and sees 30, while "b" starts again from a fresh
  // `Scroll`.
  EXPECT_EQ(list->seen["a"], 30);
  EXPECT_EQ(list->seen["b"], 0);
}

// Both state structs have the same layout, so only their types tell them apart. Three frames, one
// of them from opening, bring each counter to 3; a single shared counter would end at 5 and 6.
TEST(ElementState, EachTypeUnderOneIdIsKeptApart) {
  struct Open {
    int frames = 0;
  };
  struct Highlight {
    int frames = 0;
  };
  struct Menu : View {
    int open = 0, highlight = 0;
    void render(Frame& f) override {
      f.begin("menu");
      open = ++f.state<Open>().frames;
      highlight = ++f.state<Highlight>().frames;
      f.end();
    }
  };
  App app;
  auto menu = std::make_shared<Menu>();
  auto* w =
      app.window(*app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return menu; }));
  w->render();
  w->render();
  EXPECT_EQ(menu->open, 3);
  EXPECT_EQ(menu->highlight, 3);
}

// Kept state outlasts frames that do not draw its element, inside an element given a keeper;
// plain state, and kept state with no keeper around it, go with the element as before.
TEST(ElementState, KeptStateOutlastsFramesWithoutItsElementOnlyInsideAKeeper) {
  struct Open {
    int frames = 0;
  };
  struct Page : View {
    // Belongs to the view, so it lives on through frames in which the section is not drawn.
    StateKeeper keeper;
    bool keeps = false, kept = false, shown = true;
    int seen = -1;
    void render(Frame& f) override {
      f.begin("page");
      // Set on "page", which every frame draws, so it still surrounds the disclosure two levels
      // down when "section" disappears.
      if (keeps) f.keep_states(keeper);
      if (shown) {
        f.begin("section");
        f.begin("disclosure");
        auto& open = kept ? f.kept_state<Open>() : f.state<Open>();
        // `seen` gets the count before this frame: 0 on opening, 1 on the next render, leaving 2
        // stored.
        seen = open.frames++;
        f.end();
        f.end();
      }
      f.end();
    }
  };
  struct Case {
    bool keeps, kept;
    int seen_again;
  };
  // Only a keeper together with kept state brings back the stored 2; with either one missing the
  // count restarts at 0.
  for (const Case c : {Case{true, true, 2}, Case{false, true, 0}, Case{true, false, 0}}) {
    App app;
    auto page = std::make_shared<Page>();
    page->keeps = c.keeps;
    page->kept = c.kept;
    auto* w = app.window(
        *app.open_window(WindowOptions::titled("t"), [&](App&, Window&) { return page; }));
    w->render();
    EXPECT_EQ(page->seen, 1);
    page->shown = false;
    // Two frames without the section, so the state has to outlast more than a single missed one.
    w->render();
    w->render();
    page->shown = true;
    w->render();
    EXPECT_EQ(page->seen, c.seen_again) << "keeper " << c.keeps << ", kept " << c.kept;
  }
}

#ifndef NDEBUG
// Each "row-3" sits in its own anonymous wrapper, yet both resolve to "list/row-3". The first
// render happens while the window opens, so opening it is enough to end the program.
TEST(ElementStateDeathTest, SiblingsWithOneIdStopTheProgramNamingTheId) {
  struct Twins : View {
    void render(Frame& f) override {
      f.begin("list");
      for (int i = 0; i < 2; ++i) {
        f.begin();  // anonymous wrappers do not make the ids apart
        f.begin("row-3");
        f.end();
        f.end();
      }
      f.end();
    }
  };
  App app;
  auto open = [&] {
    (void)app.open_window(WindowOptions::titled("t"),
                          [](App&, Window&) { return std::make_shared<Twins>(); });
  };
  EXPECT_DEATH(open(), "two elements have the id \"list/row-3\"");
}
#endif

TEST(Windows, ClosingTellsObserversAfterTheWindowIsGone) {
  App app;
  struct Empty : View {
    void render(Frame&) override {}
  };
  auto a = *app.open_window(WindowOptions::titled("a"),
                            [](App&, Window&) { return std::make_shared<Empty>(); });
  auto b = *app.open_window(WindowOptions::titled("b"),
                            [](App&, Window&) { return std::make_shared<Empty>(); });
  std::vector<size_t> left;
  // The observer records how many windows remain at the moment it is called: 1 after the first
  // closing and 0 after the second, so the closed window is already out of the list.
  auto sub = app.on_window_closed([&](App& x) { left.push_back(x.windows().size()); });
  app.window_closed(a);
  app.window_closed(b);
  EXPECT_EQ(left, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(app.window(a), nullptr);
}

}  // namespace
}  // namespace korl_ui
