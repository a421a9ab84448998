// A recording as a person makes and keeps it: the board's monitor is recorded with Ctrl+Shift+R,
// the recordings page lists it, it plays back on its own page and its new name is written beside
// it.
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

TEST(DesktopE2E, MonitorRecordedPlaysBackAndIsRenamed) {
  korl_test::PtyBoard board{"ttyACM3"};
  Desktop app([&](Desktop& d) { d.plug({{&board, "E2EREC"}}); });
  ASSERT_TRUE(app.started());
  const std::string crumbs = app.area(215, 25, 300, 30);
  ASSERT_TRUE(app.palette_to_new_page("monitor", crumbs));
  // The record controls over the monitor's output, and the output.
  const std::vector<std::string> areas{app.area(700, 228, 150, 20), app.area(215, 255, 780, 60)};
  const auto before = app.look("e2e-recording-monitor", areas);
  app.keys("ctrl+shift+r");
  const auto rec = app.look_until("e2e-recording-started", areas,
                                  [&](const auto& p) { return p[0] != before[0]; });
  ASSERT_NE(rec[0], before[0]) << "Ctrl+Shift+R records the board";
  board.play_lines({"I (30) boot: recorded line one", "I (31) app: recorded line two"});
  const auto lines = app.look_until("e2e-recording-recording", areas,
                                    [&](const auto& p) { return p[1] != before[1]; });
  ASSERT_NE(lines[1], before[1]);
  std::this_thread::sleep_for(1500ms);
  app.look("e2e-recording-recording", {});
  app.keys("ctrl+shift+r");
  const fs::path folder = app.home().korl_home() / "sessions" / "E2EREC";
  const auto saved = [&] {
    std::vector<fs::path> sidecars;
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".toml") sidecars.push_back(e.path());
      }
    }
    return sidecars;
  };
  korl_e2e::until([&] { return !saved().empty(); });
  const auto sidecars = saved();
  ASSERT_EQ(sidecars.size(), 1u) << "the second Ctrl+Shift+R saves one recording";
  const fs::path events = fs::path(sidecars[0]).replace_extension(".jsonl");
  ASSERT_TRUE(fs::exists(events));
  EXPECT_NE(korl_test::read_file(events).find("recorded line two"), std::string::npos);

  const auto board_page = app.look("e2e-recording-stopped", {crumbs});
  app.keys("ctrl+k");
  app.type("recordings");
  app.keys("Return");
  const auto listed = app.look_until("e2e-recordings-page", {crumbs},
                                     [&](const auto& p) { return p[0] != board_page[0]; });
  ASSERT_NE(listed[0], board_page[0]) << "the palette goes to the recordings page";

  // Play on the first row of today's recordings.
  app.click(app.main_window(), 909, 210);
  const auto playing = app.look_until("e2e-recording-replay", {crumbs},
                                      [&](const auto& p) { return p[0] != listed[0]; });
  ASSERT_NE(playing[0], listed[0]) << "Play opens the recording's page";

  // Rename beside the recording's title.
  app.click(app.main_window(), 523, 89);
  app.keys("ctrl+a");
  app.type("first-boot");
  app.keys("Return");
  const auto text = [&] { return korl_test::read_file(sidecars[0]); };
  korl_e2e::until([&] { return text().find("first-boot") != std::string::npos; });
  app.look("e2e-recording-renamed", {});
  EXPECT_NE(text().find("first-boot"), std::string::npos) << text();
}

}  // namespace
