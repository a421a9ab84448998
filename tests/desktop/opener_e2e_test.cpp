// A button that shows a folder in the file manager, on a machine without xdg-open, as a fresh
// Debian with no desktop environment is: the window says so in a toast that names the folder, and
// its Copy path button puts the whole path on the clipboard for the person to open it themselves.
// Reached from the keyboard: the settings search finds "Your own themes", Tab goes past the list
// of categories (one stop) to its Show folder button, F6 goes into the toast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;
using korl_e2e::Patch;

TEST(DesktopE2E, AFolderThatCannotBeShownIsToldWithItsPathToCopy) {
  // Only the fakes' folder on the PATH: no xdg-open.
  Desktop app([](Desktop& d) { d.program_path = korl_test::FakePrograms::bin_dir().string(); });
  ASSERT_TRUE(app.started());
  app.keys("ctrl+comma");
  const auto settings = app.find_window("korl settings");
  ASSERT_TRUE(settings) << "Ctrl+, opens the settings window";
  // The window's lower right corner, where its toasts show.
  const std::vector<std::string> corner{Desktop::area(*settings, 380, 360, 370, 190)};
  const auto before = app.look_settled("e2e-opener-settings", corner);
  app.type(*settings, "own themes");
  app.look_settled("e2e-opener-search", {Desktop::area(*settings, 0, 0, 760, 560)});
  app.keys(*settings, "Tab");  // the list of categories
  app.keys(*settings, "Tab");  // the row's Show folder
  app.keys(*settings, "Return");
  const auto told = app.look_settled("e2e-opener-toast", corner, before);
  EXPECT_NE(told[0], before[0]) << "a toast says the folder could not be shown";
  app.keys(*settings, "F6");
  app.keys(*settings, "Return");
  const std::string themes = (app.home().korl_home() / "themes").string();
  EXPECT_TRUE(korl_e2e::until([&] { return app.clipboard() == themes; })) << app.clipboard();
  app.look("e2e-opener-copied", {});
}

}  // namespace
