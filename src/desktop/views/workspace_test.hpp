// The main window's workspace on a test clock over a real store in a home of its own, with a
// pseudo-terminal board the tests plug in and out; shared by the workspace's tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/sys/paths.hpp"
#include "desktop/pages/pump_test.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/quiet_platform_test.hpp"
#include "desktop/views/workspace.hpp"
#include "desktop/views/workspace_events.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::views {

// Pages in failure messages as a reader names them.
inline void PrintTo(const Page& page, std::ostream* out) {
  const char* names[] = {"Home",    "Toolchain",  "Board",    "Agents",
                         "Project", "Recordings", "Recording"};
  *out << names[page.target.index()];
  if (const auto* b = page.get<page::Board>()) *out << "(" << b->key.value_or("no key") << ")";
  if (const auto* p = page.get<page::Project>()) *out << "(" << p->id.value << ")";
  if (const auto* r = page.get<page::Recording>()) *out << "(" << r->id << ")";
}

namespace workspace_testing {

inline constexpr const char* kWorkspaceSerial = "C3WORK";

struct AttentionPlatform : korl_ui::testing::QuietPlatform {
  int attention = 0;
  void request_attention(korl_ui::WindowId) override { ++attention; }
};

// The main window's workspace, headless on a test clock, over a real store in a home of its own
// with one pseudo-terminal board that the tests plug in and out.
struct WorkspaceTest : ::testing::Test {
  korl_test::TempHome home;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  korl_test::PtyBoard board{"ttyACM7"};
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  AttentionPlatform platform;
  korl_ui::App app{clock, 2};
  Workspace* workspace = nullptr;

  WorkspaceTest() {
    plug(false);
    app.set_platform(&platform);
    app.set_global(settings::SettingsStore(home.korl_home() / "desktop.toml", {}));
    app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
      settings::update(s, [](settings::Settings& v) { v.toolchain.check_at_launch = false; });
    });
    // The theme start-up installs: the window draws on it.
    auto& settings = app.update_global<settings::SettingsStore>(
        [](settings::SettingsStore& s, korl_ui::App&) -> settings::SettingsStore& { return s; });
    app.emplace_global<theme::GlobalTheme>(settings, false, [] {});
    reopen();
  }
  // A new main window, with a new workspace and store.
  void reopen() {
    for (const auto id : app.windows()) app.window_closed(id);
    auto opened = app.open_window(
        {}, [](korl_ui::App& a, korl_ui::Window& window) { return Workspace::create(a, window); });
    workspace = dynamic_cast<Workspace*>(app.window(opened.value())->root());
  }
  // As the application quits: the store stops its monitors and jobs and waits for their threads
  // before its window goes, so that no watch of the board outlives the test.
  ~WorkspaceTest() override {
    store::shut_down_all(app);
    for (const auto id : app.windows()) app.window_closed(id);
    app.set_platform(nullptr);
    EXPECT_EQ(stream::running_workers(), 0u) << "a worker of the store outlived its window";
  }

  void plug(bool in) {
    auto ports = nlohmann::ordered_json::array();
    if (in) {
      ports.push_back({{"path", board.port().string()},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", kWorkspaceSerial}}},
                       {"description", "USB JTAG/serial debug unit"}});
    }
    ports_dir.write("ports.json", ports.dump());
  }
  const store::Store& store() const { return workspace->store().read(); }
  void step() { pump::step(app, *clock); }
  bool until(const std::function<bool()>& done) { return pump::until(app, *clock, done); }
  // A cargo project in the home, opened through the store; its id once open.
  live::ProjectId open(const std::string& name) {
    home.dir().write(name + "/Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    const auto folder = home.root() / name;
    app.update(workspace->store(),
               [&](store::Store& s, store::Store::Context& cx) { s.open_dir(folder, cx); });
    EXPECT_TRUE(until([&] { return pump::project_in(store(), folder).has_value(); })) << name;
    return pump::project_in(store(), folder).value_or(live::ProjectId{});
  }
  // Every toast shown, oldest first, as its title, kind ("i", "s", "w", "e"), a "*" when busy,
  // and its buttons.
  std::vector<std::string> toasts() const {
    std::vector<std::string> shown;
    for (const auto& entry : workspace->toasts().manager().read().entries()) {
      std::string line = entry.toast.title + "|" + "iswe"[static_cast<int>(entry.toast.kind_)];
      if (entry.toast.busy_) line += "*";
      for (const auto& a : entry.toast.actions) line += "|" + a.label;
      shown.push_back(line);
    }
    return shown;
  }
  void close(live::ProjectId id) {
    app.update(workspace->store(),
               [&](store::Store& s, store::Store::Context& cx) { s.close_project(id, cx); });
    app.foreground().run_until_idle();
  }
};

inline Page board_page(std::optional<std::string> key) {
  return page::Board{std::move(key)};
}

}  // namespace workspace_testing
}  // namespace korl_desktop::views
