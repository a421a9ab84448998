// What the kit's tests share: an application with the shell's settings store and active theme
// installed over a korl home of the test's own, views made of one function, and ways to find
// the elements a frame built.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/ui/quiet_platform_test.hpp"
#include "desktop/ui/window.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::ui::testing {

// A korl home of its own in the temporary folder, removed at the end. Made before the
// application, whose threads may read the environment, and so gone after them.
struct KitHome {
  korl_test::TempDir dir;
  std::filesystem::path folder = dir.path();
  korl_test::ScopedEnv korl_home{"KORL_HOME", folder.string()};
};

// Installs the settings store and the theme that start-up installs.
inline void install_shell(korl_ui::App& app, bool dark = false) {
  app.set_global(settings::SettingsStore::init());
  auto& store = app.update_global<settings::SettingsStore>(
      [](settings::SettingsStore& s, korl_ui::App&) -> settings::SettingsStore& { return s; });
  app.emplace_global<theme::GlobalTheme>(store, dark, [&app] {
    if (auto* p = app.platform()) p->refresh_windows();
  });
}

inline void set_reduce_motion(korl_ui::App& app, bool on) {
  app.update_global<settings::SettingsStore>([on](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [on](settings::Settings& v) { v.appearance.reduce_motion = on; });
  });
}

inline void set_dark(korl_ui::App& app, bool dark) {
  app.update_global<theme::GlobalTheme>(
      [dark](theme::GlobalTheme& t, korl_ui::App&) { t.system_changed(dark); });
}

struct Built : korl_ui::View {
  std::function<void(korl_ui::Frame&)> build;
  explicit Built(std::function<void(korl_ui::Frame&)> b) : build(std::move(b)) {}
  void render(korl_ui::Frame& f) override { build(f); }
};

// The first element of the last frame that shows the drawing, or that carries the id.
inline const korl_ui::Window::Node* node_with_svg(const korl_ui::Window& w, icon::IconName name) {
  for (const auto& n : w.nodes())
    if (n.svg && *n.svg == icon::asset_path(name)) return &n;
  return nullptr;
}
inline const korl_ui::Window::Node* node_with_id(const korl_ui::Window& w, std::string_view id) {
  for (const auto& n : w.nodes())
    if (n.has_id && n.element_id == id) return &n;
  return nullptr;
}

// A press and release of the left button at a point of the window.
inline void click_at(korl_ui::Window& w, float x, float y) {
  const korl_ui::MouseEvent e{x, y};
  w.mouse_down(e);
  w.mouse_up(e);
}
// The same on the element of that id: at its centre, or `inset` px from its left edge.
inline bool click(korl_ui::Window& w, std::string_view id, std::optional<float> inset = {}) {
  auto b = w.bounds_of(id);
  if (!b) return false;
  click_at(w, inset ? b->x + *inset : b->x + b->width / 2, b->y + b->height / 2);
  return true;
}

// Click handlers that write down who ran, in order.
struct Clicks {
  std::vector<std::string> ran;
  ClickHandler note(std::string who) {
    return [this, who](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&) {
      ran.push_back(who);
    };
  }
};

// An application on the test clock with one window, drawn at 400 by 300.
struct CountingPlatform final : korl_ui::testing::QuietPlatform {
  int frames_asked = 0;
  void request_frame(korl_ui::WindowId) override { ++frames_asked; }
};

struct Desk {
  KitHome home;
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  CountingPlatform platform;
  korl_ui::Window* window = nullptr;
  Desk() {
    app.set_platform(&platform);
    install_shell(app);
  }
  ~Desk() { app.set_platform(nullptr); }
  void open(std::function<void(korl_ui::Frame&)> build) {
    auto view = std::make_shared<Built>(std::move(build));
    auto id = *app.open_window(korl_ui::WindowOptions::titled("t"),
                               [view](korl_ui::App&, korl_ui::Window&) { return view; });
    window = app.window(id);
    window->draw({400, 300});
  }
  void at(std::chrono::milliseconds t) {
    clock->advance(t);
    window->draw({400, 300});
  }
};

}  // namespace korl_desktop::ui::testing
