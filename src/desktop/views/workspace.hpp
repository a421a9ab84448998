// The root view of the main window. It carries the key context "Workspace", in which the
// application's back, forward and dismiss bindings act, and holds the window's focus.
#pragma once

#include <memory>

#include "desktop/ui/window.hpp"

namespace korl_desktop::views {

class Workspace final : public korl_ui::View {
 public:
  // Built inside the creation of its window, which it focuses.
  static std::shared_ptr<Workspace> create(korl_ui::App& app, korl_ui::Window& window);
  void render(korl_ui::Frame& frame) override;
  const korl_ui::FocusHandle& focus_handle() const { return focus_; }

 private:
  korl_ui::FocusHandle focus_;
};

}  // namespace korl_desktop::views
