#include "desktop/views/workspace.hpp"

namespace korl_desktop::views {

std::shared_ptr<Workspace> Workspace::create(korl_ui::App&, korl_ui::Window& window) {
  auto workspace = std::make_shared<Workspace>();
  window.focus(workspace->focus_);
  return workspace;
}

void Workspace::render(korl_ui::Frame& frame) {
  frame.key_context("Workspace");
  frame.track_focus(focus_);
}

}  // namespace korl_desktop::views
