// The spine of korl-desktop: the start-up routine, the application-wide actions, the menus and
// key bindings, and the main window.
#pragma once

#include <vector>

#include "core/base/error.hpp"
#include "desktop/ui/app.hpp"
#include "desktop/ui/keymap.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop {

// Runs the application on the platform until it quits; the program's exit status.
int main(int argc, char** argv);

namespace appearance {
class SystemAppearance;
}

// The start-up routine: runs once, on the main thread, when the run loop has started. The theme
// follows `system`, which must outlive the run.
void start(korl_ui::App& app, appearance::SystemAppearance& system);

// Opens the main window, "korl", 1000 by 680 centred, at least 720 by 480, with the workspace as
// its root view.
korl_core::Result<korl_ui::WindowId> open(korl_ui::App& app);

// Writes on standard error why the settings window could not open; nothing when it did.
void report(const korl_core::Result<void>& opened);

// The five menus of the menu bar, in bar order.
std::vector<korl_ui::Menu> menus();
// The views' key bindings, as the three registrations start-up makes.
std::vector<std::vector<korl_ui::KeyBinding>> view_key_bindings();
// The application's key bindings, one registration.
std::vector<korl_ui::KeyBinding> app_key_bindings();

}  // namespace korl_desktop
