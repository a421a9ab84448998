// A window of pages over a real store at work, headless: the platform the test listens on, the
// theme start-up installs, and the windows closed before the store shuts down.
#pragma once

#include <functional>
#include <memory>

#include "desktop/kit/kit_test.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/store/working_store_test.hpp"

namespace korl_desktop::views::testing {

template <typename Platform>
struct StoreWindow : store::testing::WorkingStore {
  Platform platform;
  korl_ui::Window* window = nullptr;
  korl_ui::Size size;

  explicit StoreWindow(korl_ui::Size window_size) : size(window_size) {
    app.set_platform(&platform);
    auto& kept = app.update_global<settings::SettingsStore>(
        [](settings::SettingsStore& s, korl_ui::App&) -> settings::SettingsStore& { return s; });
    app.emplace_global<theme::GlobalTheme>(kept, false, [] {});
  }
  ~StoreWindow() override {
    for (const auto id : app.windows()) app.window_closed(id);
    app.set_platform(nullptr);
  }
  // Opens the window, building `build` on every frame.
  void show(std::function<void(korl_ui::Frame&)> build) {
    auto root = std::make_shared<ui::testing::Built>(std::move(build));
    window = app.window(*app.open_window(korl_ui::WindowOptions::titled("page"),
                                         [root](korl_ui::App&, korl_ui::Window&) { return root; }));
  }
  void draw() { window->draw(size); }
};

}  // namespace korl_desktop::views::testing
