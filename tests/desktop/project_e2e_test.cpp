// A project as a person runs it from the main window: the project korl had open last time comes
// back at start, a click on it in the sidebar shows its page, Ctrl+R starts cargo's build (a
// fake that compiles slowly) with Stop in the title bar and its progress in the job's strip,
// Ctrl+. stops it, and a run that gets through the build fills the output; a bootloader that
// never answers asks the person for download mode, and Run again starts over; a board that
// panics shows the crash with the source line from the firmware's debug information.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_e2e.hpp"
#include "support/board_firmware.hpp"

namespace {

using korl_e2e::Desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first build compiles until it is stopped; the next one is done at once.
constexpr const char* kSlowBuild = R"(
if [ "$1" = build ]; then
  echo '   Compiling lamp v0.1.0 (/tmp/lamp)' >&2
  echo '   Compiling esp-hal v1.0.0' >&2
  sleep 60
fi
)";
constexpr const char* kQuickBuild = R"(
if [ "$1" = build ]; then
  echo '   Compiling lamp v0.1.0 (/tmp/lamp)' >&2
  echo '    Finished `release` profile [optimized] target(s) in 0.42s' >&2
fi
)";

// The project "lamp" bound to the board, open since korl last ran, with the flashing tools in
// korl's home; its sources are written unless the firmware's own are already there.
void lamp_on(Desktop& d, const korl_test::PtyBoard& board, bool write_sources = true) {
  const auto& dir = d.home().dir();
  if (write_sources) {
    dir.write("lamp/Cargo.toml",
              "[package]\nname = \"lamp\"\nversion = \"0.1.0\"\n\n[dependencies]\n"
              "esp-hal = \"1.0.0\"\n");
    dir.write("lamp/src/main.rs", "fn main() {}\n");
  }
  dir.write("lamp/korl.toml", "[board]\nid = \"E2ELAMP\"\n");
  const std::string folder = (d.home().root() / "lamp").string();
  d.write_home("desktop-state.toml", "recent = [\"" + folder + "\"]\n");
  korl_test::FakePrograms::install_into(d.home().korl_home() / "bin",
                                        {"espflash", "cargo-espflash"});
  d.plug({{&board, "E2ELAMP"}});
}

// Shows the project's page with a click on its row, the first under Projects in the sidebar,
// there once its folder has been read in the background.
bool show_lamp(const Desktop& app, const std::string& crumbs) {
  app.look("e2e-project-reopened", {});
  return app.click_to_new_page("e2e-project-page", 53, 224, crumbs);
}

TEST(DesktopE2E, ProjectRunsItsBuildUntilStopped) {
  korl_test::PtyBoard board{"ttyACM1"};
  Desktop app([&](Desktop& d) {
    lamp_on(d, board);
    d.fakes().script("cargo", kSlowBuild, 1);
    d.fakes().script("cargo", kQuickBuild);
  });
  ASSERT_TRUE(app.started());

  // The run controls at the title bar's right, the job's strip at the page's top and the output
  // below the page's tabs.
  const std::vector<std::string> areas{app.area(570, 25, 210, 30), app.area(215, 65, 780, 40),
                                       app.area(215, 150, 780, 120)};
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(show_lamp(app, crumbs)) << "a click on the project shows its page";
  const auto page = app.look("e2e-project-page", areas);

  app.keys("ctrl+r");
  const auto running = app.look_until("e2e-project-building", areas, [&](const auto& p) {
    return p[0] != page[0] && p[1] != page[1] && !app.fakes().calls("cargo").empty();
  });
  const auto builds = app.fakes().calls("cargo");
  ASSERT_FALSE(builds.empty()) << "Ctrl+R runs cargo";
  EXPECT_EQ(builds[0].args.at(0), "build");
  EXPECT_NE(running[0], page[0]) << "the title bar offers Stop";
  EXPECT_NE(running[1], page[1]) << "the strip says the build is under way";

  app.keys("ctrl+period");
  const auto stopped = app.look_until("e2e-project-stopped", areas,
                                      [&](const auto& p) { return p[0] != running[0]; });
  EXPECT_NE(stopped[0], running[0]) << "Ctrl+. stops the build and Stop goes";

  // Run again: the build is done at once and the output gets its rows. The stopped build's own
  // rows change the output too, so the picture is taken once the second build has begun.
  app.keys("ctrl+r");
  const auto ran = app.look_until("e2e-project-output", areas, [&](const auto& p) {
    return p[2] != page[2] && app.fakes().calls("cargo").size() >= 2;
  });
  EXPECT_NE(ran[2], page[2]) << "the output shows the run's rows";
  EXPECT_GE(app.fakes().calls("cargo").size(), 2u) << "Ctrl+R runs cargo again";
}

