// The active theme: it follows the appearance settings, the system's dark or light appearance
// and the theme selector's preview, and is replaced (with one redraw of every window) only when
// the result differs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/registry.hpp"

namespace korl_desktop::theme {

// The themes folder: the korl home folder joined with "themes".
std::filesystem::path folder();

struct Resolved {
  std::vector<Problem> problems;  // the registry's, then Missing for light, then for dark
  SharedTheme active;
};

// The active theme for these settings: the preview when it has the target appearance, else the
// chosen theme of that appearance, else Stone. Both choices are checked, in use or not.
Resolved resolve(const settings::AppearanceSettings& appearance, bool system_dark,
                 const Registry& registry, const SharedTheme& preview);

class GlobalTheme {
 public:
  // Asks the windows to draw again.
  using Redraw = std::function<void()>;

  // Reads the themes folder, resolves the first active theme without a preview and follows every
  // later change of the settings. Redraws nothing: no window exists yet.
  GlobalTheme(settings::SettingsStore& store, bool system_dark, Redraw redraw);
  GlobalTheme(const GlobalTheme&) = delete;
  GlobalTheme& operator=(const GlobalTheme&) = delete;

  const SharedTheme& active() const { return active_; }
  const std::vector<Problem>& problems() const { return problems_; }
  const std::shared_ptr<const Registry>& registry() const { return registry_; }
  bool system_dark() const { return system_dark_; }

  // Resolves again; replaces the theme and problems and redraws only when they changed.
  void apply();
  // Makes the theme the chosen one of its appearance; the mode stays as it is.
  void choose(const Theme& theme);
  // The name of the theme the settings choose for the appearance, or Stone's.
  std::string chosen(Appearance appearance) const;
  // Reads the themes folder again.
  void reload();
  std::vector<SharedTheme> themes(Appearance appearance) const;
  // Switches to the other appearance through the theme mode.
  void toggle();
  // Shows the theme while the selector is open; null clears it.
  void preview(SharedTheme theme);
  void system_changed(bool dark);

 private:
  settings::SettingsStore& store_;
  Redraw redraw_;
  std::shared_ptr<const Registry> registry_;
  SharedTheme active_;
  std::vector<Problem> problems_;
  SharedTheme preview_;
  bool system_dark_;
  settings::Subscription subscription_;
};

}  // namespace korl_desktop::theme
