// The platform of the Qt host: what the framework layer asks of the system (windows, menus, the
// clipboard, file choosers, the desktop's handler for paths and addresses) answered through Qt
// and the host's windows. It holds no state of its own; the host's Qt side keeps it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/platform.hpp"
#include "desktop/ui/qt/host.hpp"

namespace korl_ui::qt {

class QtPlatform final : public Platform {
 public:
  QtPlatform(App& app, Host::Impl& impl) : app_(app), impl_(impl) {}
  void quit() override;
  void activate() override;
  Appearance appearance() const override;
  korl_core::Result<void> open_window(Window& window) override;
  void set_menus(std::vector<Menu> menus, const KeyMap& keymap) override;
  void refresh_windows() override;
  void request_frame(WindowId window) override;
  void write_clipboard(const std::string& text) override;
  std::optional<std::string> read_clipboard() const override;
  void prompt_for_paths(std::optional<WindowId> parent, const PathPrompt& prompt,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void reveal_path(const std::string& path, OpenFailed failed) override;
  void open_url(const std::string& url, OpenFailed failed) override;
  void request_attention(WindowId window) override;
  void activate_window(WindowId window) override;
  void close_window(WindowId window) override;
  std::optional<Point> pointer_position(WindowId window) const override;
  void set_menu_bar_palette(const MenuBarPalette& palette) override;

 private:
  void xdg_open(const std::string& target, OpenFailed failed);

  App& app_;
  Host::Impl& impl_;
};

}  // namespace korl_ui::qt
