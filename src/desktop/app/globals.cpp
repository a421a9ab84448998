#include "desktop/app/globals.hpp"

#include <cstdio>
#include <cstdlib>

#include "desktop/shell/appearance/appearance.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"
#include "desktop/ui/menu_palette.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop {
namespace {

// The theme changes the settings through the store itself (toggling, choosing); this observer of
// the store tells the application's observers of the store global about those changes too.
struct StoreChangesReported {
  settings::Subscription subscription;
};

// Start-up hands the store to the theme, which keeps it for the application's life; no observer
// of the store exists yet, so taking it for change tells nobody.
settings::SettingsStore& store_of(korl_ui::App& app) {
  return app.update_global<settings::SettingsStore>(
      [](settings::SettingsStore& store, korl_ui::App&) -> settings::SettingsStore& {
        return store;
      });
}

}  // namespace

const settings::Settings& ActiveSettings::settings(const korl_ui::App& app) {
  if (!app.has_global<settings::SettingsStore>()) {
    std::fputs(
        "korl-desktop: the settings store is not installed; settings were read before "
        "start-up loaded them\n",
        stderr);
    std::abort();
  }
  return app.global<settings::SettingsStore>().settings();
}

const theme::SharedTheme& ActiveTheme::theme(const korl_ui::App& app) {
  return app.global<theme::GlobalTheme>().active();
}

namespace settings {

void init(korl_ui::App& app) {
  app.set_global(SettingsStore::init());
  auto& store = store_of(app);
  app.set_global(StoreChangesReported{store.observe(
      [&app] { app.update_global<SettingsStore>([](SettingsStore&, korl_ui::App&) {}); })});
}

void update(korl_ui::App& app, const std::function<void(Settings&)>& change) {
  Settings copy = ActiveSettings::settings(app);
  change(copy);
  if (copy == ActiveSettings::settings(app)) return;
  app.update_global<SettingsStore>([&](SettingsStore& store, korl_ui::App&) {
    settings::update(store, [&](Settings& s) { s = std::move(copy); });
  });
}

}  // namespace settings

namespace theme {

namespace {

// The in-window menu bar is drawn by the host, not by the views: it takes the theme's colours
// here, so that a dark theme has a dark bar.
void follow_in_menu_bar(korl_ui::App& app) {
  auto* platform = app.platform();
  if (!platform || !app.has_global<GlobalTheme>()) return;
  const auto& t = *app.global<GlobalTheme>().active();
  auto color = [](const Hsla& c) { return korl_ui::Color{c.h, c.s, c.l, c.a}; };
  platform->set_menu_bar_palette({color(t.surface), color(t.chrome_text),
                                  color(t.chrome_text_muted), color(t.ghost_element_selected),
                                  color(t.text), color(t.border_chrome)});
}

}  // namespace

void init(korl_ui::App& app, appearance::SystemAppearance& system) {
  app.emplace_global<GlobalTheme>(store_of(app), system.dark(), [&app] {
    if (auto* platform = app.platform()) platform->refresh_windows();
    follow_in_menu_bar(app);
  });
  follow_in_menu_bar(app);
  system.on_change([&app](bool dark) { system_changed(app, dark); });
}

void toggle(korl_ui::App& app) {
  app.update_global<GlobalTheme>([](GlobalTheme& theme, korl_ui::App&) { theme.toggle(); });
}

void system_changed(korl_ui::App& app, bool dark) {
  app.update_global<GlobalTheme>(
      [dark](GlobalTheme& theme, korl_ui::App&) { theme.system_changed(dark); });
}

}  // namespace theme

}  // namespace korl_desktop
