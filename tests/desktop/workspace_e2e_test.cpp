// The main window as a person meets it: it opens on Home, a board plugged in shows up in the
// sidebar and the status bar with a toast, the sidebar hides and comes back on Ctrl+B, the
// palette goes to a page, the history walks back and forth, the theme selector previews a theme
// that Escape takes back, the sidebar's edge drags to a width that is kept, and escape closes a
// dialog before a toast. Pictures of each state go to artifacts/e2e-*.png.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;
using korl_e2e::Patch;
using namespace std::chrono_literals;

// Where things are in the 1000 x 680 window, from its top left corner (the menu bar's line
// included): the sidebar is 208 px wide, the title bar's crumbs follow it, the status bar is the
// window's last 28 px and toasts stack at its bottom right corner above the status bar, right of
// where Home's cards end.
struct Layout {
  std::string sidebar_background, sidebar_boards, status_right, crumbs, toasts, page_background;
};

Layout layout_of(const Desktop& app) {
  return {app.area(60, 520, 1, 1),    app.area(0, 235, 208, 60),   app.area(700, 656, 300, 20),
          app.area(215, 25, 300, 30), app.area(775, 580, 210, 60), app.area(900, 330, 1, 1)};
}

TEST(DesktopE2E, OpensOnHomeAndFollowsABoardTheSidebarAndTheHistory) {
  korl_test::PtyBoard board{"ttyACM0"};
  Desktop app;
  ASSERT_TRUE(app.started());
  const Layout at = layout_of(app);
  const std::vector<std::string> areas{at.sidebar_background, at.sidebar_boards, at.status_right,
                                       at.crumbs, at.toasts};
  const auto home = app.look("e2e-home", areas);

  app.plug({{&board, "E2EC3"}});
  const auto plugged = app.look_until("e2e-board-plugged", areas, [&](const auto& p) {
    return p[1] != home[1] && p[2] != home[2] && p[4] != home[4];
  });
  EXPECT_NE(plugged[1], home[1]) << "the sidebar lists the plugged-in board";
  EXPECT_NE(plugged[2], home[2]) << "the status bar names the board";
  EXPECT_NE(plugged[4], home[4]) << "a toast tells of the board";
  EXPECT_EQ(plugged[3], home[3]) << "the page stays Home";

  app.keys("ctrl+b");
  const auto hidden = app.look_until("e2e-sidebar-hidden", areas,
                                     [&](const auto& p) { return p[0].centre != home[0].centre; });
  EXPECT_NE(hidden[0].centre, home[0].centre) << "the page takes the sidebar's place";
  app.keys("ctrl+b");
  const auto shown = app.look_until("e2e-sidebar-shown", areas,
                                    [&](const auto& p) { return p[0].centre == home[0].centre; });
  EXPECT_EQ(shown[0].centre, home[0].centre);
  EXPECT_EQ(shown[3], home[3]) << "the crumbs are back where they were";

  app.keys("ctrl+k");
  app.type("tool");
  app.look("e2e-palette-tool", {});
  app.keys("Return");
  const auto toolchain =
      app.look_until("e2e-toolchain", areas, [&](const auto& p) { return p[3] != home[3]; });
  ASSERT_NE(toolchain[3], home[3]) << "the palette's first match goes to the toolchain page";

  app.keys("ctrl+bracketleft");
  const auto back =
      app.look_until("e2e-history-back", areas, [&](const auto& p) { return p[3] == home[3]; });
  EXPECT_EQ(back[3], home[3]) << "Ctrl+[ goes back to Home";
  app.keys("ctrl+bracketright");
  const auto forward = app.look_until("e2e-history-forward", areas,
                                      [&](const auto& p) { return p[3] == toolchain[3]; });
  EXPECT_EQ(forward[3], toolchain[3]) << "Ctrl+] goes forward to the toolchain page";
}

TEST(DesktopE2E, ThemeSelectorPreviewsAThemeAndEscapeTakesItBack) {
  Desktop app;
  ASSERT_TRUE(app.started());
  const Layout at = layout_of(app);
  const std::vector<std::string> areas{at.sidebar_background, at.page_background};
  const auto before = app.look("e2e-theme-before", areas);

  app.keys("ctrl+shift+t");
  app.keys("Down");
  const auto preview = app.look_until(
      "e2e-theme-preview", areas, [&](const auto& p) { return p[0].centre != before[0].centre; });
  EXPECT_NE(preview[0].centre, before[0].centre) << "the highlighted theme shows at once";

  app.keys("Escape");
  const auto after = app.look_until("e2e-theme-restored", areas,
                                    [&](const auto& p) { return p[0].centre == before[0].centre; });
  EXPECT_EQ(after[0].centre, before[0].centre) << "Escape shows the chosen theme again";
  EXPECT_EQ(after[1], before[1]) << "with the selector gone";
  EXPECT_EQ(app.read_home("desktop.toml").find("light_theme"), std::string::npos)
      << "a preview chooses nothing";
}