// The build succeeds and the bootloader never answers, at any speed.
constexpr const char* kSilentBootloader = R"(
if [ "$1" = espflash ]; then
  echo '[ERROR espflash::connection] Failed to connect to the device' >&2
  exit 1
fi
)";

TEST(DesktopE2E, ASilentBootloaderAsksForDownloadModeAndRunAgainRestarts) {
  korl_test::PtyBoard board{"ttyACM4"};
  Desktop app([&](Desktop& d) {
    lamp_on(d, board);
    d.fakes().script("cargo", kSilentBootloader);
  });
  ASSERT_TRUE(app.started());
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(show_lamp(app, crumbs));
  // The needs banner's place above the page, and the toasts' corner.
  const std::vector<std::string> areas{app.area(232, 71, 744, 95), app.area(775, 580, 210, 60)};
  const auto page = app.look("e2e-project-page", areas);
  // The pointer rests where the toast comes, which keeps it from timing out before it is seen.
  app.point_at(app.main_window(), 880, 610);
  app.keys("ctrl+r");
  const auto asked = app.look_until("e2e-project-bootloader", areas, [&](const auto& p) {
    return p[0] != page[0] && p[1] != page[1];
  });
  EXPECT_NE(asked[0], page[0]) << "a banner asks for download mode";
  EXPECT_NE(asked[1], page[1]) << "and so does a toast";
  const auto flashes = [&] {
    size_t n = 0;
    for (const auto& call : app.fakes().calls("cargo")) n += call.args.at(0) == "espflash";
    return n;
  };
  EXPECT_EQ(flashes(), 2u) << "the flash is tried again once at 115200 baud";
  const size_t before = app.fakes().calls("cargo").size();

  // Run again, the banner's first button.
  app.click(app.main_window(), 302, 146);
  korl_e2e::until([&] { return flashes() >= 4; });
  EXPECT_GT(app.fakes().calls("cargo").size(), before) << "Run again builds again";
  EXPECT_EQ(flashes(), 4u) << "and flashes again";
  app.look("e2e-project-run-again", {});
}

// The build is done at once and the flash goes through.
constexpr const char* kBuildAndFlash = R"(
if [ "$1" = build ]; then
  echo '   Compiling lamp v0.1.0 (/tmp/lamp)' >&2
  echo '    Finished `release` profile [optimized] target(s) in 0.42s' >&2
fi
if [ "$1" = espflash ]; then
  echo 'App/part. size:    524,288/4,128,768 bytes, 12.70%' >&2
  echo '[INFO] Flashing has completed!' >&2
fi
)";

// The output's crash block as the screen shows it, in rows of the main window: the last run of
// rows whose left padding has the block's error tint, and the pixels in the error colour at the
// right end of its first line, where the source line the backtrace resolved to is drawn.
struct ShownCrash {
  int top = 0;
  int bottom = 0;
  int source_line_pixels = 0;
};
std::optional<ShownCrash> shown_crash(const Desktop& app, const std::string& name) {
  constexpr int kPadding = 236, kTop = 170, kBottom = 650;
  std::vector<std::pair<int, int>> column;
  for (int y = kTop; y < kBottom; ++y) column.emplace_back(kPadding, y);
  const auto colours = app.pixels(name, column);
  const auto tinted = [](korl_e2e::Rgb c) { return c.r >= 230 && c.r - c.g >= 6 && c.r - c.b >= 6; };
  std::optional<ShownCrash> found;
  for (int i = 0; i + 1 < static_cast<int>(colours.size()); ++i) {
    // A block cut by the output's bottom edge is not all there yet.
    if (tinted(colours[i]) && !tinted(colours[i + 1])) {
      int top = i;
      while (top > 0 && tinted(colours[top - 1])) --top;
      found = ShownCrash{kTop + top, kTop + i};
    }
  }
  if (!found) return found;
  std::vector<std::pair<int, int>> corner;
  for (int y = found->top; y < std::min(found->top + 24, found->bottom); ++y) {
    for (int x = 820; x < 975; ++x) corner.emplace_back(x, y);
  }
  for (const auto c : app.pixels(name, corner))
    found->source_line_pixels += c.r >= 150 && c.g <= 110 && c.b <= 110;
  return found;
}

