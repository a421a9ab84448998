// A store at work for the tests of its run jobs and board tasks: a home of its own with one
// pseudo-terminal board listed by USB serial number, the fake tools installed, the application
// on a test clock that the tests move in pump steps while the workers run on real time, and the
// store's events as they arrive.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/sessions/worker.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/store/store.hpp"
#include "support/board_firmware.hpp"
#include "support/fake_programs.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::store::testing {

inline constexpr const char* kSerial = "C3BENCH";

struct WorkingStore : ::testing::Test {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  korl_test::PtyBoard board{"ttyACM4"};
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock, 2};
  std::optional<korl_ui::Entity<Store>> store;
  std::vector<StoreEvent::Kind> events;
  korl_ui::Subscription subscription;

  WorkingStore() {
    korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash", "cargo-espflash"});
    plug(true);
    app.set_global(settings::SettingsStore(home.korl_home() / "desktop.toml", {}));
    configure([](settings::Settings& s) { s.toolchain.check_at_launch = false; });
    store = Store::create(app);
    subscription = app.subscribe<StoreEvent>(
        *store, [this](korl_ui::App&, const StoreEvent& e) { events.push_back(e.event); });
  }
  // No worker outlives the test's home and fakes.
  ~WorkingStore() override {
    act([](Store& s, Store::Context& cx) {
      for (const auto& [id, run] : s.running) s.stop(id, cx);
      for (const auto& [key, m] : s.monitors) s.stop_monitor(key, cx);
    });
    EXPECT_TRUE(korl_test::eventually([&] {
      step();
      return quiet();
    }));
    EXPECT_TRUE(stream::wait_for_workers(korl_test::kPatience));
    subscription = {};
    store.reset();
  }

  // No job works and no monitor watches.
  bool quiet() const {
    for (const auto& [id, run] : now().running) {
      if (session::working(run.session.read().phase())) return false;
    }
    for (const auto& [key, m] : now().monitors) {
      if (m.monitor.read().alive()) return false;
    }
    return true;
  }
  // The board on the USB bus, or gone from it.
  void plug(bool in) {
    auto ports = nlohmann::ordered_json::array();
    if (in) {
      ports.push_back({{"path", board.port().string()},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", kSerial}}},
                       {"description", "USB JTAG/serial debug unit"}});
    }
    ports_dir.write("ports.json", ports.dump());
  }
  void configure(const std::function<void(settings::Settings&)>& change) {
    app.update_global<settings::SettingsStore>(
        [&](settings::SettingsStore& s, korl_ui::App&) { settings::update(s, change); });
  }
  const Store& now() const { return store->read(); }
  template <typename F>
  void act(F&& f) {
    app.update(*store, [&](Store& s, Store::Context& cx) { f(s, cx); });
  }
  // One pump step of the test clock, and the main thread's work that is due.
  void step() {
    clock->advance(stream::kPumpEvery);
    app.foreground().run_until_idle();
  }
  bool until(const std::function<bool()>& done,
             std::chrono::milliseconds within = std::chrono::seconds(20)) {
    return korl_test::eventually(
        [&] {
          step();
          return done();
        },
        within);
  }
  // A cargo project in the home, opened in the store; its id.
  ProjectId open(const std::string& name) {
    home.dir().write(name + "/Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    const auto folder = home.root() / name;
    act([&](Store& s, Store::Context& cx) { s.open_dir(folder, cx); });
    std::optional<ProjectId> id;
    EXPECT_TRUE(until([&] {
      for (const auto& p : now().projects) {
        if (p.project.dir == folder) id = p.id;
      }
      return id.has_value();
    })) << name;
    return id.value_or(ProjectId{});
  }
  // A defmt firmware project for the board, which boots at every reset, with a cargo that builds
  // and flashes it at once; opened in the store, its id.
  ProjectId open_sensor() {
    auto firmware =
        korl_test::BoardFirmware::project(std::filesystem::canonical(home.root()) / "sensor");
    board.on_reset(korl_test::board_output::boot("READY"));
    fakes.script("cargo", R"(
if [ "$1" = build ]; then exit 0; fi
echo 'App/part. size:    524,288/4,128,768 bytes, 12.70%' >&2
echo '[INFO] Flashing has completed!' >&2
)");
    act([&](Store& s, Store::Context& cx) { s.open_dir(firmware.root, cx); });
    EXPECT_TRUE(until([&] { return now().projects.size() == 1; }));
    return now().projects.empty() ? ProjectId{} : now().projects[0].id;
  }
  // The board as the store labels it, once a refresh has seen it.
  std::string label() {
    EXPECT_TRUE(until([&] { return !now().live.boards.empty(); }));
    return now().live.label(kSerial);
  }
  template <typename T>
  std::vector<T> only() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
};

}  // namespace korl_desktop::store::testing
