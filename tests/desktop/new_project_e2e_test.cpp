// The new-project dialog as a person fills it in: Ctrl+N opens it on the name, a name cargo would
// not take is answered in place, and a creation stopped half way leaves no folder behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DesktopE2E, NewProjectDialogChecksTheNameAndAStopLeavesNoFolder) {
  Desktop app([](Desktop& d) {
    korl_test::FakePrograms::install_into(d.home().korl_home() / "bin", {"esp-generate"});
    // The generator has begun writing the project when the person stops it.
    d.fakes().script("esp-generate", "mkdir -p blinky/src\necho working\nsleep 30\n");
  });
  ASSERT_TRUE(app.started());
  // The line under the name field: its hint, or what is wrong with the name.
  const std::vector<std::string> areas{app.area(276, 179, 448, 28)};
  const auto page = app.look("e2e-new-project-page", areas);
  app.keys("ctrl+n");
  const auto hint = app.look_settled("e2e-new-project-open", areas, page);
  ASSERT_NE(hint[0], page[0]) << "Ctrl+N opens the dialog";
  app.type("Bad Name");
  const auto bad = app.look_until("e2e-new-project-bad-name", areas,
                                  [&](const auto& p) { return p[0] != hint[0]; });
  EXPECT_NE(bad[0], hint[0]) << "a name with a space is answered under the field";
  app.keys("ctrl+a");
  app.type("blinky");
  app.look_until("e2e-new-project-good-name", areas, [&](const auto& p) { return p[0] != bad[0]; });

  app.keys("Return");
  app.look_until("e2e-new-project-creating", {},
                 [&](const auto&) { return !app.fakes().calls("esp-generate").empty(); });
  ASSERT_FALSE(app.fakes().calls("esp-generate").empty()) << "Enter creates the project";
  const fs::path code = app.home().home() / "code";
  // Stop at the dialog's foot, once the generator is under way.
  ASSERT_TRUE(korl_e2e::until([&] { return fs::exists(code) && !fs::is_empty(code); }))
      << "the creation is at work in " << code;
  app.click(app.main_window(), 566, 626);
  const bool gone = korl_e2e::until(
      [&] { return !fs::exists(code / "blinky") && (!fs::exists(code) || fs::is_empty(code)); });
  app.look("e2e-new-project-stopped", {});
  EXPECT_TRUE(gone) << "a stopped creation leaves nothing in " << code;
}

}  // namespace