// A day with a crash: the project's Run builds the firmware, flashes it and follows the board,
// which panics; the output shows the panic's block with the source line its backtrace resolved to
// in the firmware's debug information, and Stop ends the watch with a row after it.
TEST(DesktopE2E, APanicOnTheBoardShowsWithItsSourceLineAndStopEndsTheWatch) {
  korl_test::PtyBoard board{"ttyACM5"};
  korl_test::BoardFirmware firmware;
  Desktop app([&](Desktop& d) {
    // The cross-built firmware where cargo's release build leaves it.
    firmware = korl_test::BoardFirmware::project(fs::canonical(d.home().root()) / "lamp", "lamp");
    lamp_on(d, board, false);
    d.fakes().script("cargo", kBuildAndFlash);
  });
  ASSERT_TRUE(app.started());
  namespace output = korl_test::board_output;
  board.on_reset(output::boot("READY") + output::panic(firmware, "sensor channel out of range"));
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(show_lamp(app, crumbs));
  // The job's strip at the page's top.
  const std::vector<std::string> strip{app.area(232, 70, 744, 28)};

  app.keys("ctrl+r");
  // Looks again until the block is there with its source line, or for the patience.
  const auto crash_until = [&](const std::string& name, const auto& done) {
    const auto until = korl_e2e::Clock::now() + korl_e2e::kPatience;
    auto seen = shown_crash(app, name);
    while (!done(seen) && korl_e2e::Clock::now() < until) seen = shown_crash(app, name);
    return seen;
  };
  const auto crash = crash_until("e2e-project-panic", [](const auto& seen) {
    return seen && seen->source_line_pixels > 0;
  });
  ASSERT_TRUE(crash) << "the output shows the panic's block";
  EXPECT_GT(crash->source_line_pixels, 20) << "with its source line at the right";
  const auto running = app.look("e2e-project-panic", strip);
  // The README's picture: the simulated board's firmware running, its defmt lines decoded with
  // their levels and its panic resolved to the Rust source lines.
  app.picture("readme-korl-desktop");
  std::vector<std::string> tools;
  for (const auto& call : app.fakes().calls("cargo")) tools.push_back(call.args.at(0));
  EXPECT_EQ(tools, (std::vector<std::string>{"build", "espflash"}));

  app.keys("ctrl+period");
  const auto stopped = crash_until("e2e-project-panic-stopped", [&](const auto& seen) {
    return seen && seen->bottom < crash->bottom;
  });
  ASSERT_TRUE(stopped);
  EXPECT_LT(stopped->bottom, crash->bottom) << "Stop's row comes after the crash";
  EXPECT_EQ(stopped->source_line_pixels, crash->source_line_pixels);
  EXPECT_NE(app.look("e2e-project-panic-stopped", strip)[0], running[0])
      << "the strip no longer says the board runs";
}

// The board of a running project is unplugged, and comes back on another path: the green strip
// read "Running on" the board all the while it was gone, then named the port it had left. It
// follows the board: not green while the board is away, and as before once it is back, wherever.
TEST(DesktopE2E, TheRunStripFollowsItsBoardThroughAReplugOnAnotherPath) {
  korl_test::PtyBoard board{"ttyACM6"};
  korl_test::TempDir elsewhere;
  Desktop app([&](Desktop& d) {
    lamp_on(d, board);
    // Named, so that the strip names it the same on any path.
    d.write_home("boards.toml", "[names]\nE2ELAMP = \"lamp-board\"\n");
    d.fakes().script("cargo", kBuildAndFlash);
  });
  ASSERT_TRUE(app.started());
  board.on_reset(korl_test::board_output::boot("READY"));
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(show_lamp(app, crumbs));
  // The job's strip at the page's top, and a point of its background.
  const std::vector<std::string> strip{app.area(232, 70, 744, 28)};
  const auto before = app.look("e2e-run-strip-page", strip);
  app.keys("ctrl+r");
  const auto green = [&](const std::string& name) {
    const auto c = app.pixels(name, {{240, 72}})[0];
    return c.g > c.r + 8 && c.g > c.b;
  };
  ASSERT_TRUE(korl_e2e::until([&] { return green("e2e-run-strip-running"); }))
      << "the strip is green while the board runs";
  const auto running = app.look_settled("e2e-run-strip-running", strip, before);

  board.unplug();
  app.plug({});
  const auto gone = app.look_until("e2e-run-strip-unplugged", strip,
                                   [&](const auto& p) { return p[0] != running[0]; });
  EXPECT_NE(gone[0], running[0]) << "the strip says the board is gone";
  EXPECT_FALSE(green("e2e-run-strip-unplugged")) << "and is not green meanwhile";
  app.picture("e2e-run-strip-unplugged");

  board.replug();
  const auto moved = elsewhere / "ttyACM8";
  fs::create_symlink(board.device(), moved);
  app.plug_at({{moved, "E2ELAMP"}});
  const auto back = app.look_until("e2e-run-strip-back", strip,
                                   [&](const auto& p) { return p[0] == running[0]; });
  EXPECT_EQ(back[0], running[0]) << "back on another path, the strip reads as before";
  app.picture("e2e-run-strip-back");
}

