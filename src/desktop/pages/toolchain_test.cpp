/*
 * Tests the toolchain page by putting check results and set-up states straight into the store,
 * then comparing the texts and element ids of the page drawn from them. Most tests go through the
 * fixture's checked, which replaces the whole state the page reads, and then look at a section, a
 * row or a button. Where a click starts real work in the store, the programs it would run are
 * faked first, and the test looks at the state the click leaves rather than at the outcome of the
 * work.
 */
#include "desktop/pages/toolchain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/toolchain/doctor.hpp"
#include "desktop/pages/page_test.hpp"

namespace korl_desktop::views {
namespace {

namespace doctor = korl_core::doctor;
using testing::check;
using testing::kMissing;
using testing::kOk;
using testing::PageTest;


struct ToolchainPageTest : PageTest<ToolchainPage> {
  using PageTest::PageTest;
  // Sets all three values each time, so nothing carries over from an earlier call: leaving out the
  // last two puts the set-up back to idle and clears the chips flag. No check is run.
  void checked(std::vector<doctor::Check> checks, store::Setup setup = store::setup_state::Idle{},
               bool xtensa = false) {
    act([&](store::Store& s, auto&) {
      s.toolchain = store::Toolchain{std::move(checks)};
      s.setup = std::move(setup);
      s.setup_chips = xtensa;
    });
  }
  // The texts from the section's title to the first row of checks: what stands beside the title
  // (a description is a paragraph that lays itself out, which a frame without text shaping
  // leaves empty).
  std::vector<std::string> section(const std::string& title,
                                   const std::vector<doctor::Check>& checks) {
    const auto all = texts();
    // Compares whole texts, so a progress line such as "Running espup…" does not end the section
    // although it contains a check's name.
    auto row_or_title = [&](const std::string& text) {
      if (text == "Required" || text == "On demand") return true;
      return std::ranges::any_of(checks, [&](const doctor::Check& c) { return c.name == text; });
    };
    std::vector<std::string> out;
    auto at = std::ranges::find(all, title);
    // A title that is not on the page gives an empty list, which differs from a section with
    // nothing beside its title: that gives the title alone.
    if (at == all.end()) return out;
    out.push_back(*at);
    // Steps past the title before testing, since the title itself would stop the loop at once.
    for (++at; at != all.end() && !row_or_title(*at); ++at) out.push_back(*at);
    return out;
  }
};

TEST_F(ToolchainPageTest, BeforeAnyCheckOnlyTheCheckIsOffered) {
  EXPECT_EQ(texts(), std::vector<std::string>(
                         {"Toolchain",
                          "korl installs pinned versions into ~/.korl and leaves the rest of your "
                          "system alone.",
                          "The toolchain has not been checked yet.", "Check now"}));
  // Set before the click, because the click starts a check that would otherwise look for rustup.
  fakes.exit_code("rustup", 1);
  ASSERT_TRUE(click("check-now"));
  // The check is still pending right after the click, and the button's text has gone from the page
  // while it is.
  EXPECT_TRUE(now().checking.pending());
  EXPECT_EQ(texts(), std::vector<std::string>(
                         {"Toolchain",
                          "korl installs pinned versions into ~/.korl and leaves the rest of your "
                          "system alone.",
                          "Checking what is installed…"}));
}

// KORL_HOME outside the home folder.
struct ToolchainPageMovedHome : ToolchainPageTest {
  // The variable goes to the base constructor so that it is in place before the store and the page
  // exist.
  ToolchainPageMovedHome() : ToolchainPageTest({{"KORL_HOME", "tools"}}) {}
};

// The path is expected in full here, where the default folder in the test above is shortened to
// start with "~".
TEST_F(ToolchainPageMovedHome, TheHomeFolderNamedIsTheOneKorlUses) {
  EXPECT_TRUE(shows("korl installs pinned versions into " + (home.root() / "tools").string() +
                    " and leaves the rest of your system alone."));
}

// What each section offers, by the checks and the set-up.
TEST_F(ToolchainPageTest, EachSectionOffersWhatTheChecksAndTheSetUpAllow) {
  struct Case {
    const char* name;
    std::vector<doctor::Check> checks;
    store::Setup setup;
    bool xtensa;
    std::vector<std::string> installed;  // the title, then what is beside it
    std::vector<std::string> on_demand;
  };
  // The one missing tool is optional, so Required still offers "Check again" and only On demand
  // has something to install.
  const auto ready = std::vector{check("rustup", kOk), check("espflash", kOk),
                                 check("espup", kMissing, true)};
  const auto missing = std::vector{check("rustup", kOk), check("espflash", kMissing),
                                   check("espup", kMissing, true)};
  // Tools are missing in both sections, yet neither may offer an installation, since rustup is
  // missing as well.
  const auto no_rustup = std::vector{check("rustup", kMissing), check("espflash", kMissing),
                                     check("espup", kMissing, true)};
  // With the optional tool present too, On demand is left with its bare title.
  const auto complete = std::vector{check("rustup", kOk), check("espup", kOk, true)};
  const Case cases[] = {
      {"required ready", ready, store::setup_state::Idle{}, false,
       {"Required", "Check again"}, {"On demand", "Install Xtensa toolchain"}},
      {"required missing", missing, store::setup_state::Idle{}, false,
       {"Required", "Install missing tools"}, {"On demand", "Install Xtensa toolchain"}},
      {"rustup missing", no_rustup, store::setup_state::Idle{}, false, {"Required", "Check again"},
       {"On demand"}},
      {"nothing missing", complete, store::setup_state::Idle{}, false,
       {"Required", "Check again"}, {"On demand"}},
      {"installing", missing, store::setup_state::Running{"Installing espflash"}, false,
       {"Required", "Installing espflash…", "Installing"}, {"On demand"}},
      {"installing xtensa", missing, store::setup_state::Running{"Running espup"}, true,
       {"Required"}, {"On demand", "Running espup…", "Installing Xtensa toolchain"}},
      {"failed", missing, store::setup_state::Failed{"espup failed."}, false,
       {"Required", "Install missing tools"}, {"On demand", "Install Xtensa toolchain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checked(c.checks, c.setup, c.xtensa);
    EXPECT_EQ(section("Required", c.checks), c.installed);
    EXPECT_EQ(section("On demand", c.checks), c.on_demand);
    // Checked in every case, so the banner must also be absent wherever the set-up has not failed.
    EXPECT_EQ(shows("espup failed."), std::holds_alternative<store::setup_state::Failed>(c.setup));
    // A busy button takes no clicks.
    if (has("install-busy")) {
      ASSERT_TRUE(click("install-busy"));
      // The click lands on the button but must leave the set-up exactly as the case put it, with
      // the same line.
      EXPECT_EQ(now().setup, c.setup);
    }
  }
}

TEST_F(ToolchainPageTest, EachRowWordsItsCheck) {
  struct Case {
    doctor::Check check;
    std::vector<std::string> row;
  };
  // The expected row lists the name, then the description if there is one, then the text at the
  // row's end. The optional espup has no description, so its row is two texts long.
  const Case cases[] = {
      {check("rustup", doctor::status::Ok{"rustup 1.28.1 (9c4b4d9a 2025-03-04)"}),
       {"rustup", "rustup 1.28.1"}},
      {check("cargo", doctor::status::Ok{"installed"}), {"cargo", "installed"}},
      {check("espflash", kMissing, false, "korl setup"),
       {"espflash", "Install missing tools adds it.", "missing"}},
      {check("rust-src", kMissing, false,
             "install rustup from https://rustup.rs, then run https://x.example/setup"),
       {"rust-src", "Install rustup from rustup.rs, then run x.example/setup.", "missing"}},
      {check("espup", kMissing, true, "korl setup --chips esp32"), {"espup", "not installed"}},
      {check("esp-generate", doctor::status::Outdated{"0.2.2", "0.3.1"}),
       {"esp-generate", "0.3.1 is available.", "0.2.2"}},
  };
  // One list holds the checks of all cases in the same order, so case i is drawn as row check-i.
  std::vector<doctor::Check> all;
  for (const auto& c : cases) all.push_back(c.check);
  checked(all);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].check.name);
    // Every row keeps its place in the whole list, whichever section shows it.
    EXPECT_EQ(texts_in("check-" + std::to_string(i)), cases[i].row);
  }
}

// Without rustup the page has no Install missing tools button, and no row may point at it.
TEST_F(ToolchainPageTest, RowsPointAtTheInstallButtonOnlyWhereItShows) {
  const std::vector<doctor::Check> checks = {check("rustup", kMissing, false, "install rustup"),
                                             check("espflash", kMissing, false, "korl setup")};
  checked(checks);
  EXPECT_FALSE(has("install-missing"));
  EXPECT_EQ(texts_in("check-1"), (std::vector<std::string>{
                                      "espflash",
                                      "Once rustup is installed, Install missing tools adds it.",
                                      "missing"}));
  // Only rustup changes; espflash is the same check at the same index, so any difference in row
  // check-1 comes from rustup being there.
  checked({check("rustup", kOk), checks[1]});
  EXPECT_TRUE(has("install-missing"));
  EXPECT_EQ(texts_in("check-1"), (std::vector<std::string>{
                                      "espflash", "Install missing tools adds it.", "missing"}));
}

TEST_F(ToolchainPageTest, TheButtonsStartTheStoresWork) {
  // Whatever starts runs against fakes that fail at once.
  for (const char* program : {"rustup", "espup", "cargo"}) fakes.exit_code(program, 1);
  // Something is missing in both sections, so both install buttons are on the page before the
  // click.
  checked({check("rustup", kOk), check("espflash", kMissing), check("espup", kMissing, true)});
  ASSERT_TRUE(click("install-xtensa"));
  EXPECT_TRUE(std::holds_alternative<store::setup_state::Running>(now().setup));
  // The flag is what makes the page show the progress under On demand and not under Required.
  EXPECT_TRUE(now().setup_chips);
  EXPECT_TRUE(has("install-busy"));
  // The required tool is still missing, but its button is withdrawn while the other installation
  // runs.
  EXPECT_FALSE(has("install-missing"));

  // Putting the set-up back to idle is needed here: with the first installation still marked as
  // running, there would be no button to click.
  checked({check("rustup", kOk), check("espflash", kMissing)});
  ASSERT_TRUE(click("install-missing"));
  EXPECT_TRUE(std::holds_alternative<store::setup_state::Running>(now().setup));
  EXPECT_FALSE(now().setup_chips);

  // With nothing missing, the same place in the Required section holds "Check again", which starts
  // a check and not an installation.
  checked({check("rustup", kOk)});
  ASSERT_TRUE(click("check-again"));
  EXPECT_TRUE(now().checking.pending());
}

}  // namespace
}  // namespace korl_desktop::views
