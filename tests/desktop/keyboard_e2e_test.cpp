// The main window driven from the keyboard alone, as a person who keeps their hands off the mouse
// drives it: Tab walks the controls until the one wanted shows the focus ring, and Return or
// Space does what a click on it would. On Home that is the checklist's Install, which installs
// the missing tools; on a board's page the Monitor tab, which starts the monitor, and the level
// filter's Errors, which leaves the board's error lines alone in the output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_e2e.hpp"
#include "toolchain_machine.hpp"

namespace {

using korl_e2e::Desktop;
using korl_e2e::Patch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The main window's whole client area, which changes with every move of the focus ring.
std::string whole(const Desktop& app) { return app.area(0, 0, 1000, 680); }

// Waits until two looks in a row are alike: spinners stopped, the pages' rows in place.
void settle(const Desktop& app, const std::string& name) { app.look_settled(name, {whole(app)}); }

// Presses Tab until the control inside `target` takes the focus ring, which Tab draws inside the
// focused control's edge, so the rectangle changes only when its own control has the focus.
// After each press it waits for the window to show the ring's move before it looks at the
// target, so that a slow frame is not taken for a control passed over. False when `most`
// presses never reach it.
bool tab_to(const Desktop& app, const std::string& name, const std::string& target,
            int most = 60) {
  auto last = app.look(name, {whole(app), target});
  const Patch unfocused = last[1];
  for (int press = 0; press < most; ++press) {
    app.keys("Tab");
    const Patch before = last[0];
    last = app.look_until(name, {whole(app), target},
                          [&](const auto& p) { return p[0] != before; }, 5s);
    if (last[1] != unfocused) return true;
  }
  return false;
}

TEST(DesktopE2E, TabReachesInstallOnHomeAndReturnInstalls) {
  korl_test::ReleaseServer server;
  korl_test::ScopedEnv tools_url{"KORL_TOOLS_URL", server.url()};
  Desktop app([&](Desktop& d) {
    // The check at launch finds rustup and cargo only, so that Home offers Install.
    d.write_home("desktop.toml", "[toolchain]\ncheck_at_launch = true\n");
    korl_e2e::rustup_and_cargo_only(d, server);
  });
  ASSERT_TRUE(app.started());
  // Out of the way of every control, so that no hover changes what the looks compare.
  app.point_at(app.main_window(), 990, 400);
  // The checklist's Install, under "Install the toolchain", once the check has found what is
  // missing.
  const std::string install = app.area(281, 250, 48, 22);
  ASSERT_TRUE(korl_e2e::until([&] { return !app.fakes().calls("cargo").empty(); }))
      << "the check at launch runs";
  settle(app, "e2e-keyboard-home");
  // The primary button is filled with the text colour, left of its word.
  const auto offered = app.pixels("e2e-keyboard-home", {{284, 261}})[0];
  ASSERT_LT(offered.r + offered.g + offered.b, 3 * 80) << "Home offers Install";

  ASSERT_TRUE(tab_to(app, "e2e-keyboard-install-focused", install))
      << "Tab reaches the checklist's Install";
  app.keys("Return");

  const fs::path bin = app.home().korl_home() / "bin";
  const auto installed = [&] {
    int adds = 0;
    for (const auto& call : app.fakes().calls("rustup"))
      if (call.args.size() > 1 && call.args[1] == "add") ++adds;
    return fs::exists(bin / "espflash") && fs::exists(bin / "esp-generate") && adds >= 2;
  };
  EXPECT_TRUE(korl_e2e::until(installed)) << "Return on Install installs the missing tools";
  app.look("e2e-keyboard-installed", {});
}

TEST(DesktopE2E, TabReachesTheMonitorTabAndTheLevelFilterOnABoardsPage) {
  korl_test::PtyBoard board{"ttyACM4"};
  Desktop app([&](Desktop& d) { d.plug({{&board, "E2EKEYS"}}); });
  ASSERT_TRUE(app.started());
  app.point_at(app.main_window(), 990, 400);
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(app.palette_to_new_page("go to board", crumbs)) << "the board's page shows";
  settle(app, "e2e-keyboard-board");

  // The page's Monitor tab, right of Overview under the board's name.
  const std::string monitor_tab = app.area(304, 139, 66, 30);
  // The output's first rows, under the strip and the level filter.
  const std::string output = app.area(215, 255, 780, 60);
  ASSERT_TRUE(tab_to(app, "e2e-keyboard-monitor-tab", monitor_tab))
      << "Tab reaches the Monitor tab";
  const auto overview = app.look("e2e-keyboard-monitor-tab", {output});
  app.keys("Return");
  const auto watching = app.look_until("e2e-keyboard-monitor", {output},
                                       [&](const auto& p) { return p[0] != overview[0]; });
  ASSERT_NE(watching[0], overview[0]) << "Return on the Monitor tab shows the monitor";

  board.play_lines({"INFO - boot: hello from the board", "INFO - tick 1",
                    "ERROR - sensor did not answer"});
  const auto all = app.look_settled("e2e-keyboard-monitor-lines", {output}, watching);
  ASSERT_NE(all[0], watching[0]) << "the monitor shows the board's lines";

  // The level filter's third choice, Errors, at the output's top left.
  const std::string errors = app.area(349, 229, 54, 17);
  ASSERT_TRUE(tab_to(app, "e2e-keyboard-errors-focused", errors))
      << "Tab reaches the level filter's Errors";
  app.keys("space");
  const auto filtered = app.look_until("e2e-keyboard-errors", {output},
                                       [&](const auto& p) { return p[0] != all[0]; });
  EXPECT_NE(filtered[0], all[0]) << "Space on Errors leaves the error line alone";
  EXPECT_NE(filtered[0], watching[0]) << "the error line stays in view";
}

}  // namespace