TEST(DesktopE2E, DraggingTheSidebarsEdgeKeepsItsWidth) {
  Desktop app;
  ASSERT_TRUE(app.started());
  const Layout at = layout_of(app);
  // A point of the sidebar's background that the wider sidebar covers and the narrower did not.
  const std::vector<std::string> areas{app.area(240, 520, 1, 1), at.sidebar_background};
  const auto before = app.look("e2e-sidebar-edge-before", areas);
  ASSERT_NE(before[0].centre, before[1].centre);
  app.drag(app.main_window(), 208, 420, 268, 420);
  const auto text = app.home_file_once("desktop.toml", "sidebar_width");
  EXPECT_NE(text.find("sidebar_width = 268"), std::string::npos) << text;
  const auto after = app.look_until("e2e-sidebar-edge-dragged", areas,
                                    [](const auto& p) { return p[0].centre == p[1].centre; });
  EXPECT_EQ(after[0].centre, after[1].centre) << "the sidebar is drawn at its new width";
}

// The AI agents page, taller than the window, scrolls under the pointer's wheel and with the
// page keys, and is found where it was left after a visit to Home, with a disclosure opened on
// it still open, through the X server as a person meets it.
TEST(DesktopE2E, APageTallerThanTheWindowScrollsWithTheWheelAndThePageKeys) {
  Desktop app;
  ASSERT_TRUE(app.started());
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(app.click_to_new_page("e2e-scroll-agents", 67, 129, crumbs));
  const std::vector<std::string> page{app.area(233, 130, 742, 480)};
  // Home and back to this page, looked at with the pointer where it rests.
  const auto after_a_visit = [&](const std::string& shot) {
    EXPECT_TRUE(app.click_to_new_page(shot + "-away", 67, 73, crumbs));
    EXPECT_TRUE(app.click_to_new_page(shot + "-again", 67, 129, crumbs));
    app.point_at(app.main_window(), 600, 400);
    return app.look_settled(shot, page);
  };
  app.point_at(app.main_window(), 600, 400);
  const auto top = app.look_settled("e2e-scroll-top", page);
  app.wheel(app.main_window(), 600, 400, 5);
  const auto wheeled = app.look_settled("e2e-scroll-wheel", page, top);
  EXPECT_NE(wheeled, top) << "the wheel moves the page";
  EXPECT_EQ(after_a_visit("e2e-scroll-returned"), wheeled) << "back where the wheel left it";
  app.keys("ctrl+Home");
  EXPECT_EQ(app.look_settled("e2e-scroll-home", page, wheeled), top) << "Ctrl+Home goes back";
  app.keys("End");
  const auto end = app.look_settled("e2e-scroll-end", page, top);
  EXPECT_NE(end, top) << "End goes to the page's end";
  app.keys("Prior");
  const auto up = app.look_settled("e2e-scroll-page-up", page, end);
  EXPECT_NE(up, end) << "PageUp goes up from there";
  app.keys("Home");
  EXPECT_EQ(app.look_settled("e2e-scroll-back", page, up), top) << "Home goes back";

  app.click(app.main_window(), 302, 473);  // Cursor's "Add it yourself"
  app.point_at(app.main_window(), 600, 400);
  const auto opened = app.look_settled("e2e-scroll-disclosure", page, top);
  EXPECT_NE(opened, top) << "the click opens the disclosure";
  EXPECT_EQ(after_a_visit("e2e-scroll-returned-open"), opened) << "the disclosure is still open";
}

TEST(DesktopE2E, EscapeClosesTheDialogAndThenTheToastThatF6Focused) {
  korl_test::PtyBoard board{"ttyACM6"};
  Desktop app;
  ASSERT_TRUE(app.started());
  const Layout at = layout_of(app);
  // The dialog's title line, over Home's greeting and checklist.
  const std::vector<std::string> areas{app.area(262, 60, 440, 30), at.toasts};
  const auto home = app.look("e2e-escape-home", areas);
  // The pointer rests where the toast comes: a toast under the pointer keeps its countdown
  // paused, so that only the keys below can close it, however slowly the machine runs.
  app.point_at(app.main_window(), 880, 610);
  app.plug({{&board, "E2EESC"}});
  const auto toast =
      app.look_until("e2e-escape-toast", areas, [&](const auto& p) { return p[1] != home[1]; });
  ASSERT_NE(toast[1], home[1]);
  app.keys("ctrl+n");
  const auto dialog =
      app.look_until("e2e-escape-dialog", areas, [&](const auto& p) { return p[0] != home[0]; });
  ASSERT_NE(dialog[0], home[0]) << "Ctrl+N opens the new-project dialog";

  app.keys("Escape");
  const auto first =
      app.look_until("e2e-escape-first", areas, [&](const auto& p) { return p[0] == home[0]; });
  EXPECT_EQ(first[0], home[0]) << "the first Escape closes the dialog";
  EXPECT_NE(first[1], home[1]) << "and leaves the toast";

  // Escape reaches a toast only once F6 has moved the focus into the toasts.
  app.keys("F6");
  app.keys("Escape");
  const auto second =
      app.look_until("e2e-escape-second", areas, [&](const auto& p) { return p[1] == home[1]; });
  EXPECT_EQ(second[1], home[1]) << "F6 and Escape close the toast";
}

}  // namespace
