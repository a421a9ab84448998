// The board page and the new-project dialog painted offscreen over a store whose home has a
// pseudo-terminal board among its ports and the fake generator installed, in a window that draws
// the page on the theme's surface.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/pages/painted_page_test.hpp"
#include "support/fake_programs.hpp"
#include "support/pty_board.hpp"

namespace korl_desktop::views::board::painted {

using StoreT = korl_desktop::store::Store;
using views::painted::rgb;

inline const korl_ui::Size kPage{1000, 900};

inline bool near(QRgb got, QRgb want, int tolerance = 8) {
  return views::painted::near(got, want, tolerance);
}

// The fake programs and the list of extra ports, set in the environment before the page's host
// and store start their threads (which read it) and taken back after they end: hence a base of
// its own, made first.
struct ShotsSurroundings {
  korl_test::FakePrograms fakes;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
};

struct Shots : ShotsSurroundings, views::painted::PaintedPage {
  korl_test::PtyBoard board{"ttyACM3"};

  Shots() : PaintedPage(kPage) {
    auto ports = nlohmann::ordered_json::array();
    ports.push_back({{"path", board.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3LAB"}}},
                     {"description", "USB JTAG/serial debug unit"}});
    ports_dir.write("ports.json", ports.dump());
    korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"esp-generate"});
    start();
  }
  // The store lets go of the board before the board goes.
  ~Shots() { stop(); }
  std::string board_id() {
    EXPECT_TRUE(h.run_until([&] { return !store->read().live.boards.empty(); }));
    return store->read().live.boards.empty() ? "" : store->read().live.boards.front().id;
  }
  void open(std::function<void(korl_ui::Frame&)> page) {
    PaintedPage::open([page](korl_ui::Frame& f) {
      ui::v_flex(f);
      f.style().width = f.style().height = korl_ui::Length::percent(100);
      f.paint().background = ui::to_ui(ui::active_theme(f.app()).surface);
      f.text_style().color = ui::to_ui(ui::active_theme(f.app()).text);
      page(f);
    });
  }
};

}  // namespace korl_desktop::views::board::painted
