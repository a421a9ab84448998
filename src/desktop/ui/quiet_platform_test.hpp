// A platform that does nothing and shows nothing, for tests and benchmarks that drive windows
// without a host: each overrides only what it watches (the frames asked for, say).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/executor.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_ui::testing {

struct QuietPlatform : Platform {
  void quit() override {}
  void activate() override {}
  Appearance appearance() const override { return Appearance::Light; }
  korl_core::Result<void> open_window(Window&) override { return {}; }
  void set_menus(std::vector<Menu>, const KeyMap&) override {}
  void refresh_windows() override {}
  void request_frame(WindowId) override {}
  void write_clipboard(const std::string&) override {}
  std::optional<std::string> read_clipboard() const override { return std::nullopt; }
  void prompt_for_paths(std::optional<WindowId>, const PathPrompt&,
                        std::function<void(std::optional<std::vector<std::string>>)>) override {}
  void reveal_path(const std::string&, OpenFailed) override {}
  void open_url(const std::string&, OpenFailed) override {}
  void request_attention(WindowId) override {}
  void activate_window(WindowId) override {}
  void close_window(WindowId) override {}
  std::optional<Point> pointer_position(WindowId) const override { return std::nullopt; }
  void set_menu_bar_palette(const MenuBarPalette&) override {}
};

// A platform whose path chooser answers with what the test puts in `answer`, remembering what it
// was asked. Like the system's, it answers on a later turn of the main loop.
struct ChoosingPlatform : QuietPlatform {
  ForegroundExecutor* main_loop = nullptr;
  std::optional<PathPrompt> asked;
  std::optional<std::vector<std::string>> answer;
  void prompt_for_paths(
      std::optional<WindowId>, const PathPrompt& prompt,
      std::function<void(std::optional<std::vector<std::string>>)> done) override {
    asked = prompt;
    main_loop->post([done = std::move(done), answer = answer] { done(answer); });
  }
};

}  // namespace korl_ui::testing
