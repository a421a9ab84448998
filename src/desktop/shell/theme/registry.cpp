/*
 * Builds the list of themes the desktop can show and answers lookups in it. load puts the built-in
 * themes first and then admits file themes one at a time. Admission and lookup share first_named,
 * so the rule that makes a theme a duplicate is the rule by which it would be found.
 */
#include "desktop/shell/theme/registry.hpp"

#include "core/base/text.hpp"
#include "desktop/shell/theme/palettes.hpp"

namespace korl_desktop::theme {

namespace {
// A linear search in list order, so an earlier theme hides a later one of the same name.
SharedTheme first_named(const std::vector<SharedTheme>& themes, std::string_view name,
                        Appearance appearance) {
  for (const auto& theme : themes)
    if (theme->appearance == appearance && korl_core::text::iequals_ascii(theme->name, name))
      return theme;
  return nullptr;
}
}  // namespace

Registry Registry::load(const std::filesystem::path& folder) {
  auto loaded = file::load(folder);
  Registry registry;
  registry.problems = std::move(loaded.problems);
  for (auto& theme : palettes::built_in())
    registry.themes.push_back(std::make_shared<const Theme>(std::move(theme)));
  for (auto& [path, theme] : loaded.themes) {
    // Searches the growing list, file themes included: once a dark "Dusk" is in, a later dark
    // "dusk" is dropped, while a light one would still be admitted.
    if (first_named(registry.themes, theme.name, theme.appearance)) {
      registry.problems.push_back(
          {Problem::Kind::Duplicate, path, "", "", theme.name, theme.appearance});
      continue;
    }
    registry.themes.push_back(std::make_shared<const Theme>(std::move(theme)));
  }
  return registry;
}

std::vector<SharedTheme> Registry::of(Appearance appearance) const {
  std::vector<SharedTheme> out;
  for (const auto& theme : themes)
    if (theme->appearance == appearance) out.push_back(theme);
  return out;
}

SharedTheme Registry::stone(const std::vector<SharedTheme>& themes, Appearance appearance) {
  if (auto found = first_named(themes, "Stone", appearance)) return found;
  return std::make_shared<const Theme>(appearance == Appearance::Dark ? palettes::stone_dark()
                                                                      : palettes::stone_light());
}

SharedTheme Registry::find(std::string_view name, Appearance appearance) const {
  return first_named(themes, korl_core::text::trim_unicode(name), appearance);
}

}  // namespace korl_desktop::theme
