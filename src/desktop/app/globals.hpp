// The shell's models as globals of the application: the settings store, loaded first of all at
// start-up, and the active theme over it, which follows the system's appearance. Views read them
// through ActiveSettings and ActiveTheme.
#pragma once

#include <functional>

#include "desktop/shell/settings/settings.hpp"
#include "desktop/shell/theme/theme.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop {

namespace appearance {
class SystemAppearance;
}

struct ActiveSettings {
  // The store's current record. Reading it before start-up installed the store is a fault of the
  // program: it stops with a message that names the missing store.
  static const settings::Settings& settings(const korl_ui::App& app);
};

struct ActiveTheme {
  static const theme::SharedTheme& theme(const korl_ui::App& app);
};

namespace settings {
// Loads desktop.toml from the korl home folder and installs the store.
void init(korl_ui::App& app);
// The one way to change settings in the application: an equal record writes nothing and tells
// nobody; otherwise the store saves it and its observers hear of it once.
void update(korl_ui::App& app, const std::function<void(Settings&)>& change);
}  // namespace settings

namespace theme {
// Reads the themes and installs the active theme for the system's appearance as it is now, then
// follows the system's changes. Needs the settings store; `system` must outlive the application's
// run.
void init(korl_ui::App& app, appearance::SystemAppearance& system);
void toggle(korl_ui::App& app);
void system_changed(korl_ui::App& app, bool dark);
}  // namespace theme

}  // namespace korl_desktop
