// The board page and the new-project dialog painted offscreen through the Qt host, over a real
// store in a home of its own with a pseudo-terminal board and the fake generator: a window that
// draws a page on the theme's surface, element bounds by id, and pictures saved as PNG files in
// the artifacts folder for people to look at.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/kit/kit_test.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "support/fake_programs.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::views::board::painted {

using StoreT = korl_desktop::store::Store;

inline const korl_ui::Size kPage{1000, 900};

inline QRgb rgb(korl_ui::Color c) { return QColor::fromHslF(c.h, c.s, c.l).rgb(); }

inline bool near(QRgb got, QRgb want, int tolerance = 8) {
  return std::abs(qRed(got) - qRed(want)) <= tolerance &&
         std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
         std::abs(qBlue(got) - qBlue(want)) <= tolerance;
}

struct Shots {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  korl_test::PtyBoard board{"ttyACM3"};
  korl_ui::qt::testing::Hosted h;
  korl_ui::qt::IconCache icons;
  std::optional<korl_ui::Entity<StoreT>> store;
  korl_ui::Window* window = nullptr;

  Shots() {
    auto ports = nlohmann::ordered_json::array();
    ports.push_back({{"path", board.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3LAB"}}},
                     {"description", "USB JTAG/serial debug unit"}});
    ports_dir.write("ports.json", ports.dump());
    korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"esp-generate"});
    h.app.set_global(settings::SettingsStore(home.korl_home() / "desktop.toml", {}));
    auto& kept = h.app.update_global<settings::SettingsStore>(
        [](settings::SettingsStore& s, korl_ui::App&) -> settings::SettingsStore& {
          settings::update(s, [](settings::Settings& v) { v.toolchain.check_at_launch = false; });
          return s;
        });
    h.app.emplace_global<theme::GlobalTheme>(kept, false, [] {});
    h.app.set_assets(std::make_shared<ui::icon::Assets>());
    store = StoreT::create(h.app);
  }
  ~Shots() {
    for (const auto id : h.app.windows()) h.app.window_closed(id);
    store::shut_down_all(h.app);
    store.reset();
  }
  std::string board_id() {
    EXPECT_TRUE(h.run_until([&] { return !store->read().live.boards.empty(); }));
    return store->read().live.boards.empty() ? "" : store->read().live.boards.front().id;
  }
  void open(std::function<void(korl_ui::Frame&)> page) {
    window = h.open(std::make_shared<korl_ui::qt::testing::Built>([page](korl_ui::Frame& f) {
                      ui::v_flex(f);
                      f.style().width = f.style().height = korl_ui::Length::percent(100);
                      f.paint().background = ui::to_ui(ui::active_theme(f.app()).surface);
                      f.text_style().color = ui::to_ui(ui::active_theme(f.app()).text);
                      page(f);
                    }),
                    kPage);
    ASSERT_TRUE(window);
  }
  std::optional<korl_ui::Rect> bounds(std::string_view suffix) {
    for (const auto& n : window->nodes())
      if (n.has_id && (n.element_id == suffix || n.element_id.ends_with("/" + std::string(suffix))))
        return n.bounds;
    return std::nullopt;
  }
  QImage shoot(const std::string& name) {
    window->draw(kPage);
    QImage image = korl_ui::qt::paint_to_image(*window, kPage, icons);
    const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(image.save(QString::fromStdString((artifacts / (name + ".png")).string())));
    return image;
  }
};


}  // namespace korl_desktop::views::board::painted
