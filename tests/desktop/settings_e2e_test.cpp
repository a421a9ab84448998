// The settings window as a person uses it: Ctrl+, opens it beside the main window, a search
// narrows the rows to those that match, a click on a switch writes desktop.toml at once, and
// Ctrl+W closes the window while the main window stays.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;
using namespace std::chrono_literals;

TEST(DesktopE2E, SettingsWindowSearchesTogglesAndCloses) {
  Desktop app;
  ASSERT_TRUE(app.started());
  app.keys("ctrl+comma");
  const auto settings = app.find_window("korl settings");
  ASSERT_TRUE(settings) << "Ctrl+, opens the settings window";

  // Below the third row of the page, and lower still where no category has rows: the same
  // size, so that the two hash alike exactly when both are empty.
  const std::vector<std::string> areas{Desktop::area(*settings, 232, 285, 500, 80),
                                       Desktop::area(*settings, 232, 440, 500, 80)};
  const auto opened =
      app.look_until("e2e-settings-open", areas, [](const auto& p) { return p[0] != p[1]; });
  ASSERT_NE(opened[0], opened[1]) << "the first category shows more than three rows";

  app.type(*settings, "toast");
  const auto found =
      app.look_until("e2e-settings-toast", areas, [](const auto& p) { return p[0] == p[1]; });
  EXPECT_EQ(found[0], found[1]) << "\"toast\" leaves three rows";

  // The first row's switch: "Board plugged in or unplugged".
  app.click(*settings, 718, 118);
  const auto written = app.home_file_once("desktop.toml", "board_connections = false");
  EXPECT_NE(written.find("[notifications]"), std::string::npos) << written;
  EXPECT_NE(written.find("board_connections = false"), std::string::npos) << written;
  EXPECT_NE(written.find("check_at_launch = false"), std::string::npos)
      << "the settings written before stay: " << written;
  app.look("e2e-settings-switched", {});

  app.keys(*settings, "ctrl+w");
  const bool closed = korl_e2e::until([&] { return !app.find_window("korl settings", 0s); });
  EXPECT_TRUE(closed) << "Ctrl+W closes the settings window";
  EXPECT_TRUE(app.find_window("korl", 0s)) << "and only it";
  app.look("e2e-settings-closed", {});
}

}  // namespace