// The build is done at once; the flash writes until it is signalled, which it notes in
// `signalled` before it ends, and notes in `started` that it began.
std::string long_flash(const fs::path& started, const fs::path& signalled) {
  return R"(
if [ "$1" = build ]; then
  echo '    Finished `release` profile [optimized] target(s) in 0.42s' >&2
fi
if [ "$1" = espflash ]; then
  trap 'echo signalled > ")" + signalled.string() + R"("; exit 143' TERM INT HUP
  echo 'App/part. size:    524,288/4,128,768 bytes, 12.70%' >&2
  echo started > ")" + started.string() + R"("
  sleep 600 &
  wait $!
fi
)";
}

// Ctrl+Q while a flash writes the board asks first, as an editor asks before losing unsaved
// work: Wait is the default, so Enter keeps the app and the flash goes on untouched; Quit quits
// and stops the flash. The question is pictured in both themes at the smallest and a large size.
TEST(DesktopE2E, QuittingDuringAFlashAsksFirstAndWaitKeepsTheFlash) {
  korl_test::PtyBoard board{"ttyACM7"};
  korl_test::TempDir marks;
  const fs::path started = marks / "started", signalled = marks / "signalled";
  Desktop app([&](Desktop& d) {
    d.screen = "1700x1100x24";
    lamp_on(d, board);
    d.write_home("boards.toml", "[names]\nE2ELAMP = \"lamp-board\"\n");
    d.fakes().script("cargo", long_flash(started, signalled));
  });
  ASSERT_TRUE(app.started());
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(show_lamp(app, crumbs));
  app.keys("ctrl+u");
  ASSERT_TRUE(korl_e2e::until([&] { return fs::exists(started); })) << "Ctrl+U flashes";

  // The middle of the window, where the question comes.
  const auto middle = [&] {
    const auto& w = app.main_window();
    return std::vector<std::string>{app.area(w.width / 2 - 120, w.height / 2 - 30, 240, 60)};
  };
  const auto flashing = app.look_settled("e2e-quit-flashing", middle());
  app.keys("ctrl+q");
  const auto asked = app.look_settled("e2e-quit-asked", middle(), flashing);
  EXPECT_NE(asked[0], flashing[0]) << "Ctrl+Q asks before it quits";
  EXPECT_FALSE(app.program().wait(0s)) << "and the app stays";

  app.keys("Return");
  const auto waited = app.look_until("e2e-quit-waited", middle(),
                                     [&](const auto& p) { return p[0] == flashing[0]; });
  EXPECT_EQ(waited[0], flashing[0]) << "Enter is Wait: the question goes";
  EXPECT_FALSE(app.program().wait(0s)) << "and the app stays";

  // The question in both themes, at the smallest window and a large one.
  const std::pair<int, int> sizes[] = {{720, 480}, {1600, 1000}};
  for (const auto& [width, height] : sizes) {
    ASSERT_TRUE(app.place_main(width, height));
    for (const char* theme : {"light", "dark"}) {
      const auto before = app.look_settled("e2e-quit-page", middle());
      app.keys("ctrl+q");
      app.look_settled("e2e-quit-page", middle(), before);
      app.picture("e2e-quit-asked-" + std::string(theme) + "-" + std::to_string(width) + "x" +
                  std::to_string(height));
      app.keys("Escape");
      app.look_until("e2e-quit-page", middle(), [&](const auto& p) { return p == before; });
      app.keys("ctrl+shift+d");
    }
  }
  EXPECT_FALSE(fs::exists(signalled)) << "the flash was never signalled";
  EXPECT_FALSE(app.program().wait(0s));

  // Quit anyway: Tab from Wait to Quit.
  const auto page = app.look_settled("e2e-quit-page", middle());
  app.keys("ctrl+q");
  app.look_settled("e2e-quit-asked-again", middle(), page);
  app.keys("Tab");
  app.keys("Return");
  EXPECT_TRUE(app.program().wait(korl_e2e::kPatience)) << "Quit quits";
  EXPECT_TRUE(korl_e2e::until([&] { return fs::exists(signalled); }))
      << "and the flash is stopped with the app";
}

}  // namespace
