// The toolchain page as a person sets up a machine that has rustup and cargo only: the sidebar
// shows the page, Check looks for each tool, Install missing tools downloads the flashing tools
// from the release service into korl's home, and the page then finds everything in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop_e2e.hpp"
#include "toolchain_machine.hpp"

namespace {

using korl_e2e::Desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopE2E, ToolchainPageInstallsTheMissingToolsFromTheReleaseService) {
  korl_test::ReleaseServer server;
  korl_test::ScopedEnv tools_url{"KORL_TOOLS_URL", server.url()};
  Desktop app([&](Desktop& d) {
    korl_e2e::rustup_and_cargo_only(d, server);
  });
  ASSERT_TRUE(app.started());
  // "Toolchain" in the sidebar.
  ASSERT_TRUE(app.click_to_new_page("e2e-toolchain-page", 67, 101, app.area(215, 25, 300, 30)));

  // The rows' states at the right of the Installed list; the toolchain's segment at the status
  // bar's left; the page's row in the sidebar with what it counts.
  const std::vector<std::string> areas{app.area(880, 180, 95, 380), app.area(30, 653, 320, 22),
                                       app.area(10, 91, 195, 20)};
  const auto unchecked = app.look("e2e-toolchain-page", areas);
  app.click(app.main_window(), 572, 149);  // Check now
  const auto checked = app.look_until("e2e-toolchain-checked", areas, [&](const auto& p) {
    return p[0] != unchecked[0] && p[1] != unchecked[1] && p[2] != unchecked[2];
  });
  ASSERT_NE(checked[1], unchecked[1]) << "the status bar counts what is missing";

  app.click(app.main_window(), 903, 153);  // Install missing tools
  const fs::path bin = app.home().korl_home() / "bin";
  const auto rustup_changes = [&] {
    std::vector<std::vector<std::string>> changes;
    for (const auto& call : app.fakes().calls("rustup")) {
      if (call.args.size() > 1 && call.args[1] == "add") changes.push_back(call.args);
    }
    return changes;
  };
  const auto in_place = [&] {
    return fs::exists(bin / "espflash") && fs::exists(bin / "cargo-espflash") &&
           fs::exists(bin / "esp-generate") && rustup_changes().size() >= 2;
  };
  korl_e2e::until(in_place);
  EXPECT_TRUE(in_place()) << "the flashing tools are downloaded into korl's home";
  const auto changes = rustup_changes();
  ASSERT_EQ(changes.size(), 2u) << "rustup adds the source component and the RISC-V targets";
  EXPECT_EQ(changes[0], (std::vector<std::string>{"component", "add", "--toolchain", "stable",
                                                   "rust-src"}));
  EXPECT_EQ(changes[1], (std::vector<std::string>{"target", "add", "--toolchain", "stable",
                                                   "riscv32imac-unknown-none-elf",
                                                   "riscv32imc-unknown-none-elf"}));

  // Done once the spinners stop: two looks in a row alike.
  const auto installed = app.look_settled("e2e-toolchain-installed", areas);
  EXPECT_NE(installed[0], checked[0]) << "the rows find the tools";
  EXPECT_NE(installed[1], checked[1]) << "the status bar no longer counts them missing";
  EXPECT_NE(installed[2], checked[2]) << "nor does the sidebar";
  // What the Xtensa chips alone need stays for the person to ask for.
  EXPECT_FALSE(fs::exists(bin / "espup"));
}

}  // namespace
