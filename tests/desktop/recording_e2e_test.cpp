// A recording as a person makes and keeps it: the board's monitor is recorded with Ctrl+Shift+R,
// the recordings page lists it, it plays back on its own page and its new name is written beside
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// An hour of a board's output, a line every 200 ms, with three panics, recorded an hour ago.
fs::path hour_with_panics(const Desktop& app) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t start = now - 3'600'000;
  const fs::path path =
      app.home().korl_home() / "sessions" / "E2EHOUR" / (std::to_string(start) + ".jsonl");
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  for (int i = 0; i < 18'000; ++i) {
    const std::int64_t ts = start + i * 200;
    if (i % 6'000 == 3'000) {
      out << "{\"ts\":" << ts << ",\"event\":\"panic\",\"message\":\"panicked at src/main.rs:"
          << i << ":9:\\nsensor " << i / 6'000 + 1 << " out of range\",\"frames\":[]}\n";
    }
    out << "{\"ts\":" << ts << ",\"event\":\"line\",\"text\":\"INFO - tick " << i << "\"}\n";
  }
  return path;
}

// An hour's recording on its page, played and paused, then taken through its panics by their
// jump, which goes round from the last panic back to the first as a person reads them again. The
// page is pictured in both themes at a large and the smallest window.
TEST(DesktopE2E, AnHourLongRecordingGoesBackToItsFirstPanic) {
  Desktop app([&](Desktop& d) {
    d.screen = "1700x1100x24";
    hour_with_panics(d);
  });
  ASSERT_TRUE(app.started());
  const std::string crumbs = app.area(215, 25, 300, 30);
  const auto home = app.look("e2e-hour-home", {crumbs});
  app.keys("ctrl+k");
  app.type("recordings");
  app.keys("Return");
  const auto listed = app.look_until("e2e-hour-recordings", {crumbs},
                                     [&](const auto& p) { return p[0] != home[0]; });
  ASSERT_NE(listed[0], home[0]);
  app.click(app.main_window(), 909, 210);
  const auto opened = app.look_until("e2e-hour-replay", {crumbs},
                                     [&](const auto& p) { return p[0] != listed[0]; });
  ASSERT_NE(opened[0], listed[0]) << "Play opens the recording's page";

  // At 1600x1000: the timeline with its playhead, Pause at the play strip's right end and the
  // panics' jump under the title.
  ASSERT_TRUE(app.place_main(1600, 1000));
  const std::vector<std::string> timeline{app.area(225, 160, 1360, 40)};
  // The play strip is green while the recording plays, once its hour has been read.
  const auto playing = [&](const std::string& name) {
    const auto c = app.pixels(name, {{700, 218}})[0];
    return c.g > c.r + 8 && c.g > c.b;
  };
  ASSERT_TRUE(korl_e2e::until([&] { return playing("e2e-hour-playing"); }));
  app.click(app.main_window(), 1532, 231);
  ASSERT_TRUE(korl_e2e::until([&] { return !playing("e2e-hour-paused"); })) << "Pause pauses";
  const auto paused = app.look_settled("e2e-hour-paused", timeline);
  // Each click a pixel further on: xdotool waits for good on a move to where the pointer is.
  int clicks = 0;
  const auto jump = [&](const std::string& name, const std::vector<korl_e2e::Patch>& from) {
    app.click(app.main_window(), 320 + clicks++, 145);
    return app.look_settled(name, timeline, from);
  };
  const auto first = jump("e2e-hour-first-panic", paused);
  const auto second = jump("e2e-hour-second-panic", first);
  const auto third = jump("e2e-hour-third-panic", second);
  EXPECT_NE(third, first) << "the jumps go forward through the panics";
  // Round from the last panic to the first: the playhead goes back there.
  const auto again = jump("e2e-hour-first-panic-again", third);
  EXPECT_EQ(again, first) << "the jump after the last panic goes back to the first";

  const std::pair<int, int> sizes[] = {{1600, 1000}, {720, 480}};
  for (const auto& [width, height] : sizes) {
    ASSERT_TRUE(app.place_main(width, height));
    for (const char* theme : {"light", "dark"}) {
      const std::vector<std::string> whole{app.area(0, 0, width, height)};
      app.look_settled("e2e-hour-page", whole);
      app.picture("e2e-hour-replay-" + std::string(theme) + "-" + std::to_string(width) + "x" +
                  std::to_string(height));
      app.keys("ctrl+shift+d");
    }
  }
}

}  // namespace
