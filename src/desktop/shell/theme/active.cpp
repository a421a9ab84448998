/*
 * Works out which theme is showing and tells the windows when that changes. One pure function
 * turns the settings, the system's appearance, the loaded themes and the preview into a theme and
 * a list of problems. The class holds those inputs and runs the function again whenever one of
 * them changes. Choosing and toggling only write the settings; the new theme then arrives through
 * the subscription to the store.
 */
#include "desktop/shell/theme/active.hpp"

#include "core/sys/paths.hpp"

namespace korl_desktop::theme {

std::filesystem::path folder() {
  return korl_core::paths::home() / "themes";
}

Resolved resolve(const settings::AppearanceSettings& appearance, bool system_dark,
                 const Registry& registry, const SharedTheme& preview) {
  Resolved out{registry.problems, nullptr};
  // Finds a theme by name; a name that is not there is reported and Stone of the same appearance
  // takes its place.
  auto candidate = [&](const std::string& name, Appearance which) {
    if (auto found = registry.find(name, which)) return found;
    out.problems.push_back({Problem::Kind::Missing, {}, "", "", name, which});
    return Registry::stone(registry.themes, which);
  };
  // Both lookups run before the target is known, and light goes first, which fixes the order of
  // the Missing problems.
  auto light = candidate(appearance.light_theme, Appearance::Light);
  auto dark = candidate(appearance.dark_theme, Appearance::Dark);
  bool target_dark = appearance.theme == settings::ThemeMode::Dark ||
                     (appearance.theme == settings::ThemeMode::System && system_dark);
  auto target = target_dark ? Appearance::Dark : Appearance::Light;
  if (preview && preview->appearance == target) {
    out.active = preview;
  } else {
    out.active = target_dark ? dark : light;
  }
  return out;
}

GlobalTheme::GlobalTheme(settings::SettingsStore& store, bool system_dark, Redraw redraw)
    : store_(store),
      redraw_(std::move(redraw)),
      registry_(std::make_shared<const Registry>(Registry::load(folder()))),
      system_dark_(system_dark) {
  auto resolved = resolve(store_.settings().appearance, system_dark_, *registry_, nullptr);
  active_ = std::move(resolved.active);
  problems_ = std::move(resolved.problems);
  // Subscribing comes last because apply compares with the active theme, which has to be set by
  // then.
  subscription_ = store_.observe([this] { apply(); });
}

void GlobalTheme::apply() {
  auto resolved = resolve(store_.settings().appearance, system_dark_, *registry_, preview_);
  // The themes are compared by value, not by pointer, so a reload that builds equal themes causes
  // no redraw. On a match the old pointer stays.
  if (*resolved.active == *active_ && resolved.problems == problems_) return;
  active_ = std::move(resolved.active);
  problems_ = std::move(resolved.problems);
  if (redraw_) redraw_();
}

void GlobalTheme::choose(const Theme& theme) {
  settings::update(store_, [&](settings::Settings& s) {
    (theme.appearance == Appearance::Dark ? s.appearance.dark_theme : s.appearance.light_theme) =
        theme.name;
  });
}

std::string GlobalTheme::chosen(Appearance appearance) const {
  const auto& settings = store_.settings().appearance;
  const auto& name = appearance == Appearance::Dark ? settings.dark_theme : settings.light_theme;
  // The theme's own spelling is returned, not the one in the settings: " fern " gives "Fern".
  if (auto found = registry_->find(name, appearance)) return found->name;
  return Registry::stone(registry_->themes, appearance)->name;
}

// The preview is kept, so a reload while one is showing resolves with it again.
void GlobalTheme::reload() {
  registry_ = std::make_shared<const Registry>(Registry::load(folder()));
  apply();
}

std::vector<SharedTheme> GlobalTheme::themes(Appearance appearance) const {
  return registry_->of(appearance);
}

void GlobalTheme::toggle() {
  // What is showing counts, not the mode. Dark on a light system goes back to System, which shows
  // light; light on a light system needs the explicit Dark mode.
  auto showing = active_->appearance;
  auto system = system_dark_ ? Appearance::Dark : Appearance::Light;
  settings::ThemeMode mode = showing != system              ? settings::ThemeMode::System
                             : showing == Appearance::Light ? settings::ThemeMode::Dark
                                                            : settings::ThemeMode::Light;
  settings::update(store_, [mode](settings::Settings& s) { s.appearance.theme = mode; });
}

void GlobalTheme::preview(SharedTheme theme) {
  preview_ = std::move(theme);
  apply();
}

void GlobalTheme::system_changed(bool dark) {
  if (dark == system_dark_) return;
  system_dark_ = dark;
  apply();
}

}  // namespace korl_desktop::theme
