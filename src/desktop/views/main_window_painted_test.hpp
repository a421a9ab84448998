// The main window painted offscreen through the Qt host over a real store in a home of the
// test's own, with a pseudo-terminal board plugged in: what the workspace's painted tests share.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/kit/icon.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/kit/opener.hpp"
#include "desktop/kit/toast.hpp"
#include "desktop/pages/board.hpp"
#include "desktop/pages/painted_page_test.hpp"
#include "desktop/pages/project.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/keymap.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "core/agent/audit.hpp"
#include "core/model/event.hpp"
#include "core/sys/paths.hpp"
#include "desktop/store/events.hpp"
#include "desktop/views/workspace.hpp"
#include "support/fake_programs.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::views::painted {

constexpr korl_ui::Size kWindow{1100, 720};

struct MainWindow {
  korl_test::TempHome home;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  // For a test whose store runs tools: the fakes, first on PATH before the host's threads start.
  std::optional<korl_test::FakePrograms> fakes;
  korl_test::PtyBoard board{"ttyACM5"};
  korl_ui::qt::testing::Hosted h;
  korl_ui::Window* window = nullptr;
  Workspace* workspace = nullptr;
  korl_ui::qt::IconCache icons;

  explicit MainWindow(bool with_fakes = false)
      : fakes(with_fakes ? std::optional<korl_test::FakePrograms>(std::in_place) : std::nullopt) {
    auto ports = nlohmann::ordered_json::array();
    ports.push_back({{"path", board.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3PAINT"}}},
                     {"description", "USB JTAG/serial debug unit"}});
    ports_dir.write("ports.json", ports.dump());
    h.app.set_global(settings::SettingsStore(home.korl_home() / "desktop.toml", {}));
    auto& settings = h.app.update_global<settings::SettingsStore>(
        [](settings::SettingsStore& s, korl_ui::App&) -> settings::SettingsStore& {
          settings::update(s, [](settings::Settings& v) { v.toolchain.check_at_launch = false; });
          return s;
        });
    h.app.emplace_global<theme::GlobalTheme>(settings, false, [] {});
    h.app.set_assets(std::make_shared<ui::icon::Assets>());
    auto options = korl_ui::WindowOptions::titled("korl");
    options.size = kWindow;
    auto id = h.app.open_window(options, [](korl_ui::App& a, korl_ui::Window& w) {
      return Workspace::create(a, w);
    });
    if (!id) return;
    h.host->process_events();
    window = h.app.window(*id);
    workspace = dynamic_cast<Workspace*>(window->root());
  }
  // As the application quits: the store stops its monitors and jobs and waits for their threads
  // before its window goes, so that no watch of the board outlives the test.
  ~MainWindow() {
    store::shut_down_all(h.app);
    for (const auto id : h.app.windows()) h.app.window_closed(id);
    EXPECT_EQ(stream::running_workers(), 0u) << "a worker of the store outlived its window";
  }
  const store::Store& store() const { return workspace->store().read(); }
  // Opens the project "blink" with the board plugged in; whether its page came up.
  bool open_blink() { return open_project("blink"); }
  bool open_project(const std::string& name) {
    home.dir().write(name + "/Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    h.app.update(workspace->store(), [&](store::Store& s, store::Store::Context& cx) {
      s.open_dir(home.root() / name, cx);
    });
    return h.run_until([&] {
      return !store().projects.empty() && !store().live.boards.empty() &&
             workspace->page().get<page::Project>() != nullptr;
    });
  }
  // Shows the board's Monitor watching it live, with `lines` played by the board; whether they
  // all came.
  bool monitor_with(const std::string& id, const std::vector<std::string>& lines) {
    workspace->navigate(page::Board{id});
    h.app.update(workspace->board_view(id),
                 [](board::BoardView& v, board::BoardView::Context& cx) { v.show_monitor(cx); });
    if (!h.run_until([&] {
          auto monitor = store().monitor(id);
          return monitor &&
                 std::holds_alternative<monitor::watching::Live>(monitor->read().watching());
        }))
      return false;
    board.play_lines(lines);
    return h.run_until([&] {
      return store().monitor(id)->read().console().read().entries().size() >= lines.size();
    });
  }
  const korl_ui::Window::Node* node(std::string_view id) const {
    for (const auto& n : window->nodes()) {
      const std::string_view full = n.element_id;
      if (n.has_id && (full == id || full.ends_with(std::string("/") + std::string(id))))
        return &n;
    }
    return nullptr;
  }
  int index(std::string_view id) const {
    const auto* n = node(id);
    return n ? int(n - window->nodes().data()) : -1;
  }
  bool press(const char* keys) {
    return h.app.dispatch_keystroke(window->id(), *korl_ui::Keystroke::parse(keys));
  }
  bool shows(std::string_view text) const {
    for (const auto& n : window->nodes())
      if (n.text && *n.text == text) return true;
    return false;
  }
  // Saves the window drawn at this size in light and dark to the artifacts, as
  // "<stem>-<width>x<height>-<light|dark>.png", checking each with `check`.
  void save_light_and_dark(const std::string& stem, korl_ui::Size size,
                           const std::function<void(bool dark)>& check = {}) {
    const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
    std::filesystem::create_directories(artifacts);
    for (const bool dark : {false, true}) {
      ui::testing::set_dark(h.app, dark);
      window->draw(size);
      const QImage image = korl_ui::qt::paint_to_image(*window, size, icons);
      const auto name = fmt::format("{}-{}x{}-{}", stem, size.width, size.height,
                                    dark ? "dark" : "light");
      EXPECT_TRUE(image.save(QString::fromStdString((artifacts / (name + ".png")).string())));
      if (check) check(dark);
    }
    ui::testing::set_dark(h.app, false);
  }
};

}  // namespace korl_desktop::views::painted
