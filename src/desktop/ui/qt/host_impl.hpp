// The Qt side of the host, shared by its files: the Qt application, the platform, the windows by
// the model's id and the pump that runs the foreground executor from Qt's event loop, and the
// relay that brings what other threads learn back to the main thread while the host lives.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/ui/menu_palette.hpp"
#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/host_window.hpp"
#include "desktop/ui/qt/platform.hpp"
#include "desktop/ui/qt/text.hpp"

namespace korl_ui::qt {

// Brings what another thread learned to the main thread for as long as the host lives; what
// arrives after is dropped.
class Relay {
 public:
  explicit Relay(ForegroundExecutor& to) : to_(&to) {}
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (to_) to_->post(std::move(work));
  }
  void close() {
    std::lock_guard lock(mutex_);
    to_ = nullptr;
  }

 private:
  std::mutex mutex_;  // guards to_
  ForegroundExecutor* to_;
};

struct Host::Impl {
  App& app;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>(app.foreground());
  std::unique_ptr<QApplication> qapp;
  // After the application, which it needs, and so ended before it.
  FontPreparation fonts;
  QtPlatform platform;
  QObject pump_owner;
  QTimer timer;
  std::atomic<bool> wake_pending{false};
  std::map<WindowId, QPointer<HostWindow>> windows;
  std::vector<Menu> menus;
  const KeyMap* keymap = nullptr;
  std::optional<MenuBarPalette> menu_palette;
  QPointer<QFileDialog> chooser;
  // Where the last chosen path lies: the next chooser opens there, not in the process's working
  // folder (which for an app started from a menu is meaningless).
  QString last_folder;
  bool quit_requested = false;

  Impl(App& a, int& argc, char** argv);
  ~Impl();
  void pump();

  HostWindow* find(WindowId id) const {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : it->second.data();
  }
};

}  // namespace korl_ui::qt
