// The board page painted offscreen: its overview with a bound project, its monitor with the
// lines the board printed, and its rename, in light and dark.
#include "desktop/pages/board.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/base/text.hpp"
#include "support/board_firmware.hpp"

#include "desktop/pages/board_painted_test.hpp"
#include "desktop/sessions/creation.hpp"
#include "desktop/sessions/monitor.hpp"

namespace korl_desktop::views {
namespace {

using board::painted::kPage;
using board::painted::near;
using board::painted::rgb;
using board::painted::Shots;
using StoreT = korl_desktop::store::Store;

TEST(BoardPagePainted, OverviewMonitorAndRenameInLightAndDark) {
  Shots s;
  const auto id = s.board_id();
  s.home.dir().write("lamp/Cargo.toml", "[package]\nname = \"lamp\"\n");
  s.home.dir().write("lamp/korl.toml", "[board]\nid = \"" + id + "\"\n\n[agent]\nboards = [\"" +
                                           id + "\"]\nflash = false\n");
  s.h.app.update(*s.store, [&](StoreT& st, StoreT::Context& cx) {
    st.open_dir(s.home.root() / "lamp", cx);
  });
  ASSERT_TRUE(s.h.run_until([&] { return !s.store->read().projects.empty(); }));
  auto view = board::BoardView::create(*s.store, id, s.h.app);
  s.open([view](korl_ui::Frame& f) { board::render(f, view); });

  for (bool dark : {false, true}) {
    ui::testing::set_dark(s.h.app, dark);
    const std::string shade = dark ? "dark" : "light";
    const auto& t = ui::active_theme(s.h.app);
    QImage overview = s.shoot("page-board-overview-" + shade);
    const auto title = s.find("board-title");
    const auto rename = s.find("rename-board");
    ASSERT_TRUE(title && rename) << shade;
    EXPECT_GT(rename->x, title->x + title->width) << "the Rename button follows the title";
    const auto row = s.find("bound-1");
    ASSERT_TRUE(row) << shade;
    EXPECT_GT(row->width, 600) << shade;
    EXPECT_TRUE(near(overview.pixel(2, 2), rgb(ui::to_ui(t.surface)))) << shade;
  }

  // The monitor following the board, with what it printed.
  ui::testing::set_dark(s.h.app, false);
  s.h.app.update(view, [](board::BoardView& v, board::BoardView::Context& cx) { v.show_monitor(cx); });
  ASSERT_TRUE(s.h.run_until([&] {
    auto m = s.store->read().monitor(id);
    return m && std::holds_alternative<monitor::watching::Live>(m->read().watching());
  }));
  s.board.play_lines({"ESP-ROM:esp32c3-api1-20210207", "I (30) boot: ESP-IDF v5.1 2nd stage bootloader",
                      "I (112) lamp: sensor ready on GPIO4", "W (420) lamp: reading took 120 ms",
                      "E (530) lamp: I2C bus error: no acknowledge from 0x44"});
  ASSERT_TRUE(s.h.run_until([&] {
    auto m = s.store->read().monitor(id);
    return m && m->read().console().read().entries().size() >= 4;
  }));
  for (bool dark : {false, true}) {
    ui::testing::set_dark(s.h.app, dark);
    const std::string shade = dark ? "dark" : "light";
    s.shoot("page-board-monitor-" + shade);
    const auto stop = s.find("monitor-stop");
    const auto output = s.find("output");
    ASSERT_TRUE(stop && output) << shade;
    EXPECT_LT(stop->y + stop->height, output->y) << "the strip is above the output";
    EXPECT_GT(output->height, 500) << "the output takes the page's height";
  }

  // The rename, opened by a click on the title, with a sentence under the field.
  ui::testing::set_dark(s.h.app, false);
  s.h.app.update(view, [](board::BoardView& v, board::BoardView::Context& cx) { v.show_overview(cx); });
  s.window->draw(kPage);
  const auto title = s.find("board-title");
  ASSERT_TRUE(title);
  ui::testing::click_at(*s.window, title->x + title->width / 2, title->y + title->height / 2);
  ASSERT_TRUE(view.read().rename());
  s.h.app.update(view, [&](board::BoardView& v, board::BoardView::Context& cx) {
    v.save_rename(*s.window, cx);
  });
  s.shoot("page-board-rename-light");
  const auto save = s.find("rename-save");
  const auto cancel = s.find("rename-cancel");
  ASSERT_TRUE(save && cancel);
  EXPECT_GE(save->x, 24 + 280) << "the field keeps its width";
  EXPECT_GT(cancel->x, save->x + save->width - 1);
}

// A board with the longest name boards.toml takes, in the smallest and the largest window: its
// title keeps one line, cut with an ellipsis where the line is too short and then whole in its
// tooltip, and the rename and the tabs stay inside the page, clear of it and of each other.
TEST(BoardPagePainted, ALongNameKeepsItsTitleOnOneLineBesideItsControls) {
  Shots s;
  const auto id = s.board_id();
  std::string name;
  while (name.size() < 64) name += "kitchen_c6_sensor_";
  name.resize(64);
  s.home.dir().write("home/.korl/boards.toml", "[names]\n" + id + " = \"" + name + "\"\n");
  ASSERT_TRUE(s.h.run_until([&] {
    const auto& boards = s.store->read().live.boards;
    return !boards.empty() && boards.front().name == name;
  }));
  const std::string label = s.store->read().live.boards.front().label();
  auto view = board::BoardView::create(*s.store, id, s.h.app);
  s.open([view](korl_ui::Frame& f) { board::render(f, view); });
  for (const korl_ui::Size size : {kSmallestPage, kLargestPage}) {
    s.size = size;
    for (bool dark : {false, true}) {
      ui::testing::set_dark(s.h.app, dark);
      const std::string shot =
          fmt::format("page-board-long-name-{}-{}", size.width, dark ? "dark" : "light");
      s.shoot(shot);
      EXPECT_FALSE(s.breaks_a_word(label)) << shot;
      if (s.cut(label)) {
        EXPECT_EQ(s.tooltip("board-title"), label) << shot;
      }
      std::vector<korl_ui::Rect> placed{s.bounds("board-title")};
      for (const char* control : {"rename-board", "board-tab-overview", "board-tab-monitor"}) {
        const auto b = s.bounds(control);
        EXPECT_LE(b.x + b.width, size.width - 24 + 0.5f) << shot << ": " << control;
        for (const auto& other : placed)
          EXPECT_FALSE(views::painted::overlap(b, other)) << shot << ": " << control;
        placed.push_back(b);
      }
    }
  }
}

// The Overview keeps its place while the Monitor tab is shown: back on it, the person finds the
// sections where they left them, in the smallest window where it is taller than the page.
TEST(BoardPagePainted, TheOverviewComesBackScrolledWhereItWasLeft) {
  Shots s;
  s.size = kSmallestPage;
  const auto id = s.board_id();
  auto view = board::BoardView::create(*s.store, id, s.h.app);
  s.open([view](korl_ui::Frame& f) { board::render(f, view); });
  s.window->draw(s.size);
  const auto box = s.bounds("board-overview");
  const float top = s.bounds("board-info").y;
  s.window->scroll_wheel(box.x + box.width / 2, box.y + box.height / 2, 0, 120);
  s.window->draw(s.size);
  const float scrolled = s.bounds("board-info").y;
  ASSERT_LT(scrolled, top) << "taller than the page";

  s.h.app.update(view,
                 [](board::BoardView& v, board::BoardView::Context& cx) { v.show_monitor(cx); });
  s.window->draw(s.size);
  EXPECT_FALSE(s.find("board-overview"));
  s.h.app.update(view,
                 [](board::BoardView& v, board::BoardView::Context& cx) { v.show_overview(cx); });
  for (bool dark : {false, true}) {
    ui::testing::set_dark(s.h.app, dark);
    s.shoot(fmt::format("page-board-overview-back-512-{}", dark ? "dark" : "light"));
    EXPECT_FLOAT_EQ(s.bounds("board-info").y, scrolled) << dark << ": back where it was left";
  }
}

// Board info that espflash ended well without, and a defmt board's frames that no firmware
// decodes: the first says what espflash printed, the second is one notice above the board's own
// lines, at the smallest and the largest window.
TEST(BoardPagePainted, UnreadBoardInfoAndUndecodedFramesInTheSmallestAndLargestWindows) {
  Shots s;
  const auto id = s.board_id();
  const std::string unread =
      "`espflash board-info` gave no board info korl could read; it printed: [INFO] Serial port: "
      "'/dev/ttyACM3' / [INFO] Connecting... / Chip kind: esp32c9";
  s.h.app.update(*s.store, [&](StoreT& st, StoreT::Context& cx) {
    st.board_info[korl_core::text::to_lower_ascii(id)] = std::unexpected(unread);
    cx.notify();
  });
  auto view = board::BoardView::create(*s.store, id, s.h.app);
  s.open([view](korl_ui::Frame& f) { board::render(f, view); });
  const auto each = [&](const std::string& what, const std::function<void(const std::string&)>& check) {
    for (const korl_ui::Size size : {kSmallestPage, kLargestPage}) {
      s.size = size;
      for (bool dark : {false, true}) {
        ui::testing::set_dark(s.h.app, dark);
        const std::string name =
            fmt::format("page-board-{}-{}-{}", what, size.width, dark ? "dark" : "light");
        s.shoot(name);
        check(name);
      }
    }
  };
  each("info-unread", [&](const std::string& name) {
    EXPECT_FALSE(s.spills(unread)) << name;
    EXPECT_LE(s.bounds("board-info").x + s.bounds("board-info").width, s.size.width) << name;
  });

  s.h.app.update(view, [](board::BoardView& v, board::BoardView::Context& cx) { v.show_monitor(cx); });
  ASSERT_TRUE(s.h.run_until([&] {
    auto m = s.store->read().monitor(id);
    return m && std::holds_alternative<monitor::watching::Live>(m->read().watching());
  }));
  namespace prints = korl_test::board_output;
  s.board.play(prints::log("INFO", "sensor ready on GPIO4") + prints::defmt_logs() +
               prints::log("WARN", "reading took 120 ms") + prints::defmt_logs() +
               prints::log("INFO", "READY"));
  ASSERT_TRUE(s.h.run_until([&] {
    auto m = s.store->read().monitor(id);
    return m && m->read().console().read().entries().size() >= 3 &&
           m->read().console().read().undecoded().without_firmware == 8;
  }));
  each("monitor-undecoded", [&](const std::string& name) {
    const auto notice = s.bounds("undecoded-frames");
    EXPECT_LE(notice.x + notice.width, s.size.width + 0.5f) << name;
    EXPECT_GE(s.bounds("rows").y, notice.y + notice.height - 0.5f) << name;
    EXPECT_FALSE(s.spills("8 defmt frames could not be decoded without the firmware.")) << name;
  });
}

}  // namespace
}  // namespace korl_desktop::views
